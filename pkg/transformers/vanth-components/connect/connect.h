#pragma once
// The workload builder of a Connect resource: a StatefulSet of Kafka Connect
// workers with its Services, ConfigMaps, Secrets, disruption budget and,
// under role-based access control, the workers' own role bindings; and the
// resource's status.

#include <memory>
#include <string>
#include <vector>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/vanth-components/application/builder.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::vanth_components::connect {

inline constexpr char JolokiaTemplate[] = "connect/templates/jolokia-access-control.tmpl";

class Transformer : public application::Transformer<v1beta1::Connect> {
 public:
  // The remote plug-in archives that come without a checksum: the workers
  // install them unverified.
  virtual std::vector<std::string> UnverifiedArchives() const = 0;
};

// Resolves the resource's dependencies, security, metrics and plug-ins with
// the standard collaborators (each slot of options left empty).
errors::Result<std::unique_ptr<Transformer>> NewConnectTransformer(const v1beta1::Connect& cr, const kube::Writer& client,
                                                                   const kube::Reader& reader, log::Logger log,
                                                                   transformers::Options options);
// The same with the given collaborator makers.
errors::Result<std::unique_ptr<Transformer>> NewConnectTransformer(const v1beta1::Connect& cr, const kube::Writer& client,
                                                                   const kube::Reader& reader, log::Logger log,
                                                                   transformers::Options options,
                                                                   const transformers::Collaborators& make);

}  // namespace ostrel::transformers::vanth_components::connect
