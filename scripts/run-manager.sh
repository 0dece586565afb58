#!/usr/bin/env bash
# Runs the manager against the local control plane: installs what is missing,
# starts the control plane, builds `manager` (release tree), starts it, shows
# that it is up (probes, metrics, the start record) and keeps it running in the
# foreground; Ctrl-C stops it cleanly. Extra arguments go to the manager.
#   OSTREL_HEALTH_PROBE_BIND_ADDRESS  probe address (default ":8080")
#   RUN_MANAGER_METRICS_ADDR          metrics address (default ":7778")
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
bash scripts/setup.sh
eval "$(bash test/controlplane/start.sh --env)"
bash scripts/build.sh release manager
manager=build/release/cmd/manager/manager
probe=${OSTREL_HEALTH_PROBE_BIND_ADDRESS:-:8080}
metrics=${RUN_MANAGER_METRICS_ADDR:-:7778}
export OSTREL_HEALTH_PROBE_BIND_ADDRESS=$probe
log=$(mktemp /tmp/ostrel-manager.XXXXXX.log)

# The manager runs in a process group of its own (job control on), so a
# Ctrl-C reaches only this script, which passes exactly one SIGINT on: a second
# signal would make the manager end at once with exit code 1. Its log goes to a
# file that is shown as it grows, so nothing else can break its stderr.
set -m
"$manager" --metrics-addr "$metrics" "$@" 2>"$log" &
pid=$!
tail -n +1 -f "$log" >&2 &
tailpid=$!
set +m
stopping=0
stop() { [ $stopping = 1 ] && return; stopping=1; kill -INT "$pid" 2>/dev/null || true; }
trap stop INT TERM

url() { local a=$1; [[ $a == :* ]] && a="127.0.0.1$a"; echo "http://$a$2"; }
for _ in $(seq 1 100); do
  grep -q "Starting Ostrel Operator" "$log" && curl -sf "$(url "$probe" /readyz)" >/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
{
  echo
  echo "== run-manager: manager pid $pid, log $log"
  echo "== start record: $(grep -m1 "Starting Ostrel Operator" "$log" || echo missing)"
  echo "== $(url "$probe" /healthz): $(curl -s "$(url "$probe" /healthz)")"
  echo "== $(url "$probe" /readyz): $(curl -s "$(url "$probe" /readyz)")"
  if [ "$metrics" != 0 ]; then
    echo "== $(url "$metrics" /metrics): HTTP $(curl -s -o /dev/null -w "%{http_code}" "$(url "$metrics" /metrics)")"
  fi
  echo "== Ctrl-C stops the manager"
} >&2
set +e
wait "$pid"; rc=$?
# A Ctrl-C interrupts the first wait; wait again for the manager's own exit.
if kill -0 "$pid" 2>/dev/null; then wait "$pid"; rc=$?; fi
sleep 0.2; kill "$tailpid" 2>/dev/null || true
echo "== run-manager: manager exited with $rc" >&2
exit $rc
