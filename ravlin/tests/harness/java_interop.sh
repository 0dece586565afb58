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
# Each JVM here lives for one scenario: the client compiler alone and the
# serial collector.
run() {
  out=$("$java" -Xmx256m -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -cp "$OSTREL_PEERS_CP_KAFKA" MockClients "$@" \
    2>"$dir/java.err") || {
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
# The telemetry producer runs until the mock has logged its pushes' metric
# names and data points (the first push comes about a second after it starts,
# much later on a loaded machine), then stops on the file it watches.
"$java" -Xmx256m -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -cp "$OSTREL_PEERS_CP_KAFKA" \
  MockClients telemetry "$bootstrap" t 120 "$dir/stop" >"$dir/java.out" 2>"$dir/java.err" &
telemetry_pid=$!
trap '[ -z "$telemetry_pid" ] || kill "$telemetry_pid" 2>/dev/null; cleanup' EXIT
i=0
until grep -q '^LOG 6 MOCKTELEMETRY .*string value: org\.apache\.kafka\.producer\.' "$dir/out" &&
      grep -q '^LOG 6 MOCKTELEMETRY .*NumberDataPoint ' "$dir/out"; do
  i=$((i + 1))
  # (Its output appears when it has ended, before it was asked to.)
  if [ $i -gt 1200 ] || [ -s "$dir/java.out" ]; then
    echo "no producer metric names and data points under MOCKTELEMETRY within $((i / 10)) s"
    grep MOCKTELEMETRY "$dir/out" | tail -20
    cat "$dir/java.out"; tail -30 "$dir/java.err"
    exit 1
  fi
  sleep 0.1
done
: >"$dir/stop"
wait "$telemetry_pid" || { echo "MockClients telemetry: $(cat "$dir/java.out")"; tail -30 "$dir/java.err"; exit 1; }
telemetry_pid=
echo "MockClients telemetry: $(cat "$dir/java.out")"
echo "MOCKTELEMETRY: $(grep -c "^LOG 6 MOCKTELEMETRY " "$dir/out") line(s)"
echo quit >&3
wait "$pid"
pid=
grep -q '^BYE$' "$dir/out"
