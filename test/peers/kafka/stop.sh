#!/usr/bin/env bash
# Stops a Kafka broker that start.sh started: SIGTERM, then SIGKILL after 30 s.
# The instance's data and logs stay, unless --fresh, which removes the
# instance directory (tests that start instances of their own use it).
#
#   bash test/peers/kafka/stop.sh [--instance NAME] [--fresh]   (default "shared")
set -euo pipefail

instance=shared
locked=0
fresh=0
while (($#)); do
  case "$1" in
    --instance) shift; instance=${1:-} ;;
    --instance=*) instance=${1#--instance=} ;;
    --locked) locked=1 ;;   # called by start.sh, which holds the instance lock
    --fresh) fresh=1 ;;
    -h|--help) sed -n '2,7p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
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

pid=$(cat "$state/pid" 2>/dev/null || true)
# Only a process whose command line names this instance's properties is ours.
if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] &&
   tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$state/server.properties"; then
  # A paused broker (a test's SIGSTOP) must run again to handle SIGTERM.
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do
    [ -d "/proc/$pid" ] || break
    sleep 0.1
  done
  if [ -d "/proc/$pid" ]; then
    say "pid $pid ignored SIGTERM for 30s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  fi
  say "stopped (pid $pid)"
fi
rm -f "$state/pid"
if ((fresh && !locked)); then
  rm -rf "$state"
  say "removed $state"
fi
