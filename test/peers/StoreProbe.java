// peer-set: jdk
//
// A Java peer of the certificate tests: opens JKS and PKCS12 stores with the
// JDK's own KeyStore, and speaks TLS through JSSE on 127.0.0.1.
//
//   java StoreProbe batch          commands on stdin, one a line, fields
//                                  separated by tabs; each answer ends with "end"
//     list <JKS|PKCS12> <file> <password>
//         entry <alias> <PrivateKeyEntry|trustedCertEntry>
//         key <alias> <algorithm>                 (the key, recovered with the password)
//         cert <alias> <index> <sha-256 of DER> <subject>
//     connect <JKS|PKCS12> <truststore> <password> <host name> <port>
//         ok <peer subject>     (handshake with host name verification)
//   java StoreProbe server <JKS|PKCS12> <keystore> <password>
//         prints "listening <port>", serves TLS on 127.0.0.1 (each connection
//         gets "hello" and is closed) until standard input ends
//
// Any failure prints "error <exception class>: <message>".
import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.security.Key;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.cert.Certificate;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SNIHostName;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;

public class StoreProbe {
  static final PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);

  public static void main(String[] args) throws Exception {
    if (args.length >= 1 && args[0].equals("batch")) {
      BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
      String line;
      while ((line = in.readLine()) != null) {
        if (line.isEmpty()) continue;
        run(line.split("\t", -1));
        out.println("end");
      }
      return;
    }
    if (args.length == 4 && args[0].equals("server")) {
      server(args[1], args[2], args[3]);
      return;
    }
    System.err.println("usage: StoreProbe batch | server <type> <keystore> <password>");
    System.exit(2);
  }

  static void run(String[] f) {
    try {
      switch (f[0]) {
        case "list":
          list(f[1], f[2], f[3]);
          break;
        case "connect":
          connect(f[1], f[2], f[3], f[4], Integer.parseInt(f[5]));
          break;
        default:
          out.println("error unknown command " + f[0]);
      }
    } catch (Exception e) {
      out.println("error " + e.getClass().getName() + ": " + e.getMessage());
    }
  }

  static KeyStore load(String type, String file, String password) throws Exception {
    KeyStore ks = KeyStore.getInstance(type);
    try (InputStream in = new FileInputStream(file)) {
      ks.load(in, password.toCharArray());
    }
    return ks;
  }

  static String hex(byte[] b) {
    StringBuilder sb = new StringBuilder();
    for (byte x : b) sb.append(String.format("%02x", x));
    return sb.toString();
  }

  static void list(String type, String file, String password) throws Exception {
    KeyStore ks = load(type, file, password);
    List<String> aliases = new ArrayList<>(Collections.list(ks.aliases()));
    Collections.sort(aliases);
    MessageDigest sha = MessageDigest.getInstance("SHA-256");
    for (String alias : aliases) {
      boolean isKey = ks.isKeyEntry(alias);
      out.println("entry " + alias + " " + (isKey ? "PrivateKeyEntry" : "trustedCertEntry"));
      Certificate[] chain;
      if (isKey) {
        Key k = ks.getKey(alias, password.toCharArray());
        out.println("key " + alias + " " + k.getAlgorithm());
        chain = ks.getCertificateChain(alias);
      } else {
        chain = new Certificate[] {ks.getCertificate(alias)};
      }
      for (int i = 0; chain != null && i < chain.length; i++) {
        X509Certificate c = (X509Certificate) chain[i];
        out.println("cert " + alias + " " + i + " " + hex(sha.digest(c.getEncoded())) + " "
            + c.getSubjectX500Principal().getName());
      }
    }
  }

  static void connect(String type, String file, String password, String host, int port) throws Exception {
    TrustManagerFactory tmf = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
    tmf.init(load(type, file, password));
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(null, tmf.getTrustManagers(), null);
    try (Socket plain = new Socket()) {
      plain.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 10000);
      plain.setSoTimeout(10000);
      try (SSLSocket s = (SSLSocket) ctx.getSocketFactory().createSocket(plain, host, port, true)) {
        SSLParameters p = s.getSSLParameters();
        p.setEndpointIdentificationAlgorithm("HTTPS");
        p.setServerNames(List.of(new SNIHostName(host)));
        s.setSSLParameters(p);
        s.startHandshake();
        X509Certificate peer = (X509Certificate) s.getSession().getPeerCertificates()[0];
        out.println("ok " + peer.getSubjectX500Principal().getName());
      }
    }
  }

  static void server(String type, String file, String password) throws Exception {
    KeyManagerFactory kmf = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    kmf.init(load(type, file, password), password.toCharArray());
    SSLContext ctx = SSLContext.getInstance("TLS");
    ctx.init(kmf.getKeyManagers(), null, null);
    SSLServerSocket ss = (SSLServerSocket) ctx.getServerSocketFactory().createServerSocket(
        0, 16, InetAddress.getLoopbackAddress());
    Thread t = new Thread(() -> {
      while (true) {
        try (SSLSocket s = (SSLSocket) ss.accept()) {
          s.setSoTimeout(10000);
          s.startHandshake();
          OutputStream o = s.getOutputStream();
          o.write("hello\n".getBytes(StandardCharsets.UTF_8));
          o.flush();
        } catch (Exception e) {
          if (ss.isClosed()) return;
        }
      }
    });
    t.setDaemon(true);
    t.start();
    out.println("listening " + ss.getLocalPort());
    while (System.in.read() >= 0) {
    }
    ss.close();
  }
}
