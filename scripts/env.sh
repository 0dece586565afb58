# Sourced by the scripts: build locations and the ccache settings that let clones
# of the repository at other paths share one cache.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR=$(dirname "$repo")
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# The compiler's own dependency file (-MD) names a result's inputs, so a miss
# costs no extra preprocessor run: a cold build of build/asan takes about 8 %
# less processor time than in ccache's default mode.
export CCACHE_DEPEND=${CCACHE_DEPEND:-true}
# Hashes of the files a compile reads (headers, the precompiled headers) kept
# by inode between compiles: a cold build of build/asan with an empty cache
# took 4 % more processor time than one without ccache, and with this the same.
export CCACHE_INODECACHE=${CCACHE_INODECACHE:-true}
jobs=${OSTREL_JOBS:-$(nproc)}

# Go for the local control plane (test/controlplane builds it from Go modules):
# the Go on the PATH when it is at least the version test/controlplane/go.mod
# names, else the Go toolchain module that scripts/setup.sh downloaded and
# verified into the cache (outside the repository).
ostrel_go_toolchain=golang.org/toolchain@v0.0.1-go1.26.8.linux-amd64
ostrel_go_toolchain_sum=h1:ZOmGe1OnfREDMIdb1Qi4G9JSuDPBLGExZMQ4nis1RXM=
ostrel_go_cache=${OSTREL_GO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel/go}
ostrel_go_root=$ostrel_go_cache/mod/$ostrel_go_toolchain
# ostrel_go_recent: whether the go on the PATH is recent enough.
ostrel_go_recent() {
  local need have
  need=$(awk '$1 == "go" {print $2; exit}' "$repo/test/controlplane/go.mod")
  have=$(GOTOOLCHAIN=local go env GOVERSION 2>/dev/null) || return 1
  have=${have#go}
  [ -n "$have" ] && [ "$(printf '%s\n%s\n' "$need" "$have" | sort -V | head -n1)" = "$need" ]
}
if ! ostrel_go_recent && [ -x "$ostrel_go_root/bin/go" ] &&
  [ "$(cat "$ostrel_go_cache/verified" 2>/dev/null)" = "$ostrel_go_toolchain $ostrel_go_toolchain_sum" ]; then
  export PATH="$ostrel_go_root/bin:$PATH"
fi
