# The "security" profile of start.sh (sourced by it, with the instance lock
# held): one combined KRaft node on 127.0.0.1 whose clients reach it over
# every security protocol:
#   PLAINTEXT        also the inter-broker listener
#   SSL              mutual TLS: a client certificate of the test CA is required
#   SSL_WRONG_HOST   TLS with a certificate for another host name (no 127.0.0.1)
#   SASL_PLAINTEXT   PLAIN, SCRAM-SHA-256, SCRAM-SHA-512
#   SASL_SSL         the same mechanisms over TLS (no client certificate)
#   SASL_REAUTH      SASL_PLAINTEXT with connections.max.reauth.ms=10000
#   SASL_OAUTH       SASL_PLAINTEXT, OAUTHBEARER only, with Kafka's unsecured
#                    login and validator (unsigned JWTs)
#   SASL_OIDC        SASL_PLAINTEXT, OAUTHBEARER only, with Kafka's JWKS
#                    validator: RS256 tokens of the test token endpoint
# The token endpoint (test/peers/oidc/token_endpoint.py) runs beside the
# broker on a port of its own and serves the JWKS document the broker checks
# tokens against (the broker's JVM allows exactly that URL); tests start
# their own endpoints with the same key (oidc/key.pem) to hand out tokens.
# The broker reads its key pairs and trust as PEM files (ssl.keystore.type=PEM).
# The PLAIN user is in the listeners' JAAS settings; the SCRAM users (both
# digests) are written by the storage tool's --add-scram before the first
# start. Every start that cannot reuse the running node begins on empty
# storage with new material. Written below the instance directory:
#   tls/      ca.crt (the test CA), other-ca.crt (a CA that signed nothing the
#             broker shows), client.crt/client.key (a client of the test CA),
#             client-enc.key (the same key, encrypted with key.password),
#             client.p12 (certificate and key, PKCS#12, password key.password),
#             broker*.pem (the broker's encrypted keys and certificates)
#   user, password   the SASL user name and its random password (PLAIN and SCRAM)
#   oidc/     key.pem (the endpoint's RSA key), port, pid
#   ports     plaintext=, ssl=, ssl_wrong_host=, sasl_plaintext=, sasl_ssl=,
#             sasl_reauth=, sasl_oauth=, sasl_oidc=, oidc=, controller=
# Exports (--env): OSTREL_KAFKA_SECURITY_{PLAINTEXT,SSL,SSL_WRONG_HOST,
# SASL_PLAINTEXT,SASL_SSL,SASL_REAUTH,SASL_OAUTH,SASL_OIDC} (127.0.0.1:port
# each), OSTREL_KAFKA_SECURITY_OIDC_KEY (the endpoint's key file),
# OSTREL_KAFKA_SECURITY_JWKS_URL,
# OSTREL_KAFKA_SECURITY_TLS (the tls/ directory), OSTREL_KAFKA_SECURITY_USER,
# OSTREL_KAFKA_SECURITY_PASSWORD_FILE, OSTREL_KAFKA_SECURITY_STATE,
# OSTREL_KAFKA_SECURITY_PID, OSTREL_KAFKA_CLASSPATH.

tls=$state/tls
oidc=$state/oidc
sec_listeners="plaintext ssl ssl_wrong_host sasl_plaintext sasl_ssl sasl_reauth sasl_oauth sasl_oidc"
port_of() { sed -n "s/^$1=//p" "$state/ports" 2>/dev/null; }
sec_pid() { pid_of "$state/pid" "$state/server.properties"; }
# The token endpoint is ours when its command line names this instance's key.
oidc_pid() { pid_of "$oidc/pid" "$oidc/key.pem"; }
jwks_url() { echo "http://127.0.0.1:$(port_of oidc)/jwks"; }

print_security_exports() {
  local l
  if ((print_env)); then
    for l in $sec_listeners; do
      echo "export OSTREL_KAFKA_SECURITY_${l^^}=127.0.0.1:$(port_of "$l")"
    done
    echo "export OSTREL_KAFKA_SECURITY_TLS='$tls'"
    echo "export OSTREL_KAFKA_SECURITY_USER='$(cat "$state/user")'"
    echo "export OSTREL_KAFKA_SECURITY_PASSWORD_FILE='$state/password'"
    echo "export OSTREL_KAFKA_SECURITY_STATE='$state'"
    echo "export OSTREL_KAFKA_SECURITY_OIDC_KEY='$oidc/key.pem'"
    echo "export OSTREL_KAFKA_SECURITY_JWKS_URL='$(jwks_url)'"
    echo "export OSTREL_KAFKA_SECURITY_PID=$(sec_pid)"
    echo "export OSTREL_KAFKA_CLASSPATH='$classpath'"
  else
    say "running (pid $(sec_pid)); plaintext 127.0.0.1:$(port_of plaintext), ssl $(port_of ssl), sasl_plaintext $(port_of sasl_plaintext), sasl_ssl $(port_of sasl_ssl); log: $state/logs/server.log"
  fi
}

# A node of an older layout (without the OAUTHBEARER listeners or its token
# endpoint) is started again.
if ((!fresh)) && [ -f "$state/ports" ] && [ -n "$(sec_pid)" ] && [ -n "$(port_of sasl_oidc)" ] &&
   [ -n "$(oidc_pid)" ] && answers "$(port_of plaintext)"; then
  print_security_exports
  return 0 2>/dev/null || exit 0
fi

# ------------------------------------------------------------------ fresh start
bash "$here/stop.sh" --instance "$instance" --locked
rm -rf "$state/kraft" "$state/logs" "$state/server.properties" "$state/ports" "$tls" \
  "$state/user" "$state/password" "$oidc"

# pick_ports WHAT...: new free ports for WHAT in the ports file, each
# different from every port in it.
pick_ports() {
  local what p taken
  touch "$state/ports"
  for what in "$@"; do
    taken=" $(sed 's/^[a-z_]*=//' "$state/ports" | tr '\n' ' ') "
    while :; do
      p=$(free_port)
      case "$taken" in *" $p "*) ;; *) break ;; esac
    done
    sed -i "/^$what=/d" "$state/ports"
    echo "$what=$p" >>"$state/ports"
  done
}
: >"$state/ports"
pick_ports $sec_listeners oidc controller

# ------------------------------------------------------------------ TLS material and users
mkdir -p "$tls" "$state/logs"
(
  set -e
  umask 077
  cd "$tls"
  python3 -c 'import secrets; print(secrets.token_hex(16))' >key.password
  python3 -c 'import secrets; print(secrets.token_hex(16))' >"$state/password"
  echo ostrel-test >"$state/user"
  ca() {  # ca NAME SUBJECT
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.crt" -days 30 -subj "$2" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  }
  sign() {  # sign NAME SUBJECT EXT
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2"
    printf '%s\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -sha256 \
      -extfile "$1.ext" -out "$1.crt"
    rm -f "$1.csr" "$1.ext"
  }
  # broker_pem NAME: the key (encrypted PKCS#8, as Kafka's PEM key store wants
  # it) and the certificate chain in one file.
  broker_pem() {
    openssl pkcs8 -topk8 -v1 PBE-SHA1-3DES -in "$1.key" -passout file:key.password -out "$1.enc.key"
    cat "$1.enc.key" "$1.crt" ca.crt >"$1.pem"
    rm -f "$1.key" "$1.enc.key"
  }
  ca ca "/CN=ostrel-kafka-security-ca"
  ca other-ca "/CN=ostrel-kafka-other-ca"
  rm -f other-ca.key
  sign broker "/CN=localhost" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost"
  sign broker-wrong-host "/CN=wrong-host.ostrel.invalid" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:wrong-host.ostrel.invalid"
  sign client "/CN=ostrel-test-client" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth"
  broker_pem broker
  broker_pem broker-wrong-host
  openssl pkcs8 -topk8 -v2 aes-256-cbc -in client.key -passout file:key.password -out client-enc.key
  openssl pkcs12 -export -name client -in client.crt -inkey client.key -certfile ca.crt \
    -passout file:key.password -out client.p12
  rm -f ca.srl
) >"$state/logs/material.log" 2>&1 || { tail -20 "$state/logs/material.log" >&2; die "making the TLS material with openssl failed"; }
chmod 644 "$tls"/*.crt

user=$(cat "$state/user")
password=$(cat "$state/password")
keypass=$(cat "$tls/key.password")

write_security_node() {
  local l
  cat <<EOF
# Written by test/peers/kafka/start.sh (profile security) for instance "$instance".
process.roles=broker,controller
node.id=1
controller.quorum.voters=1@127.0.0.1:$(port_of controller)
listeners=PLAINTEXT://127.0.0.1:$(port_of plaintext),SSL://127.0.0.1:$(port_of ssl),SSL_WRONG_HOST://127.0.0.1:$(port_of ssl_wrong_host),SASL_PLAINTEXT://127.0.0.1:$(port_of sasl_plaintext),SASL_SSL://127.0.0.1:$(port_of sasl_ssl),SASL_REAUTH://127.0.0.1:$(port_of sasl_reauth),SASL_OAUTH://127.0.0.1:$(port_of sasl_oauth),SASL_OIDC://127.0.0.1:$(port_of sasl_oidc),CONTROLLER://127.0.0.1:$(port_of controller)
advertised.listeners=PLAINTEXT://127.0.0.1:$(port_of plaintext),SSL://127.0.0.1:$(port_of ssl),SSL_WRONG_HOST://127.0.0.1:$(port_of ssl_wrong_host),SASL_PLAINTEXT://127.0.0.1:$(port_of sasl_plaintext),SASL_SSL://127.0.0.1:$(port_of sasl_ssl),SASL_REAUTH://127.0.0.1:$(port_of sasl_reauth),SASL_OAUTH://127.0.0.1:$(port_of sasl_oauth),SASL_OIDC://127.0.0.1:$(port_of sasl_oidc)
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,SSL:SSL,SSL_WRONG_HOST:SSL,SASL_PLAINTEXT:SASL_PLAINTEXT,SASL_SSL:SASL_SSL,SASL_REAUTH:SASL_PLAINTEXT,SASL_OAUTH:SASL_PLAINTEXT,SASL_OIDC:SASL_PLAINTEXT,CONTROLLER:PLAINTEXT
inter.broker.listener.name=PLAINTEXT
controller.listener.names=CONTROLLER
log.dirs=$state/kraft
num.partitions=1
default.replication.factor=1
offsets.topic.replication.factor=1
transaction.state.log.replication.factor=1
transaction.state.log.min.isr=1
share.coordinator.state.topic.replication.factor=1
share.coordinator.state.topic.min.isr=1
min.insync.replicas=1
auto.create.topics.enable=false
group.initial.rebalance.delay.ms=0
num.network.threads=2
num.io.threads=2
log.segment.bytes=16777216
metadata.max.idle.interval.ms=0
ssl.keystore.type=PEM
ssl.keystore.location=$tls/broker.pem
ssl.key.password=$keypass
ssl.truststore.type=PEM
ssl.truststore.location=$tls/ca.crt
listener.name.ssl.ssl.client.auth=required
listener.name.ssl_wrong_host.ssl.keystore.type=PEM
listener.name.ssl_wrong_host.ssl.keystore.location=$tls/broker-wrong-host.pem
listener.name.ssl_wrong_host.ssl.key.password=$keypass
sasl.enabled.mechanisms=PLAIN,SCRAM-SHA-256,SCRAM-SHA-512
listener.name.sasl_reauth.connections.max.reauth.ms=10000
listener.name.sasl_oauth.sasl.enabled.mechanisms=OAUTHBEARER
listener.name.sasl_oauth.oauthbearer.sasl.jaas.config=org.apache.kafka.common.security.oauthbearer.OAuthBearerLoginModule required unsecuredLoginStringClaim_sub="ostrel-broker";
listener.name.sasl_oidc.sasl.enabled.mechanisms=OAUTHBEARER
listener.name.sasl_oidc.oauthbearer.sasl.jaas.config=org.apache.kafka.common.security.oauthbearer.OAuthBearerLoginModule required;
listener.name.sasl_oidc.oauthbearer.sasl.server.callback.handler.class=org.apache.kafka.common.security.oauthbearer.OAuthBearerValidatorCallbackHandler
listener.name.sasl_oidc.oauthbearer.sasl.oauthbearer.jwks.endpoint.url=$(jwks_url)
EOF
  for l in sasl_plaintext sasl_ssl sasl_reauth; do
    cat <<EOF
listener.name.$l.plain.sasl.jaas.config=org.apache.kafka.common.security.plain.PlainLoginModule required user_$user="$password";
listener.name.$l.scram-sha-256.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
listener.name.$l.scram-sha-512.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
EOF
  done
}
(umask 077; write_security_node >"$state/server.properties")

cluster_id=$(new_cluster_id)
# The SCRAM users' arguments go through a JVM argument file (java @file), so
# that the password stays off every command line.
argfile=$state/format.args
(umask 077; cat >"$argfile" <<EOF
-Xmx256m
-XX:TieredStopAtLevel=1
-XX:+UseSerialGC
-cp
$classpath
-Dlog4j2.configurationFile=$here/log4j2.properties
-Dkafka.logs.dir=$state/logs
kafka.tools.StorageTool
format
-t
$cluster_id
-c
$state/server.properties
--add-scram
SCRAM-SHA-256=[name=$user,password=$password]
--add-scram
SCRAM-SHA-512=[name=$user,password=$password]
EOF
)
if ! "$java" @"$argfile" >"$state/logs/format.log" 2>&1; then
  rm -f "$argfile"
  tail -20 "$state/logs/format.log" >&2
  die "formatting the storage failed"
fi
rm -f "$argfile"

# ------------------------------------------------------------------ token endpoint
mkdir -p "$oidc"
setsid python3 "$peers/oidc/token_endpoint.py" --key "$oidc/key.pem" --port "$(port_of oidc)" \
  --port-file "$oidc/port" --pid-file "$oidc/pid" >"$state/logs/oidc.log" 2>&1 </dev/null 9>&- &
for _ in $(seq 1 100); do
  [ -s "$oidc/port" ] && break
  sleep 0.1
done
[ -s "$oidc/port" ] || { tail -20 "$state/logs/oidc.log" >&2; die "the token endpoint did not start"; }

say "starting on 127.0.0.1:$(port_of plaintext) (ssl $(port_of ssl), sasl_plaintext $(port_of sasl_plaintext), sasl_ssl $(port_of sasl_ssl), sasl_oauth $(port_of sasl_oauth), sasl_oidc $(port_of sasl_oidc))"
# Kafka 4 fetches no JWKS document from a URL its JVM does not allow.
node_jvm_opts=("-Dorg.apache.kafka.sasl.oauthbearer.allowed.urls=$(jwks_url)")
# Up to three attempts, the later ones on new listener ports (the storage
# and the token endpoint stay).
for attempt in 1 2 3; do
  start_node "$state" "$(port_of plaintext)" && break
  ((attempt < 3)) || die "the broker exited during start-up, three times (logs: $state/logs/)"
  set_aside_logs "$state" "$attempt"
  pick_ports $sec_listeners controller
  (umask 077; write_security_node >"$state/server.properties")
  say "starting again on new ports (attempt $((attempt + 1))): plaintext 127.0.0.1:$(port_of plaintext)"
done
print_security_exports
