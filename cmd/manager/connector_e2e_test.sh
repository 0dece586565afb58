#!/usr/bin/env bash
# A Connector end to end: the manager binary against the local control plane
# and the real Kafka Connect worker (test/peers/kafka/start.sh --connect; its
# OSTREL_CONNECT_* name it). A file source connector is created through the
# worker's URL with its basic-auth test user, its status follows the worker,
# pause and resume annotations are carried out and reset, and deleting the
# resource removes the connector from the worker. Skipped (77) without
# KUBECONFIG or the worker unless OSTREL_REQUIRE_CONTROLPLANE=1 or
# OSTREL_REQUIRE_KAFKA=1.
set -uo pipefail
manager=${1:?usage: connector_e2e_test.sh <manager binary>}
if [ -z "${KUBECONFIG:-}" ]; then
  if [ "${OSTREL_REQUIRE_CONTROLPLANE:-}" = 1 ]; then echo "KUBECONFIG is not set" >&2; exit 1; fi
  echo "KUBECONFIG is not set; skipped"; exit 77
fi
if [ -z "${OSTREL_CONNECT_URL:-}" ]; then
  if [ "${OSTREL_REQUIRE_KAFKA:-}" = 1 ]; then echo "OSTREL_CONNECT_URL is not set" >&2; exit 1; fi
  echo "no Connect worker (eval \"\$(bash test/peers/kafka/start.sh --env --connect)\"); skipped"; exit 77
fi
kubectl=${OSTREL_CONTROLPLANE_KUBECTL:-kubectl}
delete_namespace="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/test/controlplane/delete-namespace.sh"
work=$(mktemp -d)
ns=day2-connector-$$-$RANDOM
remote=ostrel-e2e-$ns
pid=
cleanup() {
  [ -z "$pid" ] || kill -9 "$pid" 2>/dev/null
  # The namespace goes with the resource; the worker loses the connector even
  # when the test stopped half-way.
  bash "$delete_namespace" "$ns"
  curl -s -u "$OSTREL_CONNECT_USER:$(cat "$OSTREL_CONNECT_PASSWORD_FILE")" -X DELETE \
    "$OSTREL_CONNECT_URL/connectors/$remote" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
failed=()
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); failed+=("$*"); }
pass() { echo "ok: $*"; }
# until SECONDS COMMAND...: polls the command every 0.2 s.
until_ok() {
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < end)) || return 1; sleep 0.2; done
}
jp() { $kubectl -n "$ns" get connector src -o "jsonpath=$1" 2>/dev/null; }
is() { [ "$(jp "$1")" = "$2" ]; }
worker() {
  curl -s -u "$OSTREL_CONNECT_USER:$(cat "$OSTREL_CONNECT_PASSWORD_FILE")" "$OSTREL_CONNECT_URL$1"
}
worker_state() { worker "/connectors/$remote/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["connector"]["state"])'; }
worker_is() { [ "$(worker_state)" = "$1" ]; }

$kubectl create namespace "$ns" >/dev/null || { echo "cannot create namespace $ns" >&2; exit 1; }
printf 'one\ntwo\n' >"$work/in.txt"
$kubectl -n "$ns" create secret generic connect-basic \
  --from-literal=basic.txt="$(printf 'username=%s\npassword=%s' "$OSTREL_CONNECT_USER" "$(cat "$OSTREL_CONNECT_PASSWORD_FILE")")" >/dev/null

# Port 0 everywhere: a port picked up front may be taken by a neighbour test's
# connection before the manager binds it. The manager looks at the connector
# again after at most 2 s instead of 300 s: right after its creation the
# worker has not placed its task yet.
OSTREL_TEST_REQUEUE_SECONDS=2 OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:0 \
  "$manager" --metrics-addr 0 --namespaces "$ns" >"$work/manager.out" 2>"$work/manager.log" &
pid=$!

cat <<EOF | $kubectl -n "$ns" apply -f - >/dev/null
apiVersion: platform.ostrel.example/v1beta1
kind: Connector
metadata:
  name: src
spec:
  name: $remote
  class: org.apache.kafka.connect.file.FileStreamSourceConnector
  taskMax: 1
  configs:
    file: $work/in.txt
    topic: $remote
  connectRest:
    endpoint: $OSTREL_CONNECT_URL
    authentication:
      type: basic
      basic:
        secretRef: connect-basic
EOF

if until_ok 90 is '{.status.connectorState}/{.status.tasksReady}' "RUNNING/1/1"; then
  pass "connector created and running (tasksReady 1/1)"
else
  fail "connector not running: status $(jp '{.status}'); $(grep -E 'ERROR|apply failed' "$work/manager.log" | tail -3)"
fi
is '{.status.state}/{.status.appState}' "CREATED/Created" && pass "state CREATED, appState Created" \
  || fail "state: $(jp '{.status.state}/{.status.appState}')"
cluster=$(worker / | python3 -c 'import json,sys; print(json.load(sys.stdin)["kafka_cluster_id"])')
[ -n "$cluster" ] && is '{.status.kafkaClusterID}' "$cluster" && pass "kafkaClusterID the broker's ($cluster)" \
  || fail "kafkaClusterID $(jp '{.status.kafkaClusterID}') want $cluster"
is '{.status.connectRestEndpoint}' "$OSTREL_CONNECT_URL" && pass "connectRestEndpoint recorded" || fail "endpoint"
is '{.metadata.finalizers[0]}' "connector.finalizers.platform.ostrel.example" && pass "finalizer set" || fail "finalizer"
is '{.status.conditions[?(@.type=="platform.ostrel.example/app-ready")].status}' True && pass "app-ready True" \
  || fail "app-ready: $(jp '{.status.conditions}')"

# Configuration change: the worker gets the new topic.
$kubectl -n "$ns" patch connector src --type merge -p "{\"spec\":{\"configs\":{\"topic\":\"$remote-2\"}}}" >/dev/null
topic() { [ "$(worker "/connectors/$remote/config" | python3 -c 'import json,sys; print(json.load(sys.stdin)["topic"])')" = "$remote-2" ]; }
until_ok 60 topic && until_ok 30 is '{.status.observedGeneration}' 2 && pass "config change written (generation 2)" \
  || fail "config change: $(worker "/connectors/$remote/config")"

# Pause and resume by annotation; each reads "false" afterwards.
$kubectl -n "$ns" annotate connector src platform.ostrel.example/pause-connector=true --overwrite >/dev/null
until_ok 60 is '{.metadata.annotations.platform\.ostrel\.example/pause-connector}' false \
  && until_ok 60 worker_is PAUSED \
  && pass "paused; annotation reset to false" || fail "pause: $(worker_state) $(jp '{.metadata.annotations}')"
$kubectl -n "$ns" annotate connector src platform.ostrel.example/resume-connector=true --overwrite >/dev/null
until_ok 60 is '{.metadata.annotations.platform\.ostrel\.example/resume-connector}' false \
  && until_ok 60 worker_is RUNNING \
  && pass "resumed; annotation reset to false" || fail "resume: $(worker_state)"
$kubectl -n "$ns" annotate connector src platform.ostrel.example/restart-task=0 --overwrite >/dev/null
until_ok 60 is '{.metadata.annotations.platform\.ostrel\.example/restart-task}' "" \
  && pass "restart-task 0 reset to empty" || fail "restart-task: $(jp '{.metadata.annotations}')"

# Deletion removes the connector from the worker and releases the resource.
$kubectl -n "$ns" delete connector src --wait=false >/dev/null
gone() { ! $kubectl -n "$ns" get connector src >/dev/null 2>&1; }
until_ok 60 gone && pass "resource released" || fail "resource still there: $(jp '{.metadata}')"
[ "$(curl -s -o /dev/null -w '%{http_code}' -u "$OSTREL_CONNECT_USER:$(cat "$OSTREL_CONNECT_PASSWORD_FILE")" \
  "$OSTREL_CONNECT_URL/connectors/$remote")" = 404 ] && pass "connector deleted from the worker" \
  || fail "connector still on the worker"

kill -TERM "$pid"; wait "$pid"; rc=$?; pid=
[ $rc = 0 ] && pass "manager stops with 0" || fail "manager exit $rc"
echo "$failures failure(s)"
if [ "$failures" != 0 ]; then
  # The end of the output is what a reader of a failed run sees first.
  echo "the manager's last errors:"
  grep -E 'ERROR|WARN' "$work/manager.log" | tail -6 | cut -c1-400
  printf 'FAILED: %s\n' "${failed[@]}"
fi
[ "$failures" = 0 ]
