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
#   bash scripts/bench-consumer.sh [RUNS=3]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
cores=$(nproc)
half=$((cores / 2))
bash scripts/build.sh release ravlin_consumer_perf ravlin_producer_perf >/dev/null
eval "$(bash test/peers/kafka/start.sh --env --instance bench-consumer --fresh)"
trap 'bash test/peers/kafka/stop.sh --instance bench-consumer --fresh >/dev/null 2>&1 || true' EXIT
taskset -a -p -c "0-$((half - 1))" "$OSTREL_KAFKA_PID" >/dev/null
RUNS=${1:-3} BOOTSTRAP=$OSTREL_KAFKA_BOOTSTRAP CLASSPATH=$OSTREL_KAFKA_CLASSPATH JAVA=${OSTREL_PEERS_JAVA:-java} \
  BROKER_CPUS="0-$((half - 1))" CLIENT_CPUS="$half-$((cores - 1))" PERF=build/release/ravlin/ravlin_consumer_perf \
  PRODUCER_PERF=build/release/ravlin/ravlin_producer_perf python3 scripts/bench_clients.py consumer
