#!/usr/bin/env bash
# A KafkaTopic end to end against the stateful Kafka REST stand-in: the
# topic is created with its partitions, replicas and settings; a settings
# change is altered; a forced reconcile sends the spec's settings again and
# leaves the cluster's other settings alone; deleting the resource deletes
# the topic.
set -uo pipefail
manager=${1:?usage: day2_kafkatopic_e2e_test.sh <manager binary>}
ns=day2-topic-$$-$RANDOM
source "$(dirname "${BASH_SOURCE[0]}")/day2_test_lib.sh"

standin rest --cluster-id k1
start_manager
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: KafkaTopic
metadata: {name: orders}
spec:
  partitionCount: 6
  replicas: 3
  configs: {cleanup.policy: compact, retention.ms: "60000"}
  kafkaRest: {endpoint: "$rest"}
YAML
topic='s["topics"]["orders"]'
if until_true 30 is kafkatopic/orders '{.status.state}' CREATED; then pass "state CREATED"
else fail "not created: $(jp kafkatopic/orders '{.status}')"; fi
check "status: cluster, endpoint, partitions, replicas, appState" "k1/$rest/6/3/Created" \
  "$(jp kafkatopic/orders '{.status.kafkaClusterID}/{.status.kafkaRestEndpoint}/{.status.partitionCount}/{.status.replicas}/{.status.appState}')"
check "the cluster's topic" '{"configs": {"cleanup.policy": "compact", "retention.ms": "60000"}, "partitions": 6, "replication_factor": 3}' \
  "$(sstate "$rest" "$topic")"

# A settings change: one alteration, after which the settings read back as
# wanted, and a forced reconcile sends nothing.
clear_calls "$rest"
k patch kafkatopic orders --type merge -p '{"spec":{"configs":{"retention.ms":"120000"}}}' >/dev/null
until_true 30 sstate_is "$rest" "$topic[\"configs\"][\"retention.ms\"]" 120000 && pass "retention.ms altered" \
  || fail "configs: $(sstate "$rest" "$topic[\"configs\"]")"
until_true 30 is kafkatopic/orders '{.status.observedGeneration}' 2 && pass "generation 2 observed" \
  || fail "status: $(jp kafkatopic/orders '{.status}')"
# A setting the spec does not list, set on the cluster by someone else, is
# left alone; a forced reconcile sends the spec's settings once more, as
# they are.
curl -sf -X POST "$rest/kafka/v3/clusters/k1/topics/orders/configs:alter" \
  -d '{"data":[{"name":"segment.bytes","value":"1048576"}]}' >/dev/null
clear_calls "$rest"
k annotate kafkatopic orders platform.ostrel.example/force-reconcile=true --overwrite >/dev/null
until_true 30 is kafkatopic/orders '{.metadata.annotations.platform\.ostrel\.example/force-reconcile}' false \
  && pass "force-reconcile carried out and reset" || fail "annotations: $(jp kafkatopic/orders '{.metadata.annotations}')"
check "one alteration of exactly the spec's settings" \
  '{"data":[{"name":"cleanup.policy","value":"compact","operation":"0"},{"name":"retention.ms","value":"120000","operation":"0"}]}' \
  "$(body "$rest" POST /kafka/v3/clusters/k1/topics/orders/configs:alter)"
check "the cluster's settings" '{"cleanup.policy": "compact", "retention.ms": "120000", "segment.bytes": "1048576"}' \
  "$(sstate "$rest" "$topic[\"configs\"]")"

clear_calls "$rest"
k delete kafkatopic orders --wait=false >/dev/null
until_true 30 gone kafkatopic/orders && pass "resource released" || fail "still there: $(jp kafkatopic/orders '{.status}')"
check "the topic deleted from the cluster" "[]" "$(sstate "$rest" 'sorted(s["topics"])')"
finish
