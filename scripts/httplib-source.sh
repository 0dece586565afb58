#!/usr/bin/env bash
# scripts/httplib-source.sh: prints the directory that holds httplib.cc, the
# compiled half of the installed cpp-httplib, made from Debian's source package
# of exactly the installed version (its patches applied, split as Debian's build
# splits it), so that the ThreadSanitizer tree can build the library
# instrumented (Debian's shared library is not: the runtime sees neither its
# memory accesses nor its hand-overs between threads). Fetched once into the
# cache: apt verifies the source package against the archive's signed index of
# sources, read from the machine's own apt sources as deb-src lines.
# Fails unless the split header is byte for byte the installed one.
set -euo pipefail
pkg=libcpp-httplib-dev
version=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null) ||
  { echo "httplib-source: $pkg is not installed (scripts/setup.sh)" >&2; exit 1; }
source=$(dpkg-query -W -f='${source:Package}' "$pkg")
cache=${XDG_CACHE_HOME:-$HOME/.cache}/ostrel/src
out=$cache/$source-$version
if [ -s "$out/httplib.cc" ] && cmp -s "$out/httplib.h" /usr/include/httplib.h; then
  echo "$out"
  exit 0
fi
for tool in apt-get dpkg-source python3; do
  command -v "$tool" >/dev/null || { echo "httplib-source: $tool is needed" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/httplib-source.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial"
# The machine's deb lines as deb-src lines (one-line and deb822 forms).
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
done >"$work/sources/src.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/sources/$(basename "$f")"
done
apt=(apt-get -qq -o Dir::Etc::sourcelist="$work/sources/src.list" -o Dir::Etc::sourceparts="$work/sources"
  -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
"${apt[@]}" update >"$work/apt.log" 2>&1 ||
  { tail -5 "$work/apt.log" >&2; echo "httplib-source: the archive's index of sources was not read" >&2; exit 1; }
(cd "$work" && "${apt[@]}" source --download-only "$source=$version" >>"$work/apt.log" 2>&1) ||
  { tail -5 "$work/apt.log" >&2; echo "httplib-source: no source package $source $version" >&2; exit 1; }
dsc=$(ls "$work"/*.dsc)
dpkg-source -x "$dsc" "$work/src" >>"$work/apt.log" 2>&1 ||
  { tail -5 "$work/apt.log" >&2; echo "httplib-source: $dsc did not unpack" >&2; exit 1; }
mkdir -p "$work/out"
python3 "$work/src/split.py" --out "$work/out" >/dev/null
cmp -s "$work/out/httplib.h" /usr/include/httplib.h ||
  { echo "httplib-source: the split header of $source $version is not the installed one" >&2; exit 1; }
mkdir -p "$cache"
rm -rf "$out"
mv "$work/out" "$out"
echo "$out"
