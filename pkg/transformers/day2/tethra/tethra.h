#pragma once
// The Tethra transformer: resolves one Tethra resource into the Kafka REST
// client of the cluster that hosts the link (the Tethra cluster), the Kafka
// cluster ids of both sides, whether the link exists, and the complete link
// configuration (filters, the remote side's client settings, the link
// mode). Its executor then creates the link or synchronises its settings,
// drives the link's mirror topics toward the spec (create, sync, pause,
// resume, promote, fail over, delete), makes a KafkaTopic for every topic
// that stops mirroring, and on deletion fails the remaining mirror topics
// over before it deletes the link.
//
// The link mode ("Source", "Destination", "Bidirectional", compared
// exactly; anything else is no mode) decides which spec section hosts the
// link: the source section in "Source" mode, the destination otherwise.
// Once both cluster ids are recorded in the status, pointing either side at
// another cluster is refused before any change.
//
// One transformer per request.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/tls.h"
#include "pkg/errors/errors.h"
#include "pkg/kafka-rest/kafka_rest.h"
#include "pkg/log/log.h"
#include "pkg/transformers/day2/frame/frame.h"

namespace ostrel::transformers::day2::tethra {

using ConfigMap = std::map<std::string, std::string>;
using MirrorTopics = std::map<std::string, v1beta1::MirrorTopicStatus>;

inline constexpr char LinkModeSource[] = "Source";
inline constexpr char LinkModeDestination[] = "Destination";
inline constexpr char LinkModeBidirectional[] = "Bidirectional";

// Desired mirror topic states, and what the cluster reports.
inline constexpr char MirrorStateActive[] = "ACTIVE";
inline constexpr char MirrorStatePause[] = "PAUSE";
inline constexpr char MirrorStatePromote[] = "PROMOTE";
inline constexpr char MirrorStateFailover[] = "FAILOVER";
inline constexpr char MirrorStatusActive[] = "ACTIVE";
inline constexpr char MirrorStatusPaused[] = "PAUSED";
inline constexpr char MirrorStatusStopped[] = "STOPPED";
inline constexpr char MirrorStatusPendingStopped[] = "PENDING_STOPPED";
inline constexpr char MirrorStatusFailed[] = "FAILED";

// Actions of GetMirrorTopicAction.
inline constexpr char ActionNone[] = "NONE";
inline constexpr char ActionPause[] = "PAUSE";
inline constexpr char ActionResume[] = "RESUME";
inline constexpr char ActionPromote[] = "PROMOTE";
inline constexpr char ActionFailover[] = "FAILOVER";

inline constexpr char FailedUpdateTethraCondition[] = "platform.ostrel.example/failed-update-tethra";

// spec.name, else metadata.name.
std::string LinkName(const v1beta1::Tethra& t);
// The link mode, "" for none.
std::string LinkMode(const v1beta1::Tethra& t);

// The section that hosts the link; it must name a KafkaRestClass (kind 9).
errors::Result<v1beta1::TethraKafkaCluster> GetTethraCluster(const v1beta1::Tethra& t);
// The other section; it needs a cluster id or a class, and a bootstrap
// endpoint except in "Destination" mode (kind 9).
errors::Result<v1beta1::TethraKafkaCluster> GetRemoteCluster(const v1beta1::Tethra& t);

// Every key behind "<prefix>."; an empty prefix changes nothing.
ConfigMap appendPrefixForConfig(const ConfigMap& m, std::string_view prefix);

// What to do with a mirror topic in `current` status to reach `desired`
// ("" means "ACTIVE"): "NONE", "PAUSE", "RESUME", "PROMOTE" or
// "FAILOVER"; a transition that cannot be made is an input error (kind 9)
// with the action "NONE".
std::pair<std::string, errors::ErrorValue> GetMirrorTopicAction(std::string_view current, std::string_view desired);

// The name of the KafkaTopic made for a topic that stopped mirroring, a
// valid object name that is the same on every call and differs for any two
// legal topic names of one Tethra: "varek-", the topic, then "-" and the
// first eight characters of the Tethra's UID. A topic that cannot stand
// there as it is (upper case, "_", a label that would start or end with "."
// or "-", more than 48 bytes, or an ending like a hash) gets instead its
// first 31 bytes with every character but a lower-case letter or digit as
// "-", then "-" and 16 hex digits of the SHA-256 of the exact topic name.
std::string GetTethraKafkaTopicName(std::string_view topic, const v1beta1::Tethra& t);

struct InternalState {
  std::optional<v1beta1::Kafka> KafkaCluster;
  bool CreateNewTethra = false;
  ConfigMap Configs;
  v1beta1::TethraKafkaCluster remoteCluster;
  v1beta1::TethraKafkaCluster tethraCluster;
  std::string RemoteClusterId;
  std::string TethraClusterId;
  std::string AppState;
  std::int64_t observedGeneration = 0;
};

struct ExecutorState {
  errors::ErrorValue UpdateFailed;  // kept, not returned: marks the status, asks for a quick retry
  std::string TethraId;
  std::map<std::string, v1beta1::MirrorTopicStatus> MirrorTopics;
};

class Transformer {
 public:
  Transformer(frame::Env env, kafka_rest::KafkaRestAPIFactory builder, log::Logger log)
      : env_(std::move(env)), builder_(std::move(builder)), log_(std::move(log)) {}

  // The application-state bootstrap, SetupClient and setup.
  errors::Status Transform(const http::RequestContext& ctx, v1beta1::Tethra& t);
  // The Tethra cluster's REST client (and its Kafka owner reference).
  errors::Status SetupClient(const http::RequestContext& ctx, v1beta1::Tethra& t);
  // Runs the executor: create or sync, mirror topics, link id; under
  // deletion the failover of the remaining mirror topics and the link's
  // deletion.
  errors::Status Workflow(const http::RequestContext& ctx, const v1beta1::Tethra& t);
  // Fills the status in memory.
  void Status(v1beta1::Tethra& t) const;
  // The finalizer handler.
  errors::Status RemoveTethra(const http::RequestContext& ctx, v1beta1::Tethra& t);

  // The link settings (exposed for tests; setup stores them).
  errors::Result<ConfigMap> getConfigs(const v1beta1::Tethra& t);
  // The client settings of one side (TLS, authentication, config
  // providers), every key behind the prefix when one is given.
  errors::Result<ConfigMap> kafkaClusterAuth(const v1beta1::Tethra& t,
                                             const std::optional<v1beta1::KafkaClientAuthentication>& auth,
                                             const std::optional<v1beta1::TethraClientTLSConfig>& tls,
                                             std::string_view prefix);

  bool Requeue() const { return requeue_; }
  const std::string& State() const { return state_; }
  const InternalState& Internal() const { return internal_; }
  const ExecutorState& Executor() const { return executorState_; }

 private:
  errors::Result<std::unique_ptr<kafka_rest::KafkaRestClient>> GetKafkaRestClient(const http::RequestContext& ctx,
                                                                                   v1beta1::Tethra& t,
                                                                                   const v1beta1::KafkaRestClassRef& ref);
  errors::Status setup(const http::RequestContext& ctx, const v1beta1::Tethra& t);
  errors::Result<std::string> GetRemoteKafkaClusterId(const v1beta1::Tethra& t);
  errors::Result<ConfigMap> remoteKafkaClusterAuth(const v1beta1::Tethra& t);
  errors::Result<common::transformed::Day2TLSClient> kafkaClusterTLSConfig(
      const v1beta1::Tethra& t, const std::optional<v1beta1::KafkaClientAuthentication>& auth,
      const std::optional<v1beta1::TethraClientTLSConfig>& tls);

  frame::Env env_;
  kafka_rest::KafkaRestAPIFactory builder_;
  log::Logger log_;
  std::unique_ptr<kafka_rest::KafkaRestClient> client_;
  std::string state_;
  bool requeue_ = false;
  InternalState internal_;
  ExecutorState executorState_;
};

// The JAAS line of PLAIN credentials ("username=%s\npassword=%s\n"), or
// the pass-through text, appended to the settings buffer; nothing for other
// authentication. User name and password are escaped for the JAAS parser;
// a line break in either is refused (kind 9), naming the field only.
errors::Status authConfigs(const common::transformed::AuthenticationConfig& auth, std::string& buffer);

}  // namespace ostrel::transformers::day2::tethra
