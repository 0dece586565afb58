// peer-set: kafka
//
// Apache Kafka's transactional Java producer writing committed and aborted
// transactions to partition 0 of one topic, for read_committed and
// read_uncommitted consumers: java TxnProducer BOOTSTRAP TOPIC SPEC, where
// SPEC is a comma-separated list of c<N> (a committed transaction of N
// records) and a<N> (an aborted one). Records are "<c|a><transaction>-<i>".
// Prints "ok" when every transaction has ended, else "error TEXT".

import java.util.Properties;

import org.apache.kafka.clients.producer.KafkaProducer;
import org.apache.kafka.clients.producer.ProducerConfig;
import org.apache.kafka.clients.producer.ProducerRecord;
import org.apache.kafka.common.serialization.StringSerializer;

public final class TxnProducer {
  public static void main(String[] args) {
    Properties p = new Properties();
    p.put(ProducerConfig.BOOTSTRAP_SERVERS_CONFIG, args[0]);
    p.put(ProducerConfig.TRANSACTIONAL_ID_CONFIG, "txn-producer-" + ProcessHandle.current().pid());
    p.put(ProducerConfig.KEY_SERIALIZER_CLASS_CONFIG, StringSerializer.class.getName());
    p.put(ProducerConfig.VALUE_SERIALIZER_CLASS_CONFIG, StringSerializer.class.getName());
    try (KafkaProducer<String, String> producer = new KafkaProducer<>(p)) {
      producer.initTransactions();
      int t = 0;
      for (String spec : args[2].split(",")) {
        boolean commit = spec.charAt(0) == 'c';
        int n = Integer.parseInt(spec.substring(1));
        producer.beginTransaction();
        for (int i = 0; i < n; i++)
          producer.send(new ProducerRecord<>(args[1], 0, null, spec.charAt(0) + "" + t + "-" + i)).get();
        if (commit) producer.commitTransaction(); else producer.abortTransaction();
        t++;
      }
      System.out.println("ok");
    } catch (Exception e) {
      System.out.println("error " + e.toString().replace('\n', ' '));
    }
  }
}
