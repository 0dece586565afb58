#!/bin/sh
# Apache Kafka's Java client (test/peers/MockClients.java, peer set "kafka")
# against a 3-broker mock harness: an idempotent producer, a classic group of
# two consumers that commit, a transactional producer, a next-generation
# (group.protocol=consumer) consumer, and a producer whose client telemetry
# pushes (every 1000 ms) the mock decodes and logs under "MOCKTELEMETRY".
# Usage: java_interop.sh HARNESS
set -eu
harness=$1
if [ -z "${OSTREL_PEERS_CP_KAFKA:-}" ]; then
  if [ "${OSTREL_REQUIRE_PEERS:-}" = 1 ]; then echo "peer set kafka missing: run test/peers/fetch.sh --env"; exit 1; fi
  echo "skipped: peer set kafka not fetched (test/peers/fetch.sh --env)"
  exit 77
fi
java=${OSTREL_PEERS_JAVA:-java}
. "$(dirname "$0")/harness_lib.sh"
run() {
  out=$("$java" -Xmx256m -cp "$OSTREL_PEERS_CP_KAFKA" MockClients "$@" 2>"$dir/java.err") || {
    echo "MockClients $1: $out"
    tail -30 "$dir/java.err"
    grep '^LOG [0-3] ' "$dir/out" | tail -20
    exit 1
  }
  echo "MockClients $1: $out"
}
run idempotent "$bootstrap" t 1000
run group "$bootstrap" t g1 1000
run transactional "$bootstrap" t g1
run nextgen "$bootstrap" t g2 1000
echo "push-interval 1000" >&3
await '^OK$' 2
echo "telemetry-metrics org.apache.kafka.producer." >&3
await '^OK$' 3
run telemetry "$bootstrap" t 4
grep -q '^LOG 6 MOCKTELEMETRY .*string value: org\.apache\.kafka\.producer\.' "$dir/out" ||
  { echo "no producer metric names under MOCKTELEMETRY"; grep MOCKTELEMETRY "$dir/out" | tail -20; exit 1; }
grep -q '^LOG 6 MOCKTELEMETRY .*NumberDataPoint ' "$dir/out" ||
  { echo "no data points under MOCKTELEMETRY"; exit 1; }
echo "MOCKTELEMETRY: $(grep -c "^LOG 6 MOCKTELEMETRY " "$dir/out") line(s)"
echo quit >&3
wait "$pid"
pid=
grep -q '^BYE$' "$dir/out"
