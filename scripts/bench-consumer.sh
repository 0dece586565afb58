#!/usr/bin/env bash
# Consumer throughput and CPU (not a timed test): our consumer program
# (ravlin/bench/consumer_perf.cc: a group consumer of a fresh group, and the
# simple consumer: every partition from the beginning, forwarded to one
# queue, taken in batches) beside Kafka's ConsumerPerformance (a group
# consumer of a fresh group of its own), on one broker of
# its own (test/peers/kafka instance "bench-consumer") pinned to other cores
# than the clients. One run fills a 3-partition topic with ProducerPerformance
# (RECORDS records of SIZE bytes, lz4), then the two consumers read the same
# records, alternating, RUNS runs each; the median run of each is printed,
# with records/s, MB/s and the client process's user+system CPU per record.
# Java's start-up is measured by a one-record run and shown apart (its wall
# time and CPU); a second Java figure takes the median one-record run's wall
# time and CPU off the median full run's (the one-record run starts the JVM,
# joins a fresh group, reads one record and shuts down, so what is left is
# the reading itself).
#   bash scripts/bench-consumer.sh [RUNS=3]   (RECORDS default 5000000, SIZE 100)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
runs=${1:-3}
records=${RECORDS:-5000000}
size=${SIZE:-100}
cores=$(nproc)
half=$((cores / 2))
broker_cpus="0-$((half - 1))"
client_cpus="$half-$((cores - 1))"

bash scripts/build.sh release ravlin_consumer_perf >/dev/null
perf=build/release/ravlin/ravlin_consumer_perf
eval "$(bash test/peers/kafka/start.sh --env --instance bench-consumer --fresh)"
trap 'bash test/peers/kafka/stop.sh --instance bench-consumer --fresh >/dev/null 2>&1 || true' EXIT
taskset -a -p -c "$broker_cpus" "$OSTREL_KAFKA_PID" >/dev/null
java=${OSTREL_PEERS_JAVA:-java}
cp=$OSTREL_KAFKA_CLASSPATH
bootstrap=$OSTREL_KAFKA_BOOTSTRAP
topic=bench-consume

"$java" -Xmx256m -cp "$cp" org.apache.kafka.tools.TopicCommand --bootstrap-server "$bootstrap" --create \
  --topic "$topic" --partitions 3 --replication-factor 1 >/dev/null
taskset -c "$client_cpus" "$java" -Xmx512m -cp "$cp" org.apache.kafka.tools.ProducerPerformance --topic "$topic" \
  --num-records "$records" --record-size "$size" --throughput -1 --producer-props bootstrap.servers="$bootstrap" \
  acks=1 linger.ms=5 batch.size=262144 compression.type=lz4 >/dev/null

# runs a command pinned to the client cores; prints "seconds cpu_seconds"
# (the child's user+system time) on the last line after its output.
measure() {
  python3 - "$client_cpus" "$@" <<'PY'
import resource, subprocess, sys, time
cpus = sys.argv[1]
t0 = time.monotonic()
p = subprocess.run(["taskset", "-c", cpus] + sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
t = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
sys.stdout.write(p.stdout)
print(f"MEASURED {t:.3f} {ru.ru_utime + ru.ru_stime:.3f} rc={p.returncode}")
PY
}

# ours ARGS... -> "records_per_s mb_per_s cpu_us_per_record"
ours() {
  local out secs cpu
  out=$(measure "$perf" --bootstrap "$bootstrap" --topic "$topic" --records "$records" "$@")
  grep -q "rc=0" <<<"$out" || { echo "ravlin_consumer_perf failed: $out" >&2; exit 1; }
  read -r _ secs cpu _ < <(grep '^MEASURED' <<<"$out")
  awk -v n="$records" -v s="$size" -v t="$secs" -v c="$cpu" \
    'BEGIN { printf "%.0f %.2f %.3f\n", n / t, n * s / t / 1048576, c * 1e6 / n }'
}

# Every consumer run reads with a group of its own: a group that already
# committed starts at its committed offsets, i.e. at the end. The counter is
# advanced here, not inside $(...), whose subshell would not keep it.
group_seq=0
next_group() { group_seq=$((group_seq + 1)); }
# javac N SEQ -> "wall_s cpu_s nmsg_per_s fetch_nmsg_per_s rebalance_ms" of a ConsumerPerformance run of
# N records (the fresh group "bench-java-PID-SEQ"); the last three are the tool's own figures (from its
# first poll on, and from the end of its first rebalance on).
javac_run() {
  local out
  out=$(measure "$java" -Xmx512m -cp "$cp" org.apache.kafka.tools.ConsumerPerformance --bootstrap-server "$bootstrap" \
    --topic "$topic" --num-records "$1" --group "bench-java-$$-$2" --timeout 30000 \
    --command-property auto.offset.reset=earliest)
  grep -q "rc=0" <<<"$out" || { echo "ConsumerPerformance failed: $out" >&2; exit 1; }
  mkdir -p build && printf "%s\n" "$out" >"build/bench-consumer-java-$2.log"  # the tool's own report
  # A run that read fewer records than asked ended by its time-out: no rate to compare.
  local nread
  nread=$(grep -E '^[0-9]{4}-' <<<"$out" | tail -1 | awk -F', ' '{ print $5 }')
  [ "${nread:-0}" -ge "$1" ] || { echo "ConsumerPerformance read ${nread:-0} of $1 records: $out" >&2; exit 1; }
  local m stats
  m=$(grep '^MEASURED' <<<"$out" | awk '{ print $2, $3 }')
  stats=$(grep -E '^[0-9]{4}-' <<<"$out" | tail -1 | awk -F', ' '{ print $6, $10, $7 }')
  echo "$m $stats"
}

# median of lines by the first field
median() { sort -n -k1,1 | awk '{ l[NR] = $0 } END { print l[int((NR + 1) / 2)] }'; }

echo "cores: $cores (broker on $broker_cpus, clients on $client_cpus); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "records: $records of $size bytes in 3 partitions (lz4 batches)"
a="" g="" b="" s=""
for ((i = 0; i < runs; i++)); do
  next_group
  g+="$(ours --group "bench-ravlin-$$-$group_seq")"$'\n'
  a+="$(ours --partitions 3)"$'\n'
  next_group
  b+="$(javac_run "$records" "$group_seq")"$'\n'
  next_group
  s+="$(javac_run 1 "$group_seq")"$'\n'
done
ma=$(printf "%s" "$a" | median)
mg=$(printf "%s" "$g" | median)
mb=$(printf "%s" "$b" | median)
ms=$(printf "%s" "$s" | median)
awk -v a="$ma" -v g="$mg" -v b="$mb" -v st="$ms" -v n="$records" -v sz="$size" 'BEGIN {
  split(a, x, " "); split(g, w, " "); split(b, y, " "); split(st, z, " ");
  jr = n / y[1]; jm = n * sz / y[1] / 1048576; jc = y[2] * 1e6 / n;
  printf "%-40s | %10s rec/s %8s MB/s %8s cpu-us/rec\n", "ravlin (group consumer, process)", w[1], w[2], w[3];
  printf "%-40s | %10s rec/s %8s MB/s %8s cpu-us/rec\n", "ravlin (simple consumer, process)", x[1], x[2], x[3];
  printf "%-40s | %10.0f rec/s %8.2f MB/s %8.3f cpu-us/rec\n", "java ConsumerPerformance (process)", jr, jm, jc;
  printf "%-40s | %10.0f rec/s (its nMsg.sec), %.0f rec/s after its rebalance of %d ms (fetch.nMsg.sec)\n",
    "java ConsumerPerformance (own figures)", y[3], y[4], y[5];
  printf "java start-up (one-record run): %.2f s wall, %.2f s cpu\n", z[1], z[2];
  # The one-record run is start-up, join and shutdown; taken off the full run it leaves the reading.
  jw = y[1] - z[1]; jcpu = y[2] - z[2];
  if (jw <= 0 || jcpu <= 0) { print "java start-up not below the full run: no figure without it"; jw = y[1]; jcpu = y[2] }
  jnr = n / jw; jnc = jcpu * 1e6 / n;
  printf "%-40s | %10.0f rec/s %8.2f MB/s %8.3f cpu-us/rec (%.2f s wall, %.2f s cpu)\n",
    "java ConsumerPerformance (start-up off)", jnr, n * sz / jw / 1048576, jnc, jw, jcpu;
  printf "ratios ravlin group consumer/java: %.2fx rec/s (process), %.2fx (start-up off), %.2fx (its nMsg.sec), %.2fx (its fetch.nMsg.sec); cpu per record %.2f (process), %.2f (start-up off)\n",
    w[1] / jr, w[1] / jnr, w[1] / y[3], w[1] / y[4], w[3] / jc, w[3] / jnc;
  printf "ratios ravlin simple consumer/java: %.2fx rec/s (process), %.2fx (start-up off); cpu per record %.2f (process), %.2f (start-up off)\n",
    x[1] / jr, x[1] / jnr, x[3] / jc, x[3] / jnc }'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
