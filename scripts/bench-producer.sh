#!/usr/bin/env bash
# Producer throughput and CPU (not a timed test): our producer program
# (ravlin/bench/producer_perf.cc) beside Kafka's ProducerPerformance, on one
# broker of its own (test/peers/kafka instance "bench-producer") pinned to
# other cores than the clients. Per row the two clients alternate, RUNS runs
# each; the median run of each is printed, with records/s, MB/s and the
# client process's user+system CPU per record.
#   bash scripts/bench-producer.sh [RUNS=3]
# Settings of every row: acks=all, linger 5 ms, batch.size 262144 (and
# batch.num.messages at its maximum), 5 requests in flight, unthrottled, null
# keys, random upper-case values, a 3-partition topic. Rows: 100-byte and
# 1 KiB values with compression none, lz4 and zstd, idempotence off; one row
# of 100-byte values with idempotence on. Records per run: RECORDS_100
# (default 12000000) and RECORDS_1K (default 3000000), 20 s or more per run.
# The transactional row: 100-byte values, compression none, a transactional
# id of its own per run, each transaction committed once open TXN_MS
# (default 100) ms, RECORDS_TXN (default 300000) records. ROWS=txn runs only
# that row.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
runs=${1:-3}
records_100=${RECORDS_100:-12000000}
records_1k=${RECORDS_1K:-3000000}
records_txn=${RECORDS_TXN:-300000}
txn_ms=${TXN_MS:-100}
rows=${ROWS:-all}
cores=$(nproc)
half=$((cores / 2))
broker_cpus="0-$((half - 1))"
client_cpus="$half-$((cores - 1))"

bash scripts/build.sh release ravlin_producer_perf >/dev/null
perf=build/release/ravlin/ravlin_producer_perf
eval "$(bash test/peers/kafka/start.sh --env --instance bench-producer --fresh)"
trap 'bash test/peers/kafka/stop.sh --instance bench-producer --fresh >/dev/null 2>&1 || true' EXIT
taskset -a -p -c "$broker_cpus" "$OSTREL_KAFKA_PID" >/dev/null
java=${OSTREL_PEERS_JAVA:-java}
cp=$OSTREL_KAFKA_CLASSPATH
bootstrap=$OSTREL_KAFKA_BOOTSTRAP

topic_seq=0
new_topic() {
  topic_seq=$((topic_seq + 1))
  local t="bench-$topic_seq"
  "$java" -Xmx256m -cp "$cp" org.apache.kafka.tools.TopicCommand --bootstrap-server "$bootstrap" --create \
    --topic "$t" --partitions 3 --replication-factor 1 --config retention.bytes=1073741824 >/dev/null
  echo "$t"
}
drop_topic() {
  "$java" -Xmx256m -cp "$cp" org.apache.kafka.tools.TopicCommand --bootstrap-server "$bootstrap" --delete \
    --topic "$1" >/dev/null 2>&1 || true
}

# runs a command pinned to the client cores; prints "seconds cpu_seconds"
# (the child's user+system time) on the last line after its output.
measure() {
  python3 - "$client_cpus" "$@" <<'PY'
import os, resource, subprocess, sys, time
cpus = sys.argv[1]
t0 = time.monotonic()
p = subprocess.run(["taskset", "-c", cpus] + sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
t = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
sys.stdout.write(p.stdout)
print(f"MEASURED {t:.3f} {ru.ru_utime + ru.ru_stime:.3f} rc={p.returncode}")
PY
}

# ours SIZE RECORDS CODEC IDEMP [TXN_MS] -> "records_per_s mb_per_s cpu_us_per_record"
# (with TXN_MS: transactions of that length under a transactional id of the run)
ours() {
  local t out txn=()
  t=$(new_topic)
  [ -z "${5:-}" ] || txn=(--set transactional.id="$t-ravlin" --transaction-duration-ms "$5")
  out=$(measure "$perf" --bootstrap "$bootstrap" --topic "$t" --records "$2" --size "$1" \
    --set acks=all --set linger.ms=5 --set batch.size=262144 --set batch.num.messages=1000000 \
    --set max.in.flight=5 --set compression.codec="$3" --set enable.idempotence="$4" "${txn[@]}")
  drop_topic "$t"
  grep -q "rc=0" <<<"$out" || { echo "ravlin_producer_perf failed: $out" >&2; exit 1; }
  local secs cpu
  read -r _ secs cpu _ < <(grep '^MEASURED' <<<"$out")
  awk -v n="$2" -v s="$1" -v t="$secs" -v c="$cpu" 'BEGIN { printf "%.0f %.2f %.3f\n", n / t, n * s / t / 1048576, c * 1e6 / n }'
}

# java SIZE RECORDS CODEC IDEMP [TXN_MS] -> the same three figures
javap() {
  local t out txn=()
  t=$(new_topic)
  [ -z "${5:-}" ] || txn=(--transactional-id "$t-java" --transaction-duration-ms "$5")
  out=$(measure "$java" -Xmx512m -cp "$cp" org.apache.kafka.tools.ProducerPerformance --topic "$t" \
    --num-records "$2" --record-size "$1" --throughput -1 "${txn[@]}" --producer-props bootstrap.servers="$bootstrap" \
    acks=all linger.ms=5 batch.size=262144 max.in.flight.requests.per.connection=5 compression.type="$3" \
    enable.idempotence="$4")
  drop_topic "$t"
  grep -q "rc=0" <<<"$out" || { echo "ProducerPerformance failed: $out" >&2; exit 1; }
  local secs cpu
  read -r _ secs cpu _ < <(grep '^MEASURED' <<<"$out")
  awk -v n="$2" -v s="$1" -v t="$secs" -v c="$cpu" 'BEGIN { printf "%.0f %.2f %.3f\n", n / t, n * s / t / 1048576, c * 1e6 / n }'
}

# median of lines "records_per_s mb_per_s cpu" by records/s
median() { sort -n -k1,1 | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'; }

echo "cores: $cores (broker on $broker_cpus, clients on $client_cpus); load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-28s | %-32s | %-32s | %s\n" "row" "ravlin rec/s MB/s cpu-us/rec" "java rec/s MB/s cpu-us/rec" "rec/s ratio, cpu ratio"
row() { # name size records codec idemp [txn_ms]
  local a="" b="" i
  for ((i = 0; i < runs; i++)); do
    a+="$(ours "$2" "$3" "$4" "$5" "${6:-}")"$'\n'
    b+="$(javap "$2" "$3" "$4" "$5" "${6:-}")"$'\n'
  done
  local ma mb
  ma=$(printf "%s" "$a" | median)
  mb=$(printf "%s" "$b" | median)
  awk -v n="$1" -v a="$ma" -v b="$mb" 'BEGIN { split(a, x, " "); split(b, y, " ");
    printf "%-28s | %10s %8s %10s     | %10s %8s %10s     | %.2fx, %.2f\n", n, x[1], x[2], x[3], y[1], y[2], y[3],
      x[1] / y[1], x[3] / y[3] }'
}
if [ "$rows" != txn ]; then
  for codec in none lz4 zstd; do
    row "100 B, $codec" 100 "$records_100" "$codec" false
    row "1 KiB, $codec" 1024 "$records_1k" "$codec" false
  done
  row "100 B, none, idempotent" 100 "$records_100" none true
fi
row "100 B, none, txn ${txn_ms} ms" 100 "$records_txn" none true "$txn_ms"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
