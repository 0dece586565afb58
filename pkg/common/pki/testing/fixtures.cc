#include "pkg/common/pki/testing/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

extern char** environ;

namespace ostrel::pki_testing {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error("test fixture: " + what + ": " + ossl::LastError());
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

X509_NAME* ParseSubject(const std::string& s) {
  X509_NAME* name = X509_NAME_new();
  std::stringstream in(s);
  std::string part;
  std::getline(in, part, '/');  // leading empty piece
  while (std::getline(in, part, '/')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string field = part.substr(0, eq), value = part.substr(eq + 1);
    if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
      Die("subject " + s);
  }
  return name;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Die("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

PKey RSAKey(int index, int bits) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, PKey> keys;
  std::lock_guard lock(mu);
  auto& k = keys[{bits, index}];
  if (!k) k = PKey::Adopt(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!k) Die("RSA key");
  return k;
}

PKey ECKey(int index, const char* curve) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int>, PKey> keys;
  std::lock_guard lock(mu);
  auto& k = keys[{curve, index}];
  if (!k) k = PKey::Adopt(EVP_EC_gen(curve));
  if (!k) Die("EC key");
  return k;
}

PKey Ed25519Key() {
  static PKey k = PKey::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return k;
}
PKey X25519Key() {
  static PKey k = PKey::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  return k;
}

Certificate MakeCert(const CertSpec& spec, const PKey& key, const Certificate& issuer, const PKey& issuerKey) {
  X509* x = X509_new();
  Certificate out = Certificate::Adopt(x);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  X509_NAME* subject = ParseSubject(spec.subject);
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : subject);
  X509_NAME_free(subject);
  auto nb = spec.notBefore.value_or(std::chrono::seconds(-60));
  auto na = spec.notAfter.value_or(std::chrono::seconds(std::int64_t{spec.days} * 86400));
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(nb.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(na.count()));
  X509_set_pubkey(x, key.get());
  X509* signer = issuer ? issuer.get() : x;
  if (spec.isCA) {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(x, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (!spec.dnsNames.empty()) {
    std::string san;
    for (const auto& n : spec.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    AddExt(x, signer, NID_subject_alt_name, san);
  }
  const PKey& signKey = issuer ? issuerKey : key;
  const EVP_MD* md = signKey.BaseId() == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x, signKey.get(), md) <= 0) Die("sign");
  // Re-parse so that the object carries its encoding as a parsed one does.
  auto der = out.Der();
  auto parsed = ossl::ParseCertificate(der);
  if (!parsed) Die("re-parse");
  return *parsed;
}

std::string CertPEM(const Certificate& c) {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), c.get());
  return BioText(bio.get());
}

std::string CertsPEM(const std::vector<Certificate>& cs) {
  std::string out;
  for (const auto& c : cs) out += CertPEM(c);
  return out;
}

std::string PKCS8PEM(const PKey& k) {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) Die("PKCS#8 PEM");
  return BioText(bio.get());
}

std::string PKCS1PEM(const PKey& k) {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    Die("PKCS#1 PEM");
  return BioText(bio.get());
}

std::string SEC1PEM(const PKey& k) { return PKCS1PEM(k); }  // the traditional form of an EC key is SEC 1

std::string PEMBlock(const std::string& type, const std::vector<std::uint8_t>& der) {
  ossl::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type.c_str(), "", der.data(), static_cast<long>(der.size()));
  return BioText(bio.get());
}

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

std::expected<std::vector<JKSEntry>, std::string> ReadJKS(const std::vector<std::uint8_t>& store,
                                                          const std::string& password) {
  std::size_t pos = 0;
  auto need = [&](std::size_t n) { return pos + n <= store.size(); };
  auto u32 = [&]() -> std::uint32_t {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | store[pos++];
    return v;
  };
  auto u16 = [&]() -> std::uint32_t {
    std::uint32_t v = static_cast<std::uint32_t>((store[pos] << 8) | store[pos + 1]);
    pos += 2;
    return v;
  };
  auto utf = [&](std::string* out) {
    if (!need(2)) return false;
    std::uint32_t n = u16();
    if (!need(n)) return false;
    out->assign(store.begin() + static_cast<long>(pos), store.begin() + static_cast<long>(pos + n));
    pos += n;
    return true;
  };
  // Password as UTF-16BE (ASCII and BMP text in these tests).
  std::vector<std::uint8_t> pw;
  for (std::size_t i = 0; i < password.size();) {
    unsigned char c = static_cast<unsigned char>(password[i]);
    std::uint32_t cp = c;
    int len = 1;
    if (c >= 0xf0) cp = c & 0x07, len = 4;
    else if (c >= 0xe0) cp = c & 0x0f, len = 3;
    else if (c >= 0xc0) cp = c & 0x1f, len = 2;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(password[i + k]) & 0x3f);
    i += static_cast<std::size_t>(len);
    auto unit = [&](std::uint32_t u) { pw.push_back(static_cast<std::uint8_t>(u >> 8)); pw.push_back(static_cast<std::uint8_t>(u)); };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xd800 + (cp >> 10));
      unit(0xdc00 + (cp & 0x3ff));
    } else {
      unit(cp);
    }
  }
  auto sha1 = [](std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> parts) {
    std::vector<std::uint8_t> out(20);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (auto [p, n] : parts) EVP_DigestUpdate(ctx, p, n);
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
    EVP_MD_CTX_free(ctx);
    return out;
  };
  if (store.size() < 32) return std::unexpected("too short");
  if (u32() != 0xFEEDFEED) return std::unexpected("bad magic");
  if (u32() != 2) return std::unexpected("not version 2");
  std::uint32_t count = u32();
  std::vector<JKSEntry> out;
  for (std::uint32_t e = 0; e < count; ++e) {
    JKSEntry entry;
    if (!need(4)) return std::unexpected("truncated");
    std::uint32_t tag = u32();
    if (!utf(&entry.alias) || !need(8)) return std::unexpected("truncated");
    for (int i = 0; i < 8; ++i) entry.createdMillis = (entry.createdMillis << 8) | store[pos++];
    auto readCert = [&]() -> bool {
      std::string type;
      if (!utf(&type) || !need(4)) return false;
      std::uint32_t n = u32();
      if (!need(n)) return false;
      auto c = ossl::ParseCertificate(std::span<const std::uint8_t>(store.data() + pos, n));
      pos += n;
      if (!c) return false;
      entry.certTypes.push_back(type);
      entry.chain.push_back(*c);
      return true;
    };
    if (tag == 1) {
      entry.isKey = true;
      if (!need(4)) return std::unexpected("truncated");
      std::uint32_t n = u32();
      if (!need(n)) return std::unexpected("truncated");
      std::vector<std::uint8_t> epki(store.begin() + static_cast<long>(pos), store.begin() + static_cast<long>(pos + n));
      pos += n;
      // EncryptedPrivateKeyInfo: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
      const unsigned char* p = epki.data();
      X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(epki.size()));
      if (sig == nullptr) return std::unexpected("bad EncryptedPrivateKeyInfo");
      const X509_ALGOR* alg = nullptr;
      const ASN1_OCTET_STRING* data = nullptr;
      X509_SIG_get0(sig, &alg, &data);
      char oid[64];
      OBJ_obj2txt(oid, sizeof oid, alg->algorithm, 1);
      std::vector<std::uint8_t> prot(ASN1_STRING_get0_data(data), ASN1_STRING_get0_data(data) + ASN1_STRING_length(data));
      X509_SIG_free(sig);
      if (std::string(oid) != "1.3.6.1.4.1.42.2.17.1.1") return std::unexpected(std::string("key algorithm ") + oid);
      if (prot.size() < 40) return std::unexpected("protected key too short");
      std::vector<std::uint8_t> salt(prot.begin(), prot.begin() + 20);
      std::vector<std::uint8_t> enc(prot.begin() + 20, prot.end() - 20);
      std::vector<std::uint8_t> check(prot.end() - 20, prot.end());
      std::vector<std::uint8_t> digest = salt, plain(enc.size());
      for (std::size_t off = 0; off < enc.size(); off += 20) {
        digest = sha1({{pw.data(), pw.size()}, {digest.data(), digest.size()}});
        for (std::size_t i = 0; i < 20 && off + i < enc.size(); ++i) plain[off + i] = enc[off + i] ^ digest[i];
      }
      if (sha1({{pw.data(), pw.size()}, {plain.data(), plain.size()}}) != check)
        return std::unexpected("key protection check failed (password)");
      auto key = ossl::ParsePrivateKey(ossl::KeyFormat::PKCS8, plain);
      if (!key) return std::unexpected("recovered key does not parse: " + key.error());
      entry.key = *key;
      if (!need(4)) return std::unexpected("truncated");
      std::uint32_t chain = u32();
      for (std::uint32_t i = 0; i < chain; ++i)
        if (!readCert()) return std::unexpected("bad chain certificate");
    } else if (tag == 2) {
      if (!readCert()) return std::unexpected("bad trusted certificate");
    } else {
      return std::unexpected("unknown tag");
    }
    out.push_back(std::move(entry));
  }
  if (pos + 20 != store.size()) return std::unexpected("trailing or missing digest");
  static const char kWhitener[] = "Mighty Aphrodite";
  auto want = sha1({{pw.data(), pw.size()},
                    {reinterpret_cast<const std::uint8_t*>(kWhitener), sizeof kWhitener - 1},
                    {store.data(), pos}});
  if (!std::equal(want.begin(), want.end(), store.begin() + static_cast<long>(pos)))
    return std::unexpected("Keystore was tampered with, or password was incorrect");
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-pki-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}
std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}
std::string TempDir::Write(const std::string& name, const std::vector<std::uint8_t>& content) const {
  return Write(name, Text(content));
}
std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(path_ + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// Spawns argv with stdin from `inFd` and stdout+stderr to `outFd`.
int Spawn(const std::vector<std::string>& argv, int inFd, int outFd, int closeA, int closeB) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  if (closeA >= 0) posix_spawn_file_actions_addclose(&fa, closeA);
  if (closeB >= 0) posix_spawn_file_actions_addclose(&fa, closeB);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}
}  // namespace

Run RunCommand(const std::vector<std::string>& argv, const std::string& input) {
  Process p(argv);
  Run r;
  if (!p.started()) {
    r.output = "cannot start " + argv[0];
    return r;
  }
  p.Write(input);
  r.status = p.Wait(std::chrono::minutes(2));
  r.output = p.output();
  return r;
}

Process::Process(const std::vector<std::string>& argv) {
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return;
  }
  pid_ = Spawn(argv, inPipe[0], outPipe[1], inPipe[1], outPipe[0]);
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  signal(SIGPIPE, SIG_IGN);
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

bool Process::ReadSome(std::chrono::milliseconds timeout) {
  if (out_ < 0) return false;
  pollfd pfd{out_, POLLIN, 0};
  int rc = poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (rc <= 0) return false;
  char buf[4096];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) {
    close(out_);
    out_ = -1;
    return false;
  }
  output_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Process::WaitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t nl;
    while ((nl = output_.find('\n', scanned_)) != std::string::npos) {
      std::string line = output_.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.find(needle) != std::string::npos) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    ReadSome(left);
  }
}

void Process::Write(const std::string& text) {
  std::size_t off = 0;
  while (in_ >= 0 && off < text.size()) {
    ssize_t n = write(in_, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

void Process::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  CloseInput();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) ReadSome(std::chrono::milliseconds(200));
  if (pid_ <= 0) return -1;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    usleep(10000);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string OpenSSLProgram() {
  for (const char* p : {"/usr/bin/openssl", "/usr/local/bin/openssl"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

std::string KeytoolProgram() {
  if (const char* java = std::getenv("OSTREL_PEERS_JAVA"); java && *java) {
    fs::path kt = fs::path(java).parent_path() / "keytool";
    std::error_code ec;
    auto resolved = fs::canonical(java, ec);
    if (!ec) {
      fs::path k2 = resolved.parent_path() / "keytool";
      if (access(k2.c_str(), X_OK) == 0) return k2.string();
    }
    if (access(kt.c_str(), X_OK) == 0) return kt.string();
  }
  for (const char* p : {"/usr/bin/keytool"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

}  // namespace ostrel::pki_testing
