// peer-set: kafka
//
// Checks the configuration files of the application components with Apache
// Kafka's own parsers:
//
//   java AppConfigCheck (connect <file> | jaas <file> | jaasfile <file> <entry>)...
//
// Every properties file is loaded with java.util.Properties, its file
// references ${file:<path>:<key>} are replaced by fixture values by key and
// the file provider settings dropped. Then
//   connect   constructs DistributedConfig on the file and ProducerConfig,
//             ConsumerConfig and AdminClientConfig on its "producer.",
//             "consumer." and "admin." blocks (prefix stripped);
//   jaas      (and connect) parses every "...sasl.jaas.config" value as
//             the clients do (JaasContext over JaasConfig);
//   jaasfile  reads a JAAS login file and requires the named entry.
// Class names the stock classpath does not have (the platform's own classes)
// are swapped for a stock class of the same role and listed. Prints one line
// per finding and "ok <file>" per file that passes; exits 1 on any finding.

import java.io.File;
import java.io.FileInputStream;
import java.io.InputStreamReader;
import java.io.Reader;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.TreeMap;
import java.util.function.Function;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.security.auth.login.AppConfigurationEntry;
import javax.security.auth.login.Configuration;

import org.apache.kafka.clients.admin.AdminClientConfig;
import org.apache.kafka.clients.consumer.ConsumerConfig;
import org.apache.kafka.clients.producer.ProducerConfig;
import org.apache.kafka.common.config.SaslConfigs;
import org.apache.kafka.common.config.types.Password;
import org.apache.kafka.common.security.JaasContext;
import org.apache.kafka.connect.runtime.distributed.DistributedConfig;

public class AppConfigCheck {
  private static final Pattern FILE_REF = Pattern.compile("\\$\\{file:([^:}]*):([^}]*)\\}");

  // Fixture values of the mounted files, by key.
  private static final Map<String, String> FIXTURES = new HashMap<>();

  static {
    FIXTURES.put("username", "user");
    FIXTURES.put("password", "secret");
    FIXTURES.put("clientId", "client");
    FIXTURES.put("clientSecret", "client-secret");
    FIXTURES.put("jksPassword", "changeit");
    FIXTURES.put("oldPassword", "old-secret");
    FIXTURES.put("api.key", "key");
    FIXTURES.put("api.secret", "api-secret");
    FIXTURES.put("proxy.url", "http://proxy:3128");
    FIXTURES.put("proxy.username", "proxy-user");
    FIXTURES.put("proxy.password", "proxy-secret");
    FIXTURES.put("version", "0.0.0");
    FIXTURES.put(
        "sasl.jaas.config",
        "org.apache.kafka.common.security.plain.PlainLoginModule required username=\"u\" password=\"p\";");
  }

  // Stock stand-ins of class names that are not on the classpath, by role.
  private static String standIn(String key, String value) {
    if (key.endsWith("converter")) return "org.apache.kafka.connect.json.JsonConverter";
    if (key.endsWith("sasl.login.callback.handler.class"))
      return "org.apache.kafka.common.security.oauthbearer.OAuthBearerLoginCallbackHandler";
    return null;
  }

  private static boolean onClasspath(String name) {
    try {
      Class.forName(name, false, AppConfigCheck.class.getClassLoader());
      return true;
    } catch (ClassNotFoundException e) {
      return false;
    }
  }

  private final List<String> findings = new ArrayList<>();

  private void finding(String file, String text) {
    findings.add(file + ": " + text);
  }

  private Map<String, String> load(String file) throws Exception {
    Properties p = new Properties();
    try (Reader r = new InputStreamReader(new FileInputStream(file), StandardCharsets.UTF_8)) {
      p.load(r);
    }
    Map<String, String> out = new TreeMap<>();
    for (String key : p.stringPropertyNames()) {
      if (key.startsWith("config.providers")) continue;
      String value = p.getProperty(key);
      Matcher m = FILE_REF.matcher(value);
      StringBuilder sb = new StringBuilder();
      while (m.find()) {
        String fixture = FIXTURES.get(m.group(2));
        if (fixture == null) {
          finding(file, key + ": no fixture for the file key " + m.group(2));
          fixture = "";
        }
        m.appendReplacement(sb, Matcher.quoteReplacement(fixture));
      }
      m.appendTail(sb);
      value = sb.toString();
      if (value.contains("${")) finding(file, key + ": unresolved reference in " + value);
      String swap = standIn(key, value);
      if (swap != null && !onClasspath(value)) {
        System.out.println("swapped " + new File(file).getName() + " " + key + ": " + value + " -> " + swap);
        value = swap;
      }
      out.put(key, value);
    }
    return out;
  }

  private void checkJaas(String file, Map<String, String> props) {
    for (Map.Entry<String, String> e : props.entrySet()) {
      if (!e.getKey().endsWith("sasl.jaas.config")) continue;
      try {
        // Parses the value as Kafka's JaasConfig does, one login module.
        JaasContext.loadClientContext(Map.of(SaslConfigs.SASL_JAAS_CONFIG, new Password(e.getValue())));
      } catch (RuntimeException ex) {
        finding(file, e.getKey() + ": " + ex.getMessage());
      }
    }
  }

  private static Map<String, Object> block(Map<String, String> props, String prefix) {
    Map<String, Object> out = new HashMap<>();
    for (Map.Entry<String, String> e : props.entrySet())
      if (e.getKey().startsWith(prefix)) out.put(e.getKey().substring(prefix.length()), e.getValue());
    return out;
  }

  private void checkConnect(String file, Map<String, String> props) {
    try {
      new DistributedConfig(props);
    } catch (RuntimeException e) {
      finding(file, "DistributedConfig: " + e.getMessage());
    }
    String bytes = "org.apache.kafka.common.serialization.ByteArray";
    checkClient(file, "ProducerConfig", props, "producer.",
        Map.of(ProducerConfig.KEY_SERIALIZER_CLASS_CONFIG, bytes + "Serializer",
            ProducerConfig.VALUE_SERIALIZER_CLASS_CONFIG, bytes + "Serializer"),
        ProducerConfig::new);
    checkClient(file, "ConsumerConfig", props, "consumer.",
        Map.of(ConsumerConfig.KEY_DESERIALIZER_CLASS_CONFIG, bytes + "Deserializer",
            ConsumerConfig.VALUE_DESERIALIZER_CLASS_CONFIG, bytes + "Deserializer"),
        ConsumerConfig::new);
    checkClient(file, "AdminClientConfig", props, "admin.", Map.of(), AdminClientConfig::new);
  }

  // Constructs a client's configuration on the block of props under prefix
  // (prefix stripped) with extra settings added.
  private void checkClient(String file, String name, Map<String, String> props, String prefix,
      Map<String, Object> extra, Function<Map<String, Object>, ?> config) {
    try {
      Map<String, Object> settings = block(props, prefix);
      settings.putAll(extra);
      config.apply(settings);
    } catch (RuntimeException e) {
      finding(file, name + ": " + e.getMessage());
    }
  }

  private void checkJaasFile(String file, String entry) {
    try {
      URI uri = new File(file).toURI();
      Configuration c = Configuration.getInstance("JavaLoginConfig", new java.security.URIParameter(uri));
      AppConfigurationEntry[] entries = c.getAppConfigurationEntry(entry);
      if (entries == null || entries.length != 1) {
        finding(file, "entry " + entry + " has " + (entries == null ? 0 : entries.length) + " login modules");
      }
    } catch (Exception e) {
      finding(file, "JAAS file: " + e.getMessage());
    }
  }

  public static void main(String[] args) throws Exception {
    AppConfigCheck check = new AppConfigCheck();
    for (int i = 0; i < args.length; ) {
      String mode = args[i++];
      String file = args[i++];
      int before = check.findings.size();
      switch (mode) {
        case "connect": {
          Map<String, String> props = check.load(file);
          check.checkConnect(file, props);
          check.checkJaas(file, props);
          break;
        }
        case "jaas":
          check.checkJaas(file, check.load(file));
          break;
        case "jaasfile":
          check.checkJaasFile(file, args[i++]);
          break;
        default:
          throw new IllegalArgumentException("unknown mode " + mode);
      }
      if (check.findings.size() == before) System.out.println("ok " + file);
    }
    for (String f : check.findings) System.out.println("FINDING " + f);
    System.exit(check.findings.isEmpty() ? 0 : 1);
  }
}
