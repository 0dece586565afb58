#!/usr/bin/env bash
# Installs every Debian package the project needs, and Go for the local control
# plane when the machine has no recent Go. Idempotent: when everything is
# present it only checks and returns.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

apt_install() {
  echo "setup: installing $*"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed 's/\s//g' | grep -v '^$')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  apt_install "${missing[@]}"
fi
echo "setup: all packages present"

# ---- Go for the local control plane (scripts/env.sh puts it on the PATH).
# Without a recent Go, Debian's golang-go (too old to build the control plane)
# downloads the pinned Go toolchain module through the module proxy into the
# cache; it is used only after its content matches the pinned go.sum hash.
ensure_go() {
  source "$here/env.sh"
  if ostrel_go_recent; then
    echo "setup: $(GOTOOLCHAIN=local go env GOVERSION) at $(command -v go)"
    return
  fi
  if [ "$(uname -s)-$(uname -m)" != Linux-x86_64 ]; then
    echo "setup: error: no recent Go on PATH, and the pinned toolchain is for linux-amd64 only" >&2
    return 1
  fi
  mkdir -p "$ostrel_go_cache"
  exec 9>"$ostrel_go_cache/setup.lock"
  flock -w 1800 9 || { echo "setup: error: another set-up holds $ostrel_go_cache/setup.lock" >&2; return 1; }
  local stamp="$ostrel_go_toolchain $ostrel_go_toolchain_sum" work
  if [ "$(cat "$ostrel_go_cache/verified" 2>/dev/null)" != "$stamp" ] || [ ! -x "$ostrel_go_root/bin/go" ]; then
    command -v go >/dev/null || apt_install golang-go
    echo "setup: downloading $ostrel_go_toolchain with $(GOTOOLCHAIN=local go version) (once)"
    work=$(mktemp -d)
    if ! (cd "$work" && GOTOOLCHAIN=local GO111MODULE=on GOFLAGS= GOPATH="$ostrel_go_cache/gopath" \
      GOMODCACHE="$ostrel_go_cache/mod" go mod download -json "$ostrel_go_toolchain") >"$work/info.json"; then
      cat "$work/info.json" >&2
      rm -rf "$work"
      echo "setup: error: downloading $ostrel_go_toolchain failed" >&2
      return 1
    fi
    # The download's go.sum line and the extracted files must both give the
    # pinned hash (the h1 hash over the module's files).
    if ! python3 - "$work/info.json" "$ostrel_go_toolchain" "$ostrel_go_toolchain_sum" "$ostrel_go_root" <<'PY'
import base64, hashlib, json, os, sys
info_file, module, want, root = sys.argv[1:]
info = json.load(open(info_file))
if info.get("Error"):
    sys.exit("setup: error: " + info["Error"])
if info.get("Sum") != want:
    sys.exit(f"setup: error: {module} has the go.sum hash {info.get('Sum')}, not the pinned {want}")
if os.path.realpath(info.get("Dir", "")) != os.path.realpath(root):
    sys.exit(f"setup: error: {module} was extracted to {info.get('Dir')}, not {root}")
names = []
for d, _, files in os.walk(root):
    names += [os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/") for f in files]
summary = hashlib.sha256()
for name in sorted(names):
    with open(os.path.join(root, name), "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()
    summary.update(f"{digest}  {module}/{name}\n".encode())
got = "h1:" + base64.b64encode(summary.digest()).decode()
if got != want:
    sys.exit(f"setup: error: the files of {module} hash to {got}, not the pinned {want}")
PY
    then
      rm -rf "$work"
      echo "setup: to download it again: chmod -R u+w $ostrel_go_cache && rm -rf $ostrel_go_cache" >&2
      return 1
    fi
    rm -rf "$work"
    # Module files are extracted without execute bits.
    find "$ostrel_go_root/bin" "$ostrel_go_root/pkg/tool" -type f -exec chmod a+x {} +
    echo "$stamp" >"$ostrel_go_cache/verified"
  fi
  exec 9>&-
  source "$here/env.sh"
  if ! ostrel_go_recent; then
    echo "setup: error: $ostrel_go_root/bin/go does not run" >&2
    return 1
  fi
  echo "setup: $(GOTOOLCHAIN=local go env GOVERSION) at $(command -v go)"
}
ensure_go
