#!/usr/bin/env bash
# The main job: set up the machine, start the local Kubernetes control plane
# with the CRDs, build the manager and run it against it (Ctrl-C stops it).
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/run-manager.sh" "$@"
