#!/usr/bin/env bash
# Starts (or reuses) the tool server: one JVM that runs Kafka's command-line
# tools for the tests (test/peers/ToolServer.java; the main classes it takes are
# listed there), so that a tool run costs a thread instead of a JVM's start
# (0.9 processor-seconds of a topic listing). The tests run the launcher
# toolclient in place of java (test/peers/peers.h, KafkaToolJava()); it sends
# those runs to the server and starts java for every other command line.
#
#   bash test/peers/kafka/tools.sh [--env] [--fresh]
#   bash test/peers/kafka/tools.sh --stop
#
#   --env    print export lines on stdout: OSTREL_KAFKA_TOOL_SERVER (the
#            socket), OSTREL_KAFKA_TOOL_CLIENT (the launcher),
#            OSTREL_KAFKA_TOOL_CLASSPATH (the classpath whose runs go to it)
#   --fresh  stop a running server first
#   --stop   stop it
#
# Needs the peer set "kafka" (test/peers/fetch.sh --env: OSTREL_PEERS_CP_KAFKA)
# and g++ for the launcher. The server lives in
#   ${OSTREL_KAFKA_DIR:-/tmp/ostrel-kafka-$(id -u)}/tools/
# with its socket, the main classes it runs (socket.classes), pid, log
# (server.log) and the launcher built from this directory's toolclient.cc.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
print_env=0
fresh=0
stop_only=0
for arg in "$@"; do
  case "$arg" in
    --env) print_env=1 ;;
    --fresh) fresh=1 ;;
    --stop) stop_only=1 ;;
    -h|--help) sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "tools: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

say() { echo "tools: $*" >&2; }
die() { echo "tools: error: $*" >&2; exit 1; }

root=${OSTREL_KAFKA_DIR:-/tmp/ostrel-kafka-$(id -u)}
state=$root/tools
mkdir -p "$state"
if [ ! -O "$state" ] || [ -L "$state" ]; then die "$state is not a directory owned by $(id -un)"; fi
chmod 700 "$state"
exec 9>"$state/lock"
flock -w 120 9 || die "another tools.sh holds $state/lock"

socket=$state/socket
# server_pid: the pid of this directory's server when it runs, else empty.
server_pid() {
  local pid
  pid=$(cat "$state/pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] &&
     tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$socket"; then
    echo "$pid"
  fi
}
stop_server() {
  local pid i
  pid=$(server_pid)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$socket" "$socket.classes" "$state/pid"
}
if ((stop_only)); then stop_server; exit 0; fi
((fresh)) && stop_server

cp=${OSTREL_PEERS_CP_KAFKA:-}
[ -n "$cp" ] || die "OSTREL_PEERS_CP_KAFKA is not set (eval \"\$(bash test/peers/fetch.sh --env)\")"
java=${OSTREL_PEERS_JAVA:-java}

# The launcher, built once per content of its source.
src=$here/toolclient.cc
client=$state/toolclient-$(sha256sum "$src" | cut -c1-16)
if [ ! -x "$client" ]; then
  command -v g++ >/dev/null || die "g++ not found (scripts/setup.sh installs it)"
  rm -f "$state"/toolclient-*
  g++ -std=c++20 -O2 -Wall -Wextra -o "$client.tmp" "$src" || die "the launcher does not compile"
  mv "$client.tmp" "$client"
fi

# answers: 0 when the server takes a connection on its socket.
answers() {
  python3 - "$socket" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(2)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(1)
PY
}

# on_classpath: 0 when the running server has this run's classpath (a clone
# whose probes differ starts its own).
on_classpath() { tr '\0' '\n' <"/proc/$(server_pid)/cmdline" 2>/dev/null | grep -qxF -- "$cp"; }

if [ -z "$(server_pid)" ] || ! answers || ! on_classpath; then
  stop_server
  # The server outlives this script: it runs in a session of its own.
  setsid "$java" -Xmx768m -Xms64m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:-UsePerfData -Djava.awt.headless=true \
    -cp "$cp" ToolServer "$socket" </dev/null >"$state/server.log" 2>&1 9>&- &
  echo $! >"$state/pid"
  for ((i = 0; i < 300; i++)); do
    [ -S "$socket" ] && answers && break
    [ -n "$(server_pid)" ] || { tail -20 "$state/server.log" >&2; die "the tool server did not start"; }
    sleep 0.1
  done
  [ -S "$socket" ] || die "the tool server did not open $socket in 30 s"
  say "tool server running (pid $(cat "$state/pid")) on $socket; log: $state/server.log"
fi

if ((print_env)); then
  echo "export OSTREL_KAFKA_TOOL_SERVER='$socket'"
  echo "export OSTREL_KAFKA_TOOL_CLIENT='$client'"
  echo "export OSTREL_KAFKA_TOOL_CLASSPATH='$cp'"
fi
