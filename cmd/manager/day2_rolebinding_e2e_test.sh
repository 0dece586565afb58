#!/usr/bin/env bash
# An OstrelRolebinding end to end: the manager binary against the local
# control plane and the stateful REST stand-in serving Kafka REST v3 and
# Tollan on one endpoint, reached through a KafkaRestClass. The binding's
# patterns are granted, a pattern removed from the spec is revoked, and
# deleting the resource ("DELETE-REQUESTED", a failed revoke retried)
# revokes the rest and releases it. An RBAC Connect's internal role bindings
# reach Tollan the same way and are revoked with them.
set -uo pipefail
manager=${1:?usage: day2_rolebinding_e2e_test.sh <manager binary>}
ns=day2-rolebinding-$$-$RANDOM
source "$(dirname "${BASH_SOURCE[0]}")/day2_test_lib.sh"

standin rest --cluster-id k1
start_manager
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: KafkaRestClass
metadata: {name: rest}
spec:
  kafkaRest: {endpoint: "$rest"}
YAML
until_true 30 is kafkarestclass/rest '{.status.kafkaClusterID}/{.status.endpoint}' "k1/$rest" \
  && pass "KafkaRestClass: kafkaClusterID and endpoint" \
  || fail "KafkaRestClass status: $(jp kafkarestclass/rest '{.status}')"
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: OstrelRolebinding
metadata: {name: rb}
spec:
  principal: {type: user, name: alice}
  role: DeveloperRead
  kafkaRestClassRef: {name: rest}
  resourcePatterns:
    - {resourceType: Topic, name: orders, patternType: LITERAL}
    - {resourceType: Group, name: billing-, patternType: PREFIXED}
YAML

if until_true 30 is ostrelrolebinding/rb '{.status.state}' CREATED; then pass "state CREATED"
else fail "not created: $(jp ostrelrolebinding/rb '{.status}')"; fi
check "status: principal, role, cluster, endpoint, appState" "User:alice/DeveloperRead/k1/$rest/Created" \
  "$(jp ostrelrolebinding/rb '{.status.principal}/{.status.role}/{.status.kafkaClusterID}/{.status.tollanEndpoint}/{.status.appState}')"
check "finalizer set" "ostrelrolebinding.finalizers.platform.ostrel.example" "$(jp ostrelrolebinding/rb '{.metadata.finalizers[0]}')"
bound='sorted((b["principal"], b["role"], b["scope"]["clusters"]["kafka-cluster"], b["pattern"]["resourceType"], b["pattern"]["name"], b["pattern"]["patternType"]) for b in s["bindings"])'
check "Tollan holds both patterns for User:alice" \
  '[["User:alice", "DeveloperRead", "k1", "Group", "billing-", "PREFIXED"], ["User:alice", "DeveloperRead", "k1", "Topic", "orders", "LITERAL"]]' \
  "$(sstate "$rest" "$bound")"
check "the binding's body" \
  '{"scope":{"clusters":{"kafka-cluster":"k1"}},"resourcePatterns":[{"resourceType":"Topic","name":"orders","patternType":"LITERAL"},{"resourceType":"Group","name":"billing-","patternType":"PREFIXED"}]}' \
  "$(body "$rest" POST /security/1.0/principals/User:alice/roles/DeveloperRead/bindings)"

# A pattern removed from the spec is revoked; the other stays.
clear_calls "$rest"
k patch ostrelrolebinding rb --type merge \
  -p '{"spec":{"resourcePatterns":[{"resourceType":"Topic","name":"orders","patternType":"LITERAL"}]}}' >/dev/null
if until_true 30 sstate_is "$rest" "$bound" '[["User:alice", "DeveloperRead", "k1", "Topic", "orders", "LITERAL"]]'; then
  pass "removed pattern revoked"
else fail "bindings after the change: $(sstate "$rest" "$bound"); calls: $(calls "$rest" | tr '\n' ';')"; fi
check "revoke body names only the removed pattern" \
  '{"scope":{"clusters":{"kafka-cluster":"k1"}},"resourcePatterns":[{"resourceType":"Group","name":"billing-","patternType":"PREFIXED"}]}' \
  "$(body "$rest" DELETE /security/1.0/principals/User:alice/roles/DeveloperRead/bindings)"
until_true 30 is ostrelrolebinding/rb '{.status.resourcePatterns[*].name}' orders \
  && pass "status records exactly what is bound" || fail "status patterns: $(jp ostrelrolebinding/rb '{.status.resourcePatterns}')"

# No pattern left: all are revoked and the role is bound at the scope; a
# pattern again replaces the scope's binding.
scoped='sorted((b["role"], b["pattern"] and b["pattern"]["name"]) for b in s["bindings"])'
k patch ostrelrolebinding rb --type json -p '[{"op":"remove","path":"/spec/resourcePatterns"}]' >/dev/null
until_true 30 sstate_is "$rest" "$scoped" '[["DeveloperRead", null]]' && pass "no pattern: the role bound at the scope" \
  || fail "bindings: $(sstate "$rest" "$scoped")"
until_true 30 is ostrelrolebinding/rb '{.status.observedGeneration}/{.status.resourcePatterns}' 3/ \
  && pass "status: no patterns" || fail "status: $(jp ostrelrolebinding/rb '{.status}')"
k patch ostrelrolebinding rb --type merge \
  -p '{"spec":{"resourcePatterns":[{"resourceType":"Topic","name":"orders","patternType":"LITERAL"}]}}' >/dev/null
until_true 30 sstate_is "$rest" "$scoped" '[["DeveloperRead", "orders"]]' \
  && pass "a pattern again replaces the scope's binding" || fail "bindings: $(sstate "$rest" "$scoped")"
until_true 30 is ostrelrolebinding/rb '{.status.observedGeneration}/{.status.resourcePatterns[*].name}' 4/orders \
  && pass "status: the pattern again" || fail "status: $(jp ostrelrolebinding/rb '{.status}')"

# Deletion: the first revoke fails, the resource stays "DELETE-REQUESTED"
# with the binding in place; the next attempt revokes it and releases it.
clear_calls "$rest"
fail_once "$rest" DELETE /security/1.0/principals/User:alice/roles/DeveloperRead/bindings 500 \
  '{"error_code":50001,"message":"tollan unavailable"}'
# kubectl itself in the background (not through k, whose subshell a kill
# would leave its watch behind), stopped at the end with the stand-ins.
"$kubectl" -n "$ns" get ostrelrolebinding rb -w -o 'jsonpath={.status.state}{"\n"}' >"$work/states" 2>/dev/null &
watcher=$!
standin_pids+=("$watcher")
# The watch prints the state it starts from before the deletion is asked: a
# busy machine can take longer to start kubectl than the deletion takes.
until_true 30 test -s "$work/states" || fail "the watch printed no state"
k delete ostrelrolebinding rb --wait=false >/dev/null
until_true 60 gone ostrelrolebinding/rb && pass "resource released after the retried revoke" \
  || fail "still there: $(jp ostrelrolebinding/rb '{.status}')"
kill "$watcher" 2>/dev/null
grep -qx DELETE-REQUESTED "$work/states" && pass "state DELETE-REQUESTED seen during deletion" \
  || fail "states seen: $(tr '\n' ' ' <"$work/states")"
check "Tollan holds no binding" "[]" "$(sstate "$rest" "$bound")"
# (A reconcile that reads the resource before its release was seen may
# revoke once more; Tollan takes a repeated revoke as done.)
revokes=$(calls "$rest" | grep -c '^DELETE /security/1.0/principals/User:alice/roles/DeveloperRead/bindings$')
[ "$revokes" -ge 2 ] && pass "the failed revoke was retried ($revokes revokes)" || fail "$revokes revoke(s), want 2 or more"

# An RBAC Connect: the role bindings its workers need are carried to Tollan
# as OstrelRolebindings of the Connect's Tollan user, through the class the
# Connect's authorization names.
k create secret generic tollan-bearer --from-literal=bearer.txt=$'username=connect-svc\npassword=s3cret' >/dev/null
k create secret generic tollan-token --from-literal=tollanPublicKey.pem="$(printf -- '-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----')" >/dev/null
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: Connect
metadata: {name: c1}
spec:
  replicas: 1
  image: {application: ostrel/connect:7.9.0, init: ostrel/init:2.9.0}
  authorization:
    type: rbac
    kafkaRestClassRef: {name: rest}
  dependencies:
    kafka: {bootstrapEndpoint: "kafka.$ns.svc.cluster.local:9071"}
    tollan:
      endpoint: "$rest"
      authentication: {type: bearer, bearer: {secretRef: tollan-bearer}}
      tokenKeyPair: {secretRef: tollan-token}
YAML
internal='sorted((b["principal"], b["role"], json.dumps(b["scope"], sort_keys=True), b["pattern"] and b["pattern"]["resourceType"] + ":" + b["pattern"]["name"] + ":" + b["pattern"]["patternType"]) for b in s["bindings"])'
want="[[\"User:connect-svc\", \"DeveloperWrite\", \"{\\\"clusters\\\": {\\\"kafka-cluster\\\": \\\"k1\\\"}}\", \"Topic:_ostrel-monitoring:PREFIXED\"], [\"User:connect-svc\", \"ResourceOwner\", \"{\\\"clusters\\\": {\\\"kafka-cluster\\\": \\\"k1\\\"}}\", \"Group:$ns.c1:LITERAL\"], [\"User:connect-svc\", \"ResourceOwner\", \"{\\\"clusters\\\": {\\\"kafka-cluster\\\": \\\"k1\\\"}}\", \"Topic:$ns.c1-:PREFIXED\"], [\"User:connect-svc\", \"SecurityAdmin\", \"{\\\"clusters\\\": {\\\"connect-cluster\\\": \\\"$ns.c1\\\", \\\"kafka-cluster\\\": \\\"k1\\\"}}\", null]]"
for i in 0 1 2; do
  until_true 45 is "ostrelrolebinding/internal-c1-$i" '{.status.state}' CREATED \
    && pass "internal-c1-$i created" || fail "internal-c1-$i: $(jp "ostrelrolebinding/internal-c1-$i" '{.status}')"
done
until_true 30 sstate_is "$rest" "$internal" "$want" && pass "the Connect's internal bindings in Tollan" \
  || fail "Tollan bindings: $(sstate "$rest" "$internal")"
k delete connect c1 --wait=false >/dev/null
k delete ostrelrolebindings --all --wait=false >/dev/null
none_left() { [ -z "$(k get ostrelrolebindings -o name 2>/dev/null)" ]; }
until_true 30 none_left && pass "internal bindings released" \
  || fail "internal bindings still there: $(k get ostrelrolebindings -o name)"
check "Tollan holds no binding after them" "[]" "$(sstate "$rest" "$bound")"

k delete kafkarestclass rest --wait=false >/dev/null
until_true 30 gone kafkarestclass/rest && pass "KafkaRestClass released" || fail "KafkaRestClass still there"
finish
