#!/bin/sh
# KafkaJS 2.2.4 (test/peers/kafkajs, installed by its fetch.sh) against a
# 3-broker mock harness: 1000 keyed messages with an injected NOT_LEADER on
# Produce, a group of two consumers that read each once and commit, a member
# that resumes from the commits. Usage: kafkajs_interop.sh HARNESS
set -eu
harness=$1
if [ -z "${OSTREL_KAFKAJS_NODE_PATH:-}" ]; then
  if [ "${OSTREL_REQUIRE_PEERS:-}" = 1 ]; then echo "KafkaJS missing: run test/peers/kafkajs/fetch.sh --env"; exit 1; fi
  echo "skipped: KafkaJS not installed (test/peers/kafkajs/fetch.sh --env)"
  exit 77
fi
js="$(cd "$(dirname "$0")/../../../test/peers/kafkajs" && pwd)/mock_clients.js"
. "$(dirname "$0")/harness_lib.sh"
echo "errors 0 6" >&3
await '^OK$' 2
run() {
  out=$(NODE_PATH="$OSTREL_KAFKAJS_NODE_PATH" node "$js" "$@" 2>"$dir/node.err") || {
    echo "mock_clients.js $1: $out"
    tail -30 "$dir/node.err"
    grep '^LOG [0-3] ' "$dir/out" | tail -20
    exit 1
  }
  echo "mock_clients.js $1: $out"
}
run produce "$bootstrap" t 1000
run group "$bootstrap" t g1 1000
echo quit >&3
wait "$pid"
pid=
grep -q '^BYE$' "$dir/out"
