#!/usr/bin/env bash
# Consumer throughput and CPU (not a timed test): our consumer program
# (ravlin/bench/consumer_perf.cc as a group consumer: a fresh group, from the
# earliest offset, automatic commits, the group's queue taken in batches)
# beside Kafka's ConsumerPerformance (a fresh group of its own, earliest), in
# one run on one broker of its own (test/peers/kafka instance
# "bench-consumer") pinned to the lower half of the cores, the clients to
# the upper half. Our producer fills a 3-partition topic with RECORDS
# (default 20000000) records of SIZE (100) bytes, compression CODEC (none);
# then a warm-up read by each client, and RUNS rounds of ours, Java's and two
# of ours together, each reading every record from the start. Each client
# process is timed whole from outside (the JVM's start-up, the group's join
# and the close included), Java's own reported rates shown beside it; the
# medians are printed, and whether the broker was the limit (the pair's
# total under 1.5 times one client's; then the records/s ratio does not
# count). SIMPLE=1 adds our simple consumer (every partition from the
# beginning, forwarded to one queue); WARMUP, PAIR and OUT as in
# scripts/bench_clients.py.
#   bash scripts/bench-consumer.sh [RUNS=3]     (--help: this text)
# Pinning: BROKER_CPUS (default the lower half of the cores) and CLIENT_CPUS
# (the upper half), taskset lists such as 6-9 and 10-14; INSTANCE names the
# broker instance (default bench-consumer; OSTREL_KAFKA_DIR its root, see
# test/peers/kafka/start.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
case "${1:-}" in -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;; esac
cores=$(nproc)
half=$((cores / 2))
broker_cpus=${BROKER_CPUS:-0-$((half - 1))}
client_cpus=${CLIENT_CPUS:-$half-$((cores - 1))}
instance=${INSTANCE:-bench-consumer}
bash scripts/build.sh release ravlin_consumer_perf ravlin_producer_perf >/dev/null
eval "$(taskset -c "$broker_cpus" bash test/peers/kafka/start.sh --env --instance "$instance" --fresh)"
trap 'bash test/peers/kafka/stop.sh --instance "$instance" --fresh >/dev/null 2>&1 || true' EXIT
taskset -a -p -c "$broker_cpus" "$OSTREL_KAFKA_PID" >/dev/null
RUNS=${1:-3} BOOTSTRAP=$OSTREL_KAFKA_BOOTSTRAP CLASSPATH=$OSTREL_KAFKA_CLASSPATH JAVA=${OSTREL_PEERS_JAVA:-java} \
  BROKER_CPUS="$broker_cpus" CLIENT_CPUS="$client_cpus" PERF=build/release/ravlin/ravlin_consumer_perf \
  PRODUCER_PERF=build/release/ravlin/ravlin_producer_perf python3 scripts/bench_clients.py consumer
