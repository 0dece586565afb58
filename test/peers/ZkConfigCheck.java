// peer-set: zookeeper
//
// Checks a ZooKeeper server's files the way the server reads them:
//   java ZkConfigCheck <zookeeper.properties> <peers.dynamic> <myid> <root>
// Paths under /mnt/ move below <root> (the data directory gets the myid file,
// the dynamic configuration file the members). QuorumPeerConfig.parse must
// accept them, give the server id of myid and one member per peers line that
// includes this server. Prints "finding: ..." lines and exits with 1 on any.

import java.io.FileReader;
import java.io.FileWriter;
import java.io.Reader;
import java.io.Writer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Properties;
import org.apache.zookeeper.server.quorum.QuorumPeerConfig;

public class ZkConfigCheck {
  public static void main(String[] args) throws Exception {
    Path root = Path.of(args[3]);
    Properties props = new Properties();
    try (Reader r = new FileReader(args[0])) {
      props.load(r);
    }
    for (String key : props.stringPropertyNames()) {
      String v = props.getProperty(key);
      if (v.startsWith("/mnt/")) props.setProperty(key, root + v);
    }
    Path data = Path.of(props.getProperty("dataDir"));
    Files.createDirectories(data);
    Files.writeString(data.resolve("myid"), args[2]);
    Path dynamic = Path.of(props.getProperty("dynamicConfigFile"));
    Files.createDirectories(dynamic.getParent());
    Files.copy(Path.of(args[1]), dynamic);
    Path moved = root.resolve("zookeeper.properties");
    try (Writer w = new FileWriter(moved.toFile())) {
      props.store(w, null);
    }
    List<String> peers = Files.readAllLines(Path.of(args[1]));
    peers.removeIf(String::isBlank);

    List<String> findings = new ArrayList<>();
    QuorumPeerConfig config = new QuorumPeerConfig();
    try {
      config.parse(moved.toString());
      long id = Long.parseLong(args[2]);
      if (config.getServerId() != id) findings.add("server id " + config.getServerId() + ", myid " + id);
      var members = config.getQuorumVerifier().getAllMembers();
      if (members.size() != peers.size()) findings.add(members.size() + " members for " + peers.size() + " peers lines");
      if (!members.containsKey(id)) findings.add("server " + id + " is not a member");
    } catch (Exception e) {
      findings.add("QuorumPeerConfig: " + e + (e.getCause() != null ? " (" + e.getCause() + ")" : ""));
    }
    for (String f : findings) System.out.println("finding: " + f);
    System.out.println("checked " + props.size() + " keys and " + peers.size() + " members, " + findings.size() + " findings");
    System.exit(findings.isEmpty() ? 0 : 1);
  }
}
