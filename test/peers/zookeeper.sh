#!/usr/bin/env bash
# A three-server ZooKeeper 3.9.5 ensemble on loopback that requires SASL
# DIGEST-MD5 between its servers and of every client, configured by the JAAS
# text the operator writes for a ZooKeeper server (sections Server,
# QuorumServer and QuorumLearner).
#
#   bash test/peers/zookeeper.sh start <server-jaas-file>   start (or reuse), print
#                                                          "export OSTREL_ZK_CONNECT=..."
#   bash test/peers/zookeeper.sh stop                      stop the ensemble, remove its state
#
# State lives in ${OSTREL_ZK_STATE:-${TMPDIR:-/tmp}/ostrel-zookeeper-$(id -u)}; give each
# test run its own. start reuses a live ensemble of that state directory started
# from the same JAAS text, else stops it and starts anew on free ports. The
# servers run with -Xmx128m, the client compiler alone and the serial
# collector; their output is in <state>/server<N>.log. The probe
# ZkClientProbe logs in as a client with a JAAS file of the section "Client".
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state=${OSTREL_ZK_STATE:-${TMPDIR:-/tmp}/ostrel-zookeeper-$(id -u)}
say() { echo "zookeeper: $*" >&2; }
die() { echo "zookeeper: error: $*" >&2; exit 1; }

alive() {  # alive: all three servers of the state directory run
  local i pid
  for i in 1 2 3; do
    pid=$(cat "$state/server$i.pid" 2>/dev/null) || return 1
    kill -0 "$pid" 2>/dev/null || return 1
  done
}

stop() {
  local i pid
  for i in 1 2 3; do
    pid=$(cat "$state/server$i.pid" 2>/dev/null) || continue
    kill "$pid" 2>/dev/null || true
  done
  for i in 1 2 3; do
    pid=$(cat "$state/server$i.pid" 2>/dev/null) || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$state"
}

# mode PORT: the server's "Mode:" line from the srvr command, or nothing.
mode() {
  python3 - "$1" <<'PY' 2>/dev/null || true
import socket, sys
try:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
    s.sendall(b"srvr")
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    for line in data.decode(errors="replace").splitlines():
        if line.startswith("Mode:"):
            print(line.split(":", 1)[1].strip())
except OSError:
    pass
PY
}

print_env() { echo "export OSTREL_ZK_CONNECT='$(cat "$state/connect")'"; }

start() {
  local jaas=$1
  [ -f "$jaas" ] || die "no JAAS file $jaas"
  if alive && cmp -s "$jaas" "$state/jaas.conf"; then
    say "reusing the ensemble of $state"
    print_env
    return
  fi
  stop
  local cp=${OSTREL_PEERS_CP_ZOOKEEPER:-}
  if [ -z "$cp" ]; then
    eval "$(bash "$here/fetch.sh" --env zookeeper)"
    cp=$OSTREL_PEERS_CP_ZOOKEEPER
  fi
  mkdir -p "$state"
  cp "$jaas" "$state/jaas.conf"
  # Nine free loopback ports: client, quorum and election port of each server.
  read -r -a ports < <(python3 - <<'PY'
import socket
socks = []
for _ in range(9):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
)
  local i connect=""
  for i in 1 2 3; do
    mkdir -p "$state/data$i"
    echo "$i" >"$state/data$i/myid"
    {
      echo "tickTime=500"
      echo "initLimit=20"
      echo "syncLimit=10"
      echo "dataDir=$state/data$i"
      echo "clientPort=${ports[$(( (i - 1) * 3 ))]}"
      echo "clientPortAddress=127.0.0.1"
      for s in 1 2 3; do
        echo "server.$s=127.0.0.1:${ports[$(( (s - 1) * 3 + 1 ))]}:${ports[$(( (s - 1) * 3 + 2 ))]}"
      done
      echo "admin.enableServer=false"
      echo "4lw.commands.whitelist=srvr"
      echo "quorum.auth.enableSasl=true"
      echo "quorum.auth.learnerRequireSasl=true"
      echo "quorum.auth.serverRequireSasl=true"
      echo "quorum.auth.learner.loginContext=QuorumLearner"
      echo "quorum.auth.server.loginContext=QuorumServer"
      echo "quorum.cnxn.threads.size=6"
      echo "authProvider.sasl=org.apache.zookeeper.server.auth.SASLAuthenticationProvider"
      echo "sessionRequireClientSASLAuth=true"
      echo "enforce.auth.enabled=true"
      echo "enforce.auth.schemes=sasl"
    } >"$state/zoo$i.cfg"
    connect+="${connect:+,}127.0.0.1:${ports[$(( (i - 1) * 3 ))]}"
    # setsid: the servers outlive this script and stop only through "stop".
    # DIGEST-MD5 is refused in ZooKeeper's FIPS mode, which 3.9 enables by default.
    # A test's ensemble: the client compiler alone and the serial collector.
    setsid java -Xmx128m -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:-UsePerfData \
      -Djava.security.auth.login.config="$state/jaas.conf" \
      -Dzookeeper.fips-mode=false -Dzookeeper.admin.enableServer=false -cp "$cp" \
      org.apache.zookeeper.server.quorum.QuorumPeerMain "$state/zoo$i.cfg" \
      >"$state/server$i.log" 2>&1 </dev/null &
    echo $! >"$state/server$i.pid"
  done
  echo "$connect" >"$state/connect"
  # The ensemble has formed when one server leads and two follow.
  local deadline=$((SECONDS + 90)) modes
  while :; do
    modes=""
    for i in 1 2 3; do modes+="$(mode "${ports[$(( (i - 1) * 3 ))]}") "; done
    case "$modes" in
      *leader*follower*follower*|*follower*leader*follower*|*follower*follower*leader*) break ;;
    esac
    if ! alive; then for f in "$state"/server*.log; do tail -n 20 "$f" >&2; done; stop; die "a server stopped"; fi
    if ((SECONDS > deadline)); then
      say "ensemble did not form (modes: $modes)"
      for f in "$state"/server*.log; do tail -n 20 "$f" >&2; done
      stop
      exit 1
    fi
    sleep 0.5
  done
  say "ensemble formed at $connect ($modes)"
  print_env
}

case "${1:-}" in
  start) [ $# -eq 2 ] || die "usage: zookeeper.sh start <server-jaas-file>"; start "$2" ;;
  stop) stop ;;
  *) die "usage: zookeeper.sh start <server-jaas-file> | stop" ;;
esac
