#!/usr/bin/env bash
# Starts (or reuses) an Apache Kafka broker for tests: one KRaft node in
# combined mode (broker and controller), listening on 127.0.0.1 only.
#
#   bash test/peers/kafka/start.sh [--instance NAME] [--fresh]
#   eval "$(bash test/peers/kafka/start.sh --env [--instance NAME] [--fresh])"
#
#   --instance NAME  one of several independent brokers (default "shared", the
#                    one scripts/test.sh starts for the whole run); tests that
#                    stop, pause or restart a broker use an instance of their own
#   --fresh          stop the instance if it runs and start on empty storage
#   --env            print export lines on stdout:
#                    OSTREL_KAFKA_BOOTSTRAP=127.0.0.1:PORT, OSTREL_KAFKA_CLASSPATH,
#                    OSTREL_KAFKA_STATE (the instance directory), OSTREL_KAFKA_PID
#
# The jars are the peer set "kafka" of test/peers/fetch.sh (one cache for every
# Java artifact). An instance lives in
#   ${OSTREL_KAFKA_DIR:-/tmp/ostrel-kafka-$(id -u)}/<instance>/
# with server.properties, the data (kraft/), the broker's log (logs/server.log),
# its ports and pid. A running instance that answers is reused; a stopped one
# restarts on its data and, when they are still free, on its ports.
# stop.sh [--instance NAME] stops it and keeps the data.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peers=$(cd "$here/.." && pwd)

print_env=0
fresh=0
instance=shared
while (($#)); do
  case "$1" in
    --env) print_env=1 ;;
    --fresh) fresh=1 ;;
    --instance) shift; instance=${1:-} ;;
    --instance=*) instance=${1#--instance=} ;;
    -h|--help) sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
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

# answers PORT: 0 when a Kafka broker on 127.0.0.1:PORT answers an ApiVersions
# request with no error.
answers() {
  python3 - "$1" <<'PY'
import socket, struct, sys
try:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
    client = b"ostrel-probe"
    body = struct.pack(">hhih", 18, 0, 1, len(client)) + client
    s.sendall(struct.pack(">i", len(body)) + body)
    data = b""
    while len(data) < 10:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit(1)
        data += chunk
    size, corr, err = struct.unpack(">iih", data[:10])
    sys.exit(0 if corr == 1 and err == 0 else 1)
except Exception:
    sys.exit(1)
PY
}

# our_pid: the pid of this instance's broker when it runs, else empty. Only a
# process whose command line names this instance's server.properties is ours.
our_pid() {
  local pid
  pid=$(cat "$state/pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] &&
     tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$state/server.properties"; then
    echo "$pid"
  fi
}

# free_port [WANTED]: WANTED when it can be bound on 127.0.0.1, else a free port.
free_port() {
  python3 - "${1:-0}" <<'PY'
import socket, sys
want = int(sys.argv[1])
for port in ([want] if want else []) + [0]:
    s = socket.socket()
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
  else
    say "running (pid $pid) at 127.0.0.1:$port; log: $state/logs/server.log"
  fi
}

# ------------------------------------------------------------------ reuse
if ((fresh)); then
  bash "$here/stop.sh" --instance "$instance" --locked
  rm -rf "$state/kraft" "$state/logs" "$state/server.properties" "$state/ports"
elif [ -n "$(our_pid)" ] && [ -f "$state/ports" ] &&
     answers "$(sed -n 's/^broker=//p' "$state/ports")"; then
  print_exports
  exit 0
elif [ -n "$(our_pid)" ]; then
  # Running but not answering (paused, or still starting): stop it and start over.
  bash "$here/stop.sh" --instance "$instance" --locked
fi

# ------------------------------------------------------------------ configuration
# The node's roles and listeners. Later profiles (security listeners, a second
# broker-only node, a Connect worker) add functions beside these and choose
# them per instance; the combined plaintext node is the only one so far.
old_broker=$(sed -n 's/^broker=//p' "$state/ports" 2>/dev/null || true)
old_controller=$(sed -n 's/^controller=//p' "$state/ports" 2>/dev/null || true)
broker_port=$(free_port "$old_broker")
controller_port=$(free_port "$old_controller")
[ "$controller_port" != "$broker_port" ] || controller_port=$(free_port)
[ -n "$broker_port" ] && [ -n "$controller_port" ] || die "no free port on 127.0.0.1"
printf 'broker=%s\ncontroller=%s\n' "$broker_port" "$controller_port" >"$state/ports"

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
auto.create.topics.enable=false
group.initial.rebalance.delay.ms=0
num.network.threads=2
num.io.threads=4
log.segment.bytes=16777216
EOF
}

write_combined_node >"$state/server.properties"
mkdir -p "$state/logs"

# ------------------------------------------------------------------ storage
# Formatted once; the data stays across stops unless --fresh.
if [ ! -f "$state/kraft/meta.properties" ]; then
  cluster_id=$(python3 -c 'import base64, uuid; print(base64.urlsafe_b64encode(uuid.uuid4().bytes).decode().rstrip("="))')
  if ! "$java" -Xmx256m -cp "$classpath" -Dlog4j2.configurationFile="$here/log4j2.properties" \
         -Dkafka.logs.dir="$state/logs" kafka.tools.StorageTool format \
         -t "$cluster_id" -c "$state/server.properties" >"$state/logs/format.log" 2>&1; then
    tail -20 "$state/logs/format.log" >&2
    die "formatting the storage failed"
  fi
fi

# ------------------------------------------------------------------ start
say "starting on 127.0.0.1:$broker_port (controller $controller_port)"
setsid "$java" -Xmx"$heap" -Xms128m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 \
  -Djava.awt.headless=true \
  -Dlog4j2.configurationFile="$here/log4j2.properties" -Dkafka.logs.dir="$state/logs" \
  -cp "$classpath" kafka.Kafka "$state/server.properties" \
  >"$state/logs/stdout.log" 2>&1 </dev/null 9>&- &
echo $! >"$state/pid"

deadline=$((SECONDS + timeout))
until answers "$broker_port"; do
  if [ -z "$(our_pid)" ]; then
    tail -30 "$state/logs/server.log" "$state/logs/stdout.log" >&2 2>/dev/null || true
    die "the broker exited during start-up (log: $state/logs/server.log)"
  fi
  if ((SECONDS >= deadline)); then
    tail -30 "$state/logs/server.log" >&2 2>/dev/null || true
    bash "$here/stop.sh" --instance "$instance" --locked
    die "the broker did not answer within ${timeout}s"
  fi
  sleep 0.5
done
print_exports
