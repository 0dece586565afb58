#!/usr/bin/env bash
# A Schema end to end: the manager binary against the local control plane
# and the stateful Lexicor stand-in. A version is registered from a
# ConfigMap with the subject's compatibility level; the subject's mode is
# set, and a new schema is refused while the subject is read-only; removing
# the mode and the level reverts the subject to the registry's own and lets
# the new version in; a version is deleted for good by annotation; deleting
# the resource deletes the subject, softly and then for good.
set -uo pipefail
manager=${1:?usage: day2_schema_e2e_test.sh <manager binary>}
ns=day2-schema-$$-$RANDOM
source "$(dirname "${BASH_SOURCE[0]}")/day2_test_lib.sh"

standin lexicor --lexicor
start_manager
k apply -f - >/dev/null <<YAML
apiVersion: v1
kind: ConfigMap
metadata: {name: orders-schema}
data:
  schema: '{"type":"record","name":"Order","fields":[{"name":"id","type":"long"}]}'
---
apiVersion: platform.ostrel.example/v1beta1
kind: Schema
metadata: {name: orders}
spec:
  data: {format: avro, configRef: orders-schema}
  compatibilityLevel: FULL
  lexicorRest: {endpoint: "$lexicor"}
YAML
cond() { jp schema/orders "{.status.conditions[?(@.type==\"platform.ostrel.example/$1\")].$2}"; }
versions='[v["version"] for v in s["subjects"]["orders"] if not v["deleted"]]'

if until_true 30 is schema/orders '{.status.state}' SUCCEEDED; then pass "state SUCCEEDED"
else fail "not registered: $(jp schema/orders '{.status}')"; fi
check "status: subject, id, version, compatibilityLevel, mode, appState" "orders/1/1/FULL/READWRITE/Created" \
  "$(jp schema/orders '{.status.subject}/{.status.id}/{.status.version}/{.status.compatibilityLevel}/{.status.mode}/{.status.appState}')"
check "the registry holds version 1 with the subject's level FULL" "[1] FULL" \
  "$(sstate "$lexicor" "$versions") $(sstate "$lexicor" 's["subjectConfig"]["orders"]')"
check "the registered schema" '{"type":"record","name":"Order","fields":[{"name":"id","type":"long"}]}' \
  "$(sstate "$lexicor" 's["subjects"]["orders"][0]["schema"]')"
check "finalizer set" "schema.finalizers.platform.ostrel.example" "$(jp schema/orders '{.metadata.finalizers[0]}')"

# The subject's mode: set, and recorded.
k patch schema orders --type merge -p '{"spec":{"mode":"READONLY"}}' >/dev/null
until_true 30 sstate_is "$lexicor" 's["subjectMode"]["orders"]' READONLY && pass "subject mode READONLY set in the registry" \
  || fail "mode: $(sstate "$lexicor" 's["subjectMode"]')"
until_true 30 is schema/orders '{.status.mode}/{.status.observedGeneration}' READONLY/2 && pass "status mode READONLY" \
  || fail "status: $(jp schema/orders '{.status}')"
check "mode condition" "False/successfully updated subject schema mode READONLY" \
  "$(cond failed-update-mode status)/$(cond failed-update-mode message)"

# A new schema while read-only: the registry refuses it, the resource says so.
k patch configmap orders-schema --type merge \
  -p '{"data":{"schema":"{\"type\":\"record\",\"name\":\"Order\",\"fields\":[{\"name\":\"id\",\"type\":\"long\"},{\"name\":\"note\",\"type\":\"string\",\"default\":\"\"}]}"}}' >/dev/null
until_true 30 is schema/orders '{.status.state}' ERROR && pass "refused registration: state ERROR" \
  || fail "state after the refused registration: $(jp schema/orders '{.status}')"
check "failed-create-version condition True" True "$(cond failed-create-version status)"
check "the registry still holds version 1 only" "[1]" "$(sstate "$lexicor" "$versions")"

# Mode and level removed: both revert to the registry's own; the pending
# version goes in.
k patch schema orders --type json -p '[{"op":"remove","path":"/spec/mode"},{"op":"remove","path":"/spec/compatibilityLevel"}]' >/dev/null
if until_true 30 is schema/orders '{.status.state}/{.status.version}' SUCCEEDED/2; then pass "version 2 registered once writable"
else fail "after the revert: $(jp schema/orders '{.status}')"; fi
check "status: id 2, level and mode the registry's" "2/BACKWARD/READWRITE" \
  "$(jp schema/orders '{.status.id}/{.status.compatibilityLevel}/{.status.mode}')"
check "the subject's own level and mode are gone" "{} {}" \
  "$(sstate "$lexicor" 's["subjectConfig"]') $(sstate "$lexicor" 's["subjectMode"]')"
check "the registry holds versions 1 and 2" "[1, 2]" "$(sstate "$lexicor" "$versions")"

# Version 1 deleted for good by annotation: soft, then permanent.
k annotate schema orders platform.ostrel.example/delete-versions='[1]' --overwrite >/dev/null
until_true 30 sstate_is "$lexicor" '[v["version"] for v in s["subjects"]["orders"]]' "[2]" \
  && pass "version 1 deleted for good" || fail "versions: $(sstate "$lexicor" 's["subjects"]["orders"]')"
until_true 30 is schema/orders '{.status.deletedVersions[*]}' 1 && pass "status deletedVersions [1]" \
  || fail "status: $(jp schema/orders '{.status}')"
check "successful-delete-versions condition" True "$(cond successful-delete-versions status)"

# Deletion: the subject goes, softly then for good. The first permanent
# delete fails; the retry finds the subject soft-deleted already (40404) and
# deletes it for good.
clear_calls "$lexicor"
fail_once "$lexicor" DELETE '/subjects/orders?permanent=true' 500 '{"error_code":50001,"message":"store unavailable"}'
k delete schema orders --wait=false >/dev/null
until_true 45 gone schema/orders && pass "resource released" || fail "still there: $(jp schema/orders '{.status}')"
check "the registry no longer has the subject" "<none>" "$(sstate "$lexicor" 's["subjects"]["orders"]')"
# (A reconcile that reads the resource before its release was seen may ask
# once more and find no subject: done as well.)
check "subject deletes: soft, then permanent, twice" \
  "DELETE /subjects/orders;DELETE /subjects/orders?permanent=true;DELETE /subjects/orders;DELETE /subjects/orders?permanent=true;" \
  "$(calls "$lexicor" | grep '^DELETE' | head -4 | tr '\n' ';')"
finish
