#!/usr/bin/env bash
# The manager binary reconciling a Lexicor and a KafkaPortico on the local
# control plane, whose hollow node runs their pods. No Lexicor or
# KafkaPortico server runs here, and neither kind's reconcile asks its
# server anything: what is checked is what the manager writes (the objects,
# their ports, probes, mounts and budgets) and the status it reaches from
# the StatefulSet alone (RUNNING once the pods are ready, the endpoints, the
# identifiers, the conditions), then a scale-down and the deletion of both.
# Skipped (77) without KUBECONFIG unless OSTREL_REQUIRE_CONTROLPLANE=1.
set -uo pipefail
manager=${1:?usage: manager_lexicor_kafkaportico_integration_test.sh <manager binary>}
ns="apps-it-$RANDOM$RANDOM"
source "$(dirname "${BASH_SOURCE[0]}")/workloads_test_lib.sh"
running() { [ "$(jp "$1" '{.status.phase}/{.status.readyReplicas}')" = "RUNNING/$2" ]; }
condition() { # condition OBJECT TYPE: status/reason of the condition
  jp "$1" "{.status.conditions[?(@.type==\"platform.ostrel.example/$2\")].status}/{.status.conditions[?(@.type==\"platform.ostrel.example/$2\")].reason}"
}

"$kubectl" create namespace "$ns" >/dev/null || { echo "cannot create namespace $ns" >&2; exit 1; }
k create secret generic l1-users --from-literal=basic.txt='admin: s3cret,admin' >/dev/null
k create secret generic l1-encoder --from-literal=password-encoder.txt=$'password=encoder-s3cret\n' >/dev/null
k create secret generic kp1-users --from-literal=basic.txt='admin: s3cret,admin' >/dev/null
probe=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
operator_kubeconfig
KUBECONFIG=$operator_kubeconfig OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:$probe \
  "$manager" --metrics-addr 0 --namespaces "$ns" >"$work/manager.out" 2>"$work/manager.log" &
pid=$!

k apply -f - >/dev/null <<EOF
apiVersion: platform.ostrel.example/v1beta1
kind: Lexicor
metadata: {name: l1}
spec:
  replicas: 2
  image: {application: ostrel/lexicor:7.9.0, init: ostrel/init:2.9.0}
  authentication: {type: basic, basic: {secretRef: l1-users}}
  listeners: {internal: {port: 9090}}
  externalAccess: {type: loadBalancer, loadBalancer: {domain: example.com, prefix: schemas}}
  passwordEncoder: {secretRef: l1-encoder}
  dependencies: {kafka: {bootstrapEndpoint: "kafka.$ns.svc.cluster.local:9071"}}
---
apiVersion: platform.ostrel.example/v1beta1
kind: KafkaPortico
metadata: {name: kp1}
spec:
  replicas: 1
  image: {application: ostrel/kafka-portico:7.9.0, init: ostrel/init:2.9.0}
  authentication: {type: basic, basic: {secretRef: kp1-users}}
  externalAccess: {type: loadBalancer, loadBalancer: {domain: example.com, prefix: portico}}
  dependencies: {kafka: {bootstrapEndpoint: "kafka.$ns.svc.cluster.local:9071"}}
EOF

# The Lexicor: RUNNING once its two pods are ready; its objects.
if until_true 120 running lexicor/l1 2; then pass "l1 RUNNING with 2 ready pods"; else
  fail "l1 not RUNNING: $(jp lexicor/l1 '{.status}')"; tail -20 "$work/manager.log" >&2
fi
check "l1 finalizer" "lexicor.finalizers.platform.ostrel.example" "$(jp lexicor/l1 '{.metadata.finalizers[*]}')"
check "Service l1 ports" "external/8081 internal/9090 jmx/7203 jolokia/7777 prometheus/7778" \
  "$(jp service/l1 '{range .spec.ports[*]}{.name}/{.port} {end}' | xargs)"
check "Service l1 headless" "None/true" "$(jp service/l1 '{.spec.clusterIP}/{.spec.publishNotReadyAddresses}')"
check "per-pod Services" "l1-0/l1-0-internal l1-1/l1-1-internal" \
  "$(for i in 0 1; do echo -n "$(jp service/l1-$i-internal '{.spec.selector.statefulset\.kubernetes\.io/pod-name}/{.metadata.name}') "; done | xargs)"
check "load balancer" "LoadBalancer schemas.example.com external/80" \
  "$(jp service/l1-bootstrap-lb '{.spec.type} {.metadata.annotations.external-dns\.alpha\.kubernetes\.io/hostname} {range .spec.ports[*]}{.name}/{.port}{end}')"
for s in configmap/l1-shared-config configmap/l1-init-config; do
  k get "$s" >/dev/null 2>&1 && pass "$s" || fail "$s missing"
done
check "l1 properties" "lexicor.properties" \
  "$(jp configmap/l1-shared-config '{.data}' | grep -o 'lexicor\.properties' | head -1)"
check "PDB l1" "0 l1" "$(jp pdb/l1 '{.spec.maxUnavailable} {.spec.selector.matchLabels.app}')"
check "l1 HTTP probes" "/v1/metadata/id:8081 /v1/metadata/id:8081" \
  "$(jp statefulset/l1 '{.spec.template.spec.containers[0].readinessProbe.httpGet.path}:{.spec.template.spec.containers[0].readinessProbe.httpGet.port} {.spec.template.spec.containers[0].livenessProbe.httpGet.path}:{.spec.template.spec.containers[0].livenessProbe.httpGet.port}')"
# The container names an "internal" port (9081) only under TLS; the
# Service's internal port reaches the listener's 9090 by number.
check "l1 container ports" "external/8081 jmx/7203 jolokia/7777 prometheus/7778" \
  "$(jp statefulset/l1 '{range .spec.template.spec.containers[0].ports[*]}{.name}/{.containerPort} {end}' | xargs)"
mounts=$(jp statefulset/l1 '{range .spec.template.spec.containers[0].volumeMounts[*]}{.name}={.mountPath} {end}')
for m in ref-auth-l1-users=/mnt/secrets/l1-users ref-auth-l1-encoder=/mnt/secrets/l1-encoder; do
  [[ " $mounts " == *" $m "* ]] && pass "l1 mounts $m" || fail "l1 mounts: $mounts"
done
check "l1 REST endpoint (the external listener)" "loadBalancer/http://schemas.example.com:80/basic//" \
  "$(jp lexicor/l1 '{.status.restConfig.externalAccessType}/{.status.restConfig.externalEndpoint}/{.status.restConfig.authenticationType}/{.status.restConfig.internalEndpoint}/')"
check "l1 internal listener" "http://l1.$ns.svc.cluster.local:9090" "$(jp lexicor/l1 '{.status.listeners.internal.internalEndpoint}')"
check "l1 identifiers" "id_l1_$ns l1_$ns _schemas_l1_$ns" \
  "$(jp lexicor/l1 '{.status.groupId} {.status.metricPrefix} {.status.internalTopicNames[*]}')"
check "l1 Kafka dependency" "kafka.$ns.svc.cluster.local:9071" "$(jp lexicor/l1 '{.status.kafka.bootstrapEndpoint}')"
check "l1 cluster ready" "True/ClusterIsReady" "$(condition lexicor/l1 cluster-ready)"
[ "$(jp lexicor/l1 '{.status.observedGeneration}')" = "$(jp lexicor/l1 '{.metadata.generation}')" ] &&
  [ -n "$(jp lexicor/l1 '{.status.selector}')" ] && pass "l1 observedGeneration, selector" ||
  fail "l1 status identity: $(jp lexicor/l1 '{.status}')"

# The KafkaPortico: RUNNING, TCP probes, no budget.
if until_true 120 running kafkaportico/kp1 1; then pass "kp1 RUNNING with 1 ready pod"; else
  fail "kp1 not RUNNING: $(jp kafkaportico/kp1 '{.status}')"; tail -20 "$work/manager.log" >&2
fi
check "kp1 finalizer" "kafkaportico.finalizers.platform.ostrel.example" "$(jp kafkaportico/kp1 '{.metadata.finalizers[*]}')"
check "Service kp1 ports" "external/8082 jmx/7203 jolokia/7777 prometheus/7778" \
  "$(jp service/kp1 '{range .spec.ports[*]}{.name}/{.port} {end}' | xargs)"
check "kp1 load balancer" "LoadBalancer portico.example.com external/80" \
  "$(jp service/kp1-bootstrap-lb '{.spec.type} {.metadata.annotations.external-dns\.alpha\.kubernetes\.io/hostname} {range .spec.ports[*]}{.name}/{.port}{end}')"
check "kp1 TCP probes" "8082/8082" \
  "$(jp statefulset/kp1 '{.spec.template.spec.containers[0].readinessProbe.tcpSocket.port}/{.spec.template.spec.containers[0].livenessProbe.tcpSocket.port}')"
gone pdb/kp1 && pass "kp1 has no budget" || fail "kp1 has a budget"
check "kp1 REST endpoint" "http://kp1.$ns.svc.cluster.local:8082 loadBalancer http://portico.example.com:80 basic" \
  "$(jp kafkaportico/kp1 '{.status.restConfig.internalEndpoint} {.status.restConfig.externalAccessType} {.status.restConfig.externalEndpoint} {.status.restConfig.authenticationType}')"
check "kp1 metric prefix" "kp1_$ns" "$(jp kafkaportico/kp1 '{.status.metricPrefix}')"
check "kp1 cluster ready" "True/ClusterIsReady" "$(condition kafkaportico/kp1 cluster-ready)"

# Scaling the Lexicor down: its second per-pod Service goes once the
# StatefulSet has as many ready pods as asked for.
k patch lexicor l1 --type merge -p '{"spec":{"replicas":1}}' >/dev/null
until_true 90 gone service/l1-1-internal && pass "l1-1-internal removed after the scale-down" ||
  fail "l1-1-internal still there: $(condition lexicor/l1 garbage-collecting)"
until_true 30 running lexicor/l1 1 && pass "l1 RUNNING with 1 pod" || fail "l1 after scale-down: $(jp lexicor/l1 '{.status}')"
check "l1 status replicas" "1" "$(jp lexicor/l1 '{.status.replicas}')"

# Deletion: the finalizers are released, the owned objects follow their owners.
k delete lexicor l1 --wait=false >/dev/null
k delete kafkaportico kp1 --wait=false >/dev/null
until_true 60 gone lexicor/l1 && pass "l1 deleted" || fail "l1 still there: $(jp lexicor/l1 '{.metadata}')"
until_true 60 gone kafkaportico/kp1 && pass "kp1 deleted" || fail "kp1 still there: $(jp kafkaportico/kp1 '{.metadata}')"
until_true 60 gone statefulset/l1 && until_true 60 gone statefulset/kp1 && pass "StatefulSets removed with their owners" ||
  fail "StatefulSets left: $(k get statefulsets -o name | xargs)"
check "user Secrets released" "// //" \
  "$(for s in l1-users kp1-users; do echo -n "$(jp secret/$s '{.metadata.ownerReferences[*].name}/{.metadata.finalizers[*]}/') "; done | xargs)"

# The control plane's IP allocator repairs Services created while it resyncs
# and warns about each: that is its own bookkeeping, not the manager's.
warnings=$(k get events --field-selector type=Warning \
  -o jsonpath='{range .items[*]}{.reportingComponent}/{.source.component}|{.involvedObject.name}:{.reason}:{.message}{"\n"}{end}' |
  grep -v '^ipallocator-repair-controller/' | cut -d'|' -f2- | tr '\n' ' ')
check "no warnings" "" "$warnings"

kill -TERM "$pid"; wait "$pid"; rc=$?; pid=
check "manager stops with 0" 0 "$rc"
check "no request of the manager forbidden" "" "$(forbidden "$work/manager.log")"
echo "$failures failure(s)"
[ $failures = 0 ]
