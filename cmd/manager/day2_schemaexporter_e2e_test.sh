#!/usr/bin/env bash
# A SchemaExporter end to end: the manager binary against the local control
# plane and the stateful Lexicor stand-in as the source registry. The
# exporter is created with its context and destination, seen starting and
# then running; a spec change is sent with the exporter paused around it;
# the pause and resume annotations are carried out and reset to "false";
# deleting the resource deletes the running exporter, paused around it.
set -uo pipefail
manager=${1:?usage: day2_schemaexporter_e2e_test.sh <manager binary>}
ns=day2-exporter-$$-$RANDOM
source "$(dirname "${BASH_SOURCE[0]}")/day2_test_lib.sh"

standin src --lexicor
standin dst --lexicor
start_manager
k apply -f - >/dev/null <<YAML
apiVersion: platform.ostrel.example/v1beta1
kind: SchemaExporter
metadata: {name: exp}
spec:
  sourceCluster:
    lexicorRest: {endpoint: "$src"}
  destinationCluster:
    lexicorRest: {endpoint: "$dst"}
  subjects: [orders]
  contextName: eu
  configs: {batch.size: "10"}
YAML
info='s["exporters"]["exp"]["info"]'

if until_true 45 is schemaexporter/exp '{.status.state}/{.status.exporterStatus}' CREATED/RUNNING; then
  pass "created, exporterStatus RUNNING after starting"
else fail "not running: $(jp schemaexporter/exp '{.status}')"; fi
check "status: contextType, contextName, subjects, destination, appState" "CUSTOM/eu/orders/$dst/Created" \
  "$(jp schemaexporter/exp '{.status.contextType}/{.status.contextName}/{.status.subjects[*]}/{.status.destinationLexicor.endpoint}/{.status.appState}')"
check "the registry's exporter: subjects, context, settings" \
  "[\"orders\"] CUSTOM eu {\"batch.size\": \"10\", \"lexicor.url\": \"$dst\"}" \
  "$(sstate "$src" "$info[\"subjects\"]") $(sstate "$src" "$info[\"contextType\"]") $(sstate "$src" "$info[\"context\"]") $(sstate "$src" "$info[\"config\"]")"
check "finalizer and spec hash set" "schemaexporter.finalizers.platform.ostrel.example/true" \
  "$(jp schemaexporter/exp '{.metadata.finalizers[0]}')/$([ -n "$(jp schemaexporter/exp '{.metadata.annotations.platform\.ostrel\.example/last-spec-hash}')" ] && echo true)"

# A spec change: pause, update, resume.
clear_calls "$src"
k patch schemaexporter exp --type merge -p '{"spec":{"subjects":["orders","payments"]}}' >/dev/null
until_true 30 sstate_is "$src" "$info[\"subjects\"]" '["orders", "payments"]' && pass "subjects updated in the registry" \
  || fail "exporter: $(sstate "$src" "$info"); calls: $(calls "$src" | tr '\n' ';')"
until_true 30 sstate_is "$src" 's["exporters"]["exp"]["state"]' RUNNING && pass "running again after the update" \
  || fail "state $(sstate "$src" 's["exporters"]["exp"]["state"]')"
check "the update's calls: pause, update, resume" "PUT /exporters/exp/pause;PUT /exporters/exp;PUT /exporters/exp/resume;" \
  "$(calls "$src" | grep -v '^GET' | tr '\n' ';')"
until_true 30 is schemaexporter/exp '{.status.subjects[*]}/{.status.observedGeneration}' "orders payments/2" \
  && pass "status follows the change" || fail "status: $(jp schemaexporter/exp '{.status}')"

# The pause annotation: carried out, then reset to "false".
k annotate schemaexporter exp platform.ostrel.example/pause-schema-exporter=true --overwrite >/dev/null
until_true 30 is schemaexporter/exp '{.metadata.annotations.platform\.ostrel\.example/pause-schema-exporter}' false \
  && pass "pause annotation reset to false" || fail "annotations: $(jp schemaexporter/exp '{.metadata.annotations}')"
check "paused in the registry" PAUSED "$(sstate "$src" 's["exporters"]["exp"]["state"]')"
until_true 30 is schemaexporter/exp '{.status.exporterStatus}' PAUSED && pass "status exporterStatus PAUSED" \
  || fail "status: $(jp schemaexporter/exp '{.status}')"

# The resume annotation likewise.
k annotate schemaexporter exp platform.ostrel.example/resume-schema-exporter=true --overwrite >/dev/null
until_true 30 is schemaexporter/exp '{.metadata.annotations.platform\.ostrel\.example/resume-schema-exporter}' false \
  && pass "resume annotation reset to false" || fail "annotations: $(jp schemaexporter/exp '{.metadata.annotations}')"
check "running in the registry" RUNNING "$(sstate "$src" 's["exporters"]["exp"]["state"]')"

# Deletion of the running exporter: paused around the deletion (the resume
# of the deleted one reads as done).
clear_calls "$src"
k delete schemaexporter exp --wait=false >/dev/null
until_true 30 gone schemaexporter/exp && pass "resource released" || fail "still there: $(jp schemaexporter/exp '{.status}')"
check "the registry no longer has the exporter" "{}" "$(sstate "$src" 's["exporters"]')"
# (A reconcile that reads the resource before its release was seen may
# repeat them on the exporter that is gone: done as well.)
check "the deletion's calls" "PUT /exporters/exp/pause;DELETE /exporters/exp;PUT /exporters/exp/resume;" \
  "$(calls "$src" | grep -v '^GET' | head -3 | tr '\n' ';')"
check "the destination was never called" "" "$(calls "$dst")"
finish
