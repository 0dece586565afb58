# The "cluster3" profile of start.sh (sourced by it, with the instance lock
# held): three KRaft nodes in combined mode on 127.0.0.1, node ids 1-3, each
# with a Jolokia JVM agent; node 3's agent speaks HTTPS and wants a client
# certificate. Every start that cannot reuse all three begins on empty
# storage, except --restart-node N: node N alone again on its data and ports.
# Written below the instance directory:
#   node-N/        server.properties, kraft/, logs/, pid of node N
#   tls/           PEM files from openssl: ca.crt, server.{crt,key} (node 3's
#                  agent), tls.crt/tls.key and fullchain.pem/privkey.pem (the
#                  client), cacerts.pem (the CA again)
#   ports          brokerN=, controllerN=, jolokiaN=
# Topics: "_ostrel-operator" (3 partitions) and "ostrel-rf3", both with
# replication factor 3. Node N is in rack "rN", and followers serve fetches of
# consumers in their rack (Kafka's rack-aware replica selector).

jolokia_env=$(bash "$peers/fetch.sh" --env jolokia) || die "test/peers/fetch.sh jolokia failed"
eval "$jolokia_env"
jolokia_jar=$(ls "${OSTREL_PEERS_HOME_JOLOKIA:?}"/lib/jolokia-agent-jvm-*-javaagent.jar 2>/dev/null | head -1)
[ -f "$jolokia_jar" ] || die "no Jolokia agent jar in $OSTREL_PEERS_HOME_JOLOKIA/lib"
node_heap=${OSTREL_KAFKA_NODE_HEAP:-256m}
tls=$state/tls
# The names under which tests reach the HTTPS agent (OSTREL_TEST_CONNECT_TO
# maps them to its loopback port); the certificate holds them.
tls_names="DNS:kafka-2.kafka.ostrel-kafka.svc.cluster.local,DNS:kafka.ostrel-kafka.svc.cluster.local,DNS:localhost,IP:127.0.0.1"

node_pid() {  # node_pid N: the pid of node N when it runs
  local dir=$state/node-$1 pid
  pid=$(cat "$dir/pid" 2>/dev/null || true)
  if [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] &&
     tr '\0' '\n' <"/proc/$pid/cmdline" | grep -qxF -- "$dir/server.properties"; then
    echo "$pid"
  fi
}
port_of() { sed -n "s/^$1=//p" "$state/ports" 2>/dev/null; }

jolokia_answers() {  # jolokia_answers N
  local port
  port=$(port_of "jolokia$1")
  [ -n "$port" ] || return 1
  if [ "$1" = 3 ]; then
    curl -sf --max-time 3 --cacert "$tls/ca.crt" --cert "$tls/tls.crt" --key "$tls/tls.key" \
      "https://127.0.0.1:$port/jolokia/version" >/dev/null 2>&1
  else
    curl -sf --max-time 3 "http://127.0.0.1:$port/jolokia/version" >/dev/null 2>&1
  fi
}

# node_answers N: node N runs, and its broker and agent answer from its own
# sockets (a port picked free can be taken by another process meanwhile).
node_answers() {
  local pid
  pid=$(node_pid "$1")
  [ -n "$pid" ] && answers "$(port_of "broker$1")" && listens "$pid" "$(port_of "broker$1")" &&
    jolokia_answers "$1" && listens "$pid" "$(port_of "jolokia$1")"
}

cluster_answers() {
  local n
  for n in 1 2 3; do
    node_answers "$n" || return 1
  done
}

print_cluster_exports() {
  local n bootstrap=""
  for n in 1 2 3; do bootstrap+="${bootstrap:+,}127.0.0.1:$(port_of "broker$n")"; done
  if ((print_env)); then
    echo "export OSTREL_KAFKA_CLUSTER_BOOTSTRAP=$bootstrap"
    echo "export OSTREL_KAFKA_CLUSTER_STATE='$state'"
    echo "export OSTREL_KAFKA_CLUSTER_TLS='$tls'"
    echo "export OSTREL_KAFKA_CLASSPATH='$classpath'"
    for n in 1 2 3; do
      echo "export OSTREL_KAFKA_NODE${n}_BOOTSTRAP=127.0.0.1:$(port_of "broker$n")"
      echo "export OSTREL_KAFKA_NODE${n}_JOLOKIA=127.0.0.1:$(port_of "jolokia$n")"
      echo "export OSTREL_KAFKA_NODE${n}_PID=$(node_pid "$n")"
    done
  else
    say "three nodes running at $bootstrap; logs: $state/node-N/logs/server.log"
  fi
}

agent_options() {  # agent_options N
  local opts="host=127.0.0.1,port=$(port_of "jolokia$1"),discoveryEnabled=false"
  if [ "$1" = 3 ]; then
    opts+=",protocol=https,serverCert=$tls/server.crt,serverKey=$tls/server.key,caCert=$tls/ca.crt"
    opts+=",useSslClientAuthentication=true"
  fi
  echo "$opts"
}

launch_node() {  # launch_node N: starts node N on the files of node-N/
  local dir=$state/node-$1
  say "starting node $1 on 127.0.0.1:$(port_of "broker$1") (Jolokia $(port_of "jolokia$1"))"
  setsid "$java" -Xmx"$node_heap" -Xms64m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:-UsePerfData \
    -Djava.awt.headless=true "${broker_cds[@]}" \
    -javaagent:"$jolokia_jar"="$(agent_options "$1")" \
    -Dlog4j2.configurationFile="$here/log4j2.properties" -Dkafka.logs.dir="$dir/logs" \
    -cp "$classpath" kafka.Kafka "$dir/server.properties" \
    >>"$dir/logs/stdout.log" 2>&1 </dev/null 9>&- &
  echo $! >"$dir/pid"
}

# A node a test killed comes back on its data and ports; the quorum and the
# other two nodes are left as they are.
if [ -n "$restart_node" ]; then
  n=$restart_node
  [ -f "$state/ports" ] && [ -d "$state/node-$n/kraft" ] || die "no node $n of instance $instance to restart"
  pid=$(node_pid "$n")
  if [ -n "$pid" ]; then kill -CONT "$pid" 2>/dev/null || true; else launch_node "$n"; fi
  deadline=$((SECONDS + timeout))
  until node_answers "$n"; do
    if ! alive "$(cat "$state/node-$n/pid")"; then
      tail -30 "$state/node-$n/logs/server.log" >&2 2>/dev/null || true
      die "node $n exited during its restart (log: $state/node-$n/logs/server.log)"
    fi
    ((SECONDS < deadline)) || die "node $n did not answer within ${timeout}s of its restart"
    sleep 0.5
  done
  print_cluster_exports
  return 0 2>/dev/null || exit 0
fi

if ((!fresh)) && [ -f "$state/ports" ] && cluster_answers; then
  print_cluster_exports
  return 0 2>/dev/null || exit 0
fi

# ------------------------------------------------------------------ fresh start
# Up to three attempts, each on new ports (the loop spans the section, which
# is left unindented for its here-documents).
for attempt in 1 2 3; do
for n in 1 2 3; do
  pid=$(node_pid "$n")
  if [ -n "$pid" ]; then
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  fi
done
for n in 1 2 3; do
  pid=$(node_pid "$n")
  [ -n "$pid" ] || continue
  for _ in $(seq 1 300); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
done
rm -rf "$state"/node-* "$state/ports" "$tls"

# Ports: one for each listener and agent, all distinct.
taken=" "
pick() {
  local p
  while :; do
    p=$(free_port)
    case "$taken" in *" $p "*) ;; *) taken+="$p "; echo "$p"; return ;; esac
  done
}
: >"$state/ports"
for n in 1 2 3; do
  for what in broker controller jolokia; do
    p=$(pick)
    # pick runs in a subshell; remember the port here too.
    taken+="$p "
    echo "$what$n=$p" >>"$state/ports"
  done
done
voters="1@127.0.0.1:$(port_of controller1),2@127.0.0.1:$(port_of controller2),3@127.0.0.1:$(port_of controller3)"

# ------------------------------------------------------------------ TLS material
mkdir -p "$tls"
(
  umask 077
  cd "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 -subj "/CN=ostrel-kafka-test-ca" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  sign() {  # sign NAME SUBJECT EXT
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
    printf '%s\n' "$3" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -sha256 \
      -extfile "$1.ext" -out "$1.crt" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
  }
  sign server "/CN=kafka-2.kafka.ostrel-kafka.svc.cluster.local" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$tls_names"
  sign tls "/CN=ostrel-operator" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth"
  cp ca.crt cacerts.pem
  cp tls.crt fullchain.pem
  cp tls.key privkey.pem
  rm -f ca.srl
) || die "making the TLS material with openssl failed"
chmod 644 "$tls"/*.crt "$tls"/*.pem

write_cluster_node() {  # write_cluster_node N
  cat <<EOF
# Written by test/peers/kafka/start.sh (profile cluster3) for instance "$instance", node $1.
process.roles=broker,controller
node.id=$1
controller.quorum.voters=$voters
listeners=PLAINTEXT://127.0.0.1:$(port_of "broker$1"),CONTROLLER://127.0.0.1:$(port_of "controller$1")
advertised.listeners=PLAINTEXT://127.0.0.1:$(port_of "broker$1")
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,CONTROLLER:PLAINTEXT
inter.broker.listener.name=PLAINTEXT
controller.listener.names=CONTROLLER
log.dirs=$state/node-$1/kraft
num.partitions=3
default.replication.factor=3
offsets.topic.replication.factor=3
transaction.state.log.replication.factor=3
transaction.state.log.min.isr=1
share.coordinator.state.topic.replication.factor=3
share.coordinator.state.topic.min.isr=1
min.insync.replicas=1
auto.create.topics.enable=false
group.initial.rebalance.delay.ms=0
num.network.threads=2
num.io.threads=2
log.segment.bytes=16777216
# The log cleaner's offset map takes this at the node's start, in one piece of
# the 256 MB heap: Kafka's 128 MB left the rest too little on a loaded machine
# (a node that ran out of heap there, three starts in a row).
log.cleaner.dedupe.buffer.size=33554432
metadata.max.idle.interval.ms=0
replica.lag.time.max.ms=5000
broker.heartbeat.interval.ms=1000
broker.session.timeout.ms=4000
broker.rack=r$1
replica.selector.class=org.apache.kafka.common.replica.RackAwareReplicaSelector
EOF
}

cluster_id=$(new_cluster_id)
for n in 1 2 3; do
  dir=$state/node-$n
  mkdir -p "$dir/logs"
  write_cluster_node "$n" >"$dir/server.properties"
  format "$dir" "$cluster_id"
done

for n in 1 2 3; do launch_node "$n"; done

deadline=$((SECONDS + timeout))
until cluster_answers; do
  for n in 1 2 3; do
    if ! alive "$(cat "$state/node-$n/pid")"; then
      tail -n 30 "$state/node-$n/logs/server.log" "$state/node-$n/logs/stdout.log" >&2 2>/dev/null || true
      bash "$here/stop.sh" --instance "$instance" --locked
      # Ports are picked before the nodes bind them, and a busy machine's
      # outgoing connections can take one meanwhile: start again on new ones
      # (a fault of the settings fails all three attempts alike).
      if ((attempt < 3)); then
        say "node $n exited during start-up (attempt $attempt); starting again on new ports"
        continue 3
      fi
      die "node $n exited during start-up (log: $state/node-$n/logs/server.log)"
    fi
  done
  if ((SECONDS >= deadline)); then
    # What each node lacked, and its last words, before it goes.
    for n in 1 2 3; do
      answers "$(port_of "broker$n")" || say "node $n: no answer on its broker port $(port_of "broker$n")"
      jolokia_answers "$n" || say "node $n: no answer from its agent on port $(port_of "jolokia$n")"
      tail -5 "$state/node-$n/logs/server.log" >&2 2>/dev/null || true
    done
    bash "$here/stop.sh" --instance "$instance" --locked
    # A machine busy with other tests can hold a start past the limit: one
    # more attempt, on new ports.
    if ((attempt < 2)); then
      say "the three nodes did not all answer within ${timeout}s (attempt $attempt); starting again on new ports"
      continue 2
    fi
    die "the three nodes did not all answer within ${timeout}s"
  fi
  sleep 0.5
done
break
done  # attempts

bootstrap="127.0.0.1:$(port_of broker1),127.0.0.1:$(port_of broker2),127.0.0.1:$(port_of broker3)"
# The topic tool runs in the run's tool server when there is one (tools.sh: a
# thread of a JVM that is up, instead of a JVM's start, about 1.2 processor-
# seconds, for each topic), else in a JVM of its own that logs beside node 1.
topic_tool=("$java" -Xmx128m -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -cp "$classpath"
  -Dlog4j2.configurationFile="$here/log4j2.properties" -Dkafka.logs.dir="$state/node-1/logs")
if [ -n "${OSTREL_KAFKA_TOOL_CLIENT:-}" ] && [ -x "$OSTREL_KAFKA_TOOL_CLIENT" ]; then
  topic_tool=("$OSTREL_KAFKA_TOOL_CLIENT" -Xmx128m -cp "$classpath")
fi
for topic in _ostrel-operator ostrel-rf3; do
  if ! "${topic_tool[@]}" \
         org.apache.kafka.tools.TopicCommand --bootstrap-server "$bootstrap" --create --if-not-exists \
         --topic "$topic" --partitions 3 --replication-factor 3 >"$state/topics.log" 2>&1; then
    tail -20 "$state/topics.log" >&2
    die "creating topic $topic failed"
  fi
done
print_cluster_exports
