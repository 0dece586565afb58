#!/usr/bin/env bash
# Stops a Kafka broker that start.sh started (or the three nodes of the
# cluster3 and admin profiles, together), with its broker-only second node
# and its Kafka Connect worker when it has them (the worker first, the
# second node before the first): SIGTERM, then SIGKILL after 30 s. The
# instance's data and logs stay, unless --fresh, which removes the instance
# directory (tests that start instances of their own use it) and so ends the
# processes by SIGKILL at once. --connect stops only the worker.
#
#   bash test/peers/kafka/stop.sh [--instance NAME] [--fresh] [--connect]   (default "shared")
set -euo pipefail

instance=shared
locked=0
fresh=0
only_connect=0
while (($#)); do
  case "$1" in
    --instance) shift; instance=${1:-} ;;
    --instance=*) instance=${1#--instance=} ;;
    --locked) locked=1 ;;   # called by start.sh, which holds the instance lock
    --fresh) fresh=1 ;;
    --connect) only_connect=1 ;;
    -h|--help) sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) echo "kafka: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

say() { echo "kafka[$instance]: $*" >&2; }
[[ "$instance" =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || { say "error: bad instance name"; exit 2; }

root=${OSTREL_KAFKA_DIR:-/tmp/ostrel-kafka-$(id -u)}
state=$root/$instance
[ -d "$state" ] || exit 0

if ((!locked)); then
  exec 9>"$state/lock"
  flock -w 600 9 || { say "error: another start.sh or stop.sh holds $state/lock"; exit 1; }
fi

# What ends a process: SIGTERM, for a broker's controlled shutdown, which
# leaves its data whole for a later start; with --fresh the data goes with the
# instance, so nothing waits for that shutdown (a node's took 0.2-0.3
# processor-seconds and 1.7 s, a three-node cluster's 6.6 s).
stop_signal=TERM
if ((fresh && !locked)); then stop_signal=KILL; fi
# term_ours PIDFILE PROPERTIES: sends the stop signal to the process of PIDFILE when
# its command line names PROPERTIES (only then is it ours) and prints its pid.
term_ours() {
  local pid
  pid=$(cat "$1" 2>/dev/null || true)
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] &&
     tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$2"; then
    # A paused process (a test's SIGSTOP) must run again to handle SIGTERM.
    kill -CONT "$pid" 2>/dev/null || true
    kill -"$stop_signal" "$pid" 2>/dev/null || true
    echo "$pid"
  fi
}
# await_ours PID WHAT: waits until PID has ended, killing it after 30 s.
await_ours() {
  local pid=$1
  for _ in $(seq 1 300); do
    [ -d "/proc/$pid" ] || break
    sleep 0.1
  done
  if [ -d "/proc/$pid" ]; then
    say "$2 pid $pid ignored SIGTERM for 30s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  fi
  say "stopped the $2 (pid $pid)"
}
# stop_ours PIDFILE PROPERTIES WHAT: stops the process of PIDFILE when it is ours.
stop_ours() {
  local pid
  pid=$(term_ours "$1" "$2")
  [ -z "$pid" ] || await_ours "$pid" "$3"
  rm -f "$1"
}

stop_ours "$state/connect/pid" "$state/connect/worker.properties" "Connect worker"
((only_connect)) && exit 0
# A broker-only second node first, while node 1's controller still runs.
if [ -d "$state/node2" ]; then stop_ours "$state/node2/pid" "$state/node2/server.properties" "second broker"; fi
stop_ours "$state/pid" "$state/server.properties" "broker"
# The security profile's token endpoint (its command line names its key).
if [ -d "$state/oidc" ]; then stop_ours "$state/oidc/pid" "$state/oidc/key.pem" "token endpoint"; fi
# The three-node profiles keep each node's files in node-1/ .. node-3/. The
# nodes stop together: a node stopped alone finishes its controlled shutdown
# with the others' quorum, so the last of three stopped one by one waited out
# the 30 s and was killed (a stop took 38 s, together 7).
pids=() names=()
for node in "$state"/node-*; do
  [ -d "$node" ] || continue
  pid=$(term_ours "$node/pid" "$node/server.properties")
  if [ -n "$pid" ]; then pids+=("$pid"); names+=("node ${node##*/node-}"); fi
  rm -f "$node/pid"
done
for i in "${!pids[@]}"; do await_ours "${pids[$i]}" "${names[$i]}"; done
if ((fresh && !locked)); then
  rm -rf "$state"
  say "removed $state"
fi
