# Shared by the broker-side end-to-end scripts (sourced after
# day2_test_lib.sh): the samples, the pods' Jolokia map, a roll followed pod
# by pod, the objects a resource owns.
samples="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/config/samples"
configure_condition=platform.ostrel.example/cluster-configure
# running OBJECT N: phase RUNNING with N pods ready.
running() { [ "$(jp "$1" '{.status.phase}/{.status.readyReplicas}')" = "RUNNING/$2" ]; }
# prints VALUE COMMAND...: COMMAND prints VALUE; nonempty COMMAND...: prints
# something (for until_true, which runs its command afresh at every poll).
prints() { local want=$1; shift; [ "$("$@")" = "$want" ]; }
nonempty() { [ -n "$("$@")" ]; }
namespace_gone() { ! "$kubectl" get namespace "$ns" >/dev/null 2>&1; }
# annotation OBJECT KEY: its value, or "<absent>".
annotation() {
  k get "$1" -o json | python3 -c '
import json, sys
print(json.load(sys.stdin)["metadata"].get("annotations", {}).get(sys.argv[1], "<absent>"))' "$2"
}
# map_pods JOLOKIA-A JOLOKIA-B: OSTREL_TEST_CONNECT_TO entries for the Jolokia
# addresses of pods 0-2 of the KRaft controller and the Kafka, alternating
# between the two agents (plain HTTP ones: node 3's wants client certificates).
map_pods() {
  local sts i out=
  for sts in kraftcontroller kafka; do
    for i in 0 1 2; do
      out+="${out:+,}$sts-$i.$sts.$ns.svc.cluster.local:7777=$([ $((i % 2)) = 0 ] && echo "$1" || echo "$2")"
    done
  done
  echo "$out"
}
# pod_states NAME: "pod=uid=ready" a line for the pods of StatefulSet NAME;
# a pod being deleted counts as not ready.
pod_states() {
  k get pods -l "app=$1" -o jsonpath='{range .items[*]}{.metadata.name}={.metadata.uid}={.status.conditions[?(@.type=="Ready")].status}{.metadata.deletionTimestamp}{"\n"}{end}'
}
# watch_roll NAME N SECONDS COMMAND...: runs COMMAND (the change) and follows
# the roll of the Kafka NAME's StatefulSet until its N pods were each
# replaced once. Sets `replaced` (pods in the order
# they were replaced), `maxdown` (most pods not ready at once, a missing one
# counting), `partitions` (the StatefulSet's partitions in the order they
# were written) and `record_seen` (1 when the Kafka carried the roll record).
# The partitions and the record come from watches, so no short-lived value
# is missed between two polls.
watch_roll() {
  local sts=$1 n=$2 limit=$3 t before now pod uid ready down watchers=()
  shift 3
  "$kubectl" -n "$ns" get "statefulset/$sts" --watch -o jsonpath='{.spec.updateStrategy.rollingUpdate.partition}{"\n"}' \
    >"$work/roll-partitions" 2>/dev/null &
  watchers+=($!)
  "$kubectl" -n "$ns" get "kafka/$sts" --watch -o jsonpath='{.metadata.annotations.platform\.ostrel\.example/roll-metadata}{"\n"}' \
    >"$work/roll-records" 2>/dev/null &
  watchers+=($!)
  before=$(pod_states "$sts")
  "$@" >/dev/null
  replaced=() maxdown=0
  for ((t = 0; t < limit * 5 && ${#replaced[@]} < n; t++)); do
    now=$(pod_states "$sts")
    down=$((n - $(grep -c '=True$' <<<"$now")))
    [ "$down" -gt "$maxdown" ] && maxdown=$down
    while IFS== read -r pod uid ready; do
      [ -n "$pod" ] || continue
      [[ " ${replaced[*]} " == *" $pod "* ]] && continue
      grep -qx "$pod=$uid=.*" <<<"$before" || replaced+=("$pod")
    done <<<"$now"
    sleep 0.2
  done
  kill "${watchers[@]}" 2>/dev/null
  wait "${watchers[@]}" 2>/dev/null
  mapfile -t partitions < <(grep -v '^$' "$work/roll-partitions" | uniq)
  record_seen=0
  grep -q . "$work/roll-records" && record_seen=1
}
# check_roll WHAT: the roll watch_roll saw of the Kafka "kafka" went through
# the gates: highest ordinal first, one pod down at a time, the partition
# lowered pod by pod while the roll record was kept.
check_roll() {
  check "$1 rolls kafka-2, kafka-1, kafka-0" "kafka-2 kafka-1 kafka-0" "${replaced[*]}"
  [ "$maxdown" -le 1 ] && pass "$1: never more than one broker down" || fail "$1: $maxdown brokers down at once"
  [ "$record_seen" = 1 ] && pass "$1: roll record kept" || fail "$1: no roll record seen"
  [[ " ${partitions[*]} " =~ \ 2\ (.*\ )?1\  ]] && pass "$1: partitions ${partitions[*]}" ||
    fail "$1: partitions seen: '${partitions[*]}'"
}
# owned_by UID: "kind/name" of every object in the namespace whose
# controller is UID (what the operator made for that resource).
owned_by() {
  k get secrets,configmaps,services,statefulsets,poddisruptionbudgets,persistentvolumeclaims,serviceaccounts,roles,rolebindings \
    -o json | python3 -c '
import json, sys
for o in json.load(sys.stdin)["items"]:
    if any(r.get("uid") == sys.argv[1] and r.get("controller") for r in o["metadata"].get("ownerReferences", [])):
        print(o["kind"].lower() + "/" + o["metadata"]["name"])' "$1" | xargs
}
