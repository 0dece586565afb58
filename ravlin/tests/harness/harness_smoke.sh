#!/bin/sh
# Smoke test of the mock harness: its bootstrap line, command answers and end.
set -eu
out=$(printf 'topic t 3 2\ntopic t 3 2\nleader t 5 1\ndown 1\nup 1\nrtt 9 1\nbogus\nquit\n' |
  "$1" --brokers 3 --max-seconds 30)
want='OK
ERR TOPIC_ALREADY_EXISTS: Broker: Topic already exists
ERR UNKNOWN_TOPIC_OR_PART: Broker: Unknown topic or partition
OK
OK
ERR BROKER_NOT_AVAILABLE: Broker: Broker not available
ERR usage: bogus
BYE'
echo "$out" | grep '^BOOTSTRAP' | grep -Eq '^BOOTSTRAP 127\.0\.0\.1:[0-9]+,127\.0\.0\.1:[0-9]+,127\.0\.0\.1:[0-9]+$' ||
  { echo "bad bootstrap line: $out"; exit 1; }
got=$(echo "$out" | grep -v '^BOOTSTRAP\|^LOG')
[ "$got" = "$want" ] || { printf 'got:\n%s\nwant:\n%s\n' "$got" "$want"; exit 1; }
# The end of input ends it too.
printf '' | "$1" --brokers 1 --max-seconds 30 | grep -q '^BYE$'
