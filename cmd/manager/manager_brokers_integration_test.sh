#!/usr/bin/env bash
# The manager binary running a KRaftController of three and a Kafka of three
# on the local control plane, whose hollow nodes run their pods; every pod's
# Jolokia address is mapped (OSTREL_TEST_CONNECT_TO) to a node of the
# three-node Apache Kafka instance "cluster3", so the quorum's cluster id and
# the roll's broker gates are judged by real brokers. Checks: pods Ready,
# status RUNNING, a changed setting rolls kafka-2, kafka-1, kafka-0 never two
# down at once, and deleting the Kafka releases its finalizer.
# Skipped (77) without KUBECONFIG or the cluster unless OSTREL_REQUIRE_CONTROLPLANE=1
# or OSTREL_REQUIRE_KAFKA=1.
set -uo pipefail
manager=${1:?usage: manager_brokers_integration_test.sh <manager binary>}
ns="brokers-it-$RANDOM$RANDOM"
source "$(dirname "${BASH_SOURCE[0]}")/workloads_test_lib.sh"
[ -n "${OSTREL_KAFKA_NODE1_JOLOKIA:-}" ] ||
  skip "no Kafka cluster (eval \"\$(bash test/peers/kafka/start.sh --env --profile cluster3 --instance cluster3)\")"
running() { [ "$(jp "$1" '{.status.phase}/{.status.readyReplicas}')" = "RUNNING/3" ]; }

"$kubectl" create namespace "$ns" >/dev/null || { echo "cannot create namespace $ns" >&2; exit 1; }
# Nodes 1 and 2 speak plain HTTP (node 3's agent wants client certificates).
map=
for sts in kraftcontroller kafka; do
  for i in 0 1 2; do
    var=OSTREL_KAFKA_NODE$((i % 2 + 1))_JOLOKIA
    map+="${map:+,}$sts-$i.$sts.$ns.svc.cluster.local:7777=${!var}"
  done
done
probe=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:$probe OSTREL_TEST_CONNECT_TO=$map \
  "$manager" --metrics-addr 0 --namespaces "$ns" >"$work/manager.out" 2>"$work/manager.log" &
pid=$!

# The samples, in this namespace; no wait between the roll's pods.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
sed "s/namespace: ostrel-sample/namespace: $ns/" "$here/config/samples/kraftcontroller.yaml" | k apply -f - >/dev/null
sed -e "s/namespace: ostrel-sample/namespace: $ns/" \
  -e 's|^  annotations:|  annotations:\n    platform.ostrel.example/roll-delay-interval-seconds: "0"|' \
  -e 's|^  dataVolumeCapacity: 1Gi|  dataVolumeCapacity: 1Gi\n  podTemplate: {terminationGracePeriodSeconds: 0}|' \
  "$here/config/samples/kafka.yaml" | k apply -f - >/dev/null
if until_true 180 running kraftcontroller/kraftcontroller; then pass "KRaftController RUNNING with 3"; else
  fail "KRaftController not RUNNING: $(jp kraftcontroller/kraftcontroller '{.status}')"; tail -20 "$work/manager.log" >&2
fi
if until_true 180 running kafka/kafka; then pass "Kafka RUNNING with 3"; else
  fail "Kafka not RUNNING: $(jp kafka/kafka '{.status}')"; tail -20 "$work/manager.log" >&2
fi
check "Kafka replicas" 3 "$(jp kafka/kafka '{.status.replicas}')"
[ -n "$(jp kafka/kafka '{.status.clusterID}')" ] && pass "cluster id $(jp kafka/kafka '{.status.clusterID}')" ||
  fail "no cluster id"
check "internal endpoint" "kafka.$ns.svc.cluster.local:9071" "$(jp kafka/kafka '{.status.listeners.internal.internalEndpoint}')"
for o in statefulset/kafka statefulset/kraftcontroller service/kafka service/kafka-0-internal configmap/kafka-shared-config \
  pdb/kafka pdb/kraftcontroller pvc/data0-kafka-0; do
  k get "$o" >/dev/null 2>&1 && pass "$o" || fail "$o missing"
done

# A changed setting rolls kafka-2, kafka-1, kafka-0, one pod down at a time.
uids() { k get pods -l app=kafka -o jsonpath='{range .items[*]}{.metadata.name}={.metadata.uid} {end}'; }
notready() {
  k get pods -l app=kafka -o jsonpath='{range .items[*]}{.metadata.name}:{.status.conditions[?(@.type=="Ready")].status} {end}' |
    tr ' ' '\n' | grep -vc ':True$'
}
before=$(uids)
k patch kafka kafka --type merge -p '{"spec":{"configOverrides":{"server":["log.retention.hours=100"]}}}' >/dev/null
replaced=() maxdown=0
for ((t = 0; t < 300 * 5 && ${#replaced[@]} < 3; t++)); do
  down=$(notready); [ "$down" -gt "$maxdown" ] && maxdown=$down
  now=$(uids)
  for pod in kafka-0 kafka-1 kafka-2; do
    [[ " ${replaced[*]} " == *" $pod "* ]] && continue
    was=$(tr ' ' '\n' <<<"$before" | grep "^$pod="); is=$(tr ' ' '\n' <<<"$now" | grep "^$pod=")
    [ -n "$is" ] && [ "$is" != "$was" ] && replaced+=("$pod")
  done
  sleep 0.2
done
check "roll order" "kafka-2 kafka-1 kafka-0" "${replaced[*]}"
[ "$maxdown" -le 1 ] && pass "never more than one broker down" || fail "$maxdown brokers down at once"
until_true 120 running kafka/kafka && pass "RUNNING after the roll" || fail "not RUNNING after the roll"
events=$(k get events --field-selector involvedObject.kind=Kafka,reason=SuccessfulUpdate -o name | wc -l)
[ "$events" -ge 1 ] && pass "SuccessfulUpdate events ($events)" || fail "no SuccessfulUpdate event"

# Deleting the Kafka runs its finalizer.
k delete kafka kafka --wait=false >/dev/null
until_true 60 gone kafka/kafka && pass "Kafka deleted (finalizer released)" || fail "Kafka still there: $(jp kafka/kafka '{.metadata}')"

kill -TERM "$pid"; wait "$pid"; rc=$?; pid=
check "manager stops with 0" 0 "$rc"
echo "$failures failure(s)"
[ $failures = 0 ]
