#!/usr/bin/env bash
# A node's port taken between start.sh's pick and the node's bind, by a
# listener that answers like a broker: the start takes the next attempt on
# new ports at once, and the nodes it exports are its own, alive, answering.
#
#   bash test/peers/kafka/start_retry_test.sh [ROW...]   (rows: node1 node2 nopid; default all)
#
# A stand-in process watches the instance's ports file and listens on the
# port start.sh has just picked for the row's node (node 1 of the default
# profile; the second broker of --second-broker), answering every request
# with an ApiVersions-like answer without error, as another test's broker
# would. The node's JVM then cannot bind its port and exits. Each row starts
# an instance of its own (--fresh) and removes it at the end. The row nopid
# calls start.sh's report of a node that ended with no pid to wait for (its
# pid file gone or empty), as both_listed does.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${OSTREL_KAFKA_DIR:-/tmp/ostrel-kafka-$(id -u)}
work=$(mktemp -d)
standin=
instances=()
cleanup() {
  [ -z "$standin" ] || kill "$standin" 2>/dev/null
  local i
  for i in "${instances[@]}"; do bash "$here/stop.sh" --instance "$i" --fresh >/dev/null 2>&1; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# standin PORTS_FILE KEY OUT: waits for the line KEY=PORT in PORTS_FILE, listens
# on 127.0.0.1:PORT (writing PORT to OUT once it does) and answers each request
# of each connection with its correlation id, error code 0 and no API keys.
# Run in the background, it is the background job's process (exec).
standin() {
  exec python3 - "$@" <<'PY'
import os, socket, struct, sys, threading, time
ports, key, out = sys.argv[1:4]
port = None
while port is None:
    try:
        with open(ports) as f:
            for line in f:
                if line.startswith(key + "=") and line.endswith("\n"):
                    port = int(line[len(key) + 1:])
    except (OSError, ValueError):
        pass
    if port is None:
        time.sleep(0.005)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", port))
except OSError as e:
    sys.exit("the stand-in could not take port %d before the node: %s" % (port, e))
s.listen(16)
with open(out + ".tmp", "w") as f:
    f.write("%d\n" % port)
os.rename(out + ".tmp", out)

def serve(c):
    data = b""
    try:
        while True:
            chunk = c.recv(65536)
            if not chunk:
                return
            data += chunk
            while len(data) >= 4 and len(data) >= 4 + struct.unpack(">i", data[:4])[0]:
                size = struct.unpack(">i", data[:4])[0]
                corr = struct.unpack(">i", data[8:12])[0]
                data = data[4 + size:]
                c.sendall(struct.pack(">iihi", 10, corr, 0, 0))
    except OSError:
        pass
    finally:
        c.close()

while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
}

# lists PORT ID...: the broker on 127.0.0.1:PORT lists those nodes among its
# live brokers (start.sh's own probe).
lists() { python3 "$here/node_probe.py" "$@"; }

# java_of PID PROPERTIES: PID is a running JVM of those properties.
java_of() { [ -r "/proc/$1/cmdline" ] && tr '\0' '\n' <"/proc/$1/cmdline" | grep -qxF -- "$2"; }

# row NAME KEY LOGDIR ARGS...: the stand-in takes the port of KEY in the ports
# file; the node whose logs are in LOGDIR (relative to the instance) fails
# to bind it on the first attempt.
row() {
  local name=$1 key=$2 logdir=$3 inst out rc taken
  shift 3
  inst="start-retry-$name-$$"
  instances+=("$inst")
  rm -rf "${root:?}/$inst"
  echo "== $name"
  standin "$root/$inst/ports" "$key" "$work/$name.port" 2>"$work/$name.standin" &
  standin=$!
  out=$(bash "$here/start.sh" --env --instance "$inst" --fresh "$@" 2>"$work/$name.err")
  rc=$?
  taken=$(cat "$work/$name.port" 2>/dev/null)
  kill "$standin" 2>/dev/null
  wait "$standin" 2>/dev/null
  standin=
  if [ -z "$taken" ]; then
    fail "$name: the stand-in did not take the port: $(tail -1 "$work/$name.standin")"
    return
  fi
  [ "$rc" = 0 ] && pass "$name: start.sh succeeded" || fail "$name: start.sh ended with $rc: $(tail -3 "$work/$name.err")"
  grep -q 'starting again on new ports (attempt 2)' "$work/$name.err" &&
    pass "$name: the next attempt on new ports" || fail "$name: no second attempt: $(tail -3 "$work/$name.err")"
  grep -qs 'Address already in use' "$root/$inst/$logdir"/logs/*.attempt-1 &&
    pass "$name: the first attempt's node could not bind port $taken" ||
    fail "$name: the first attempt's logs show no bind failure"
  eval "$out"
  local ids="1" ports=("${OSTREL_KAFKA_BOOTSTRAP:-}") p
  java_of "${OSTREL_KAFKA_PID:-none}" "$root/$inst/server.properties" && pass "$name: node 1 runs" ||
    fail "$name: the exported node 1 (pid '${OSTREL_KAFKA_PID:-}') does not run"
  if [ "$key" = broker2 ]; then
    ids="1 2"
    ports+=("${OSTREL_KAFKA_BOOTSTRAP2:-}")
    java_of "${OSTREL_KAFKA_PID2:-none}" "$root/$inst/node2/server.properties" && pass "$name: node 2 runs" ||
      fail "$name: the exported node 2 (pid '${OSTREL_KAFKA_PID2:-}') does not run"
  fi
  for p in "${ports[@]}"; do
    [ -n "$p" ] && [ "${p##*:}" != "$taken" ] && lists "${p##*:}" $ids &&
      pass "$name: $p is a broker of the instance, listing nodes $ids" ||
      fail "$name: $p (the stand-in took $taken) does not list nodes $ids"
  done
  unset OSTREL_KAFKA_BOOTSTRAP OSTREL_KAFKA_BOOTSTRAP2 OSTREL_KAFKA_PID OSTREL_KAFKA_PID2
  bash "$here/stop.sh" --instance "$inst" --fresh >/dev/null 2>&1
}

# nopid: start.sh's exited with an empty pid says that the node's process is
# not known, not how it ended (there is no status to tell).
nopid() {
  echo "== nopid"
  mkdir -p "$work/nopid/logs" && echo "the node's last line" >"$work/nopid/logs/server.log"
  local said
  said=$(instance=nopid; say() { echo "$*"; }
    eval "$(sed -n '/^exited() {/,/^}/p' "$here/start.sh")"
    exited "$work/nopid" "" 2>/dev/null)
  [ "$said" = "the broker's process is not known: no pid in $work/nopid/pid (log: $work/nopid/logs/server.log)" ] &&
    pass "nopid: $said" || fail "nopid: '$said'"
}

rows=("$@")
((${#rows[@]})) || rows=(node1 node2 nopid)
for r in "${rows[@]}"; do
  case "$r" in
    node1) row node1 broker . ;;
    node2) row node2 broker2 node2 --second-broker ;;
    nopid) nopid ;;
    *) fail "unknown row $r" ;;
  esac
done
echo "$failures failure(s) in ${SECONDS}s"
[ "$failures" = 0 ]
