#!/usr/bin/env bash
# KafkaJS for the interop tests: `npm ci` from the package.json and
# package-lock.json kept here, into a cache outside the repository keyed by
# the lock file's hash. With --env it prints the export of
# OSTREL_KAFKAJS_NODE_PATH (the node_modules directory) for eval.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${OSTREL_PEERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel/peers}
hash=$(sha256sum "$here/package-lock.json" | cut -c1-16)
dir="$cache/kafkajs-2.2.4/$hash"
mkdir -p "$dir"
(
  flock 9
  if [ ! -f "$dir/node_modules/kafkajs/package.json" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$dir/"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >&2)
  fi
) 9>"$dir/.lock"
if [ "${1:-}" = --env ]; then
  printf 'export OSTREL_KAFKAJS_NODE_PATH=%q\n' "$dir/node_modules"
fi
