#!/usr/bin/env bash
# The install manifests on the local control plane: config/default applied
# (its webhooks confined to the install's namespace, as this API server
# serves every other test too, and the CRDs with the field manager the
# control plane's start uses, so that no second owner of their fields stays
# behind), the user's own command accepted in a server-side dry run, a copy
# for another namespace rendered (the role's webhook right follows it), the
# Deployment's pod ready on the hollow node, the ServiceAccount's rights
# against a table of what it must and must not do, every kind the role lets
# it list and write readable by name, and the manager run
# locally with that account's token and the Deployment's settings: it takes
# the Lease, writes the CA bundle of the four webhooks, reads its Deployment
# for the telemetry export, and no request is refused. The reconcilers' rights
# are proven by the other end-to-end scripts, which run the manager under a
# copy of the same role (workloads_test_lib.sh). Everything but the CRDs is
# deleted at the end.
# Skipped (77) without KUBECONFIG unless OSTREL_REQUIRE_CONTROLPLANE=1.
set -uo pipefail
manager=${1:?usage: manager_install_integration_test.sh <manager binary>}
ns=ostrel
source "$(dirname "${BASH_SOURCE[0]}")/workloads_test_lib.sh"
command -v openssl >/dev/null || skip "openssl is not installed"
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
account=system:serviceaccount:$ns:ostrel-operator
cfgname=ostrel-operator-$ns.webhook.platform.ostrel.example
install_cleanup() {
  cleanup
  "$kubectl" delete clusterrolebinding/ostrel-operator clusterrole/ostrel-operator "validatingwebhookconfiguration/$cfgname" \
    --ignore-not-found --wait=false >/dev/null 2>&1
}
trap install_cleanup EXIT

# config/default, its webhooks called only for this namespace.
mkdir -p "$work/install"
selector=
for i in 0 1 2 3; do
  selector+="
      - {op: add, path: /webhooks/$i/namespaceSelector, value: {matchLabels: {kubernetes.io/metadata.name: $ns}}}"
done
cat >"$work/install/kustomization.yaml" <<EOF
resources: [$(realpath --relative-to="$work/install" "$repo/config/default")]
patches:
  - target: {kind: ValidatingWebhookConfiguration}
    patch: |-$selector
EOF
"$kubectl" apply --server-side --force-conflicts --field-manager=ostrel-controlplane -k "$work/install" \
  >"$work/apply.out" 2>&1 && pass "config/default applied" || fail "apply: $(cat "$work/apply.out")"
"$kubectl" apply -k "$repo/config/default" --dry-run=server >"$work/dry.out" 2>&1 &&
  pass "kubectl apply -k config/default accepted (server dry run)" || fail "dry run: $(grep -v '^Warning' "$work/dry.out")"
# Another namespace, as config/README.md tells: the namespace, the Namespace
# object and the webhook configuration's name changed; the role's right to
# the configuration follows its name, and a rule that names objects of its
# own (here the Lease) keeps them.
cp -r "$repo/config" "$work/other"
sed -i 's/^namespace: ostrel$/namespace: team-b/' "$work/other/default/kustomization.yaml"
sed -i 's/^  name: ostrel$/  name: team-b/' "$work/other/default/namespace.yaml"
sed -i 's/^  name: ostrel-operator-ostrel\.webhook\./  name: ostrel-operator-team-b.webhook./' \
  "$work/other/webhook/validating-webhook-configuration.yaml"
sed -i 's/^    resources: \[leases\]$/&\n    resourceNames: [ostrel-operator-leader-election-lock]/' \
  "$work/other/rbac/role.yaml"
"$kubectl" kustomize "$work/other/default" >"$work/other.yaml" 2>&1 || fail "render: $(cat "$work/other.yaml")"
# configuration=NAME, and RESOURCES=NAMES for each rule of the role with resourceNames.
check "another namespace: the configuration's name and the role's resourceNames" \
  "configuration=ostrel-operator-team-b.webhook.platform.ostrel.example
leases=ostrel-operator-leader-election-lock
validatingwebhookconfigurations=ostrel-operator-team-b.webhook.platform.ostrel.example" \
  "$(awk 'function rule() { if (names != "") print res "=" names; res = names = "" }
          /^kind: ValidatingWebhookConfiguration$/ { c = 1 } c && /^  name: / { print "configuration=" $2; c = 0 }
          /^kind: ClusterRole$/ { role = 1 } /^---$/ { rule(); role = 0 } END { rule() }
          role && /^- / { rule() }
          role && /^(- |  )?[A-Za-z]+:$/ { key = $NF }
          role && /^  - / { if (key == "resources:") res = res (res == "" ? "" : ",") $2
                            if (key == "resourceNames:") names = names (names == "" ? "" : ",") $2 }' \
     "$work/other.yaml" | sort)"
for o in serviceaccount/ostrel-operator deployment/ostrel-operator service/ostrel-operator; do
  k get "$o" >/dev/null 2>&1 && pass "$o" || fail "$o missing"
done
for o in clusterrole/ostrel-operator clusterrolebinding/ostrel-operator "validatingwebhookconfiguration/$cfgname" \
  crd/kafkas.platform.ostrel.example; do
  "$kubectl" get "$o" >/dev/null 2>&1 && pass "$o" || fail "$o missing"
done

# The webhook's certificate for the Service's name, as the Deployment
# mounts it; the hollow node then runs its pod (no process runs in it).
mkdir -m 0700 "$work/certs"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=install-it-ca -keyout "$work/ca.key" \
  -out "$work/certs/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=ostrel-operator.$ns.svc" -keyout "$work/certs/tls.key" \
  -out "$work/tls.csr" 2>/dev/null
printf 'subjectAltName=DNS:ostrel-operator.%s.svc,IP:127.0.0.1\n' "$ns" >"$work/san.ext"
openssl x509 -req -in "$work/tls.csr" -CA "$work/certs/ca.crt" -CAkey "$work/ca.key" -set_serial 1 -days 2 \
  -extfile "$work/san.ext" -out "$work/certs/tls.crt" 2>/dev/null
k create secret generic ostrel-operator-webhook-tls --from-file="$work/certs" >/dev/null
k rollout status deployment/ostrel-operator --timeout=120s >/dev/null 2>&1 && pass "the Deployment's pod is ready" ||
  fail "Deployment: $(k get pods -o jsonpath='{range .items[*]}{.metadata.name} {.status.phase} {.status.conditions[*].reason}{"\n"}{end}')"

# The account's rights: rules it must hold (resource, then verbs), and
# rights it must not (verb, resource, subresource).
# The authorizer learns of the binding a moment after it is stored.
bound() { [ "$("$kubectl" auth can-i get leases.coordination.k8s.io --as="$account" -n "$ns" 2>/dev/null)" = yes ]; }
until_true 30 bound || fail "the binding is not in force"
"$kubectl" auth can-i --list --as="$account" >"$work/rights" 2>&1 || fail "can-i --list: $(cat "$work/rights")"
# verbs RESOURCE: the verbs the listing grants on RESOURCE ("pods", "leases.coordination.k8s.io").
verbs() { awk -v r="$1" '$1 == r { sub(/^.*\[/, ""); sub(/\]$/, ""); print; exit }' "$work/rights"; }
before=$failures
while read -r resource want; do
  got=" $(verbs "$resource") "
  for v in $want; do
    [[ "$got" == *" $v "* ]] || fail "$account may not $v $resource (has:$got)"
  done
done <<'EOF'
leases.coordination.k8s.io get create update
events create patch
validatingwebhookconfigurations.admissionregistration.k8s.io get update
deployments.apps get
kafkas.platform.ostrel.example get list watch update patch
kafkas.platform.ostrel.example/status update
kafkatopics.platform.ostrel.example get create update patch
ostrelrolebindings.platform.ostrel.example get create update patch delete
connectors.platform.ostrel.example get update patch delete
kraftmigrationjobs.platform.ostrel.example get update patch
statefulsets.apps get list watch create update patch
statefulsets.apps/status patch
pods get list watch delete
secrets get list watch create update patch delete
persistentvolumes get list watch update
EOF
[ "$failures" = "$before" ] && pass "granted: every right of the table"
# A write that meets a version conflict reads the object again by name from
# the API server, so every kind the role lets the manager list and update or
# patch it also lets it get (list reads them all already). Over the role as
# stored, so that a kind added later is held to it too; rules that name their
# objects grant no list and are left out.
check "every kind listed and updated or patched may be read by name" "" \
  "$("$kubectl" get clusterrole/ostrel-operator -o json | python3 -c '
import json, sys
verbs = {}
for rule in json.load(sys.stdin)["rules"]:
    if rule.get("resourceNames"):
        continue
    for group in rule.get("apiGroups", []):
        for resource in rule.get("resources", []):
            verbs.setdefault((group, resource), set()).update(rule.get("verbs", []))
print(" ".join(resource + ("." + group if group else "") for (group, resource), v in sorted(verbs.items())
               if "list" in v and v & {"update", "patch"} and "get" not in v))
' 2>&1)"
before=$failures
while read -r verb resource sub; do
  [ "$("$kubectl" auth can-i "$verb" "$resource" ${sub:+--subresource="$sub"} --as="$account" --all-namespaces \
    2>/dev/null)" = no ] || fail "$account may $verb $resource${sub:+/$sub}"
done <<'EOF'
create pods
create pods exec
create pods eviction
deletecollection secrets
delete statefulsets.apps
delete persistentvolumes
update deployments.apps
delete namespaces
create serviceaccounts token
create rolebindings.rbac.authorization.k8s.io
bind clusterroles.rbac.authorization.k8s.io
escalate clusterroles.rbac.authorization.k8s.io
create customresourcedefinitions.apiextensions.k8s.io
get nodes
create validatingwebhookconfigurations.admissionregistration.k8s.io
list validatingwebhookconfigurations.admissionregistration.k8s.io
update validatingwebhookconfigurations.admissionregistration.k8s.io/ostrel-operator-b.webhook.platform.ostrel.example
EOF
[ "$failures" = "$before" ] && pass "refused: every right of the table"

# The manager as the Deployment runs it, with the account's token; it
# watches only this namespace.
token=$(k create token ostrel-operator --duration=1h) || fail "no token"
token_kubeconfig "$token" "$work/operator.kubeconfig"
echo "$ns" >"$work/namespace"
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# run NAME ENV=VALUE... -- ARGS...: the manager with the Deployment's
# environment; its log is $work/NAME.log.
run() {
  local name=$1 envs=(); shift
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  env KUBECONFIG="$work/operator.kubeconfig" NAMESPACE="$ns" DEPLOYMENT_NAME=ostrel-operator \
    OSTREL_SERVICE_ACCOUNT_NAME=ostrel-operator WATCH_NAMESPACE="$ns" OSTREL_SERVICE_ACCOUNT_NAMESPACE_FILE="$work/namespace" \
    OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:0 "${envs[@]}" "$manager" --metrics-addr 0 "$@" \
    >"$work/$name.out" 2>"$work/$name.log" &
  pid=$!
}
waitfor() { until_true "$3" grep -qsF -- "$2" "$1"; } # waitfor FILE TEXT SECONDS
run serve OSTREL_WEBHOOKS_PORT="$(freeport)" OSTREL_WEBHOOKS_DIRECTORY_PATH="$work/certs" -- --enable-leader-election
waitfor "$work/serve.log" "ostrel operator webhooks are enabled" 60 && pass "webhooks enabled" ||
  fail "webhooks: $(grep -E 'ERROR' "$work/serve.log" | tail -2)"
waitfor "$work/serve.log" "successfully acquired lease" 60 && pass "the Lease taken" || fail "no Lease"
holder=$(k get lease ostrel-operator-leader-election-lock -o jsonpath='{.spec.holderIdentity}')
[[ "$holder" == "$(hostname)_"* ]] && pass "the Lease's holder $holder" || fail "the Lease's holder '$holder'"
bundle=$(base64 -w0 "$work/certs/ca.crt")
check "the four CA bundles" "$bundle $bundle $bundle $bundle" \
  "$("$kubectl" get validatingwebhookconfiguration "$cfgname" -o jsonpath='{.webhooks[*].clientConfig.caBundle}')"
kill -TERM "$pid"; wait "$pid"; rc=$?; pid=
check "manager stops with 0" 0 "$rc"
# The telemetry export reads the operator's Deployment and namespace before
# its settings; without an API secret it then stops the start.
mkdir -p "$work/telemetry" && echo "api.key=k" >"$work/telemetry/telemetry.txt"
run telemetry OPERATOR_TELEMETRY_ENABLED=true OSTREL_TELEMETRY_DIRECTORY_PATH="$work/telemetry" --
wait "$pid"; rc=$?; pid=
[ "$rc" = 1 ] && grep -q 'missing `api.secret`' "$work/telemetry.log" && pass "telemetry start ends at its settings" ||
  fail "telemetry start: rc=$rc $(grep ERROR "$work/telemetry.log" | tail -2)"
check "the Deployment and namespace read" "" "$(grep -oE 'error getting operator (deployment|namespace)' "$work/telemetry.log")"
check "no request of the manager forbidden" "" "$(forbidden "$work/serve.log" "$work/telemetry.log")"

echo "$failures failure(s)"
[ "$failures" = 0 ]
