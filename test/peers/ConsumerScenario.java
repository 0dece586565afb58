// peer-set: kafka
//
// Apache Kafka's own Java consumer as the oracle of the consumer life-cycle
// scenarios (ravlin/tests/integration/scenarios/): one JVM serves every Java
// member of a test process, each a KafkaConsumer on a thread of its own that
// polls, applies the commands given to it between polls, and writes what its
// application sees. Commands come on standard input, one a line; every command
// ends with "done <id> ok [<result>]" or "done <id> error <text>" on standard
// output, where events appear too:
//
//   <id> new <member> <key>=<value>...     a consumer with these properties; the
//                                          keys "scenario.close.commit" (a manual
//                                          assignment commits what it processed
//                                          before close), "scenario.revoke.commit"
//                                          ("false": no commit on revocation) and
//                                          "scenario.replicas" (report the fetch
//                                          replica) are ours
//   <id> subscribe <member> <topic>[,<topic>...]
//   <id> pattern <member> <regex>
//   <id> assign <member> <topic>:<partition>[,...]   from the committed offsets
//   <id> commit <member>                   what the member processed, synchronously
//   <id> close <member>
//   <id> create <bootstrap> <topic> <partitions> [<replicas>]   replicas per
//                                          partition as "1:2:3,3:1:2"; done once
//                                          every partition has a leader
//   <id> delete <bootstrap> <topic>
//   <id> produce <bootstrap> <topic> <partition> <count>   acknowledged by all replicas
//   <id> group-on <bootstrap> <prefix> <node>   "done <id> ok <group>": a group
//                                          name whose coordinator is that node
//
// Events, "<member> <what>": "assigned|revoked|lost <tp>,..." ("-" for none),
// "record <topic> <partition> <offset>", "committed <tp>=<offset>,... ok" or
// "... error <text>", "owns <tp>,..." (the assignment, when it changed after a
// poll), "replica <tp>=<node>" (the node fetched from, -1 the leader, when it
// changed), "error <text>", "closed". A tp is "<topic>:<partition>".
//
// The member commits on revocation what it processed of the revoked
// partitions (none of lost ones), as applications of the rebalance listener
// do, unless told not to; a record is processed once poll handed it over.

import java.io.BufferedReader;
import java.io.FileOutputStream;
import java.io.FileDescriptor;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.*;
import java.util.concurrent.*;
import java.util.regex.Pattern;
import java.util.stream.Collectors;

import org.apache.kafka.clients.admin.Admin;
import org.apache.kafka.clients.admin.AdminClientConfig;
import org.apache.kafka.clients.admin.NewTopic;
import org.apache.kafka.clients.admin.TopicDescription;
import org.apache.kafka.clients.consumer.CloseOptions;
import org.apache.kafka.clients.consumer.ConsumerConfig;
import org.apache.kafka.clients.consumer.ConsumerRebalanceListener;
import org.apache.kafka.clients.consumer.ConsumerRecord;
import org.apache.kafka.clients.consumer.KafkaConsumer;
import org.apache.kafka.clients.consumer.OffsetAndMetadata;
import org.apache.kafka.clients.producer.KafkaProducer;
import org.apache.kafka.clients.producer.ProducerConfig;
import org.apache.kafka.clients.producer.ProducerRecord;
import org.apache.kafka.clients.producer.RecordMetadata;
import org.apache.kafka.common.Metric;
import org.apache.kafka.common.MetricName;
import org.apache.kafka.common.TopicPartition;
import org.apache.kafka.common.TopicPartitionInfo;
import org.apache.kafka.common.serialization.ByteArrayDeserializer;
import org.apache.kafka.common.serialization.ByteArraySerializer;
import org.apache.kafka.common.utils.Utils;

public final class ConsumerScenario {
  // The protocol stream: the process's standard output, which nothing else
  // may write to (System.out goes to standard error from the start).
  private static PrintStream proto;

  static synchronized void emit(String line) {
    proto.println(line);
    proto.flush();
  }

  static String oneLine(Throwable e) {
    Throwable c = e;
    while ((c instanceof ExecutionException || c instanceof CompletionException) && c.getCause() != null)
      c = c.getCause();
    return (c.getClass().getSimpleName() + ": " + c.getMessage()).replace('\n', ' ').replace('\r', ' ');
  }

  static String tps(Collection<TopicPartition> parts) {
    if (parts.isEmpty()) return "-";
    return parts.stream()
        .sorted(Comparator.comparing(TopicPartition::topic).thenComparingInt(TopicPartition::partition))
        .map(tp -> tp.topic() + ":" + tp.partition())
        .collect(Collectors.joining(","));
  }

  static List<TopicPartition> parseTps(String s) {
    List<TopicPartition> out = new ArrayList<>();
    for (String e : s.split(",")) {
      int colon = e.lastIndexOf(':');
      out.add(new TopicPartition(e.substring(0, colon), Integer.parseInt(e.substring(colon + 1))));
    }
    return out;
  }

  /* One consumer application. Only its own thread touches the consumer. */
  static final class Member implements ConsumerRebalanceListener, Runnable {
    final String name;
    final KafkaConsumer<byte[], byte[]> consumer;
    final boolean closeCommit, revokeCommit, watchReplicas;
    final BlockingQueue<Runnable> commands = new LinkedBlockingQueue<>();
    // Per partition, the offset after the last record handed to the application.
    final Map<TopicPartition, Long> processed = new HashMap<>();
    final Map<TopicPartition, Integer> replicas = new HashMap<>();
    Set<TopicPartition> owns = new HashSet<>();
    boolean active, closed;

    Member(String name, Properties p) {
      this.name = name;
      closeCommit = Boolean.parseBoolean((String) p.remove("scenario.close.commit"));
      revokeCommit = !"false".equals(p.remove("scenario.revoke.commit"));
      watchReplicas = Boolean.parseBoolean((String) p.remove("scenario.replicas"));
      p.put(ConsumerConfig.KEY_DESERIALIZER_CLASS_CONFIG, ByteArrayDeserializer.class.getName());
      p.put(ConsumerConfig.VALUE_DESERIALIZER_CLASS_CONFIG, ByteArrayDeserializer.class.getName());
      p.putIfAbsent(ConsumerConfig.ENABLE_METRICS_PUSH_CONFIG, "false");
      consumer = new KafkaConsumer<>(p);
    }

    void say(String what) {
      emit(name + " " + what);
    }

    /* Commits what was processed of the partitions; silent leaves the event out. */
    void commitOf(Collection<TopicPartition> parts, boolean silent) {
      TreeMap<String, TopicPartition> order = new TreeMap<>();
      for (TopicPartition tp : parts) order.put(tp.topic() + ":" + String.format("%09d", tp.partition()), tp);
      Map<TopicPartition, OffsetAndMetadata> offsets = new LinkedHashMap<>();
      List<String> shown = new ArrayList<>();
      for (TopicPartition tp : order.values()) {
        Long at = processed.get(tp);
        if (at == null) continue;
        offsets.put(tp, new OffsetAndMetadata(at));
        shown.add(tp.topic() + ":" + tp.partition() + "=" + at);
      }
      if (offsets.isEmpty()) return;
      String list = String.join(",", shown);
      try {
        consumer.commitSync(offsets);
        if (!silent) say("committed " + list + " ok");
      } catch (Exception e) {
        say("committed " + list + " error " + oneLine(e));
      }
    }

    @Override
    public void onPartitionsRevoked(Collection<TopicPartition> parts) {
      say("revoked " + tps(parts));
      if (revokeCommit) commitOf(parts, false);
      processed.keySet().removeAll(parts);
    }

    @Override
    public void onPartitionsAssigned(Collection<TopicPartition> parts) {
      say("assigned " + tps(parts));
    }

    @Override
    public void onPartitionsLost(Collection<TopicPartition> parts) {
      say("lost " + tps(parts));
      processed.keySet().removeAll(parts);
    }

    void reportOwnership() {
      Set<TopicPartition> now = consumer.assignment();
      if (!now.equals(owns)) {
        owns = new HashSet<>(now);
        say("owns " + tps(owns));
      }
    }

    void reportReplicas() {
      for (Map.Entry<MetricName, ? extends Metric> e : consumer.metrics().entrySet()) {
        MetricName n = e.getKey();
        if (!n.name().equals("preferred-read-replica") || !n.group().equals("consumer-fetch-manager-metrics")) continue;
        String topic = n.tags().get("topic"), partition = n.tags().get("partition");
        if (topic == null || partition == null) continue;
        Object v = e.getValue().metricValue();
        if (!(v instanceof Number)) continue;
        TopicPartition tp = new TopicPartition(topic, Integer.parseInt(partition));
        int node = ((Number) v).intValue();
        Integer before = replicas.put(tp, node);
        if ((before == null ? -1 : before) != node) say("replica " + tp.topic() + ":" + tp.partition() + "=" + node);
      }
    }

    @Override
    public void run() {
      while (!closed) {
        try {
          Runnable cmd = active ? commands.poll() : commands.poll(100, TimeUnit.MILLISECONDS);
          while (cmd != null) {
            cmd.run();
            if (closed) return;
            cmd = commands.poll();
          }
          if (!active) continue;
          for (ConsumerRecord<byte[], byte[]> r : consumer.poll(Duration.ofMillis(100))) {
            say("record " + r.topic() + " " + r.partition() + " " + r.offset());
            processed.put(new TopicPartition(r.topic(), r.partition()), r.offset() + 1);
          }
          reportOwnership();
          if (watchReplicas) reportReplicas();
        } catch (InterruptedException e) {
          return;
        } catch (Exception e) {
          say("error " + oneLine(e));
        }
      }
    }

    void close() {
      if (closeCommit) commitOf(consumer.assignment(), true);
      try {
        consumer.close(CloseOptions.timeout(Duration.ofSeconds(30)));
      } catch (Exception e) {
        say("error " + oneLine(e));
      }
      closed = true;
      say("closed");
    }
  }

  static final Map<String, Member> members = new ConcurrentHashMap<>();
  static final Map<String, Admin> admins = new ConcurrentHashMap<>();
  static final ExecutorService tools = Executors.newCachedThreadPool(r -> {
    Thread t = new Thread(r, "scenario-tool");
    t.setDaemon(true);
    return t;
  });

  static Admin admin(String bootstrap) {
    return admins.computeIfAbsent(bootstrap, b -> {
      Properties p = new Properties();
      p.put(AdminClientConfig.BOOTSTRAP_SERVERS_CONFIG, b);
      return Admin.create(p);
    });
  }

  /* One producer per command: a long-lived idempotent producer shared by
   * runs that create and delete topics all the time was seen to restart a
   * partition's sequence at 0 and then retry that batch until it gave up. */
  static KafkaProducer<byte[], byte[]> producer(String bootstrap) {
    Properties p = new Properties();
    p.put(ProducerConfig.BOOTSTRAP_SERVERS_CONFIG, bootstrap);
    p.put(ProducerConfig.ACKS_CONFIG, "all");
    p.put(ProducerConfig.LINGER_MS_CONFIG, "0");
    p.put(ProducerConfig.ENABLE_METRICS_PUSH_CONFIG, "false");
    p.put(ProducerConfig.KEY_SERIALIZER_CLASS_CONFIG, ByteArraySerializer.class.getName());
    p.put(ProducerConfig.VALUE_SERIALIZER_CLASS_CONFIG, ByteArraySerializer.class.getName());
    return new KafkaProducer<>(p);
  }

  static Map<Integer, TopicPartitionInfo> partitionsOf(Admin a, String topic) throws Exception {
    TopicDescription d = a.describeTopics(List.of(topic)).allTopicNames().get().get(topic);
    Map<Integer, TopicPartitionInfo> out = new HashMap<>();
    for (TopicPartitionInfo p : d.partitions()) out.put(p.partition(), p);
    return out;
  }

  /* Waits until every partition of the topic has a leader; its partitions. */
  static Map<Integer, TopicPartitionInfo> led(Admin a, String topic, int count) throws Exception {
    long deadline = System.currentTimeMillis() + 60000;
    while (true) {
      try {
        Map<Integer, TopicPartitionInfo> ps = partitionsOf(a, topic);
        if (ps.size() >= count && ps.values().stream().allMatch(p -> p.leader() != null && !p.leader().isEmpty()))
          return ps;
      } catch (ExecutionException e) {
        if (System.currentTimeMillis() > deadline) throw e;
      }
      if (System.currentTimeMillis() > deadline) throw new TimeoutException("no leaders for " + topic);
      Thread.sleep(50);
    }
  }

  static String create(String[] w) throws Exception {
    Admin a = admin(w[2]);
    int count = Integer.parseInt(w[4]);
    NewTopic t;
    if (w.length > 5) {
      Map<Integer, List<Integer>> replicas = new HashMap<>();
      String[] per = w[5].split(",");
      for (int p = 0; p < per.length; p++)
        replicas.put(p, Arrays.stream(per[p].split(":")).map(Integer::valueOf).collect(Collectors.toList()));
      t = new NewTopic(w[3], replicas);
    } else {
      t = new NewTopic(w[3], Optional.of(count), Optional.empty());
    }
    a.createTopics(List.of(t)).all().get();
    led(a, w[3], count);
    return "";
  }

  static String produce(String[] w) throws Exception {
    int partition = Integer.parseInt(w[4]), count = Integer.parseInt(w[5]);
    KafkaProducer<byte[], byte[]> p = producer(w[2]);
    try {
      List<Future<RecordMetadata>> sent = new ArrayList<>();
      for (int i = 0; i < count; i++)
        sent.add(p.send(new ProducerRecord<>(w[3], partition, null, ("v" + i).getBytes(StandardCharsets.UTF_8))));
      for (Future<RecordMetadata> f : sent) f.get(120, TimeUnit.SECONDS);
    } finally {
      p.close(Duration.ofSeconds(5));
    }
    return "";
  }

  /* The coordinator of a group is the leader of the offsets partition its
   * name hashes to: the first "<prefix>-<n>" whose partition that node leads
   * (as its preferred replica, so that it stays there). */
  static String groupOn(String[] w) throws Exception {
    Admin a = admin(w[2]);
    int node = Integer.parseInt(w[4]);
    // Asking for a group's offsets makes the offsets topic exist.
    a.listConsumerGroupOffsets(w[3] + "-probe").partitionsToOffsetAndMetadata().get(60, TimeUnit.SECONDS);
    Map<Integer, TopicPartitionInfo> ps = led(a, "__consumer_offsets", 1);
    for (int n = 0; n < 100000; n++) {
      String g = w[3] + "-" + n;
      TopicPartitionInfo p = ps.get(Utils.abs(g.hashCode()) % ps.size());
      if (p.leader().id() == node && !p.replicas().isEmpty() && p.replicas().get(0).id() == node) return g;
    }
    throw new IllegalStateException("node " + node + " leads no offsets partition");
  }

  static void memberCommand(String id, String verb, String[] w) {
    Member m = members.get(w[2]);
    if (m == null) {
      emit("done " + id + " error no member " + w[2]);
      return;
    }
    m.commands.add(() -> {
      try {
        switch (verb) {
          case "subscribe" -> {
            m.consumer.subscribe(Arrays.asList(w[3].split(",")), m);
            m.active = true;
          }
          case "pattern" -> {
            m.consumer.subscribe(Pattern.compile(w[3]), m);
            m.active = true;
          }
          case "assign" -> {
            m.consumer.assign(parseTps(w[3]));
            m.active = true;
            m.reportOwnership();
          }
          case "commit" -> m.commitOf(m.consumer.assignment(), false);
          case "close" -> m.close();
          default -> throw new IllegalArgumentException("unknown command " + verb);
        }
        emit("done " + id + " ok");
      } catch (Exception e) {
        emit("done " + id + " error " + oneLine(e));
      }
    });
  }

  interface Tool {
    String run(String[] w) throws Exception;
  }

  static void toolCommand(String id, Tool tool, String[] w) {
    tools.submit(() -> {
      try {
        String result = tool.run(w);
        emit("done " + id + " ok" + (result.isEmpty() ? "" : " " + result));
      } catch (Exception e) {
        emit("done " + id + " error " + oneLine(e));
      }
    });
  }

  public static void main(String[] args) throws Exception {
    proto = new PrintStream(new FileOutputStream(FileDescriptor.out), true, StandardCharsets.UTF_8);
    System.setOut(System.err);
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    for (String line; (line = in.readLine()) != null;) {
      String[] w = line.trim().split(" +");
      if (w.length < 2) continue;
      String id = w[0], verb = w[1];
      try {
        switch (verb) {
          case "new" -> {
            Properties p = new Properties();
            for (int i = 3; i < w.length; i++) {
              int eq = w[i].indexOf('=');
              p.put(w[i].substring(0, eq), w[i].substring(eq + 1));
            }
            Member m = new Member(w[2], p);
            if (members.putIfAbsent(w[2], m) != null) throw new IllegalArgumentException("member exists: " + w[2]);
            Thread t = new Thread(m, "member-" + w[2]);
            t.setDaemon(true);
            t.start();
            emit("done " + id + " ok");
          }
          case "subscribe", "pattern", "assign", "commit", "close" -> memberCommand(id, verb, w);
          case "create" -> toolCommand(id, ConsumerScenario::create, w);
          case "delete" -> toolCommand(id, x -> {
            admin(x[2]).deleteTopics(List.of(x[3])).all().get();
            return "";
          }, w);
          case "produce" -> toolCommand(id, ConsumerScenario::produce, w);
          case "group-on" -> toolCommand(id, ConsumerScenario::groupOn, w);
          default -> emit("done " + id + " error unknown command " + verb);
        }
      } catch (Exception e) {
        emit("done " + id + " error " + oneLine(e));
      }
    }
    // The caller closed our input: the run is over.
    Runtime.getRuntime().halt(0);
  }
}
