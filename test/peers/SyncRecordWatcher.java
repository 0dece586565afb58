// peer-set: kafka
//
// The watcher's job done with Apache Kafka's Java producer, for the
// benchmark beside vardle: java SyncRecordWatcher BOOTSTRAP TOPIC FILE BROKERID
// watches FILE's directory (WatchService, inotify on Linux) and, for each new
// secretHash of FILE ({"secretName":..,"secretHash":..}), makes a producer
// of its own, sends "ostrel.operator.<secretName>-<BROKERID>.<secretHash>" as
// key and value, waits for the report, flushes and closes the producer, as
// vardle does per record. Prints "delivered <hash>" at the report and
// "error TEXT" on a failed send; runs until killed.

import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardWatchEventKinds;
import java.nio.file.WatchEvent;
import java.nio.file.WatchKey;
import java.nio.file.WatchService;
import java.util.Properties;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import org.apache.kafka.clients.producer.KafkaProducer;
import org.apache.kafka.clients.producer.ProducerConfig;
import org.apache.kafka.clients.producer.ProducerRecord;
import org.apache.kafka.common.serialization.StringSerializer;

public final class SyncRecordWatcher {
  private static final Pattern NAME = Pattern.compile("\"secretName\"\\s*:\\s*\"([^\"]*)\"");
  private static final Pattern HASH = Pattern.compile("\"secretHash\"\\s*:\\s*\"([^\"]*)\"");

  public static void main(String[] args) throws Exception {
    String bootstrap = args[0], topic = args[1], brokerId = args[3];
    Path file = Path.of(args[2]).toAbsolutePath();
    String last = null;
    try (WatchService ws = FileSystems.getDefault().newWatchService()) {
      file.getParent().register(ws, StandardWatchEventKinds.ENTRY_CREATE, StandardWatchEventKinds.ENTRY_MODIFY);
      last = handle(bootstrap, topic, file, brokerId, last);
      for (;;) {
        WatchKey key = ws.take();
        boolean ours = false;
        for (WatchEvent<?> e : key.pollEvents())
          if (file.getFileName().equals(e.context())) ours = true;
        key.reset();
        if (ours) last = handle(bootstrap, topic, file, brokerId, last);
      }
    }
  }

  // Sends the file's hash when it differs from the last one sent; the hash
  // now sent (the old one when nothing was sent).
  private static String handle(String bootstrap, String topic, Path file, String brokerId, String last) {
    String text;
    try {
      text = Files.readString(file, StandardCharsets.UTF_8);
    } catch (Exception e) {
      return last;
    }
    Matcher n = NAME.matcher(text), h = HASH.matcher(text);
    if (!n.find() || !h.find() || h.group(1).equals(last)) return last;
    String record = "ostrel.operator." + n.group(1) + "-" + brokerId + "." + h.group(1);
    Properties p = new Properties();
    p.put(ProducerConfig.BOOTSTRAP_SERVERS_CONFIG, bootstrap);
    p.put(ProducerConfig.ACKS_CONFIG, "all");
    p.put(ProducerConfig.KEY_SERIALIZER_CLASS_CONFIG, StringSerializer.class.getName());
    p.put(ProducerConfig.VALUE_SERIALIZER_CLASS_CONFIG, StringSerializer.class.getName());
    try (KafkaProducer<String, String> producer = new KafkaProducer<>(p)) {
      producer.send(new ProducerRecord<>(topic, record, record)).get();
      System.out.println("delivered " + h.group(1));
      System.out.flush();
      producer.flush();
      return h.group(1);
    } catch (Exception e) {
      System.out.println("error " + e);
      System.out.flush();
      return last;
    }
  }
}
