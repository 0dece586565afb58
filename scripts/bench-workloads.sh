#!/usr/bin/env bash
# Figures of the broker-side reconcilers at scale (not a timed test): N Kafka
# of three brokers in one namespace on one ready KRaftController of three,
# every Kafka pod held Pending by a node affinity no node meets. A first
# manager run creates everything; a second one (the restart) makes the
# unchanged pass: one reconcile of every resource over objects that already
# match. Each run is stopped as soon as its pass is done; the manager logs its
# API requests by verb as it stops ("API requests sent"). Printed: CPU per
# Kafka reconcile, requests by verb, resident memory. The script fails when the
# unchanged pass writes anything (CREATE, UPDATE, PATCH or DELETE), naming the
# objects written. Release build, local control plane, the three-node Kafka
# instance "cluster3" behind the KRaft pods' Jolokia addresses.
#   bash scripts/bench-workloads.sh [N=100]
#   OSTREL_BENCH_MANAGER=path/to/manager bash scripts/bench-workloads.sh
#   OSTREL_BENCH_PERF=/tmp/pass.data bash scripts/bench-workloads.sh   (profile of the pass)
#   OSTREL_BENCH_BASELINE=other/manager OSTREL_BENCH_ROUNDS=3 bash scripts/bench-workloads.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
n=${1:-100}
eval "$(bash test/controlplane/start.sh --env)"
eval "$(bash test/peers/kafka/start.sh --env --profile cluster3 --instance cluster3)"
# OSTREL_BENCH_MANAGER: another manager binary (say, an earlier tree's, for
# figures side by side); by default this tree's release build.
if [ -n "${OSTREL_BENCH_MANAGER:-}" ]; then
  manager=$OSTREL_BENCH_MANAGER
else
  bash scripts/build.sh release manager >/dev/null
  manager=build/release/cmd/manager/manager
fi
kubectl=${OSTREL_CONTROLPLANE_KUBECTL:-kubectl}
# OSTREL_BENCH_KEEP=1 keeps the namespace (its name is printed);
# OSTREL_BENCH_NAMESPACE=NAME makes only the restarts, over a namespace an
# earlier run kept (with the same N).
ns=${OSTREL_BENCH_NAMESPACE:-bench-workloads-$RANDOM$RANDOM}
reuse=${OSTREL_BENCH_NAMESPACE:+1}
keep=${OSTREL_BENCH_KEEP:-$reuse}
# The managers' logs and the object versions stay here for a look afterwards.
work=build/bench-workloads
rm -rf "$work" && mkdir -p "$work"
pid=
# No manager is left to release the resources' finalizers: they are dropped,
# so the namespace finishes deleting.
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  if [ -n "$keep" ]; then echo "bench-workloads: namespace $ns kept"; return; fi
  for o in $("$kubectl" -n "$ns" get kafka,kraftcontroller -o name 2>/dev/null); do
    "$kubectl" -n "$ns" patch "$o" --type merge -p '{"metadata":{"finalizers":null}}' >/dev/null 2>&1 || true
  done
  "$kubectl" delete namespace "$ns" --wait=false >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap "exit 1" INT TERM
k() { "$kubectl" -n "$ns" "$@"; }
jp() { k get "$1" -o jsonpath="$2" 2>/dev/null; }
die() { echo "bench-workloads: $*" >&2; exit 1; }
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# until_true SECONDS COMMAND...: polls COMMAND every 0.5 s.
until_true() {
  local limit=$1 i; shift
  for ((i = 0; i < limit * 2; i++)); do "$@" && return 0; sleep 0.5; done
  return 1
}
ticks=$(getconf CLK_TCK)
cpu_ms() { awk -v t="$ticks" '{print int(($14 + $15) * 1000 / t)}' "/proc/$pid/stat"; }
# The CPU time of the threads running now, in microseconds, to the nanosecond
# the scheduler counts (the clock ticks of cpu_ms are 10 ms); for spans in
# which no thread ends.
cpu_us() { cat /proc/$pid/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s / 1000}'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }
metrics_port=
# scrape: the manager's metrics into $scraped (one request per poll: every
# scrape costs the manager CPU, which the figures count).
scraped=
scrape() { scraped=$(curl -sf "http://127.0.0.1:$metrics_port/metrics"); }
metric() { # metric NAME CONTROLLER: a family of the last scrape summed over its other labels
  awk -v m="$1" -v c="controller=\"$2\"" '$1 ~ "^"m"[{]" && index($1, c) {s += $2} END {print s + 0}' <<<"$scraped"
}
start_manager() { # start_manager LOG
  metrics_port=$(port)
  OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:$(port) OSTREL_TEST_CONNECT_TO=$map \
    "$manager" -debug=false --metrics-addr "127.0.0.1:$metrics_port" --namespaces "$ns" >/dev/null 2>"$1" &
  pid=$!
  until_true 30 grep -qs "Starting Ostrel Operator" "$1" || die "manager did not start: $(tail -5 "$1")"
}
# stop_manager LOG: SIGTERM, then $requests: the request counts of its run
# as "GET=.. LIST=.. ...", from the record it logs as it stops.
requests=
stop_manager() {
  local rc=0
  kill -TERM "$pid"; wait "$pid" || rc=$?; pid=
  [ $rc = 0 ] || die "manager ended with $rc: $(tail -3 "$1")"
  requests=$(grep '"API requests sent"' "$1" | tail -1 | python3 -c '
import json, sys
line = sys.stdin.read().strip()
if not line: sys.exit("no request record in the log")
r = json.loads(line)
print(" ".join(f"{v}={r.get(v, 0)}" for v in ("GET", "LIST", "WATCH", "CREATE", "UPDATE", "PATCH", "DELETE", "OTHER")))')
}
count() { sed -n "s/.*\b$2=\([0-9]*\).*/\1/p" <<<"$1"; }
writes() { echo $(($(count "$1" CREATE) + $(count "$1" UPDATE) + $(count "$1" PATCH) + $(count "$1" DELETE))); }

[ -n "$reuse" ] || "$kubectl" create namespace "$ns" >/dev/null
# The KRaft pods' Jolokia addresses reach nodes 1 and 2 of cluster3 (node 3's
# agent wants client certificates); the brokers' pods never run.
map=
for i in 0 1 2; do
  var=OSTREL_KAFKA_NODE$((i % 2 + 1))_JOLOKIA
  map+="${map:+,}kraftcontroller-$i.kraftcontroller.$ns.svc.cluster.local:7777=${!var}"
done
kafkas() {
  for ((i = 0; i < n; i++)); do
    cat <<EOF
---
apiVersion: platform.ostrel.example/v1beta1
kind: Kafka
metadata: {name: kafka-$i}
spec:
  replicas: 3
  image: {application: ostrelinc/vanth-server:7.9.0, init: ostrelinc/vanth-init:2.9.0}
  dataVolumeCapacity: 1Gi
  dependencies: {kRaftController: {clusterRef: {name: kraftcontroller}}}
  podTemplate:
    affinity:
      nodeAffinity:
        requiredDuringSchedulingIgnoredDuringExecution:
          nodeSelectorTerms:
          - matchExpressions: [{key: bench.ostrel.example/no-such-node, operator: Exists}]
EOF
  done
}

if [ -z "$reuse" ]; then
  # First run: the KRaftController ready, then the N Kafka created.
  start_manager "$work/first.log"
  first_start_cpu=$(cpu_ms)
  sed "s/namespace: ostrel-sample/namespace: $ns/" config/samples/kraftcontroller.yaml | k apply -f - >/dev/null
  running() { [ "$(jp kraftcontroller/kraftcontroller '{.status.phase}/{.status.readyReplicas}')" = "RUNNING/3" ]; }
  until_true 180 running || die "KRaftController not RUNNING: $(jp kraftcontroller/kraftcontroller '{.status}')"
  kraft_cpu=$(cpu_ms)
  scrape
  kafka_reconciles_before=$(metric controller_runtime_reconcile_total kafka-controller)
  kafkas | k apply -f - >/dev/null
  # Done when every Kafka has its StatefulSet and a status, and the queue is empty.
  built() {
    [ "$(k get statefulsets -o name | grep -c '/kafka-')" = "$n" ] &&
      [ "$(k get kafka -o jsonpath='{range .items[*]}{.status.phase}{"\n"}{end}' | grep -c .)" = "$n" ] &&
      scrape && [ "$(metric workqueue_depth kafka-controller)" = 0 ]
  }
  until_true 600 built || die "the $n Kafka were not built: $(k get kafka -o jsonpath='{range .items[*]}{.metadata.name}={.status.phase} {end}' | head -c 600)"
  first_cpu=$(($(cpu_ms) - kraft_cpu))
  first_reconciles=$(($(metric controller_runtime_reconcile_total kafka-controller) - kafka_reconciles_before))
  first_rss=$(rss_kib)
  pending=$(k get pods -o jsonpath='{range .items[*]}{.metadata.name}={.status.phase}{"\n"}{end}' | grep '^kafka-' | grep -vc '=Pending$' || true)
  [ "$pending" = 0 ] || die "$pending Kafka pods are not Pending"
  stop_manager "$work/first.log"
  first_requests=$requests
fi

# The objects as they stand before the restart. Events count too, but not
# the Pods' own: the scheduler keeps updating those of the Pending pods.
versions() {
  {
    k get kafka,kraftcontroller,statefulsets,services,configmaps,secrets,pdb,pvc,serviceaccounts \
      -o jsonpath='{range .items[*]}{.kind}/{.metadata.name}={.metadata.resourceVersion}{"\n"}{end}'
    k get events -o jsonpath='{range .items[*]}{.involvedObject.kind} {.kind}/{.metadata.name}={.metadata.resourceVersion}{"\n"}{end}' |
      awk '$1 != "Pod" {print $2}'
  } | sort
}
# The control plane may still be at work on them (volume binding moves the
# claims' versions a while after their creation): the snapshot is taken once
# two of them, two seconds apart, agree, so what the restart finds moved is
# the restart's doing.
versions >"$work/before"
for ((i = 0; i < 30; i++)); do
  sleep 2
  versions >"$work/before.next"
  cmp -s "$work/before" "$work/before.next" && break
  mv "$work/before.next" "$work/before"
done
rm -f "$work/before.next"

# The restart: the unchanged pass. restart_pass LABEL MANAGER LOG makes one
# and prints its figures; the objects must not move.
failed=0
restart_pass() {
  local label=$1 log=$3
  manager=$2
  start_manager "$log"
  # OSTREL_BENCH_PERF=FILE: a CPU profile of the run (perf, 4,000 samples a
  # second, from the start; the reconciles are the controllers' worker
  # threads: `perf report -i FILE --sort comm`; OSTREL_BENCH_PERF_ARGS adds
  # options, such as "--call-graph dwarf").
  local perf_pid=
  if [ -n "${OSTREL_BENCH_PERF:-}" ]; then
    perf record -q -F 4000 ${OSTREL_BENCH_PERF_ARGS:-} -p "$pid" -o "$OSTREL_BENCH_PERF" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  # The pass proper starts with the first Kafka reconcile, seen in the log
  # (its first line, "entering cluster scale workflow"; polled every 10 ms
  # from the file, which costs the manager nothing): from there on the CPU is
  # the reconciles' and what runs beside them, without the start-up and the
  # caches' first lists.
  started() { grep -c '"msg":"entering cluster scale workflow"' "$log" || true; }
  local i
  for ((i = 0; i < 30000; i++)); do [ "$(started)" -gt 0 ] && break; sleep 0.01; done
  local mid_cpu=$(cpu_us) mid_started=$(started)
  [ "$mid_started" -gt 0 ] || die "no Kafka reconcile within 300 s"
  # And at the start of the second half of the reconciles: the later part
  # alone, with the caches, code and allocator warm.
  local half=$((n / 2 + 1))
  for ((i = 0; i < 30000; i++)); do [ "$(started)" -ge "$half" ] && break; sleep 0.01; done
  local half_cpu=$(cpu_us) half_started=$(started)
  passed() {
    scrape || return 1
    [ "$(metric controller_runtime_reconcile_total kafka-controller)" -ge "$n" ] &&
      [ "$(metric controller_runtime_reconcile_total kraft-controller)" -ge 1 ] &&
      [ "$(metric workqueue_depth kafka-controller)" = 0 ] && [ "$(metric workqueue_depth kraft-controller)" = 0 ]
  }
  until_true 300 passed || die "no unchanged pass within 300 s ($(metric controller_runtime_reconcile_total kafka-controller) Kafka reconciles)"
  local pass_cpu=$(cpu_ms) pass_cpu_us=$(cpu_us)
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  local pass_reconciles=$(metric controller_runtime_reconcile_total kafka-controller)
  local pass_seconds=$(metric controller_runtime_reconcile_time_seconds_sum kafka-controller)
  local pass_rss=$(rss_kib) pass_hwm=$(hwm_kib)
  # The memory map at the end of the pass, for a look at where the resident
  # memory lies.
  cp "/proc/$pid/smaps" "${log%.log}.smaps" 2>/dev/null || true
  stop_manager "$log"
  local pass_requests=$requests
  versions >"$work/after"
  echo "$label: $pass_reconciles Kafka reconciles, $pass_cpu ms CPU for the whole run (start, caches, pass): $(awk -v c="$pass_cpu" -v k="$n" 'BEGIN {printf "%.2f", c / k}') ms per Kafka; reconcile time $(awk -v s="$pass_seconds" -v r="$pass_reconciles" 'BEGIN {printf "%.2f", s * 1000 / r}') ms each (wall)"
  # From the first reconcile on (the one running then counted whole).
  local rest=$((pass_reconciles - mid_started + 1))
  echo "$label: from the first Kafka reconcile on, $rest reconciles took $(awk -v c="$((pass_cpu_us - mid_cpu))" 'BEGIN {printf "%.1f", c / 1000}') ms CPU: $(awk -v c="$((pass_cpu_us - mid_cpu))" -v r="$rest" 'BEGIN {printf "%.2f", c / r / 1000}') ms per reconcile"
  rest=$((pass_reconciles - half_started + 1))
  echo "$label: from reconcile $half_started on, $rest reconciles took $(awk -v c="$((pass_cpu_us - half_cpu))" 'BEGIN {printf "%.1f", c / 1000}') ms CPU: $(awk -v c="$((pass_cpu_us - half_cpu))" -v r="$rest" 'BEGIN {printf "%.2f", c / r / 1000}') ms per reconcile"
  echo "$label: API requests $pass_requests"
  echo "$label: resident $((pass_rss / 1024)) MiB (peak $((pass_hwm / 1024)) MiB)"
  local changed
  changed=$(comm -3 "$work/before" "$work/after" | sed 's/^\t/after: /; /^after: /! s/^/before: /')
  if [ "$(writes "$pass_requests")" != 0 ]; then
    echo "FAIL: the unchanged pass of $label wrote: $pass_requests" >&2
    failed=1
  fi
  if [ -n "$changed" ]; then
    echo "FAIL: objects changed by the unchanged pass of $label:" >&2
    echo "$changed" >&2
    failed=1
    cp "$work/after" "$work/before"
  fi
}

echo "kafka: $n of 3 brokers, pods Pending; one KRaftController of 3 RUNNING"
if [ -z "$reuse" ]; then
  echo "first run: KRaftController to RUNNING $kraft_cpu ms CPU (start-up $first_start_cpu ms included)"
  echo "first run: $first_reconciles Kafka reconciles, $first_cpu ms CPU: $(awk -v c="$first_cpu" -v r="$first_reconciles" 'BEGIN {printf "%.2f", c / r}') ms per reconcile, $(awk -v c="$first_cpu" -v k="$n" 'BEGIN {printf "%.2f", c / k}') ms per Kafka"
  echo "first run: API requests $first_requests"
  echo "first run: resident $((first_rss / 1024)) MiB"
fi
# OSTREL_BENCH_BASELINE=path/to/manager: another manager (an earlier tree's)
# restarted in turn with this one over the same objects, for figures side by
# side under the same load; OSTREL_BENCH_ROUNDS restarts of each (default 1).
rounds=${OSTREL_BENCH_ROUNDS:-1}
this=$manager
for ((r = 1; r <= rounds; r++)); do
  restart_pass "unchanged pass${OSTREL_BENCH_BASELINE:+ (this tree, round $r)}" "$this" "$work/restart-$r.log"
  if [ -n "${OSTREL_BENCH_BASELINE:-}" ]; then
    restart_pass "unchanged pass (baseline, round $r)" "$OSTREL_BENCH_BASELINE" "$work/baseline-$r.log"
  fi
done
exit $failed
