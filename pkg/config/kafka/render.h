#pragma once
// Helpers shared by the sources of the Kafka configuration package.

#include <string>
#include <string_view>

#include "pkg/common/transformed/transformed.h"
#include "pkg/config/config.h"
#include "pkg/config/kafka/fragments.h"

namespace ostrel::config::kafka {

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// A TLS record's fields at top level, with the mutual-TLS and FIPS switches.
struct TlsTemplate : ::ostrel::common::transformed::TLSConfig {
  bool MTLS = false;
  bool FIPS = false;
};
OSTREL_TEMPLATE_FIELDS(TlsTemplate, Enabled, CA, JksPasswordPath, KeyStorePath, TrustStorePath,
                       BouncyCastleKeyStorePath, BouncyCastleTrustStorePath, MTLS, FIPS)

inline TlsTemplate WithSwitches(const ::ostrel::common::transformed::TLSConfig& tls, bool mtls, bool fips) {
  TlsTemplate t;
  static_cast<::ostrel::common::transformed::TLSConfig&>(t) = tls;
  t.MTLS = mtls;
  t.FIPS = fips;
  return t;
}

// What the listener templates read of a TLS record: store paths and
// switches, never the material itself.
struct TlsView {
  bool Enabled = false, CA = false;
  std::string JksPasswordPath, KeyStorePath, TrustStorePath, BouncyCastleKeyStorePath, BouncyCastleTrustStorePath;
};
OSTREL_TEMPLATE_FIELDS(TlsView, Enabled, CA, JksPasswordPath, KeyStorePath, TrustStorePath, BouncyCastleKeyStorePath,
                       BouncyCastleTrustStorePath)

inline TlsView View(const ::ostrel::common::transformed::TLSConfig& tls) {
  return {tls.Enabled,          tls.CA,         tls.JksPasswordPath, tls.KeyStorePath, tls.TrustStorePath,
          tls.BouncyCastleKeyStorePath, tls.BouncyCastleTrustStorePath};
}

// Drops the fragment's text when err is set.
inline errors::Result<Parts> Both(errors::Result<std::string> s, errors::Result<std::string> d) {
  if (!s) return std::unexpected(s.error());
  if (!d) return std::unexpected(d.error());
  return Parts{std::move(*s), std::move(*d)};
}

}  // namespace ostrel::config::kafka
