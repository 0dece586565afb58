// Admission reviews as the API server posts them to the webhook: the body
// is decoded as the server's handler decodes it, and a review that decodes
// goes to the validating handler, which picks the validator by the kind
// under review (Kafka, KRaftController, Zookeeper, QuarnDB, Vigilo,
// StatefulSet, and the broker pod guard for Pod and Eviction). Each input
// meets the same cluster: namespace "ops" with one resource "x" of every
// guarded kind (three replicas), their claims on volumes that are deleted
// with them, the managed StatefulSet "x" and the ready broker pods x-0..2.
// The review's own reply is written back as the server would.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/ctrl/admission.h"
#include "webhooks/handlers/handlers.h"
#include "webhooks/pkg/metadata/metadata.h"
#include "webhooks/pkg/resources/pod/pod.h"
#include "webhooks/pkg/testing/fixtures.h"

namespace ostrel {
namespace {

namespace pod = webhooks::resources::pod;

// The pod guard's view of the brokers' replicas, without a REST call: the
// deletion of a pod whose name ends in "1" would take a partition below its
// minimum in-sync replicas.
struct Replicas final : pod::IKafkaMetadataHandler {
  errors::Result<bool> DoesDeletionTriggerMinIsr(const http::RequestContext&, const kafka_rest::KafkaRestClient&,
                                                 const std::string& podName, std::int32_t, std::int32_t,
                                                 const std::vector<std::string>&, const log::Logger&) const override {
    return !podName.empty() && podName.back() == '1';
  }
};

json::Value Pod(const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata",
           {{"name", name},
            {"namespace", "ops"},
            {"labels", {{"app", "kafka"}, {webhooks::metadata::PodTypeLabel, "kafka"}}}}},
          {"status", {{"phase", "Running"}, {"containerStatuses", {{{"name", "kafka"}, {"ready", true}}}}}}};
}

void Populate(webhooks::testing::Cluster& cl) {
  using webhooks::testing::Resource;
  cl.Namespace("ops");
  v1beta1::Kafka k = Resource<v1beta1::Kafka>("ops", "x", 3);
  k.status.minISR = 2;
  cl.Create(k);
  cl.Create(Resource<v1beta1::Zookeeper>("ops", "x", 3));
  cl.Create(Resource<v1beta1::KRaftController>("ops", "x", 3));
  cl.Create(Resource<v1beta1::QuarnDB>("ops", "x", 3));
  cl.Create(Resource<v1beta1::Vigilo>("ops", "x", 3));
  for (const char* c : {"data0-x-0", "data0-x-1", "data0-x-2", "data-x-0", "txnlog-x-0"})
    cl.BoundClaim("ops", c, "Delete");
  cl.client.Put({{"apiVersion", "apps/v1"},
                 {"kind", "StatefulSet"},
                 {"metadata",
                  {{"name", "x"}, {"namespace", "ops"}, {"labels", {{"type", "kafka"}, {"cr-name", "x"}}}}}});
  for (int i = 0; i < 3; ++i) cl.client.Put(Pod("x-" + std::to_string(i)));
}

}  // namespace
}  // namespace ostrel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The operator's own user, from the environment as in its pod.
  setenv("NAMESPACE", "operator", 1);
  setenv("OSTREL_SERVICE_ACCOUNT_NAME", "ostrel-operator", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  std::string_view body(reinterpret_cast<const char*>(data), data ? size : 0);
  auto req = ctrl::admission::DecodeReview(body);
  if (!req) {
    OSTREL_FUZZ_CHECK(!req.error().empty(), "a refused review without a reason");
    return 0;
  }
  webhooks::testing::Cluster cl;
  Populate(cl);
  webhooks::util::Decoder decoder;
  auto guard = std::make_unique<pod::PodValidator>(
      cl.client, cl.client, decoder, std::make_unique<Replicas>(),
      [](const v1beta1::Kafka&) { return kafka_rest::NewKafkaRestAPI("http://127.0.0.1:9", nullptr, nullptr, {}); },
      log::Logger(), [] { return std::chrono::system_clock::time_point(std::chrono::hours(500000)); });
  webhooks::handlers::ValidatingWebhookHandler handler(cl.client, cl.client, cl.kinds, decoder, log::Logger(),
                                                       std::move(guard));
  ctrl::admission::Response verdict = handler.Handle(*req);
  OSTREL_FUZZ_CHECK(verdict.allowed == (verdict.code == 200),
                    "allowed " + std::to_string(verdict.allowed) + " with code " + std::to_string(verdict.code));
  std::string reply = ctrl::admission::EncodeReview(req->uid, verdict);
  auto back = json::Parse(reply);
  OSTREL_FUZZ_CHECK(back.has_value(), reply);
  return 0;
}
