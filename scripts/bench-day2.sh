#!/usr/bin/env bash
# Day-2 reconciles of 1,000 unchanged KafkaTopic resources (in-memory API
# server and Kafka REST service, DEFAULT_DAY2_WORKER=4): reconciles per
# second and REST requests per cycle (target 0). Release build.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
bash scripts/build.sh release internal_controller_day2_benchmark
build/release/internal/controller/day2/internal_controller_day2_benchmark --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true "$@"
