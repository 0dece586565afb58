#!/usr/bin/env bash
# The main job: set up, build the programs, and run them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
bash scripts/setup.sh
bash scripts/build.sh release
if [ -x build/release/cmd/manager/manager ]; then
  if [ -x test/controlplane/start.sh ]; then
    eval "$(bash test/controlplane/start.sh --env)"
  fi
  exec build/release/cmd/manager/manager "$@"
fi
echo "run.sh: the manager program is not built yet; the libraries are in build/release"
