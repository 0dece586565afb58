#!/usr/bin/env bash
# scripts/fuzz.sh [--time SECONDS] [TARGET...]
# Builds the client library's fuzz targets with clang-14 and libFuzzer (ASan +
# UBSan) in build/fuzz, replays each target's corpus (ravlin/fuzz/corpus/<target>/),
# then fuzzes it for SECONDS (default 25). Targets: frame, apiversions,
# sasl_handshake, sasl_authenticate, metadata, produce, initpid,
# topic_partitions, headers, msgset, decompress, mock, fetch, offsetfile,
# oauthbearer, admin, telemetry, scram, oidc_token (all when
# none named).
# New inputs go into build/fuzz/corpus/<target>/ (merge the interesting ones
# into the repository's corpus by hand); a crash stops the run with its input
# in build/fuzz/crashes/. Long runs: docs/fuzzing.md.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"

seconds=25
targets=()
while (($#)); do
  case "$1" in
    --time) shift; seconds=$1 ;;
    -h|--help) sed -n '2,10p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
((${#targets[@]})) || targets=(frame apiversions sasl_handshake sasl_authenticate metadata produce initpid topic_partitions headers msgset decompress mock findcoordinator listoffsets offsetforleaderepoch offsetfetch offsetcommit joingroup groupmembership consumergroupheartbeat groups group_records consumer_protocol fetch offsetfile oauthbearer admin telemetry scram oidc_token txn)

command -v clang++-14 >/dev/null || { echo "fuzz: clang++-14 not found (scripts/setup.sh installs clang-14)" >&2; exit 1; }
dir=$repo/build/fuzz
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=address -DOSTREL_TESTS=OFF -DOSTREL_FUZZ=ON \
    -DOSTREL_ONLY=ravlin >/dev/null
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("ravlin_${t}_fuzz"); done
cmake --build "$dir" -j "$jobs" -- "${build_targets[@]}" >"$dir/build.log" 2>&1 ||
  { tail -30 "$dir/build.log" >&2; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$dir/crashes"
rm -f "$dir/failed.log"
# fuzz_one TARGET: the replay of its seeds, then SECONDS of fuzzing; on a failure
# the end of its output goes to failed.log. Targets run side by side, one per
# processor: each is single-threaded and given the same time wherever it runs.
fuzz_one() {
  local t=$1 bin=$dir/ravlin/ravlin_$1_fuzz seeds=$repo/ravlin/fuzz/corpus/$1 work=$dir/corpus/$1
  mkdir -p "$work"
  echo "fuzz: $t: replaying $(ls "$seeds" | wc -l) seed(s), then ${seconds}s" >&2
  if ! "$bin" -runs=0 "$seeds" 2>"$dir/$t.replay.log"; then
    { echo "fuzz: $t: a seed failed"; tail -30 "$dir/$t.replay.log"; } >>"$dir/failed.log"
    return 1
  fi
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$dir/crashes/$t-" "$work" "$seeds" 2>"$dir/$t.log"; then
    { tail -40 "$dir/$t.log"; echo "fuzz: $t failed; input in $dir/crashes/"; } >>"$dir/failed.log"
    return 1
  fi
  echo "fuzz: $t: $(tail -1 "$dir/$t.log")" >&2
}
export -f fuzz_one
export dir repo seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {} || true
if [ -s "$dir/failed.log" ]; then
  cat "$dir/failed.log" >&2
  exit 1
fi
