#pragma once
// The configuration builder of the KafkaPortico workload: renders the files of
// the ConfigMaps "%s-shared-config" (Shared) and "%s-init-config" (Pod) from the
// transformed record its workload builder resolved.

#include <memory>

#include "pkg/common/transformed/components.h"
#include "pkg/config/config.h"

namespace ostrel::config::kafkaportico {

namespace tf = ::ostrel::common::transformed;

// The gateway's configuration: "kafkaportico.properties", "jvm.config",
// "log4j.properties", "jmx-exporter.yaml", and "jolokia.config" and
// "jaas-config.file" when they have content. The builder owns the record; the
// resource it points at must outlive the builder.
std::unique_ptr<config::Configuration> NewKPTCConfigs(std::unique_ptr<tf::TransformedKafkaPortico> record);

// "scheme://prefix.domain:port" of a load balancer or a route (a route only
// with REST TLS); empty for other access or none. Fails when the access data
// is not the record its type names.
errors::Result<std::string> AdvertisedListenersConfig(const std::optional<tf::ExternalAccess>& access, bool restTLS,
                                                      std::string_view name);

}  // namespace ostrel::config::kafkaportico
