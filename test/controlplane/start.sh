#!/usr/bin/env bash
# Starts (or reuses) a local Kubernetes control plane for integration tests:
# one etcd and one kube-apiserver, both on 127.0.0.1 only, with RBAC and
# certificate authentication; beside them the controller manager, the
# scheduler and one hollow node (kubemark's kubelet over a fake runtime),
# added to a running pair without restarting it.
#
#   bash test/controlplane/start.sh          start, report on stderr
#   eval "$(bash test/controlplane/start.sh --env)"
#                                            start, print export lines on stdout
#   bash test/controlplane/start.sh --build-only
#                                            build the binaries (if not built yet), start nothing
#   OSTREL_CONTROLPLANE_NODES=N              run N hollow nodes (default 1), for
#                                            workloads with one pod per node
#
# Binaries are built once per version into a cache shared by every clone:
#   ${OSTREL_CONTROLPLANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel/controlplane}/<version>/
# Certificates, data, logs, pid files and the admin kubeconfig live in
#   ${OSTREL_CONTROLPLANE_DIR:-/tmp/ostrel-controlplane-$(id -u)}
# A fresh etcd (after stop.sh or a reboot) starts from an empty data directory.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
# Puts the Go that scripts/setup.sh installed on the PATH when the machine's
# own is missing or too old.
source "$repo/scripts/env.sh"

print_env=0 build_only=0
for arg in "$@"; do
  case "$arg" in
    --env) print_env=1 ;;
    --build-only) build_only=1 ;;
    -h|--help) sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "start.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

say() { echo "controlplane: $*" >&2; }
die() { echo "controlplane: error: $*" >&2; exit 1; }

# The pinned releases build with this machine's Go; never fetch another.
export GOTOOLCHAIN=local
export GOFLAGS=-mod=mod

# module_version GO_MOD MODULE: the version a require line names.
module_version() {
  awk -v m="$2" '$1 == "require" && $2 == m {print $3; exit} $1 == m && $2 ~ /^v/ {print $2; exit}' "$1"
}
k8s_version=$(module_version "$here/go.mod" k8s.io/kubernetes)
etcd_version=$(module_version "$here/etcd/go.mod" go.etcd.io/etcd/server/v3)
[ -n "$k8s_version" ] || die "no k8s.io/kubernetes version in $here/go.mod"
[ -n "$etcd_version" ] || die "no go.etcd.io/etcd/server/v3 version in $here/etcd/go.mod"

cache_root=${OSTREL_CONTROLPLANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel/controlplane}
cache=$cache_root/$k8s_version
bin=""  # set by ensure_binaries
state=${OSTREL_CONTROLPLANE_DIR:-/tmp/ostrel-controlplane-$(id -u)}
timeout=${OSTREL_CONTROLPLANE_TIMEOUT:-180}

mkdir -p "$cache" "$state"
# The state directory holds the admin key; a shared /tmp must not hand it
# to a directory someone else made.
if [ ! -O "$state" ] || [ -L "$state" ]; then die "$state is not a directory owned by $(id -un)"; fi
chmod 700 "$state"

# ---------------------------------------------------------------- binaries
# The stamp covers everything that decides the binaries' contents. Each stamp
# builds into a directory of its own, <cache>/<stamp>/bin, so clones whose
# module files differ (a branch that adds a component) keep apart instead of
# rebuilding over each other, and clones that agree share one build.
build_stamp() {
  {
    go version
    cat "$here/go.mod" "$here/go.sum" "$here/etcd/go.mod" "$here/etcd/go.sum" "$here"/hollownode/*.go
    echo "$ldflags ${gcflags[*]} $i18n_skip"
  } | sha256sum | cut -d' ' -f1
}

# kubectl loads its message catalog at every start (the first i18n.T of its
# packages' initialisers). For the "default" language, which the tests' C
# locale selects, the catalog maps every message to itself and holds no plural
# forms, yet parsing it took 14 of the 48 ms of processor time of a
# `kubectl get`, which the tests run some 1,600 times. The build takes the
# kubectl module from a copy whose i18n source skips that one load (the lines
# below, after the language is chosen); another language loads its catalog as
# before. A source without the anchor line builds unchanged.
i18n_anchor=$'\tlangStr := findLanguage(root, getLanguageFn)'
i18n_skip=$'\tif langStr == "default" {\n\t\ttranslationsLoaded = true\n\t\treturn nil\n\t}'
# i18n_modfile DIR: the kubectl module copied into DIR/kubectl with that
# change, and DIR/go.mod, the control plane's module file replacing kubectl by
# the copy; prints go build's option for it, or nothing when the source
# differs from the one expected.
i18n_modfile() {
  local mod src
  # A fresh module cache has not fetched the module yet: go list -m prints no directory for it then.
  go mod download k8s.io/kubectl 2>/dev/null || return 0
  mod=$(go list -m -f '{{.Dir}}' k8s.io/kubectl 2>/dev/null) || return 0
  [ -n "$mod" ] || return 0
  src=$mod/pkg/util/i18n/i18n.go
  [ "$(grep -cxF -- "$i18n_anchor" "$src" 2>/dev/null)" = 1 ] || return 0
  mkdir -p "$1"
  cp -R "$mod" "$1/kubectl" && chmod -R u+w "$1/kubectl" || return 0
  awk -v anchor="$i18n_anchor" -v skip="$i18n_skip" '{ print } $0 == anchor { print skip }' "$src" \
    >"$1/kubectl/pkg/util/i18n/i18n.go" || return 0
  cp "$here/go.mod" "$1/go.mod" && cp "$here/go.sum" "$1/go.sum" &&
    go mod edit -replace="k8s.io/kubectl=$1/kubectl" "$1/go.mod" || return 0
  echo "-modfile=$1/go.mod"
}

minor=${k8s_version#v1.}; minor=${minor%%.*}
ldflags="-s -w -X k8s.io/component-base/version.gitVersion=$k8s_version"
ldflags+=" -X k8s.io/component-base/version.gitMajor=1 -X k8s.io/component-base/version.gitMinor=$minor"
ldflags+=" -X k8s.io/component-base/version.gitTreeState=clean"
# The binaries are stripped (-s -w), so the compiler need not write debug
# information either: a fifth less processor time for a cold build. Nor does it
# inline outside the standard library (-l): a cold build takes 700 processor-
# seconds instead of 866; the standard library (the runtime, maps, crypto,
# reflection) keeps its inlining, the last pattern that matches a package wins.
gcflags=(-gcflags "all=-dwarf=false -l" -gcflags "std=-dwarf=false")

binaries=(kube-apiserver kube-controller-manager kube-scheduler kubectl hollow-node etcd)
have_binaries() {
  local b
  for b in "${binaries[@]}"; do [ -x "$1/$b" ] || return 1; done
}

ensure_binaries() {
  if ! ostrel_go_recent; then
    # Without a Go to compute the stamp, take the newest complete build.
    local d
    for d in $(ls -1dt "$cache"/*/bin 2>/dev/null); do
      if have_binaries "$d"; then
        bin=$d
        say "no recent go on PATH; using the binaries already in $bin unchecked"
        return
      fi
    done
    die "no recent go on PATH (bash scripts/setup.sh installs one); it builds ${binaries[*]} into $cache"
  fi
  local want
  want=$(build_stamp)
  bin=$cache/${want:0:16}/bin
  if [ "$(cat "$bin/stamp" 2>/dev/null)" = "$want" ] && have_binaries "$bin"; then
    return
  fi
  exec 8>"$cache/build.lock"
  flock -w 3600 8 || die "another build holds $cache/build.lock"
  if [ "$(cat "$bin/stamp" 2>/dev/null)" = "$want" ] && have_binaries "$bin"; then
    exec 8>&-
    return
  fi
  local tmp log started
  mkdir -p "$cache/${want:0:16}"
  tmp=$(mktemp -d "$cache/${want:0:16}/build.XXXXXX")
  log=$cache/${want:0:16}/build.log
  started=$(date +%s)
  say "building ${binaries[*]} ($k8s_version, etcd $etcd_version) once; log: $log"
  local jobs=()
  [ -n "${OSTREL_JOBS:-}" ] && jobs=(-p "$OSTREL_JOBS")
  if ! (
    set -e
    cd "$here"
    modfile=()
    m=$(i18n_modfile "$tmp/i18n")
    [ -z "$m" ] || modfile=("$m")
    if [ -n "$m" ]; then echo "kubectl's catalog of the default language skipped ($m)"
    else echo "kubectl's catalog of the default language loaded (its i18n source is not the one expected)"; fi
    go build "${jobs[@]}" -trimpath "${gcflags[@]}" -ldflags "$ldflags" "${modfile[@]}" -o "$tmp/" \
      k8s.io/kubernetes/cmd/kube-apiserver k8s.io/kubernetes/cmd/kubectl \
      k8s.io/kubernetes/cmd/kube-controller-manager k8s.io/kubernetes/cmd/kube-scheduler || exit 1
    rm -rf "$tmp/i18n"
    go build "${jobs[@]}" -trimpath "${gcflags[@]}" -ldflags "$ldflags" -o "$tmp/hollow-node" ./hollownode || exit 1
    cd "$here/etcd"
    go build "${jobs[@]}" -trimpath "${gcflags[@]}" -ldflags "-s -w" -o "$tmp/etcd" go.etcd.io/etcd/server/v3
  ) >"$log" 2>&1 || ! have_binaries "$tmp"; then
    rm -rf "$tmp"
    tail -n 30 "$log" >&2
    die "building the control plane failed; see $log"
  fi
  chmod 755 "$tmp"
  echo "$want" >"$tmp/stamp"
  rm -rf "$bin"
  mv "$tmp" "$bin"
  say "built in $(( $(date +%s) - started ))s into $bin"
  exec 8>&-
}

ensure_binaries
((!build_only)) || exit 0

# ------------------------------------------------------------ process state
exec 9>"$state/lock"
flock -w 600 9 || die "another start.sh or stop.sh holds $state/lock"

# The tests' kubectl (OSTREL_CONTROLPLANE_KUBECTL): a run takes some 50 ms of
# processor time, a quarter of it in Go's collector and its helper threads,
# though it allocates less than 32 MiB. So the collector starts only at a 32 MiB
# heap (a long watch collects there) and the runtime takes one processor.
kubectl_wrapper=$state/kubectl
printf '#!/bin/sh\nGOGC=off GOMEMLIMIT=32MiB GOMAXPROCS=1 exec '"'"'%s'"'"' "$@"\n' "$bin/kubectl" >"$kubectl_wrapper.tmp"
chmod 755 "$kubectl_wrapper.tmp"
mv -f "$kubectl_wrapper.tmp" "$kubectl_wrapper"

pki=$state/pki
etcd_log=$state/etcd.log
apiserver_log=$state/kube-apiserver.log
kubeconfig=$state/kubeconfig

# A pid counts as ours only while its command line names this state
# directory, so a recycled pid is never mistaken for a server.
running() {
  local pidfile=$state/$1.pid pid
  [ -f "$pidfile" ] || return 1
  pid=$(cat "$pidfile")
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qF -- "$state/" || return 1
  echo "$pid"
}

kill_server() {
  local pid
  pid=$(running "$1") || { rm -f "$state/$1.pid"; return 0; }
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 25); do
    [ -d "/proc/$pid" ] || break
    sleep 0.2
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$state/$1.pid"
}

free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# ------------------------------------------------------------- certificates
pki_files=(ca.crt ca.key apiserver.crt apiserver.key etcd.crt etcd.key
           etcd-client.crt etcd-client.key admin.crt admin.key sa.key sa.pub)

pki_complete() {
  local f
  for f in "${pki_files[@]}"; do [ -s "$pki/$f" ] || return 1; done
  # Renew well before expiry rather than fail a test run on an old state dir.
  openssl x509 -checkend $((7 * 86400)) -noout -in "$pki/admin.crt" >/dev/null &&
    openssl x509 -checkend $((7 * 86400)) -noout -in "$pki/apiserver.crt" >/dev/null
}

# sign NAME SUBJECT EXTENSIONS: a P-256 key and a certificate from the CA.
sign() {
  local name=$1 subject=$2 ext=$3
  openssl ecparam -name prime256v1 -genkey -noout -out "$pki/$name.key" 2>/dev/null
  openssl req -new -key "$pki/$name.key" -subj "$subject" -out "$pki/$name.csr" 2>/dev/null
  printf '%s\n' "$ext" >"$pki/$name.ext"
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 825 -sha256 -extfile "$pki/$name.ext" -out "$pki/$name.crt" 2>/dev/null
  rm -f "$pki/$name.csr" "$pki/$name.ext"
}

make_pki() {
  say "generating certificates in $pki"
  rm -rf "$pki"
  mkdir -m 700 "$pki"
  (
    umask 077
    openssl ecparam -name prime256v1 -genkey -noout -out "$pki/ca.key" 2>/dev/null
    openssl req -x509 -new -key "$pki/ca.key" -subj "/CN=ostrel-controlplane-ca" -days 3650 -sha256 \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -out "$pki/ca.crt" 2>/dev/null
    local server_ext="basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=IP:127.0.0.1,DNS:localhost"
    local client_ext="basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth"
    sign apiserver "/CN=kube-apiserver" "$server_ext"
    sign etcd "/CN=etcd" "$server_ext"
    sign etcd-client "/CN=kube-apiserver-etcd-client" "$client_ext"
    sign admin "/O=system:masters/CN=ostrel-admin" "$client_ext"
    openssl genrsa -out "$pki/sa.key" 2048 2>/dev/null
    openssl rsa -in "$pki/sa.key" -pubout -out "$pki/sa.pub" 2>/dev/null
  ) || die "generating certificates with openssl failed"
  rm -f "$pki/ca.srl"
}

# ------------------------------------------------------------------ servers
read_ports() {
  etcd_port="" etcd_peer_port="" apiserver_port=""
  kcm_port="" scheduler_port="" kubelet_port=""
  # shellcheck disable=SC1091
  [ -f "$state/ports" ] && . "$state/ports"
  return 0
}

etcd_healthy() {
  curl -sf --max-time 3 --cacert "$pki/ca.crt" --cert "$pki/etcd-client.crt" --key "$pki/etcd-client.key" \
    "https://127.0.0.1:$etcd_port/health" 2>/dev/null | grep -q '"health":"true"'
}

apiserver_ready() {
  [ "$(curl -s --max-time 5 --cacert "$pki/ca.crt" --cert "$pki/admin.crt" --key "$pki/admin.key" \
      "https://127.0.0.1:$apiserver_port/readyz" 2>/dev/null)" = ok ]
}

# wait_for NAME CHECK LOG: poll CHECK until it passes, the server exits or
# the time runs out; the last two end the run naming the log.
wait_for() {
  local name=$1 check=$2 log=$3 deadline=$(( $(date +%s) + timeout ))
  while ! "$check"; do
    if ! running "$name" >/dev/null; then
      tail -n 20 "$log" >&2 || true
      die "$name exited while starting; see $log"
    fi
    if [ "$(date +%s)" -ge "$deadline" ]; then
      tail -n 20 "$log" >&2 || true
      die "$name was not ready after ${timeout}s; see $log"
    fi
    sleep 0.5
  done
}

# launch NAME LOG ARGS...: detach from this shell's session and descriptors
# (the lock and the caller's stdout among them) so `eval "$(start.sh --env)"`
# returns while the server keeps running.
launch() {
  local name=$1 log=$2; shift 2
  echo "==== $(date -u +%FT%TZ) starting $name" >>"$log"
  rm -f "$state/$name.pid"
  # The inner shell writes its own pid before it becomes the server, since
  # setsid forks when it is started as a process group leader.
  # shellcheck disable=SC2016
  setsid bash -c 'echo $$ >"$0"; exec "$@"' "$state/$name.pid" "$@" </dev/null >>"$log" 2>&1 8>&- 9>&- &
  for _ in $(seq 1 50); do
    [ -s "$state/$name.pid" ] && return
    sleep 0.1
  done
  die "$name did not start; see $log"
}

start_etcd() {
  etcd_port=$(free_port)
  etcd_peer_port=$(free_port)
  while [ "$etcd_peer_port" = "$etcd_port" ]; do etcd_peer_port=$(free_port); done
  rm -rf "$state/etcd-data"
  say "starting etcd on 127.0.0.1:$etcd_port (log: $etcd_log)"
  # fsync is off: the data is thrown away with the next fresh start anyway,
  # and it makes every test write much cheaper on slow disks.
  launch etcd "$etcd_log" "$bin/etcd" \
    --name=ostrel \
    --data-dir="$state/etcd-data" \
    --listen-client-urls="https://127.0.0.1:$etcd_port" \
    --advertise-client-urls="https://127.0.0.1:$etcd_port" \
    --listen-peer-urls="https://127.0.0.1:$etcd_peer_port" \
    --initial-advertise-peer-urls="https://127.0.0.1:$etcd_peer_port" \
    --initial-cluster="ostrel=https://127.0.0.1:$etcd_peer_port" \
    --initial-cluster-state=new \
    --cert-file="$pki/etcd.crt" --key-file="$pki/etcd.key" \
    --trusted-ca-file="$pki/ca.crt" --client-cert-auth=true \
    --peer-cert-file="$pki/etcd.crt" --peer-key-file="$pki/etcd.key" \
    --peer-trusted-ca-file="$pki/ca.crt" --peer-client-cert-auth=true \
    --unsafe-no-fsync=true \
    --log-level=warn
  write_ports
}

# port_free PORT: nothing listens on 127.0.0.1:PORT (a port whose closed
# connections linger in TIME_WAIT counts as free, as it does for the server).
port_free() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
finally:
    s.close()
PY
}

# start_apiserver: on the port of the last one when that is still free, so
# that a server restarted over the same etcd keeps every client's kubeconfig
# valid; else on a new free port.
start_apiserver() {
  if [ -z "$apiserver_port" ] || [ "$apiserver_port" = "$etcd_port" ] || [ "$apiserver_port" = "$etcd_peer_port" ] ||
     ! port_free "$apiserver_port"; then
    apiserver_port=$(free_port)
    while [ "$apiserver_port" = "$etcd_port" ] || [ "$apiserver_port" = "$etcd_peer_port" ]; do
      apiserver_port=$(free_port)
    done
  fi
  say "starting kube-apiserver on 127.0.0.1:$apiserver_port (log: $apiserver_log)"
  # Endpoints may not hold a loopback address, so nothing keeps the
  # "kubernetes" Service's endpoints. The Service range is the largest
  # allowed: it must last for many test runs against one server.
  # (Only addresses are handed out from it; nothing is routed there.)
  launch kube-apiserver "$apiserver_log" "$bin/kube-apiserver" \
    --bind-address=127.0.0.1 \
    --advertise-address=127.0.0.1 \
    --secure-port="$apiserver_port" \
    --cert-dir="$state/apiserver-certs" \
    --tls-cert-file="$pki/apiserver.crt" --tls-private-key-file="$pki/apiserver.key" \
    --client-ca-file="$pki/ca.crt" \
    --etcd-servers="https://127.0.0.1:$etcd_port" \
    --etcd-cafile="$pki/ca.crt" --etcd-certfile="$pki/etcd-client.crt" --etcd-keyfile="$pki/etcd-client.key" \
    --authorization-mode=Node,RBAC \
    --service-account-issuer=https://kubernetes.default.svc.cluster.local \
    --service-account-key-file="$pki/sa.pub" \
    --service-account-signing-key-file="$pki/sa.key" \
    --api-audiences=https://kubernetes.default.svc.cluster.local \
    --service-cluster-ip-range=10.96.0.0/12 \
    --endpoint-reconciler-type=none \
    --profiling=false \
    --v=1
  write_ports
}

write_ports() {
  printf 'etcd_port=%s\netcd_peer_port=%s\napiserver_port=%s\n' \
    "$etcd_port" "$etcd_peer_port" "${apiserver_port:-}" >"$state/ports.tmp"
  printf 'kcm_port=%s\nscheduler_port=%s\nkubelet_port=%s\n' \
    "${kcm_port:-}" "${scheduler_port:-}" "${kubelet_port:-}" >>"$state/ports.tmp"
  mv "$state/ports.tmp" "$state/ports"
}

# unused_port: a free port that none of ours holds.
unused_port() {
  local p
  while :; do
    p=$(free_port)
    case " $etcd_port $etcd_peer_port ${apiserver_port:-} ${kcm_port:-} ${scheduler_port:-} ${kubelet_port:-} " in
      *" $p "*) ;;
      *) echo "$p"; return ;;
    esac
  done
}

write_kubeconfig() {
  local tmp=$kubeconfig.tmp
  (
    umask 077
    cat >"$tmp" <<EOF
apiVersion: v1
kind: Config
clusters:
- name: ostrel-controlplane
  cluster:
    server: https://127.0.0.1:$apiserver_port
    certificate-authority-data: $(base64 -w0 <"$pki/ca.crt")
users:
- name: ostrel-admin
  user:
    client-certificate-data: $(base64 -w0 <"$pki/admin.crt")
    client-key-data: $(base64 -w0 <"$pki/admin.key")
contexts:
- name: ostrel-controlplane
  context:
    cluster: ostrel-controlplane
    user: ostrel-admin
    namespace: default
current-context: ostrel-controlplane
EOF
  )
  mv "$tmp" "$kubeconfig"
}

started_at=$(date +%s)
if ! pki_complete; then
  kill_server kube-apiserver
  kill_server etcd
  make_pki
fi
read_ports

if running etcd >/dev/null && [ -n "$etcd_port" ] && etcd_healthy; then
  reused_etcd=1
else
  reused_etcd=0
  kill_server kube-apiserver
  kill_server etcd
  start_etcd
  wait_for etcd etcd_healthy "$etcd_log"
fi

if [ "$reused_etcd" = 1 ] && running kube-apiserver >/dev/null && [ -n "$apiserver_port" ] && apiserver_ready; then
  reused_apiserver=1
  say "reusing etcd (pid $(running etcd)) and kube-apiserver (pid $(running kube-apiserver)) on 127.0.0.1:$apiserver_port"
else
  reused_apiserver=0
  kill_server kube-apiserver
  previous_port=$apiserver_port
  [ "$reused_etcd" = 1 ] || apiserver_port=""
  start_apiserver
  wait_for kube-apiserver apiserver_ready "$apiserver_log"
  # Over the same etcd and on the same port the others reconnect by
  # themselves: the cluster is the one they knew.
  [ "$reused_etcd" = 1 ] && [ "$apiserver_port" = "$previous_port" ] && reused_apiserver=same
fi
write_kubeconfig

# ------------------------------------------------------------- smoke checks
kubectl() { "$bin/kubectl" --kubeconfig="$kubeconfig" --request-timeout=30s "$@"; }

# The apiserver creates "default" itself; without a namespace controller
# nothing else would, so make sure of it rather than fail later tests.
if ! kubectl get namespace default >/dev/null 2>&1; then
  kubectl create namespace default >/dev/null 2>&1 || kubectl get namespace default >/dev/null ||
    die "cannot create the default namespace; see $apiserver_log"
fi

probe=ostrel-controlplane-probe-$$
kubectl -n default delete configmap "$probe" --ignore-not-found >/dev/null 2>&1 || true
kubectl -n default create configmap "$probe" --from-literal=probe="$probe" >/dev/null ||
  die "cannot create a ConfigMap; see $apiserver_log"
[ "$(kubectl -n default get configmap "$probe" -o 'jsonpath={.data.probe}')" = "$probe" ] ||
  die "a ConfigMap did not read back as written; see $apiserver_log"
kubectl -n default delete configmap "$probe" >/dev/null

kubectl -n default delete lease "$probe" --ignore-not-found >/dev/null 2>&1 || true
kubectl apply -f - >/dev/null <<EOF || die "cannot create a coordination.k8s.io Lease; see $apiserver_log"
apiVersion: coordination.k8s.io/v1
kind: Lease
metadata:
  name: $probe
  namespace: default
spec:
  holderIdentity: $probe
  leaseDurationSeconds: 15
EOF
[ "$(kubectl -n default get lease "$probe" -o 'jsonpath={.spec.holderIdentity}')" = "$probe" ] ||
  die "a Lease did not read back as written; see $apiserver_log"
kubectl -n default delete lease "$probe" >/dev/null

# ---------------------------------------------------- CustomResourceDefinitions
install_crds() {
  local dir=$repo/config/crd files=() f name
  if [ ! -d "$dir" ]; then
    say "no $dir yet; no CustomResourceDefinitions installed"
    return
  fi
  shopt -s nullglob
  files=("$dir"/*.yaml)
  shopt -u nullglob
  if [ ${#files[@]} -eq 0 ]; then
    say "no CustomResourceDefinitions in $dir"
    return
  fi
  local names=()
  local applied
  for f in "${files[@]}"; do
    # The directory may also hold kustomization files and the like.
    if ! grep -Eq '^kind: *"?CustomResourceDefinition"? *$' "$f"; then
      say "skipping $f: no CustomResourceDefinition in it"
      continue
    fi
    # Server-side apply: large schemas overflow the client-side
    # last-applied annotation, and it owns only the fields the file sets.
    applied=$(kubectl apply --server-side --force-conflicts --field-manager=ostrel-controlplane -o name -f "$f") ||
      die "installing $f failed; see $apiserver_log"
    while read -r name; do
      [ -n "$name" ] && names+=("$name")
    done <<<"$applied"
  done
  local crd deadline=$(( $(date +%s) + timeout ))
  for crd in "${names[@]}"; do
    case "$crd" in
      customresourcedefinition.apiextensions.k8s.io/*) ;;
      *) continue ;;
    esac
    kubectl wait --for=condition=Established --timeout="${timeout}s" "$crd" >/dev/null ||
      die "$crd did not become Established; see $apiserver_log"
    local info group plural version
    info=$(kubectl get "$crd" -o 'jsonpath={.spec.group} {.spec.names.plural}{range .spec.versions[?(@.served==true)]} {.name}{end}')
    read -r group plural version _ <<<"$info"
    # Established comes before discovery and the handler serve the resource.
    until kubectl get --raw "/apis/$group/$version/$plural?limit=1" >/dev/null 2>&1; do
      [ "$(date +%s)" -lt "$deadline" ] || die "$plural.$group is Established but not served; see $apiserver_log"
      sleep 0.5
    done
  done
  say "installed ${#names[@]} CustomResourceDefinition(s) from $dir"
}
install_crds

# ------------------------------------------------ controllers, scheduler, node
# kube-controller-manager (every controller, the garbage collector included,
# so an owner's dependents go when it goes; no leader election; the
# service-account key and CA for the token and root-CA publishers; host-path
# provisioning), the scheduler and one hollow node
# (test/controlplane/hollownode: kubemark's kubelet over the fake runtime; its
# pod IPs lead nowhere). A fresh etcd or apiserver starts them afresh too, so
# that they never hold state of a cluster that is gone.
kcm_log=$state/kube-controller-manager.log
scheduler_log=$state/kube-scheduler.log
node_log=$state/hollow-node.log
node_name=ostrel-node-0

healthz_ok() {  # healthz_ok PORT: the component's /healthz answers "ok"
  [ -n "$1" ] && [ "$(curl -sk --max-time 3 "https://127.0.0.1:$1/healthz" 2>/dev/null)" = ok ]
}
kcm_healthy() { healthz_ok "$kcm_port"; }
scheduler_healthy() { healthz_ok "$scheduler_port"; }
node_ready() {
  local out
  out=$(kubectl get node "$node_name" \
    -o 'jsonpath={.status.conditions[?(@.type=="Ready")].status} {.spec.taints[*].key}' 2>/dev/null) || return 1
  # Ready, and the node lifecycle controller has lifted the not-ready taint.
  [[ "$out" == True* ]] && [[ "$out" != *node.kubernetes.io/not-ready* ]]
}

# kcm_command PORT: the controller manager's command line, one word a line.
kcm_command() {
  printf '%s\n' "$bin/kube-controller-manager" \
    --kubeconfig="$kubeconfig" \
    --bind-address=127.0.0.1 --secure-port="$1" --cert-dir="$state/kcm-certs" \
    --leader-elect=false \
    --controllers='*' \
    --service-account-private-key-file="$pki/sa.key" \
    --root-ca-file="$pki/ca.crt" \
    --use-service-account-credentials=false \
    --enable-hostpath-provisioner=true \
    --profiling=false \
    --v=1
}

# kcm_flags_current: the running controller manager was started with the
# command line this script gives (one started by an older start.sh, with
# other flags, is replaced alone: etcd, the apiserver and the nodes stay).
kcm_flags_current() {
  local pid
  pid=$(running kube-controller-manager) || return 1
  [ "$(tr '\0' '\n' <"/proc/$pid/cmdline")" = "$(kcm_command "$kcm_port")" ]
}

start_kcm() {
  kcm_port=$(unused_port)
  write_ports
  say "starting kube-controller-manager on 127.0.0.1:$kcm_port (log: $kcm_log)"
  local cmd=()
  mapfile -t cmd < <(kcm_command "$kcm_port")
  launch kube-controller-manager "$kcm_log" "${cmd[@]}"
}

start_scheduler() {
  scheduler_port=$(unused_port)
  write_ports
  say "starting kube-scheduler on 127.0.0.1:$scheduler_port (log: $scheduler_log)"
  launch kube-scheduler "$scheduler_log" "$bin/kube-scheduler" \
    --kubeconfig="$kubeconfig" \
    --bind-address=127.0.0.1 --secure-port="$scheduler_port" --cert-dir="$state/scheduler-certs" \
    --leader-elect=false \
    --profiling=false \
    --v=1
}

start_node() {
  kubelet_port=$(unused_port)
  write_ports
  rm -rf "$state/node"
  mkdir -p "$state/node"
  say "starting hollow node $node_name, kubelet on 127.0.0.1:$kubelet_port (log: $node_log)"
  # The kubelet's directories go below the state directory.
  TMPDIR=$state/node launch hollow-node "$node_log" "$bin/hollow-node" \
    --kubeconfig="$kubeconfig" \
    --name="$node_name" \
    --kubelet-port="$kubelet_port" \
    --v=1
}

# Further hollow nodes ostrel-node-1 .. N-1 (OSTREL_CONTROLPLANE_NODES=N),
# each with its own pid file "hollow-node-<i>", directory and log; their
# kubelet ports are free ports taken at start and not recorded.
node_count=${OSTREL_CONTROLPLANE_NODES:-1}
[[ "$node_count" =~ ^[1-9][0-9]?$ ]] || die "OSTREL_CONTROLPLANE_NODES must be a number from 1 to 99, not $node_count"
extra_node_ready() {
  local out
  out=$(kubectl get node "ostrel-node-$extra" \
    -o 'jsonpath={.status.conditions[?(@.type=="Ready")].status} {.spec.taints[*].key}' 2>/dev/null) || return 1
  [[ "$out" == True* ]] && [[ "$out" != *node.kubernetes.io/not-ready* ]]
}
current_extra() {  # current_extra I: node I runs the binary of this build stamp
  local pid
  pid=$(running "hollow-node-$1") || return 1
  [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$bin/hollow-node")" ]
}
start_extra_node() {  # start_extra_node I
  local port
  port=$(unused_port)
  rm -rf "$state/node-$1"
  mkdir -p "$state/node-$1"
  say "starting hollow node ostrel-node-$1, kubelet on 127.0.0.1:$port (log: $state/hollow-node-$1.log)"
  TMPDIR=$state/node-$1 launch "hollow-node-$1" "$state/hollow-node-$1.log" "$bin/hollow-node" \
    --kubeconfig="$kubeconfig" \
    --name="ostrel-node-$1" \
    --kubelet-port="$port" \
    --v=1
}

# current NAME: the running component is the binary of this build stamp (a
# component of an older stamp is replaced; etcd and the apiserver never are).
current() {
  local pid
  pid=$(running "$1") || return 1
  [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$bin/$1")" ]
}

fresh_cluster=0
if [ "$reused_etcd" = 0 ] || [ "$reused_apiserver" = 0 ]; then
  # A new etcd, or an apiserver on another port: the controllers, the
  # scheduler and the nodes start afresh.
  fresh_cluster=1
  kill_server hollow-node
  kill_server kube-scheduler
  kill_server kube-controller-manager
elif [ "$reused_apiserver" = same ]; then
  # The apiserver was down: a cluster's scheduler and controller manager
  # lose their leases over such an outage and start again on caches read
  # afresh, so these do too (a scheduler that kept its cache across one was
  # seen to leave a new pod unscheduled for good). The nodes ride it out.
  kill_server kube-scheduler
  kill_server kube-controller-manager
fi
if ! { current kube-controller-manager && kcm_healthy; }; then
  kill_server kube-controller-manager
  start_kcm
  wait_for kube-controller-manager kcm_healthy "$kcm_log"
elif ! kcm_flags_current; then
  say "kube-controller-manager runs with other flags; restarting it alone"
  kill_server kube-controller-manager
  start_kcm
  wait_for kube-controller-manager kcm_healthy "$kcm_log"
fi
if ! { current kube-scheduler && scheduler_healthy; }; then
  kill_server kube-scheduler
  start_scheduler
  wait_for kube-scheduler scheduler_healthy "$scheduler_log"
fi
if ! { current hollow-node && node_ready; }; then
  kill_server hollow-node
  # The Node of an earlier kubelet would keep the pods bound to it.
  [ "$fresh_cluster" = 1 ] || kubectl delete node "$node_name" --ignore-not-found --wait=false >/dev/null 2>&1 || true
  start_node
  wait_for hollow-node node_ready "$node_log"
fi
for ((extra = 1; extra < node_count; extra++)); do
  if [ "$fresh_cluster" = 1 ]; then kill_server "hollow-node-$extra"; fi
  if ! { current_extra "$extra" && extra_node_ready; }; then
    kill_server "hollow-node-$extra"
    [ "$fresh_cluster" = 1 ] || kubectl delete node "ostrel-node-$extra" --ignore-not-found --wait=false >/dev/null 2>&1 || true
    start_extra_node "$extra"
    wait_for "hollow-node-$extra" extra_node_ready "$state/hollow-node-$extra.log"
  fi
done

# The default StorageClass: claims get host-path volumes from the
# controller manager's provisioner (directories below /tmp/hostpath_pv).
storage_class='apiVersion: storage.k8s.io/v1
kind: StorageClass
metadata:
  name: standard
  annotations:
    storageclass.kubernetes.io/is-default-class: "true"
provisioner: kubernetes.io/host-path
reclaimPolicy: Delete
volumeBindingMode: Immediate'
kubectl apply -f - >/dev/null <<<"$storage_class" || die "cannot create the default StorageClass; see $apiserver_log"

# The controllers work: "default" has its ServiceAccount and the root CA.
deadline=$(( $(date +%s) + timeout ))
until kubectl -n default get serviceaccount default >/dev/null 2>&1 &&
      kubectl -n default get configmap kube-root-ca.crt >/dev/null 2>&1; do
  [ "$(date +%s)" -lt "$deadline" ] || die "no default ServiceAccount or kube-root-ca.crt in default; see $kcm_log"
  sleep 0.5
done

say "ready in $(( $(date +%s) - started_at ))s: https://127.0.0.1:$apiserver_port, KUBECONFIG=$kubeconfig"

if [ "$print_env" = 1 ]; then
  case ":$PATH:" in
    *":$bin:"*) path=$PATH ;;
    *) path=$bin:$PATH ;;
  esac
  printf 'export KUBECONFIG=%q\n' "$kubeconfig"
  printf 'export PATH=%q\n' "$path"
  printf 'export OSTREL_CONTROLPLANE_DIR=%q\n' "$state"
  printf 'export OSTREL_CONTROLPLANE_SERVER=%q\n' "https://127.0.0.1:$apiserver_port"
  printf 'export OSTREL_CONTROLPLANE_CA=%q\n' "$pki/ca.crt"
  printf 'export OSTREL_CONTROLPLANE_CLIENT_CERT=%q\n' "$pki/admin.crt"
  printf 'export OSTREL_CONTROLPLANE_CLIENT_KEY=%q\n' "$pki/admin.key"
  printf 'export OSTREL_CONTROLPLANE_KUBECTL=%q\n' "$kubectl_wrapper"
fi
