// peer-set: kafka
//
// One long-lived JVM that runs Kafka's command-line tools for the tests. A
// tool in a JVM of its own spends most of its processor time starting the JVM,
// loading classes and compiling them (0.9 processor-seconds for a topic
// listing); here a run is a thread of a JVM that has done all that once.
//   java ToolServer SOCKET
// test/peers/kafka/tools.sh starts it; test/peers/kafka/toolclient.cc is the
// launcher the tests run in place of java, which sends a run of a main class
// this server takes (MAIN_CLASSES) here and starts java itself for any other.
//
// A connection is one run. The client sends the magic "OTS1", the number of
// words and each word (main class first, then its arguments) as a 4-byte
// big-endian length and UTF-8 bytes; then its standard input as frames (type 0,
// length, bytes; length 0 is the end of input) and, when it is told to stop,
// a frame of type 1 with the signal number. The server answers with frames of
// type 1 (standard output) and 2 (standard error), then one of type 3 with the
// exit status. A client that goes away, or a signal, interrupts the run, and a
// run that has not ended 5 s later is stopped.
//
// System.out, System.err and System.in route to the run of the calling thread,
// which the threads a tool starts inherit (the clients' I/O threads print their
// callbacks' lines too). Kafka's tools end by Exit.exit, whose procedure here
// ends the run with the status instead of the JVM; what the tool does after
// it (a catch of its own around the call) does not reach the client.
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.Arrays;
import java.util.Set;

import org.apache.kafka.common.utils.Exit;

public final class ToolServer {
  // The main classes a run may name. The server writes them, one a line, to
  // SOCKET.classes, which the launcher reads to choose between it and java.
  static final Set<String> MAIN_CLASSES = Set.of(
      "org.apache.kafka.tools.TopicCommand",
      "org.apache.kafka.tools.consumer.group.ConsumerGroupCommand",
      "org.apache.kafka.tools.GetOffsetShell",
      "org.apache.kafka.tools.LeaderElectionCommand",
      "org.apache.kafka.tools.DumpLogSegments",
      "kafka.admin.ConfigCommand",
      "KafkaWire",
      "KafkaSchema",
      "AssignorPeer");

  static final int MAGIC = 0x4f545331; // "OTS1"

  // The end of a run by Exit.exit or Exit.halt.
  static final class ToolExit extends RuntimeException {
    final int status;

    ToolExit(int status) {
      super(null, null, false, false);
      this.status = status;
    }
  }

  static final InheritableThreadLocal<Run> RUN = new InheritableThreadLocal<>();

  // An output stream of the calling thread's run, or the server's own.
  static final class RoutedOutput extends OutputStream {
    private final int stream;
    private final OutputStream own;

    RoutedOutput(int stream, OutputStream own) {
      this.stream = stream;
      this.own = own;
    }

    @Override
    public void write(int b) throws IOException {
      write(new byte[] {(byte) b}, 0, 1);
    }

    @Override
    public void write(byte[] b, int off, int len) throws IOException {
      Run r = RUN.get();
      if (r == null) {
        own.write(b, off, len);
      } else {
        r.output(stream, b, off, len);
      }
    }

    @Override
    public void flush() throws IOException {
      if (RUN.get() == null) own.flush();
    }
  }

  // The calling thread's run's standard input; the server's own is empty.
  static final class RoutedInput extends InputStream {
    @Override
    public int read() throws IOException {
      byte[] one = new byte[1];
      return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
    }

    @Override
    public int read(byte[] b, int off, int len) throws IOException {
      Run r = RUN.get();
      return r == null ? -1 : r.input(b, off, len);
    }

    @Override
    public int available() {
      Run r = RUN.get();
      return r == null ? 0 : r.available();
    }
  }

  // One run: its connection, its standard input as it arrives, and the thread
  // that runs the tool.
  static final class Run {
    // The channel is read and written by its own methods, never through
    // Channels' streams: those hold one lock for both, so a read that waits for
    // input would hold up the output.
    private final SocketChannel channel;
    private final ArrayDeque<byte[]> stdin = new ArrayDeque<>();
    private byte[] head;
    private int headPos;
    private boolean inputEnded;
    // Frames for the client, written by a thread of the run's own: a client
    // that reads slowly holds up only its own run, never the printing of others.
    private final java.util.concurrent.LinkedBlockingQueue<byte[]> frames =
        new java.util.concurrent.LinkedBlockingQueue<>();
    private volatile boolean stopping;
    private boolean finished;
    private Thread tool;

    Run(SocketChannel channel) {
      this.channel = channel;
    }

    // Ends the run with this status: the client gets it, and nothing the tool
    // does after (a tool that catches the end of its run) reaches the client,
    // as nothing a JVM does after its exit would.
    synchronized void finish(int status) {
      if (finished) return;
      finished = true;
      frames.add(frame(3, ByteBuffer.allocate(4).putInt(status).array(), 0, 4));
      frames.add(END);
    }

    synchronized void output(int stream, byte[] b, int off, int len) {
      if (len == 0 || finished) return;
      frames.add(frame(stream, b, off, len));
    }

    // A frame: its type, the length of its bytes (4 bytes, big-endian), the bytes.
    private static byte[] frame(int type, byte[] b, int off, int len) {
      return ByteBuffer.allocate(5 + len).put((byte) type).putInt(len).put(b, off, len).array();
    }

    private static final byte[] END = new byte[0];

    private void writeFrames() {
      try {
        while (true) {
          byte[] f = frames.take();
          if (f == END) break;
          ByteBuffer b = ByteBuffer.wrap(f);
          while (b.hasRemaining()) channel.write(b);
        }
      } catch (IOException e) {
        stop();
      } catch (InterruptedException e) {
        // the server is ending
      }
      close();
    }

    synchronized int input(byte[] b, int off, int len) throws IOException {
      if (len == 0) return 0;
      while (head == null) {
        head = stdin.poll();
        headPos = 0;
        if (head != null) break;
        if (inputEnded) return -1;
        try {
          wait();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
          throw new java.io.InterruptedIOException("interrupted");
        }
      }
      int n = Math.min(len, head.length - headPos);
      System.arraycopy(head, headPos, b, off, n);
      headPos += n;
      if (headPos == head.length) head = null;
      return n;
    }

    synchronized int available() {
      int n = head == null ? 0 : head.length - headPos;
      for (byte[] c : stdin) n += c.length;
      return n;
    }

    private synchronized void arrived(byte[] chunk) {
      if (chunk == null) {
        inputEnded = true;
      } else {
        stdin.add(chunk);
      }
      notifyAll();
    }

    // Reads the client's frames after the request: standard input, a signal,
    // or the end of the connection, which stops the run.
    private void readFrames() {
      try {
        while (true) {
          ByteBuffer h = readFully(5);
          int type = h.get() & 0xff;
          int len = h.getInt();
          if (type == 0) {
            if (len == 0) {
              arrived(null);
            } else if (len < 0 || len > (1 << 24)) {
              throw new IOException("bad frame length " + len);
            } else {
              arrived(readFully(len).array());
            }
          } else {
            stop();
            return;
          }
        }
      } catch (IOException e) {
        arrived(null);
        stop();
      }
    }

    @SuppressWarnings("removal")
    private void stop() {
      if (stopping) return;
      stopping = true;
      Thread t = tool;
      if (t == null) return;
      t.interrupt();
      Thread reaper = new Thread(() -> {
        try {
          t.join(5000);
          if (t.isAlive()) t.stop();
        } catch (InterruptedException ignored) {
          // the server is ending
        }
      }, "tool-reaper");
      reaper.setDaemon(true);
      reaper.start();
    }

    void serve() {
      String[] words;
      try {
        words = readRequest();
      } catch (IOException e) {
        close();
        return;
      }
      tool = Thread.currentThread();
      Thread reader = new Thread(this::readFrames, "tool-input");
      reader.setDaemon(true);
      reader.start();
      Thread writer = new Thread(this::writeFrames, "tool-output");
      writer.setDaemon(true);
      writer.start();
      int status;
      RUN.set(this);
      try {
        status = runMain(words);
      } finally {
        System.out.flush();
        System.err.flush();
        RUN.remove();
      }
      finish(status);
    }

    private ByteBuffer readFully(int n) throws IOException {
      ByteBuffer b = ByteBuffer.allocate(n);
      while (b.hasRemaining()) {
        if (channel.read(b) < 0) throw new EOFException();
      }
      return b.flip();
    }

    private String[] readRequest() throws IOException {
      ByteBuffer h = readFully(8);
      if (h.getInt() != MAGIC) throw new IOException("not a tool run");
      int n = h.getInt();
      if (n < 1 || n > 100000) throw new IOException("bad word count " + n);
      String[] words = new String[n];
      for (int i = 0; i < n; i++) {
        int len = readFully(4).getInt();
        if (len < 0 || len > (1 << 24)) throw new IOException("bad word length " + len);
        words[i] = StandardCharsets.UTF_8.decode(readFully(len)).toString();
      }
      return words;
    }

    // Runs the main class as the java launcher would: the status of its
    // Exit.exit, 0 when main returns, 1 after an uncaught throwable.
    private int runMain(String[] words) {
      if (!MAIN_CLASSES.contains(words[0])) {
        System.err.println("ToolServer: " + words[0] + " is not a main class this server runs");
        return 2;
      }
      Method main;
      try {
        main = Class.forName(words[0]).getMethod("main", String[].class);
      } catch (ReflectiveOperationException e) {
        System.err.println("Error: Could not find or load main class " + words[0]);
        return 1;
      }
      try {
        main.invoke(null, (Object) Arrays.copyOfRange(words, 1, words.length));
        return 0;
      } catch (InvocationTargetException e) {
        Throwable cause = e.getCause();
        if (cause instanceof ToolExit) return ((ToolExit) cause).status;
        System.err.print("Exception in thread \"main\" ");
        cause.printStackTrace();
        return 1;
      } catch (IllegalAccessException e) {
        System.err.println("Error: main of " + words[0] + " is not accessible");
        return 1;
      }
    }

    private void close() {
      try {
        channel.close();
      } catch (IOException ignored) {
        // nothing to do
      }
    }
  }

  // The end of a run by Exit.exit or Exit.halt, or of the server when no run
  // called it (`outside`: Runtime's exit or halt).
  private static void endRun(int status, java.util.function.IntConsumer outside) {
    Run r = RUN.get();
    if (r == null) outside.accept(status);
    r.finish(status);
    throw new ToolExit(status);
  }

  public static void main(String[] args) throws IOException {
    if (args.length != 1) {
      System.err.println("usage: java ToolServer SOCKET");
      System.exit(2);
    }
    System.setOut(new PrintStream(new RoutedOutput(1, new java.io.FileOutputStream(java.io.FileDescriptor.out)), true));
    System.setErr(new PrintStream(new RoutedOutput(2, new java.io.FileOutputStream(java.io.FileDescriptor.err)), true));
    System.setIn(new RoutedInput());
    // Exit.exit ends the run at once; the throw then unwinds the tool's thread
    // (through any catch of the tool's own, whose output no longer counts).
    Exit.setExitProcedure((status, message) -> endRun(status, Runtime.getRuntime()::exit));
    Exit.setHaltProcedure((status, message) -> endRun(status, Runtime.getRuntime()::halt));
    // The list first: once the socket is there, a launcher finds it.
    Files.write(Path.of(args[0] + ".classes"), new java.util.TreeSet<>(MAIN_CLASSES), StandardCharsets.UTF_8);
    Path socket = Path.of(args[0]);
    Files.deleteIfExists(socket);
    ServerSocketChannel server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
    server.bind(UnixDomainSocketAddress.of(socket));
    // Only this user may connect: the socket file is the server's door.
    Files.setPosixFilePermissions(socket, java.nio.file.attribute.PosixFilePermissions.fromString("rw-------"));
    System.out.println("ToolServer: listening on " + socket);
    while (true) {
      SocketChannel ch = server.accept();
      // Named as the java launcher names a tool's thread: the tools' log lines carry it.
      Thread t = new Thread(() -> new Run(ch).serve(), "main");
      t.setDaemon(true);
      t.start();
    }
  }
}
