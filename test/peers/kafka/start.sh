#!/usr/bin/env bash
# Starts (or reuses) an Apache Kafka broker for tests: one KRaft node in
# combined mode (broker and controller), listening on 127.0.0.1 only.
#
#   bash test/peers/kafka/start.sh [--instance NAME] [--fresh] [--second-broker]
#   eval "$(bash test/peers/kafka/start.sh --env [--instance NAME] [--fresh] [--second-broker])"
#
#   --instance NAME  one of several independent brokers (default "shared", the
#                    one scripts/test.sh starts for the whole run); tests that
#                    stop, pause or restart a broker use an instance of their own
#   --fresh          stop the instance if it runs and start on empty storage
#   --second-broker  a second, broker-only node (node id 2) joins the instance's
#                    cluster; the instance keeps it on later starts; the start
#                    returns once each node lists both as live brokers
#   --auto-create-topics
#                    the default profile with auto.create.topics.enable=true
#                    (Kafka's default; every other broker of the tests has it
#                    off), for an instance of its own; the instance keeps it
#                    on later starts
#   --connect        also a Kafka Connect worker beside the broker (below)
#   --profile NAME   "single" (default): one combined node, plaintext;
#                    "cluster3": three combined KRaft nodes (replication 3),
#                    each with a Jolokia agent (node 3 over HTTPS with client
#                    certificates), broker.rack r1-r3 with the rack-aware
#                    replica selector, topics "_ostrel-operator" and "ostrel-rf3";
#                    "security": one combined node with PLAINTEXT, SSL (mutual
#                    TLS), SASL_PLAINTEXT and SASL_SSL listeners (PLAIN and
#                    SCRAM users), PEM stores made by openssl (security.sh);
#                    "telemetry": the default node with a metrics reporter
#                    that receives client telemetry and writes each pushed
#                    payload to a directory (telemetry.sh);
#                    "admin": three combined KRaft nodes with Kafka's
#                    StandardAuthorizer, a SASL_PLAINTEXT SCRAM listener
#                    beside PLAINTEXT and no automatic leader rebalance
#                    (admin.sh);
#                    see docs/kafka.md for their exports
#   --restart-node N the cluster3 profile only: start node N of the running
#                    instance again on its data and ports (after a test killed
#                    it), the other two as they are
#   --env            print export lines on stdout:
#                    OSTREL_KAFKA_BOOTSTRAP=127.0.0.1:PORT, OSTREL_KAFKA_CLASSPATH,
#                    OSTREL_KAFKA_STATE (the instance directory), OSTREL_KAFKA_PID,
#                    and with a second node OSTREL_KAFKA_BOOTSTRAP2 and OSTREL_KAFKA_PID2
#
# The jars are the peer set "kafka" of test/peers/fetch.sh (one cache for every
# Java artifact). An instance lives in
#   ${OSTREL_KAFKA_DIR:-/tmp/ostrel-kafka-$(id -u)}/<instance>/
# with server.properties, the data (kraft/), the broker's log (logs/server.log),
# its ports and pid. A running instance that answers is reused; a stopped one
# restarts on its data and, when they are still free, on its ports.
# stop.sh [--instance NAME] stops it and keeps the data.
#
# With --connect the instance also runs one distributed Kafka Connect worker
# (connect/ in the instance directory): an http and an https listener on free
# ports of 127.0.0.1 (PKCS#12 stores; a client certificate of the instance's
# CA is required), the basic-auth REST extension with one user, internal
# topics with replication factor 1. Exports: OSTREL_CONNECT_URL,
# OSTREL_CONNECT_HTTPS_URL, OSTREL_CONNECT_CA, OSTREL_CONNECT_CLIENT_CERT,
# OSTREL_CONNECT_CLIENT_KEY (PEM files), OSTREL_CONNECT_USER,
# OSTREL_CONNECT_PASSWORD_FILE, OSTREL_CONNECT_STATE, OSTREL_CONNECT_PID.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peers=$(cd "$here/.." && pwd)

print_env=0
fresh=0
second=0
auto_create=0
connect=0
instance=shared
profile=single
restart_node=
while (($#)); do
  case "$1" in
    --env) print_env=1 ;;
    --fresh) fresh=1 ;;
    --second-broker) second=1 ;;
    --auto-create-topics) auto_create=1 ;;
    --instance) shift; instance=${1:-} ;;
    --instance=*) instance=${1#--instance=} ;;
    --connect) connect=1 ;;
    --profile) shift; profile=${1:-} ;;
    --profile=*) profile=${1#--profile=} ;;
    --restart-node) shift; restart_node=${1:-} ;;
    --restart-node=*) restart_node=${1#--restart-node=} ;;
    -h|--help) sed -n '2,52p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "kafka: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

say() { echo "kafka[$instance]: $*" >&2; }
die() { echo "kafka[$instance]: error: $*" >&2; exit 1; }

[[ "$instance" =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || die "instance names are letters, digits, '.', '_' and '-'"

root=${OSTREL_KAFKA_DIR:-/tmp/ostrel-kafka-$(id -u)}
state=$root/$instance
timeout=${OSTREL_KAFKA_START_TIMEOUT:-120}
heap=${OSTREL_KAFKA_HEAP:-512m}

mkdir -p "$root"
if [ ! -O "$root" ] || [ -L "$root" ]; then die "$root is not a directory owned by $(id -un)"; fi
chmod 700 "$root"
mkdir -p "$state"

# One start or stop of an instance at a time.
exec 9>"$state/lock"
flock -w 600 9 || die "another start.sh or stop.sh holds $state/lock"

# The jars: the "kafka" set of the one peers cache.
peers_env=$(bash "$peers/fetch.sh" --env kafka) || die "test/peers/fetch.sh kafka failed"
eval "$peers_env"
classpath=${OSTREL_PEERS_CP_KAFKA:?fetch.sh exported no OSTREL_PEERS_CP_KAFKA}
java=${OSTREL_PEERS_JAVA:-java}
# The classes of a broker's start from a class-data archive: a node takes about
# 1.6 processor-seconds until it answers instead of 2.7 (with a Jolokia agent
# 1.9 against 2.9; the agent's jar comes after the archive's class path).
# OSTREL_KAFKA_BROKER_ARCHIVE names one (scripts/test.sh dumps it once a run);
# OSTREL_KAFKA_DUMP_ARCHIVE=FILE makes a single node write one at its stop.
# A JVM that cannot use an archive starts without it.
broker_cds=()
if [ -n "${OSTREL_KAFKA_DUMP_ARCHIVE:-}" ]; then
  broker_cds=(-XX:ArchiveClassesAtExit="$OSTREL_KAFKA_DUMP_ARCHIVE" -Xlog:cds=off -Xlog:cds+dynamic=off)
elif [ -s "${OSTREL_KAFKA_BROKER_ARCHIVE:-}" ]; then
  broker_cds=(-XX:SharedArchiveFile="$OSTREL_KAFKA_BROKER_ARCHIVE" -Xlog:cds=off -Xlog:cds+dynamic=off)
fi

# answers PORT [ID...]: 0 when a Kafka broker on 127.0.0.1:PORT answers an
# ApiVersions request with no error and, with IDs, lists every one of those
# nodes among its live brokers in a Metadata answer. A node answers once the
# controller has let it in, but another node learns of that a moment later
# (on a loaded machine, seconds): it refuses the newcomer as a replica until then.
answers() {
  (($# == 1)) || { answers_with_nodes "$@"; return; }
  # ApiVersions v0 (api key 18), correlation id 1, client "ostrel-probe", over
  # bash's own connection: no interpreter to start for each poll of a start
  # (a python3 run took 60 ms of processor time). The answer's first 10 bytes:
  # its size, the correlation id and the error code.
  local words
  words=$(timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "\x00\x00\x00\x16\x00\x12\x00\x00\x00\x00\x00\x01\x00\x0costrel-probe" >&3 || exit 1
    od -An -v -tx1 -N 10 <&3' answers "$1" 2>/dev/null) || return 1
  # shellcheck disable=SC2086
  set -- $words
  (($# == 10)) && [ "$5$6$7$8" = 00000001 ] && [ "$9${10}" = 0000 ]
}
# answers_with_nodes PORT ID...: answers for a node that must also list the
# given nodes among its live brokers.
answers_with_nodes() { python3 "$here/node_probe.py" "$@"; }

# pid_of PIDFILE PROPERTIES: the pid in PIDFILE when that process runs and
# its command line names PROPERTIES (only then is it ours), else empty.
pid_of() {
  local pid
  pid=$(cat "$1" 2>/dev/null || true)
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] &&
     tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$2"; then
    echo "$pid"
  fi
}

# new_cluster_id: a random KRaft cluster id. One that starts with '-' would be
# read as an option by the storage tool, so such draws are repeated.
new_cluster_id() {
  python3 -c 'import base64, uuid
while True:
    s = base64.urlsafe_b64encode(uuid.uuid4().bytes).decode().rstrip("=")
    if not s.startswith("-"):
        print(s)
        break'
}

# format DIR CLUSTER_ID: formats the storage of the node whose files are in DIR
# (DIR/server.properties, its one log directory in log.dirs). What the storage
# tool writes besides the node's identity, the bootstrap metadata (the features
# of this Kafka release), depends only on the release and on the node's
# settings, so it is written by the tool once per release and settings (ports,
# the node id, comments and this run's paths aside) and copied for every later node, with
# a meta.properties of the node's own: the tool's run is a JVM's start, about a
# processor-second, and brokers start fresh dozens of times a run.
format() {
  local dir=$1 cluster=$2 props=$1/server.properties logdir node key cache
  logdir=$(sed -n 's/^log\.dirs=//p' "$props")
  node=$(sed -n 's/^node\.id=//p' "$props")
  [ -n "$logdir" ] && [[ "$logdir" != *,* ]] && [[ "$node" =~ ^[0-9]+$ ]] ||
    die "formatting $dir: its settings name no node.id or more than one log directory"
  key=$({
    echo "$classpath"
    sed -E -e '/^#/d' -e '/^(node\.id|log\.dirs|listeners|advertised\.listeners|controller\.quorum\.voters)=/d' \
      -e 's/127\.0\.0\.1:[0-9]+/127.0.0.1:PORT/g' -e "s#$dir/#DIR/#g" -e "s#$root/[^/]*#ROOT#g" "$props"
    sed -n 's/^controller\.quorum\.voters=//p' "$props" | sed -E 's/@[^,]*//g'
  } | sha256sum | cut -c1-32)
  cache=$root/.formats/$key
  if [ ! -s "$cache/bootstrap.checkpoint" ]; then
    # A short-lived tool: the client compiler alone and the serial collector.
    if ! "$java" -Xmx256m -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -cp "$classpath" \
           -Dlog4j2.configurationFile="$here/log4j2.properties" \
           -Dkafka.logs.dir="$dir/logs" kafka.tools.StorageTool format \
           -t "$cluster" -c "$props" >"$dir/logs/format.log" 2>&1; then
      tail -20 "$dir/logs/format.log" >&2
      die "formatting the storage of $dir failed"
    fi
    # Only a directory holding exactly what is copied below is kept.
    if [ "$(ls -A "$logdir")" = "$(printf 'bootstrap.checkpoint\nmeta.properties')" ]; then
      local tmp
      mkdir -p "$root/.formats"
      tmp=$(mktemp -d "$root/.formats/.new.XXXXXX")
      cp "$logdir/bootstrap.checkpoint" "$tmp/" && mv -T "$tmp" "$cache" 2>/dev/null || rm -rf "$tmp"
    fi
    return
  fi
  mkdir -p "$logdir"
  cp "$cache/bootstrap.checkpoint" "$logdir/bootstrap.checkpoint"
  # The node's identity, as the storage tool writes it: its directory's id is
  # drawn like a cluster id.
  printf '#\n#%s\nnode.id=%s\ndirectory.id=%s\nversion=1\ncluster.id=%s\n' \
    "$(date)" "$node" "$(new_cluster_id)" "$cluster" >"$logdir/meta.properties.tmp"
  mv "$logdir/meta.properties.tmp" "$logdir/meta.properties"
  echo "formatted from $cache (the storage tool's bootstrap metadata for these settings)" >"$dir/logs/format.log"
}

# alive PID: the process this script has just started still runs. Its command
# line is not checked: a child that has not yet exec'd java still shows the
# shell's, which under load can last past the first check.
alive() {
  local st
  st=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)
  [ -n "$st" ] && [ "$st" != Z ]
}

# our_pid [DIR]: the pid of the broker whose files are in DIR (default the
# instance directory, node 1; a second broker: its node2/) when it runs, else empty.
our_pid() { pid_of "${1:-$state}/pid" "${1:-$state}/server.properties"; }

# listens PID PORT: PID holds the socket listening on PORT (the listening
# sockets of /proc/net/tcp and tcp6 on that port, among PID's open files). An
# answer on a node's port is the node's only then: a port picked free can be
# taken before the node binds it, by another test's broker among others,
# which answers as the node would while the node exits.
listens() {
  local inode
  [ -n "$1" ] || return 1
  for inode in $(awk -v port="$(printf ':%04X' "$2")" \
      '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    [ -z "$(find "/proc/$1/fd" -lname "socket:\[$inode\]" -print -quit 2>/dev/null)" ] || return 0
  done
  return 1
}

# free_port [WANTED]: WANTED when it can be bound on 127.0.0.1, else a free port.
# Bound as the broker binds (SO_REUSEADDR), so a port whose closed connections
# linger in TIME_WAIT after a stop is still taken again: clients keep their
# bootstrap address across restarts. A new port is drawn below the kernel's
# ephemeral range, which the source ports of every client connection on the
# machine come from: one of those would take a stopped node's port before the
# node starts again on it.
free_port() {
  python3 - "${1:-0}" <<'PY'
import random, socket, sys
want = int(sys.argv[1])
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
below = [random.randrange(max(1024, low - 12000), low) for _ in range(64)] if low > 2048 else []
for port in ([want] if want else []) + below + [0]:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()
PY
}

print_exports() {
  local port pid
  port=$(sed -n 's/^broker=//p' "$state/ports")
  pid=$(our_pid)
  if ((print_env)); then
    echo "export OSTREL_KAFKA_BOOTSTRAP=127.0.0.1:$port"
    echo "export OSTREL_KAFKA_CLASSPATH='$classpath'"
    echo "export OSTREL_KAFKA_STATE='$state'"
    echo "export OSTREL_KAFKA_PID=$pid"
    if ((second)); then
      echo "export OSTREL_KAFKA_BOOTSTRAP2=127.0.0.1:$(sed -n 's/^broker2=//p' "$state/ports")"
      echo "export OSTREL_KAFKA_PID2=$(our_pid "$node2")"
    fi
  else
    say "running (pid $pid) at 127.0.0.1:$port; log: $state/logs/server.log"
    if ((second)); then say "second broker (pid $(our_pid "$node2")); log: $node2/logs/server.log"; fi
  fi
  if declare -F profile_exports >/dev/null; then profile_exports; fi
  if ((connect)); then connect_up; fi
}

# ------------------------------------------------------------------ Kafka Connect worker (--connect)
# One distributed worker beside the broker, in $state/connect: its TLS
# material and user are made once per instance; its properties are
# rewritten on every start; a worker that answers is reused.
cstate=$state/connect
connect_timeout=${OSTREL_CONNECT_START_TIMEOUT:-120}
connect_heap=${OSTREL_CONNECT_HEAP:-384m}
connect_user=connect-test

# connect_pid: the pid of this instance's worker when it runs, else empty.
connect_pid() { pid_of "$cstate/pid" "$cstate/worker.properties"; }

# connect_answers PORT PATH: 0 when GET http://127.0.0.1:PORT/PATH answers
# 200 for the test user (the password stays off every command line).
connect_answers() {
  python3 - "$1" "$2" "$connect_user" "$cstate/password" <<'PY'
import base64, sys, urllib.request
port, path, user, pwfile = sys.argv[1:5]
with open(pwfile) as f:
    pw = f.read().strip()
req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path))
req.add_header("Authorization", "Basic " + base64.b64encode(("%s:%s" % (user, pw)).encode()).decode())
try:
    with urllib.request.urlopen(req, timeout=3) as r:
        sys.exit(0 if r.status == 200 else 1)
except Exception:
    sys.exit(1)
PY
}

# connect_material: a CA, the worker's and a client's key pairs, the PKCS#12
# key and trust stores, and the user with a random password; made once.
connect_material() {
  local t=$cstate/tls
  [ -f "$t/truststore.p12" ] && [ -f "$cstate/jaas.conf" ] && return 0
  rm -rf "$t"
  mkdir -p "$t"
  chmod 700 "$cstate" "$t"
  local keytool
  keytool=$(dirname "$(readlink -f "$java")")/keytool
  [ -x "$keytool" ] || keytool=keytool
  (
    set -e
    umask 077
    cd "$t"
    python3 -c 'import secrets; print(secrets.token_hex(16))' >store.password
    python3 -c 'import secrets; print(secrets.token_hex(16))' >"$cstate/password"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=ostrel test Connect CA" \
      -keyout ca.key -out ca.pem
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile server.ext -out server.pem
    openssl req -newkey rsa:2048 -nodes -subj "/CN=ostrel-test-client" -keyout client.key -out client.csr
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile client.ext -out client.pem
    openssl pkcs12 -export -name connect -in server.pem -inkey server.key -certfile ca.pem \
      -passout file:store.password -out keystore.p12
    "$keytool" -importcert -noprompt -alias ostrel-test-ca -file ca.pem -storetype PKCS12 \
      -keystore truststore.p12 -storepass:file store.password
    printf '%s: %s\n' "$connect_user" "$(cat "$cstate/password")" >"$cstate/credentials.properties"
    cat >"$cstate/jaas.conf" <<EOF
KafkaConnect {
  org.apache.kafka.connect.rest.basic.auth.extension.PropertyFileLoginModule required
  file="$cstate/credentials.properties";
};
EOF
  ) >"$cstate/material.log" 2>&1 || { tail -20 "$cstate/material.log" >&2; die "making the Connect worker's TLS material failed"; }
}

write_connect_worker() {
  local pass
  pass=$(cat "$cstate/tls/store.password")
  cat <<EOF
# Written by test/peers/kafka/start.sh for instance "$instance"; rewritten on every start.
bootstrap.servers=127.0.0.1:$(sed -n 's/^broker=//p' "$state/ports")
group.id=ostrel-connect
config.storage.topic=_ostrel-connect-configs
offset.storage.topic=_ostrel-connect-offsets
status.storage.topic=_ostrel-connect-status
config.storage.replication.factor=1
offset.storage.replication.factor=1
offset.storage.partitions=1
status.storage.replication.factor=1
status.storage.partitions=1
key.converter=org.apache.kafka.connect.json.JsonConverter
value.converter=org.apache.kafka.connect.json.JsonConverter
offset.flush.interval.ms=10000
scheduled.rebalance.max.delay.ms=0
listeners=http://127.0.0.1:$1,https://127.0.0.1:$2
rest.advertised.host.name=127.0.0.1
rest.advertised.listener=http
listeners.https.ssl.keystore.type=PKCS12
listeners.https.ssl.keystore.location=$cstate/tls/keystore.p12
listeners.https.ssl.keystore.password=$pass
listeners.https.ssl.key.password=$pass
listeners.https.ssl.truststore.type=PKCS12
listeners.https.ssl.truststore.location=$cstate/tls/truststore.p12
listeners.https.ssl.truststore.password=$pass
listeners.https.ssl.client.auth=required
rest.extension.classes=org.apache.kafka.connect.rest.basic.auth.extension.BasicAuthSecurityRestExtension
EOF
}

connect_exports() {
  local http_port https_port
  http_port=$(sed -n 's/^http=//p' "$cstate/ports")
  https_port=$(sed -n 's/^https=//p' "$cstate/ports")
  if ((print_env)); then
    echo "export OSTREL_CONNECT_URL=http://127.0.0.1:$http_port"
    echo "export OSTREL_CONNECT_HTTPS_URL=https://127.0.0.1:$https_port"
    echo "export OSTREL_CONNECT_CA='$cstate/tls/ca.pem'"
    echo "export OSTREL_CONNECT_CLIENT_CERT='$cstate/tls/client.pem'"
    echo "export OSTREL_CONNECT_CLIENT_KEY='$cstate/tls/client.key'"
    echo "export OSTREL_CONNECT_USER=$connect_user"
    echo "export OSTREL_CONNECT_PASSWORD_FILE='$cstate/password'"
    echo "export OSTREL_CONNECT_STATE='$cstate'"
    echo "export OSTREL_CONNECT_PID=$(connect_pid)"
  else
    say "Connect worker running (pid $(connect_pid)) at http://127.0.0.1:$http_port and https://127.0.0.1:$https_port; log: $cstate/logs/server.log"
  fi
}

# connect_up: reuses the worker when it answers, else (re)starts it and waits
# until its REST API serves the connector list.
connect_up() {
  mkdir -p "$cstate"
  if [ -n "$(connect_pid)" ] && [ -f "$cstate/ports" ] && [ -f "$cstate/password" ] &&
     connect_answers "$(sed -n 's/^http=//p' "$cstate/ports")" /; then
    connect_exports
    return 0
  fi
  [ -z "$(connect_pid)" ] || bash "$here/stop.sh" --instance "$instance" --locked --connect
  connect_material
  local old_http old_https http_port https_port
  old_http=$(sed -n 's/^http=//p' "$cstate/ports" 2>/dev/null || true)
  old_https=$(sed -n 's/^https=//p' "$cstate/ports" 2>/dev/null || true)
  http_port=$(free_port "$old_http")
  https_port=$(free_port "$old_https")
  [ "$https_port" != "$http_port" ] || https_port=$(free_port)
  printf 'http=%s\nhttps=%s\n' "$http_port" "$https_port" >"$cstate/ports"
  (umask 077; write_connect_worker "$http_port" "$https_port" >"$cstate/worker.properties")
  mkdir -p "$cstate/logs"
  say "starting the Connect worker on http://127.0.0.1:$http_port and https://127.0.0.1:$https_port"
  setsid "$java" -Xmx"$connect_heap" -Xms64m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:-UsePerfData \
    -Djava.awt.headless=true -Djava.security.auth.login.config="$cstate/jaas.conf" \
    -Dlog4j2.configurationFile="$here/log4j2.properties" -Dkafka.logs.dir="$cstate/logs" \
    -cp "$classpath" org.apache.kafka.connect.cli.ConnectDistributed "$cstate/worker.properties" \
    >"$cstate/logs/stdout.log" 2>&1 </dev/null 9>&- &
  local started=$!
  echo "$started" >"$cstate/pid"
  local deadline=$((SECONDS + connect_timeout))
  until connect_answers "$http_port" /connectors; do
    if ! alive "$started"; then
      tail -n 30 "$cstate/logs/server.log" "$cstate/logs/stdout.log" >&2 2>/dev/null || true
      die "the Connect worker exited during start-up (log: $cstate/logs/server.log)"
    fi
    if ((SECONDS >= deadline)); then
      tail -30 "$cstate/logs/server.log" >&2 2>/dev/null || true
      bash "$here/stop.sh" --instance "$instance" --locked --connect
      die "the Connect worker did not answer within ${connect_timeout}s"
    fi
    sleep 0.5
  done
  connect_exports
}

# exited DIR PID: the end of the logs of the node whose files are in DIR and
# how its JVM PID (a child of this shell) ended, on stderr. An empty PID (its
# pid file gone or empty) leaves nothing to wait for: the process is not known.
exited() {
  local status=0
  [ -z "$2" ] || wait "$2" 2>/dev/null || status=$?
  tail -n 30 "$1/logs/server.log" "$1/logs/stdout.log" >&2 2>/dev/null || true
  if [ -z "$2" ]; then
    say "the broker's process is not known: no pid in $1/pid (log: $1/logs/server.log)"
    return
  fi
  if ((status > 128)); then status="killed by signal $((status - 128))"; else status="exit status $status"; fi
  say "the broker exited during start-up ($status; log: $1/logs/server.log)"
}

# start_node DIR PORT: starts the node whose files are in DIR and waits until
# it answers on PORT from a socket of its own (the single and security
# profiles). A profile may put JVM options of its own in the array
# node_jvm_opts. Returns 1, with the end of the node's logs and how it ended
# on stderr, when the node exits before it answers: a port picked free can be
# taken before the node binds it, so the callers start again on new ports.
# The long-lived JVMs of the peers keep no performance counters
# (-XX:-UsePerfData): nothing reads them, and their sampling is some 8 % of
# an idle node's processor time.
node_jvm_opts=()
start_node() {
  local dir=$1 port=$2 deadline
  setsid "$java" -Xmx"$heap" -Xms128m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:-UsePerfData \
    -Djava.awt.headless=true "${broker_cds[@]}" "${node_jvm_opts[@]}" \
    -Dlog4j2.configurationFile="$here/log4j2.properties" -Dkafka.logs.dir="$dir/logs" \
    -cp "$classpath" kafka.Kafka "$dir/server.properties" \
    >"$dir/logs/stdout.log" 2>&1 </dev/null 9>&- &
  local started=$!
  echo "$started" >"$dir/pid"
  deadline=$((SECONDS + timeout))
  until answers "$port" && listens "$started" "$port"; do
    if ! alive "$started"; then
      exited "$dir" "$started"
      return 1
    fi
    if ((SECONDS >= deadline)); then
      tail -30 "$dir/logs/server.log" >&2 2>/dev/null || true
      bash "$here/stop.sh" --instance "$instance" --locked
      die "the broker did not answer within ${timeout}s"
    fi
    sleep 0.5
  done
}

# set_aside_logs DIR ATTEMPT: keeps the logs of a node that failed to start
# beside the next attempt's (server.log.attempt-N, stdout.log.attempt-N).
set_aside_logs() {
  local f
  for f in server.log stdout.log; do
    if [ -f "$1/logs/$f" ]; then mv -f "$1/logs/$f" "$1/logs/$f.attempt-$2"; fi
  done
}

# node2_answers: true without a second node, or when it runs and each node
# lists both as live brokers (before a test makes one of them a replica).
node2_answers() {
  ((second)) || return 0
  local pid port
  pid=$(our_pid "$node2")
  port=$(sed -n 's/^broker2=//p' "$state/ports")
  [ -n "$pid" ] && answers "$(sed -n 's/^broker=//p' "$state/ports")" 1 2 && answers "$port" 1 2 &&
    listens "$pid" "$port"
}

# both_listed: waits until each of the two nodes just started lists both as
# live brokers. Returns 1, as start_node does, when a node's JVM exits
# meanwhile, so that the start takes its next attempt at once.
both_listed() {
  local deadline=$((SECONDS + timeout)) dir pid
  until node2_answers; do
    for dir in "$state" "$node2"; do
      pid=$(cat "$dir/pid" 2>/dev/null || true)
      if [ -z "$pid" ] || ! alive "$pid"; then
        exited "$dir" "$pid"
        return 1
      fi
    done
    if ((SECONDS >= deadline)); then
      bash "$here/stop.sh" --instance "$instance" --locked
      die "node 1 and node 2 did not both list the two brokers within ${timeout}s"
    fi
    sleep 0.2
  done
}

[ -z "$restart_node" ] || { [ "$profile" = cluster3 ] && [[ "$restart_node" =~ ^[123]$ ]]; } ||
  die "--restart-node takes 1, 2 or 3 and the cluster3 profile"
case "$profile" in
  single) ;;
  cluster3) source "$here/cluster3.sh"; exit 0 ;;
  security) source "$here/security.sh"; exit 0 ;;
  telemetry) source "$here/telemetry.sh" ;;
  admin) source "$here/admin.sh"; exit 0 ;;
  *) die "unknown profile $profile (single, cluster3, security, telemetry, admin)" ;;
esac

# ------------------------------------------------------------------ reuse
# A second node lives in node2/ of the instance; the instance remembers it.
node2=$state/node2
if [ -f "$state/second-broker" ] && ((!fresh)); then second=1; fi
if [ -f "$state/auto-create-topics" ] && ((!fresh)); then auto_create=1; fi
if ((fresh)); then
  bash "$here/stop.sh" --instance "$instance" --locked
  rm -rf "$state/kraft" "$state/logs" "$state/server.properties" "$state/ports" "$node2" "$state/second-broker" \
    "$state/auto-create-topics"
elif [ -n "$(our_pid)" ] && [ -f "$state/ports" ] &&
     answers "$(sed -n 's/^broker=//p' "$state/ports")" &&
     listens "$(our_pid)" "$(sed -n 's/^broker=//p' "$state/ports")" && node2_answers; then
  print_exports
  exit 0
elif [ -n "$(our_pid)" ]; then
  # Running but not answering (paused, or still starting): stop it and start over.
  bash "$here/stop.sh" --instance "$instance" --locked
fi

# ------------------------------------------------------------------ configuration
# The nodes' roles and listeners: the combined plaintext node 1 and, with
# --second-broker, a broker-only node 2. Later profiles (security listeners, a
# Connect worker) add functions beside these and choose them per instance.
old_broker=$(sed -n 's/^broker=//p' "$state/ports" 2>/dev/null || true)
old_controller=$(sed -n 's/^controller=//p' "$state/ports" 2>/dev/null || true)
old_broker2=$(sed -n 's/^broker2=//p' "$state/ports" 2>/dev/null || true)
# pick_ports: the instance's ports, the old ones while they are free.
pick_ports() {
  broker_port=$(free_port "$old_broker")
  controller_port=$(free_port "$old_controller")
  [ "$controller_port" != "$broker_port" ] || controller_port=$(free_port)
  [ -n "$broker_port" ] && [ -n "$controller_port" ] || die "no free port on 127.0.0.1"
  broker2_port=
  if ((second)); then
    broker2_port=$(free_port "$old_broker2")
    while [ "$broker2_port" = "$broker_port" ] || [ "$broker2_port" = "$controller_port" ]; do broker2_port=$(free_port); done
  fi
  printf 'broker=%s\ncontroller=%s\n' "$broker_port" "$controller_port" >"$state/ports"
  if [ -n "$broker2_port" ]; then printf 'broker2=%s\n' "$broker2_port" >>"$state/ports"; fi
}

# Every profile's controllers write no no-op records to the metadata log
# (metadata.max.idle.interval.ms=0): by default the active controller writes
# one every 500 ms, which every node fetches and applies; an idle single node
# then takes 1.4 % of a processor instead of 0.8 %, and a run keeps a dozen
# nodes up for most of an hour. Nothing of the tests reads them.
write_combined_node() {
  cat <<EOF
# Written by test/peers/kafka/start.sh for instance "$instance"; rewritten on every start.
process.roles=broker,controller
node.id=1
controller.quorum.voters=1@127.0.0.1:$controller_port
listeners=PLAINTEXT://127.0.0.1:$broker_port,CONTROLLER://127.0.0.1:$controller_port
advertised.listeners=PLAINTEXT://127.0.0.1:$broker_port
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT
inter.broker.listener.name=PLAINTEXT
controller.listener.names=CONTROLLER
log.dirs=$state/kraft
num.partitions=1
default.replication.factor=1
offsets.topic.replication.factor=1
transaction.state.log.replication.factor=1
transaction.state.log.min.isr=1
share.coordinator.state.topic.replication.factor=1
share.coordinator.state.topic.min.isr=1
min.insync.replicas=1
auto.create.topics.enable=$( ((auto_create)) && echo true || echo false)
group.initial.rebalance.delay.ms=0
group.consumer.min.heartbeat.interval.ms=500
group.consumer.heartbeat.interval.ms=500
group.consumer.min.session.timeout.ms=3000
group.consumer.session.timeout.ms=10000
num.network.threads=2
num.io.threads=4
log.segment.bytes=16777216
metadata.max.idle.interval.ms=0
EOF
  # What a profile adds to the default node (telemetry.sh).
  if declare -F profile_properties >/dev/null; then profile_properties; fi
}

# Node 2 joins node 1's controller as a broker only; its directory holds its
# properties, data, logs and pid. The cluster-wide settings are node 1's.
write_broker_node() {
  cat <<EOF
# Written by test/peers/kafka/start.sh for instance "$instance", node 2; rewritten on every start.
process.roles=broker
node.id=2
controller.quorum.voters=1@127.0.0.1:$controller_port
listeners=PLAINTEXT://127.0.0.1:$broker2_port
advertised.listeners=PLAINTEXT://127.0.0.1:$broker2_port
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT
inter.broker.listener.name=PLAINTEXT
controller.listener.names=CONTROLLER
log.dirs=$node2/kraft
EOF
  write_combined_node | sed -n '/^num.partitions=/,$p'
}

# write_nodes: the nodes' properties, on the ports picked last.
write_nodes() {
  write_combined_node >"$state/server.properties"
  mkdir -p "$state/logs"
  if ((auto_create)); then touch "$state/auto-create-topics"; fi
  if ((second)); then
    mkdir -p "$node2/logs"
    write_broker_node >"$node2/server.properties"
    touch "$state/second-broker"
  fi
}

# ------------------------------------------------------------------ storage
# Formatted once; the data stays across stops unless --fresh (format: above).

# ------------------------------------------------------------------ start
# A second node still running (node 1 alone was stopped or killed) goes too:
# both start on the rewritten ports.
if ((second)) && [ -n "$(our_pid "$node2")" ] && [ -z "$(our_pid)" ]; then
  bash "$here/stop.sh" --instance "$instance" --locked
fi
# Up to three attempts, the later ones on new ports (a fault of the settings
# fails all three alike).
for attempt in 1 2 3; do
  pick_ports
  write_nodes
  if [ ! -f "$state/kraft/meta.properties" ]; then
    format "$state" "$(new_cluster_id)"
  fi
  if ((second)) && [ ! -f "$node2/kraft/meta.properties" ]; then
    format "$node2" "$(sed -n 's/^cluster.id=//p' "$state/kraft/meta.properties")"
  fi
  say "starting on 127.0.0.1:$broker_port (controller $controller_port)"
  if start_node "$state" "$broker_port"; then
    ((second)) || break
    say "starting the second broker on 127.0.0.1:$broker2_port"
    if start_node "$node2" "$broker2_port" && both_listed; then break; fi
  fi
  bash "$here/stop.sh" --instance "$instance" --locked
  ((attempt < 3)) || die "the broker exited during start-up, three times (logs: $state/logs/)"
  set_aside_logs "$state" "$attempt"
  if ((second)); then set_aside_logs "$node2" "$attempt"; fi
  say "starting again on new ports (attempt $((attempt + 1)))"
  old_broker= old_controller= old_broker2=
done
print_exports
