# Shared by the webhook scripts that run the manager behind the local API
# server (sourced, after cmd/manager/workloads_test_lib.sh). Before sourcing
# set `ns` and `manager`; after it set `port` (the webhook port) and `certs`
# (the certificate directory `start` hands to the manager).
cfgname="ostrel-operator-$ns.webhook.platform.ostrel.example"
pids=()
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
waitfor() { # waitfor FILE TEXT [SECONDS]
  local i
  for ((i = 0; i < ${3:-30} * 10; i++)); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

# make_ca NAME: a CA in $work/NAME.crt and $work/NAME.key.
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=webhooks-it-$1" -keyout "$work/$1.key" \
    -out "$work/$1.crt" 2>/dev/null
}
# make_leaf CA NAME: a serving certificate for 127.0.0.1 and localhost signed
# by CA, in $work/NAME.crt and $work/NAME.key.
make_leaf() {
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$work/$2.key" -out "$work/$2.csr" 2>/dev/null \
    || return 1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/san.ext"
  openssl x509 -req -in "$work/$2.csr" -CA "$work/$1.crt" -CAkey "$work/$1.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 2 -extfile "$work/san.ext" -out "$work/$2.crt" 2>/dev/null
}
# make_certs DIR: a 0700 directory holding "ca.crt", "tls.crt" and "tls.key"
# (CA "ca", leaf "leaf").
make_certs() {
  mkdir -m 0700 "$1" && make_ca ca && make_leaf ca leaf || return 1
  cp "$work/ca.crt" "$1/ca.crt" && cp "$work/leaf.crt" "$1/tls.crt" && cp "$work/leaf.key" "$1/tls.key"
}

# render N: the configuration with N webhooks (the first N of the four).
render() {
  local n=$1 url="https://127.0.0.1:$port/ostrel-operator/validate" i=0
  local common="    admissionReviewVersions: [v1]
    failurePolicy: Fail
    timeoutSeconds: 30
    clientConfig: {url: \"$url\", caBundle: \"\"}
    namespaceSelector: {matchLabels: {kubernetes.io/metadata.name: $ns}}"
  echo "apiVersion: admissionregistration.k8s.io/v1
kind: ValidatingWebhookConfiguration
metadata: {name: $cfgname}
webhooks:"
  local hooks=(
    "  - name: pods.webhook.platform.ostrel.example
    sideEffects: NoneOnDryRun
    objectSelector: {matchLabels: {platform.ostrel.example/type: kafka}}
    rules: [{apiGroups: [\"\"], apiVersions: [v1], operations: [DELETE], resources: [pods]}]"
    "  - name: evictions.webhook.platform.ostrel.example
    sideEffects: NoneOnDryRun
    rules: [{apiGroups: [\"\"], apiVersions: [v1], operations: [CREATE], resources: [pods/eviction]}]"
    "  - name: statefulsets.webhook.platform.ostrel.example
    sideEffects: None
    objectSelector: {matchLabels: {app.kubernetes.io/managed-by: ostrel-operator}}
    rules: [{apiGroups: [apps], apiVersions: [v1], operations: [DELETE], resources: [statefulsets]}]"
    "  - name: clusters.webhook.platform.ostrel.example
    sideEffects: None
    rules: [{apiGroups: [platform.ostrel.example], apiVersions: [v1beta1], operations: [DELETE, UPDATE],
             resources: [kafkas, kraftcontrollers, zookeepers, vigilos, quarndbs]}]")
  for ((i = 0; i < n; i++)); do echo "${hooks[$i]}"; echo "$common"; done
}
# start NAME [ENV=VALUE...] [-- MANAGER-ARGS...]: the manager serving the
# webhooks, under the operator's account (operator_kubeconfig, called once the
# namespace exists); sets $pid. Its output goes to $work/NAME.out and
# $work/NAME.log.
start() {
  local name=$1 envs=() probe; shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift
  [ -n "${operator_kubeconfig:-}" ] || operator_kubeconfig
  probe=$(freeport)
  env KUBECONFIG="$operator_kubeconfig" OSTREL_HEALTH_PROBE_BIND_ADDRESS=127.0.0.1:$probe OSTREL_WEBHOOKS_PORT=$port \
    OSTREL_WEBHOOKS_DIRECTORY_PATH="$certs" NAMESPACE="$ns" OSTREL_SERVICE_ACCOUNT_NAME=ostrel "${envs[@]}" \
    "$manager" --metrics-addr 0 --namespaces "$ns" "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pid=$!
  pids+=("$pid")
}
# denied MESSAGE COMMAND...: the command fails with the webhook's denial
# carrying MESSAGE; retried while the API server cannot reach the webhook yet.
denied() {
  local msg=$1 i out; shift
  for ((i = 0; i < 50; i++)); do
    out=$("$@" 2>&1) && { echo "allowed: $out"; return 1; }
    case "$out" in
      *"denied the request: $msg"*) return 0 ;;
      *"failed calling webhook"*) sleep 0.2 ;;
      *) echo "$out"; return 1 ;;
    esac
  done
  echo "$out"; return 1
}
# bundles: the four webhooks' CA bundles, one a line.
bundles() {
  "$kubectl" get validatingwebhookconfiguration "$cfgname" \
    -o jsonpath='{range .webhooks[*]}{.clientConfig.caBundle}{"\n"}{end}'
}
# bundles_are FILE: all four bundles are FILE's content.
bundles_are() { [ "$(bundles | grep -c -x -F "$(base64 -w0 <"$1")")" = 4 ]; }

# rest_standin PORT HOLD-FILE: a stand-in Kafka REST API in the background
# (cluster "c1", partition t-0 in sync on brokers 0, 1 and 2; the replica
# status is held while HOLD-FILE exists, a minute at most).
rest_standin() {
  cat >"$work/rest.py" <<'PY'
import http.server, json, os, sys, time
hold_file = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/kafka/v3/clusters":
            body = {"data": [{"cluster_id": "c1"}]}
        elif self.path == "/kafka/v3/clusters/c1/topics/-/partitions/-/replica-status":
            for _ in range(600):
                if not os.path.exists(hold_file):
                    break
                time.sleep(0.1)
            body = {"data": [{"topic_name": "t", "partition_id": 0, "broker_id": b, "is_in_isr": True} for b in (0, 1, 2)]}
        else:
            self.send_response(404); self.end_headers(); return
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
  python3 "$work/rest.py" "$1" "$2" &
  pids+=($!)
  disown $!  # killed at the end; no job notice
}
