// peer-set: kafka
//
// Kafka's own view of wire bytes, for the client library's tests: request
// bodies serialized by Kafka's generated message classes, record data read
// back by Kafka's record classes, and the Java producer's key partitioning.
//   java KafkaWire <command file>
// Each line of the file is one command; each answer is one or more lines,
// then a line "END". Hex is lower case; "-" stands for null.
//   metadata VERSION TOPICS|-|"" AUTO_CREATE CLUSTER_OPS TOPIC_OPS
//       TOPICS is a comma-separated list; "-" asks for all topics (null);
//       prints the request body.
//   initpid VERSION TXNID|- TIMEOUT_MS PRODUCER_ID EPOCH      prints the request body
//   produce VERSION ACKS TIMEOUT_MS TXNID|- TOPIC PARTITION RECORDS_HEX
//                                                            prints the request body
//   parse-produce VERSION BODY_HEX
//       reads a Produce request body as Kafka does; prints the body written
//       back from what was read, then "acks=.. timeout=.. txn=.. topic=.. partition=..",
//       then the batches of its records as below
//   batches RECORDS_HEX
//       one line per batch: "batch base=.. last=.. magic=.. valid=.. codec=.. pid=.. epoch=.. seq=..
//       txn=.. ctrl=.. tstype=.. maxts=.." and one per record:
//       "record off=.. ts=.. seq=.. key=HEX|- value=HEX|- headers=NAME:HEX|-,..."
//   partition PARTITIONS KEY_HEX                             prints the partition
//   consume BOOTSTRAP TOPIC COUNT TIMEOUT_MS
//       reads the topic from the beginning with Kafka's consumer (read_committed)
//       until COUNT records or the time-out; one line per record in the order
//       received: "rec PARTITION OFFSET TIMESTAMP TSTYPE KEY VALUE HEADERS"
import java.io.BufferedReader;
import java.io.FileReader;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import org.apache.kafka.clients.producer.internals.BuiltInPartitioner;
import org.apache.kafka.common.header.Header;
import org.apache.kafka.common.message.InitProducerIdRequestData;
import org.apache.kafka.common.message.MetadataRequestData;
import org.apache.kafka.common.message.ProduceRequestData;
import org.apache.kafka.common.protocol.ByteBufferAccessor;
import org.apache.kafka.common.protocol.Message;
import org.apache.kafka.common.protocol.MessageUtil;
import org.apache.kafka.common.record.internal.MemoryRecords;
import org.apache.kafka.common.record.internal.Record;
import org.apache.kafka.common.record.internal.RecordBatch;

public class KafkaWire {
  static final HexFormat HEX = HexFormat.of();

  static String hex(ByteBuffer b) {
    if (b == null) return "-";
    byte[] a = new byte[b.remaining()];
    b.duplicate().get(a);
    return HEX.formatHex(a);
  }

  static String body(Message m, short version) {
    ByteBufferAccessor acc = MessageUtil.toByteBufferAccessor(m, version);
    ByteBuffer b = acc.buffer().duplicate();
    if (b.position() > 0) b.flip(); /* written, not yet flipped */
    return hex(b);
  }

  static byte[] bytes(String h) { return h.equals("-") ? new byte[0] : HEX.parseHex(h); }

  static String nullable(String s) { return s.equals("-") ? null : s; }

  static void run(String[] a) {
    switch (a[0]) {
      case "metadata": {
        short v = Short.parseShort(a[1]);
        MetadataRequestData d = new MetadataRequestData();
        if (a[2].equals("-")) {
          d.setTopics(null);
        } else {
          List<MetadataRequestData.MetadataRequestTopic> ts = new ArrayList<>();
          for (String t : a[2].split(",")) {
            if (!t.isEmpty()) ts.add(new MetadataRequestData.MetadataRequestTopic().setName(t));
          }
          d.setTopics(ts);
        }
        d.setAllowAutoTopicCreation(Boolean.parseBoolean(a[3]));
        d.setIncludeClusterAuthorizedOperations(Boolean.parseBoolean(a[4]));
        d.setIncludeTopicAuthorizedOperations(Boolean.parseBoolean(a[5]));
        System.out.println(body(d, v));
        break;
      }
      case "initpid": {
        short v = Short.parseShort(a[1]);
        InitProducerIdRequestData d = new InitProducerIdRequestData()
            .setTransactionalId(nullable(a[2]))
            .setTransactionTimeoutMs(Integer.parseInt(a[3]))
            .setProducerId(Long.parseLong(a[4]))
            .setProducerEpoch(Short.parseShort(a[5]));
        System.out.println(body(d, v));
        break;
      }
      case "produce": {
        short v = Short.parseShort(a[1]);
        ProduceRequestData.PartitionProduceData p = new ProduceRequestData.PartitionProduceData()
            .setIndex(Integer.parseInt(a[6]))
            .setRecords(MemoryRecords.readableRecords(ByteBuffer.wrap(bytes(a[7]))));
        ProduceRequestData.TopicProduceDataCollection topics = new ProduceRequestData.TopicProduceDataCollection();
        topics.add(new ProduceRequestData.TopicProduceData().setName(a[5]).setPartitionData(List.of(p)));
        ProduceRequestData d = new ProduceRequestData()
            .setAcks(Short.parseShort(a[2]))
            .setTimeoutMs(Integer.parseInt(a[3]))
            .setTransactionalId(nullable(a[4]))
            .setTopicData(topics);
        System.out.println(body(d, v));
        break;
      }
      case "parse-produce": {
        short v = Short.parseShort(a[1]);
        ProduceRequestData d = new ProduceRequestData(new ByteBufferAccessor(ByteBuffer.wrap(bytes(a[2]))), v);
        System.out.println(body(d, v));
        for (ProduceRequestData.TopicProduceData t : d.topicData()) {
          for (ProduceRequestData.PartitionProduceData pd : t.partitionData()) {
            System.out.println("acks=" + d.acks() + " timeout=" + d.timeoutMs() + " txn="
                + (d.transactionalId() == null ? "-" : d.transactionalId()) + " topic=" + t.name()
                + " partition=" + pd.index());
            printBatches((MemoryRecords) pd.records());
          }
        }
        break;
      }
      case "batches": {
        printBatches(MemoryRecords.readableRecords(ByteBuffer.wrap(bytes(a[1]))));
        break;
      }
      case "consume": {
        java.util.Properties props = new java.util.Properties();
        props.put("bootstrap.servers", a[1]);
        props.put("isolation.level", "read_committed");
        props.put("key.deserializer", "org.apache.kafka.common.serialization.ByteArrayDeserializer");
        props.put("value.deserializer", "org.apache.kafka.common.serialization.ByteArrayDeserializer");
        try (org.apache.kafka.clients.consumer.KafkaConsumer<byte[], byte[]> c =
                 new org.apache.kafka.clients.consumer.KafkaConsumer<>(props)) {
          List<org.apache.kafka.common.TopicPartition> tps = new ArrayList<>();
          for (org.apache.kafka.common.PartitionInfo pi : c.partitionsFor(a[2]))
            tps.add(new org.apache.kafka.common.TopicPartition(a[2], pi.partition()));
          c.assign(tps);
          c.seekToBeginning(tps);
          int want = Integer.parseInt(a[3]), got = 0;
          long deadline = System.currentTimeMillis() + Long.parseLong(a[4]);
          while (got < want && System.currentTimeMillis() < deadline) {
            for (org.apache.kafka.clients.consumer.ConsumerRecord<byte[], byte[]> r :
                 c.poll(java.time.Duration.ofMillis(200))) {
              StringBuilder hs = new StringBuilder();
              for (Header h : r.headers()) {
                if (hs.length() > 0) hs.append(',');
                hs.append(h.key()).append(':').append(h.value() == null ? "-" : HEX.formatHex(h.value()));
              }
              System.out.println("rec " + r.partition() + " " + r.offset() + " " + r.timestamp() + " "
                  + r.timestampType() + " " + (r.key() == null ? "-" : "k" + HEX.formatHex(r.key())) + " "
                  + (r.value() == null ? "-" : "v" + HEX.formatHex(r.value())) + " " + (hs.length() == 0 ? "-" : hs));
              got++;
            }
          }
        }
        break;
      }
      case "partition":
        System.out.println(BuiltInPartitioner.partitionForKey(bytes(a[2]), Integer.parseInt(a[1])));
        break;
      default:
        throw new IllegalArgumentException("unknown command " + a[0]);
    }
  }

  static void printBatches(MemoryRecords recs) {
    for (RecordBatch b : recs.batches()) {
      System.out.println("batch base=" + b.baseOffset() + " last=" + b.lastOffset() + " magic=" + b.magic()
          + " valid=" + b.isValid() + " codec=" + b.compressionType().name + " pid=" + b.producerId()
          + " epoch=" + b.producerEpoch() + " seq=" + b.baseSequence() + " txn=" + b.isTransactional()
          + " ctrl=" + b.isControlBatch() + " tstype=" + b.timestampType() + " maxts=" + b.maxTimestamp());
      for (Record r : b) {
        StringBuilder hs = new StringBuilder();
        for (Header h : r.headers()) {
          if (hs.length() > 0) hs.append(',');
          hs.append(h.key()).append(':').append(h.value() == null ? "-" : HEX.formatHex(h.value()));
        }
        System.out.println("record off=" + r.offset() + " ts=" + r.timestamp() + " seq=" + r.sequence()
            + " key=" + (r.hasKey() ? hex(r.key()) : "-") + " value=" + (r.hasValue() ? hex(r.value()) : "-")
            + " headers=" + (hs.length() == 0 ? "-" : hs));
      }
    }
  }

  public static void main(String[] args) throws Exception {
    try (BufferedReader in = new BufferedReader(new FileReader(args[0]))) {
      for (String line; (line = in.readLine()) != null;) {
        if (line.isBlank()) continue;
        String[] a = line.split(" ", -1);
        try {
          run(a);
        } catch (Exception e) {
          System.out.println("error " + e);
        }
        System.out.println("END");
      }
    }
  }
}
