#!/usr/bin/env bash
# Stops the local control plane that start.sh started (the hollow node, the
# scheduler and the controller manager first, then kube-apiserver, then etcd).
# Does nothing when nothing runs. Certificates and logs stay in the state
# directory; the next start.sh begins with an empty etcd.
#
#   bash test/controlplane/stop.sh              everything
#   bash test/controlplane/stop.sh --apiserver  only kube-apiserver: etcd and
#                                               the others keep running, and the
#                                               next start.sh starts it again on
#                                               its port over the same etcd
set -euo pipefail

only_apiserver=0
for arg in "$@"; do
  case "$arg" in
    --apiserver) only_apiserver=1 ;;
    -h|--help) sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "stop.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

state=${OSTREL_CONTROLPLANE_DIR:-/tmp/ostrel-controlplane-$(id -u)}
say() { echo "controlplane: $*" >&2; }

[ -d "$state" ] || { say "nothing to stop (no $state)"; exit 0; }

exec 9>"$state/lock"
flock -w 600 9 || { echo "controlplane: error: another start.sh or stop.sh holds $state/lock" >&2; exit 1; }

# Only a pid whose command line names this state directory is ours; a stale
# pid file must not make us signal an unrelated process.
stop_server() {
  local name=$1 pidfile=$state/$1.pid pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] &&
     tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qF -- "$state/"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      [ -d "/proc/$pid" ] || break
      sleep 0.1
    done
    if [ -d "/proc/$pid" ]; then
      say "$name (pid $pid) ignored SIGTERM for 10s; killing it"
      kill -9 "$pid" 2>/dev/null || true
    fi
    say "stopped $name (pid $pid)"
  fi
  rm -f "$pidfile"
}

if [ "$only_apiserver" = 1 ]; then
  stop_server kube-apiserver
  exit 0
fi
for pidfile in "$state"/hollow-node-*.pid; do
  [ -e "$pidfile" ] && stop_server "$(basename "$pidfile" .pid)"
done
stop_server hollow-node
stop_server kube-scheduler
stop_server kube-controller-manager
stop_server kube-apiserver
stop_server etcd
rm -f "$state/ports"
