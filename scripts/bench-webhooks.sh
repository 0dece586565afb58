#!/usr/bin/env bash
# Latency of broker pod deletions through the local API server with the
# admission webhook configuration (the release manager's pod guard answering
# each one: pod, namespace and Kafka read, the in-flight marker written, the
# stand-in Kafka REST API asked for the replica status) beside the same
# deletions in a namespace the configuration does not cover. Deletions of the
# two namespaces alternate on one connection; p50, p99 and their ratios, once
# with the guarded deletions PACE ms apart (what one deletion waits) and once
# back to back (the manager's client rate limit, 20 requests/s with bursts of
# 30, then sets the pace). Not a timed test.
#   bash scripts/bench-webhooks.sh [N=200] [PACE=1000]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
n=${1:-200}
pace=${2:-1000}
[ -n "${KUBECONFIG:-}" ] || eval "$(bash test/controlplane/start.sh --env)"
bash scripts/build.sh release manager >/dev/null
manager=$repo/build/release/cmd/manager/manager
ns="webhooks-bench-$RANDOM$RANDOM"
plain="$ns-plain"
set +e
source cmd/manager/workloads_test_lib.sh
source webhooks/webhooks_test_lib.sh
set -e
finish() {
  set +e  # the shared cleanup's steps may fail (a process already gone)
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  "$kubectl" delete validatingwebhookconfiguration "$cfgname" --ignore-not-found >/dev/null 2>&1
  "$kubectl" delete namespace "$plain" --wait=false >/dev/null 2>&1
  cleanup
}
trap finish EXIT

certs="$work/certs"
make_certs "$certs"
port=$(freeport)
restport=$(freeport)
rest_standin "$restport" "$work/rest.delay"
"$kubectl" create namespace "$ns" >/dev/null
"$kubectl" create namespace "$plain" >/dev/null
render 4 | "$kubectl" apply -f - >/dev/null
for space in "$ns" "$plain"; do
  "$kubectl" -n "$space" create serviceaccount default >/dev/null 2>&1 || true
  "$kubectl" -n "$space" apply -f - >/dev/null <<EOF
apiVersion: platform.ostrel.example/v1beta1
kind: Kafka
metadata: {name: kp, annotations: {platform.ostrel.example/block-reconcile: "true"}}
spec:
  replicas: 3
  image: {application: ostrelinc/vanth-server:7.9.0, init: ostrelinc/vanth-init:2.9.0}
  dataVolumeCapacity: 1Gi
EOF
  "$kubectl" -n "$space" patch kafka kp --subresource=status --type merge -p "{\"status\":{\"readyReplicas\":3,\"minISR\":2,\"brokerIdOffset\":0,\"services\":{\"kafka-rest\":{\"internalEndpoint\":\"http://127.0.0.1:$restport\"}}}}" >/dev/null
done
start bench -- -debug=false
waitfor "$work/bench.log" "ostrel operator webhooks are enabled" 60 || { tail -5 "$work/bench.log" >&2; exit 1; }

# The admin's client certificate from the kubeconfig, for the driver.
"$kubectl" config view --minify --raw -o jsonpath='{.clusters[0].cluster.certificate-authority-data}' | base64 -d >"$work/api-ca.crt"
"$kubectl" config view --minify --raw -o jsonpath='{.users[0].user.client-certificate-data}' | base64 -d >"$work/api.crt"
"$kubectl" config view --minify --raw -o jsonpath='{.users[0].user.client-key-data}' | base64 -d >"$work/api.key"
server=$("$kubectl" config view --minify --raw -o jsonpath='{.clusters[0].cluster.server}')

python3 - "$server" "$work" "$ns" "$plain" "$n" "$pace" <<'PY'
import http.client, json, ssl, sys, time, urllib.parse
server, work, guarded, plain, n, pace_ms = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
u = urllib.parse.urlparse(server)
ctx = ssl.create_default_context(cafile=f"{work}/api-ca.crt")
ctx.load_cert_chain(f"{work}/api.crt", f"{work}/api.key")
conn = http.client.HTTPSConnection(u.hostname, u.port, context=ctx)

def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    conn.request(method, path, body=data, headers={"Content-Type": "application/json", "Accept": "application/json"})
    r = conn.getresponse()
    return r.status, json.loads(r.read() or b"{}")

def pod(name):
    return {"apiVersion": "v1", "kind": "Pod",
            "metadata": {"name": name, "labels": {"app": "kp", "platform.ostrel.example/type": "kafka"}},
            "spec": {"terminationGracePeriodSeconds": 0, "containers": [{"name": "kafka", "image": "busybox", "imagePullPolicy": "IfNotPresent"}]}}

def ready(ns, names):
    st, body = call("GET", f"/api/v1/namespaces/{ns}/pods?labelSelector=app%3Dkp")
    up = {p["metadata"]["name"] for p in body.get("items", [])
          if p.get("status", {}).get("phase") == "Running" and not p["metadata"].get("deletionTimestamp")
          and all(c.get("ready") for c in p["status"].get("containerStatuses", [{}]))}
    return names <= up

def delete(ns, name):
    t0 = time.perf_counter()
    st, body = call("DELETE", f"/api/v1/namespaces/{ns}/pods/{name}")
    return time.perf_counter() - t0, st, body

# The image is never pulled: the node would pace pulls.
# Brokers 3 and up host no replica of the stand-in's partition: every
# deletion is allowed after the whole guard has run.
warmup, batch, next_id = 5, 50, 3

def run(count, pace):
    """count deletions per namespace after the warm-up; a guarded deletion
    starts at least pace seconds after the one before."""
    global next_id
    samples = {guarded: [], plain: []}
    last = 0.0
    while min(len(v) for v in samples.values()) < count + warmup:
        names = [f"kafka-{next_id + i}" for i in range(batch)]
        next_id += batch
        for ns in (guarded, plain):
            for name in names:
                st, body = call("POST", f"/api/v1/namespaces/{ns}/pods", pod(name))
                if st != 201:
                    sys.exit(f"create {ns}/{name}: {st} {body.get('message')}")
        deadline = time.time() + 180
        while not all(ready(ns, set(names)) for ns in (guarded, plain)):
            if time.time() > deadline:
                sys.exit("pods not Ready after 180 s")
            time.sleep(0.2)
        for i, name in enumerate(names):
            order = (guarded, plain) if i % 2 == 0 else (plain, guarded)
            for ns in order:
                if ns == guarded:
                    wait = last + pace - time.perf_counter()
                    if wait > 0:
                        time.sleep(wait)
                    last = time.perf_counter()
                for attempt in range(100):
                    dt, st, body = delete(ns, name)
                    if st == 200:
                        break
                    # Until the API server has the CA bundle it cannot call the webhook.
                    if "failed calling webhook" in body.get("message", "") and not samples[ns]:
                        time.sleep(0.2)
                        continue
                    sys.exit(f"delete {ns}/{name}: {st} {body.get('message')}")
                samples[ns].append(dt)
    return samples[guarded][warmup:warmup + count], samples[plain][warmup:warmup + count]

def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, max(0, int(round(p / 100 * len(v) + 0.5)) - 1))]

print(f"pod deletions per namespace and mode: {n} (after {warmup} warm-up)")
print(f"{'':34}{'p50 ms':>10}{'p99 ms':>10}{'mean ms':>10}")
for mode, pace in ((f"one each {pace_ms} ms", pace_ms / 1000), ("back to back", 0.0)):
    g, q = run(n, pace)
    for label, v in ((f"{mode}, with webhook", g), (f"{mode}, without", q)):
        print(f"{label:34}{pct(v, 50) * 1e3:10.2f}{pct(v, 99) * 1e3:10.2f}{sum(v) / len(v) * 1e3:10.2f}")
    print(f"{mode + ', ratio':34}{pct(g, 50) / pct(q, 50):10.2f}{pct(g, 99) / pct(q, 99):10.2f}"
          f"{(sum(g) / len(g)) / (sum(q) / len(q)):10.2f}")
    last_pod = f"kafka-{next_id - 1}"
st, kp = call("GET", f"/apis/platform.ostrel.example/v1beta1/namespaces/{guarded}/kafkas/kp")
marker = kp["metadata"].get("annotations", {}).get("ostrel-operator.webhooks.platform.ostrel.example/inflight-kafka-pod-deletion", "")
if (json.loads(marker).get("podName") if marker else None) != last_pod:
    sys.exit(f"the guard's marker does not name the last deletion {last_pod}: {marker!r}")
print(f"the guard's marker names the last deletion ({last_pod})")
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
