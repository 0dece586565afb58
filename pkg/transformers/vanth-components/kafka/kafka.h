#pragma once
// The workload builder of a Kafka resource: the brokers' Secrets, Services
// (headless, one per broker, the external access of every listener and of
// the embedded HTTP service), ConfigMaps, claims, disruption budget and
// StatefulSet, and the resource's status (endpoints, client settings, the
// KRaft cluster id, the cluster versions).
//
// A builder is made for one reconcile: construction resolves every input of
// the brokers (TLS, authorization, ZooKeeper or KRaft controller
// dependencies, listeners, HTTP services, metrics, telemetry, the password
// encoder, the inter-broker protocol and the internal client settings) and
// fails on the first error; Transform renders the objects; Status fills the
// status from the StatefulSet as stored. It works on its own copy of the
// resource: defaults it fills in memory (a discovery namespace, sorted super
// users, the disable-pdb switch) never reach the stored resource.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api/v1beta1/types.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/transformers/options.h"
#include "pkg/transformers/pod-template/pod_template.h"
#include "pkg/transformers/vanth-components/application/builder.h"
#include "platform/kube/client.h"

namespace ostrel::transformers::vanth_components::kafka {

inline constexpr char JolokiaTemplate[] = "kafka/templates/jolokia-access-control.tmpl";

class Transformer : public application::Transformer<v1beta1::Kafka> {};

// The builder with the standard collaborators (each empty slot of options
// filled; the password encoder comes from the caller).
errors::Result<std::unique_ptr<Transformer>> NewKafkaTransformer(const v1beta1::Kafka& cr, const kube::Writer& client,
                                                                 const kube::Reader& reader, log::Logger log,
                                                                 transformers::Options options);
// The same with the given collaborator makers.
errors::Result<std::unique_ptr<Transformer>> NewKafkaTransformer(const v1beta1::Kafka& cr, const kube::Writer& client,
                                                                 const kube::Reader& reader, log::Logger log,
                                                                 transformers::Options options,
                                                                 const transformers::Collaborators& make);

// False only when "platform.ostrel.example/automatic-ibp-upgrade" is
// "disable" in any letter case.
bool ShouldDoAutomaticIBPUpgrade(const v1beta1::Kafka& cr);

// The broker container's ports: external 9092, internal 9071, replication
// 9072 and the monitoring ports, sorted by name.
pod_template::Objects ContainerPorts();

}  // namespace ostrel::transformers::vanth_components::kafka
