// One reconcile's build of a fully featured Connect and QuarnDB: the
// builder's constructor (state resolution over stand-in collaborators) and
// Transform (Secrets, Services, ConfigMaps with their templates, budget,
// claims, StatefulSet, role bindings).
#include <benchmark/benchmark.h>

#include "pkg/k8s/typed.h"
#include "pkg/transformers/vanth-components/application/testing/fakes.h"
#include "pkg/transformers/vanth-components/application/testing/golden.h"
#include "pkg/transformers/vanth-components/connect/connect.h"
#include "pkg/transformers/vanth-components/quarndb/quarndb.h"

namespace ostrel::transformers::vanth_components {
namespace {

namespace fake = application::testing;

// The resource is read and decoded once, before the timed loop, so file access and JSON parsing do
// not count. The path is appended directly to the test data directory and so has to begin with a
// slash.
template <class CR, class T>
void Run(benchmark::State& state, const char* path, typename fake::Harness<T, CR>::New make) {
  auto doc = fake::ReadJSON(std::string(OSTREL_VANTH_TESTDATA) + path);
  if (!doc) {
    state.SkipWithError(doc.error().Text().c_str());
    return;
  }
  auto cr = k8s::FromObject<CR>(*doc);
  if (!cr) {
    state.SkipWithError(cr.error().Text().c_str());
    return;
  }
  fake::Harness<T, CR> h(make);
  // Set before the first Build, because the fakes answer from h.w by reference. The name matches
  // the harness's default owner, "c1".
  h.w.metrics = fake::SecuredMetrics("c1");
  for (auto _ : state) {
    // A new builder is made in each iteration, so state resolution is measured along with
    // Transform, and so is the destruction of both results at the end of the loop body.
    auto b = h.Build(*cr);
    if (!b) {
      // After SkipWithError the function has to leave the loop itself, hence the return.
      state.SkipWithError(b.error().Text().c_str());
      return;
    }
    auto m = (*b)->Transform();
    // Keeps the optimizer from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(m);
  }
}

void BM_ConnectTransform(benchmark::State& state) {
  Run<v1beta1::Connect, connect::Transformer>(state, "/connect/testdata/full/resource.json",
                                              connect::NewConnectTransformer);
}
void BM_QuarnDBTransform(benchmark::State& state) {
  Run<v1beta1::QuarnDB, quarndb::Transformer>(state, "/quarndb/testdata/full/resource.json",
                                              quarndb::NewQuarnDBTransformer);
}
BENCHMARK(BM_ConnectTransform)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuarnDBTransform)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::transformers::vanth_components
