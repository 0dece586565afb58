#!/usr/bin/env bash
# The one command that sets up a fresh machine, builds, and runs every test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
# Each stage's wall time and the processor time of what it ran (user + system of
# the processes it waited for), printed at the end and kept in build/stages.tsv.
mkdir -p build
stage_log=$repo/build/stages.tsv
: >"$stage_log"
ticks=$(getconf CLK_TCK)
cpu_now() { local f; read -ra f </proc/$$/stat; echo $(( f[13] + f[14] + f[15] + f[16] )); }
stage_start() { stage_name=$1; stage_t0=$(date +%s.%N); stage_c0=$(cpu_now); }
stage_end() {
  awk -v n="$stage_name" -v t0="$stage_t0" -v t1="$(date +%s.%N)" -v c0="$stage_c0" -v c1="$(cpu_now)" -v hz="$ticks" \
    'BEGIN { printf "%s\t%.0f\t%.0f\n", n, t1 - t0, (c1 - c0) / hz }' >>"$stage_log"
}
run_t0=$(date +%s)
stage_start packages
bash scripts/setup.sh
[ -x scripts/setup-extra.sh ] && bash scripts/setup-extra.sh
ccache -z >/dev/null 2>&1 || true
stage_end
stage_start "build asan"
bash scripts/build.sh asan
stage_end
if [ -d ravlin ]; then stage_start "build tsan"; bash scripts/build.sh tsan; stage_end; fi
# The threaded platform code under ThreadSanitizer: only these test programs
# are built in that tree, and they are run directly (not through CTest).
tsan_platform=(platform/ctrl/platform_ctrl_test platform/ctrl/platform_ctrl_integration_test
  platform/kube/platform_kube_test platform/kube/platform_kube_integration_test
  platform/zap/platform_zap_test platform/meter/platform_meter_test pkg/http/pkg_http_test
  pkg/kafka-rest/pkg_kafka_rest_test pkg/connect-rest/pkg_connect_rest_test
  pkg/operator-runtime/roll/kafka/pkg_operator_runtime_roll_kafka_test
  pkg/kafka-client/pkg_kafka_client_test pkg/vardle/secrets/pkg_vardle_secrets_test
  pkg/vardle/secrets/pkg_vardle_secrets_integration_test)
stage_start "build tsan-platform"
bash scripts/build.sh tsan-platform $(for t in "${tsan_platform[@]}"; do basename "$t"; done)
stage_end
ccache -s 2>/dev/null | grep -iE 'hits|misses' | head -3 || true

# Integration tests need the local Kubernetes control plane; it is started here
# once and shared by every test through the kubeconfig it writes.
# A failed start fails the run: tests must not skip silently.
if [ -f test/controlplane/start.sh ]; then
  stage_start "control plane"
  cp_env=$(bash test/controlplane/start.sh --env)
  eval "$cp_env"
  export OSTREL_REQUIRE_CONTROLPLANE=1
  stage_end
fi

# Java test peers (Apache Kafka, ZooKeeper, the JDK's own tools): resolved
# once into a cache outside the repository; a missing peer fails its tests.
stage_start "peers"
if [ -f test/peers/fetch.sh ]; then
  peers_env=$(bash test/peers/fetch.sh --env)
  eval "$peers_env"
  export OSTREL_REQUIRE_PEERS=1
fi
# KafkaJS for the mock cluster's interop tests, from its package-lock.json.
if [ -f test/peers/kafkajs/fetch.sh ]; then
  kafkajs_env=$(bash test/peers/kafkajs/fetch.sh --env)
  eval "$kafkajs_env"
fi

# The shared Apache Kafka broker (KRaft, plaintext on 127.0.0.1): started once
# and used by every test that does not stop, pause or restart it; a failed
# start fails the run. Tests that need a broker fail without one. Its Kafka
# Connect worker (--connect) serves the Connect client's integration tests.
if [ -f test/peers/kafka/start.sh ]; then
  kafka_env=$(bash test/peers/kafka/start.sh --env --connect)
  eval "$kafka_env"
  # Three nodes with Jolokia agents (the roll, migration and secret-sync tests).
  kafka_env=$(bash test/peers/kafka/start.sh --env --profile cluster3 --instance cluster3)
  eval "$kafka_env"
  export OSTREL_REQUIRE_KAFKA=1
fi
stage_end

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
failed=()
rm -f build/*/Testing/Temporary/LastTestsFailed.log
# Names of other products never enter the tree: the workplace's checker lists any
# hit (it keeps the names as digests, so it lives outside the repository).
names_tool=${OSTREL_CHECK_NAMES:-}
for c in "$repo/../shared/tools/check-names" /work/shared/tools/check-names; do
  [ -z "$names_tool" ] && [ -f "$c" ] && names_tool=$c
done
if [ -n "$names_tool" ]; then
  echo "== names of other products ($names_tool)"
  python3 "$names_tool" "$repo" || { status=1; failed+=("names of other products (listed above)"); }
else
  echo "== names of other products: no checker found (set OSTREL_CHECK_NAMES), not checked"
fi
# The main suite runs last, so that its CTest summary closes the output.
echo "== threaded platform code (ThreadSanitizer)"
stage_start "tests tsan-platform"
for t in "${tsan_platform[@]}"; do
  if ! TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} "build/tsan-platform/$t" --gtest_brief=1; then
    echo "FAILED under ThreadSanitizer: $t"
    failed+=("tsan-platform: $t")
    status=1
  fi
done
stage_end
if [ -d build/tsan ]; then
  echo "== client library tests (ThreadSanitizer)"
  stage_start "tests tsan"
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} \
    ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 600 ||
    { status=1; failed+=("client library tests under ThreadSanitizer (see the CTest summary above)"); }
  stage_end
fi
# The client library's fuzz targets (clang-14, libFuzzer): replay the corpus,
# then about 12 s of fuzzing per target.
if [ -f scripts/fuzz.sh ] && [ -d ravlin/fuzz ]; then
  echo "== client library fuzzing (libFuzzer)"
  stage_start "fuzz"
  bash scripts/fuzz.sh --time 12 || { status=1; failed+=("fuzzing (see the fuzz output above)"); }
  stage_end
fi
# ---- The operator's fuzz targets (fuzz/targets/, docs/fuzzing.md): the programs of build/asan,
# with the plain driver, replay their corpus and run 5000 seeded mutations each (the same
# every run); about 7 processor-minutes to build cold, half a minute to run.
if [ -f scripts/fuzz.sh ] && [ -d fuzz/targets ]; then
  echo "== operator fuzzing (replay and mutations, build/asan)"
  stage_start "fuzz operator"
  bash scripts/fuzz.sh --replay --runs 5000 --parallel "$jobs" ||
    { status=1; failed+=("operator fuzzing (see the fuzz output above; inputs in build/asan/crashes/)"); }
  stage_end
fi
# ---- end of the operator's fuzz targets
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
stage_start "tests asan"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600 ||
  { status=1; failed+=("main suite (AddressSanitizer)"); }
stage_end
echo "== stages on $jobs processors: wall seconds, processor seconds (also in build/stages.tsv)"
awk -F'\t' -v t="$(( $(date +%s) - run_t0 ))" '{ printf "  %-22s %6d s %8d s\n", $1, $2, $3; c += $3 }
  END { printf "  %-22s %6d s %8d s\n", "total", t, c }' "$stage_log"
# The output's tail is what a reader sees first: name every failed stage there.
if [ "$status" -ne 0 ]; then
  echo "== FAILED stages:"
  printf '  %s\n' "${failed[@]}"
  if [ -s build/fuzz/failed.log ]; then
    echo "== fuzzing: the end of the failed target's output"
    sed 's/^/  /' build/fuzz/failed.log
  fi
  for tree in tsan asan; do
    log=build/$tree/Testing/Temporary/LastTestsFailed.log
    [ -s "$log" ] && sed "s/^/  $tree: /" "$log"
  done
  # The last lines each failed test printed, so that the tail alone says why.
  for tree in tsan asan; do
    failedlog=build/$tree/Testing/Temporary/LastTestsFailed.log
    testlog=build/$tree/Testing/Temporary/LastTest.log
    [ -s "$failedlog" ] && [ -s "$testlog" ] || continue
    cut -d: -f2- "$failedlog" | while read -r name; do
      echo "== $tree: $name, the end of its output"
      awk -v t="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, "Test: ") + 6) == t { on = 1; n = 0; next }
        on && /^<end of output>$/ { on = 0 }
        on { line[n++ % 25] = $0 }
        END { s = n > 25 ? n - 25 : 0; for (i = s; i < n; i++) print "  " line[i % 25] }
      ' "$testlog"
    done
  done
fi
exit $status
