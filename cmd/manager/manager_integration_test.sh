#!/usr/bin/env bash
# The manager binary against the local control plane: flags and exit codes,
# both log forms, metrics and probes, the Route probe, leader election with two
# replicas, and the stop on SIGTERM. Skipped (77) without KUBECONFIG unless
# OSTREL_REQUIRE_CONTROLPLANE=1.
set -uo pipefail
manager=${1:?usage: manager_integration_test.sh <manager binary>}
if [ -z "${KUBECONFIG:-}" ]; then
  if [ "${OSTREL_REQUIRE_CONTROLPLANE:-}" = 1 ]; then echo "KUBECONFIG is not set" >&2; exit 1; fi
  echo "KUBECONFIG is not set; skipped"; exit 77
fi
kubectl=${OSTREL_CONTROLPLANE_KUBECTL:-kubectl}
delete_namespace="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/test/controlplane/delete-namespace.sh"
work=$(mktemp -d)
pids=()
namespaces=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  bash "$delete_namespace" "${namespaces[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# waitfor FILE TEXT [SECONDS]
waitfor() {
  local i
  for ((i = 0; i < ${3:-20} * 10; i++)); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
# start NAME ARGS...: runs the manager in the background with free probe and
# metrics ports; sets $pid, $probe, $metrics and the log file $work/NAME.log.
start() {
  local name=$1; shift
  probe=$(freeport); metrics=$(freeport)
  # Each manager watches a namespace of its own unless told otherwise, so it never
  # reconciles what other tests create on the shared control plane.
  local scope=()
  case " $* " in *" --namespaces "*) ;; *) scope=(--namespaces "mgr-test-$$") ;; esac
  OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:$probe "$manager" --metrics-addr "127.0.0.1:$metrics" "${scope[@]}" "$@" \
    >"$work/$name.out" 2>"$work/$name.log" &
  pid=$!
  pids+=("$pid")
}

# Flags and exit codes.
"$manager" -h 2>"$work/help.log"; rc=$?
[ $rc = 0 ] && grep -q 'The address the metric endpoint binds to. (default ":7778")' "$work/help.log" \
  && pass "-h prints the usage, exit 0" || fail "-h: rc=$rc"
"$manager" --no-such-flag 2>"$work/bad.log"; rc=$?
[ $rc = 2 ] && grep -q "flag provided but not defined: -no-such-flag" "$work/bad.log" && grep -q "Usage of" "$work/bad.log" \
  && pass "unknown flag: error and usage, exit 2" || fail "unknown flag: rc=$rc"
"$manager" -debug=maybe 2>"$work/badbool.log"; rc=$?
[ $rc = 2 ] && pass "bad boolean, exit 2" || fail "bad boolean: rc=$rc"
KUBECONFIG=$work/missing "$manager" 2>"$work/nocfg.log"; rc=$?
[ $rc = 1 ] && grep -q "failed to configure rest-client" "$work/nocfg.log" \
  && pass "no client configuration: exit 1" || fail "no client configuration: rc=$rc"
[ "$(grep -A1 'failed to configure rest-client' "$work/nocfg.log" | wc -l)" -ge 2 ] \
  && pass "debug form: stack trace after an error" || fail "debug form: no stack trace"
KUBECONFIG=$work/missing "$manager" -debug=false 2>"$work/nocfg-prod.log"
[ "$(wc -l <"$work/nocfg-prod.log")" = 1 ] && grep -q '^{"level":"ERROR",.*"msg":"failed to configure rest-client","error":' "$work/nocfg-prod.log" \
  && ! grep -q stacktrace "$work/nocfg-prod.log" && pass "production form: error without stack trace" \
  || fail "production error record: $(cat "$work/nocfg-prod.log")"
"$manager" --enable-leader-election 2>"$work/le.log" </dev/null; rc=$?
[ $rc = 1 ] && grep -q "failed to start the manager" "$work/le.log" \
  && grep -q "unable to find leader election namespace: not running in-cluster, please specify LeaderElectionNamespace" "$work/le.log" \
  && pass "leader election outside a cluster: exit 1" || fail "leader election outside a cluster: rc=$rc"

OPERATOR_TELEMETRY_ENABLED=true "$manager" 2>"$work/tel.log"; rc=$?
[ $rc = 1 ] && grep -q "failed to load ostrel telemetry secret" "$work/tel.log" \
  && pass "telemetry settings missing: exit 1" || fail "telemetry settings: rc=$rc"
mkdir -p "$work/tel" && echo "api.key=k" >"$work/tel/telemetry.txt"
OPERATOR_TELEMETRY_ENABLED=true OSTREL_TELEMETRY_DIRECTORY_PATH=$work/tel "$manager" 2>"$work/tel2.log"; rc=$?
[ $rc = 1 ] && grep -q "failed to initialize operator telemetry" "$work/tel2.log" && grep -q 'missing `api.secret`' "$work/tel2.log" \
  && pass "telemetry instruments: exit 1" || fail "telemetry instruments: rc=$rc"

# Debug form: console lines, debug records, probes and metrics, SIGTERM -> 0.
start debug
if waitfor "$work/debug.log" "Starting Ostrel Operator" && waitfor "$work/debug.log" "Starting metrics server"; then
  grep -P '^\S+\tINFO\tsetup\tmanager/setup\.cc:\d+\tStarting Ostrel Operator\t\{"version":"v\d+\.\d+\.\d+","build_time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","kubernetes_version":"v' "$work/debug.log" >/dev/null \
    && pass "debug form: start message" || fail "debug form: start message: $(grep Starting "$work/debug.log")"
  grep -q "OpenShift route API does not exist" "$work/debug.log" && pass "route probe: API missing" || fail "route probe record"
  waitfor "$work/debug.log" "PPROF started" 5 && pass "debug form: PPROF started" || fail "no PPROF started"
  grep -q '"FIPS mode":false' "$work/debug.log" && grep -q "KRaftClusterIdRecovery is not enabled" "$work/debug.log" \
    && pass "FIPS and KRaft switches logged" || fail "FIPS/KRaft records"
  [ "$(curl -s "http://127.0.0.1:$probe/healthz")" = ok ] && [ "$(curl -s "http://127.0.0.1:$probe/readyz")" = ok ] \
    && pass "probes answer" || fail "probes"
  # The metrics server may start listening a moment after its start record.
  for ((i = 0; i < 50; i++)); do
    counts=$(curl -s "http://127.0.0.1:$metrics/metrics" | grep -E '^example_ostrel_tamber_ostrel_operator_(liveness|readiness)_probe_count_total ')
    [ -n "$counts" ] && break
    sleep 0.1
  done
  grep -q '^example_ostrel_tamber_ostrel_operator_liveness_probe_count_total 1$' <<<"$counts" \
    && grep -q '^example_ostrel_tamber_ostrel_operator_readiness_probe_count_total 1$' <<<"$counts" \
    && pass "metrics answer with the probe counters" || fail "metrics: probe counters: ${counts:-no answer on port $metrics}"
  kill -TERM "$pid"; wait "$pid"; rc=$?
  [ $rc = 0 ] && pass "SIGTERM: exit 0" || fail "SIGTERM: rc=$rc"
else
  fail "debug form did not start: $(tail -5 "$work/debug.log")"
fi

# Production form: JSON in key order, no debug records; "0" switches metrics off.
start prod -debug=false --metrics-addr 0 --namespaces a,b
if waitfor "$work/prod.log" "Starting Ostrel Operator"; then
  line=$(grep "Starting Ostrel Operator" "$work/prod.log")
  echo "$line" | grep -P '^\{"level":"INFO","time":"[^"]+","name":"setup","caller":"manager/setup\.cc:\d+","msg":"Starting Ostrel Operator","version":"v[\d.]+","build_time":"[^"]+","kubernetes_version":"v[^"]+"\}$' >/dev/null \
    && pass "production form: JSON start message" || fail "production form: $line"
  sleep 0.5
  ! grep -qE "PPROF started|OpenShift route API|Starting server" "$work/prod.log" \
    && pass "production form: no debug or runtime records" || fail "production form: unexpected records"
  ! grep -q "Starting metrics server" "$work/prod.log" && pass "metrics-addr 0: no endpoint" || fail "metrics-addr 0"
  curl -s "http://127.0.0.1:$probe/healthz" | grep -q ok && pass "production form: probes" || fail "production probes"
  kill -INT "$pid"; wait "$pid"; rc=$?
  [ $rc = 0 ] && pass "SIGINT: exit 0" || fail "SIGINT: rc=$rc"
else
  fail "production form did not start: $(tail -5 "$work/prod.log")"
fi

# Port 6060 taken: the profiling task ends silently, the manager runs on.
python3 -c 'import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try: s.bind(("0.0.0.0", 6060)); s.listen(); print("port 6060 held", flush=True)
except OSError: print("port 6060 taken already", flush=True)
time.sleep(30)' >"$work/holder.out" &
holder=$!; pids+=("$holder")
waitfor "$work/holder.out" "port 6060" || fail "the holder of port 6060 did not start"
start pprof
if waitfor "$work/pprof.log" "Starting metrics server"; then
  sleep 0.5
  kill -0 "$pid" && [ "$(curl -s "http://127.0.0.1:$probe/healthz")" = ok ] \
    && ! grep -qi "6060.*\(error\|fail\)" "$work/pprof.log" && pass "port 6060 taken: runs on silently" \
    || fail "port 6060 taken"
  kill -TERM "$pid"; wait "$pid"
else
  fail "manager with port 6060 taken did not start"
fi
kill "$holder" 2>/dev/null

# A second signal ends the process at once with 1: both are made pending
# while the process is stopped, so the second arrives before the stop is done.
start twice
if waitfor "$work/twice.log" "Starting Ostrel Operator"; then
  kill -STOP "$pid"; kill -INT "$pid"; kill -TERM "$pid"; kill -CONT "$pid"; wait "$pid"; rc=$?
  [ $rc = 1 ] && ! grep -q "Wait completed" "$work/twice.log" && pass "two signals: exit 1 at once" \
    || fail "two signals: rc=$rc"
fi

# Leader election: one of two replicas takes the Lease, the other after the first is killed.
ns="manager-it-$RANDOM$RANDOM"
namespaces+=("$ns")
"$kubectl" create namespace "$ns" >/dev/null
echo "$ns" >"$work/namespace"
export OSTREL_SERVICE_ACCOUNT_NAMESPACE_FILE=$work/namespace
start r1 --enable-leader-election; p1=$pid; m1=$metrics
waitfor "$work/r1.log" "successfully acquired lease" 30 && pass "first replica leads" || fail "first replica did not lead"
start r2 --enable-leader-election; p2=$pid; m2=$metrics
waitfor "$work/r2.log" "attempting to acquire leader lease" 20
# The second replica publishes its status once its first attempt is over.
# The page is read whole first: under pipefail, grep -q ending before curl has
# written it all would fail the pipe.
leader_status() {
  local page
  page=$(curl -s "http://127.0.0.1:$1/metrics") &&
    grep -qF "leader_election_master_status{name=\"ostrel-operator-leader-election-lock\"} $2" <<<"$page"
}
status_ok=false
for _ in $(seq 1 30); do
  if leader_status "$m1" 1 && leader_status "$m2" 0; then status_ok=true; break; fi
  sleep 0.5
done
$status_ok && pass "status metric: 1 on the leader, 0 on the other" || fail "leader status metric"
! grep -q "successfully acquired lease" "$work/r2.log" && pass "second replica waits" || fail "two leaders"
holder=$("$kubectl" -n "$ns" get lease ostrel-operator-leader-election-lock -o jsonpath='{.spec.holderIdentity}')
[[ $holder == "$(hostname)_"* ]] && pass "holder identity $holder" || fail "holder identity $holder"
kill -9 "$p1"; wait "$p1" 2>/dev/null
waitfor "$work/r2.log" "successfully acquired lease" 40 && pass "second replica takes over" || fail "no take-over"
kill -TERM "$p2"; wait "$p2"; rc=$?
[ $rc = 0 ] && pass "leader stops on SIGTERM with 0" || fail "leader SIGTERM: rc=$rc"
holder2=$("$kubectl" -n "$ns" get lease ostrel-operator-leader-election-lock -o jsonpath='{.spec.holderIdentity}')
[ "$holder2" != "$holder" ] && [ -n "$holder2" ] && pass "Lease kept by the stopped leader (not released)" \
  || fail "Lease after stop: $holder2"
"$kubectl" delete namespace "$ns" --wait=false >/dev/null 2>&1

# Losing the Lease ends the manager with "leader election lost" and exit 1.
ns2="manager-it-$RANDOM$RANDOM"
namespaces+=("$ns2")
"$kubectl" create namespace "$ns2" >/dev/null
echo "$ns2" >"$work/namespace"
start r3 --enable-leader-election; p3=$pid
if waitfor "$work/r3.log" "successfully acquired lease" 30; then
  now=$(date -u +%Y-%m-%dT%H:%M:%S.000000Z)
  "$kubectl" -n "$ns2" patch lease ostrel-operator-leader-election-lock --type merge \
    -p "{\"spec\":{\"holderIdentity\":\"intruder\",\"renewTime\":\"$now\"}}" >/dev/null
  for _ in $(seq 1 300); do kill -0 "$p3" 2>/dev/null || break; sleep 0.1; done
  wait "$p3"; rc=$?
  [ $rc = 1 ] && grep -q "failed to start the signal handler.*leader election lost" "$work/r3.log" \
    && pass "lost Lease: exit 1" || fail "lost Lease: rc=$rc $(tail -2 "$work/r3.log")"
else
  fail "third replica did not lead"
fi
"$kubectl" delete namespace "$ns2" --wait=false >/dev/null 2>&1

echo "$failures failure(s)"
[ $failures = 0 ]
