// peer-set: kafka
//
// Apache Kafka's Java consumer driven line by line over stdin/stdout, for
// tests that need a real consumer before the project's own client library
// can consume. Commands (one per line), each answered by one line:
//
//   set KEY=VALUE            a consumer setting                 -> ok
//   create                   makes the consumer                 -> ok | error TEXT
//   subscribe TOPIC[,TOPIC]  subscribes                         -> ok | error TEXT
//   read MILLIS              one record, waiting up to MILLIS   -> record TOPIC PARTITION OFFSET TIMESTAMP KEY64 VALUE64
//                                                                  | timeout | error TEXT
//   commit TOPIC PARTITION OFFSET  a synchronous commit of OFFSET -> ok | error TEXT
//   close                    closes the consumer and exits      -> ok
//
// Keys and values are base64, "-" for null. Errors are one line.

import java.io.BufferedReader;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.Arrays;
import java.util.Base64;
import java.util.Collections;
import java.util.Properties;

import org.apache.kafka.clients.consumer.ConsumerRecord;
import org.apache.kafka.clients.consumer.ConsumerRecords;
import org.apache.kafka.clients.consumer.KafkaConsumer;
import org.apache.kafka.clients.consumer.OffsetAndMetadata;
import org.apache.kafka.common.TopicPartition;
import org.apache.kafka.common.serialization.ByteArrayDeserializer;

public class TopicConsumer {
  public static void main(String[] args) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    // The protocol owns stdout; whatever logs to the console goes to stderr.
    PrintStream out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, "UTF-8");
    System.setOut(System.err);
    Properties props = new Properties();
    KafkaConsumer<byte[], byte[]> consumer = null;
    ArrayDeque<ConsumerRecord<byte[], byte[]>> buffered = new ArrayDeque<>();
    Base64.Encoder b64 = Base64.getEncoder();
    String line;
    while ((line = in.readLine()) != null) {
      int sp = line.indexOf(' ');
      String cmd = sp < 0 ? line : line.substring(0, sp);
      String arg = sp < 0 ? "" : line.substring(sp + 1);
      try {
        switch (cmd) {
          case "set": {
            int eq = arg.indexOf('=');
            props.setProperty(arg.substring(0, eq), arg.substring(eq + 1));
            out.println("ok");
            break;
          }
          case "create":
            consumer = new KafkaConsumer<>(props, new ByteArrayDeserializer(), new ByteArrayDeserializer());
            out.println("ok");
            break;
          case "subscribe":
            consumer.subscribe(Arrays.asList(arg.split(",")));
            out.println("ok");
            break;
          case "read": {
            long until = System.currentTimeMillis() + Long.parseLong(arg);
            while (buffered.isEmpty()) {
              long left = until - System.currentTimeMillis();
              if (left <= 0) break;
              ConsumerRecords<byte[], byte[]> records = consumer.poll(Duration.ofMillis(left));
              for (ConsumerRecord<byte[], byte[]> r : records) buffered.add(r);
            }
            ConsumerRecord<byte[], byte[]> r = buffered.poll();
            if (r == null) {
              out.println("timeout");
            } else {
              out.println("record " + r.topic() + " " + r.partition() + " " + r.offset() + " " + r.timestamp() + " "
                  + (r.key() == null ? "-" : b64.encodeToString(r.key())) + " "
                  + (r.value() == null ? "-" : b64.encodeToString(r.value())));
            }
            break;
          }
          case "commit": {
            String[] p = arg.split(" ");
            // The Java consumer commits for a subscription only as a member of
            // the group: join first (what it reads stays buffered).
            long joinUntil = System.currentTimeMillis() + 30000;
            while (consumer.assignment().isEmpty() && System.currentTimeMillis() < joinUntil) {
              for (ConsumerRecord<byte[], byte[]> r : consumer.poll(Duration.ofMillis(200))) buffered.add(r);
            }
            consumer.commitSync(Collections.singletonMap(new TopicPartition(p[0], Integer.parseInt(p[1])),
                new OffsetAndMetadata(Long.parseLong(p[2]))));
            out.println("ok");
            break;
          }
          case "close":
            if (consumer != null) consumer.close(Duration.ofSeconds(5));
            out.println("ok");
            return;
          default:
            out.println("error unknown command " + cmd);
        }
      } catch (Exception e) {
        out.println("error " + String.valueOf(e).replace('\n', ' ').replace('\r', ' '));
      }
    }
  }
}
