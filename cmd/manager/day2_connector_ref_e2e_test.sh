#!/usr/bin/env bash
# Connectors reached through connectClusterRef, end to end: the manager
# binary reconciles a Connect on the local control plane (its pod on the
# hollow node) whose REST address OSTREL_TEST_CONNECT_TO maps to the real
# Kafka Connect worker of test/peers/kafka/start.sh --connect, and a
# Connector naming it. A file source connector is created on the worker and
# owned by the Connect; a file sink whose task cannot open its file is
# restarted under its restart policy, retryCount counting one try a look
# until the policy is used up (the manager looks again after at most 5 s
# instead of 15 s or 300 s: OSTREL_TEST_REQUEUE_SECONDS); deleting the
# resources removes the connectors from the worker. Skipped (77) without
# KUBECONFIG or the worker unless OSTREL_REQUIRE_CONTROLPLANE=1 or
# OSTREL_REQUIRE_KAFKA=1.
set -uo pipefail
manager=${1:?usage: day2_connector_ref_e2e_test.sh <manager binary>}
ns=day2-connref-$$-$RANDOM
source "$(dirname "${BASH_SOURCE[0]}")/day2_test_lib.sh"
[ -n "${OSTREL_CONNECT_URL:-}" ] || skip "no Connect worker (eval \"\$(bash test/peers/kafka/start.sh --env --connect)\")"
password=$(tr -d '\r\n' <"$OSTREL_CONNECT_PASSWORD_FILE")
src=ostrel-e2e-$ns-src
sink=ostrel-e2e-$ns-sink
worker() { curl -s -u "$OSTREL_CONNECT_USER:$password" "$OSTREL_CONNECT_URL$1"; }
on_worker() { [ "$(curl -s -o /dev/null -w '%{http_code}' -u "$OSTREL_CONNECT_USER:$password" "$OSTREL_CONNECT_URL/connectors/$1")" = 200 ]; }
remove_remote() {
  local c
  for c in "$src" "$sink"; do
    curl -s -u "$OSTREL_CONNECT_USER:$password" -X DELETE "$OSTREL_CONNECT_URL/connectors/$c" >/dev/null 2>&1
  done
}
# The worker loses the connectors even when the test stopped half-way.
trap 'remove_remote; day2_cleanup' EXIT

"$kubectl" create namespace "$ns" >/dev/null || { echo "cannot create namespace $ns" >&2; exit 1; }
printf 'one\ntwo\n' >"$work/in.txt"
k create secret generic c1-users --from-literal=basic.txt="$OSTREL_CONNECT_USER: $password,admin" >/dev/null
k create secret generic connect-basic \
  --from-literal=basic.txt="$(printf 'username=%s\npassword=%s' "$OSTREL_CONNECT_USER" "$password")" >/dev/null
# Each look after at most 5 s: the new connectors' tasks are read once placed,
# and a restarted task has failed again by the next look (a look that finds it
# starting forgets its count).
OSTREL_TEST_REQUEUE_SECONDS=5 OSTREL_TEST_CONNECT_TO="c1.$ns.svc.cluster.local:8083=${OSTREL_CONNECT_URL#http://}" \
  start_manager
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: Connect
metadata: {name: c1}
spec:
  replicas: 1
  image: {application: ostrel/connect:7.9.0, init: ostrel/init:2.9.0}
  authentication: {type: basic, basic: {secretRef: c1-users}}
  dependencies: {kafka: {bootstrapEndpoint: "kafka.$ns.svc.cluster.local:9071"}}
YAML
# The connectors wait for a ready Connect pod; applied earlier they would
# only come back after their error delay.
until_true 60 is connect/c1 '{.status.phase}' RUNNING && pass "Connect c1 RUNNING" \
  || fail "c1 not RUNNING: $(jp connect/c1 '{.status}')"
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: Connector
metadata: {name: src}
spec:
  name: $src
  class: org.apache.kafka.connect.file.FileStreamSourceConnector
  taskMax: 1
  configs: {file: "$work/in.txt", topic: "$src"}
  connectClusterRef: {name: c1}
  connectRest:
    authentication: {type: basic, basic: {secretRef: connect-basic}}
---
apiVersion: platform.ostrel.example/v1beta1
kind: Connector
metadata: {name: sink}
spec:
  name: $sink
  class: org.apache.kafka.connect.file.FileStreamSinkConnector
  taskMax: 1
  configs: {file: "$work/missing/out.txt", topics: "$sink"}
  restartPolicy: {type: OnFailure, maxRetry: 2}
  connectClusterRef: {name: c1}
  connectRest:
    authentication: {type: basic, basic: {secretRef: connect-basic}}
YAML
# A watch records every count the sink's status stores, with its time, from
# before its first failure: on a loaded machine a watch started later may
# see the second count first.
k get connector sink -w -o 'jsonpath={.status.failedTasks.task-0.retryCount}{"\n"}' 2>/dev/null |
  while IFS= read -r n; do echo "$SECONDS $n"; done >"$work/retries" &
watcher=$!

if until_true 60 is connector/src '{.status.connectorState}/{.status.tasksReady}' RUNNING/1/1; then
  pass "source connector running through the Connect (tasksReady 1/1)"
else fail "source not running: $(jp connector/src '{.status}')"; fi
check "endpoint the Connect's" "http://c1.$ns.svc.cluster.local:8083" "$(jp connector/src '{.status.connectRestEndpoint}')"
check "owned by the Connect" "Connect/c1/$(jp connect/c1 '{.metadata.uid}')" \
  "$(jp connector/src '{.metadata.ownerReferences[0].kind}/{.metadata.ownerReferences[0].name}/{.metadata.ownerReferences[0].uid}')"
cluster=$(worker / | python3 -c 'import json,sys; print(json.load(sys.stdin)["kafka_cluster_id"])')
check "kafkaClusterID the broker's" "$cluster" "$(jp connector/src '{.status.kafkaClusterID}')"
# The version the worker answers with its configuration, if any (Apache
# Kafka's worker answers none).
version=$(worker "/connectors/$src/config" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("__internal.config.version", ""))')
check "lastConfigVersion the worker's ('$version')" "$version" "$(jp connector/src '{.status.lastConfigVersion}')"
on_worker "$src" && pass "source connector on the worker" || fail "source connector not on the worker"

# The failing sink: each try is counted, one per requeue, up to the policy's two.
retries() { jp connector/sink '{.status.failedTasks.task-0.retryCount}'; }
retries_are() { [ "$(retries)" = "$1" ]; }
until_true 60 retries_are 2 && pass "failed task restarted up to the policy (retryCount 2)" \
  || fail "retryCount $(retries): $(jp connector/sink '{.status}')"
kill "$watcher" 2>/dev/null
first() { awk -v n="$1" '$2 == n { print $1; exit }' "$work/retries"; }
one=$(first 1); two=$(first 2)
if [ -n "$one" ] && [ -n "$two" ]; then
  # The second try waits for the next requeue; how long the watch takes to
  # show each count depends on the machine's load, so only the order is judged.
  [ "$two" -ge "$one" ] && pass "retryCount 1, then 2 $((two - one))s later" \
    || fail "retryCount 2 seen $((two - one))s after 1"
else fail "counts stored: $(awk '{print $2}' "$work/retries" | uniq | xargs)"; fi
check "the sink's task failed, none ready" "1/0/1" \
  "$(jp connector/sink '{.status.failedTasksCount}/{.status.tasksReady}')"
# Two further looks restart nothing.
sleep 11
check "no restart beyond the policy" 2 "$(retries)"

k delete connector src sink --wait=false >/dev/null
until_true 30 gone connector/src && until_true 30 gone connector/sink && pass "connectors released" \
  || fail "connectors still there: $(k get connectors -o name)"
! on_worker "$src" && ! on_worker "$sink" && pass "connectors deleted from the worker" \
  || fail "connectors still on the worker"
k delete connect c1 --wait=false >/dev/null
until_true 30 gone connect/c1 && pass "Connect released" || fail "Connect still there"
finish
