#pragma once
// The workload builder of a Lexicor resource, the schema service: a
// StatefulSet with its Services, ConfigMaps, Secrets, disruption budget and,
// under role-based access control, its role bindings; and the resource's
// status. Lexicor may serve its REST API on an internal and an external
// listener; its password-encoder Secret comes from the reconciler's
// collaborator.

#include <memory>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/vanth-components/application/builder.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::vanth_components::lexicor {

inline constexpr char JolokiaTemplate[] = "lexicor/templates/jolokia-access-control.tmpl";

using Transformer = application::Transformer<v1beta1::Lexicor>;

// With the standard collaborators (each slot of options left empty but the
// password encoder, which the caller sets).
errors::Result<std::unique_ptr<Transformer>> NewLXCRTransformer(const v1beta1::Lexicor& cr, const kube::Writer& client,
                                                                const kube::Reader& reader, log::Logger log,
                                                                transformers::Options options);
errors::Result<std::unique_ptr<Transformer>> NewLXCRTransformer(const v1beta1::Lexicor& cr, const kube::Writer& client,
                                                                const kube::Reader& reader, log::Logger log,
                                                                transformers::Options options,
                                                                const transformers::Collaborators& make);

}  // namespace ostrel::transformers::vanth_components::lexicor
