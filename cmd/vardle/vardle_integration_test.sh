#!/usr/bin/env bash
# vardle end to end: exit codes, then, inside a private mount namespace
# (tmpfs over /mnt and /opt/ostrelinc, where vardle reads its fixed files),
# a secret mounted as Kubernetes mounts one (timestamped directory, "..data"
# link, file links) whose hashes reach "_ostrel-operator" on the shared broker,
# and a bounded run of many updates.
#   vardle_integration_test.sh <vardle binary>
set -euo pipefail
vardle=$(readlink -f "$1")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
fail() { echo "FAIL: $*" >&2; [ -f "${log:-/dev/null}" ] && tail -n 40 "$log" >&2; exit 1; }

# Exit codes without a broker.
set +e
"$vardle" -nosuchflag 2>/dev/null; [ $? -eq 2 ] || fail "a bad flag must exit 2"
"$vardle" -h 2>/dev/null; [ $? -eq 0 ] || fail "help must exit 0"
out=$("$vardle" -sslCertMountPath /nonexistent-$$ 2>&1); rc=$?
set -e
[ $rc -eq 1 ] || fail "a missing mount path must exit 1 (got $rc)"
grep -q "error traversing ssl certs path" <<<"$out" || fail "no 'error traversing ssl certs path'"

if [ -z "${OSTREL_KAFKA_BOOTSTRAP:-}" ] || [ -z "${OSTREL_KAFKA_CLASSPATH:-}" ]; then
  [ "${OSTREL_REQUIRE_KAFKA:-}" = 1 ] && fail "no broker: OSTREL_KAFKA_BOOTSTRAP unset"
  echo "SKIP: no broker (eval \"\$(bash test/peers/kafka/start.sh --env)\")"; exit 77
fi
if ! unshare --mount true 2>/dev/null; then
  [ "${OSTREL_REQUIRE_KAFKA:-}" = 1 ] && fail "unshare --mount is not permitted here"
  echo "SKIP: unshare --mount not permitted"; exit 77
fi

# A Kafka tool's short-lived JVM (the client compiler alone and the serial
# collector), or the run's tool server by its launcher (test/peers/kafka/tools.sh).
kafka() { "${OSTREL_KAFKA_TOOL_CLIENT:-java}" -Xmx256m -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -cp "$OSTREL_KAFKA_CLASSPATH" "$@"; }
kafka org.apache.kafka.tools.TopicCommand --bootstrap-server "$OSTREL_KAFKA_BOOTSTRAP" --create --if-not-exists \
  --topic _ostrel-operator --partitions 1 --replication-factor 1 >/dev/null
# Records of the topic equal to the given "key<TAB>value" line: every record
# up to the topic's end offsets is read (a read that stopped after a quiet
# spell would miss records on a loaded machine).
count() {
  local end
  end=$(kafka org.apache.kafka.tools.GetOffsetShell --bootstrap-server "$OSTREL_KAFKA_BOOTSTRAP" \
    --topic _ostrel-operator 2>/dev/null | awk -F: '{ n += $3 } END { print n + 0 }')
  if [ "$end" -eq 0 ]; then echo 0; return; fi
  kafka org.apache.kafka.tools.consumer.ConsoleConsumer --bootstrap-server "$OSTREL_KAFKA_BOOTSTRAP" \
    --topic _ostrel-operator --from-beginning --property print.key=true --max-messages "$end" \
    --timeout-ms 60000 2>/dev/null | grep -cxF "$1"$'\t'"$1" || true
}

tmp=$(mktemp -d /tmp/vardle-e2e-XXXXXX)
inner=
# vardle and its namespace's shell stop with the test, also when a check failed.
stop_vardle() {
  if [ -f "$tmp/pid" ]; then kill -TERM "$(cat "$tmp/pid")" 2>/dev/null || true; fi
  if [ -n "$inner" ]; then kill -TERM "$inner" 2>/dev/null || true; wait "$inner" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap stop_vardle EXIT
log=$tmp/vardle.log
run=$(date +%s)-$$
h1="abc-$run" h2="def-$run"
r1="ostrel.operator.kafka-tls-2.$h1" r2="ostrel.operator.kafka-tls-2.$h2"
before1=$(count "$r1")

# The Secret as the kubelet mounts it.
sec=$tmp/certs/kafka-tls
mkdir -p "$sec/..2026_01_01_00_00_00.1"
printf '{"secretName":"kafka-tls","secretHash":"%s"}' "$h1" >"$sec/..2026_01_01_00_00_00.1/secretHash.json"
ln -s ..2026_01_01_00_00_00.1 "$sec/..data"
ln -s ..data/secretHash.json "$sec/secretHash.json"

cat >"$tmp/inner.sh" <<INNER
set -e
mount -t tmpfs tmpfs /mnt
mkdir -p /opt/ostrelinc && mount -t tmpfs tmpfs /opt/ostrelinc
mkdir -p /mnt/secrets/kafka-properties /opt/ostrelinc/etc/kafka
printf '{"listenerConfigs":{"bootstrap.servers":"%s","sasl.password":"not-logged"}}' "$OSTREL_KAFKA_BOOTSTRAP" \
  >/mnt/secrets/kafka-properties/kafka-go.json
printf 'broker.id.generation.enable=true\nbroker.id=2\n' >/opt/ostrelinc/etc/kafka/kafka.properties
VARDLE_DEBUG=1 "$vardle" -sslCertMountPath "$tmp/certs" >"$log" 2>&1 &
echo \$! >"$tmp/pid"
wait \$!
echo \$? >"$tmp/rc"
INNER
unshare --mount --propagation private bash "$tmp/inner.sh" &
inner=$!

wait_for() {  # text, seconds
  for _ in $(seq 1 $(($2 * 10))); do grep -qF "$1" "$log" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
wait_for "message delivery confirmed for secret sync" 60 || fail "the first hash was not delivered"
[ "$(count "$r1")" -eq $((before1 + 1)) ] || fail "expected one record $r1"
grep -q "not-logged" "$log" && fail "the password was logged"

# The same hash again (an attribute change of the file link): nothing is sent.
skips=$(grep -c "no change in secret hash, skipping message production" "$log" || true)
touch -h "$sec/secretHash.json"
for _ in $(seq 1 200); do
  [ "$(grep -c "no change in secret hash, skipping message production" "$log" || true)" -gt "$skips" ] && break; sleep 0.1
done
[ "$(grep -c "no change in secret hash, skipping message production" "$log" || true)" -gt "$skips" ] ||
  fail "the same hash was not skipped"
[ "$(count "$r1")" -eq $((before1 + 1)) ] || fail "the same hash was sent again"

# A rotation: the kubelet swaps "..data"; the next poll sends the new hash.
mkdir "$sec/..2026_01_01_00_01_00.2"
printf '{"secretName":"kafka-tls","secretHash":"%s"}' "$h2" >"$sec/..2026_01_01_00_01_00.2/secretHash.json"
ln -s ..2026_01_01_00_01_00.2 "$sec/..data_tmp"
mv -T "$sec/..data_tmp" "$sec/..data"
rm -rf "$sec/..2026_01_01_00_00_00.1"
t0=$(date +%s)
wait_for "\"newHash\": \"$h2\"" 90 || wait_for "newHash=$h2" 1 || grep -q "$h2" "$log" || fail "the rotated hash was not picked up"
for _ in $(seq 1 600); do
  [ "$(grep -c "message delivery confirmed for secret sync" "$log")" -ge 2 ] && break; sleep 0.1
done
[ "$(count "$r2")" -ge 1 ] || fail "no record $r2 after the rotation"
echo "rotation picked up after $(( $(date +%s) - t0 )) s"

# A bounded run of many updates (ctest runs the sanitizer build): each new
# hash, written in place and announced by an attribute change of the file
# link, is delivered once.
confirmed() { grep -c "message delivery confirmed for secret sync" "$log" || true; }
base=$(confirmed)
updates=25
t0=$(date +%s%N)
for i in $(seq 1 $updates); do
  printf '{"secretName":"kafka-tls","secretHash":"m%d-%s"}' "$i" "$run" >"$sec/..2026_01_01_00_01_00.2/secretHash.json"
  touch -h "$sec/secretHash.json"
  for _ in $(seq 1 300); do [ "$(confirmed)" -ge $((base + i)) ] && break; sleep 0.05; done
  [ "$(confirmed)" -ge $((base + i)) ] || fail "update $i of $updates was not delivered"
done
[ "$(confirmed)" -eq $((base + updates)) ] || fail "expected $updates deliveries, got $(( $(confirmed) - base ))"
echo "$updates updates delivered in $(( ($(date +%s%N) - t0) / 1000000 )) ms"
[ "$(count "ostrel.operator.kafka-tls-2.m$updates-$run")" -eq 1 ] || fail "no single record for the last update"

kill -TERM "$(cat "$tmp/pid")"
wait "$inner" || true
[ "$(cat "$tmp/rc")" = 0 ] || fail "SIGTERM must exit 0 (got $(cat "$tmp/rc"))"
grep -q "tamber operator vardle terminated successfully" "$log" || fail "no termination line"
echo PASS
