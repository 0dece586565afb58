#!/usr/bin/env bash
# Rewrites the checked-in CustomResourceDefinitions (config/crd) from the schema
# files, through the asan build tree.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/env.sh"
bash "$repo/scripts/build.sh" asan crds
