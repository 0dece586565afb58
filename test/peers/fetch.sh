#!/usr/bin/env bash
# Resolves the Java test peers and compiles the probes that run on them.
#
#   bash test/peers/fetch.sh [SET...]          fetch (all sets when none named)
#   eval "$(bash test/peers/fetch.sh --env)"   fetch, print export lines on stdout
#
# A set is a small pom under test/peers/sets/<set>.xml whose own <version> names
# the release (kafka 4.3.1, zookeeper 3.9.5, ...). Its runtime dependencies are
# copied once into the one cache shared by every clone:
#   ${OSTREL_PEERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel/peers}/<set>-<version>/<pom hash>/lib/
# so that an edited pom resolves anew beside the old one.
#
# Probes are the Java files test/peers/*.java. A probe names the set it is
# compiled against in a line "// peer-set: <set>" ("jdk" for none); all probes
# of a set compile into that directory's probes-<hash of their sources>/.
#
# Exported for tests: OSTREL_PEERS_CACHE, OSTREL_PEERS_JAVA, and per set
# OSTREL_PEERS_CP_<SET> (upper case, "-" as "_"): the classpath holding the set's
# jars and its compiled probes, and OSTREL_PEERS_HOME_<SET> (its cache directory).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
print_env=0
sets=()
for arg in "$@"; do
  case "$arg" in
    --env) print_env=1 ;;
    -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 0 ;;
    -*) echo "fetch.sh: unknown argument: $arg" >&2; exit 2 ;;
    *) sets+=("$arg") ;;
  esac
done
if ((${#sets[@]} == 0)); then
  for f in "$here"/sets/*.xml; do sets+=("$(basename "$f" .xml)"); done
fi

say() { echo "peers: $*" >&2; }
die() { echo "peers: error: $*" >&2; exit 1; }

command -v java >/dev/null || die "java not found (scripts/setup.sh installs openjdk-17-jdk-headless)"
command -v javac >/dev/null || die "javac not found (scripts/setup.sh installs openjdk-17-jdk-headless)"

root=${OSTREL_PEERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/ostrel/peers}
mkdir -p "$root"
# One fetch at a time per cache: parallel test runs share it.
exec 9>"$root/.lock"
flock 9

# set_version SET: the <version> of the set's own project element.
set_version() {
  python3 - "$here/sets/$1.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
ns = {"m": "http://maven.apache.org/POM/4.0.0"}
print(ET.parse(sys.argv[1]).getroot().find("m:version", ns).text.strip())
PY
}

# probes_of SET: the probe files that name SET.
probes_of() {
  local f
  for f in "$here"/*.java; do
    [ -e "$f" ] || continue
    if grep -qE "^// peer-set: $1\s*$" "$f"; then echo "$f"; fi
  done
}

fetch_set() {
  local set=$1 pom="$here/sets/$1.xml" version dir stamp
  if [ "$set" = jdk ]; then
    dir="$root/jdk"
    mkdir -p "$dir/lib"
  else
    [ -f "$pom" ] || die "no set $set (expected $pom)"
    command -v mvn >/dev/null || die "mvn not found (scripts/setup.sh installs maven)"
    version=$(set_version "$set")
    stamp=$(sha256sum "$pom" | cut -d' ' -f1)
    # Keyed by the pom's content too: clones whose poms differ (a branch that
    # adds an artifact) keep apart instead of re-resolving over each other.
    dir="$root/$set-$version/${stamp:0:16}"
    mkdir -p "$root/$set-$version"
    if [ "$(cat "$dir/stamp" 2>/dev/null)" != "$stamp" ]; then
      say "resolving $set $version into $dir"
      rm -rf "$dir.tmp"
      mkdir -p "$dir.tmp"
      cp "$pom" "$dir.tmp/pom.xml"
      if ! (cd "$dir.tmp" && mvn -q -B dependency:copy-dependencies -DincludeScope=runtime \
              -DoutputDirectory="$dir.tmp/lib" >"$dir.tmp/mvn.log" 2>&1); then
        tail -20 "$dir.tmp/mvn.log" >&2
        die "could not resolve $set $version"
      fi
      rm -rf "$dir"
      mv "$dir.tmp" "$dir"
      echo "$stamp" >"$dir/stamp"
    fi
  fi

  # Compile this set's probes once per content.
  local probes=() cp="$dir/lib/*"
  mapfile -t probes < <(probes_of "$set")
  if ((${#probes[@]})); then
    local hash classes
    hash=$(cat "${probes[@]}" | sha256sum | cut -c1-16)
    classes="$dir/probes-$hash"
    if [ ! -f "$classes/.done" ]; then
      say "compiling probes of $set: ${probes[*]##*/}"
      rm -rf "$classes.tmp"
      mkdir -p "$classes.tmp"
      javac -nowarn -encoding UTF-8 -cp "$cp" -d "$classes.tmp" "${probes[@]}" >&2 \
        || die "probes of $set do not compile"
      rm -rf "$classes"
      mv "$classes.tmp" "$classes"
      touch "$classes/.done"
    fi
    cp="$cp:$classes"
  fi
  local var
  var=$(echo "$set" | tr 'a-z-' 'A-Z_')
  env_lines+=("export OSTREL_PEERS_CP_$var='$cp'" "export OSTREL_PEERS_HOME_$var='$dir'")
}

env_lines=("export OSTREL_PEERS_CACHE='$root'" "export OSTREL_PEERS_JAVA='$(command -v java)'")
# Probes that need no set still compile (set "jdk").
if [ -n "$(probes_of jdk)" ] && [[ ! " ${sets[*]} " == *" jdk "* ]]; then sets+=(jdk); fi
for s in "${sets[@]}"; do fetch_set "$s"; done

if ((print_env)); then
  printf '%s\n' "${env_lines[@]}"
else
  say "ready in $root"
fi
