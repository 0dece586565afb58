# The "telemetry" profile of start.sh (sourced by it, with the instance lock
# held): the single plaintext node of the default profile with a metrics
# reporter that receives client telemetry, without which a Kafka broker does
# not offer GetTelemetrySubscriptions and PushTelemetry. The reporter is the
# probe test/peers/TelemetryReporter.java (peer set "kafka", compiled by
# fetch.sh into the set's probes, which are on the broker's classpath); it
# writes every pushed payload (decompressed by the broker) as one file into
#   telemetry/    <client id>.<sequence>.<t|f>.pb, t for a terminating push
# below the instance directory. Which clients push what is a client-metrics
# resource, made by the tests with Kafka's configs command.
# Exports (--env), besides the default profile's: OSTREL_KAFKA_TELEMETRY_DIR.

telemetry_dir=$state/telemetry
mkdir -p "$telemetry_dir"

profile_properties() {
  cat <<EOP
metric.reporters=TelemetryReporter
ostrel.telemetry.dir=$telemetry_dir
EOP
}

profile_exports() {
  if ((print_env)); then
    echo "export OSTREL_KAFKA_TELEMETRY_DIR='$telemetry_dir'"
  else
    say "client telemetry payloads: $telemetry_dir"
  fi
}
