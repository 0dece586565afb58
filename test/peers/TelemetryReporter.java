// peer-set: kafka
//
// A broker-side metrics reporter for the test broker's "telemetry" profile
// (test/peers/kafka/telemetry.sh). A Kafka broker offers client telemetry
// (GetTelemetrySubscriptions, PushTelemetry) only when a metrics reporter
// receives the pushed payloads; this one writes each payload, as the broker
// hands it over (already decompressed), to a file of the directory named by
// the broker setting "ostrel.telemetry.dir":
//   <client id>.<sequence>.<t|f>.pb       (t: the client's terminating push)
// The client id keeps only letters, digits, '.', '_' and '-' (others become
// '_'); each file is written under a temporary name and renamed, so a reader
// never sees half a payload. Broker metrics are ignored.
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;
import org.apache.kafka.common.metrics.KafkaMetric;
import org.apache.kafka.common.metrics.MetricsReporter;
import org.apache.kafka.server.authorizer.AuthorizableRequestContext;
import org.apache.kafka.server.telemetry.ClientTelemetry;
import org.apache.kafka.server.telemetry.ClientTelemetryPayload;
import org.apache.kafka.server.telemetry.ClientTelemetryReceiver;

public class TelemetryReporter implements MetricsReporter, ClientTelemetry {
  private Path dir;
  private final AtomicLong seq = new AtomicLong();

  @Override
  public void configure(Map<String, ?> configs) {
    Object d = configs.get("ostrel.telemetry.dir");
    if (d == null) throw new IllegalArgumentException("ostrel.telemetry.dir is not set");
    dir = Paths.get(d.toString());
    try {
      Files.createDirectories(dir);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  @Override
  public void init(List<KafkaMetric> metrics) {}

  @Override
  public void metricChange(KafkaMetric metric) {}

  @Override
  public void metricRemoval(KafkaMetric metric) {}

  @Override
  public void close() {}

  @Override
  public ClientTelemetryReceiver clientReceiver() {
    return this::write;
  }

  private void write(AuthorizableRequestContext context, ClientTelemetryPayload payload) {
    String client = context.clientId() == null ? "" : context.clientId().replaceAll("[^A-Za-z0-9._-]", "_");
    String name = client + "." + seq.incrementAndGet() + "." + (payload.isTerminating() ? "t" : "f") + ".pb";
    ByteBuffer data = payload.data().duplicate();
    try {
      Path tmp = dir.resolve("." + name + ".tmp");
      try (FileChannel ch = FileChannel.open(tmp, StandardOpenOption.CREATE, StandardOpenOption.WRITE,
                                             StandardOpenOption.TRUNCATE_EXISTING)) {
        while (data.hasRemaining()) ch.write(data);
      }
      Files.move(tmp, dir.resolve(name), StandardCopyOption.ATOMIC_MOVE);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }
}
