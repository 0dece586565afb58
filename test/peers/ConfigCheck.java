// peer-set: kafka
// peer-set: kafka39
//
// Checks a broker or KRaft controller properties file the way Kafka reads it,
// without starting a broker (the platform's plug-in classes are not here):
//   java ConfigCheck <file> [key=value ...]
// Every "${file:path:key}" becomes a fixture value (a "sasl.jaas.config" made
// of one reference becomes a valid login line); "config.providers*" goes. Then
//   (a) kafka.server.KafkaConfig is constructed (types and cross-key rules),
//   (b) keys the broker's ConfigDef lacks, once "listener.name.<l>." and a
//       mechanism prefix are stripped, are reported unless a platform prefix
//       or a listed key allows them,
//   (c) every "...sasl.jaas.config" is parsed by Kafka's JaasConfig.
// Prints one "finding: ..." line per problem and exits with 1 when there is one.
// Compiled against both the 4.x and the 3.9 line, so it calls through
// reflection where their interfaces differ.

import java.io.FileReader;
import java.io.Reader;
import java.lang.reflect.InvocationTargetException;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.apache.kafka.common.config.ConfigDef;

public class ConfigCheck {
  // Keys under these prefixes belong to the platform's plug-ins, each with the
  // reason Kafka's ConfigDef does not know them.
  static final Map<String, String> PLATFORM_PREFIXES = Map.of(
      "ostrel.", "the platform's authorizer, Tollan, metrics reporter, balancer, telemetry and OIDC plug-ins",
      "kafka.rest.", "the embedded REST API, started by the platform's broker image",
      "ldap.", "the LDAP group and user search of the platform's authorizer",
      "password.encoder.", "ZooKeeper-mode secret encoding; unknown to the ConfigDef of the 4.x line");
  // Keys the platform writes that Kafka's broker ConfigDef does not define,
  // each with the reason it is there.
  static final Map<String, String> ALLOWED = Map.of(
      "super.users", "read by the authorizer, not by the broker's ConfigDef",
      "sasl.mechanism", "per-listener: read by the platform's login modules of that listener",
      "sasl.jaas.config", "per-listener (after its mechanism prefix): the listener's JAAS entry",
      "sasl.oauthbearer.sub.claim.name", "per-listener: read by the OAuth validator of that listener",
      "sasl.oauthbearer.groups.claim.name", "per-listener: read by the platform's OAuth principal builder",
      "ldap.java.naming.security.protocol", "per-listener: the LDAP callback handler's connection");

  static final Pattern REF = Pattern.compile("\\$\\{file:([^:}]*):([^}]*)\\}");
  static final Pattern LISTENER = Pattern.compile("^listener\\.name\\.([^.]+)\\.(.*)$");
  static final String[] MECHANISMS = {"plain.", "oauthbearer.", "scram-sha-256.", "scram-sha-512.", "gssapi."};
  static final String LOGIN =
      "org.apache.kafka.common.security.plain.PlainLoginModule required username=\"fixture\" password=\"fixture\";";

  static String fixture(String key) {
    switch (key) {
      case "jksPassword": return "fixture-store-password";
      case "username": return "fixture-user";
      case "password": return "fixture-password";
      default: return "fixture-" + key;
    }
  }

  public static void main(String[] args) throws Exception {
    Properties props = new Properties();
    try (Reader r = new FileReader(args[0])) {
      props.load(r);
    }
    for (int i = 1; i < args.length; i++) {
      int eq = args[i].indexOf('=');
      props.setProperty(args[i].substring(0, eq), args[i].substring(eq + 1));
    }
    List<String> findings = new ArrayList<>();
    Properties resolved = new Properties();
    for (String key : new TreeSet<>(props.stringPropertyNames())) {
      if (key.startsWith("config.providers")) continue;
      String value = props.getProperty(key);
      if (key.endsWith("sasl.jaas.config") && REF.matcher(value).matches()) {
        value = LOGIN;
      } else {
        Matcher m = REF.matcher(value);
        StringBuilder sb = new StringBuilder();
        while (m.find()) m.appendReplacement(sb, Matcher.quoteReplacement(fixture(m.group(2))));
        m.appendTail(sb);
        value = sb.toString();
      }
      if (value.contains("${")) findings.add("unresolved reference in " + key);
      resolved.setProperty(key, value);
    }

    // (a) the broker's own reading of the file.
    try {
      Class<?> c = Class.forName("kafka.server.KafkaConfig");
      c.getConstructor(Map.class, boolean.class).newInstance(resolved, false);
    } catch (InvocationTargetException e) {
      findings.add("KafkaConfig: " + e.getCause());
    }

    // (b) keys Kafka does not know.
    ConfigDef def = (ConfigDef) Class.forName("kafka.server.KafkaConfig").getMethod("configDef").invoke(null);
    Set<String> names = def.names();
    for (String key : new TreeSet<>(resolved.stringPropertyNames())) {
      String k = key;
      Matcher l = LISTENER.matcher(k);
      if (l.matches()) {
        k = l.group(2);
        for (String mech : MECHANISMS) {
          if (k.startsWith(mech)) {
            k = k.substring(mech.length());
            break;
          }
        }
      }
      if (names.contains(k) || ALLOWED.containsKey(k)) continue;
      boolean platform = false;
      for (String p : PLATFORM_PREFIXES.keySet()) platform |= k.startsWith(p);
      if (!platform) findings.add("unknown key " + key);
    }

    // (c) every JAAS entry.
    // Package-private in the 4.x line: reached through reflection.
    var jaas = Class.forName("org.apache.kafka.common.security.JaasConfig")
        .getDeclaredConstructor(String.class, String.class);
    jaas.setAccessible(true);
    for (String key : resolved.stringPropertyNames()) {
      if (!key.endsWith("sasl.jaas.config")) continue;
      try {
        jaas.newInstance("KafkaServer", resolved.getProperty(key));
      } catch (InvocationTargetException e) {
        findings.add("JAAS of " + key + ": " + e.getCause().getMessage());
      }
    }

    for (String f : findings) System.out.println("finding: " + f);
    System.out.println("checked " + resolved.size() + " keys, " + findings.size() + " findings");
    System.exit(findings.isEmpty() ? 0 : 1);
  }
}
