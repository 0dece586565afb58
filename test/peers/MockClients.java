// peer-set: kafka
//
// Apache Kafka's Java client against the library's mock cluster (the
// ravlin_mock_harness program). Each mode prints "OK <detail>" and exits 0,
// or prints "FAIL <why>" and exits 1:
//   java MockClients idempotent <bootstrap> <topic> <count>
//       an idempotent producer sends <count> keyed messages
//   java MockClients group <bootstrap> <topic> <group> <count>
//       two classic consumers (cooperative-sticky) read <count> messages
//       between them, each exactly once, and commit; a third consumer of the
//       group then finds the commits at the end of every partition
//   java MockClients nextgen <bootstrap> <topic> <group> <count>
//       a consumer of the next-generation protocol (group.protocol=consumer)
//       joins, reconciles and reads <count> distinct messages
//   java MockClients transactional <bootstrap> <topic> <group>
//       a transactional producer commits one transaction (with
//       sendOffsetsToTransaction, TxnOffsetCommit) and aborts another
//   java MockClients telemetry <bootstrap> <topic> <seconds> [<stop-file>]
//       a producer with client telemetry on (KIP-714 pushes) sends a message
//       every 100 ms for <seconds> seconds, or until <stop-file> exists (the
//       driver makes it once it has seen the pushes; <seconds> then bounds it)
import java.time.Duration;
import java.util.*;
import java.util.concurrent.*;
import java.util.concurrent.atomic.*;
import org.apache.kafka.clients.consumer.*;
import org.apache.kafka.clients.producer.*;
import org.apache.kafka.common.TopicPartition;
import org.apache.kafka.common.errors.RebalanceInProgressException;
import org.apache.kafka.common.serialization.*;

public class MockClients {
  static Properties producerProps(String bootstrap) {
    Properties p = new Properties();
    p.put(ProducerConfig.BOOTSTRAP_SERVERS_CONFIG, bootstrap);
    p.put(ProducerConfig.KEY_SERIALIZER_CLASS_CONFIG, StringSerializer.class.getName());
    p.put(ProducerConfig.VALUE_SERIALIZER_CLASS_CONFIG, StringSerializer.class.getName());
    p.put(ProducerConfig.ENABLE_IDEMPOTENCE_CONFIG, "true");
    p.put(ProducerConfig.ACKS_CONFIG, "all");
    p.put(ProducerConfig.DELIVERY_TIMEOUT_MS_CONFIG, "60000");
    p.put(ProducerConfig.ENABLE_METRICS_PUSH_CONFIG, "false");
    return p;
  }

  static Properties consumerProps(String bootstrap, String group) {
    Properties p = new Properties();
    p.put(ConsumerConfig.BOOTSTRAP_SERVERS_CONFIG, bootstrap);
    p.put(ConsumerConfig.GROUP_ID_CONFIG, group);
    p.put(ConsumerConfig.KEY_DESERIALIZER_CLASS_CONFIG, StringDeserializer.class.getName());
    p.put(ConsumerConfig.VALUE_DESERIALIZER_CLASS_CONFIG, StringDeserializer.class.getName());
    p.put(ConsumerConfig.AUTO_OFFSET_RESET_CONFIG, "earliest");
    p.put(ConsumerConfig.ENABLE_AUTO_COMMIT_CONFIG, "false");
    p.put(ConsumerConfig.PARTITION_ASSIGNMENT_STRATEGY_CONFIG,
        CooperativeStickyAssignor.class.getName());
    p.put(ConsumerConfig.SESSION_TIMEOUT_MS_CONFIG, "10000");
    p.put(ConsumerConfig.HEARTBEAT_INTERVAL_MS_CONFIG, "500");
    p.put(ConsumerConfig.ENABLE_METRICS_PUSH_CONFIG, "false");
    return p;
  }

  static void fail(String why) {
    System.out.println("FAIL " + why);
    System.exit(1);
  }

  static void idempotent(String bootstrap, String topic, int count) throws Exception {
    try (KafkaProducer<String, String> p = new KafkaProducer<>(producerProps(bootstrap))) {
      List<Future<RecordMetadata>> fs = new ArrayList<>();
      for (int i = 0; i < count; i++)
        fs.add(p.send(new ProducerRecord<>(topic, "key-" + i, "value-" + i)));
      p.flush();
      for (Future<RecordMetadata> f : fs) f.get(60, TimeUnit.SECONDS);
    }
    System.out.println("OK sent " + count);
  }

  /* A commit refused while the group rebalances is retried after polling
   * (which rejoins) when it must succeed, else left to the next one. */
  static void commit(KafkaConsumer<String, String> k, boolean must) {
    long deadline = System.currentTimeMillis() + 30000;
    while (true) {
      try {
        k.commitSync();
        return;
      } catch (RebalanceInProgressException | CommitFailedException e) {
        if (!must || System.currentTimeMillis() > deadline) {
          if (must) fail("final commit: " + e);
          return;
        }
        k.poll(Duration.ofMillis(100));
      }
    }
  }

  static void group(String bootstrap, String topic, String group, int count) throws Exception {
    ConcurrentHashMap<String, Integer> seen = new ConcurrentHashMap<>();
    AtomicInteger dup = new AtomicInteger();
    AtomicBoolean stop = new AtomicBoolean();
    ExecutorService ex = Executors.newFixedThreadPool(2);
    List<Future<Integer>> parts = new ArrayList<>();
    for (int c = 0; c < 2; c++) {
      parts.add(ex.submit(() -> {
        int mine = 0;
        try (KafkaConsumer<String, String> k = new KafkaConsumer<>(consumerProps(bootstrap, group))) {
          k.subscribe(List.of(topic));
          long deadline = System.currentTimeMillis() + 90000;
          while (!stop.get() && System.currentTimeMillis() < deadline) {
            ConsumerRecords<String, String> rs = k.poll(Duration.ofMillis(200));
            for (ConsumerRecord<String, String> r : rs) {
              if (seen.put(r.key(), 1) != null) dup.incrementAndGet();
              mine++;
            }
            if (!rs.isEmpty()) commit(k, false);
            if (seen.size() >= count) stop.set(true);
          }
          commit(k, true);
        }
        return mine;
      }));
    }
    int a = parts.get(0).get(120, TimeUnit.SECONDS), b = parts.get(1).get(120, TimeUnit.SECONDS);
    ex.shutdown();
    if (seen.size() != count) fail("read " + seen.size() + " of " + count);
    // Records whose commit a rebalance refused may be read again by the new owner.
    // A new member resumes from the commits: nothing left to read.
    try (KafkaConsumer<String, String> k = new KafkaConsumer<>(consumerProps(bootstrap, group))) {
      List<TopicPartition> tps = new ArrayList<>();
      k.partitionsFor(topic).forEach(pi -> tps.add(new TopicPartition(topic, pi.partition())));
      Map<TopicPartition, OffsetAndMetadata> committed = k.committed(new HashSet<>(tps));
      Map<TopicPartition, Long> ends = k.endOffsets(tps);
      for (TopicPartition tp : tps) {
        OffsetAndMetadata om = committed.get(tp);
        if (om == null || om.offset() != ends.get(tp))
          fail("partition " + tp + " committed " + om + ", end " + ends.get(tp));
      }
    }
    System.out.println("OK read " + seen.size() + " (" + a + "+" + b + ", " + dup.get() + " again after refused commits)");
  }

  static void nextgen(String bootstrap, String topic, String group, int count) throws Exception {
    Properties p = consumerProps(bootstrap, group);
    p.remove(ConsumerConfig.PARTITION_ASSIGNMENT_STRATEGY_CONFIG);
    p.remove(ConsumerConfig.SESSION_TIMEOUT_MS_CONFIG);
    p.remove(ConsumerConfig.HEARTBEAT_INTERVAL_MS_CONFIG);
    p.put(ConsumerConfig.GROUP_PROTOCOL_CONFIG, "consumer");
    Set<String> seen = new HashSet<>();
    try (KafkaConsumer<String, String> k = new KafkaConsumer<>(p)) {
      k.subscribe(List.of(topic));
      long deadline = System.currentTimeMillis() + 60000;
      while (seen.size() < count && System.currentTimeMillis() < deadline)
        for (ConsumerRecord<String, String> r : k.poll(Duration.ofMillis(200))) seen.add(r.key());
      if (seen.size() < count) fail("read " + seen.size() + " of " + count + ", assignment " + k.assignment());
      k.commitSync();
    }
    System.out.println("OK read " + seen.size());
  }

  static void transactional(String bootstrap, String topic, String group) throws Exception {
    Properties p = producerProps(bootstrap);
    p.put(ProducerConfig.TRANSACTIONAL_ID_CONFIG, "tx-" + group);
    try (KafkaProducer<String, String> k = new KafkaProducer<>(p)) {
      k.initTransactions();
      k.beginTransaction();
      for (int i = 0; i < 10; i++) k.send(new ProducerRecord<>(topic, "tx-key-" + i, "v"));
      k.sendOffsetsToTransaction(Map.of(new TopicPartition(topic, 0), new OffsetAndMetadata(1)),
          new ConsumerGroupMetadata(group));
      k.commitTransaction();
      k.beginTransaction();
      k.send(new ProducerRecord<>(topic, "aborted", "v"));
      k.flush();
      k.abortTransaction();
    }
    System.out.println("OK committed and aborted");
  }

  static void telemetry(String bootstrap, String topic, int seconds, String stopFile) throws Exception {
    Properties p = producerProps(bootstrap);
    p.put(ProducerConfig.ENABLE_METRICS_PUSH_CONFIG, "true");
    int sent = 0;
    try (KafkaProducer<String, String> k = new KafkaProducer<>(p)) {
      long end = System.currentTimeMillis() + seconds * 1000L;
      java.io.File stop = stopFile == null ? null : new java.io.File(stopFile);
      while (System.currentTimeMillis() < end && (stop == null || !stop.exists())) {
        k.send(new ProducerRecord<>(topic, "telemetry-" + sent, "v")).get(30, TimeUnit.SECONDS);
        sent++;
        Thread.sleep(100);
      }
    }
    System.out.println("OK sent " + sent + " with telemetry");
  }

  public static void main(String[] args) throws Exception {
    try {
      switch (args[0]) {
        case "idempotent" -> idempotent(args[1], args[2], Integer.parseInt(args[3]));
        case "group" -> group(args[1], args[2], args[3], Integer.parseInt(args[4]));
        case "transactional" -> transactional(args[1], args[2], args[3]);
        case "nextgen" -> nextgen(args[1], args[2], args[3], Integer.parseInt(args[4]));
        case "telemetry" -> telemetry(args[1], args[2], Integer.parseInt(args[3]), args.length > 4 ? args[4] : null);
        default -> fail("unknown mode " + args[0]);
      }
    } catch (Exception e) {
      fail(e.toString());
    }
    System.exit(0);
  }
}
