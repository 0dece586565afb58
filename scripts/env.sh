# Sourced by the scripts: build locations and the ccache settings that let clones
# of the repository at other paths share one cache.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export CCACHE_BASEDIR=$(dirname "$repo")
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
jobs=${OSTREL_JOBS:-$(nproc)}
