// peer-set: kafka
//
// Reads JAAS texts the way the platform's Java components do and prints what
// they see, so that tests can compare it with what the operator meant to
// write. One JVM serves a whole table: every stdin line is one case,
//
//   file <section,section,...> <base64 text>   Java's own JAAS file reader
//                                              (com.sun.security.auth.login.ConfigFile)
//   jaas - <base64 value>                      a Kafka client's sasl.jaas.config (JaasConfig)
//   properties - <base64 text>                 a properties file (read as a broker reads its
//                                              files), then its sasl.jaas.config as above
//   mapper <base64 rules> <base64 DN>          Kafka's SslPrincipalMapper
//
// and every case prints a block
//
//   case <n>
//   section <name>                      (file: each section asked for)
//   entry <login module> <flag>
//   option <base64 name> <base64 value>
//   principal <base64 name>             (mapper)
//   error <base64 message>              (the reader refused the text)
//   end
//
// with every text in base64 of its UTF-8 bytes.
import java.io.BufferedReader;
import java.io.ByteArrayInputStream;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Base64;
import java.util.Map;
import java.util.Properties;
import java.util.TreeMap;
import javax.security.auth.login.AppConfigurationEntry;
import javax.security.auth.login.Configuration;
import org.apache.kafka.common.config.types.Password;
import org.apache.kafka.common.security.JaasContext;
import org.apache.kafka.common.security.ssl.SslPrincipalMapper;

public class JaasProbe {
  static String b64(String s) {
    return Base64.getEncoder().encodeToString(s.getBytes(StandardCharsets.UTF_8));
  }

  static byte[] unb64(String s) {
    return Base64.getDecoder().decode(s);
  }

  static void printEntries(AppConfigurationEntry[] entries) {
    if (entries == null) return;
    for (AppConfigurationEntry e : entries) {
      System.out.println("entry " + e.getLoginModuleName() + " " + flag(e.getControlFlag()));
      Map<String, ?> sorted = new TreeMap<>(e.getOptions());
      for (Map.Entry<String, ?> o : sorted.entrySet())
        System.out.println("option " + b64(o.getKey()) + " " + b64(String.valueOf(o.getValue())));
    }
  }

  // A client's sasl.jaas.config as Kafka's clients and brokers parse it.
  static AppConfigurationEntry[] clientEntries(String value) {
    Map<String, Object> configs = Map.of("sasl.jaas.config", new Password(value));
    return JaasContext.loadClientContext(configs).configurationEntries().toArray(new AppConfigurationEntry[0]);
  }

  static String flag(AppConfigurationEntry.LoginModuleControlFlag f) {
    if (f == AppConfigurationEntry.LoginModuleControlFlag.REQUIRED) return "required";
    if (f == AppConfigurationEntry.LoginModuleControlFlag.REQUISITE) return "requisite";
    if (f == AppConfigurationEntry.LoginModuleControlFlag.SUFFICIENT) return "sufficient";
    return "optional";
  }

  static void run(String[] f) throws Exception {
    switch (f[0]) {
      case "file": {
        Path p = Files.createTempFile("jaas-probe", ".conf");
        try {
          Files.write(p, unb64(f[2]));
          Configuration c = new com.sun.security.auth.login.ConfigFile(p.toUri());
          for (String section : f[1].split(",")) {
            System.out.println("section " + section);
            printEntries(c.getAppConfigurationEntry(section));
          }
        } finally {
          Files.deleteIfExists(p);
        }
        break;
      }
      case "jaas":
        printEntries(clientEntries(new String(unb64(f[2]), StandardCharsets.UTF_8)));
        break;
      case "properties": {
        Properties props = new Properties();
        props.load(new ByteArrayInputStream(unb64(f[2])));
        String value = props.getProperty("sasl.jaas.config");
        if (value == null) throw new IllegalArgumentException("no sasl.jaas.config");
        printEntries(clientEntries(value));
        break;
      }
      case "mapper": {
        SslPrincipalMapper m = SslPrincipalMapper.fromRules(new String(unb64(f[1]), StandardCharsets.UTF_8));
        System.out.println("principal " + b64(m.getName(new String(unb64(f[2]), StandardCharsets.UTF_8))));
        break;
      }
      default:
        throw new IllegalArgumentException("unknown mode " + f[0]);
    }
  }

  public static void main(String[] args) throws Exception {
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    int n = 0;
    for (String line; (line = in.readLine()) != null; ) {
      if (line.isBlank()) continue;
      System.out.println("case " + n++);
      try {
        run(line.trim().split(" "));
      } catch (Exception e) {
        System.out.println("error " + b64(e.getClass().getSimpleName() + ": " + e.getMessage()));
      }
      System.out.println("end");
    }
    System.out.flush();
  }
}
