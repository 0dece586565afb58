#!/usr/bin/env bash
# scripts/build.sh [asan|tsan|tsan-platform|release] [ninja targets...]
# Configures (once) and builds one build tree under build/<mode>.
#   asan    tests with AddressSanitizer and UndefinedBehaviorSanitizer (default)
#   tsan    the client library and its tests under ThreadSanitizer
#   tsan-platform  the threaded platform code under ThreadSanitizer (name the targets)
#   release optimised programs, no tests
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
mode=${1:-asan}; shift || true
dir="$repo/build/$mode"
case "$mode" in
  asan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=address -DOSTREL_TESTS=ON) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=thread -DOSTREL_TESTS=ON "-DOSTREL_ONLY=ravlin;ravlinpp") ;;
  # api needs tools (the model's generator).
  tsan-platform) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_SANITIZE=thread -DOSTREL_TESTS=ON "-DOSTREL_ONLY=platform;pkg;api;cmd;tools;ravlin;ravlinpp") ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release -DOSTREL_SANITIZE=none -DOSTREL_TESTS=OFF -DOSTREL_BENCHMARKS=ON) ;;
  *) echo "build.sh: unknown mode $mode (asan, tsan, tsan-platform, release)" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$repo" -B "$dir" -G Ninja "${args[@]}" >/dev/null
else
  # A tree configured with an older directory list picks up the new one.
  for a in "${args[@]}"; do
    case "$a" in -DOSTREL_ONLY=*)
      if ! grep -qxF "OSTREL_ONLY:STRING=${a#-DOSTREL_ONLY=}" "$dir/CMakeCache.txt"; then
        cmake -S "$repo" -B "$dir" "$a" >/dev/null
      fi ;;
    esac
  done
fi
cmake --build "$dir" -j "$jobs" -- "$@"
