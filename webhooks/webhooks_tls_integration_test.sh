#!/usr/bin/env bash
# The manager's webhook TLS behind the local API server: a certificate
# renewed while the manager runs is served to the next handshakes and its CA
# written into the four bundles, with no restart; in FIPS mode the key-store
# group is converted into "/opt/" and the port speaks TLS 1.2 with the six
# pinned suites only, which the API server's calls still pass.
# Writes "/opt/fullchain.pem" and "/opt/privkey.pem" (restored at the end;
# CTest's lock "opt-fips-files" keeps other writers of them apart). Skipped
# (77) without KUBECONFIG, openssl, keytool or a writable /opt/ unless
# OSTREL_REQUIRE_CONTROLPLANE=1 or OSTREL_REQUIRE_KAFKA=1, when it fails.
set -uo pipefail
manager=${1:?usage: webhooks_tls_integration_test.sh <manager binary>}
ns="webhooks-tls-it-$RANDOM$RANDOM"
source "$(dirname "${BASH_SOURCE[0]}")/../cmd/manager/workloads_test_lib.sh"
command -v openssl >/dev/null || skip "openssl is not installed"
keytool=
for c in "${OSTREL_PEERS_JAVA:+$(dirname "$OSTREL_PEERS_JAVA")/keytool}" "$(command -v keytool)"; do
  [ -n "$c" ] && [ -x "$c" ] && { keytool=$c; break; }
done
[ -n "$keytool" ] || skip "keytool is not installed"
[ -w /opt/ ] || skip "/opt/ is not writable"
source "$(dirname "${BASH_SOURCE[0]}")/webhooks_test_lib.sh"
optfiles=(/opt/fullchain.pem /opt/privkey.pem)
mkdir -m 0700 "$work/opt.kept"
for f in "${optfiles[@]}"; do [ -e "$f" ] && cp -p "$f" "$work/opt.kept/"; done
finish() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  "$kubectl" delete validatingwebhookconfiguration "$cfgname" --ignore-not-found >/dev/null 2>&1
  for f in "${optfiles[@]}"; do
    if [ -e "$work/opt.kept/${f##*/}" ]; then cp -p "$work/opt.kept/${f##*/}" "$f"; else rm -f "$f"; fi
  done
  cleanup
}
trap finish EXIT

certs="$work/certs"
make_certs "$certs" || { echo "openssl failed" >&2; exit 1; }
port=$(freeport)
"$kubectl" create namespace "$ns" >/dev/null || { echo "cannot create namespace $ns" >&2; exit 1; }
render 4 | "$kubectl" apply -f - >/dev/null || { echo "cannot apply the webhook configuration" >&2; exit 1; }
# A Kafka under the KRaft migration lock: every update by the admin is
# refused by the webhook, so a refusal shows the API server's call passed.
k apply -f - >/dev/null <<EOF || { echo "cannot create Kafka locked" >&2; exit 1; }
apiVersion: platform.ostrel.example/v1beta1
kind: Kafka
metadata:
  name: locked
  annotations: {platform.ostrel.example/block-reconcile: "true", platform.ostrel.example/kraft-migration-cr-lock: "true"}
spec:
  replicas: 3
  image: {application: ostrelinc/vanth-server:7.9.0, init: ostrelinc/vanth-init:2.9.0}
  dataVolumeCapacity: 1Gi
EOF
touched=0
guarded() { # guarded: an admin update of Kafka locked is refused by the webhook
  touched=$((touched + 1))
  denied "kraft migration is in progress updates/deletion not allowed by other users" \
    k annotate kafka locked --overwrite "example.com/touched=$touched"
}
serial() { openssl x509 -noout -serial -in "$1" 2>/dev/null; }
# served: the serial of the certificate the webhook port hands out now.
served() {
  openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null
}
serves() { [ "$(served)" = "$(serial "$1")" ]; }
# install CA LEAF: the directory's files replaced the way a renewal does it
# (each by a new file renamed over the old one), the key first.
install() {
  cp "$work/$2.key" "$certs/.tls.key.new" && mv "$certs/.tls.key.new" "$certs/tls.key"
  cp "$work/$2.crt" "$certs/.tls.crt.new" && mv "$certs/.tls.crt.new" "$certs/tls.crt"
  cp "$work/$1.crt" "$certs/.ca.crt.new" && mv "$certs/.ca.crt.new" "$certs/ca.crt"
}

# Renewal while the manager runs.
start renew
if ! waitfor "$work/renew.log" "ostrel operator webhooks are enabled"; then
  fail "webhooks not enabled: $(tail -5 "$work/renew.log")"
  exit 1
fi
# The log line comes as the server starts; on a busy machine the first
# handshake may come a moment later.
until_true 10 serves "$work/leaf.crt" && pass "the first certificate is served" \
  || fail "served $(served), want $(serial "$work/leaf.crt")"
out=$(guarded) && pass "first certificate: the API server's call passes" || fail "first certificate: $out"

make_leaf ca leaf2 || fail "openssl: second leaf"
install ca leaf2
until_true 10 serves "$work/leaf2.crt" && pass "a renewed leaf of the same CA is served without restart" \
  || fail "renewed leaf: served $(served), want $(serial "$work/leaf2.crt")"
out=$(guarded) && pass "renewed leaf: the API server's call passes" || fail "renewed leaf: $out"

make_ca ca2 && make_leaf ca2 leaf3 || fail "openssl: second CA"
install ca2 leaf3
until_true 10 serves "$work/leaf3.crt" && pass "a leaf of a new CA is served without restart" \
  || fail "new CA's leaf: served $(served), want $(serial "$work/leaf3.crt")"
# The bundles follow "ca.crt" within the minute's check.
if until_true 90 bundles_are "$work/ca2.crt"; then
  pass "the new CA is written into the four bundles"
else
  fail "bundles after the new CA: $(bundles | cut -c1-40)"
fi
# The line follows the write of the bundles.
waitfor "$work/renew.log" "webhook CA bundle renewed" && pass "the renewal is logged" || fail "no renewal log line"
# The API server now trusts the new CA alone: a passing call was served the
# new certificate.
out=$(guarded) && pass "new CA: the API server's call passes" || fail "new CA: $out"
kill -0 "$pid" 2>/dev/null && [ "$(grep -c "ostrel operator webhooks are enabled" "$work/renew.log")" = 1 ] \
  && pass "one manager process throughout" || fail "the manager restarted or ended"
kill -TERM "$pid"; wait "$pid"; rc=$?
check "renewal: SIGTERM exit code" 0 "$rc"

# FIPS mode: the Kubernetes TLS group alone is not enough.
start fips-nokeystore -- --fipsmode
wait "$pid"; rc=$?
[ $rc = 1 ] && grep -q "webhook certificates path $certs: missing file keystore.jks" "$work/fips-nokeystore.log" \
  && pass "FIPS without the key-store group: exit 1" || fail "FIPS without key store: rc=$rc $(tail -3 "$work/fips-nokeystore.log")"

# FIPS mode with the key-store group alone: a key store with the leaf only
# (openssl), the CA in a trust store (keytool marks its entry trusted), the
# password file with one trailing line break.
make_ca ca3 && make_leaf ca3 leaf4 || fail "openssl: FIPS certificates"
certs="$work/jks"
mkdir -m 0700 "$certs"
pw=$(openssl rand -hex 12)
openssl pkcs12 -export -in "$work/leaf4.crt" -inkey "$work/leaf4.key" -out "$certs/keystore.jks" \
  -passout "pass:$pw" 2>/dev/null || fail "openssl pkcs12 -export"
"$keytool" -importcert -noprompt -alias ca -file "$work/ca3.crt" -storetype PKCS12 -keystore "$certs/truststore.jks" \
  -storepass "$pw" >/dev/null 2>&1 || fail "keytool -importcert"
printf 'jksPassword=%s\n' "$pw" >"$certs/jksPassword.txt"
rm -f "${optfiles[@]}"
start fips -- --fipsmode
if ! waitfor "$work/fips.log" "ostrel operator webhooks are enabled"; then
  fail "FIPS webhooks not enabled: $(tail -5 "$work/fips.log")"
  exit 1
fi
pass "FIPS with the key-store group: webhooks enabled"
der() { openssl "$1" -in "$2" -outform der 2>/dev/null | sha256sum; }
[ "$(grep -c "BEGIN CERTIFICATE" /opt/fullchain.pem 2>/dev/null)" = 1 ] \
  && [ "$(der x509 /opt/fullchain.pem)" = "$(der x509 "$work/leaf4.crt")" ] \
  && pass "/opt/fullchain.pem holds the leaf alone" || fail "/opt/fullchain.pem: $(head -c 200 /opt/fullchain.pem 2>&1)"
check "/opt/fullchain.pem mode" 644 "$(stat -c %a /opt/fullchain.pem 2>&1)"
check "/opt/privkey.pem mode" 600 "$(stat -c %a /opt/privkey.pem 2>&1)"
grep -q "BEGIN PRIVATE KEY" /opt/privkey.pem 2>/dev/null \
  && [ "$(openssl pkey -in /opt/privkey.pem -pubout 2>/dev/null)" = "$(openssl pkey -in "$work/leaf4.key" -pubout)" ] \
  && pass "/opt/privkey.pem is the leaf's key (PKCS#8)" || fail "/opt/privkey.pem is not the leaf's key"
ls /opt/ | grep -q '\.tmp\.' && fail "a temporary file is left in /opt/: $(ls /opt/)" || pass "no temporary file left in /opt/"
bundle=$(bundles | sort -u)
[ "$(echo "$bundle" | wc -l)" = 1 ] && [ "$(echo "$bundle" | base64 -d | der x509 /dev/stdin)" = "$(der x509 "$work/ca3.crt")" ] \
  && pass "the four bundles are the trust store's CA" || fail "FIPS bundles: $(echo "$bundle" | cut -c1-40)"

# What the port accepts: TLS 1.2 with a pinned suite (those of an RSA key;
# the ECDSA ones need an ECDSA certificate), nothing else.
handshake() { # handshake S_CLIENT-ARGS...: "<protocol> <suite> <verification>", or "refused"
  local out proto suite verify
  out=$(openssl s_client -brief -connect "127.0.0.1:$port" -CAfile "$work/ca3.crt" "$@" </dev/null 2>&1)
  proto=$(sed -n 's/^Protocol version: //p' <<<"$out")
  suite=$(sed -n 's/^Ciphersuite: //p' <<<"$out")
  verify=$(sed -n 's/^Verification: //p' <<<"$out")
  [ -n "$proto" ] && echo "$proto $suite $verify" || echo refused
}
pinned="ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-AES256-GCM-SHA384 AES128-GCM-SHA256 AES256-GCM-SHA384"
read -r proto suite verify <<<"$(handshake)"
[ "$proto" = TLSv1.2 ] && [ "$verify" = OK ] && [[ " $pinned " == *" $suite "* ]] \
  && pass "FIPS handshake, client defaults: TLS 1.2 with $suite" || fail "FIPS handshake, client defaults: $proto $suite $verify"
while IFS='|' read -r what want args; do
  # shellcheck disable=SC2086
  check "FIPS handshake, $what" "$want" "$(handshake $args)"
done <<'EOF'
TLS 1.3|refused|-tls1_3
ECDHE-RSA-AES128-GCM-SHA256|TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256 OK|-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256
ECDHE-RSA-AES256-GCM-SHA384|TLSv1.2 ECDHE-RSA-AES256-GCM-SHA384 OK|-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384
AES128-GCM-SHA256|TLSv1.2 AES128-GCM-SHA256 OK|-tls1_2 -cipher AES128-GCM-SHA256
AES256-GCM-SHA384|TLSv1.2 AES256-GCM-SHA384 OK|-tls1_2 -cipher AES256-GCM-SHA384
ECDHE-RSA-CHACHA20-POLY1305 (off the list)|refused|-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305
ECDHE-RSA-AES128-SHA256 (off the list)|refused|-tls1_2 -cipher ECDHE-RSA-AES128-SHA256
AES128-SHA (off the list)|refused|-tls1_2 -cipher AES128-SHA
EOF
out=$(guarded) && pass "FIPS: the API server's call passes" || fail "FIPS: $out"

kill -TERM "$pid"; wait "$pid"; rc=$?
check "FIPS: SIGTERM exit code" 0 "$rc"
check "no request of the manager forbidden" "" "$(forbidden "$work"/*.log)"
[ $failures = 0 ] && echo "all passed" || echo "$failures failed"
[ $failures = 0 ]
