/*
 * Turns one Tethra resource into what its link needs: the REST client of the hosting cluster, the
 * cluster ids of both sides and the map of link settings. Transform runs SetupClient first, which
 * picks the hosting section, builds client_ and stores TethraClusterId; setup relies on both while
 * it fills the rest of internal_ and asks whether the link exists. The link mode decides which
 * spec section is host and which is remote, in the getters as in the checks against recorded ids.
 * Separate free functions work out mirror topic actions and KafkaTopic names from their arguments
 * alone.
 */
#include "pkg/transformers/day2/tethra/tethra.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>

#include "api/v1beta1/codec.h"
#include "pkg/common/pki/conversions.h"
#include "pkg/common/pki/pem.h"
#include "pkg/controller_pkg/annotations/annotations.h"
#include "pkg/status/status.h"
#include "pkg/transformers/authentication/credentials/credentials.h"
#include "pkg/transformers/authentication/text.h"
#include "pkg/transformers/day2/config/tethra/tethra.h"
#include "pkg/transformers/secrets/secrets.h"
#include "pkg/transformers/util/util.h"

namespace ostrel::transformers::day2::tethra {

namespace tf = ::ostrel::common::transformed;
namespace cred = ::ostrel::transformers::authentication::credentials;

std::string LinkName(const v1beta1::Tethra& t) {
  return t.spec.name.empty() ? std::string(t.metadata.name) : std::string(t.spec.name);
}

// Folds an absent sourceInitiatedLink and an unlisted value into "", so callers need only compare
// with the three constants. The match is exact: "source" yields "" and the link is then hosted by
// the destination section.
std::string LinkMode(const v1beta1::Tethra& t) {
  if (!t.spec.sourceInitiatedLink) return "";
  const std::string& m = t.spec.sourceInitiatedLink->linkMode;
  if (m == LinkModeSource || m == LinkModeDestination || m == LinkModeBidirectional) return m;
  return "";
}

namespace {

bool SourceMode(const v1beta1::Tethra& t) { return LinkMode(t) == LinkModeSource; }

errors::ErrorValue InputError(std::string text) { return errors::E(errors::KindInputValidationError, text); }

// The link's JSON settings: one-field records around the spec's lists.
template <class T>
std::string Wrapped(const char* key, const std::vector<T>& list) {
  // The key becomes the single member of an object, so Wrapped("groupFilters", list) gives text of
  // the form {"groupFilters":[...]}, ready to be stored as one setting value.
  json::Value v = json::Value::object();
  v[key] = json::Codec<std::vector<T>, void>::Encode(list);
  return v.dump();
}

}  // namespace

// Checks the class reference as well as the section, because SetupClient dereferences
// kafkaRestClassRef of the result without a test of its own. A new path that returns a section
// without that reference would break it.
errors::Result<v1beta1::TethraKafkaCluster> GetTethraCluster(const v1beta1::Tethra& t) {
  if (SourceMode(t)) {
    if (!t.spec.sourceKafkaCluster)
      return std::unexpected(InputError("missing .spec.sourceKafkaCluster"));
    if (!t.spec.sourceKafkaCluster->kafkaRestClassRef)
      return std::unexpected(InputError("missing .spec.sourceKafkaCluster.kafkaRestClassRef for source initiated links"));
    return *t.spec.sourceKafkaCluster;
  }
  if (!t.spec.destinationKafkaCluster) return std::unexpected(InputError("missing .spec.destinationKafkaCluster"));
  if (!t.spec.destinationKafkaCluster->kafkaRestClassRef)
    return std::unexpected(InputError("missing .spec.destinationKafkaCluster.kafkaRestClassRef"));
  return *t.spec.destinationKafkaCluster;
}

// Mirrors GetTethraCluster with the two sections swapped. An id or a class reference is enough
// here, and GetRemoteKafkaClusterId depends on that rule: when clusterID is empty it dereferences
// kafkaRestClassRef unchecked.
errors::Result<v1beta1::TethraKafkaCluster> GetRemoteCluster(const v1beta1::Tethra& t) {
  if (SourceMode(t)) {
    if (!t.spec.destinationKafkaCluster) return std::unexpected(InputError("missing .spec.destinationKafkaCluster"));
    const auto& d = *t.spec.destinationKafkaCluster;
    if (d.clusterID.empty() && !d.kafkaRestClassRef)
      return std::unexpected(InputError(
          "missing .spec.destinationKafkaCluster.kafkaRestClassRef when .spec.destinationKafkaCluster.clusterId is not "
          "defined for source initiated link"));
    if (d.bootstrapEndpoint.empty())
      return std::unexpected(
          InputError("missing .spec.destinationKafkaCluster.bootstrapEndpoint for source initiated link"));
    return d;
  }
  if (!t.spec.sourceKafkaCluster) return std::unexpected(InputError("missing .spec.sourceKafkaCluster"));
  const auto& s = *t.spec.sourceKafkaCluster;
  if (s.clusterID.empty() && !s.kafkaRestClassRef)
    return std::unexpected(InputError(
        "missing .spec.sourceKafkaCluster.kafkaRestClassRef when .spec.sourceKafkaCluster.clusterId is not defined"));
  // In "Destination" mode the link is set up as INBOUND and gets no client settings for the remote
  // side, so a missing endpoint is accepted. With "Bidirectional" or no mode an empty one is
  // refused.
  if (LinkMode(t) != LinkModeDestination && s.bootstrapEndpoint.empty())
    return std::unexpected(InputError("missing .spec.sourceKafkaCluster.bootstrapEndpoint"));
  return s;
}

ConfigMap appendPrefixForConfig(const ConfigMap& m, std::string_view prefix) {
  if (prefix.empty()) return m;
  ConfigMap out;
  for (const auto& [k, v] : m) out[std::string(prefix) + "." + k] = v;
  return out;
}

// Sorts the current status into four groups, then looks up the desired state against them. Asking
// again for a state already reached gives "NONE", so repeated runs are harmless: "PAUSE" on
// "PAUSED" and "PROMOTE" on "STOPPED" both need no action. Stopped and failed topics cannot go
// back to "ACTIVE" or "PAUSE".
std::pair<std::string, errors::ErrorValue> GetMirrorTopicAction(std::string_view current, std::string_view desired) {
  const std::string want = desired.empty() ? std::string(MirrorStateActive) : std::string(desired);
  auto fail = [](std::string text) { return std::pair<std::string, errors::ErrorValue>{ActionNone, InputError(text)}; };
  auto ok = [](const char* action) { return std::pair<std::string, errors::ErrorValue>{action, {}}; };
  const bool active = current == MirrorStatusActive, paused = current == MirrorStatusPaused;
  // A topic still on its way to stopped counts as stopped. Otherwise a second run during
  // "PENDING_STOPPED" would be refused as an unknown status instead of giving "NONE" for a
  // promotion or failover already under way.
  const bool stopped = current == MirrorStatusStopped || current == MirrorStatusPendingStopped;
  const bool failed = current == MirrorStatusFailed;
  const std::string invalid = "invalid desired state: " + want + " for a mirror topic";
  // A status outside the four groups, such as "SETTING_UP", is refused before the desired state is
  // looked at. The branches below may therefore take whatever is neither active, paused nor
  // stopped to be failed.
  if (!active && !paused && !stopped && !failed) return fail(invalid);
  if (want == MirrorStateActive) {
    if (active) return ok(ActionNone);
    if (paused) return ok(ActionResume);
    return fail("cannot make a promoted, failedover or a failed mirror topic to be active");
  }
  if (want == MirrorStatePause) {
    if (active) return ok(ActionPause);
    if (paused) return ok(ActionNone);
    return fail("cannot pause a mirror topic that is promoted, failedover or failed");
  }
  if (want == MirrorStatePromote) {
    if (active || paused) return ok(ActionPromote);
    if (stopped) return ok(ActionNone);
    return fail("cannot promote a mirror topic in failed state");
  }
  if (want == MirrorStateFailover) {
    if (active || paused) return ok(ActionFailover);
    if (stopped) return ok(ActionNone);
    return fail("cannot failover a mirror topic in failed state");
  }
  return fail(invalid);
}

namespace {

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A Kubernetes object name: at most 253 bytes of dot-separated labels, each
// of lower-case letters, digits and "-", starting and ending with a letter
// or digit.
bool IsDNS1123Subdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test must come first, since front() and back() need at least one character. It
    // also rejects doubled, leading and trailing dots: for "a." the second round starts at the end
    // of the text and finds an empty label.
    if (label.empty() || !LowerAlnum(label.front()) || !LowerAlnum(label.back())) return false;
    for (char c : label)
      if (!LowerAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Whether the text ends with "-" and 16 hexadecimal digits, the ending only
// a hashed topic part has.
bool EndsLikeAHash(std::string_view s) {
  // The length test guards the index below it. For "t-0123456789abcdef" of 18 bytes, position 1
  // holds the "-" and the last 16 are digits, so the answer is true. Upper-case digits do not
  // count, because the hashed names are printed with "%02x" in lower case.
  if (s.size() < 17 || s[s.size() - 17] != '-') return false;
  for (char c : s.substr(s.size() - 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Tries the readable name first and falls back to a hashed one. With a UID that starts "3f2a9c1e",
// "orders" gives "varek-orders-3f2a9c1e", while "Orders" gives "varek-orders-", 16 hex digits and
// the same suffix. Changing either form renames KafkaTopic objects that exist already.
std::string GetTethraKafkaTopicName(std::string_view topic, const v1beta1::Tethra& t) {
  constexpr std::size_t kTopicPart = 48;  // "varek-", the part and "-<uid8>" fill 63 bytes
  // 17 is the "-" and the 16 hex digits, so 31 + 17 = 48 and a hashed part fills no more room than
  // the longest kept one.
  constexpr std::size_t kHashedPrefix = kTopicPart - 17;
  // Nine characters are the "-" and the first eight of the UID. Without a UID there is no suffix
  // at all, not a lone "-", which would make the name end in an illegal character.
  const std::string suffix = t.metadata.uid.empty() ? std::string() : ("-" + std::string(t.metadata.uid)).substr(0, 9);
  bool plain = !topic.empty() && topic.size() <= kTopicPart && !EndsLikeAHash(topic);
  for (char c : topic) plain = plain && (LowerAlnum(c) || c == '.' || c == '-');
  const std::string kept = "varek-" + std::string(topic) + suffix;
  // The whole name is checked, not the topic alone, because its neighbours matter. "orders-" is
  // fine before a suffix but not at the end of a name without one, and "orders." would leave a
  // label that starts with "-".
  if (plain && IsDNS1123Subdomain(kept)) return kept;
  // Any other topic: its letters and digits in lower case, every other
  // character "-", cut short, then 64 bits of the SHA-256 of the exact name.
  // Such a part always ends like a hash and a kept one never does, so no two
  // topic names meet; the name is a single label, always valid.
  std::string part;
  for (char c : topic.substr(0, kHashedPrefix)) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char holding a non-ASCII byte may have.
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    part += LowerAlnum(l) ? l : '-';
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The digest covers the topic as given, not the lowered and cut part. "Orders" and "ORDERS"
  // share the part "orders" and are told apart by these digits alone.
  EVP_Digest(topic.data(), topic.size(), md, &n, EVP_sha256(), nullptr);
  char hex[17];
  // Each call writes two digits and a terminating zero that the next call overwrites. The last
  // zero lands in hex[16], hence the 17 bytes.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return "varek-" + part + "-" + hex + suffix;
}

// Leaves the buffer as it is, and still succeeds, when authentication is off, is not PLAIN, or
// carries no credentials. On a refusal the buffer is untouched too, since each check runs before
// the append.
errors::Status authConfigs(const tf::AuthenticationConfig& auth, std::string& buffer) {
  if (!auth.Enabled) return {};
  const auto* plain = std::get_if<cred::PlainAuthentication>(&auth.Object);
  if (plain == nullptr) return {};
  // Pass-through text wins over a user name and password and goes in unchanged. The added line
  // break keeps the provider settings that kafkaClusterAuth appends next off its last line.
  if (plain->JaaSPassThrough) {
    buffer += plain->FormattedJaasConfig + "\n";
    return {};
  }
  if (!plain->JaaSConfig || plain->FormattedUserPasswordString.empty()) return {};
  // "username=%s\npassword=%s\n": exactly two lines, else a value held a
  // line break.
  std::vector<std::string> lines;
  std::string_view rest = plain->FormattedUserPasswordString;
  // The final line break leaves rest empty and adds no further entry, so
  // "username=u\npassword=p\n" gives two lines. A password "p\nq" gives a third line and is
  // refused below.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (lines.size() != 2 || !lines[0].starts_with("username=") || !lines[1].starts_with("password="))
    return std::unexpected(
        InputError("the username or password of the tethra PLAIN credentials must not contain a line break"));
  // Cuts at the first "=", which belongs to the field name, so a value may hold more of them:
  // "password=a=b" gives "a=b".
  const std::string user = lines[0].substr(lines[0].find('=') + 1);
  const std::string password = lines[1].substr(lines[1].find('=') + 1);
  // The split above looks for "\n" alone, so a lone carriage return gets as far as this check. The
  // error names the field and leaves out the value, which is a credential.
  if (authentication::HasControlCharacter(user))
    return std::unexpected(InputError("the username of the tethra PLAIN credentials must not contain a line break"));
  if (authentication::HasControlCharacter(password))
    return std::unexpected(InputError("the password of the tethra PLAIN credentials must not contain a line break"));
  buffer += "sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required username=\"" +
            authentication::JaasEscape(user) + "\" password=\"" + authentication::JaasEscape(password) + "\";\n";
  return {};
}

// Works in a fixed order: timeout, class lookup, client, owner, then the comparison of cluster
// ids. TethraClusterId is stored after the comparison, so a refused change of cluster leaves it
// unset. The resource is not const because the owner step needs to write to it.
errors::Result<std::unique_ptr<kafka_rest::KafkaRestClient>> Transformer::GetKafkaRestClient(
    const http::RequestContext&, v1beta1::Tethra& t, const v1beta1::KafkaRestClassRef& ref) {
  auto timeout = controller_pkg::annotations::GetHttpTimeout(t.metadata.annotations);
  if (!timeout) return std::unexpected(timeout.error());
  auto info = kafkarest::GetKafkaRestClassInfo(env_.Rest, log_, &ref, t.metadata.namespace_,
                                               static_cast<std::int32_t>(*timeout));
  if (!info) {
    log_.Error(info.error(), "error to get kafkaRestClass info");
    return std::unexpected(info.error());
  }
  // Optional parts are handed over as pointers, null when absent. They point into the local info
  // and are valid only until this method returns.
  auto client = builder_(info->Endpoint, info->Auth ? &*info->Auth : nullptr,
                         info->HttpClientConfig ? &*info->HttpClientConfig : nullptr, log_);
  if (!client) return std::unexpected(client.error());
  if (auto st = frame::HandleKafkaOwner(info->KafkaCluster, t); !st) return std::unexpected(st.error());
  internal_.KafkaCluster = info->KafkaCluster;
  const bool source = SourceMode(t);
  // The hosting side is compared here and the remote side in setup, so the two places pick
  // opposite status fields. An empty recorded id means that none is known yet, and the current one
  // is accepted.
  const std::string& recorded = source ? t.status.sourceKafkaClusterID : t.status.destinationKafkaClusterID;
  if (!recorded.empty() && recorded != info->KafkaClusterId)
    return std::unexpected(errors::E(errors::KindNotSupportIssue,
                                     source ? "spec.sourceKafkaCluster cannot be changed for source initiated link in "
                                              "Source mode"
                                            : "spec.destinationKafkaCluster cannot be changed"));
  internal_.TethraClusterId = info->KafkaClusterId;
  if (internal_.TethraClusterId.empty())
    return errors::Fail("destinationClusterID should not be empty. ensure kafkaRestClass status has kafkaClusterID");
  return std::move(*client);
}

// Sets state_ itself on failure, which is why Transform returns its error directly. client_ is
// replaced only after both steps succeed.
errors::Status Transformer::SetupClient(const http::RequestContext& ctx, v1beta1::Tethra& t) {
  auto cluster = GetTethraCluster(t);
  if (!cluster) {
    state_ = frame::StateError;
    return std::unexpected(cluster.error());
  }
  auto client = GetKafkaRestClient(ctx, t, *cluster->kafkaRestClassRef);
  if (!client) {
    state_ = frame::StateError;
    return std::unexpected(client.error());
  }
  client_ = std::move(*client);
  return {};
}

errors::Status Transformer::Transform(const http::RequestContext& ctx, v1beta1::Tethra& t) {
  // A resource without an application state is taken as created if its state says so, or if it is
  // in error but already has a recorded destination cluster id. The result goes to internal_, not
  // to the resource's status.
  if (t.status.appState == status::AppStateUnknown &&
      (t.status.state == frame::StateCreated ||
       (t.status.state == frame::StateError && !t.status.destinationKafkaClusterID.empty())))
    internal_.AppState = status::AppStateCreated;
  log_.Debug("Trying to setup client for tethra inside Transform");
  if (auto st = SetupClient(ctx, t); !st) return st;
  if (auto st = setup(ctx, t); !st) {
    state_ = frame::StateError;
    return st;
  }
  return {};
}

// The order matters: remoteCluster must be stored before GetRemoteKafkaClusterId reads it, and
// client_ and TethraClusterId must come from SetupClient. Settings are built before the remote
// lookup and the REST call, so bad input is reported without them.
errors::Status Transformer::setup(const http::RequestContext& ctx, const v1beta1::Tethra& t) {
  auto remote = GetRemoteCluster(t);
  if (!remote) return std::unexpected(remote.error());
  auto local = GetTethraCluster(t);
  if (!local) return std::unexpected(local.error());
  internal_.remoteCluster = std::move(*remote);
  internal_.tethraCluster = std::move(*local);
  auto configs = getConfigs(t);
  if (!configs) return std::unexpected(configs.error());
  internal_.Configs = std::move(*configs);
  auto remoteId = GetRemoteKafkaClusterId(t);
  if (!remoteId) return std::unexpected(errors::E(errors::KindAppIssue, remoteId.error()));
  const bool source = SourceMode(t);
  const std::string& recorded = source ? t.status.destinationKafkaClusterID : t.status.sourceKafkaClusterID;
  if (!recorded.empty() && recorded != *remoteId)
    return std::unexpected(errors::E(errors::KindNotSupportIssue,
                                     source ? "spec.destinationKafkaCluster cannot be changed for source initiated "
                                              "link in Source mode"
                                            : "spec.sourceKafkaCluster cannot be changed"));
  internal_.RemoteClusterId = std::move(*remoteId);
  auto exists = client_->TethraExists(ctx, internal_.TethraClusterId, LinkName(t));
  if (!exists) return std::unexpected(errors::E(errors::KindAppIssue, exists.error()));
  internal_.CreateNewTethra = !*exists;
  return {};
}

// An explicit clusterID wins and saves the class lookup. The lookup uses the default timeout, not
// the annotation that GetKafkaRestClient reads.
errors::Result<std::string> Transformer::GetRemoteKafkaClusterId(const v1beta1::Tethra& t) {
  const auto& remote = internal_.remoteCluster;
  if (!remote.clusterID.empty()) return remote.clusterID;
  auto info = kafkarest::GetKafkaRestClassInfo(env_.Rest, log_, &*remote.kafkaRestClassRef, t.metadata.namespace_,
                                               static_cast<std::int32_t>(
                                                   controller_pkg::annotations::DefaultHttpTimeoutSeconds));
  if (!info) return std::unexpected(info.error());
  return info->KafkaClusterId;
}

// Builds the map in layers, where a later write replaces an earlier one: filters, remote endpoint
// and client settings, mode, then the spec's own entries. It leaves internal_ alone, so it can run
// without setup.
errors::Result<ConfigMap> Transformer::getConfigs(const v1beta1::Tethra& t) {
  ConfigMap out;
  // Both sync switches are written even without filters, so the map states "false" outright
  // instead of leaving the key out.
  out["acl.sync.enable"] = "false";
  if (!t.spec.aclFilters.empty()) {
    out["acl.filters"] = Wrapped("aclFilters", t.spec.aclFilters);
    out["acl.sync.enable"] = "true";
  }
  out["consumer.offset.sync.enable"] = "false";
  if (!t.spec.consumerGroupFilters.empty()) {
    out["consumer.offset.group.filters"] = Wrapped("groupFilters", t.spec.consumerGroupFilters);
    out["consumer.offset.sync.enable"] = "true";
  }
  if (const auto& o = t.spec.mirrorTopicOptions) {
    if (!o->prefix.empty()) out["tethra.prefix"] = o->prefix;
    if (o->autoCreateTopics) {
      out["auto.create.mirror.topics.enable"] = o->autoCreateTopics->enabled ? "true" : "false";
      if (!o->autoCreateTopics->topicFilters.empty())
        out["auto.create.mirror.topics.filters"] = Wrapped("topicFilters", o->autoCreateTopics->topicFilters);
    }
  }
  auto remote = GetRemoteCluster(t);
  if (!remote) return std::unexpected(remote.error());
  // An endpoint given in "Destination" mode is still written; the mode only allows it to be
  // absent.
  if (!remote->bootstrapEndpoint.empty()) out["bootstrap.servers"] = remote->bootstrapEndpoint;
  auto remoteAuth = remoteKafkaClusterAuth(t);
  if (!remoteAuth) return std::unexpected(remoteAuth.error());
  for (auto& [k, v] : *remoteAuth) out[k] = v;
  const std::string mode = LinkMode(t);
  if (mode == LinkModeSource) {
    out["connection.mode"] = "OUTBOUND";
    out["link.mode"] = "SOURCE";
    auto local = GetTethraCluster(t);
    if (!local) return std::unexpected(local.error());
    // The hosting side's settings share this map with the remote side's, so they need the prefix:
    // "security.protocol" belongs to the remote and "local.security.protocol" to the host. Without
    // it the second set would overwrite the first.
    auto localAuth = kafkaClusterAuth(t, local->authentication, local->tls, "local");
    if (!localAuth) return std::unexpected(localAuth.error());
    for (auto& [k, v] : *localAuth) out[k] = v;
  } else if (mode == LinkModeDestination) {
    out["connection.mode"] = "INBOUND";
    out["link.mode"] = "DESTINATION";
  } else if (mode == LinkModeBidirectional) {
    out["connection.mode"] = "OUTBOUND";
    out["link.mode"] = "BIDIRECTIONAL";
  }
  // Must stay last so that the user has the final word. With group filters present the switch
  // above is "true", yet a spec entry "consumer.offset.sync.enable" of "false" replaces it.
  for (const auto& [k, v] : t.spec.configs) out[k] = v;
  return out;
}

errors::Result<ConfigMap> Transformer::remoteKafkaClusterAuth(const v1beta1::Tethra& t) {
  if (LinkMode(t) == LinkModeDestination) return ConfigMap{};
  auto remote = GetRemoteCluster(t);
  if (!remote) return std::unexpected(remote.error());
  const auto& a = remote->authentication;
  if (a && a->type == "plain" && a->jaasConfigPassThrough && !a->jaasConfigPassThrough->directoryPathInContainer.empty())
    return std::unexpected(
        InputError("JaasConfigPassThrough.DirectoryPathInContainer not supported for tethra controller"));
  return kafkaClusterAuth(t, remote->authentication, remote->tls, "");
}

errors::Result<tf::Day2TLSClient> Transformer::kafkaClusterTLSConfig(
    const v1beta1::Tethra& t, const std::optional<v1beta1::KafkaClientAuthentication>& auth,
    const std::optional<v1beta1::TethraClientTLSConfig>& tls) {
  // Without enabled TLS no reader is called and a default record comes back, even for "mtls". That
  // combination is refused later, when kafkaClusterAuth renders the settings.
  if (!tls || !tls->enabled) return tf::Day2TLSClient{};
  const bool mtls = auth && auth->type == "mtls";
  if (!env_.Rest.Readers.TLS) return errors::Fail("no TLS reader for the tethra client settings");
  auto reader = env_.Rest.Readers.TLS(secrets::Resource(t));
  auto record = reader->Day2TLSClient(*tls, false, mtls);
  if (!record) return std::unexpected(record.error());
  if (mtls) {
    if (auto checked = frame::CheckClientCertificate(record->ClientCerts); !checked)
      return std::unexpected(checked.error());
  }
  return std::move(*record);
}

// Resolves TLS and authentication to records, renders them as lines of text, parses the text into
// a map and then adds the certificates. An absent authentication section leaves resolved at its
// default and is not an error.
errors::Result<ConfigMap> Transformer::kafkaClusterAuth(const v1beta1::Tethra& t,
                                                        const std::optional<v1beta1::KafkaClientAuthentication>& auth,
                                                        const std::optional<v1beta1::TethraClientTLSConfig>& tls,
                                                        std::string_view prefix) {
  auto tlsRecord = kafkaClusterTLSConfig(t, auth, tls);
  if (!tlsRecord) return std::unexpected(tlsRecord.error());
  tf::AuthenticationConfig resolved;
  if (auth) {
    if (!env_.Rest.Readers.Authentication) return errors::Fail("no authentication reader for the tethra client settings");
    auto reader = env_.Rest.Readers.Authentication(secrets::Resource(t));
    auto r = reader->KafkaClient(auth, "tethra");
    if (!r) return std::unexpected(r.error());
    resolved = std::move(*r);
  }
  auto rendered = config::tethra::KafkaDay2ClientAuthSetting(resolved, *tlsRecord);
  if (!rendered) return std::unexpected(rendered.error());
  std::string buffer = std::move(*rendered);
  // The rendered text may end without a line break; the lines below must
  // not run into its last one.
  if (!buffer.empty() && buffer.back() != '\n') buffer += '\n';
  if (auto st = authConfigs(resolved, buffer); !st) return std::unexpected(st.error());
  // Registers Kafka's file provider, which resolves placeholders of the form ${file:path:key} in
  // setting values. It is added whatever the authentication type.
  buffer += "config.providers=file\n";
  buffer += "config.providers.file.class=org.apache.kafka.common.config.provider.FileConfigProvider\n";
  auto [settings, err] = util::GetConfigMapFromConfigBuffer(buffer);
  if (err) return std::unexpected(err);
  auto text = [](const common::pki::Bytes& b) { return std::string(b.begin(), b.end()); };
  // Certificates and keys are PEM text of several lines, so they are put into the map directly;
  // the buffer holds one setting to a line. The CA does not depend on MTLS, as plain TLS needs a
  // truststore too.
  if (tlsRecord->MTLS) {
    settings["ssl.keystore.certificate.chain"] = text(tlsRecord->ClientCerts.Cert);
    settings["ssl.keystore.key"] = text(tlsRecord->ClientCerts.Key);
  }
  if (tlsRecord->CA) settings["ssl.truststore.certificates"] = text(tlsRecord->ClientCerts.CA);
  // The prefix comes last so that the certificate and provider keys get it along with the rendered
  // ones.
  return appendPrefixForConfig(settings, prefix);
}

}  // namespace ostrel::transformers::day2::tethra
