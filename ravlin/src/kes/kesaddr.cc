// Socket address text, resolution and printing.
#include "kes/kesaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kes/kes_alloc.h"
#include "kes/kesmurmur2.h"

// Turns "host:port" text into socket addresses and socket addresses back into text.
// kes_getaddrinfo splits its input with kes_addrinfo_prepare, resolves it through the system or a
// caller's callback, and copies the result into one heap block that kes_sockaddr_list_destroy
// releases. The split parts and the printed texts live in per-thread buffers, so they need no lock
// and no freeing, but later calls on the same thread overwrite them.
const char *kes_addrinfo_prepare(const char *nodesvc, const char **nodep, const char **svcp) {
  static thread_local char snode[256];
  static thread_local char ssvc[64];
  const char *node = nodesvc;
  size_t nodelen;
  const char *svc = nullptr;

  // A ':' names a service when it is not preceded by another ':' (one at the
  // very start counts as not preceded) and something follows it.
  auto service_colon = [](const char *begin, const char *colon) {
    // "host:9092" yields service 9092; in "::1" the last ':' follows another one, so the whole
    // text stays the node.
    return colon && (colon == begin || colon[-1] != ':') && colon[1] != '\0';
  };

  if (*nodesvc == '[') {
    const char *close = std::strchr(nodesvc, ']');
    if (!close) return "Missing close-']'";
    node = nodesvc + 1;
    nodelen = static_cast<size_t>(close - node);
    // Searching from the ']' keeps the colons of an IPv6 address inside the brackets from being
    // taken for the port separator.
    const char *colon = std::strrchr(close, ':');
    if (service_colon(close, colon)) svc = colon + 1;
  } else {
    const char *colon = std::strrchr(nodesvc, ':');
    if (service_colon(nodesvc, colon)) {
      nodelen = static_cast<size_t>(colon - nodesvc);
      svc = colon + 1;
    } else {
      nodelen = std::strlen(nodesvc);
    }
  }

  if (svc) {
    size_t svclen = std::strlen(svc);
    if (svclen >= sizeof ssvc) return "Service name too long";
    std::memcpy(ssvc, svc, svclen + 1);
  } else {
    *ssvc = '\0';
  }
  // An overlong node is cut to 255 characters without an error, whereas an overlong service is
  // refused above.
  if (nodelen >= sizeof snode) nodelen = sizeof snode - 1;
  std::memcpy(snode, node, nodelen);
  snode[nodelen] = '\0';

  *nodep = snode;
  *svcp = ssvc;
  return nullptr;
}

kes_sockaddr_list_t *kes_getaddrinfo(const char *nodesvc, const char *defsvc, int flags, int family,
                                     int socktype, int protocol, kes_resolve_cb_t *resolve_cb,
                                     void *opaque, const char **errstr) {
  const char *node, *svc;
  if ((*errstr = kes_addrinfo_prepare(nodesvc, &node, &svc))) {
    errno = EINVAL;
    return nullptr;
  }
  if (*svc == '\0') svc = defsvc;

  struct addrinfo hints {};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  hints.ai_flags = flags;

  struct addrinfo *ais = nullptr;
  // A callback has to answer with getaddrinfo's EAI_ codes, because its result passes through the
  // same error handling.
  int r = resolve_cb ? resolve_cb(node, svc, &hints, &ais, opaque)
                     : getaddrinfo(node, svc, &hints, &ais);
  if (r != 0) {
    // With EAI_SYSTEM the cause is already in errno, which is left as it is; other codes have no
    // errno of their own and get EFAULT.
    if (r == EAI_SYSTEM) {
      *errstr = std::strerror(errno);
    } else {
      *errstr = gai_strerror(r);
      errno = EFAULT;
    }
    return nullptr;
  }

  int cnt = 0;
  for (struct addrinfo *ai = ais; ai; ai = ai->ai_next) cnt++;
  if (cnt == 0) {
    // The callback also frees its own list, told to do so by a null node, service and hints;
    // freeaddrinfo is kept for lists that getaddrinfo built.
    if (resolve_cb)
      resolve_cb(nullptr, nullptr, nullptr, &ais, opaque);
    else if (ais)
      freeaddrinfo(ais);
    // Set after the release, which may itself change errno.
    errno = ENOENT;
    *errstr = "No addresses";
    return nullptr;
  }

  // The struct already contains one slot, hence cnt - 1. Zeroing starts curr at 0 and clears the
  // part of each slot that a shorter address leaves unused.
  auto *rsal = static_cast<kes_sockaddr_list_t *>(
      kes_calloc(1, sizeof(kes_sockaddr_list_t) + sizeof(struct sockaddr_storage) * static_cast<size_t>(cnt - 1)));
  for (struct addrinfo *ai = ais; ai; ai = ai->ai_next) {
    size_t len = ai->ai_addrlen < sizeof(struct sockaddr_storage) ? ai->ai_addrlen
                                                                  : sizeof(struct sockaddr_storage);
    std::memcpy(&rsal->addrs[rsal->cnt++], ai->ai_addr, len);
  }
  if (resolve_cb)
    resolve_cb(nullptr, nullptr, nullptr, &ais, opaque);
  else
    freeaddrinfo(ais);

  // Walk the addresses in random order, so that clients spread over them.
  if (rsal->cnt > 1) kes_array_shuffle(rsal->addrs, static_cast<size_t>(rsal->cnt), sizeof(*rsal->addrs));
  return rsal;
}

void kes_sockaddr_list_destroy(kes_sockaddr_list_t *rsal) { std::free(rsal); }

const char *kes_sockaddr2str(const void *addr, int flags) {
  // A ring of 32 texts per thread, allocated by the first call on the thread
  // (held in thread-local storage it would take 8 KiB of every thread).
  struct Ring {
    char text[32][256];
  };
  static thread_local std::unique_ptr<Ring> ring;
  static thread_local int reti = 0;
  if (!ring) ring = std::make_unique<Ring>();
  auto &ret = ring->text;
  const auto *sa = static_cast<const struct sockaddr *>(addr);
  char portstr[32];
  int of = 0;
  int niflags = NI_NUMERICSERV;

  // A returned text is overwritten by the 32nd later call on the same thread, so callers may use
  // several in one print statement but must copy what they keep.
  reti = (reti + 1) % 32;
  char *out = ret[reti];

  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) {
    std::snprintf(out, sizeof ret[0], "<unsupported:%s>", "af?");
    return out;
  }
  bool v6 = sa->sa_family == AF_INET6;
  if (flags & KES_SOCKADDR2STR_F_FAMILY) of += std::snprintf(out, sizeof ret[0], "ipv%i#", v6 ? 6 : 4);
  // Brackets are added only along with a port, where the address's own colons would make the text
  // ambiguous.
  if ((flags & KES_SOCKADDR2STR_F_PORT) && v6) out[of++] = '[';
  if (!(flags & KES_SOCKADDR2STR_F_RESOLVE)) niflags |= NI_NUMERICHOST;

  socklen_t salen = v6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
  int r;
  while (true) {
    r = getnameinfo(sa, salen, out + of, static_cast<socklen_t>(sizeof ret[0] - static_cast<size_t>(of)),
                    portstr, sizeof portstr, niflags);
    // A temporary name server failure falls back to the numeric address; the flag test limits this
    // to one retry.
    if (r == EAI_AGAIN && !(niflags & NI_NUMERICHOST)) {
      niflags |= NI_NUMERICHOST;  // once more, numerically
      continue;
    }
    break;
  }
  if (r != 0) {
    // Writes from the start of the buffer, replacing any prefix or '[' already placed there.
    std::snprintf(out, sizeof ret[0], "<unsupported:%s>", v6 ? "inet6" : "inet");
    return out;
  }
  if (flags & KES_SOCKADDR2STR_F_PORT) {
    // getnameinfo returns no length, so the end is measured here. "[::1" then becomes
    // "[::1]:9092".
    size_t len = std::strlen(out);
    std::snprintf(out + len, sizeof ret[0] - len, "%s:%s", v6 ? "]" : "", portstr);
  }
  return out;
}
