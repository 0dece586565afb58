#!/usr/bin/env bash
# Producer throughput and CPU (not a timed test): our producer program
# (ravlin/bench/producer_perf.cc) beside Kafka's ProducerPerformance in one
# run on one broker of its own (test/peers/kafka instance "bench-producer"),
# pinned to the lower half of the cores, the clients to the upper half. Each
# client process is timed whole from outside (the JVM's start-up included),
# Java's own reported rate shown beside it. Per row: a warm-up run of each,
# then RUNS rounds of ours, Java's and two of ours together (each to a topic
# of its own); the medians are printed: wall time and records/s, CPU
# (user+system) per record, our produce calls' own CPU per record on the
# calling thread, and whether the broker was the limit (the pair's total
# under 1.5 times one client's; then the records/s ratio does not count).
# Uncompressed rows also show one connection's ceiling: a prebuilt request
# of one partition's batch replayed with five in flight by a client that
# does nothing else (CEILING=0 leaves it out).
#   bash scripts/bench-producer.sh [RUNS=3]     (--help: this text)
# Pinning: BROKER_CPUS (default the lower half of the cores) and CLIENT_CPUS
# (the upper half), taskset lists such as 6-9 and 10-14; INSTANCE names the
# broker instance (default bench-producer; OSTREL_KAFKA_DIR its root, see
# test/peers/kafka/start.sh).
# Settings of every row: acks=all, linger 5 ms, batch.size 262144 (and
# batch.num.messages at its maximum), 5 requests in flight, unthrottled,
# null keys, random upper-case values, a 3-partition topic. ROWS picks the
# rows (comma list; default "none"; "all" for every one): none, lz4, zstd
# (100-byte values: RECORDS, default 20000000), 1k-none, 1k-lz4, 1k-zstd
# (1 KiB values: RECORDS_1K, default 4000000), idempotent (100 bytes,
# idempotence on), txn (100 bytes, a transactional id of its own per run,
# each transaction committed once open TXN_MS, default 100, ms:
# RECORDS_TXN, default 2000000). WARMUP (1) and PAIR (1; 0 leaves the pair
# out) as in scripts/bench_clients.py; OUT names a file for the Markdown
# table.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
case "${1:-}" in -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;; esac
cores=$(nproc)
half=$((cores / 2))
broker_cpus=${BROKER_CPUS:-0-$((half - 1))}
client_cpus=${CLIENT_CPUS:-$half-$((cores - 1))}
instance=${INSTANCE:-bench-producer}
bash scripts/build.sh release ravlin_producer_perf >/dev/null
eval "$(taskset -c "$broker_cpus" bash test/peers/kafka/start.sh --env --instance "$instance" --fresh)"
trap 'bash test/peers/kafka/stop.sh --instance "$instance" --fresh >/dev/null 2>&1 || true' EXIT
taskset -a -p -c "$broker_cpus" "$OSTREL_KAFKA_PID" >/dev/null
RUNS=${1:-3} BOOTSTRAP=$OSTREL_KAFKA_BOOTSTRAP CLASSPATH=$OSTREL_KAFKA_CLASSPATH JAVA=${OSTREL_PEERS_JAVA:-java} \
  BROKER_CPUS="$broker_cpus" CLIENT_CPUS="$client_cpus" PERF=build/release/ravlin/ravlin_producer_perf \
  python3 scripts/bench_clients.py producer
