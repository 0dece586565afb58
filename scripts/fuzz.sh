#!/usr/bin/env bash
# scripts/fuzz.sh [--operator | --replay] [--time SECONDS] [--runs N] [--parallel N] [--timeout S] [--build-only] [TARGET...]
# Fuzz targets and their seed corpora (docs/fuzzing.md); every target when none is named.
#   (default)   the client library's targets (ravlin/fuzz/): built with clang-14 and libFuzzer
#               (ASan + UBSan) in build/fuzz; each replays its corpus (ravlin/fuzz/corpus/<target>/),
#               then fuzzes for SECONDS (default 25).
#   --operator  the operator's targets (fuzz/targets/): built with GCC, ASan + UBSan, coverage of
#               the packages under test and libFuzzer's engine in build/fuzz-operator; the same
#               runs over fuzz/corpus/<target>/.
#   --replay    the operator's targets of build/asan (the plain driver, built there if missing):
#               each replays its corpus, then runs N mutations of it (default 2000, seed 1: the
#               same run every time).
# --parallel N runs N targets side by side (default: one per build job, OSTREL_JOBS); --timeout S
# is the limit of one input (default 10 s; a long run on a loaded machine may need more);
# --build-only builds the targets and runs none.
# New inputs go into build/<tree>/corpus/<target>/ (merge the interesting ones into the repository's
# corpus by hand); a failure leaves its input in build/<tree>/crashes/ and the run fails at the end.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"

mode=library
seconds=25
runs=2000
parallel=$jobs
timeout=10
build_only=0
targets=()
while (($#)); do
  case "$1" in
    --operator) mode=operator ;;
    --replay) mode=replay ;;
    --time) shift; seconds=$1 ;;
    --runs) shift; runs=$1 ;;
    --parallel) shift; parallel=$1 ;;
    --timeout) shift; timeout=$1 ;;
    --build-only) build_only=1 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}" >&2; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
library_targets=(frame apiversions sasl_handshake sasl_authenticate metadata produce initpid topic_partitions headers
  msgset decompress mock findcoordinator listoffsets offsetforleaderepoch offsetfetch offsetcommit joingroup
  groupmembership consumergroupheartbeat groups group_records consumer_protocol fetch offsetfile oauthbearer admin
  telemetry scram oidc_token txn)
operator_targets=()
for f in fuzz/targets/*_fuzz.cc; do t=${f##*/}; operator_targets+=("${t%_fuzz.cc}"); done
if ((${#targets[@]} == 0)); then
  if [ "$mode" = library ]; then targets=("${library_targets[@]}"); else targets=("${operator_targets[@]}"); fi
fi

# The operator's libFuzzer tree: GCC (the tree's compiler; fuzz/CMakeLists.txt adds coverage of
# every basic block and comparison to the packages under test, and fuzz/driver/trace_pc.cc turns
# the block calls into counters), linked with the engine of clang-14's runtime.
fuzzer_engine() {
  local a
  a=$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -1)
  [ -n "$a" ] || { echo "fuzz: libFuzzer's runtime (clang-14) not found (scripts/setup.sh installs clang-14)" >&2; exit 1; }
  echo "$a"
}

case "$mode" in
  library)
    command -v clang++-14 >/dev/null || { echo "fuzz: clang++-14 not found (scripts/setup.sh installs clang-14)" >&2; exit 1; }
    dir=$repo/build/fuzz
    if [ ! -f "$dir/build.ninja" ]; then
      cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=address -DOSTREL_TESTS=OFF -DOSTREL_FUZZ=ON \
        -DOSTREL_ONLY=ravlin >/dev/null
    fi
    prefix=$dir/ravlin/ravlin_; seeds_root=$repo/ravlin/fuzz/corpus ;;
  operator)
    dir=$repo/build/fuzz-operator
    if [ ! -f "$dir/build.ninja" ]; then
      cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=address \
        -DOSTREL_TESTS=OFF "-DOSTREL_FUZZ_ENGINE=$(fuzzer_engine)" \
        "-DOSTREL_ONLY=api;platform;pkg;internal;tools;webhooks;ravlin;ravlinpp;fuzz" >/dev/null
    fi
    prefix=$dir/fuzz/ostrel_; seeds_root=$repo/fuzz/corpus ;;
  replay)
    dir=$repo/build/asan
    prefix=$dir/fuzz/ostrel_; seeds_root=$repo/fuzz/corpus ;;
esac

build_targets=()
for t in "${targets[@]}"; do
  if [ "$mode" = library ]; then build_targets+=("ravlin_${t}_fuzz"); else build_targets+=("ostrel_${t}_fuzz"); fi
done
if [ "$mode" = replay ]; then
  bash scripts/build.sh asan "${build_targets[@]}" >"$dir/fuzz-build.log" 2>&1 || { tail -30 "$dir/fuzz-build.log" >&2; exit 1; }
else
  cmake --build "$dir" -j "$jobs" -- "${build_targets[@]}" >"$dir/build.log" 2>&1 ||
    { tail -30 "$dir/build.log" >&2; exit 1; }
fi
((build_only)) && exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
logs=$dir/fuzz-logs
mkdir -p "$dir/crashes" "$logs"
rm -f "$dir/failed.log"
for t in "${targets[@]}"; do rm -f "$logs/$t.failed"; done

# One target: replay, then fuzz (libFuzzer) or mutate (the driver). A failure writes
# <target>.failed with the end of its output.
run_one() {
  local t=$1 bin=${prefix}${1}_fuzz seeds=$seeds_root/$1 work=$dir/corpus/$1 log=$logs/$1.log
  mkdir -p "$work"
  local limits=("-timeout=$timeout" -max_len=65536 "-artifact_prefix=$dir/crashes/$t-")
  [ "$mode" = library ] || limits+=(-malloc_limit_mb=512)
  if [ "$mode" = replay ]; then
    echo "fuzz: $t: replaying $(ls "$seeds" | wc -l) input(s), then $runs mutation(s)" >&2
    "$bin" "-runs=$runs" -seed=1 "${limits[@]}" "$seeds" 2>"$log" || { tail -40 "$log" >"$logs/$t.failed"; return 0; }
  else
    echo "fuzz: $t: replaying $(ls "$seeds" | wc -l) seed(s), then ${seconds}s" >&2
    "$bin" -runs=0 "${limits[@]}" "$seeds" 2>"$logs/$t.replay.log" || { tail -30 "$logs/$t.replay.log" >"$logs/$t.failed"; return 0; }
    "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 "${limits[@]}" "$work" "$seeds" 2>"$log" ||
      { tail -40 "$log" >"$logs/$t.failed"; return 0; }
  fi
  # libFuzzer's closing statistics (executions, coverage, features, corpus) and its last line.
  local done
  done=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  echo "fuzz: $t: ${done:+$done; }$(tail -1 "$log")" >&2
}

running=0
for t in "${targets[@]}"; do
  if ((parallel > 1)); then
    while ((running >= parallel)); do wait -n || true; running=$((running - 1)); done
    run_one "$t" &
    running=$((running + 1))
  else
    run_one "$t"
    # One at a time, the first failure ends the run (as CI reads it).
    [ ! -f "$logs/$t.failed" ] || break
  fi
done
wait
status=0
for t in "${targets[@]}"; do
  f=$logs/$t.failed
  [ -f "$f" ] || continue
  { cat "$f"; echo "fuzz: $t failed; input in $dir/crashes/"; } | tee -a "$dir/failed.log" >&2
  status=1
done
exit $status
