#!/usr/bin/env bash
# Faults in the middle of a roll: one table of scenarios run by one harness.
# The manager binary runs the samples' KRaftController and Kafka of three on a
# control plane of this test's own (its API server is stopped and started
# again); the pods' Jolokia addresses lead to the nodes of a three-node Apache
# Kafka cluster of this test's own (its nodes are killed and started again),
# the Kafka's REST address to the REST stand-in. Every row makes one change
# (a setting, which rolls the brokers, or a scale-down to two, after which
# the two left are rolled), injects its faults at points of the roll record
# or the shrink record, and checks the world:
#   manager-killed    the manager SIGKILLed as kafka-1's roll begins, then
#                     started again: it resumes from the roll record
#   leader-killed     two managers with leader election, the leader SIGKILLed
#                     there: the other takes the Lease once it has run out
#                     and finishes the roll
#   broker-killed     node 1 (kafka-2's agent) killed while kafka-2 is rolled,
#                     node 2 (kafka-1's) while kafka-1 is: the gates hold the
#                     roll while partitions are under-replicated, and let it
#                     go on once the node is back
#   apiserver-roll    the API server stopped for 30 s while kafka-1 is rolled
#   apiserver-shrink  the API server stopped for 30 s while broker 2 is being
#                     removed
# After a roll (from `kubectl --watch` followers, which miss no change):
# every pod replaced exactly once, highest ordinal first, never two in their
# rolls at once, the partitions written N .. 0 and never raised, each pod's
# roll begun once in the roll record, which is gone, every pod at the
# StatefulSet's update revision, the setting in the configuration, and no
# under-replicated partition on any of the three brokers. After the shrink
# also the shrink record's states in order, the StatefulSet shrunk only once
# the removal completed, the removal asked and the exclusion lifted once.
# OSTREL_ROLL_FAULTS=ROW[,ROW...] runs only those rows. Skipped (77) without
# KUBECONFIG or Kafka peers in the run unless OSTREL_REQUIRE_CONTROLPLANE=1 or
# OSTREL_REQUIRE_KAFKA=1.
set -uo pipefail
manager=${1:?usage: manager_roll_faults_integration_test.sh <manager binary>}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
required() { [ "${OSTREL_REQUIRE_CONTROLPLANE:-}" = 1 ] || [ "${OSTREL_REQUIRE_KAFKA:-}" = 1 ]; }
early_skip() { if required; then echo "$1" >&2; exit 1; fi; echo "$1; skipped"; exit 77; }
[ -n "${KUBECONFIG:-}" ] || early_skip "KUBECONFIG is not set (no control plane in this run)"
[ -n "${OSTREL_KAFKA_NODE1_JOLOKIA:-}" ] || [ "${OSTREL_REQUIRE_KAFKA:-}" = 1 ] ||
  early_skip "no Kafka peers in this run (scripts/test.sh starts them)"
command -v java >/dev/null || early_skip "java is not installed"

# The control plane of this test's own: its API server is stopped. It is
# started before the libraries are read, so that they take its kubectl.
cp_dir=$(mktemp -d /tmp/ostrel-cp-roll-faults.XXXXXX)
instance="roll-faults-$$"
own_cleanup_early() {
  OSTREL_CONTROLPLANE_DIR=$cp_dir bash "$repo/test/controlplane/stop.sh" >/dev/null 2>&1
  rm -rf "$cp_dir"
}
trap own_cleanup_early EXIT
cp_env=$(OSTREL_CONTROLPLANE_DIR=$cp_dir bash "$repo/test/controlplane/start.sh" --env 2>"$cp_dir/start.log") ||
  { tail -5 "$cp_dir/start.log" >&2; echo "the test's own control plane did not start" >&2; exit 1; }
eval "$cp_env"

ns="roll-faults-$RANDOM$RANDOM"
source "$(dirname "${BASH_SOURCE[0]}")/day2_test_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/brokers_test_lib.sh"

managers=() followers=()
stop_followers() {
  local p
  for p in "${followers[@]}"; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  followers=()
}
own_cleanup() {
  local p
  for p in "${managers[@]}"; do kill -9 "$p" 2>/dev/null; done
  stop_followers
  for p in "${standin_pids[@]}"; do kill "$p" 2>/dev/null; done
  # The control plane goes whole; the claims' directories of its host-path
  # provisioner go with it.
  if [ -n "$("$kubectl" get --raw /readyz 2>/dev/null)" ]; then
    "$kubectl" get pv -o jsonpath='{range .items[*]}{.spec.hostPath.path}{"\n"}{end}' 2>/dev/null |
      grep '^/tmp/hostpath_pv/' | xargs -r rm -rf
  fi
  own_cleanup_early
  # The cluster's data goes with it: its nodes need no orderly stop (the last
  # of a quorum waits half a minute for the others).
  local n
  for n in 1 2 3; do
    p=$(cat "${OSTREL_KAFKA_CLUSTER_STATE:-/nonexistent}/node-$n/pid" 2>/dev/null) &&
      tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | grep -qx "$OSTREL_KAFKA_CLUSTER_STATE/node-$n/server.properties" &&
      kill -9 "$p"
  done
  bash "$repo/test/peers/kafka/stop.sh" --instance "$instance" --fresh >/dev/null 2>&1
  rm -rf "$work"
}
trap own_cleanup EXIT
cluster_env=$(bash "$repo/test/peers/kafka/start.sh" --env --profile cluster3 --instance "$instance" --fresh) ||
  { echo "the test's own three-node cluster did not start" >&2; exit 1; }
eval "$cluster_env"
echo "$ns" >"$work/namespace"
"$kubectl" create namespace "$ns" >/dev/null || { echo "cannot create namespace $ns" >&2; exit 1; }
standin rest

# ----------------------------------------------------------------- the world
# urp N: node N's under-replicated partitions as its agent reports them, or
# "down" (node 3's agent wants the cluster's client certificate).
urp() {
  local addr tls=() proto=http v
  addr=$(eval echo "\${OSTREL_KAFKA_NODE${1}_JOLOKIA}")
  if [ "$1" = 3 ]; then
    proto=https
    tls=(--cacert "$OSTREL_KAFKA_CLUSTER_TLS/ca.crt" --cert "$OSTREL_KAFKA_CLUSTER_TLS/tls.crt"
      --key "$OSTREL_KAFKA_CLUSTER_TLS/tls.key")
  fi
  v=$(curl -sf --max-time 5 "${tls[@]}" \
    "$proto://$addr/jolokia/read/kafka.server:name=UnderReplicatedPartitions,type=ReplicaManager/Value" |
    sed -n 's/.*"value":\([0-9]*\).*/\1/p')
  echo "${v:-down}"
}
urps() { echo "$(urp 1) $(urp 2) $(urp 3)"; }
replicated() { [ "$(urps)" = "0 0 0" ]; }
under_replicated() { local u; u=$(urp "$1"); [ "$u" != down ] && [ "$u" -gt 0 ]; }

node_pid() { cat "$OSTREL_KAFKA_CLUSTER_STATE/node-$1/pid"; }
kill_node() { # kill_node N: SIGKILL, and gone
  local p
  p=$(node_pid "$1")
  kill -9 "$p"
  until_true 30 test ! -d "/proc/$p"
}
restart_node() { # restart_node N: again on its data and ports
  local env
  env=$(bash "$repo/test/peers/kafka/start.sh" --env --profile cluster3 --instance "$instance" --restart-node "$1") ||
    { fail "node $1 did not start again"; return 1; }
  eval "$env"
}

apiserver_stop() { OSTREL_CONTROLPLANE_DIR=$cp_dir bash "$repo/test/controlplane/stop.sh" --apiserver 2>/dev/null; }
apiserver_start() {
  OSTREL_CONTROLPLANE_DIR=$cp_dir bash "$repo/test/controlplane/start.sh" 2>>"$work/controlplane.log" ||
    { fail "the API server did not start again: $(tail -3 "$work/controlplane.log")"; return 1; }
}

follow_all() {
  follow pods pods -l app=kafka -o jsonpath='{.metadata.name} {.metadata.uid} {.status.conditions[?(@.type=="Ready")].status} {.metadata.deletionTimestamp}{"\n"}'
  follow sts statefulset/kafka -o jsonpath='{.metadata.resourceVersion} {.spec.updateStrategy.rollingUpdate.partition} {.spec.replicas}{"\n"}'
  follow records kafka/kafka -o jsonpath='{.metadata.resourceVersion}|{.metadata.annotations.platform\.ostrel\.example/roll-metadata}|{.metadata.annotations.platform\.ostrel\.example/cluster-scale-metadata}{"\n"}'
}
# every SECONDS COMMAND...: polls COMMAND once a second (the waits that ask
# the API server; a roll takes tens of seconds).
every() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 1; done
  return 1
}
# recorded POD STAGE: the roll record has read "POD at STAGE" since the row began.
recorded() { grep -qF "\"PodSelected\":\"$1\",\"RollStage\":\"$2\"" "$work/records"; }
# scale_recorded STATE: the shrink record has read STATE.
scale_recorded() { cut -d'|' -f3 "$work/records" | grep -qF "\"state\":\"$1\""; }
# roll_over: the roll record is gone after kafka-0's roll was complete.
roll_over() { recorded kafka-0 PostRollComplete && [ -z "$(tail -1 "$work/records" | cut -d'|' -f2)" ]; }
# finished: the roll is over and the world says so (polled slowly).
finished() { until_true 300 roll_over && every 60 rolled_out; }

# roll_report: what the followers saw, as "key=value" lines: replaced (pods in
# the order of their new uids), times (how often each was replaced), rolling
# (most pods in their rolls at once), partitions (as written, repeats folded) and
# rolled (the pods of the roll record in the order their rolls began).
roll_report() {
  python3 - "$work/pods" "$work/sts" "$work/records" <<'PY'
import json, sys
pods, sts, records = (open(p).read().splitlines() for p in sys.argv[1:4])
# A pod is in its roll from the deletion of the old one until the new one
# is first ready (a pod that only turns unready, with its node, is not; one
# deleted for good, by a shrink, is not rolled).
last, deleted, replaced, times, rolls = {}, {}, [], {}, []
for i, line in enumerate(pods):
    f = line.split(" ")
    if len(f) < 3:
        continue
    name, uid, ready, deleting = f[0], f[1], f[2], f[3] if len(f) > 3 else ""
    if name in last and last[name] != uid:
        times[name] = times.get(name, 0) + 1
        if name not in replaced:
            replaced.append(name)
        rolls.append({"uid": uid, "from": deleted.pop(name, i), "to": None})
    if deleting:
        deleted.setdefault(name, i)
    for r in rolls:
        if r["uid"] == uid and r["to"] is None and ready == "True":
            r["to"] = i
    last[name] = uid
ends = [(r["from"], len(pods) if r["to"] is None else r["to"]) for r in rolls]
maxrolling = max([sum(1 for a, b in ends if a <= t < b) for t in range(len(pods))] + [0])
parts = []
for line in sts:
    f = line.split(" ")
    p = f[1] if len(f) > 1 else ""
    if p and (not parts or parts[-1] != p):
        parts.append(p)
rolled = []
for line in records:
    f = line.split("|")
    if len(f) > 1 and f[1]:
        r = json.loads(f[1])
        pod, stage = r.get("PodSelected", ""), r.get("RollStage", "")
        if pod and stage == "PreRollStart" and (not rolled or rolled[-1] != pod):
            rolled.append(pod)
print("replaced=" + " ".join(replaced))
print("times=" + " ".join("%s:%d" % (n, times[n]) for n in sorted(times)))
print("rolling=%d" % maxrolling)
print("partitions=" + " ".join(parts))
print("rolled=" + " ".join(rolled))
PY
}
report() { roll_report | sed -n "s/^$1=//p"; } # report KEY

# The state the roll must end in: no record, the StatefulSet's revisions
# agree, every pod of the update revision and ready, the resource RUNNING.
rolled_out() {
  [ "$(annotation kafka/kafka platform.ostrel.example/roll-metadata)" = "<absent>" ] || return 1
  local s
  s=$(jp statefulset/kafka '{.status.updateRevision} {.status.currentRevision} {.status.readyReplicas} {.spec.replicas}')
  read -r update current ready replicas <<<"$s"
  [ -n "$update" ] && [ "$update" = "$current" ] && [ "$ready" = "$replicas" ] || return 1
  [ "$(k get pods -l app=kafka -o jsonpath='{range .items[*]}{.metadata.labels.controller-revision-hash}{"\n"}{end}' |
    grep -cx "$update")" = "$replicas" ] || return 1
  running kafka/kafka "$replicas"
}
# settings: the setting the rows change, as the shared configuration has it.
settings() { k get configmap kafka-shared-config -o json | grep -o "log.retention.hours=[0-9]*" | sort -u | xargs; }
# check_rolled WHAT SETTING [N]: the world after a roll of N pods (3).
check_rolled() {
  local r n=${3:-3} i pods= times=
  local partitions=$n
  for ((i = n - 1; i >= 0; i--)); do pods+="${pods:+ }kafka-$i" partitions+=" $i"; done
  for ((i = 0; i < n; i++)); do times+="${times:+ }kafka-$i:1"; done
  r=$(roll_report)
  check "$1: $pods replaced" "$pods" "$(sed -n 's/^replaced=//p' <<<"$r")"
  check "$1: each pod replaced once" "$times" "$(sed -n 's/^times=//p' <<<"$r")"
  local down
  down=$(sed -n 's/^rolling=//p' <<<"$r")
  [ "$down" -le 1 ] && pass "$1: never two pods rolled at once" || fail "$1: $down pods rolled at once"
  # From the roll's first partition on: the StatefulSet may still show the
  # last roll's when the row begins.
  local seen
  seen=$(sed -n 's/^partitions=//p' <<<"$r")
  [[ " $seen " == *" $n "* ]] && seen="$n ${seen#*"$n "}"
  check "$1: partitions written" "$partitions" "$seen"
  check "$1: rolls in the record" "$pods" "$(sed -n 's/^rolled=//p' <<<"$r")"
  check "$1: every pod at the update revision, no record" ok "$(rolled_out && echo ok)"
  check "$1: settings in the shared configuration" "$2" "$(settings)"
  until_true 120 replicated && pass "$1: every partition fully replicated" || fail "$1: under-replicated: $(urps)"
}

# ----------------------------------------------------------------- managers
export OSTREL_SERVICE_ACCOUNT_NAMESPACE_FILE=$work/namespace
connect_to="$(map_pods "$OSTREL_KAFKA_NODE1_JOLOKIA" "$OSTREL_KAFKA_NODE2_JOLOKIA"),kafka.$ns.svc.cluster.local:8090=${rest#http://}"
# manager_start NAME ARGS...: a manager logging to $work/NAME.log; sets $pid.
# Its pending roll and shrink steps come back after 2 s rather than 10 or 20:
# the pods of the hollow node are ready at once, and the rows would wait on
# the timers rather than on the brokers.
manager_start() {
  local name=$1
  shift
  OSTREL_TEST_CONNECT_TO=$connect_to OSTREL_TEST_REQUEUE_SECONDS=2 OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:0 \
    "$manager" --metrics-addr 0 --namespaces "$ns" "$@" >"$work/$name.out" 2>>"$work/$name.log" &
  pid=$!
  managers+=("$pid")
}
# manager_stop PID: SIGTERM; it ends with 0.
manager_stop() {
  kill -TERM "$1" 2>/dev/null
  wait "$1"
  local rc=$?
  [ "$rc" = 0 ] || fail "a manager ended with $rc"
}
manager_kill() { kill -9 "$1"; wait "$1" 2>/dev/null; }
logged() { grep -c -E "$2" "$work/$1.log" 2>/dev/null; } # logged NAME PATTERN: lines of its log

# ----------------------------------------------------------------- set-up
manager_start main
apply_samples ""
every 240 running kraftcontroller/kraftcontroller 3 ||
  { fail "KRaftController not RUNNING: $(jp kraftcontroller/kraftcontroller '{.status}')"; exit 1; }
every 180 nonempty jp kafka/kafka '{.status.clusterID}' || { fail "no cluster id"; exit 1; }
curl -sf -X POST "$rest/_standin/cluster" -d "{\"clusterId\":\"$(jp kafka/kafka '{.status.clusterID}')\"}" >/dev/null
every 240 running kafka/kafka 3 || { fail "Kafka not RUNNING: $(jp kafka/kafka '{.status}')"; exit 1; }
pass "KRaftController and Kafka RUNNING with 3"
manager_stop "$pid"
managers=()

retention=100
# The changes a row makes. setting: a new setting, which rolls the three
# brokers (sets $retention); shrink: a scale-down to two, after which the
# two brokers left are rolled (two replicas want other settings, which the
# shrink held back).
change_setting() {
  retention=$((retention + 1))
  k patch kafka kafka --type merge -p "{\"spec\":{\"configOverrides\":{\"server\":[\"log.retention.hours=$retention\"]}}}" >/dev/null
}
change_shrink() {
  kept=$(settings)  # the setting stays as the rows before left it
  clear_calls "$rest"
  k patch kafka kafka --type merge -p '{"spec":{"replicas":2}}' >/dev/null
}
# reached POINT: the records have read POINT, "POD/STAGE" of the roll record
# or a state of the shrink record.
reached() {
  case $1 in
    */*) recorded "${1%/*}" "${1#*/}" ;;
    *) scale_recorded "$1" ;;
  esac
}
# gate_held NAME SINCE: the manager's gate refused the next pod twice more
# than SINCE counts (under-replicated partitions, or a node that did not answer).
gate_pattern='brokers reported under replicated partitions|Querying cluster state error|fatal error occurred during kafka cluster state query'
gate_held() { [ "$(logged "$1" "$gate_pattern")" -ge $(($2 + 2)) ]; }

# lease_moved: the Lease follower has seen a second holder.
lease_moved() { [ "$(cut -d' ' -f1 "$work/lease" | sort -u | grep -c .)" -ge 2 ]; }
# shrink_over: the shrink record is gone after the exclusion was lifted.
shrink_over() { scale_recorded BrokerExclusionRemoved && [ -z "$(tail -1 "$work/records" | cut -d'|' -f3)" ]; }

# ----------------------------------------------------------------- the faults
# Each runs at its point of the row; $leader is the manager that acts.
fault_manager_killed() {
  manager_kill "$leader"
  local left
  left=$(annotation kafka/kafka platform.ostrel.example/roll-metadata)
  [[ "$left" == *'"PodSelected":"kafka-1"'* ]] && pass "killed with the record at $left" || fail "record when killed: $left"
  manager_start again
  leader=$pid
}
fault_leader_killed() {
  manager_kill "$leader"
  leader=$standby
  until_true 60 prints 1 logged standby "successfully acquired lease" && pass "the standby took the Lease" ||
    { fail "the standby did not take the Lease"; return; }
  # The Lease tells when the old leader last renewed it and when the new one
  # took it: the gap is the Lease's time and the standby's retries (each at
  # most 2.2 times the 2 s period), never more.
  local gap
  until_true 10 lease_moved
  gap=$(python3 - "$work/lease" <<'PY'
import datetime, sys
rows = [l.split() for l in open(sys.argv[1]) if len(l.split()) == 3]
t = lambda s: datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
old = rows[0][0]
renewed = [t(r[2]) for r in rows if r[0] == old]
taken = [t(r[1]) for r in rows if r[0] != old]
print("%.1f" % (taken[0] - renewed[-1]) if renewed and taken else "none")
PY
)
  [ "$gap" != none ] && awk -v g="$gap" 'BEGIN { exit !(g <= 15 + 2 * 4.4) }' &&
    pass "taken over $gap s after the last renewal (the Lease's 15 s and the standby's retries)" ||
    fail "taken over '$gap' s after the last renewal"
}
# fault_node_killed N PEER: node N killed while the pod of the row's point
# is rolled; node PEER reports under-replicated partitions, and once that
# pod's roll is complete the next waits until N is back.
fault_node_killed() {
  local since before
  since=$(logged main "$gate_pattern")
  kill_node "$1"
  until_true 60 under_replicated "$2" && pass "node $1 killed: URPs $(urps)" ||
    fail "no under-replicated partitions after node $1 was killed: $(urps)"
  until_true 120 recorded "${point%/*}" PostRollComplete || fail "${point%/*} not rolled with node $1 down"
  before=$(report replaced)
  until_true 120 gate_held main "$since" && pass "roll held while node $1 is down" ||
    fail "the gates did not hold with node $1 down"
  check "no pod replaced while node $1 is down" "$before" "$(report replaced)"
  restart_node "$1"
}
fault_apiserver_stopped() {
  apiserver_stop
  sleep 30
  apiserver_start
}

# ----------------------------------------------------------------- the checks
check_setting() {
  finished || fail "$1: the roll did not finish: $(urps); $(annotation kafka/kafka platform.ostrel.example/roll-metadata)"
  check_rolled "$1" "log.retention.hours=$retention"
}
check_shrink() {
  until_true 300 shrink_over && finished || fail "$1: the shrink and its roll did not finish"
  # The record's states in the order written, then the state in effect when
  # the StatefulSet went to two replicas: the resource versions of the one
  # etcd order the two followers' lines.
  local order
  order=$(python3 - "$work/records" "$work/sts" <<'PY'
import json, sys
states = []
for line in open(sys.argv[1]):
    f = line.rstrip("\n").split("|")
    s = json.loads(f[2])["kafkaMetadata"]["state"] if len(f) > 2 and f[2] else "<absent>"
    if (states or s != "<absent>") and s != "BrokerRemovalToBeInitiated" and (not states or states[-1][1] != s):
        states.append((int(f[0]), s))
scaled = [int(f[0]) for f in (l.split(" ") for l in open(sys.argv[2])) if len(f) == 3 and f[2].strip() == "2"]
during = [s for rv, s in states if scaled and rv < scaled[0]]
print(" ".join(s for _, s in states) + "|" + (during[-1] if during else "<none>"))
PY
)
  check "$1: shrink states" "BrokerRemovalInitiated BrokerRemovalCompleted BrokerExclusionRemoved <absent>" "${order%|*}"
  check "$1: StatefulSet scaled down after the removal completed" BrokerRemovalCompleted "${order#*|}"
  check "$1: removal asked once" 1 "$(calls "$rest" | grep -c 'POST /kafka/v3/clusters/[^/]*/brokers:delete')"
  check "$1: exclusion lifted once" "[2]" "$(sstate "$rest" 's["exclusionsRemoved"]')"
  check "$1: kafka-0 and kafka-1 kept" "kafka-0 kafka-1" "$(k get pods -l app=kafka -o jsonpath='{.items[*].metadata.name}')"
  check_rolled "$1" "$kept" 2
}

# ----------------------------------------------------------------- the table
# name | managers (2: both with leader election) | change | POINT=FAULT [ARGS]
# (;-separated, in the order they come)
rows=(
  "manager-killed|1|setting|kafka-1/PreRollStart=manager_killed"
  "leader-killed|2|setting|kafka-1/PreRollStart=leader_killed"
  "broker-killed|1|setting|kafka-2/PostRollStart=node_killed 1 2;kafka-1/PostRollStart=node_killed 2 1"
  "apiserver-roll|1|setting|kafka-1/PostRollStart=apiserver_stopped"
  "apiserver-shrink|1|shrink|BrokerRemovalInitiated=apiserver_stopped"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name count what faults <<<"$row"
  [ -z "${OSTREL_ROLL_FAULTS:-}" ] || [[ ",$OSTREL_ROLL_FAULTS," == *",$name,"* ]] || continue
  echo "== $name (${SECONDS}s)"
  follow_all
  if [ "$count" = 2 ]; then
    manager_start main --enable-leader-election
    leader=$pid
    until_true 60 prints 1 logged main "successfully acquired lease" || fail "$name: no leader"
    manager_start standby --enable-leader-election
    standby=$pid
    until_true 60 prints 1 logged standby "attempting to acquire leader lease" || fail "$name: no standby"
    follow lease lease/ostrel-operator-leader-election-lock \
      -o jsonpath='{.spec.holderIdentity} {.spec.acquireTime} {.spec.renewTime}{"\n"}'
  else
    manager_start main
    leader=$pid
  fi
  "change_$what"
  IFS=';' read -ra steps <<<"$faults"
  for step in "${steps[@]}"; do
    point=${step%%=*}
    read -ra fault <<<"${step#*=}"
    until_true_fast 300 reached "$point" || { fail "$name: never reached $point"; break; }
    "fault_${fault[0]}" "${fault[@]:1}"
  done
  "check_$what" "$name"
  manager_stop "$leader"
  stop_followers
  # A row that failed half-way may leave a manager; the next starts clean.
  for p in "${managers[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  managers=()
done

echo "$failures failure(s) in ${SECONDS}s"
if [ "$failures" != 0 ]; then
  for f in "$work"/*.log; do
    echo "== the last errors of $(basename "$f")"
    grep -E 'ERROR|WARN' "$f" | tail -5 | cut -c1-400
  done
  printf 'FAILED: %s\n' "${failed[@]}"
fi
[ "$failures" = 0 ]
