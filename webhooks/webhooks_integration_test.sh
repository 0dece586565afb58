#!/usr/bin/env bash
# The manager binary serving its admission webhooks to the local control
# plane's API server, through kubectl: StatefulSet deletion, replica changes
# during a shrink, deletion of a Kafka with Delete-policy volumes, the KRaft
# migration lock, and the start-up checks (missing key, wrong number of
# webhooks, the bundles written). The webhook configuration is this test's
# own copy, limited to its namespace and deleted at the end.
# Skipped (77) without KUBECONFIG unless OSTREL_REQUIRE_CONTROLPLANE=1.
set -uo pipefail
manager=${1:?usage: webhooks_integration_test.sh <manager binary>}
ns="webhooks-it-$RANDOM$RANDOM"
source "$(dirname "${BASH_SOURCE[0]}")/../cmd/manager/workloads_test_lib.sh"
command -v openssl >/dev/null || skip "openssl is not installed"
source "$(dirname "${BASH_SOURCE[0]}")/webhooks_test_lib.sh"
pvname="webhooks-it-pv-$ns"
finish() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  "$kubectl" delete validatingwebhookconfiguration "$cfgname" --ignore-not-found >/dev/null 2>&1
  "$kubectl" delete pv "$pvname" --ignore-not-found --wait=false >/dev/null 2>&1
  cleanup
}
trap finish EXIT

# Certificates for 127.0.0.1, in a directory only we can read.
certs="$work/certs"
make_certs "$certs" || { echo "openssl failed" >&2; exit 1; }
port=$(freeport)

"$kubectl" create namespace "$ns" >/dev/null || { echo "cannot create namespace $ns" >&2; exit 1; }

# Start-up checks: no configuration, three webhooks, a missing key.
start nocfg
wait "$pid"; rc=$?
[ $rc = 1 ] && grep -q "failed to get ValidatingWebhookConfiguration" "$work/nocfg.log" \
  && grep -q "failed to set up ostrel operator webhook server" "$work/nocfg.log" \
  && pass "no configuration: exit 1" || fail "no configuration: rc=$rc $(tail -3 "$work/nocfg.log")"
render 3 | "$kubectl" apply -f - >/dev/null || fail "apply three webhooks"
start three
wait "$pid"; rc=$?
[ $rc = 1 ] && grep -q "validatingwebhookconfiguration $cfgname has wrong number of validating webhooks" "$work/three.log" \
  && pass "three webhooks: exit 1 with the wrong-number text" || fail "three webhooks: rc=$rc $(tail -3 "$work/three.log")"
[ -z "$("$kubectl" get validatingwebhookconfiguration "$cfgname" -o jsonpath='{.webhooks[*].clientConfig.caBundle}')" ] \
  && pass "three webhooks: bundles untouched" || fail "three webhooks: bundles were written"
render 4 | "$kubectl" apply -f - >/dev/null || fail "apply four webhooks"
mv "$certs/tls.key" "$work/tls.key.kept"
start nokey
wait "$pid"; rc=$?
[ $rc = 1 ] && grep -q "webhook certificates path $certs: missing file tls.key" "$work/nokey.log" \
  && grep -q "failed to load webhook secret" "$work/nokey.log" \
  && pass "missing tls.key: exit 1" || fail "missing tls.key: rc=$rc $(tail -3 "$work/nokey.log")"
mv "$work/tls.key.kept" "$certs/tls.key"
start bad-port OSTREL_WEBHOOKS_PORT=9x
wait "$pid"; rc=$?
[ $rc = 1 ] && grep -q "failed to parse webhook port env variable" "$work/bad-port.log" \
  && pass "port that is no number: exit 1" || fail "bad port: rc=$rc $(tail -3 "$work/bad-port.log")"

# Kafka "kp", whose broker pods the pod webhook guards below, with the status
# that webhook reads, written before the manager starts. The manager
# reconciles kp (blocked) and writes back the status of the copy it read: a
# status written while it runs races those writes, and one from a copy read
# before it may land over it; every copy read after it carries it.
restport=$(freeport)
rest_standin "$restport" "$work/rest.hold"
block='platform.ostrel.example/block-reconcile: "true"'
k apply -f - >/dev/null <<EOF
apiVersion: platform.ostrel.example/v1beta1
kind: Kafka
metadata: {name: kp, annotations: {$block}}
spec:
  replicas: 3
  image: {application: ostrelinc/vanth-server:7.9.0, init: ostrelinc/vanth-init:2.9.0}
  dataVolumeCapacity: 1Gi
EOF
[ $? = 0 ] || fail "create Kafka kp"
k patch kafka kp --subresource=status --type merge -p "{\"status\":{\"readyReplicas\":3,\"minISR\":2,\"brokerIdOffset\":0,\"services\":{\"kafka-rest\":{\"internalEndpoint\":\"http://127.0.0.1:$restport\"}}}}" >/dev/null \
  || fail "write the Kafka status"

start serving
if ! waitfor "$work/serving.log" "ostrel operator webhooks are enabled"; then
  fail "webhooks not enabled: $(tail -5 "$work/serving.log")"
  exit 1
fi
pass "webhooks enabled"
bundles_are "$certs/ca.crt" && pass "the four bundles equal ca.crt" || fail "bundles: $(bundles)"

# A Connect's StatefulSet goes with its Connect.
k apply -f - >/dev/null <<EOF
apiVersion: platform.ostrel.example/v1beta1
kind: Connect
metadata: {name: c1, annotations: {$block}}
spec:
  replicas: 1
  image: {application: ostrelinc/vanth-kafka-connect:7.9.0, init: ostrelinc/vanth-init:2.9.0}
---
apiVersion: apps/v1
kind: StatefulSet
metadata:
  name: c1
  labels: {type: connect, cr-name: c1, app.kubernetes.io/managed-by: ostrel-operator}
spec:
  replicas: 0
  serviceName: c1
  selector: {matchLabels: {app: c1}}
  template:
    metadata: {labels: {app: c1}}
    spec: {containers: [{name: c, image: busybox}]}
EOF
[ $? = 0 ] || fail "create the Connect and its StatefulSet"
if out=$(denied "statefulsets should not be deleted, instead delete connect [c1] itself" k delete statefulset c1); then
  pass "StatefulSet of a Connect: denied"
else
  fail "StatefulSet deletion: $out"
fi
k label connect c1 ostrel-operator.webhooks.platform.ostrel.example/allow-statefulset-deletion=true >/dev/null
k delete statefulset c1 >/dev/null 2>&1 && pass "StatefulSet deleted with the Connect's opt-out" \
  || fail "opted-out StatefulSet deletion refused"

# Replica changes while a shrink runs.
k apply -f - >/dev/null <<EOF
apiVersion: platform.ostrel.example/v1beta1
kind: Kafka
metadata:
  name: k
  annotations:
    $block
    platform.ostrel.example/cluster-scale-metadata: '{"oldReplicas":6,"newReplicas":5,"kafkaMetadata":{"state":"BrokerRemovalStarted"}}'
spec:
  replicas: 5
  image: {application: ostrelinc/vanth-server:7.9.0, init: ostrelinc/vanth-init:2.9.0}
  dataVolumeCapacity: 1Gi
EOF
[ $? = 0 ] || fail "create Kafka k"
scale="Scale operation in progress: cannot change replicas from 5 to 3 while scaling from 6 to 5 is in BrokerRemovalStarted state. Please wait for the current scale operation to complete before attempting another scale operation."
if out=$(denied "$scale" k patch kafka k --type merge -p '{"spec":{"replicas":3}}'); then
  pass "replica change during a shrink: the scale message"
else
  fail "scale: $out"
fi
k annotate kafka k platform.ostrel.example/cluster-scale-metadata- >/dev/null || fail "remove the scale metadata"
k patch kafka k --type merge -p '{"spec":{"replicas":3}}' >/dev/null 2>&1 && check "no scale metadata: allowed" 3 "$(jp kafka/k '{.spec.replicas}')" \
  || fail "replica change without scale metadata refused"

# Deleting a Kafka whose volume would be deleted with it.
k apply -f - >/dev/null <<EOF
apiVersion: v1
kind: PersistentVolume
metadata: {name: $pvname}
spec:
  capacity: {storage: 1Gi}
  accessModes: [ReadWriteOnce]
  persistentVolumeReclaimPolicy: Delete
  storageClassName: webhooks-it
  hostPath: {path: /tmp/$pvname}
  claimRef: {namespace: $ns, name: data0-k-1}
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata: {name: data0-k-1}
spec:
  accessModes: [ReadWriteOnce]
  storageClassName: webhooks-it
  volumeName: $pvname
  resources: {requests: {storage: 1Gi}}
EOF
[ $? = 0 ] || fail "create the volume and its claim"
pvmsg="one or more persistent volumes are in Delete reclaim policy. to allow request set label: ostrel-operator.webhooks.platform.ostrel.example/allow-pv-deletion"
if out=$(denied "$pvmsg" k delete kafka k --wait=false); then
  pass "Kafka with a Delete-policy volume: refused"
else
  fail "Kafka deletion: $out"
fi
"$kubectl" label namespace "$ns" ostrel-operator.webhooks.platform.ostrel.example/allow-pv-deletion=true >/dev/null
k delete kafka k --wait=false >/dev/null 2>&1 && pass "the namespace's allow-pv-deletion label lets it go" \
  || fail "Kafka deletion refused despite the namespace label"

# The KRaft migration lock: the admin is refused, the operator's account passes.
k create serviceaccount ostrel >/dev/null
k create role kafka-writer --verb=get,update,patch --resource=kafkas.platform.ostrel.example >/dev/null
k create rolebinding kafka-writer --role=kafka-writer --serviceaccount="$ns:ostrel" >/dev/null
k apply -f - >/dev/null <<EOF
apiVersion: platform.ostrel.example/v1beta1
kind: Kafka
metadata:
  name: locked
  annotations: {$block, platform.ostrel.example/kraft-migration-cr-lock: "true"}
spec:
  replicas: 3
  image: {application: ostrelinc/vanth-server:7.9.0, init: ostrelinc/vanth-init:2.9.0}
  dataVolumeCapacity: 1Gi
EOF
if out=$(denied "kraft migration is in progress updates/deletion not allowed by other users" \
  k annotate kafka locked example.com/touched=admin); then
  pass "KRaft lock: the admin's update refused"
else
  fail "KRaft lock, admin: $out"
fi
token=$(k create token ostrel)
server=$("$kubectl" config view --minify --raw -o jsonpath='{.clusters[0].cluster.server}')
cadata=$("$kubectl" config view --minify --raw -o jsonpath='{.clusters[0].cluster.certificate-authority-data}')
cat >"$work/sa.kubeconfig" <<EOF
apiVersion: v1
kind: Config
clusters: [{name: c, cluster: {server: "$server", certificate-authority-data: "$cadata"}}]
users: [{name: sa, user: {token: "$token"}}]
contexts: [{name: sa, context: {cluster: c, user: sa, namespace: $ns}}]
current-context: sa
EOF
if out=$(KUBECONFIG=$work/sa.kubeconfig "$kubectl" annotate kafka locked example.com/touched=operator 2>&1); then
  pass "KRaft lock: the operator's service account passes"
else
  fail "KRaft lock, operator: $out"
fi

# Broker pods: the in-sync replicas of the stand-in Kafka REST API of Kafka
# "kp" (above; partition t-0 on brokers 0, 1, 2), minISR 2. The pods run on
# the control plane's hollow node; a finalizer of the test holds kafka-2
# terminating.
k create serviceaccount default >/dev/null 2>&1
for i in 0 1 2; do
  fin=
  [ $i = 2 ] && fin='finalizers: [example.com/webhooks-it-hold]'
  k apply -f - >/dev/null <<EOF
apiVersion: v1
kind: Pod
metadata:
  name: kafka-$i
  labels: {app: kp, platform.ostrel.example/type: kafka}
  $fin
spec:
  terminationGracePeriodSeconds: 0
  containers: [{name: kafka, image: busybox}]
EOF
done
if k wait --for=condition=Ready pod -l app=kp --timeout=120s >/dev/null 2>&1; then
  out=$(k delete pod kafka-1 --dry-run=server 2>&1) && pass "dry run: allowed" || fail "dry run: $out"
  [ -z "$(jp kafka/kp '{.metadata.annotations.ostrel-operator\.webhooks\.platform\.ostrel\.example/inflight-kafka-pod-deletion}')" ] \
    && pass "dry run: no marker" || fail "dry run left a marker"
  out=$(k delete pod kafka-2 --wait=false 2>&1) && pass "kafka-2 deleted (held terminating)" || fail "kafka-2: $out"
  minisr="pod [kafka-1] is an insync replica for one or more partitions at their minISR limit, removing it will result in data loss"
  if out=$(denied "$minisr" k delete pod kafka-1 --wait=false); then pass "kafka-1 refused at minISR"; else fail "kafka-1: $out"; fi
  printf '{"apiVersion":"policy/v1","kind":"Eviction","metadata":{"name":"kafka-1","namespace":"%s"}}' "$ns" >"$work/eviction.json"
  if out=$(denied "$minisr" "$kubectl" create --raw "/api/v1/namespaces/$ns/pods/kafka-1/eviction" -f "$work/eviction.json"); then
    pass "eviction of kafka-1 refused"
  else
    fail "eviction: $out"
  fi
  # kafka-0's decision is held at the stand-in once its marker is written;
  # meanwhile kafka-1's deletion is told to wait.
  touch "$work/rest.hold"
  k delete pod kafka-0 --wait=false >"$work/del0.out" 2>&1 &
  d0=$!
  marked() { [[ $(jp kafka/kp '{.metadata.annotations.ostrel-operator\.webhooks\.platform\.ostrel\.example/inflight-kafka-pod-deletion}') == *'"kafka-0"'* ]]; }
  if until_true 30 marked; then
    if out=$(denied "simultaneous kafka pod delete request being processed" k delete pod kafka-1 --wait=false); then
      pass "two deletions at once: the second is told to wait"
    else
      fail "two deletions: $out"
    fi
  else
    fail "no marker of kafka-0's deletion: $(cat "$work/del0.out")"
  fi
  rm -f "$work/rest.hold"
  wait $d0
  grep -qF "${minisr/kafka-1/kafka-0}" "$work/del0.out" && pass "the held deletion of kafka-0 decided once released" \
    || fail "kafka-0: $(cat "$work/del0.out")"
else
  fail "broker pods not Ready: $(k get pods -o wide 2>&1 | tail -4)"
fi
k patch pod kafka-2 --type merge -p '{"metadata":{"finalizers":null}}' >/dev/null 2>&1

kill -TERM "$pid"; wait "$pid"; rc=$?
[ $rc = 0 ] && pass "SIGTERM: exit 0" || fail "SIGTERM: rc=$rc"
check "no request of the manager forbidden" "" "$(forbidden "$work"/*.log)"
[ $failures = 0 ] && echo "all passed" || echo "$failures failed"
[ $failures = 0 ]
