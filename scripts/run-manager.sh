#!/usr/bin/env bash
# Runs the manager against the local control plane: installs what is missing,
# starts the control plane, builds `manager` (release tree), starts it, shows
# that it is up (probes, metrics, the start record) and keeps it running in the
# foreground; Ctrl-C stops it cleanly. Extra arguments go to the manager.
# It also starts the three Apache Kafka nodes (test/peers/kafka, instance
# "cluster3"), points the Jolokia addresses of the sample's pods at them
# (OSTREL_TEST_CONNECT_TO; pods run on the hollow node, without a broker) so
# that its rolls are judged by real brokers, points the sample Kafka's REST
# address at the Kafka REST stand-in (test/peers/rest_standin.py, which takes
# the cluster id the Kafka reports) so that its dynamic settings are applied,
# and applies config/samples/ (a KRaftController and a Kafka of three in
# namespace "ostrel-sample").
#   OSTREL_HEALTH_PROBE_BIND_ADDRESS  probe address (default ":8080")
#   RUN_MANAGER_METRICS_ADDR          metrics address (default ":7778")
#   RUN_MANAGER_SAMPLES=0             neither Kafka nodes nor samples
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$repo"
bash scripts/setup.sh
eval "$(bash test/controlplane/start.sh --env)"
bash scripts/build.sh release manager
samples=${RUN_MANAGER_SAMPLES:-1}
sample_ns=ostrel-sample
if [ "$samples" = 1 ]; then
  eval "$(bash test/peers/kafka/start.sh --env --profile cluster3 --instance cluster3)"
  # Pod i of each sample StatefulSet reaches node 1 or 2 (node 3's agent
  # wants client certificates, the plain sample has none).
  map=${OSTREL_TEST_CONNECT_TO:-}
  for sts in kraftcontroller kafka; do
    for i in 0 1 2; do
      node=$(( i % 2 + 1 ))
      var=OSTREL_KAFKA_NODE${node}_JOLOKIA
      map+="${map:+,}$sts-$i.$sts.$sample_ns.svc.cluster.local:7777=${!var}"
    done
  done
  # In a process group of its own, like the manager below: a Ctrl-C is the
  # script's; the stand-in goes when the script ends.
  rest_file=$(mktemp -u /tmp/ostrel-rest.XXXXXX.url)
  set -m
  python3 test/peers/rest_standin.py --url-file "$rest_file" &
  restpid=$!
  set +m
  trap 'kill "$restpid" ${idpid:-} 2>/dev/null' EXIT
  for _ in $(seq 1 50); do [ -s "$rest_file" ] && break; sleep 0.2; done
  rest=$(cat "$rest_file" 2>/dev/null) || { echo "run-manager: the REST stand-in did not start" >&2; exit 1; }
  rm -f "$rest_file"
  map+=",kafka.$sample_ns.svc.cluster.local:8090=${rest#http://}"
  export OSTREL_TEST_CONNECT_TO=$map
fi
manager=build/release/cmd/manager/manager
probe=${OSTREL_HEALTH_PROBE_BIND_ADDRESS:-:8080}
metrics=${RUN_MANAGER_METRICS_ADDR:-:7778}
export OSTREL_HEALTH_PROBE_BIND_ADDRESS=$probe
log=$(mktemp /tmp/ostrel-manager.XXXXXX.log)

# The manager runs in a process group of its own (job control on), so a
# Ctrl-C reaches only this script, which passes exactly one SIGINT on: a second
# signal would make the manager end at once with exit code 1. Its log goes to a
# file that is shown as it grows, so nothing else can break its stderr.
set -m
"$manager" --metrics-addr "$metrics" "$@" 2>"$log" &
pid=$!
tail -n +1 -f "$log" >&2 &
tailpid=$!
set +m
stopping=0
stop() { [ $stopping = 1 ] && return; stopping=1; kill -INT "$pid" 2>/dev/null || true; }
trap stop INT TERM

url() { local a=$1; [[ $a == :* ]] && a="127.0.0.1$a"; echo "http://$a$2"; }
for _ in $(seq 1 100); do
  grep -q "Starting Ostrel Operator" "$log" && curl -sf "$(url "$probe" /readyz)" >/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
{
  echo
  echo "== run-manager: manager pid $pid, log $log"
  echo "== start record: $(grep -m1 "Starting Ostrel Operator" "$log" || echo missing)"
  echo "== $(url "$probe" /healthz): $(curl -s "$(url "$probe" /healthz)")"
  echo "== $(url "$probe" /readyz): $(curl -s "$(url "$probe" /readyz)")"
  if [ "$metrics" != 0 ]; then
    echo "== $(url "$metrics" /metrics): HTTP $(curl -s -o /dev/null -w "%{http_code}" "$(url "$metrics" /metrics)")"
  fi
  if [ "$samples" = 1 ]; then
    kubectl create namespace "$sample_ns" >/dev/null 2>&1 || true
    kubectl apply -f config/samples/ >&2 &&
      echo "== samples applied: kubectl -n $sample_ns get kraftcontrollers,kafkas,pods"
    # The stand-in answers for the cluster id the Kafka reports (for 10 minutes).
    (
      for _ in $(seq 1 600); do
        id=$(kubectl -n "$sample_ns" get kafka kafka -o jsonpath='{.status.clusterID}' 2>/dev/null) || true
        [ -n "$id" ] && curl -sf -X POST "$rest/_standin/cluster" -d "{\"clusterId\":\"$id\"}" && break
        sleep 1
      done
    ) &
    idpid=$!
  fi
  echo "== Ctrl-C stops the manager"
} >&2
set +e
wait "$pid"; rc=$?
# A Ctrl-C interrupts the first wait; wait again for the manager's own exit.
if kill -0 "$pid" 2>/dev/null; then wait "$pid"; rc=$?; fi
sleep 0.2; kill "$tailpid" 2>/dev/null || true
echo "== run-manager: manager exited with $rc" >&2
exit $rc
