#include "pkg/transformers/day2/config/common/common.h"

#include "pkg/config/common/kafka_client.h"
#include "pkg/transformers/day2/config/config.h"

namespace ostrel::transformers::day2::config::common {

namespace {
struct Day2Ssl {
  bool CA = false;
  std::string Cert, Key, CACert;
  bool MTLS = false;
  std::string KeyPassword;
  bool EncryptedKey = false;
};
OSTREL_TEMPLATE_FIELDS(Day2Ssl, CA, Cert, Key, CACert, MTLS, KeyPassword, EncryptedKey)

std::string Text(const tf::Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

std::string AppendPrefixPerLine(std::string_view prefix, std::string_view text) {
  return ::ostrel::config::common::AppendPrefixPerLine(prefix, text);
}

errors::Result<std::string> tlsClientSideSetting(const tf::Day2TLSClient& client) {
  Day2Ssl s{client.CA,   Text(client.ClientCerts.Cert),  Text(client.ClientCerts.Key),
            Text(client.ClientCerts.CA), client.MTLS, client.ClientCerts.KeyPassword,
            !client.ClientCerts.KeyPassword.empty()};
  auto b = CreateConfigBuffer("/common/templates/day2-ssl.tmpl", s);
  if (b.err) return std::unexpected(b.err);
  return b.text + "security.protocol=SSL\n";
}

errors::Result<std::string> Day2TLSClientSideSetting(const tf::Day2TLSClient& client, std::string_view prefix) {
  auto text = tlsClientSideSetting(client);
  if (!text || prefix.empty()) return text;
  return AppendPrefixPerLine(prefix, *text);
}

}  // namespace ostrel::transformers::day2::config::common
