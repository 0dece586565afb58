#pragma once
// The workload builder of a QuarnDB resource, the streaming SQL engine: a
// StatefulSet with its data claims, Services, ConfigMaps, Secrets,
// disruption budget and, under role-based access control, its role
// bindings; and the resource's status. QuarnDB may serve its REST API on an
// internal and an external listener with TLS material of their own, merged
// into one key store.

#include <memory>
#include <string_view>

#include "api/v1beta1/types.h"
#include "pkg/common/transformed/tls.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/vanth-components/application/builder.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::vanth_components::quarndb {

namespace tf = ::ostrel::common::transformed;

inline constexpr char JolokiaTemplate[] = "quarndb/templates/jolokia-access-control.tmpl";

using Transformer = application::Transformer<v1beta1::QuarnDB>;

// With the standard collaborators (each slot of options left empty).
errors::Result<std::unique_ptr<Transformer>> NewQuarnDBTransformer(const v1beta1::QuarnDB& cr,
                                                                   const kube::Writer& client,
                                                                   const kube::Reader& reader, log::Logger log,
                                                                   transformers::Options options);
errors::Result<std::unique_ptr<Transformer>> NewQuarnDBTransformer(const v1beta1::QuarnDB& cr,
                                                                   const kube::Writer& client,
                                                                   const kube::Reader& reader, log::Logger log,
                                                                   transformers::Options options,
                                                                   const transformers::Collaborators& make);

// The Secret "<name>-server-pkcs12" holding both listeners' key pairs (aliases
// "internal", "external"), a trust store of their CAs and the PEM entries of
// each listener, and the TLS record that mounts it. stored is the Secret as
// the cluster holds it (null when none): when it carries the same content
// hash and password, its store bytes are kept, so an unchanged Secret is not
// rewritten.
errors::Result<tf::TLSConfig> MergeTLSConfigs(std::string_view name, std::string_view ns, const tf::TLSConfig& internal,
                                              const tf::TLSConfig& external, const json::Value& stored);

}  // namespace ostrel::transformers::vanth_components::quarndb
