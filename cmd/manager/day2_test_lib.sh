# Shared by the day-2 end-to-end scripts (sourced) that run the manager
# binary against the local control plane and the stateful REST stand-in of
# test/peers/rest_standin.py. Before sourcing set `ns` (a unique namespace)
# and `manager` (the binary); start_manager runs it under the operator's
# account (workloads_test_lib.sh). Skipped (77) without KUBECONFIG unless
# OSTREL_REQUIRE_CONTROLPLANE=1 or OSTREL_REQUIRE_KAFKA=1; failing without
# python3 under the same variables.
source "$(dirname "${BASH_SOURCE[0]}")/workloads_test_lib.sh"
command -v python3 >/dev/null || skip "python3 is not installed"
standin_py="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/test/peers/rest_standin.py"
standin_pids=()
day2_cleanup() {
  local p
  for p in "${standin_pids[@]}"; do kill "$p" 2>/dev/null; done
  cleanup
}
trap day2_cleanup EXIT
failed=()
pass() { echo "ok (${SECONDS}s): $*"; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); failed+=("$*"); }
check() { # check DESCRIPTION EXPECTED ACTUAL
  [ "$2" = "$3" ] && pass "$1" || fail "$1: expected '$2', got '$3'"
}

# standin VAR [ARGS...]: starts a stand-in and sets VAR to its URL.
standin() {
  local var=$1 file="$work/standin-$1.url"; shift
  python3 "$standin_py" --url-file "$file" "$@" 2>"$work/standin-$var.log" &
  standin_pids+=($!)
  until_true 10 test -s "$file" || { echo "the REST stand-in did not start: $(cat "$work/standin-$var.log")" >&2; exit 1; }
  printf -v "$var" '%s' "$(cat "$file")"
}
# sstate URL PYTHON-EXPRESSION: the expression's value over the stand-in's
# state `s` (printed as JSON unless a string).
sstate() {
  curl -sf "$1/_standin/state" | python3 -c '
import json, sys
s = json.load(sys.stdin)
try:
    v = eval(sys.argv[1])
except (KeyError, IndexError, TypeError):
    v = "<none>"
print(v if isinstance(v, str) else json.dumps(v, sort_keys=True))' "$2"
}
sstate_is() { [ "$(sstate "$1" "$2")" = "$3" ]; } # sstate_is URL EXPRESSION VALUE
# calls URL: the requests so far, "METHOD TARGET" a line; clear URL forgets them.
calls() {
  curl -sf "$1/_standin/requests" | python3 -c '
import json, sys
for r in json.load(sys.stdin): print(r["method"], r["target"])'
}
# body URL METHOD PATH: the body of the last such request.
body() {
  curl -sf "$1/_standin/requests" | python3 -c '
import json, sys
b = [r["body"] for r in json.load(sys.stdin) if r["method"] == sys.argv[1] and r["path"] == sys.argv[2]]
print(b[-1] if b else "")' "$2" "$3"
}
clear_calls() { curl -sf -X POST "$1/_standin/clear" >/dev/null; }
# fail_once URL METHOD PATH STATUS BODY: that request fails once.
fail_once() {
  curl -sf -X POST "$1/_standin/fail" -d "{\"method\":\"$2\",\"path\":\"$3\",\"status\":$4,\"body\":$5}" >/dev/null
}
is() { [ "$(jp "$1" "$2")" = "$3" ]; } # is OBJECT JSONPATH VALUE

start_manager() {
  k get namespace "$ns" >/dev/null 2>&1 || "$kubectl" create namespace "$ns" >/dev/null ||
    { echo "cannot create namespace $ns" >&2; exit 1; }
  operator_kubeconfig
  # Port 0: a port picked up front may be taken before the manager binds it.
  KUBECONFIG=$operator_kubeconfig OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:0 \
    "$manager" --metrics-addr 0 --namespaces "$ns" >"$work/manager.out" 2>"$work/manager.log" &
  pid=$!
}
# finish: stops the manager (exit 0 expected), checks that the API server
# refused none of its requests and prints the summary; the script's exit
# status.
finish() {
  kill -TERM "$pid"; wait "$pid"; local rc=$?; pid=
  check "manager stops with 0" 0 "$rc"
  check "no request of the manager forbidden" "" "$(forbidden "$work/manager.log")"
  echo "$failures failure(s)"
  if [ "$failures" != 0 ]; then
    echo "the manager's last errors:"
    grep -E 'ERROR|WARN' "$work/manager.log" | tail -8 | cut -c1-400
    printf 'FAILED: %s\n' "${failed[@]}"
  fi
  [ "$failures" = 0 ]
}
