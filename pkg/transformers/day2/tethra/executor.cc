// The Tethra executor: the link's creation or sync, its mirror topics, the
// KafkaTopics of topics that stop mirroring, and the link's deletion.

#include "pkg/controller_pkg/ownerref.h"
#include "pkg/k8s/errors.h"
#include "pkg/k8s/typed.h"
#include "pkg/status/status.h"
#include "pkg/transformers/day2/kafkatopic/kafkatopic.h"
#include "pkg/transformers/day2/tethra/tethra.h"
#include "pkg/transformers/util/util.h"

namespace ostrel::transformers::day2::tethra {

namespace {

bool IsSourceMode(const v1beta1::Tethra& t) { return LinkMode(t) == LinkModeSource; }

bool Stopped(const std::string& status) {
  return status == MirrorStatusStopped || status == MirrorStatusPendingStopped;
}

std::string Desired(const v1beta1::MirrorTopic& m) {
  return m.state.empty() ? std::string(MirrorStateActive) : std::string(m.state);
}

bool StopsMirroring(const std::string& desired) {
  return desired == MirrorStatePromote || desired == MirrorStateFailover;
}

// The link itself makes mirror topics of the remote topics its filters
// take in; those are not in the spec.
bool AutoCreatesMirrorTopics(const v1beta1::Tethra& t) {
  return t.spec.mirrorTopicOptions && t.spec.mirrorTopicOptions->autoCreateTopics &&
         t.spec.mirrorTopicOptions->autoCreateTopics->enabled;
}

class tethraExecutor {
 public:
  tethraExecutor(const kube::Writer& client, const kube::Reader& reader, const log::Logger& log,
                 const kafka_rest::KafkaRestClient& rest, InternalState internal)
      : client_(client), reader_(reader), log_(log), rest_(rest), internal_(std::move(internal)) {}

  errors::Status Execute(const http::RequestContext& ctx, const v1beta1::Tethra& t) {
    if (t.metadata.deletionTimestamp) {
      if (auto st = remove(ctx, t); !st)
        return std::unexpected(errors::E(errors::KindAppIssue, frame::OpDelete, st.error()));
      return {};
    }
    if (auto st = create(ctx, t); !st) return std::unexpected(errors::E(errors::KindAppIssue, st.error()));
    return {};
  }

  ExecutorState state;

 private:
  // The Tethra cluster's id as the status records it; before the first
  // success it is the one this request resolved.
  std::string RecordedClusterId(const v1beta1::Tethra& t) const {
    const std::string& id = IsSourceMode(t) ? t.status.sourceKafkaClusterID : t.status.destinationKafkaClusterID;
    return id.empty() ? internal_.TethraClusterId : id;
  }

  errors::Status create(const http::RequestContext& ctx, const v1beta1::Tethra& t) {
    const std::string link = LinkName(t);
    if (internal_.CreateNewTethra) {
      log_.Debug("creating a new Tethra", "linkName", link);
      if (IsSourceMode(t)) log_.Debug("creating source initiated Tethra in Source mode");
      if (auto st = rest_.CreateTethra(ctx, internal_.TethraClusterId, internal_.RemoteClusterId, link,
                                       internal_.Configs, IsSourceMode(t));
          !st) {
        log_.Error(st.error(), "error creating Tethra", "link", link);
        return std::unexpected(errors::E(frame::OpCreate, st.error()));
      }
    } else {
      log_.Debug("Trying to Sync Tethra configs");
      if (auto st = rest_.SyncTethraConfigs(ctx, internal_.TethraClusterId, link, internal_.Configs, {}); !st) {
        log_.Error(st.error(), "error while syncing Tethra configs", "linkName", link);
        state.UpdateFailed = st.error();
        return {};
      }
      log_.Debug("succesfully synced configs");
    }
    if (auto st = handleTethraMirrorTopics(ctx, t); !st) {
      log_.Debug("error while handling mirror topics for", "linkName", link, "error", st.error().Text());
      state.UpdateFailed = st.error();
    }
    log_.Debug("Trying to get Tethra Id via kafkarest");
    auto id = rest_.GetTethraId(ctx, internal_.TethraClusterId, link);
    if (!id) {
      log_.Error(id.error(), "error getting Tethra Id", "link", link);
      return std::unexpected(id.error());
    }
    state.TethraId = *id;
    return {};
  }

  errors::Status handleTethraMirrorTopics(const http::RequestContext& ctx, const v1beta1::Tethra& t) {
    if (IsSourceMode(t) && !t.spec.mirrorTopics.empty())
      return std::unexpected(errors::E(errors::KindInputValidationError,
                                       ".spec.mirrorTopics should not be specified for Source mode Tethra. please "
                                       "specify in Destination mode Tethra"));
    const std::string link = LinkName(t);
    log_.Debug("Trying to Get the mirror topics via kafkarest ");
    auto current = rest_.GetMirrorTopics(ctx, internal_.TethraClusterId, link);
    if (!current) return std::unexpected(current.error());
    log_.Debug("Succesfully Got the mirror topics via kafkrest ");
    auto withStatus = [&](errors::Status st) -> errors::Status {
      (void)updateMirrorTopicStatus(ctx, t);
      return st;
    };
    log_.Debug("Trying to create and sync mirror topics");
    if (auto st = createAndSyncMirrorTopics(ctx, t, *current); !st) return withStatus(st);
    log_.Debug("Successfully created and synced mirror topics");
    log_.Debug("Trying to Delete removed mirror topics from CR");
    if (auto st = deleteRemovedMirrorTopics(ctx, t, *current); !st) return withStatus(st);
    log_.Debug("Trying to Get the mirror topics via kafkarest after creation and deletion");
    auto now = rest_.GetMirrorTopics(ctx, internal_.TethraClusterId, link);
    if (!now) return std::unexpected(now.error());
    if (auto st = updateMirrorTopicsState(ctx, t, *now); !st) return withStatus(st);
    if (auto st = updateMirrorTopicStatus(ctx, t); !st) return st;
    for (const auto& [name, m] : state.MirrorTopics) {
      if (m.status == MirrorStatusPendingStopped) {
        state.UpdateFailed = errors::New("mirror topic " + name + " is in state pending_stopped");
        break;
      }
    }
    return {};
  }

  errors::Status createAndSyncMirrorTopics(const http::RequestContext& ctx, const v1beta1::Tethra& t,
                                           const MirrorTopics& current) {
    std::vector<const v1beta1::MirrorTopic*> toCreate, toSync;
    for (const auto& m : t.spec.mirrorTopics) {
      auto it = current.find(m.name);
      if (it == current.end()) {
        toCreate.push_back(&m);
      } else if (Stopped(it->second.status)) {
        if (!StopsMirroring(Desired(m))) toCreate.push_back(&m);
      } else {
        toSync.push_back(&m);
      }
    }
    const std::string link = LinkName(t);
    for (const auto* m : toCreate) {
      log_.Debug("creating new mirror topic", "topic", std::string(m->name));
      if (auto st = rest_.CreateMirrorTopic(ctx, internal_.TethraClusterId, m->sourceTopicName, m->name, link,
                                            m->configs, m->replicationFactor);
          !st) {
        log_.Debug("error while creating mirror topic", "topicName", std::string(m->name), "error", st.error().Text());
        return st;
      }
    }
    for (const auto* m : toSync) {
      log_.Debug("syncing mirror topic configs", "topic", std::string(m->name));
      if (auto st = rest_.SyncTopicConfigs(ctx, internal_.TethraClusterId, m->name, m->configs); !st) {
        log_.Debug("error while syncing mirror topic configs", "topicName", std::string(m->name), "error",
                   st.error().Text());
        return st;
      }
      const auto& now = current.at(m->name);
      if (m->replicationFactor != 0 && m->replicationFactor != now.replicationFactor)
        log_.Info("mirror topic replication factor update not supported", "current", now.replicationFactor, "desired",
                  m->replicationFactor);
      if (!m->sourceTopicName.empty() && m->sourceTopicName != now.sourceTopicName)
        log_.Info("mirror topic sourceTopicName update not supported", "current", now.sourceTopicName, "desired",
                  std::string(m->sourceTopicName));
    }
    return {};
  }

  errors::Status deleteRemovedMirrorTopics(const http::RequestContext& ctx, const v1beta1::Tethra& t,
                                           const MirrorTopics& current) {
    // An unlisted mirror topic of an auto-creating link is one the link
    // made, not one removed from the spec: deleting it would drop the
    // destination's copy, which the link then makes anew.
    if (AutoCreatesMirrorTopics(t)) return {};
    for (const auto& [name, m] : current) {
      bool listed = false;
      for (const auto& s : t.spec.mirrorTopics) listed |= s.name == name;
      if (listed || Stopped(m.status)) continue;
      log_.Debug("deleting removed mirror topic", "topic", name);
      if (auto st = rest_.DeleteTopic(ctx, internal_.TethraClusterId, name); !st) {
        if (kafka_rest::IsTopicDeletionDisabledError(st.error(), log_)) continue;
        log_.Debug("error while deleting mirror topic", "topicName", name, "error", st.error().Text());
        return st;
      }
    }
    return {};
  }

  errors::Status updateMirrorTopicsState(const http::RequestContext& ctx, const v1beta1::Tethra& t,
                                         const MirrorTopics& current) {
    std::vector<std::string> pause, resume, promote, failover, stopped;
    for (const auto& m : t.spec.mirrorTopics) {
      auto it = current.find(m.name);
      if (it == current.end())
        return std::unexpected(
            errors::E(errors::KindInputValidationError, "trying to update the state of a non-existent mirror topic"));
      log_.Debug("updating mirror topic state", "topic", std::string(m.name));
      auto [action, err] = GetMirrorTopicAction(it->second.status, m.state);
      if (err) return std::unexpected(err);
      if (action == ActionPause) pause.push_back(m.name);
      if (action == ActionResume) resume.push_back(m.name);
      if (action == ActionPromote) promote.push_back(m.name);
      if (action == ActionFailover) failover.push_back(m.name);
      if (Stopped(it->second.status) && StopsMirroring(Desired(m))) stopped.push_back(m.name);
    }
    const std::string link = LinkName(t);
    const std::string& cluster = internal_.TethraClusterId;
    if (!pause.empty()) {
      if (auto st = rest_.PauseMirrorTopics(ctx, cluster, link, pause); !st) {
        log_.Debug("error pausing mirror topics for Tethra", "linkName", link, "error", st.error().Text());
        return st;
      }
    }
    if (!resume.empty()) {
      if (auto st = rest_.ResumeMirrorTopics(ctx, cluster, link, resume); !st) {
        log_.Debug("error resuming mirror topics for Tethra", "linkName", link, "error", st.error().Text());
        return st;
      }
    }
    if (!promote.empty()) {
      if (auto st = rest_.PromoteMirrorTopics(ctx, cluster, link, promote); !st) {
        log_.Debug("error promoting mirror topics for Tethra", "linkName", link, "error", st.error().Text());
        return st;
      }
      if (auto st = createKafkaTopics(ctx, t, promote); !st) {
        log_.Debug("failed to create KafkaTopic for promoted topics", "linkName", link, "error", st.error().Text());
        return st;
      }
    }
    if (!failover.empty()) {
      if (auto st = rest_.FailoverMirrorTopics(ctx, cluster, link, failover); !st) {
        log_.Debug("error failing over mirror topics for Tethra", "linkName", link, "error", st.error().Text());
        return st;
      }
      if (auto st = createKafkaTopics(ctx, t, failover); !st) {
        log_.Debug("failed to create KafkaTopic for failedover topics", "linkName", link, "error", st.error().Text());
        return st;
      }
    }
    // A topic whose KafkaTopic could not be made when it stopped gets it
    // now; one that has it is left as it is.
    if (!stopped.empty()) {
      if (auto st = createKafkaTopics(ctx, t, stopped); !st) {
        log_.Debug("failed to create KafkaTopic for stopped topics", "linkName", link, "error", st.error().Text());
        return st;
      }
    }
    return {};
  }

  errors::Status updateMirrorTopicStatus(const http::RequestContext& ctx, const v1beta1::Tethra& t) {
    auto current = rest_.GetMirrorTopics(ctx, internal_.TethraClusterId, LinkName(t));
    if (!current) return std::unexpected(current.error());
    state.MirrorTopics = std::move(*current);
    return {};
  }

  // The KafkaTopic of each topic that stopped mirroring. One already there
  // for the same topic counts as made; one of that name for another topic
  // is an error. A failure does not keep the names after it from theirs;
  // the first is returned.
  errors::Status createKafkaTopics(const http::RequestContext& ctx, const v1beta1::Tethra& t,
                                   const std::vector<std::string>& names) {
    const std::string cluster = RecordedClusterId(t);
    auto section = GetTethraCluster(t);
    if (!section) return std::unexpected(section.error());
    errors::ErrorValue first;
    for (const auto& name : names) {
      if (auto st = createKafkaTopic(ctx, t, cluster, *section, name); !st) {
        log_.Error(st.error(), "error while creating KafkaTopic", "topicName", name);
        if (!first) first = st.error();
      }
    }
    if (first) return std::unexpected(first);
    return {};
  }

  // Whether the KafkaTopic of that name stands for the topic; false when
  // there is none.
  errors::Result<bool> hasKafkaTopic(const kube::Reader& reader, const v1beta1::Tethra& t, const std::string& object,
                                     const std::string& topic) const {
    auto existing = k8s::GetResource<v1beta1::KafkaTopic>(reader, t.metadata.namespace_, object);
    if (!existing) {
      if (k8s::IsNotFound(existing.error())) return false;
      return std::unexpected(existing.error());
    }
    const std::string other = kafkatopic::TopicName(*existing);
    if (other != topic)
      return std::unexpected(errors::New("KafkaTopic " + object + " already exists for topic " + other));
    return true;
  }

  errors::Status createKafkaTopic(const http::RequestContext& ctx, const v1beta1::Tethra& t,
                                  const std::string& cluster, const v1beta1::TethraKafkaCluster& section,
                                  const std::string& name) {
    const std::string object = GetTethraKafkaTopicName(name, t);
    // The cached read spares the cluster's reads on every later reconcile.
    auto had = hasKafkaTopic(client_, t, object, name);
    if (!had) return std::unexpected(had.error());
    if (*had) return {};
    auto rf = rest_.GetReplicationFactorCount(ctx, cluster, name, 0);
    if (!rf) return std::unexpected(rf.error());
    auto partitions = rest_.GetPartitionCount(ctx, cluster, name, 0);
    if (!partitions) return std::unexpected(partitions.error());
    auto configs = rest_.GetTopicConfigs(ctx, cluster, name);
    if (!configs) return std::unexpected(configs.error());
    v1beta1::KafkaTopic topic;
    topic.apiVersion = t.apiVersion.empty() ? std::string("platform.ostrel.example/v1beta1") : t.apiVersion;
    topic.kind = "KafkaTopic";
    topic.metadata.name = object;
    topic.metadata.namespace_ = t.metadata.namespace_;
    topic.spec.name = name;
    topic.spec.replicas = *rf;
    topic.spec.partitionCount = *partitions;
    topic.spec.configs = std::move(*configs);
    topic.spec.kafkaRestClassRef = section.kafkaRestClassRef;
    auto made = k8s::CreateResource(client_, topic);
    if (made) return {};
    if (!k8s::IsAlreadyExists(made.error())) return std::unexpected(made.error());
    // Made since the cache was read: the server's copy decides.
    auto now = hasKafkaTopic(reader_, t, object, name);
    if (!now) return std::unexpected(now.error());
    if (!*now) return std::unexpected(made.error());
    return {};
  }

  errors::Status remove(const http::RequestContext& ctx, const v1beta1::Tethra& t) {
    const std::string link = LinkName(t);
    const std::string cluster = RecordedClusterId(t);
    auto current = rest_.GetMirrorTopics(ctx, cluster, link);
    if (!current) return std::unexpected(current.error());
    std::vector<std::string> live;
    for (const auto& [name, m] : *current)
      if (m.status == MirrorStatusActive || m.status == MirrorStatusPaused) live.push_back(name);
    if (!live.empty()) {
      log_.Debug("failing over mirror topics for link deletion");
      if (auto st = rest_.FailoverMirrorTopics(ctx, cluster, link, live); !st) return st;
      if (auto st = createKafkaTopics(ctx, t, live); !st) {
        log_.Error(st.error(), "failed to create KafkaTopic for failedover topics while Tethra delete", "linkName",
                   link);
        return st;
      }
    }
    if (auto st = rest_.DeleteTethra(ctx, cluster, link); !st) {
      log_.Error(st.error(), "tethra " + link + " delete failed");
      return std::unexpected(errors::E(errors::KindHTTPError, st.error().Text()));
    }
    log_.Debug("tethra deleted");
    return {};
  }

  const kube::Writer& client_;
  const kube::Reader& reader_;  // uncached
  const log::Logger& log_;
  const kafka_rest::KafkaRestClient& rest_;
  InternalState internal_;
};

}  // namespace

errors::Status Transformer::Workflow(const http::RequestContext& ctx, const v1beta1::Tethra& t) {
  requeue_ = false;
  log_.Debug("Inside tethra workflow");
  if (!client_) {
    state_ = frame::StateError;
    return errors::Fail("tethra workflow without a REST client");
  }
  tethraExecutor ex(env_.Client, env_.Reader, log_, *client_, internal_);
  auto st = ex.Execute(ctx, t);
  if (!st) state_ = frame::StateError;
  executorState_ = std::move(ex.state);
  requeue_ = static_cast<bool>(executorState_.UpdateFailed);
  if (state_ == frame::StateError) return st;
  auto gen = util::GetObservedGeneration(t.metadata);
  if (!gen) {
    state_ = frame::StateError;
    return std::unexpected(gen.error());
  }
  internal_.observedGeneration = *gen;
  return {};
}

void Transformer::Status(v1beta1::Tethra& t) const {
  log_.Debug("tethra CR Status");
  status::HandleCRConditions(t.metadata.annotations, t.status.conditions);
  t.status.observedGeneration = internal_.observedGeneration;
  if (!internal_.AppState.empty()) t.status.appState = internal_.AppState;
  if (state_ == frame::StateError) {
    t.status.state = frame::StateError;
    return;
  }
  t.status.tethraName = LinkName(t);
  t.status.state = frame::StateCreated;
  if (IsSourceMode(t)) {
    t.status.sourceKafkaClusterID = internal_.TethraClusterId;
    t.status.destinationKafkaClusterID = internal_.RemoteClusterId;
  } else {
    t.status.destinationKafkaClusterID = internal_.TethraClusterId;
    t.status.sourceKafkaClusterID = internal_.RemoteClusterId;
  }
  t.status.tethraID = executorState_.TethraId;
  t.status.mirrorTopics = executorState_.MirrorTopics;
  t.status.numMirrorTopics = static_cast<std::int64_t>(executorState_.MirrorTopics.size());
  if (internal_.KafkaCluster) t.status.kafkaCluster = frame::NamespacedName(internal_.KafkaCluster->metadata);
  if (executorState_.UpdateFailed) {
    status::SetStatusCondition(t.status.conditions,
                               status::NewCondition(FailedUpdateTethraCondition, status::ConditionTrue,
                                                    "failed to sync tethra configs or mirror topics",
                                                    "TethraUpdateFailed"));
  } else {
    status::SetStatusCondition(t.status.conditions,
                               status::NewCondition(FailedUpdateTethraCondition, status::ConditionFalse,
                                                    "sync tethra configs or mirror topics succeeded",
                                                    "TethraUpdateSucceeded"));
  }
}

errors::Status Transformer::RemoveTethra(const http::RequestContext& ctx, v1beta1::Tethra& t) {
  if (frame::NeverReachedCluster(t.status.state, t.status.destinationKafkaClusterID, t.status.appState,
                                 t.status.conditions))
    return {};
  auto setupErr = SetupClient(ctx, t);
  const bool ownerGone = controller_pkg::CheckIfOwnerReferenceNotExists(env_.Client, k8s::ToObject(t));
  if (setupErr) {
    auto st = Workflow(ctx, t);
    if (!st)
      log_.Error(st.error(), "failed to delete Tethra " + std::string(t.metadata.name) + " in namespace " +
                                 std::string(t.metadata.namespace_));
    return st;
  }
  if (ownerGone) {
    log_.Info("tethra owner does not exist. deleting tethra resource", "name", std::string(t.metadata.name),
              "namespace", std::string(t.metadata.namespace_));
    return {};
  }
  if (frame::ZephonRelease(t.metadata.labels, setupErr.error())) return {};
  return setupErr;
}

}  // namespace ostrel::transformers::day2::tethra
