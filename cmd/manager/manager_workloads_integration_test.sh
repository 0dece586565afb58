#!/usr/bin/env bash
# The manager binary reconciling Connects on the local control plane, whose
# hollow node runs their pods, with the plug-in list read from the Kafka
# Connect worker that test/peers/kafka/start.sh --connect runs beside the
# shared broker (OSTREL_TEST_CONNECT_TO maps each Connect's REST address to
# it): a Connect of three workers reaching RUNNING, a wrong password in its
# "basic.txt" (the worker answers 401), and two Connects in one namespace with
# their own access-control Secrets, one of them deleted.
# Skipped (77) without KUBECONFIG or the worker unless OSTREL_REQUIRE_CONTROLPLANE=1
# or OSTREL_REQUIRE_KAFKA=1.
set -uo pipefail
manager=${1:?usage: manager_workloads_integration_test.sh <manager binary>}
ns="workloads-it-$RANDOM$RANDOM"
source "$(dirname "${BASH_SOURCE[0]}")/workloads_test_lib.sh"
[ -n "${OSTREL_CONNECT_URL:-}" ] || skip "no Connect worker (eval \"\$(bash test/peers/kafka/start.sh --env --connect)\")"
running() { [ "$(jp "connect/$1" '{.status.phase}/{.status.readyReplicas}')" = "RUNNING/$2" ]; }
plugins() { jp "connect/$1" '{range .status.connectorPlugins[*]}{.class}/{.type} {end}'; }
has_plugins() { [[ "$(plugins "$1")" == *FileStreamSinkConnector/sink* ]]; }
refused() { grep "connector plugins loading skipped with error.*401" "$work/manager.log"; }
refused_at_least() { [ "$(refused | wc -l)" -ge "$1" ]; }
# at LINE: the time of a log line (debug form: it starts with the time), in seconds.
at() { date -d "${1%%$'\t'*}" +%s; }
users() { # users SECRET PASSWORD: the worker's user in the server's user-list form
  k create secret generic "$1" --from-literal=basic.txt="$OSTREL_CONNECT_USER: $2,admin" --dry-run=client -o yaml \
    | k apply -f - >/dev/null
}
connect() { # connect NAME REPLICAS
  k apply -f - >/dev/null <<EOF
apiVersion: platform.ostrel.example/v1beta1
kind: Connect
metadata: {name: $1}
spec:
  replicas: $2
  image: {application: ostrel/connect:7.9.0, init: ostrel/init:2.9.0}
  authentication: {type: basic, basic: {secretRef: $1-users}}
  metrics:
    jolokia: {accessControl: {enabled: true}}
    jmx: {authentication: {secretRef: jmx-users}, accessControl: {enabled: true}}
  dependencies: {kafka: {bootstrapEndpoint: "kafka.$ns.svc.cluster.local:9071"}}
EOF
}

"$kubectl" create namespace "$ns" >/dev/null || { echo "cannot create namespace $ns" >&2; exit 1; }
password=$(tr -d '\r\n' <"$OSTREL_CONNECT_PASSWORD_FILE")
worker=${OSTREL_CONNECT_URL#http://}
users c1-users "$password"
users c2-users "$password"
# One user Secret both Connects read: the JMX password.
k create secret generic jmx-users --from-literal=jmx=$'password: |\n  monitor s3cret\n' >/dev/null
probe=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
operator_kubeconfig
KUBECONFIG=$operator_kubeconfig OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:$probe \
  OSTREL_TEST_CONNECT_TO="c1.$ns.svc.cluster.local:8083=$worker,c2.$ns.svc.cluster.local:8083=$worker" \
  "$manager" --metrics-addr 0 --namespaces "$ns" >"$work/manager.out" 2>"$work/manager.log" &
pid=$!

# A Connect of three workers: its objects, RUNNING once the pods are Ready,
# the plug-ins of the real worker.
connect c1 3
if until_true 120 running c1 3; then pass "c1 RUNNING with 3 ready workers"; else
  fail "c1 not RUNNING: $(jp connect/c1 '{.status}')"; tail -20 "$work/manager.log" >&2
fi
check "Service c1 ports" "external jmx jolokia prometheus" "$(jp service/c1 '{.spec.ports[*].name}')"
check "Service c1 external port" 8083 "$(jp service/c1 '{.spec.ports[0].port}')"
for s in service/c1-0-internal service/c1-1-internal service/c1-2-internal configmap/c1-shared-config \
  configmap/c1-init-config secret/jolokia-access-control-c1 secret/jmx-access-c1 secret/jmx-password-c1; do
  k get "$s" >/dev/null 2>&1 && pass "$s" || fail "$s missing"
done
check "PDB c1 maxUnavailable" 1 "$(jp pdb/c1 '{.spec.maxUnavailable}')"
check "TCP probes on 8083" "8083/8083" \
  "$(jp statefulset/c1 '{.spec.template.spec.containers[0].readinessProbe.tcpSocket.port}/{.spec.template.spec.containers[0].livenessProbe.tcpSocket.port}')"
check "pods on the hollow node" "ostrel-node-0 ostrel-node-0 ostrel-node-0" \
  "$(k get pods -l app=c1 -o jsonpath='{.items[*].spec.nodeName}')"
check "REST endpoint and authentication" "http://c1.$ns.svc.cluster.local:8083/basic" \
  "$(jp connect/c1 '{.status.restConfig.internalEndpoint}/{.status.restConfig.authenticationType}')"
check "group and topics" "$ns.c1 $ns.c1-offsets $ns.c1-configs $ns.c1-status" \
  "$(jp connect/c1 '{.status.groupID} {.status.internalTopicNames[*]}')"
check "Kafka dependency" "kafka.$ns.svc.cluster.local:9071" "$(jp connect/c1 '{.status.kafka.bootstrapEndpoint}')"
check "conditions" "True/ClusterIsReady True True" \
  "$(jp connect/c1 '{.status.conditions[?(@.type=="platform.ostrel.example/cluster-ready")].status}/{.status.conditions[?(@.type=="platform.ostrel.example/cluster-ready")].reason} {.status.conditions[?(@.type=="platform.ostrel.example/statefulset-available")].status} {.status.conditions[?(@.type=="platform.ostrel.example/resources-ready")].status}')"
check "internal secrets" "jmx-access-c1 jmx-password-c1 jolokia-access-control-c1" \
  "$(jp connect/c1 '{.status.internalSecrets[*]}' | tr ' ' '\n' | sort | xargs)"
[ -n "$(jp connect/c1 '{.status.operatorVersion}')" ] && [ -n "$(jp connect/c1 '{.status.selector}')" ] \
  && [ "$(jp connect/c1 '{.status.observedGeneration}')" = "$(jp connect/c1 '{.metadata.generation}')" ] \
  && pass "operatorVersion, selector, observedGeneration" || fail "status identity: $(jp connect/c1 '{.status}')"
until_true 30 has_plugins c1
before=$(plugins c1)
[[ $before == *FileStreamSourceConnector/source* && $before == *FileStreamSinkConnector/sink* ]] \
  && pass "plug-ins from the worker: $before" || fail "plug-ins: '$before'"

# A wrong password: the worker refuses, the list stays as read, the listing
# is retried after 30 s, no event and no object written.
events() { k get events --field-selector involvedObject.kind=Connect,involvedObject.name=c1 -o name | wc -l; }
# Every object but the users' Secrets, which the test writes.
versions() { k get statefulsets,services,configmaps,secrets,pdb -o jsonpath='{range .items[*]}{.kind}/{.metadata.name}={.metadata.resourceVersion} {end}' | tr ' ' '\n' | grep -v -- '-users=' | xargs; }
sleep 1
events_before=$(events); versions_before=$(versions)
users c1-users "wrong-$password"
# The Secret is not one the Connect's objects are built from: a label on the
# resource (no new generation) brings the next reconcile.
k label connect c1 ostrel.example/poke=1 >/dev/null
if until_true 30 refused_at_least 1; then
  pass "listing refused: $(refused | tail -1 | grep -o '[^ "]*connector-plugins: 401[^"]*' | head -1)"
  # The Secret's and the label's reconciles each refused and asked for a
  # retry in 30 s; the queue keeps the earliest, so the retry comes 30 s
  # after one of them (on a busy machine they can be seconds apart, and they
  # are one reconcile when the queue met both events at once). The retry is
  # the first refusal 25 s or more after the first one.
  first=$(at "$(refused | head -1)")
  retry() { # the retry's line number and time
    local n=0 line t
    while IFS= read -r line; do
      n=$((n + 1)) t=$(at "$line")
      [ "$t" -ge $((first + 25)) ] && { echo "$n $t"; return; }
    done < <(refused)
  }
  retried() { [ -n "$(retry)" ]; }
  if until_true 45 retried; then
    read -r n retry_at <<<"$(retry)"
    waited= after=
    for ((i = 1; i < n; i++)); do
      after=$((retry_at - $(at "$(refused | sed -n "${i}p")")))
      waited+="${waited:+/}$after"
      [ "$after" -ge 29 ] && [ "$after" -le 35 ] && break
    done
    [ "$after" -ge 29 ] && [ "$after" -le 35 ] && pass "listing retried after ${after}s" ||
      fail "listing retried ${waited}s after the refusals"
  else
    fail "no retry of the listing within 45 s"
  fi
else
  fail "no refused listing logged: $(tail -5 "$work/manager.log")"
fi
check "plug-ins kept" "$before" "$(plugins c1)"
check "no event" "$events_before" "$(events)"
check "no object written by the retries" "$versions_before" "$(versions)"
check "still RUNNING" "RUNNING" "$(jp connect/c1 '{.status.phase}')"

# Two Connects in one namespace, each with its own access-control Secrets
# and one user Secret they share. The owners are checked: nothing c2 mounts
# is owned by c1 (the control plane's garbage collector would take it with
# c1), and deleting c1 leaves c2's objects as they were.
connect c2 1
until_true 120 running c2 1 && pass "c2 RUNNING beside c1" || fail "c2 not RUNNING: $(jp connect/c2 '{.status}')"
until_true 30 has_plugins c2 && pass "c2 lists the plug-ins" || fail "c2 plug-ins: '$(plugins c2)'"
uid1=$(jp connect/c1 '{.metadata.uid}'); uid2=$(jp connect/c2 '{.metadata.uid}')
owners() { jp "secret/$1" '{range .metadata.ownerReferences[*]}{.kind}/{.name}/{.uid}/{.controller} {end}' | xargs; }
for n in 1 2; do
  uid=$([ $n = 1 ] && echo "$uid1" || echo "$uid2")
  for s in jolokia-access-control-c$n jmx-access-c$n jmx-password-c$n; do
    check "$s owned by c$n alone" "Connect/c$n/$uid/true" "$(owners "$s")"
  done
done
# A user Secret a resource reads carries its (non-controller) reference and
# finalizer, so its changes reach the resource's reconciles.
finalizers() { jp "secret/$1" '{.metadata.finalizers[*]}'; }
check "jmx-users referenced by both" "Connect/c1/$uid1/ Connect/c2/$uid2/" "$(owners jmx-users)"
check "jmx-users held by both" "secret.finalizers.platform.ostrel.example/connect-c1 secret.finalizers.platform.ostrel.example/connect-c2" \
  "$(finalizers jmx-users)"
mounted=$(jp statefulset/c2 '{range .spec.template.spec.volumes[*]}{.secret.secretName} {end}')
for s in $mounted; do
  [[ "$(owners "$s")" != *"/$uid1/"* ]] || fail "c2 mounts $s, owned by c1"
done
pass "c2 mounts no Secret of c1 ($(echo $mounted))"
c2_versions() { versions | tr ' ' '\n' | grep -e '-c2=' -e '/c2=' -e '/c2-' | xargs; }
c2_before=$(c2_versions)
k delete connect c1 --wait=false >/dev/null
until_true 60 gone connect/c1 && pass "c1 deleted (finalizer released)" || fail "c1 still there: $(jp connect/c1 '{.metadata}')"
k label connect c2 ostrel.example/poke=1 >/dev/null
sleep 2
check "c2's objects untouched" "$c2_before" "$(c2_versions)"
check "jmx-users released by c1 only" "Connect/c2/$uid2/ secret.finalizers.platform.ostrel.example/connect-c2" \
  "$(owners jmx-users) $(finalizers jmx-users)"
check "c1-users released" "/" "$(owners c1-users)/$(finalizers c1-users)"
check "c2 still ready" "RUNNING True" \
  "$(jp connect/c2 '{.status.phase} {.status.conditions[?(@.type=="platform.ostrel.example/cluster-ready")].status}')"
has_plugins c2 && pass "c2 keeps its plug-ins" || fail "c2 plug-ins: '$(plugins c2)'"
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
