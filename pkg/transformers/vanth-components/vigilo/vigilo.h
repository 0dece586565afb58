#pragma once
// The workload builder of a Vigilo resource, the monitoring console: one pod
// (the reconciler refuses more) with its data claim, Services, ConfigMaps,
// Secrets and, under role-based access control, its role binding; and the
// resource's status. Vigilo shows any number of QuarnDB, Connect and Lexicor
// clusters and may monitor further Kafka clusters.

#include <memory>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/vanth-components/application/builder.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::vanth_components::vigilo {

inline constexpr char JolokiaTemplate[] = "vigilo/templates/jolokia-access-control.tmpl";
inline constexpr char BasePathKey[] = "ostrel.vigilo.ui.basepath";
inline constexpr char DefaultVigiloName[] = "_ostrel-vigilo";

using Transformer = application::Transformer<v1beta1::Vigilo>;

// With the standard collaborators (each slot of options left empty).
errors::Result<std::unique_ptr<Transformer>> NewVGILTransformer(const v1beta1::Vigilo& cr, const kube::Writer& client,
                                                                const kube::Reader& reader, log::Logger log,
                                                                transformers::Options options);
errors::Result<std::unique_ptr<Transformer>> NewVGILTransformer(const v1beta1::Vigilo& cr, const kube::Writer& client,
                                                                const kube::Reader& reader, log::Logger log,
                                                                transformers::Options options,
                                                                const transformers::Collaborators& make);

// The probe path: "/2.0/status/app_info" below the UI base path that the
// server overrides set (a trailing "/" of the base path dropped).
std::string ProbePath(const std::optional<v1beta1::ConfigurationOverrides>& overrides);

}  // namespace ostrel::transformers::vanth_components::vigilo
