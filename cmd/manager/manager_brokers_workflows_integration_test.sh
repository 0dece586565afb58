#!/usr/bin/env bash
# The manager binary running a KRaftController of three and a Kafka of three
# whose external listener's TLS comes from a PEM Secret, with dynamic
# settings on and no wait after a broker's check, against a three-node
# Apache Kafka cluster of this test's own (its node 3 is frozen and thawed)
# and the Kafka REST stand-in (test/peers/rest_standin.py). The pods'
# Jolokia addresses lead to nodes 1 and 2, the Kafka's REST address to the
# stand-in, its internal bootstrap address to node 1 (the internal topic the
# dynamic-settings workflow reads); the test writes the records the pods'
# watchers would. Checks:
# - a changed listener certificate is applied to every broker through the
#   REST API without a roll, once every broker reported the new content;
# - with a node stopped (under-replicated partitions) a changed setting
#   rolls no pod until the node is back, then kafka-2, kafka-1, kafka-0;
# - a scale-down to two goes through the shrink workflow: broker 2 removed
#   through the REST API, the record's states, its pod gone only after the
#   removal, its replica exclusion lifted, the record removed.
# Skipped (77) without KUBECONFIG or Kafka peers unless OSTREL_REQUIRE_CONTROLPLANE=1
# or OSTREL_REQUIRE_KAFKA=1.
set -uo pipefail
manager=${1:?usage: manager_brokers_workflows_integration_test.sh <manager binary>}
ns="brokers-wf-$RANDOM$RANDOM"
source "$(dirname "${BASH_SOURCE[0]}")/day2_test_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/brokers_test_lib.sh"
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[ -n "${OSTREL_KAFKA_NODE1_JOLOKIA:-}" ] || [ "${OSTREL_REQUIRE_KAFKA:-}" = 1 ] ||
  skip "no Kafka peers in this run (scripts/test.sh starts them)"
command -v openssl >/dev/null || skip "openssl is not installed"
command -v java >/dev/null || skip "java is not installed"

# The cluster of this test's own; its frozen node is thawed whatever happens.
instance="brokers-wf-$$"
frozen=
own_cleanup() {
  [ -n "$frozen" ] && kill -CONT "$frozen" 2>/dev/null
  day2_cleanup
  bash "$repo/test/peers/kafka/stop.sh" --instance "$instance" --fresh >/dev/null 2>&1
}
trap own_cleanup EXIT
cluster_env=$(bash "$repo/test/peers/kafka/start.sh" --env --profile cluster3 --instance "$instance" --fresh) ||
  { echo "the test's own three-node cluster did not start" >&2; exit 1; }
eval "$cluster_env"

"$kubectl" create namespace "$ns" >/dev/null || { echo "cannot create namespace $ns" >&2; exit 1; }
standin rest
# produce RECORD...: writes each record (key and value alike) to the internal
# topic, as the pods' watchers do.
produce() {
  printf '%s\n' "$@" | sed 's/.*/&|&/' >"$work/records"
  # A Kafka tool's short-lived JVM: the client compiler alone and the serial collector.
  java -Xmx128m -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -cp "$OSTREL_KAFKA_CLASSPATH" \
    org.apache.kafka.tools.ConsoleProducer --bootstrap-server "$OSTREL_KAFKA_NODE1_BOOTSTRAP" --topic _ostrel-operator \
    --property parse.key=true --property key.separator='|' <"$work/records" >/dev/null 2>&1
}
# records SECRET N: the records of N brokers that see the Secret's content, sorted.
records() {
  local hash i offset
  hash=$(k get secret "$1" -o jsonpath='{.data.secretHash\.json}' | base64 -d |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["secretHash"])')
  offset=$(jp kafka/kafka '{.status.brokerIdOffset}')
  for ((i = 0; i < $2; i++)); do echo "ostrel.operator.$1-$((${offset:-0} + i)).$hash"; done | sort
}
hash_of() { k get secret "$1" -o jsonpath='{.data.secretHash\.json}' 2>/dev/null; }
# The listener's certificates, from a CA of this test.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.crt" -days 30 \
  -subj "/CN=brokers-wf CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
leaf() { # leaf N: leaf-N.crt (with the CA) and leaf-N.key
  openssl req -newkey rsa:2048 -nodes -keyout "$work/leaf-$1.key" -subj "/CN=kafka-$1" -out "$work/leaf-$1.csr" 2>/dev/null
  printf 'subjectAltName=DNS:*.kafka.%s.svc.cluster.local,DNS:kafka.%s.svc.cluster.local\n' "$ns" "$ns" >"$work/leaf.ext"
  openssl x509 -req -in "$work/leaf-$1.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -set_serial "$1$RANDOM" -days 30 \
    -extfile "$work/leaf.ext" -out "$work/leaf-$1.pem" 2>/dev/null
  cat "$work/leaf-$1.pem" "$work/ca.crt" >"$work/leaf-$1.crt"
}
leaf 1
k create secret generic ext-tls --from-file=fullchain.pem="$work/leaf-1.crt" --from-file=privkey.pem="$work/leaf-1.key" \
  --from-file=cacerts.pem="$work/ca.crt" >/dev/null

# The pending roll, shrink and configure steps come back after 2 s rather
# than 10 or 20: the hollow node's pods are ready at once.
OSTREL_TEST_CONNECT_TO="$(map_pods "$OSTREL_KAFKA_NODE1_JOLOKIA" "$OSTREL_KAFKA_NODE2_JOLOKIA"),kafka.$ns.svc.cluster.local:8090=${rest#http://},kafka.$ns.svc.cluster.local:9071=$OSTREL_KAFKA_NODE1_BOOTSTRAP" \
  OSTREL_TEST_REQUEUE_SECONDS=2 start_manager
apply_samples "listeners: {external: {tls: {enabled: true, secretRef: ext-tls}}}"

# The listener's key store, as the pods see it: reported by every broker.
store=kafka-ext-tls-pkcs12
until_true 180 nonempty hash_of "$store" && pass "converted key store $store" || fail "no Secret $store: $(k get secrets -o name | xargs)"
until_true 180 nonempty jp kafka/kafka '{.status.clusterID}'
curl -sf -X POST "$rest/_standin/cluster" -d "{\"clusterId\":\"$(jp kafka/kafka '{.status.clusterID}')\"}" >/dev/null
produce $(records "$store" 3) || fail "records not written"
if until_true 240 running kafka/kafka 3; then pass "Kafka RUNNING with 3"; else
  fail "Kafka not RUNNING: $(jp kafka/kafka '{.status}')"; tail -20 "$work/manager.log" >&2
fi
last_applied() { annotation kafka/kafka platform.ostrel.example/dynamic-configs-last-applied; }
reason() { jp kafka/kafka "{.status.conditions[?(@.type==\"$configure_condition\")].reason}"; }
expected=$(records "$store" 3 | paste -sd,)
until_true 180 prints "$expected" last_applied && pass "dynamic settings applied for the key store's records" ||
  fail "last applied: '$(last_applied)', reason $(reason)"
# A call before the stand-in knew the cluster's id fails and the run starts
# again; the last run's calls count. Later reconciles skip the applied state.
until_true 60 sent_2_1_0 && pass "settings sent to brokers 2, 1, 0" || fail "settings sent to brokers '$(alters)'"
case $(reason) in DynamicConfigsUpdated | DynamicConfigsSkipped) pass "configure condition $(reason)" ;;
  *) fail "configure condition $(reason)" ;; esac

# A new listener certificate: the key store's content changes, the brokers
# report it, and the settings go to brokers 2, 1, 0 through the REST API; no
# pod is replaced.
pods_before=$(pod_states kafka | cut -d= -f1,2)
template_before=$(jp statefulset/kafka '{.spec.template.metadata.annotations}')
old_hash=$(hash_of "$store")
clear_calls "$rest"
leaf 2
k patch secret ext-tls --type merge -p "{\"data\":{\"fullchain.pem\":\"$(base64 -w0 <"$work/leaf-2.crt")\",\"privkey.pem\":\"$(base64 -w0 <"$work/leaf-2.key")\"}}" >/dev/null
changed() { [ -n "$(hash_of "$store")" ] && [ "$(hash_of "$store")" != "$old_hash" ]; }
until_true 120 changed && pass "key store converted again" || fail "key store unchanged"
expected=$(records "$store" 3 | paste -sd,)
# Not applied until the brokers report the new content.
[ "$(last_applied)" != "$expected" ] && pass "not applied before the brokers report it" || fail "applied before any report"
produce $(records "$store" 3) || fail "records not written"
until_true 180 prints "$expected" last_applied && pass "new key store's settings applied" ||
  fail "last applied: '$(last_applied)', reason $(reason)"
until_true 60 sent_2_1_0 && pass "settings sent to brokers 2, 1, 0" || fail "settings sent to brokers '$(alters)'"
keystore=$(sstate "$rest" 's["brokerConfigs"]["0"]["listener.name.external.ssl.keystore.location"]')
[[ "$keystore" == /mnt/sslcerts/ext-tls/* ]] && pass "broker 0 has the listener's key store $keystore" ||
  fail "broker 0's settings: $(sstate "$rest" 's["brokerConfigs"]["0"]')"
check "no pod replaced" "$pods_before" "$(pod_states kafka | cut -d= -f1,2)"
check "pod template unchanged" "$template_before" "$(jp statefulset/kafka '{.spec.template.metadata.annotations}')"
check "no roll record" "<absent>" "$(annotation kafka/kafka platform.ostrel.example/roll-metadata)"

# With node 3 stopped its partitions are under-replicated on nodes 1 and 2,
# whose agents answer for the pods: a changed setting waits, no pod goes,
# until the node is back; then the roll goes through.
urp() {
  curl -sf "http://$OSTREL_KAFKA_NODE1_JOLOKIA/jolokia/read/kafka.server:name=UnderReplicatedPartitions,type=ReplicaManager/Value" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["value"])'
}
above_zero() { [ "$(urp)" -gt 0 ] 2>/dev/null; }
frozen=$OSTREL_KAFKA_NODE3_PID
kill -STOP "$frozen"
until_true 120 above_zero && pass "under-replicated partitions on node 1: $(urp)" || fail "no under-replicated partitions"
held() { grep -c 'brokers reported under replicated partitions' "$work/manager.log"; }
held_before=$(held)
pods_before=$(pod_states kafka | cut -d= -f1,2)
k patch kafka kafka --type merge -p '{"spec":{"configOverrides":{"server":["log.retention.hours=100"]}}}' >/dev/null
# Three checks: the last comes with a later reconcile (the roll's requeue).
held_thrice() { [ "$(held)" -ge $((held_before + 3)) ]; }
until_true 180 held_thrice && pass "roll held by the gates ($(($(held) - held_before)) checks)" ||
  fail "the gates did not hold the roll: $(grep -E 'URP|under replicated|rolling' "$work/manager.log" | tail -3)"
check "no pod replaced while the node is stopped" "$pods_before" "$(pod_states kafka | cut -d= -f1,2)"
watch_roll kafka 3 420 kill -CONT "$frozen"
frozen=
check_roll "the roll after the node came back"
until_true 120 running kafka/kafka 3 && pass "RUNNING after the roll" || fail "not RUNNING after the roll"

# A scale-down to two: broker 2 leaves through the shrink workflow. The
# record and the StatefulSet's replicas are watched; the resource versions of
# the control plane's one etcd are one counter over every object, so they
# order the two watches' events.
"$kubectl" -n "$ns" get kafka/kafka --watch \
  -o jsonpath='{.metadata.resourceVersion} {.metadata.annotations.platform\.ostrel\.example/cluster-scale-metadata}{"\n"}' \
  >"$work/shrink-kafka" 2>/dev/null &
shrink_watchers=($!)
"$kubectl" -n "$ns" get statefulset/kafka --watch -o jsonpath='{.metadata.resourceVersion} {.spec.replicas}{"\n"}' \
  >"$work/shrink-sts" 2>/dev/null &
shrink_watchers+=($!)
clear_calls "$rest"
k patch kafka kafka --type merge -p '{"spec":{"replicas":2}}' >/dev/null
# shrink_order: the record's states in the order written (the accepted
# state may be replaced by the first step within the same reconcile, so it
# is left out), then "|", then the state in effect when the StatefulSet
# went to two replicas.
shrink_order() {
  python3 - "$work/shrink-kafka" "$work/shrink-sts" <<'PY'
import json, sys
states, last = [], None
for line in open(sys.argv[1]):
    rv, _, text = line.rstrip("\n").partition(" ")
    state = json.loads(text)["kafkaMetadata"]["state"] if text else "<absent>"
    if state != last and (last is not None or state != "<absent>") and state != "BrokerRemovalToBeInitiated":
        states.append((int(rv), state))
    last = state
scaled = [int(rv) for rv, n in (l.split() for l in open(sys.argv[2]) if len(l.split()) == 2) if n == "2"]
during = [s for rv, s in states if scaled and rv < scaled[0]]
print(" ".join(s for _, s in states) + "|" + (during[-1] if during else "<none>"))
PY
}
shrink_done() { [[ "$(shrink_order)" == *"<absent>|"* ]] && gone pod/kafka-2; }
until_true 600 shrink_done || fail "shrink not done: $(shrink_order)"
kill "${shrink_watchers[@]}" 2>/dev/null
order=$(shrink_order)
check "shrink states" "BrokerRemovalInitiated BrokerRemovalCompleted BrokerExclusionRemoved <absent>" "${order%|*}"
check "StatefulSet scaled down after the removal completed" BrokerRemovalCompleted "${order#*|}"
shrink_calls=$(calls "$rest" | grep -E 'brokers:delete|/tasks/|partition-replicas|replica-exclusions' |
  sed -E 's|/kafka/v3/clusters/[^/]*||; s|\?.*||' | uniq | xargs)
check "shrink REST calls" "POST /brokers:delete GET /brokers/-/tasks/remove-broker GET /brokers/2/partition-replicas POST /broker-replica-exclusions:delete" "$shrink_calls"
check "broker removed" '{"broker_ids":[2]}' "$(body "$rest" POST "/kafka/v3/clusters/$(jp kafka/kafka '{.status.clusterID}')/brokers:delete")"
check "exclusion lifted" "[2]" "$(sstate "$rest" 's["exclusionsRemoved"]')"
until_true 120 running kafka/kafka 2 && pass "RUNNING with 2" || fail "not RUNNING with 2: $(jp kafka/kafka '{.status}')"
check "StatefulSet replicas" 2 "$(jp statefulset/kafka '{.spec.replicas}')"
check "status replicas" 2 "$(jp kafka/kafka '{.status.replicas}')"
check "shrink condition" "False" "$(jp kafka/kafka '{.status.conditions[?(@.type=="platform.ostrel.example/cluster-shrink")].status}')"

finish
