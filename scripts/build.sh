#!/usr/bin/env bash
# scripts/build.sh [asan|tsan|release] [ninja targets...]
# Configures (once) and builds one build tree under build/<mode>.
#   asan    tests with AddressSanitizer and UndefinedBehaviorSanitizer (default)
#   tsan    under ThreadSanitizer: the client library, its binding and their tests,
#           and the threaded platform code's test programs (label "threaded");
#           without targets it builds exactly these
#   release optimised programs, no tests
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
mode=${1:-asan}; shift || true
dir="$repo/build/$mode"
# The threaded platform code's test programs that the ThreadSanitizer tree builds and runs.
threaded_tests=(platform_ctrl_test platform_ctrl_integration_test platform_kube_test platform_kube_integration_test
  platform_zap_test platform_meter_test platform_httptrace_test platform_pprof_test pkg_http_test
  pkg_kafka_rest_test pkg_connect_rest_test
  pkg_operator_runtime_roll_kafka_test pkg_kafka_client_test pkg_vardle_secrets_test
  pkg_vardle_secrets_integration_test)
targets=("$@")
case "$mode" in
  asan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=address -DOSTREL_TESTS=ON) ;;
  # api needs tools (the model's generator).
  # cpp-httplib built from Debian's source of the installed version, instrumented.
  tsan)    httplib=$(bash "$repo/scripts/httplib-source.sh")
           args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=thread -DOSTREL_TESTS=ON
                 "-DOSTREL_ONLY=platform;pkg;api;cmd;tools;ravlin;ravlinpp"
                 "-DOSTREL_THREADED_TESTS=$(IFS=';'; echo "${threaded_tests[*]}")"
                 "-DOSTREL_HTTPLIB_SOURCE=$httplib")
           ((${#targets[@]})) || targets=(ravlin/all ravlinpp/all "${threaded_tests[@]}") ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release -DOSTREL_SANITIZE=none -DOSTREL_TESTS=OFF -DOSTREL_BENCHMARKS=ON) ;;
  *) echo "build.sh: unknown mode $mode (asan, tsan, release)" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$repo" -B "$dir" -G Ninja "${args[@]}" >/dev/null
else
  # A tree configured with older lists picks up the new ones.
  for a in "${args[@]}"; do
    case "$a" in -DOSTREL_ONLY=*|-DOSTREL_THREADED_TESTS=*|-DOSTREL_HTTPLIB_SOURCE=*)
      a=${a#-D}
      if ! grep -qxF "${a%%=*}:STRING=${a#*=}" "$dir/CMakeCache.txt"; then
        cmake -S "$repo" -B "$dir" "-D$a" >/dev/null
      fi ;;
    esac
  done
fi
cmake --build "$dir" -j "$jobs" -- "${targets[@]}"
