#!/usr/bin/env bash
# vardle's figures: resident memory while idle, and the time from a write of
# a secret hash file to the record's delivery report from the broker (the
# record is on "_ostrel-operator"). Runs the release program in a private
# mount namespace against the shared broker, then the same job done by Kafka's
# Java producer (test/peers/SyncRecordWatcher.java: a watch of the file, a
# producer of its own per record, the report awaited) and prints both with
# their ratios.
#   bash scripts/bench-vardle.sh [rounds]   (default 10)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
rounds=${1:-10}
bash scripts/build.sh release vardle >/dev/null
eval "$(bash test/peers/kafka/start.sh --env)"
eval "$(bash test/peers/fetch.sh --env kafka)"
java -Xmx256m -cp "$OSTREL_KAFKA_CLASSPATH" org.apache.kafka.tools.TopicCommand --bootstrap-server \
  "$OSTREL_KAFKA_BOOTSTRAP" --create --if-not-exists --topic _ostrel-operator --partitions 1 \
  --replication-factor 1 >/dev/null
vardle=$repo/build/release/cmd/vardle/vardle
tmp=$(mktemp -d /tmp/vardle-bench-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/certs/s"
printf '{"secretName":"bench","secretHash":"h0-%s"}' "$$" >"$tmp/certs/s/secretHash.json"
cat >"$tmp/inner.sh" <<INNER
set -e
mount -t tmpfs tmpfs /mnt
mkdir -p /opt/ostrelinc && mount -t tmpfs tmpfs /opt/ostrelinc
mkdir -p /mnt/secrets/kafka-properties /opt/ostrelinc/etc/kafka
printf '{"listenerConfigs":{"bootstrap.servers":"%s"}}' "$OSTREL_KAFKA_BOOTSTRAP" >/mnt/secrets/kafka-properties/kafka-go.json
printf 'broker.id=0\n' >/opt/ostrelinc/etc/kafka/kafka.properties
"$vardle" -sslCertMountPath "$tmp/certs" >"$tmp/log" 2>&1 &
echo \$! >"$tmp/pid"
wait
INNER
unshare --mount --propagation private bash "$tmp/inner.sh" &
delivered() { cat "$tmp/log" 2>/dev/null | grep -c "successfully produced record to topic" || true; }
for _ in $(seq 1 600); do [ "$(delivered)" -ge 1 ] && break; sleep 0.05; done
sleep 5
pid=$(cat "$tmp/pid")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
lat=()
for i in $(seq 1 "$rounds"); do
  n=$(delivered)
  t0=$(date +%s%N)
  printf '{"secretName":"bench","secretHash":"h%d-%s"}' "$i" "$$" >"$tmp/certs/s/secretHash.json"
  while [ "$(delivered)" -le "$n" ]; do sleep 0.002; done
  lat+=($(( ($(date +%s%N) - t0) / 1000000 )))
done
kill -TERM "$pid"; wait || true
vardle_lat=("${lat[@]}")

# The Java peer on the same file and broker.
printf '{"secretName":"bench","secretHash":"j0-%s"}' "$$" >"$tmp/certs/s/secretHash.json"
java -Xmx256m -cp "$OSTREL_PEERS_CP_KAFKA" SyncRecordWatcher "$OSTREL_KAFKA_BOOTSTRAP" _ostrel-operator \
  "$tmp/certs/s/secretHash.json" 0 >"$tmp/java.log" 2>"$tmp/java.err" &
jpid=$!
jdelivered() { grep -c "^delivered " "$tmp/java.log" 2>/dev/null || true; }
for _ in $(seq 1 1200); do [ "$(jdelivered)" -ge 1 ] && break; sleep 0.05; done
[ "$(jdelivered)" -ge 1 ] || { echo "the Java peer delivered nothing:" >&2; cat "$tmp/java.log" "$tmp/java.err" >&2; exit 1; }
sleep 5
jrss=$(awk '/VmRSS/ {print $2}' "/proc/$jpid/status")
lat=()
for i in $(seq 1 "$rounds"); do
  n=$(jdelivered)
  t0=$(date +%s%N)
  printf '{"secretName":"bench","secretHash":"j%d-%s"}' "$i" "$$" >"$tmp/certs/s/secretHash.json"
  while [ "$(jdelivered)" -le "$n" ]; do sleep 0.002; done
  lat+=($(( ($(date +%s%N) - t0) / 1000000 )))
done
kill "$jpid"; wait "$jpid" 2>/dev/null || true
grep -q "^error " "$tmp/java.log" && { echo "the Java peer failed a send:" >&2; grep "^error " "$tmp/java.log" >&2; exit 1; }

# stats NAME VALUES...: "median M ms, min A ms, max B ms"; sets median_NAME.
stats() {
  local name=$1; shift
  local sorted median
  sorted=$(printf '%s\n' "$@" | sort -n)
  median=$(sed -n "$(( (rounds + 1) / 2 ))p" <<<"$sorted")
  printf -v "median_$name" '%s' "$median"
  echo "median ${median} ms, min $(head -1 <<<"$sorted") ms, max $(tail -1 <<<"$sorted") ms"
}
echo "vardle idle RSS: ${rss} KiB; hash write to delivered record: $(stats vardle "${vardle_lat[@]}") over $rounds rounds"
echo "Java peer idle RSS: ${jrss} KiB; hash write to delivered record: $(stats java "${lat[@]}") over $rounds rounds"
stats vardle "${vardle_lat[@]}" >/dev/null; stats java "${lat[@]}" >/dev/null
awk -v r="$rss" -v jr="$jrss" -v m="$median_vardle" -v jm="$median_java" \
  'BEGIN { printf "ratios (vardle / Java peer): idle RSS %.3f, median latency %.2f\n", r / jr, (jm > 0 ? m / jm : 0) }'
