// peer-set: kafka
//
// The consumer protocol of kafka-clients as a peer of the client library's
// assignor tests: the member metadata (ConsumerProtocolSubscription) and
// member assignment (ConsumerProtocolAssignment) records through their
// generated classes and JSON converters, and Kafka's own range, round-robin
// and cooperative-sticky assignors run over a group given as JSON.
//   java AssignorPeer <command file>
// Each line of the file is one command; each answer is one line, then a line
// "END". Hex is lower case. A failure answers "error <exception>".
//   sub2json VERSION HEX    a member metadata record read as Kafka does, as JSON
//                           (bytes left after it answer "error trailing N")
//   json2sub VERSION JSON   the member metadata record Kafka writes from the JSON
//   asg2json VERSION HEX    the same for a member assignment record
//   json2asg VERSION JSON
//   assign NAME GROUP       runs Kafka's assignor NAME ("range", "roundrobin",
//                           "cooperative-sticky") over GROUP and answers
//                           {"member": [["topic", partition], ...], ...}
//                           with each member's partitions sorted
// GROUP is {"topics": [{"name": T, "partitions": N, "racks": [[rack, ...], ...]}],
//           "members": [{"id": M, "instance": I|null, "rack": R|null,
//                        "topics": [T, ...], "owned": [[T, P], ...], "generation": G}]}
import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;
import com.fasterxml.jackson.databind.node.ArrayNode;
import com.fasterxml.jackson.databind.node.ObjectNode;
import java.io.BufferedReader;
import java.io.FileReader;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.TreeMap;
import org.apache.kafka.clients.consumer.ConsumerPartitionAssignor;
import org.apache.kafka.clients.consumer.CooperativeStickyAssignor;
import org.apache.kafka.clients.consumer.RangeAssignor;
import org.apache.kafka.clients.consumer.RoundRobinAssignor;
import org.apache.kafka.common.Cluster;
import org.apache.kafka.common.Node;
import org.apache.kafka.common.PartitionInfo;
import org.apache.kafka.common.TopicPartition;
import org.apache.kafka.common.message.ConsumerProtocolAssignment;
import org.apache.kafka.common.message.ConsumerProtocolAssignmentJsonConverter;
import org.apache.kafka.common.message.ConsumerProtocolSubscription;
import org.apache.kafka.common.message.ConsumerProtocolSubscriptionJsonConverter;
import org.apache.kafka.common.protocol.ByteBufferAccessor;
import org.apache.kafka.common.protocol.Message;
import org.apache.kafka.common.protocol.MessageUtil;

public class AssignorPeer {
  static final HexFormat HEX = HexFormat.of();
  static final ObjectMapper JSON = new ObjectMapper();

  static byte[] bytes(Message m, short v) {
    ByteBuffer b = MessageUtil.toByteBufferAccessor(m, v).buffer().duplicate();
    if (b.position() > 0) b.flip();
    byte[] a = new byte[b.remaining()];
    b.get(a);
    return a;
  }

  static String sub2json(short v, byte[] body) throws Exception {
    ByteBuffer b = ByteBuffer.wrap(body);
    ConsumerProtocolSubscription m = new ConsumerProtocolSubscription(new ByteBufferAccessor(b), v);
    if (b.remaining() != 0) return "error trailing " + b.remaining();
    return JSON.writeValueAsString(ConsumerProtocolSubscriptionJsonConverter.write(m, v));
  }

  static String asg2json(short v, byte[] body) throws Exception {
    ByteBuffer b = ByteBuffer.wrap(body);
    ConsumerProtocolAssignment m = new ConsumerProtocolAssignment(new ByteBufferAccessor(b), v);
    if (b.remaining() != 0) return "error trailing " + b.remaining();
    return JSON.writeValueAsString(ConsumerProtocolAssignmentJsonConverter.write(m, v));
  }

  static ConsumerPartitionAssignor assignor(String name) {
    switch (name) {
      case "range":
        return new RangeAssignor();
      case "roundrobin":
        return new RoundRobinAssignor();
      case "cooperative-sticky":
        return new CooperativeStickyAssignor();
      default:
        throw new IllegalArgumentException("unknown assignor " + name);
    }
  }

  static String assign(String name, JsonNode group) throws Exception {
    // One node per rack (ids from 1), node 0 without a rack for partitions
    // that carry no rack data.
    java.util.TreeSet<String> rackNames = new java.util.TreeSet<>();
    Node plain = new Node(0, "h0", 9092);
    for (JsonNode t : group.get("topics")) {
      if (!t.has("racks")) continue;
      for (JsonNode racks : t.get("racks"))
        for (JsonNode r : racks) rackNames.add(r.asText());
    }
    Map<String, Node> rackNodes = new TreeMap<>();
    int id = 1;
    for (String r : rackNames) {
      rackNodes.put(r, new Node(id, "h" + id, 9092, r));
      id++;
    }
    List<Node> nodes = new ArrayList<>(rackNodes.values());
    nodes.add(plain);
    List<PartitionInfo> parts = new ArrayList<>();
    for (JsonNode t : group.get("topics")) {
      String topic = t.get("name").asText();
      int n = t.get("partitions").asInt();
      for (int p = 0; p < n; p++) {
        List<Node> replicas = new ArrayList<>();
        if (t.has("racks") && p < t.get("racks").size())
          for (JsonNode r : t.get("racks").get(p)) replicas.add(rackNodes.get(r.asText()));
        if (replicas.isEmpty()) replicas.add(plain);
        Node[] arr = replicas.toArray(new Node[0]);
        parts.add(new PartitionInfo(topic, p, arr[0], arr, arr));
      }
    }
    Cluster cluster = new Cluster("c", nodes, parts, Collections.emptySet(), Collections.emptySet());

    Map<String, ConsumerPartitionAssignor.Subscription> subs = new HashMap<>();
    for (JsonNode m : group.get("members")) {
      List<String> topics = new ArrayList<>();
      for (JsonNode t : m.get("topics")) topics.add(t.asText());
      List<TopicPartition> owned = new ArrayList<>();
      if (m.has("owned"))
        for (JsonNode o : m.get("owned")) owned.add(new TopicPartition(o.get(0).asText(), o.get(1).asInt()));
      Optional<Integer> generation =
          m.has("generation") && m.get("generation").asInt() >= 0 ? Optional.of(m.get("generation").asInt()) : Optional.empty();
      Optional<String> rack = m.hasNonNull("rack") ? Optional.of(m.get("rack").asText()) : Optional.empty();
      ConsumerPartitionAssignor.Subscription s =
          new ConsumerPartitionAssignor.Subscription(topics, null, owned, generation.orElse(-1), rack);
      if (m.hasNonNull("instance")) s.setGroupInstanceId(Optional.of(m.get("instance").asText()));
      subs.put(m.get("id").asText(), s);
    }
    ConsumerPartitionAssignor.GroupAssignment ga =
        assignor(name).assign(cluster, new ConsumerPartitionAssignor.GroupSubscription(subs));
    ObjectNode out = JSON.createObjectNode();
    for (String member : new TreeMap<>(ga.groupAssignment()).keySet()) {
      List<TopicPartition> l = new ArrayList<>(ga.groupAssignment().get(member).partitions());
      l.sort((a, b) -> a.topic().equals(b.topic()) ? Integer.compare(a.partition(), b.partition()) : a.topic().compareTo(b.topic()));
      ArrayNode arr = out.putArray(member);
      for (TopicPartition tp : l) arr.addArray().add(tp.topic()).add(tp.partition());
    }
    return JSON.writeValueAsString(out);
  }

  static String run(String line) throws Exception {
    String[] a = line.split(" ", 3);
    switch (a[0]) {
      case "sub2json":
        return sub2json(Short.parseShort(a[1]), HEX.parseHex(a.length > 2 ? a[2] : ""));
      case "asg2json":
        return asg2json(Short.parseShort(a[1]), HEX.parseHex(a.length > 2 ? a[2] : ""));
      case "json2sub": {
        short v = Short.parseShort(a[1]);
        return HEX.formatHex(bytes(ConsumerProtocolSubscriptionJsonConverter.read(JSON.readTree(a[2]), v), v));
      }
      case "json2asg": {
        short v = Short.parseShort(a[1]);
        return HEX.formatHex(bytes(ConsumerProtocolAssignmentJsonConverter.read(JSON.readTree(a[2]), v), v));
      }
      case "assign":
        return assign(a[1], JSON.readTree(a[2]));
      default:
        return "error unknown command " + a[0];
    }
  }

  public static void main(String[] args) throws Exception {
    try (BufferedReader r = new BufferedReader(new FileReader(args[0]))) {
      String line;
      while ((line = r.readLine()) != null) {
        if (line.isEmpty()) continue;
        String answer;
        try {
          answer = run(line);
        } catch (Throwable e) {
          answer = "error " + e.toString().replace('\n', ' ');
        }
        System.out.println(answer);
        System.out.println("END");
      }
    }
  }
}
