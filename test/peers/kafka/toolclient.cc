// The launcher tests run in place of java for Kafka's command-line tools:
//   toolclient [JVM OPTIONS] -cp CLASSPATH MAIN-CLASS [ARGUMENTS]
// A run of one of the tool server's main classes (test/peers/ToolServer.java)
// on the server's classpath goes to the server named by
// OSTREL_KAFKA_TOOL_SERVER: the run's standard input is sent to it, its output
// and exit status come back as the tool's. Any other command line, a server
// that does not answer, or one of these runs with options that only a JVM of
// its own can honour (system properties, agents, files named relative to the
// working directory) starts java (OSTREL_PEERS_JAVA) with the
// same arguments instead. SIGTERM, SIGINT and SIGHUP stop the run on the
// server, then end this process by the same signal.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The first word of a run's request ("OTS1"; ToolServer.MAGIC).
constexpr uint32_t kMagic = 0x4f545331;

// True when the server at SOCKET runs this main class: it lists them in SOCKET.classes.
bool ServerRuns(const char* socket, const std::string& mainClass) {
  FILE* f = fopen((std::string(socket) + ".classes").c_str(), "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    std::string_view l = line;
    if (l.ends_with('\n')) l.remove_suffix(1);
    found = l == mainClass;
  }
  fclose(f);
  return found;
}

int g_socket = -1;

[[noreturn]] void ExecJava(char** argv) {
  const char* java = getenv("OSTREL_PEERS_JAVA");
  if (java == nullptr || *java == '\0') java = "java";
  argv[0] = const_cast<char*>(java);
  execvp(java, argv);
  fprintf(stderr, "toolclient: cannot run %s: %s\n", java, strerror(errno));
  _exit(127);
}

// The words of a java argument file (@FILE) before the main class: split at
// white space, quotes grouping. False for a file that cannot be read or holds
// what only java's own reading gives its meaning (backslashes, comments).
bool ArgumentFile(const char* path, std::vector<std::string>& words) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (char c : text) {
    if (c == '\\' || (c == '#' && !inWord && quote == 0)) return false;
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) return false;
  if (inWord) words.push_back(word);
  return true;
}

// The main class and its arguments when the server at SOCKET may run this
// command line, else an empty list. Argument files before the main class are
// read as java reads them (one inside another: java itself).
std::vector<std::string> ServerWords(const char* socket, int argc, char** argv) {
  const char* cp = getenv("OSTREL_KAFKA_TOOL_CLASSPATH");
  std::vector<std::string> all(argv + 1, argv + argc);
  size_t i = 0, fromFile = 0;  // all[..fromFile) may hold words of argument files
  bool cpMatches = false;
  for (; i < all.size(); ++i) {
    std::string_view a = all[i];
    if (a.size() > 1 && a[0] == '@') {
      if (i < fromFile) return {};
      std::vector<std::string> file;
      if (!ArgumentFile(all[i].c_str() + 1, file)) return {};
      all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
      all.insert(all.begin() + static_cast<std::ptrdiff_t>(i), file.begin(), file.end());
      fromFile = i + file.size();
      --i;
    } else if (a == "-cp" || a == "-classpath" || a == "--class-path") {
      if (i + 1 >= all.size()) return {};
      cpMatches = cp != nullptr && all[++i] == cp;
    } else if (a.starts_with("-Xmx") || a.starts_with("-Xms") || a.starts_with("-Xss") || a.starts_with("-XX:") ||
               a.starts_with("-Xlog:") || a.starts_with("-Xshare")) {
      // Heap sizes, compilers, collectors and class-data archives: the server
      // has its own.
    } else if (a.starts_with("-")) {
      return {};
    } else {
      break;
    }
  }
  if (i >= all.size() || !cpMatches || !ServerRuns(socket, all[i])) return {};
  std::vector<std::string> words;
  for (size_t j = i; j < all.size(); ++j) {
    const std::string& w = all[j];
    // The server's working directory is not this one.
    struct stat st;
    if (j > i && !w.empty() && w[0] != '/' && w[0] != '-' && stat(w.c_str(), &st) == 0) return {};
    words.push_back(w);
  }
  return words;
}

int Connect(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof(addr.sun_path)) return -1;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void PutU32(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 24);
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}

uint32_t GetU32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

bool SendFrame(int fd, unsigned char type, const char* data, uint32_t len) {
  std::string h(1, static_cast<char>(type));
  PutU32(h, len);
  return WriteAll(fd, h.data(), h.size()) && (len == 0 || WriteAll(fd, data, len));
}

void OnSignal(int sig) {
  // A signal frame (type 1, length 4, the signal), written as it stands: a
  // handler may not build it.
  if (g_socket >= 0) {
    unsigned char f[9] = {1, 0, 0, 0, 4, 0, 0, 0, static_cast<unsigned char>(sig)};
    (void)!write(g_socket, f, sizeof f);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  const char* server = getenv("OSTREL_KAFKA_TOOL_SERVER");
  if (server == nullptr || *server == '\0') ExecJava(argv);
  std::vector<std::string> words = ServerWords(server, argc, argv);
  if (words.empty()) ExecJava(argv);
  int fd = Connect(server);
  if (fd < 0) ExecJava(argv);
  signal(SIGPIPE, SIG_IGN);

  std::string request;
  PutU32(request, kMagic);
  PutU32(request, static_cast<uint32_t>(words.size()));
  for (const std::string& w : words) {
    PutU32(request, static_cast<uint32_t>(w.size()));
    request += w;
  }
  if (!WriteAll(fd, request.data(), request.size())) ExecJava(argv);
  g_socket = fd;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, OnSignal);

  bool stdinOpen = true;
  std::vector<char> buf(65536);
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    int n = poll(p, stdinOpen ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("toolclient: poll");
      return 1;
    }
    if (stdinOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      ssize_t r = read(0, buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        stdinOpen = false;
        SendFrame(fd, 0, nullptr, 0);
      } else if (!SendFrame(fd, 0, buf.data(), static_cast<uint32_t>(r))) {
        stdinOpen = false;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      unsigned char h[5];
      if (!ReadAll(fd, h, sizeof h)) {
        fprintf(stderr, "toolclient: the tool server at %s ended the run without a status\n", server);
        return 1;
      }
      uint32_t len = GetU32(h + 1);
      if (len > buf.size()) buf.resize(len);
      if (!ReadAll(fd, buf.data(), len)) {
        fprintf(stderr, "toolclient: the tool server's answer was cut short\n");
        return 1;
      }
      if (h[0] == 3 && len == 4) return static_cast<int>(GetU32(reinterpret_cast<unsigned char*>(buf.data())));
      // A reader of the output that has gone does not end the run: it goes on to its status.
      if (h[0] == 1 || h[0] == 2) (void)WriteAll(h[0], buf.data(), len);
    }
  }
}
