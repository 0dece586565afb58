#pragma once
// Test material for the certificate packages, made with OpenSSL directly (not
// with the code under test): keys, CA and leaf certificates, PEM texts, a
// temporary directory, and peer processes (openssl, keytool, java) started
// with pipes and stopped by pid.

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ossl/ossl.h"

namespace ostrel::pki_testing {

using ossl::Certificate;
using ossl::PKey;

// RSA keys are slow to make: the first few of each size are made once per
// process and handed out again by index.
PKey RSAKey(int index = 0, int bits = 2048);
PKey ECKey(int index = 0, const char* curve = "P-256");
PKey Ed25519Key();
PKey X25519Key();

struct CertSpec {
  std::string subject = "/CN=test";  // "/C=DE/O=Org/CN=x" form
  std::vector<std::string> dnsNames = {};
  bool isCA = false;
  int days = 30;
  // Offsets of not-before and not-after from now, when set (overrides days).
  std::optional<std::chrono::seconds> notBefore = std::nullopt, notAfter = std::nullopt;
  long serial = 1;
};
// A certificate for `key` signed by `issuerKey` under `issuer` (self-signed
// when issuer is empty).
Certificate MakeCert(const CertSpec& spec, const PKey& key, const Certificate& issuer, const PKey& issuerKey);

// PEM texts.
std::string CertPEM(const Certificate& c);
std::string CertsPEM(const std::vector<Certificate>& cs);
std::string PKCS8PEM(const PKey& k);   // "PRIVATE KEY"
std::string PKCS1PEM(const PKey& k);   // "RSA PRIVATE KEY"
std::string SEC1PEM(const PKey& k);    // "EC PRIVATE KEY"
// Any block: type and DER.
std::string PEMBlock(const std::string& type, const std::vector<std::uint8_t>& der);

std::vector<std::uint8_t> Bytes(const std::string& s);
std::string Text(const std::vector<std::uint8_t>& b);

// A JKS store read back (a reader of the tests, apart from the writer under
// test): the digest is checked with the password and keys are recovered.
struct JKSEntry {
  std::string alias;
  bool isKey = false;
  std::int64_t createdMillis = 0;
  std::vector<std::string> certTypes;
  std::vector<Certificate> chain;  // one certificate for a trusted entry
  PKey key;
};
std::expected<std::vector<JKSEntry>, std::string> ReadJKS(const std::vector<std::uint8_t>& store,
                                                          const std::string& password);

// A directory under the system's temporary directory, removed on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes the file and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

// The result of a command that ran to its end.
struct Run {
  int status = -1;     // exit status, or -1 when it did not exit normally
  std::string output;  // stdout and stderr together
};
// Runs argv[0] (found on the PATH) with `input` on its standard input.
Run RunCommand(const std::vector<std::string>& argv, const std::string& input = "");

// A peer process running in the background with pipes to its standard input
// and output (stderr joins stdout). Stopped by its pid when destroyed.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool started() const { return pid_ > 0; }
  // Reads output lines until one contains `needle` (returned), the output
  // ends or `timeout` passes (nullopt). Everything read is kept in output().
  std::optional<std::string> WaitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Write(const std::string& text);
  // Closes standard input; the process sees end of input.
  void CloseInput();
  // Waits for the process to end (closing its input first) and returns its
  // exit status; kills it after the timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::string& output() const { return output_; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout);
  int pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
  std::size_t scanned_ = 0;
};

// The openssl program of the system, or "" when it is not installed.
std::string OpenSSLProgram();
// keytool next to the java the peers use, or from the PATH; "" when missing.
std::string KeytoolProgram();

}  // namespace ostrel::pki_testing
