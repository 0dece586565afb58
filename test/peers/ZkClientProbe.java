// peer-set: zookeeper
//
// A ZooKeeper client that logs in with the JAAS file named by
// -Djava.security.auth.login.config (section "Client") and prints one line:
//   accepted   SASL succeeded and the session could read "/"
//   refused    the ensemble refused the login
//   timeout    neither within the time-out
//
//   java -Djava.security.auth.login.config=client.jaas -cp ... ZkClientProbe <connect> [seconds]
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import org.apache.zookeeper.WatchedEvent;
import org.apache.zookeeper.Watcher;
import org.apache.zookeeper.ZooKeeper;

public class ZkClientProbe {
  public static void main(String[] args) throws Exception {
    // DIGEST-MD5 is no FIPS mechanism; ZooKeeper 3.9 refuses it in FIPS mode.
    if (System.getProperty("zookeeper.fips-mode") == null) System.setProperty("zookeeper.fips-mode", "false");
    int seconds = args.length > 1 ? Integer.parseInt(args[1]) : 30;
    CountDownLatch done = new CountDownLatch(1);
    AtomicReference<String> outcome = new AtomicReference<>("timeout");
    Watcher watcher = (WatchedEvent e) -> {
      if (e.getState() == Watcher.Event.KeeperState.SaslAuthenticated) {
        outcome.compareAndSet("timeout", "authenticated");
        done.countDown();
      } else if (e.getState() == Watcher.Event.KeeperState.AuthFailed) {
        outcome.set("refused");
        done.countDown();
      }
    };
    ZooKeeper zk = new ZooKeeper(args[0], seconds * 1000, watcher);
    try {
      done.await(seconds, TimeUnit.SECONDS);
      String result = outcome.get();
      if (result.equals("authenticated")) {
        try {
          zk.getChildren("/", false);
          result = "accepted";
        } catch (Exception ex) {
          result = "refused";
        }
      }
      System.out.println(result);
    } finally {
      zk.close();
    }
    System.exit(0);
  }
}
