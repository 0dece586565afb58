#!/usr/bin/env bash
# Figures of the controller runtime (not a timed test): the manager's resident
# memory when idle, the runtime's memory with N cached ConfigMaps, and the test
# controller's reconciles per second. Release build, local control plane.
#   bash scripts/bench-runtime.sh [N=1000]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
n=${1:-1000}
eval "$(bash test/controlplane/start.sh --env)"
bash scripts/build.sh release manager ctrl_runtime_bench >/dev/null
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
log=$(mktemp)
OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:$(port) build/release/cmd/manager/manager -debug=false \
  --metrics-addr "127.0.0.1:$(port)" 2>"$log" &
pid=$!
for _ in $(seq 1 100); do grep -q "Starting Ostrel Operator" "$log" && break; sleep 0.1; done
sleep 2
echo "manager_idle_rss_kib: $(awk '/VmRSS/ {print $2}' /proc/$pid/status)"
kill -TERM $pid; wait $pid || true
rm -f "$log"
build/release/platform/ctrl/ctrl_runtime_bench "$n"
