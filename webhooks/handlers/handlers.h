#pragma once
// The one request handler of the validation path: it picks the validator by
// the kind of the object under review and returns its verdict unchanged;
// kinds no validator guards are allowed. Built once at set-up and only read
// afterwards, so the server may call Handle from many threads at once.

#include <memory>

#include "webhooks/pkg/resources/kafka/kafka.h"
#include "webhooks/pkg/resources/kraftcontroller/kraftcontroller.h"
#include "webhooks/pkg/resources/quarndb/quarndb.h"
#include "webhooks/pkg/resources/statefulset/statefulset.h"
#include "webhooks/pkg/resources/vigilo/vigilo.h"
#include "webhooks/pkg/resources/zookeeper/zookeeper.h"
#include "webhooks/pkg/util/util.h"

namespace ostrel::webhooks::handlers {

// The guard of broker pods and their evictions; the kind the handler sends
// "Pod" and "Eviction" reviews to.
class PodGuard {
 public:
  virtual ~PodGuard() = default;
  virtual util::Response Validate(const util::Request& req) const = 0;
};

class ValidatingWebhookHandler {
 public:
  // `client` writes, `reader` reads uncached; all must outlive the handler.
  // Without a pod guard, pod and eviction reviews are allowed.
  ValidatingWebhookHandler(const kube::Writer& client, const kube::Reader& reader, const kube::KindRegistry& scheme,
                           const util::Decoder& decoder, log::Logger log, std::unique_ptr<PodGuard> podValidator);

  util::Response Handle(const util::Request& req) const;

 private:
  const kube::Writer& client_;
  const kube::Reader& reader_;
  log::Logger log_;
  const util::Decoder& decoder_;
  const kube::KindRegistry& scheme_;
  std::unique_ptr<PodGuard> podValidator_;
  resources::zookeeper::ZookeeperValidator zookeeperValidator_;
  resources::kafka::KafkaValidator kafkaValidator_;
  resources::kraftcontroller::KRaftControllerValidator kRaftControllerValidator_;
  resources::quarndb::QuarnDBValidator quarndbValidator_;
  resources::vigilo::VigiloValidator vigiloValidator_;
  resources::statefulset::StatefulsetValidator statefulsetValidator_;
};

// The answer for a kind no validator guards.
inline util::Response AllowedKind() { return util::Response{true, 200, "", "request is allowed"}; }

}  // namespace ostrel::webhooks::handlers
