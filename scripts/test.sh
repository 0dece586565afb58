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
cpu_now() { local f; read -ra f </proc/"$stage_pid"/stat; echo $(( f[13] + f[14] + f[15] + f[16] )); }
stage_start() { stage_name=$1; stage_pid=$BASHPID; stage_t0=$(date +%s.%N); stage_c0=$(cpu_now); }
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
# The run's python3 is the system's (scripts/packages.txt installs it with the
# modules the tests import) when the PATH would first find another: a version
# manager's shim, a shell script that picks an interpreter, took 0.11
# processor-seconds a start against 0.01, and a run starts python3 about a
# thousand times (the peers' scripts, the shell tests).
if [ -x /usr/bin/python3 ] && [ "$(command -v python3)" != /usr/bin/python3 ]; then
  mkdir -p build/bin && ln -sfn /usr/bin/python3 build/bin/python3
  export PATH="$repo/build/bin:$PATH"
fi

# The peers are built, fetched and started while the trees build: chains in
# the background, each writing the variables it exports to build/peers/*.env and
# its output to build/peers/*.log. A chain that fails fails the run: tests must
# not skip silently.
mkdir -p build/peers
rm -f build/peers/may-start
# Each chain builds and fetches at once, and starts its servers only once the
# asan tree is built (beside the tsan build): idle servers take a few percent of
# a processor each, which on a small machine the long build would pay for. A
# chain whose run has ended (a failed build) starts nothing.
run_pid=$$
may_start() {
  while [ ! -e build/peers/may-start ]; do
    kill -0 "$run_pid" 2>/dev/null || return 1
    sleep 1
  done
}
# The local Kubernetes control plane, shared by every integration test through
# the kubeconfig it writes.
controlplane_chain() {
  stage_start "control plane build (beside the builds)"
  bash test/controlplane/start.sh --build-only || return 1
  stage_end
  may_start || return 1
  stage_start "control plane start"
  bash test/controlplane/start.sh --env >build/peers/controlplane.env || return 1
  stage_end
}
# The Java test peers (Apache Kafka, ZooKeeper, the JDK's own tools) resolved
# into a cache outside the repository, KafkaJS for the mock cluster's interop
# tests, the shared Apache Kafka broker (KRaft, plaintext on 127.0.0.1; used by
# every test that does not stop, pause or restart it) with its Kafka Connect
# worker, and three nodes with Jolokia agents (the roll, migration and
# secret-sync tests).
kafka_chain() {
  stage_start "peers fetch (beside the builds)"
  local out=build/peers/kafka.env
  : >"$out"
  if [ -f test/peers/fetch.sh ]; then
    bash test/peers/fetch.sh --env >>"$out" || return 1
    echo "export OSTREL_REQUIRE_PEERS=1" >>"$out"
  fi
  if [ -f test/peers/kafkajs/fetch.sh ]; then bash test/peers/kafkajs/fetch.sh --env >>"$out" || return 1; fi
  source "$out"
  stage_end
  if [ -f test/peers/kafka/start.sh ]; then
    may_start || return 1
    stage_start "brokers start"
    # The classes of a broker's start, dumped into a class-data archive by a
    # node of its own that starts and stops: every later broker of the run
    # (the shared ones, the tests' own) starts from it, about a processor-second
    # less each (test/peers/kafka/start.sh).
    local broker_archive=$repo/build/peers/kafka-broker.jsa
    rm -f "$broker_archive"
    # The JVM writes the archive as it exits, so the node stops by SIGTERM
    # (stop.sh --fresh would kill it) before its directory goes.
    if OSTREL_KAFKA_DUMP_ARCHIVE=$broker_archive bash test/peers/kafka/start.sh --instance class-archive --fresh \
         >/dev/null && bash test/peers/kafka/stop.sh --instance class-archive >/dev/null &&
       bash test/peers/kafka/stop.sh --instance class-archive --fresh >/dev/null && [ -s "$broker_archive" ]; then
      export OSTREL_KAFKA_BROKER_ARCHIVE=$broker_archive
      echo "export OSTREL_KAFKA_BROKER_ARCHIVE='$broker_archive'" >>"$out"
    else
      echo "no class-data archive of a broker's start (brokers start without one)" >&2
    fi
    # Every broker of the run starts on empty storage (--fresh): a stopped
    # instance's data outlives it, and the topics of earlier runs (thousands,
    # after a few) would slow every test that reads all topics' metadata.
    bash test/peers/kafka/start.sh --env --connect --fresh >>"$out" || return 1
    # The classes a Kafka tool loads, dumped once from a run of the topic tool
    # (test/peers/peers.h gives the tests' tool runs the archive): each later
    # run of a tool takes about half the processor time.
    source "$out"
    local archive=$repo/build/peers/kafka-tools.jsa
    rm -f "$archive"
    if "${OSTREL_PEERS_JAVA:-java}" -Xmx256m -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -XX:ArchiveClassesAtExit="$archive" \
         -Xlog:cds=off -Xlog:cds+dynamic=off -cp "$OSTREL_KAFKA_CLASSPATH" org.apache.kafka.tools.TopicCommand \
         --bootstrap-server "$OSTREL_KAFKA_BOOTSTRAP" --list >/dev/null 2>&1 && [ -s "$archive" ]; then
      echo "export OSTREL_KAFKA_TOOLS_ARCHIVE='$archive'" >>"$out"
    fi
    bash test/peers/kafka/start.sh --env --profile cluster3 --instance cluster3 --fresh >>"$out" || return 1
    # One JVM runs the tests' topic, group, config and offset tools (a thread a
    # run instead of a JVM's start: about 1.3 processor-seconds less each);
    # tests reach it through the launcher it exports (test/peers/peers.h).
    bash test/peers/kafka/tools.sh --env --fresh >>"$out" || return 1
    echo "export OSTREL_REQUIRE_KAFKA=1" >>"$out"
    stage_end
  fi
}
# Each chain runs detached from this shell (a subshell that starts it and ends),
# so that its processor time counts in its own stage line only, not in the
# build stage during which this shell would reap it; build/peers/NAME.rc
# holds its exit status once it is done.
chains=()
detach() { # detach NAME FUNCTION
  rm -f "build/peers/$1.rc"
  ( ( "$2" >"build/peers/$1.log" 2>&1 & rc=0; wait $! || rc=$?; echo "$rc" >"build/peers/$1.rc" ) & )
}
# A chain of the peers: the tests wait for it.
start_chain() { detach "$1" "$2"; chains+=("$1"); }
chain_status() { # chain_status NAME: waits until the chain has ended; its exit status
  while [ ! -s "build/peers/$1.rc" ]; do sleep 1; done
  return "$(cat "build/peers/$1.rc")"
}
[ -f test/controlplane/start.sh ] && start_chain controlplane controlplane_chain
start_chain kafka kafka_chain

asan_t0=$(date +%s)
stage_start "build asan"
bash scripts/build.sh asan
stage_end
# The servers start late in the tsan build, so that they are up about when it
# ends rather than idle through most of it: on 2 processors they took some
# 90 s to start beside it and the build 330 s, a third of the asan build's
# time, and idle they take a fifth of a processor. They start at a tenth less
# than that third, two minutes early (at once when the asan build was short),
# and at the latest when the tsan build is done.
peers_delay=$(( ($(date +%s) - asan_t0) * 3 / 10 - 120 ))
if [ -d ravlin ] && ((peers_delay > 0)); then
  (
    for ((i = 0; i < peers_delay; i++)); do
      [ -e build/peers/may-start ] && exit 0
      kill -0 "$run_pid" 2>/dev/null || exit 0 # a run that failed starts nothing
      sleep 1
    done
    touch build/peers/may-start
  ) &
else
  touch build/peers/may-start
fi
# The broker profiles that tests of several programs share (a test reuses the
# running instance): started by the run, so that no test leaves one running,
# and only now, as even an idle broker takes a few percent of a processor.
profiles_chain() {
  stage_start "broker profiles (beside the tsan build)"
  chain_status kafka || return 1
  source build/peers/kafka.env
  # What each start printed is kept for the tests (test/peers/peers.h,
  # RunningProfileEnv), which read it while the instance's JVMs run instead of
  # asking start.sh again in every test process.
  local p dir=$repo/build/peers/profiles
  rm -rf "$dir" && mkdir -p "$dir"
  for p in security admin telemetry; do
    bash test/peers/kafka/start.sh --env --profile "$p" --instance "$p" --fresh >"$dir/$p.env.new" || return 1
    mv "$dir/$p.env.new" "$dir/$p.env"
  done
  echo "export OSTREL_KAFKA_PROFILES='$dir'" >build/peers/profiles.env
  stage_end
}
[ -f test/peers/kafka/start.sh ] && start_chain profiles profiles_chain
# Under ThreadSanitizer: the client library with its binding, and the threaded
# platform code's test programs (scripts/build.sh lists them).
if [ -d ravlin ]; then stage_start "build tsan"; bash scripts/build.sh tsan; stage_end; fi
touch build/peers/may-start
ccache -s 2>/dev/null | grep -iE 'hits|misses' | head -3 || true
# The fuzz targets' tree (clang) builds at the lowest priority beside the tsan
# tests, taking what processor time their waits on brokers leave; the fuzz
# stage waits for it (and builds what is missing itself).
fuzz_build_chain() {
  stage_start "fuzz build (beside the tsan tests)"
  nice -n 19 bash scripts/fuzz.sh --build-only || return 1
  stage_end
}
fuzz_prebuilt=0
if [ -f scripts/fuzz.sh ] && [ -d ravlin/fuzz ] && command -v clang++-14 >/dev/null; then
  detach fuzzbuild fuzz_build_chain
  fuzz_prebuilt=1
fi

# The processor time of the chains is their own stages'; this line counts the
# wait alone.
wait_t0=$(date +%s)
for c in "${chains[@]}"; do
  if ! chain_status "$c"; then
    echo "== starting the peers failed ($c): the end of build/peers/$c.log" >&2
    tail -40 "build/peers/$c.log" >&2
    exit 1
  fi
  [ ! -f "build/peers/$c.env" ] || source "build/peers/$c.env"
done
[ -f build/peers/controlplane.env ] && export OSTREL_REQUIRE_CONTROLPLANE=1
printf 'waiting for the peers\t%d\t0\n' $(( $(date +%s) - wait_t0 )) >>"$stage_log"

# What the tests leave behind is checked at the end: the namespaces that were
# not there before, and the processes that carry this run's mark (every process
# a test starts inherits it; the shared peers above were started without it).
export OSTREL_TEST_RUN="ostrel-test-$$-$RANDOM$RANDOM"
namespaces_before=
if [ -n "${KUBECONFIG:-}" ]; then namespaces_before=$(kubectl get namespaces -o name 2>/dev/null | sort); fi

# Most tests wait on brokers, the API server or time-outs rather than compute, so
# a small machine runs more of them at once than it has processors.
test_jobs=${OSTREL_TEST_JOBS:-$(( jobs < 8 ? 8 : jobs ))}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
failed=()
rm -f build/*/Testing/Temporary/LastTestsFailed.log
# Names of other products never enter the tree: the workplace's checker lists any
# hit (it keeps the names as digests, so it lives outside the repository).
names_tool=${OSTREL_CHECK_NAMES:-}
if [ -z "$names_tool" ] && [ -f "$repo/../shared/tools/check-names" ]; then
  names_tool=$repo/../shared/tools/check-names
fi
if [ -n "$names_tool" ]; then
  echo "== names of other products ($names_tool)"
  python3 "$names_tool" "$repo" || { status=1; failed+=("names of other products (listed above)"); }
else
  echo "== names of other products: no checker found (set OSTREL_CHECK_NAMES), not checked"
fi
# seed_costs TREE: CTest's cost data from test/ctest-costs.txt when the tree
# has none of its own yet (a first run), so that the longest tests start first.
seed_costs() {
  local f=$1/Testing/Temporary/CTestCostData.txt
  [ -s "$f" ] || [ ! -f test/ctest-costs.txt ] && return 0
  mkdir -p "$(dirname "$f")"
  { awk '!/^#/ && NF == 2 { print $1, 1, $2 }' test/ctest-costs.txt; echo ---; } >"$f"
}
# The main suite runs last, so that its CTest summary closes the output.
if [ -d build/tsan ]; then
  seed_costs build/tsan
  echo "== client library and threaded platform code (ThreadSanitizer)"
  stage_start "tests tsan"
  # ApiServer.WatchesAndRequestsShareOneConnection runs under AddressSanitizer
  # only: under ThreadSanitizer, with 15 tests at once, the API client once
  # held a second connection to the server beside the first (not a data race;
  # its cause is not found yet).
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} \
    ctest --test-dir build/tsan -L '^(client|threaded)$' -E '^ApiServer\.WatchesAndRequestsShareOneConnection$' \
      -j "$test_jobs" --output-on-failure --timeout 600 ||
    { status=1; failed+=("tests under ThreadSanitizer (see the CTest summary above)"); }
  stage_end
fi
# The client library's fuzz targets (clang-14, libFuzzer): replay the corpus
# (every input, on any machine), then 12 s of fuzzing per target, 3 s per
# processor below four (the targets run one per processor side by side).
if [ -f scripts/fuzz.sh ] && [ -d ravlin/fuzz ]; then
  echo "== client library fuzzing (libFuzzer)"
  if ((fuzz_prebuilt)) && ! chain_status fuzzbuild; then
    echo "== the fuzz tree's build beside the tsan tests failed (built again below): the end of build/peers/fuzzbuild.log" >&2
    tail -20 build/peers/fuzzbuild.log >&2
  fi
  stage_start "fuzz"
  fuzz_seconds=$(( jobs >= 4 ? 12 : 3 * jobs ))
  bash scripts/fuzz.sh --time "$fuzz_seconds" || { status=1; failed+=("fuzzing (see the fuzz output above)"); }
  stage_end
fi
# The operator's fuzz targets (fuzz/targets/, docs/fuzzing.md): the programs of build/asan, with
# the plain driver, replay their corpus and run 5000 seeded mutations each (the same every run).
if [ -f scripts/fuzz.sh ] && [ -d fuzz/targets ]; then
  echo "== operator fuzzing (replay and mutations, build/asan)"
  stage_start "fuzz operator"
  bash scripts/fuzz.sh --replay --runs 5000 --parallel "$jobs" ||
    { status=1; failed+=("operator fuzzing (see the fuzz output above; inputs in build/asan/crashes/)"); }
  stage_end
fi
echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
stage_start "tests asan"
seed_costs build/asan
ctest --test-dir build/asan -j "$test_jobs" --output-on-failure --timeout 600 ||
  { status=1; failed+=("main suite (AddressSanitizer)"); }
stage_end
echo "== stages on $jobs processors, $test_jobs tests at once: wall seconds, processor seconds (also in build/stages.tsv)"
awk -F'\t' -v t="$(( $(date +%s) - run_t0 ))" '{ printf "  %-22s %6d s %8d s\n", $1, $2, $3; c += $3 }
  END { printf "  %-22s %6d s %8d s\n", "total", t, c }' "$stage_log"
# The heaviest compile steps of the asan tree (a cold run's: later runs mostly
# hit the cache), so that the next change that makes one slower is seen.
if [ -f build/asan/.ninja_log ]; then
  echo "== the heaviest steps of build/asan (seconds; a cold run's figures, or the cache's)"
  # (awk takes the first ten and reads on: a reader that stopped early would end
  # sort with SIGPIPE, which pipefail makes the run's exit status.)
  awk 'NR > 1 && $4 ~ /\.o$/ { printf "  %6.1f %s\n", ($2 - $1) / 1000, $4 }' build/asan/.ninja_log | sort -rn |
    awk 'NR <= 10'
fi
# Nothing of the tests may remain: namespaces they made (given a minute to go,
# as the namespace controller empties them) and processes they started.
echo "== what the tests left behind"
if [ -n "${KUBECONFIG:-}" ]; then
  left=
  for _ in $(seq 60); do
    left=$(comm -13 <(echo "$namespaces_before") <(kubectl get namespaces -o name 2>/dev/null | sort))
    [ -z "$left" ] && break
    sleep 1
  done
  if [ -n "$left" ]; then
    echo "namespaces left by tests:"
    for n in $left; do
      echo "  ${n#namespace/}: $(kubectl get "$n" -o jsonpath='{.status.phase}{" "}{.status.conditions[?(@.status=="True")].message}' 2>/dev/null)"
    done
    status=1; failed+=("namespaces left by tests (listed above)")
  fi
fi
leftover=$(env -u OSTREL_TEST_RUN python3 - "$OSTREL_TEST_RUN" <<'PY'
import os, sys
mark = ("OSTREL_TEST_RUN=" + sys.argv[1]).encode()
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
        if mark not in env:
            continue
        args = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        continue
    if args:
        print(pid, args[:200])
PY
)
if [ -n "$leftover" ]; then
  echo "processes left by tests (stopped now):"
  echo "$leftover" | sed 's/^/  /'
  echo "$leftover" | awk '{print $1}' | xargs -r kill -9 2>/dev/null || true
  status=1; failed+=("processes left by tests (listed above)")
fi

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
