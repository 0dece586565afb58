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
# until_true SECONDS COMMAND...: polls COMMAND until it holds: every 0.2 s at
# first, then less often, from the fifth second on once a second, so that a
# long wait does not spend a processor on kubectl runs (each takes 50 ms and
# more of one). It gives up after twice SECONDS: a poll takes time of its own
# on a loaded machine, and the count of polls at 0.2 s this replaces lasted
# about that long there.
until_true() {
  local limit=$1 i=0 end
  local delays=(0.2 0.2 0.2 0.2 0.2 0.3 0.3 0.5 0.5 0.7 0.7)
  shift
  end=$((SECONDS + 2 * limit))
  while true; do
    "$@" && return 0
    ((SECONDS < end)) || return 1
    sleep "${delays[i]:-1}"
    i=$((i + 1))
  done
}
# until_true_fast SECONDS COMMAND...: polls a cheap COMMAND every 0.2 s
# throughout, for a point a test acts at (a fault injected as a roll reaches
# a stage): SECONDS * 5 polls.
until_true_fast() {
  local limit=$1 i; shift
  for ((i = 0; i < limit * 5; i++)); do "$@" && return 0; sleep 0.2; done
  return 1
}
gone() { ! k get "$1" >/dev/null 2>&1; }

# The manager runs as the operator runs in a cluster: under a ServiceAccount
# bound to the ClusterRole of config/rbac, here a copy of both named after
# the test's namespace and owned by it, so that they go with it. The test's
# own kubectl calls keep KUBECONFIG. OSTREL_MANAGER_KUBECONFIG, when set,
# names the manager's kubeconfig instead (the admin's, say, to tell a missing
# rule from another fault).
# operator_kubeconfig: sets `operator_kubeconfig` to a kubeconfig holding the
# account's token, once the API server grants it the role; the namespace must
# exist.
operator_kubeconfig() {
  if [ -n "${OSTREL_MANAGER_KUBECONFIG:-}" ]; then operator_kubeconfig=$OSTREL_MANAGER_KUBECONFIG; return; fi
  local repo overlay=$work/rbac account=ostrel-operator-$ns uid token
  repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  uid=$("$kubectl" get namespace "$ns" -o jsonpath='{.metadata.uid}') || { echo "no namespace $ns" >&2; exit 1; }
  mkdir -p "$overlay"
  local kind patches=
  for kind in ClusterRole ClusterRoleBinding; do
    patches+="
  - target: {kind: $kind}
    patch: |-
      - {op: add, path: /metadata/ownerReferences, value: [{apiVersion: v1, kind: Namespace, name: $ns, uid: $uid}]}"
  done
  cat >"$overlay/kustomization.yaml" <<EOF
namespace: $ns
nameSuffix: -$ns
resources: [$(realpath --relative-to="$overlay" "$repo/config/rbac")]
patches:$patches
EOF
  # The copy may write the webhook configuration of the test's namespace, as
  # config/default's role may write the install's.
  "$kubectl" kustomize "$overlay" >"$overlay/role.yaml" || { echo "cannot render the operator's role" >&2; exit 1; }
  sed -i "s/ostrel-operator-ostrel\.webhook\./ostrel-operator-$ns.webhook./" "$overlay/role.yaml"
  grep -qF "ostrel-operator-$ns.webhook.platform.ostrel.example" "$overlay/role.yaml" ||
    { echo "the operator's role names no webhook configuration" >&2; exit 1; }
  "$kubectl" apply -f "$overlay/role.yaml" >/dev/null || { echo "cannot apply the operator's role" >&2; exit 1; }
  token=$("$kubectl" -n "$ns" create token "$account" --duration=24h) || { echo "no token for $account" >&2; exit 1; }
  operator_kubeconfig=$work/operator.kubeconfig
  token_kubeconfig "$token" "$operator_kubeconfig"
  # The authorizer learns of a new binding a moment after it is stored.
  granted() { [ "$("$kubectl" --kubeconfig "$operator_kubeconfig" auth can-i list secrets -n "$ns" 2>/dev/null)" = yes ]; }
  until_true 30 granted || { echo "the operator's account is not granted its role" >&2; exit 1; }
}
# token_kubeconfig TOKEN FILE: writes FILE, the kubeconfig's server with the
# bearer token TOKEN as its user.
token_kubeconfig() {
  "$kubectl" config view --minify --raw -o json | python3 -c '
import json, sys
c = json.load(sys.stdin)
c["users"][0]["user"] = {"token": sys.argv[1]}
print(json.dumps(c))' "$1" >"$2"
}
# forbidden LOG...: the API server's refusals of the operator's account (its
# authorizer's words) in the manager's logs, one a line.
forbidden() { grep -ohE 'forbidden: User [^ ]*system:serviceaccount:[^ ]* cannot [a-z]+ resource [^ ]+( in API group [^ ]+)?' "$@" | tr -d '\\"' | sort -u; }
