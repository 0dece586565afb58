# The "admin" profile of start.sh (sourced by it, with the instance lock
# held): three KRaft nodes in combined mode on 127.0.0.1, node ids 1-3, as in
# the cluster3 profile (without its Jolokia agents and racks), with Kafka's
# StandardAuthorizer and a SASL_PLAINTEXT listener for SCRAM log-ins beside
# the PLAINTEXT one. The super users are the PLAINTEXT listener's
# User:ANONYMOUS (also the inter-broker and controller principal) and the
# admin user; the other SCRAM user has no rights until ACLs grant them. Both
# users (SCRAM-SHA-256 and SCRAM-SHA-512, random passwords) are written by the
# storage tool's --add-scram before the first start. Leaders are not moved
# back by the brokers (auto.leader.rebalance.enable=false): a leader that
# moved stays until a preferred election. Each JVM has 512 MiB of heap
# (OSTREL_KAFKA_HEAP). Every start that cannot reuse all three nodes begins
# on empty storage (a paused node is resumed and stopped first). Written
# below the instance directory:
#   node-N/       server.properties, kraft/, logs/, pid of node N
#   ports         brokerN=, saslN=, controllerN=
#   admin-user, admin-password   the super user's name and password
#   user, password               the unprivileged user's name and password
# Exports (--env): OSTREL_KAFKA_ADMIN_BOOTSTRAP (the three PLAINTEXT
# listeners), OSTREL_KAFKA_ADMIN_SASL_BOOTSTRAP (the three SASL_PLAINTEXT
# listeners), OSTREL_KAFKA_ADMIN_NODE{1,2,3}_BOOTSTRAP,
# OSTREL_KAFKA_ADMIN_NODE{1,2,3}_SASL, OSTREL_KAFKA_ADMIN_NODE{1,2,3}_PID,
# OSTREL_KAFKA_ADMIN_SUPER_USER, OSTREL_KAFKA_ADMIN_SUPER_PASSWORD_FILE,
# OSTREL_KAFKA_ADMIN_USER, OSTREL_KAFKA_ADMIN_PASSWORD_FILE,
# OSTREL_KAFKA_ADMIN_STATE, OSTREL_KAFKA_CLASSPATH.

admin_user=ostrel-admin
plain_user=ostrel-user

node_pid() {  # node_pid N: the pid of node N when it runs
  pid_of "$state/node-$1/pid" "$state/node-$1/server.properties"
}
port_of() { sed -n "s/^$1=//p" "$state/ports" 2>/dev/null; }

# cluster_answers: the three nodes run and answer, each from a socket of its
# own (a port picked free can be taken by another process meanwhile).
cluster_answers() {
  local n pid
  for n in 1 2 3; do
    pid=$(node_pid "$n")
    [ -n "$pid" ] && answers "$(port_of "broker$n")" && listens "$pid" "$(port_of "broker$n")" || return 1
  done
}

print_admin_exports() {
  local n bootstrap="" sasl=""
  for n in 1 2 3; do
    bootstrap+="${bootstrap:+,}127.0.0.1:$(port_of "broker$n")"
    sasl+="${sasl:+,}127.0.0.1:$(port_of "sasl$n")"
  done
  if ((print_env)); then
    echo "export OSTREL_KAFKA_ADMIN_BOOTSTRAP=$bootstrap"
    echo "export OSTREL_KAFKA_ADMIN_SASL_BOOTSTRAP=$sasl"
    for n in 1 2 3; do
      echo "export OSTREL_KAFKA_ADMIN_NODE${n}_BOOTSTRAP=127.0.0.1:$(port_of "broker$n")"
      echo "export OSTREL_KAFKA_ADMIN_NODE${n}_SASL=127.0.0.1:$(port_of "sasl$n")"
      echo "export OSTREL_KAFKA_ADMIN_NODE${n}_PID=$(node_pid "$n")"
    done
    echo "export OSTREL_KAFKA_ADMIN_SUPER_USER='$(cat "$state/admin-user")'"
    echo "export OSTREL_KAFKA_ADMIN_SUPER_PASSWORD_FILE='$state/admin-password'"
    echo "export OSTREL_KAFKA_ADMIN_USER='$(cat "$state/user")'"
    echo "export OSTREL_KAFKA_ADMIN_PASSWORD_FILE='$state/password'"
    echo "export OSTREL_KAFKA_ADMIN_STATE='$state'"
    echo "export OSTREL_KAFKA_CLASSPATH='$classpath'"
  else
    say "three nodes running at $bootstrap (SASL_PLAINTEXT $sasl); logs: $state/node-N/logs/server.log"
  fi
}

if ((!fresh)) && [ -f "$state/ports" ] && [ -f "$state/password" ] && cluster_answers; then
  print_admin_exports
  return 0 2>/dev/null || exit 0
fi

# ------------------------------------------------------------------ fresh start
# Up to three attempts, each on new ports (the loop spans the section, which
# is left unindented for its here-documents).
for attempt in 1 2 3; do
bash "$here/stop.sh" --instance "$instance" --locked
rm -rf "$state"/node-* "$state/ports" "$state/admin-user" "$state/admin-password" "$state/user" "$state/password"

taken=" "
: >"$state/ports"
for n in 1 2 3; do
  for what in broker sasl controller; do
    while :; do
      p=$(free_port)
      case "$taken" in *" $p "*) ;; *) break ;; esac
    done
    taken+="$p "
    echo "$what$n=$p" >>"$state/ports"
  done
done
voters="1@127.0.0.1:$(port_of controller1),2@127.0.0.1:$(port_of controller2),3@127.0.0.1:$(port_of controller3)"

(
  umask 077
  echo "$admin_user" >"$state/admin-user"
  echo "$plain_user" >"$state/user"
  python3 -c 'import secrets; print(secrets.token_hex(16))' >"$state/admin-password"
  python3 -c 'import secrets; print(secrets.token_hex(16))' >"$state/password"
) || die "making the users' passwords failed"

write_admin_node() {  # write_admin_node N
  cat <<EOF
# Written by test/peers/kafka/start.sh (profile admin) for instance "$instance", node $1.
process.roles=broker,controller
node.id=$1
controller.quorum.voters=$voters
listeners=PLAINTEXT://127.0.0.1:$(port_of "broker$1"),SASL_PLAINTEXT://127.0.0.1:$(port_of "sasl$1"),CONTROLLER://127.0.0.1:$(port_of "controller$1")
advertised.listeners=PLAINTEXT://127.0.0.1:$(port_of "broker$1"),SASL_PLAINTEXT://127.0.0.1:$(port_of "sasl$1")
listener.security.protocol.map=PLAINTEXT:PLAINTEXT,SASL_PLAINTEXT:SASL_PLAINTEXT,CONTROLLER:PLAINTEXT
inter.broker.listener.name=PLAINTEXT
controller.listener.names=CONTROLLER
log.dirs=$state/node-$1/kraft
authorizer.class.name=org.apache.kafka.metadata.authorizer.StandardAuthorizer
super.users=User:ANONYMOUS;User:$admin_user
sasl.enabled.mechanisms=SCRAM-SHA-256,SCRAM-SHA-512
listener.name.sasl_plaintext.scram-sha-256.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
listener.name.sasl_plaintext.scram-sha-512.sasl.jaas.config=org.apache.kafka.common.security.scram.ScramLoginModule required;
auto.leader.rebalance.enable=false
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
metadata.max.idle.interval.ms=0
replica.lag.time.max.ms=5000
broker.heartbeat.interval.ms=1000
broker.session.timeout.ms=4000
EOF
}

cluster_id=$(new_cluster_id)
admin_password=$(cat "$state/admin-password")
plain_password=$(cat "$state/password")
for n in 1 2 3; do
  dir=$state/node-$n
  mkdir -p "$dir/logs"
  write_admin_node "$n" >"$dir/server.properties"
  # The SCRAM users' arguments go through a JVM argument file (java @file),
  # so that the passwords stay off every command line.
  argfile=$dir/format.args
  (umask 077; cat >"$argfile" <<EOF
-Xmx256m
-XX:TieredStopAtLevel=1
-XX:+UseSerialGC
-cp
$classpath
-Dlog4j2.configurationFile=$here/log4j2.properties
-Dkafka.logs.dir=$dir/logs
kafka.tools.StorageTool
format
-t
$cluster_id
-c
$dir/server.properties
--add-scram
SCRAM-SHA-256=[name=$admin_user,password=$admin_password]
--add-scram
SCRAM-SHA-512=[name=$admin_user,password=$admin_password]
--add-scram
SCRAM-SHA-256=[name=$plain_user,password=$plain_password]
--add-scram
SCRAM-SHA-512=[name=$plain_user,password=$plain_password]
EOF
  )
  if ! "$java" @"$argfile" >"$dir/logs/format.log" 2>&1; then
    rm -f "$argfile"
    tail -20 "$dir/logs/format.log" >&2
    die "formatting the storage of node $n failed"
  fi
  rm -f "$argfile"
done

for n in 1 2 3; do
  dir=$state/node-$n
  say "starting node $n on 127.0.0.1:$(port_of "broker$n") (SASL_PLAINTEXT $(port_of "sasl$n"))"
  setsid "$java" -Xmx"$heap" -Xms64m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:-UsePerfData \
    -Djava.awt.headless=true "${broker_cds[@]}" \
    -Dlog4j2.configurationFile="$here/log4j2.properties" -Dkafka.logs.dir="$dir/logs" \
    -cp "$classpath" kafka.Kafka "$dir/server.properties" \
    >"$dir/logs/stdout.log" 2>&1 </dev/null 9>&- &
  echo $! >"$dir/pid"
done

deadline=$((SECONDS + timeout))
until cluster_answers; do
  for n in 1 2 3; do
    if ! alive "$(cat "$state/node-$n/pid")"; then
      tail -n 30 "$state/node-$n/logs/server.log" "$state/node-$n/logs/stdout.log" >&2 2>/dev/null || true
      bash "$here/stop.sh" --instance "$instance" --locked
      # A port picked before the nodes bind it can be taken meanwhile: start
      # again on new ones (a fault of the settings fails all three alike).
      if ((attempt < 3)); then
        say "node $n exited during start-up (attempt $attempt); starting again on new ports"
        continue 3
      fi
      die "node $n exited during start-up (log: $state/node-$n/logs/server.log)"
    fi
  done
  if ((SECONDS >= deadline)); then
    bash "$here/stop.sh" --instance "$instance" --locked
    die "the three nodes did not all answer within ${timeout}s"
  fi
  sleep 0.5
done
break
done  # attempts

print_admin_exports
