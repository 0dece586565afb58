// The builder with the standard collaborators. Kept apart so that tests with
// stand-ins do not link the collaborators' implementations.
#include "pkg/transformers/vanth-components/kraftcontroller/kraftcontroller.h"

namespace ostrel::transformers::vanth_components::kraftcontroller {

errors::Result<std::unique_ptr<Transformer>> NewKRaftControllerTransformer(const v1beta1::KRaftController& cr,
                                                                           const kube::Writer& client,
                                                                           const kube::Reader& reader, log::Logger log,
                                                                           transformers::Options options) {
  // The fetcher gets its own copy of the logger. Moving log here would leave only a moved-from
  // logger for the call below, which hands it to the builder.
  auto fetcher = std::make_shared<workflow::kraftmigration::metricsFetcher>(reader, log,
                                                                            workflow::kraftmigration::FetchMetricByBean);
  // The two extra arguments select the overload that takes collaborators and a fetcher, so this is
  // no recursion. From here the builder shares ownership of the fetcher.
  return NewKRaftControllerTransformer(cr, client, reader, std::move(log), std::move(options),
                                       transformers::StandardCollaborators(), std::move(fetcher));
}

}  // namespace ostrel::transformers::vanth_components::kraftcontroller
