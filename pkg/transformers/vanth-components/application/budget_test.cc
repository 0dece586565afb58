// The disruption budget of every workload kind follows one rule: without a
// pdb section Kafka allows one broker down and the other kinds (replicas-1)/2;
// a pdb section gives its own count, 0 when it names none, whether enabled or
// not; Vigilo and KafkaPortico make no budget.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "pkg/transformers/vanth-components/application/testing/build_test.h"
#include "pkg/transformers/vanth-components/application/testing/fakes.h"
#include "pkg/transformers/vanth-components/connect/connect.h"
#include "pkg/transformers/vanth-components/kafka/testing/fakes.h"
#include "pkg/transformers/vanth-components/kafkaportico/kafkaportico.h"
#include "pkg/transformers/vanth-components/kraftcontroller/kraftcontroller.h"
#include "pkg/transformers/vanth-components/lexicor/lexicor.h"
#include "pkg/transformers/vanth-components/quarndb/quarndb.h"
#include "pkg/transformers/vanth-components/vigilo/vigilo.h"
#include "pkg/transformers/vanth-components/zookeeper/zookeeper.h"

namespace ostrel::transformers::vanth_components {
namespace {

namespace fake = application::testing;
namespace kt = kafka::testing;
using controller_pkg::Type;

// The KRaft controller of a fresh resource never asks the running quorum.
class NoQuorum final : public workflow::kraftmigration::MetricsFetcher {
 public:
  // All three overrides return the same error value, so code that did ask the quorum would get a
  // failure, not made-up data.
  errors::Result<std::string> FetchKafkaClusterId(const http::RequestContext&, std::string_view,
                                                  std::string_view) override {
    return errors::Fail("no quorum");
  }
  errors::Result<std::int64_t> fetchKRaftControllerMigrationState(const http::RequestContext&, std::string_view,
                                                                  std::string_view) override {
    return errors::Fail("no quorum");
  }
  errors::Result<std::string> fetchVersion(const http::RequestContext&, std::string_view, std::string_view) override {
    return errors::Fail("no quorum");
  }
};

// Adapts the constructor to the parameter list Over calls through its harness: the extra last
// argument, the metrics fetcher, is bound here, with a new NoQuorum for each call.
errors::Result<std::unique_ptr<kraftcontroller::Transformer>> NewKRaft(const v1beta1::KRaftController& cr,
                                                                      const kube::Writer& client,
                                                                      const kube::Reader& reader, log::Logger log,
                                                                      transformers::Options o,
                                                                      const transformers::Collaborators& make) {
  return kraftcontroller::NewKRaftControllerTransformer(cr, client, reader, std::move(log), std::move(o), make,
                                                        std::make_shared<NoQuorum>());
}

// The budgets a kind renders for the base spec with five replicas and the
// patch merged over it.
using Render = std::function<controller_pkg::Objects(const json::Value& patch)>;

// T and CR must be spelled out at each call, since the nested type of `make` keeps them from being
// deduced.
template <class T, class CR>
Render Over(typename fake::Harness<T, CR>::New make, const char* kind, json::Value base) {
  // Everything is captured by copy because the closure outlives this call. For `kind` only the
  // pointer is copied, so pass a string literal or something that lives as long as the Render.
  return [make, kind, base](const json::Value& patch) {
    // A new harness per call keeps the sections apart: nothing rendered for one is left over for
    // the next.
    fake::Harness<T, CR> h(make);
    json::Value p = patch;
    // Written last, so it wins over a replica count in the patch as well as the one in the base
    // spec. Five tells the rules apart: (5-1)/2 is 2, while three replicas would give 1, the same
    // as Kafka's fixed default.
    p["replicas"] = 5;
    auto m = h.Render(fake::MakeResource<CR>(kind, base, p));
    return m[Type::K8sPDBType];
  };
}

Render KafkaRender() {
  return [](const json::Value& patch) {
    kt::Harness h;
    // Has to be set before Render, the call that builds from the harness's state.
    h.kw.kraft = kt::ReadyKRaftController("ns");
    json::Value p = patch;
    p["replicas"] = 5;
    auto m = h.Render(kt::MakeKafka(p));
    return m[Type::K8sPDBType];
  };
}

// Runs every kind against every section, 8 by 5, so 40 renders: 30 must give exactly one budget
// and the 10 of Vigilo and KafkaPortico none.
TEST(Budget, OneRuleForEveryKind) {
  const json::Value zk = {{"replicas", 3},
                          {"image", {{"application", "ostrel/zookeeper:7.9.0"}, {"init", "ostrel/init:2.9.0"}}},
                          {"dataVolumeCapacity", "10Gi"},
                          {"logVolumeCapacity", "5Gi"}};
  const json::Value kraft = {{"replicas", 3},
                             {"image", {{"application", "ostrel/server:7.9.0"}, {"init", "ostrel/init:2.9.0"}}},
                             {"dataVolumeCapacity", "10Gi"}};
  // The expected defaults hold only for the five replicas the render functions set; with seven,
  // the 2s would have to become (7-1)/2 = 3, while Kafka's 1 would stay.
  struct Kind {
    const char* name;
    Render render;
    std::optional<int> withoutSection;  // nullopt: the kind makes no budget
  } kinds[] = {
      {"Kafka", KafkaRender(), 1},
      {"KRaftController",
       Over<kraftcontroller::Transformer, v1beta1::KRaftController>(NewKRaft, "KRaftController", kraft), 2},
      {"Zookeeper", Over<zookeeper::Transformer, v1beta1::Zookeeper>(zookeeper::NewZkTransformer, "Zookeeper", zk), 2},
      {"Connect",
       Over<connect::Transformer, v1beta1::Connect>(connect::NewConnectTransformer, "Connect",
                                                    fake::BaseSpec(3, "ostrel/connect:7.9.0")),
       2},
      {"Lexicor",
       Over<lexicor::Transformer, v1beta1::Lexicor>(lexicor::NewLXCRTransformer, "Lexicor",
                                                    fake::BaseSpec(3, "ostrel/lexicor:7.9.0")),
       2},
      {"QuarnDB",
       Over<quarndb::Transformer, v1beta1::QuarnDB>(quarndb::NewQuarnDBTransformer, "QuarnDB",
                                                    fake::BaseSpec(3, "ostrel/quarndb:7.9.0", "10Gi")),
       2},
      {"Vigilo",
       Over<vigilo::Transformer, v1beta1::Vigilo>(vigilo::NewVGILTransformer, "Vigilo",
                                                  fake::BaseSpec(1, "ostrel/vigilo:2.9.0", "10Gi")),
       std::nullopt},
      {"KafkaPortico",
       Over<kafkaportico::Transformer, v1beta1::KafkaPortico>(kafkaportico::NewKPTCTransformer, "KafkaPortico",
                                                              fake::BaseSpec(3, "ostrel/kafka-portico:7.9.0")),
       std::nullopt},
  };
  struct Section {
    const char* name;
    json::Value pdb;                     // null: no pdb section
    // Zero and nullopt differ: 0 is an expected count of its own, nullopt falls back to
    // withoutSection.
    std::optional<int> maxUnavailable;  // nullopt: the kind's own default
  } sections[] = {
      {"no section", nullptr, std::nullopt},
      {"enabled without a count", {{"enabled", true}}, 0},
      {"enabled with a count", {{"enabled", true}, {"maxUnavailable", 3}}, 3},
      {"disabled without a count", {{"enabled", false}}, 0},
      {"disabled with a count", {{"enabled", false}, {"maxUnavailable", 2}}, 2},
  };
  for (const auto& k : kinds) {
    for (const auto& s : sections) {
      // The assertions are shared by all combinations, so the trace is what names the failing
      // pair.
      SCOPED_TRACE(std::string(k.name) + ", " + s.name);
      json::Value patch = json::Value::object();
      // Without a section the key is left out altogether, not written as null.
      if (!s.pdb.is_null()) patch["pdb"] = s.pdb;
      const controller_pkg::Objects budgets = k.render(patch);
      // Must come before the comparison below: value_or evaluates its argument even when the
      // section has a count, so *k.withoutSection would be read from an empty optional.
      if (!k.withoutSection) {
        EXPECT_TRUE(budgets.empty());
        continue;
      }
      // ASSERT, not EXPECT, because budgets[0] is read next; a wrong size ends the whole test,
      // including the combinations still to run.
      ASSERT_EQ(budgets.size(), 1u);
      // For Connect, no section gives 2, "enabled without a count" gives 0 and "enabled with a
      // count" gives 3.
      EXPECT_EQ(budgets[0]["spec"]["maxUnavailable"], s.maxUnavailable.value_or(*k.withoutSection));
      // Kubernetes accepts only one of minAvailable and maxUnavailable in a budget.
      EXPECT_FALSE(budgets[0]["spec"].contains("minAvailable"));
    }
  }
}

}  // namespace
}  // namespace ostrel::transformers::vanth_components
