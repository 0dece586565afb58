// peer-set: kafka
//
// The schema oracle of the client library's tests: request and response
// bodies turned into JSON and back by kafka-clients' generated message
// classes and their JSON converters, for any ApiKey and version they hold.
//   java KafkaSchema <command file>
// Each line of the file is one command; each answer is one line, then a line
// "END". Hex is lower case. A failure answers "error <exception>".
//   req2json KEY VERSION BODY_HEX     a request body read as Kafka does, as JSON;
//                                     bytes left after the body answer "error trailing N"
//   resp2json KEY VERSION BODY_HEX    the same for a response body
//   json2req KEY VERSION JSON         the request body Kafka writes from the JSON
//   json2resp KEY VERSION JSON        the response body Kafka writes from the JSON
//   versions KEY                      "LOWEST HIGHEST" of the versions Kafka holds
// JSON is one line; fields missing from it take their schema defaults.
import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;
import java.io.BufferedReader;
import java.io.FileReader;
import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.util.HexFormat;
import org.apache.kafka.common.message.ApiMessageType;
import org.apache.kafka.common.protocol.ApiMessage;
import org.apache.kafka.common.protocol.ByteBufferAccessor;
import org.apache.kafka.common.protocol.MessageUtil;

public class KafkaSchema {
  static final HexFormat HEX = HexFormat.of();
  static final ObjectMapper JSON = new ObjectMapper();

  static Class<?> converter(ApiMessage m) throws Exception {
    return Class.forName(m.getClass().getName() + "JsonConverter");
  }

  static ApiMessage message(ApiMessageType t, boolean request) {
    return request ? t.newRequest() : t.newResponse();
  }

  static String toJson(ApiMessageType t, boolean request, short v, byte[] body) throws Exception {
    ApiMessage m = message(t, request);
    ByteBuffer b = ByteBuffer.wrap(body);
    m.read(new ByteBufferAccessor(b), v);
    if (b.remaining() != 0) return "error trailing " + b.remaining();
    Method w = converter(m).getMethod("write", m.getClass(), short.class);
    return JSON.writeValueAsString((JsonNode) w.invoke(null, m, v));
  }

  static String fromJson(ApiMessageType t, boolean request, short v, String json) throws Exception {
    ApiMessage m = message(t, request);
    Method r = converter(m).getMethod("read", JsonNode.class, short.class);
    ApiMessage d = (ApiMessage) r.invoke(null, JSON.readTree(json), v);
    ByteBuffer b = MessageUtil.toByteBufferAccessor(d, v).buffer().duplicate();
    if (b.position() > 0) b.flip();
    byte[] a = new byte[b.remaining()];
    b.get(a);
    return HEX.formatHex(a);
  }

  static String run(String[] a) throws Exception {
    ApiMessageType t = ApiMessageType.fromApiKey(Short.parseShort(a[1]));
    if (a[0].equals("versions")) return t.lowestSupportedVersion() + " " + t.highestSupportedVersion(true);
    short v = Short.parseShort(a[2]);
    String arg = a.length > 3 ? a[3] : "";
    switch (a[0]) {
      case "req2json": return toJson(t, true, v, HEX.parseHex(arg));
      case "resp2json": return toJson(t, false, v, HEX.parseHex(arg));
      case "json2req": return fromJson(t, true, v, arg);
      case "json2resp": return fromJson(t, false, v, arg);
      default: throw new IllegalArgumentException("unknown command " + a[0]);
    }
  }

  public static void main(String[] args) throws Exception {
    try (BufferedReader in = new BufferedReader(new FileReader(args[0]))) {
      for (String line; (line = in.readLine()) != null;) {
        if (line.isBlank()) continue;
        String[] a = line.split(" ", 4);
        String out;
        try {
          out = run(a);
        } catch (java.lang.reflect.InvocationTargetException e) {
          out = "error " + e.getCause();
        } catch (Exception e) {
          out = "error " + e;
        }
        System.out.println(out.replace('\n', ' '));
        System.out.println("END");
      }
    }
  }
}
