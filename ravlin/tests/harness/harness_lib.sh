# harness_lib.sh: starts a 3-broker ravlin_mock_harness ($harness) with
# topic "t" of 3 partitions for an interop driver; commands go to fd 3,
# `await PATTERN N` polls its output, $bootstrap is its bootstrap list.
dir=$(mktemp -d)
pid=
cleanup() {
  exec 3>&- || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/in"
# The harness opens its output only once the fifo has a writer: the file is
# made first so that the polls below never look for one that is not there.
: >"$dir/out"
"$harness" --brokers 3 --max-seconds 600 <"$dir/in" >"$dir/out" 2>&1 &
pid=$!
exec 3>"$dir/in"
# Polls the harness output for the n-th line matching a pattern.
await() {
  i=0
  while [ "$(grep -c "$1" "$dir/out" 2>/dev/null || true)" -lt "$2" ]; do
    i=$((i + 1))
    [ $i -le 300 ] || { echo "harness: no $1"; tail -20 "$dir/out"; exit 1; }
    sleep 0.1
  done
}
await '^BOOTSTRAP' 1
bootstrap=$(grep '^BOOTSTRAP' "$dir/out" | cut -d' ' -f2)
echo "topic t 3 1" >&3
await '^OK$' 1
