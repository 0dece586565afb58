# Shared by the manager's end-to-end scripts (sourced). Before sourcing set
# `ns` (a unique namespace); after it, set `pid` to the manager's process id.
# skip MESSAGE: exit 77, or fail under OSTREL_REQUIRE_CONTROLPLANE=1 or
# OSTREL_REQUIRE_KAFKA=1.
skip() {
  if [ "${OSTREL_REQUIRE_CONTROLPLANE:-}" = 1 ] || [ "${OSTREL_REQUIRE_KAFKA:-}" = 1 ]; then echo "$1" >&2; exit 1; fi
  echo "$1; skipped"; exit 77
}
[ -n "${KUBECONFIG:-}" ] || skip "KUBECONFIG is not set"
kubectl=${OSTREL_CONTROLPLANE_KUBECTL:-kubectl}
delete_namespace="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/test/controlplane/delete-namespace.sh"
work=$(mktemp -d)
pid=
# stop_descendants [PID]: ends every process the script (or PID) started that
# still runs, however it was started: a watch behind a function or a pipeline
# is a grandchild that killing the job's own process id leaves behind.
stop_descendants() {
  local c
  for c in $(pgrep -P "${1:-$$}" 2>/dev/null); do
    stop_descendants "$c"
    kill "$c" 2>/dev/null
  done
  return 0
}
# The namespace goes with everything in it, finalizers included, also when the
# test stopped half-way.
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
  stop_descendants
  bash "$delete_namespace" "$ns"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
check() { # check DESCRIPTION EXPECTED ACTUAL
  [ "$2" = "$3" ] && pass "$1" || fail "$1: expected '$2', got '$3'"
}
k() { "$kubectl" -n "$ns" "$@"; }
jp() { k get "$1" -o jsonpath="$2" 2>/dev/null; } # jp OBJECT JSONPATH
# until_true SECONDS COMMAND...: polls COMMAND every 0.2 s.
until_true() {
  local limit=$1 i; shift
  for ((i = 0; i < limit * 5; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}
gone() { ! k get "$1" >/dev/null 2>&1; }
