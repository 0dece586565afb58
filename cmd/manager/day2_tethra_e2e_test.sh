#!/usr/bin/env bash
# Tethra links end to end: the manager binary against the local control
# plane and stateful Kafka REST stand-ins for the clusters, reached through
# KafkaRestClasses. A destination-initiated link is created with its
# settings and mirror topics; a promoted mirror topic stops and gets its
# KafkaTopic; deleting the link fails the live mirror topics over (the
# stand-in refuses to delete a link whose mirror topics still run) and then
# deletes it. Mirror topics are paused, resumed and, removed from the spec,
# deleted. Links of the source-initiated modes carry their modes'
# settings, each to the cluster the mode creates it on.
set -uo pipefail
manager=${1:?usage: day2_tethra_e2e_test.sh <manager binary>}
ns=day2-tethra-$$-$RANDOM
source "$(dirname "${BASH_SOURCE[0]}")/day2_test_lib.sh"

standin dest --cluster-id dest-id
standin src --cluster-id src-id
start_manager
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: KafkaRestClass
metadata: {name: dest}
spec:
  kafkaRest: {endpoint: "$dest"}
---
apiVersion: platform.ostrel.example/v1beta1
kind: KafkaRestClass
metadata: {name: src}
spec:
  kafkaRest: {endpoint: "$src"}
YAML
# The links wait for their classes' cluster ids; a link applied first would
# only come back after its error delay.
until_true 30 is kafkarestclass/dest '{.status.kafkaClusterID}' dest-id && until_true 30 is kafkarestclass/src \
  '{.status.kafkaClusterID}' src-id && pass "KafkaRestClasses resolved" || fail "classes: $(jp kafkarestclasses '{.items[*].status}')"
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: Tethra
metadata: {name: link}
spec:
  destinationKafkaCluster:
    kafkaRestClassRef: {name: dest}
  sourceKafkaCluster:
    clusterID: src-id
    bootstrapEndpoint: src.example:9092
  configs: {consumer.offset.sync.ms: "1000"}
  mirrorTopics:
    - {name: orders}
    - {name: payments}
YAML
link='s["links"]["link"]'
mirror() { sstate "$dest" "$link[\"mirrors\"][\"$1\"][\"status\"]"; }

if until_true 45 is tethra/link '{.status.state}/{.status.numMirrorTopics}' CREATED/2; then pass "link created with 2 mirror topics"
else fail "not created: $(jp tethra/link '{.status}')"; fi
check "status: tethraID, cluster ids, name, appState" "tethra-1/dest-id/src-id/link/Created" \
  "$(jp tethra/link '{.status.tethraID}/{.status.destinationKafkaClusterID}/{.status.sourceKafkaClusterID}/{.status.tethraName}/{.status.appState}')"
check "status mirrorTopics" "ACTIVE/ACTIVE/3" \
  "$(jp tethra/link '{.status.mirrorTopics.orders.status}/{.status.mirrorTopics.payments.status}/{.status.mirrorTopics.orders.replicationFactor}')"
check "the link's source and settings on the destination cluster" \
  'src-id {"acl.sync.enable": "false", "bootstrap.servers": "src.example:9092", "config.providers": "file", "config.providers.file.class": "org.apache.kafka.common.config.provider.FileConfigProvider", "consumer.offset.sync.enable": "false", "consumer.offset.sync.ms": "1000", "security.protocol": "PLAINTEXT"}' \
  "$(sstate "$dest" "$link[\"source_cluster_id\"]") $(sstate "$dest" "$link[\"configs\"]")"
check "both mirror topics running on the destination" "ACTIVE ACTIVE" "$(mirror orders) $(mirror payments)"
check "finalizer set" "tethra.finalizers.platform.ostrel.example" "$(jp tethra/link '{.metadata.finalizers[0]}')"
check "nothing sent to the source cluster" "" "$(calls "$src" | grep -v '^GET /kafka/v3/clusters$')"

# Promotion: the mirror topic stops, and a KafkaTopic of it is made (and
# reconciled against the destination cluster, where the topic exists).
uid=$(jp tethra/link '{.metadata.uid}')
k patch tethra link --type json -p '[{"op":"replace","path":"/spec/mirrorTopics/0/state","value":"PROMOTE"}]' >/dev/null
mirror_is() { [ "$(mirror "$1")" = "$2" ]; }
until_true 30 mirror_is orders STOPPED && pass "orders promoted and stopped" || fail "orders: $(mirror orders)"
check "payments still running" ACTIVE "$(mirror payments)"
promoted=varek-orders-${uid:0:8}
until_true 45 is "kafkatopic/$promoted" '{.spec.name}/{.spec.kafkaRestClassRef.name}/{.status.state}' orders/dest/CREATED \
  && pass "KafkaTopic $promoted made and created" || fail "KafkaTopic: $(jp "kafkatopic/$promoted" '{.spec} {.status}')"
until_true 30 is tethra/link '{.status.mirrorTopics.orders.status}' STOPPED && pass "status: orders STOPPED" \
  || fail "status: $(jp tethra/link '{.status.mirrorTopics}')"

# A mirror topic paused and resumed; one removed from the spec is deleted.
k patch tethra link --type merge -p '{"spec":{"mirrorTopics":[{"name":"orders","state":"PROMOTE"},{"name":"payments","state":"PAUSE"},{"name":"refunds"}]}}' >/dev/null
until_true 30 mirror_is payments PAUSED && pass "payments paused" || fail "payments: $(mirror payments)"
until_true 30 mirror_is refunds ACTIVE && pass "refunds added" || fail "refunds: $(mirror refunds)"
k patch tethra link --type merge -p '{"spec":{"mirrorTopics":[{"name":"orders","state":"PROMOTE"},{"name":"payments"}]}}' >/dev/null
until_true 30 mirror_is payments ACTIVE && pass "payments resumed" || fail "payments: $(mirror payments)"
gone_topic() { [ "$(sstate "$dest" '"refunds" in s["topics"]')" = false ]; }
until_true 30 gone_topic && pass "refunds, removed from the spec, deleted" || fail "topics: $(sstate "$dest" 'sorted(s["topics"])')"
until_true 30 is tethra/link '{.status.numMirrorTopics}/{.status.mirrorTopics.payments.status}' 2/ACTIVE \
  && pass "status: 2 mirror topics, payments ACTIVE" || fail "status: $(jp tethra/link '{.status.mirrorTopics}')"

# Source-initiated modes: a Destination link on the destination cluster
# (inbound, no source address) and a Source link on the source cluster.
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: Tethra
metadata: {name: inbound}
spec:
  sourceInitiatedLink: {linkMode: Destination}
  destinationKafkaCluster:
    kafkaRestClassRef: {name: dest}
  sourceKafkaCluster: {clusterID: src-id}
---
apiVersion: platform.ostrel.example/v1beta1
kind: Tethra
metadata: {name: outbound}
spec:
  name: inbound
  sourceInitiatedLink: {linkMode: Source}
  sourceKafkaCluster:
    kafkaRestClassRef: {name: src}
  destinationKafkaCluster:
    clusterID: dest-id
    bootstrapEndpoint: dest.example:9092
YAML
until_true 45 is tethra/inbound '{.status.state}' CREATED && pass "Destination-mode link created" \
  || fail "inbound: $(jp tethra/inbound '{.status}')"
until_true 45 is tethra/outbound '{.status.state}' CREATED && pass "Source-mode link created" \
  || fail "outbound: $(jp tethra/outbound '{.status}')"
setting() { sstate "$1" "[s[\"links\"][\"inbound\"][\"configs\"].get(k, \"-\") for k in (\"link.mode\", \"connection.mode\", \"bootstrap.servers\")]"; }
check "Destination mode settings" '["DESTINATION", "INBOUND", "-"]' "$(setting "$dest")"
check "Source mode settings, on the source cluster" '["SOURCE", "OUTBOUND", "dest.example:9092"]' "$(setting "$src")"
k delete tethra inbound outbound --wait=false >/dev/null
until_true 30 gone tethra/inbound && until_true 30 gone tethra/outbound && pass "mode links released" \
  || fail "mode links still there"
check "mode links deleted from both clusters" '["link"] []' \
  "$(sstate "$dest" 'sorted(s["links"])') $(sstate "$src" 'sorted(s["links"])')"

# Deletion: payments is failed over (and gets its KafkaTopic), then the
# link goes.
clear_calls "$dest"
k delete tethra link --wait=false >/dev/null
until_true 45 gone tethra/link && pass "link resource released" || fail "still there: $(jp tethra/link '{.status}')"
check "the link is gone from the destination cluster" "[]" "$(sstate "$dest" 'sorted(s["links"])')"
check "failover before the link's deletion" \
  "POST /kafka/v3/clusters/dest-id/links/link/mirrors:failover;DELETE /kafka/v3/clusters/dest-id/links/link;" \
  "$(calls "$dest" | grep -E '^(DELETE|POST) .*/links/link' | head -2 | tr '\n' ';')"
check "the failover names payments only" '{"mirror_topic_names":["payments"]}' \
  "$(body "$dest" POST /kafka/v3/clusters/dest-id/links/link/mirrors:failover)"
failed_over=varek-payments-${uid:0:8}
until_true 30 is "kafkatopic/$failed_over" '{.spec.name}/{.status.state}' payments/CREATED \
  && pass "KafkaTopic $failed_over made for the failed-over topic" || fail "KafkaTopic: $(jp "kafkatopic/$failed_over" '{.status}')"

# The topics' resources go with their topics.
k delete kafkatopic "$promoted" "$failed_over" --wait=false >/dev/null
until_true 30 gone "kafkatopic/$promoted" && until_true 30 gone "kafkatopic/$failed_over" \
  && pass "KafkaTopics released" || fail "KafkaTopics still there"
check "their topics deleted from the destination cluster" "[]" "$(sstate "$dest" 'sorted(s["topics"])')"
k delete kafkarestclass dest src --wait=false >/dev/null
finish
