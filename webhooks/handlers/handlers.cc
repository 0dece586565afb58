/*
 * Compares the kind of each review, case included, with a fixed chain of names and forwards the
 * whole request to the matching validator. The constructor builds all validators but the pod guard
 * from one shared client, reader and decoder, each logging under its own name. A kind that falls
 * through the chain gets the plain 200 of AllowedKind, with no lookup and no log line.
 */
#include "webhooks/handlers/handlers.h"

namespace ostrel::webhooks::handlers {

ValidatingWebhookHandler::ValidatingWebhookHandler(const kube::Writer& client, const kube::Reader& reader,
                                                   const kube::KindRegistry& scheme, const util::Decoder& decoder,
                                                   log::Logger log, std::unique_ptr<PodGuard> podValidator)
    : client_(client),
      reader_(reader),
      log_(log),
      decoder_(decoder),
      scheme_(scheme),
      podValidator_(std::move(podValidator)),
      zookeeperValidator_(client, reader, decoder, log.WithName("ZookeeperValidator")),
      kafkaValidator_(client, reader, decoder, log.WithName("KafkaValidator")),
      kRaftControllerValidator_(client, reader, decoder, log.WithName("KRaftControllerValidator")),
      quarndbValidator_(client, reader, decoder, log.WithName("QuarnDBValidator")),
      vigiloValidator_(client, reader, decoder, log.WithName("VigiloValidator")),
      statefulsetValidator_(client, reader, decoder, log.WithName("StatefulsetValidator")) {}

util::Response ValidatingWebhookHandler::Handle(const util::Request& req) const {
  const std::string& kind = req.kind.kind;
  // An eviction is judged by the same guard as a pod. That guard is the one validator that may be
  // null, so it is tested before use.
  if (kind == "Pod" || kind == "Eviction") return podValidator_ ? podValidator_->Validate(req) : AllowedKind();
  if (kind == "Kafka") return kafkaValidator_.Validate(req);
  if (kind == "QuarnDB") return quarndbValidator_.Validate(req);
  if (kind == "Zookeeper") return zookeeperValidator_.Validate(req);
  if (kind == "StatefulSet") return statefulsetValidator_.Validate(req);
  if (kind == "Vigilo") return vigiloValidator_.Validate(req);
  if (kind == "KRaftController") return kRaftControllerValidator_.Validate(req);
  return AllowedKind();
}

}  // namespace ostrel::webhooks::handlers
