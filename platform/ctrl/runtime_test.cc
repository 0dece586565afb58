/*
 * Tests the runtime's parts that need no cluster: label selectors, the packed form of cached
 * objects, event handlers, predicates and the webhook server. The packing tests compare against
 * nlohmann's own MessagePack code or send documents through PackForCache and DecodePacked. The
 * webhook tests run a real TLS server on a free local port with certificates made by the openssl
 * command, so that tool must be installed. Each follows the same order: make the files, Listen,
 * Serve on a second thread, connect, request stop, join, remove the directory.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/base64/base64.h"
#include "platform/ctrl/cache.h"
#include "platform/ctrl/handler.h"
#include "platform/ctrl/packed.h"
#include "platform/ctrl/predicate.h"

namespace ostrel::ctrl {
namespace {

// An empty selector matches everything, comma-separated terms must all hold, and a bare or "!" key
// tests only whether the label is there.
TEST(MatchLabels, EqualityAndExistenceSelectors) {
  json::Value obj = {{"metadata", {{"labels", {{"app", "kafka"}, {"tier", "a"}}}}}};
  struct Case {
    const char* sel;
    bool want;
  } cases[] = {{"", true},          {"app=kafka", true}, {"app==kafka", true}, {"app=zk", false},
               {"app!=zk", true},   {"app!=kafka", false}, {"tier", true},    {"!tier", false},
               {"missing", false},  {"!missing", true},  {"app=kafka,tier=a", true}, {"app=kafka,tier=b", false}};
  for (const auto& c : cases) EXPECT_EQ(MatchLabels(obj, c.sel), c.want) << c.sel;
}

// A held object reads back as nlohmann's own reader gives it, value types
// included, over every width of number, text, list and map the encoding has.
TEST(DecodePacked, ReadsWhatNlohmannReads) {
  // Compares types as well as values, because nlohmann's == treats 1, 1u and 1.0 as equal and
  // would hide a number read back as the wrong kind. A lambda cannot name itself, so it is passed
  // in as self.
  auto sameTree = [](const json::Value& a, const json::Value& b, auto& self) -> bool {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
      // Members are compared pairwise in stored order, so a reader that reordered them would fail.
      // The size check above keeps y from running past its end.
      auto x = a.begin(), y = b.begin();
      for (; x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !self(x.value(), y.value(), self)) return false;
      return true;
    }
    if (a.is_array()) {
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!self(a[i], b[i], self)) return false;
      return true;
    }
    return a == b;
  };
  json::Value numbers = json::Value::array();
  // The values sit on both sides of each width limit: 127 is a single byte while 128 needs 0xcc
  // and one more, and -32 is a single byte while -33 needs 0xd0.
  for (std::int64_t v : std::initializer_list<std::int64_t>{0, 127LL, 128LL, 255LL, 256LL, 65535LL, 65536LL, 4294967295LL, 4294967296LL, -1LL, -32LL,
                         -33LL, -128LL, -129LL, -32768LL, -32769LL, -2147483648LL, -2147483649LL,
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()})
    numbers.push_back(v);
  numbers.push_back(std::numeric_limits<std::uint64_t>::max());
  // to_msgpack writes a double as float32 when nothing is lost, so 0.5, -0.25 and -3.0 take the
  // 0xca branch, while 0.1 and 1e300 take 0xcb.
  for (double d : {0.5, -0.25, 0.1, 1e300, -3.0}) numbers.push_back(d);
  json::Value doc = {{"numbers", numbers}, {"flags", {true, false, nullptr}}};
  // Lengths around the limits of the string forms: 31 is the last that fits in the tag byte, 32 to
  // 255 take a one-byte length, 256 to 65535 two bytes, and 65536 four.
  for (std::size_t n : {0u, 31u, 32u, 255u, 256u, 65535u, 65536u}) doc["text"].push_back(std::string(n, 'x'));
  doc["unicode"] = "é中\u2028";
  // 15 is the last count held in the tag byte, 16 and 300 take the 16-bit form, and 65536 takes
  // the 32-bit one.
  for (std::size_t n : {0u, 15u, 16u, 300u, 65536u}) {
    // The map keys count down (k16, k15 and so on), so their stored order differs from a sorted
    // one and the comparison notices if it is lost.
    json::Value list = json::Value::array(), map = json::Value::object();
    for (std::size_t i = 0; i < n; ++i) list.push_back(i);
    // nlohmann's reader looks each member up: its maps stay small here.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 300); ++i)
      map.get_ref<json::Value::object_t&>().emplace_back("k" + std::to_string(n - i), json::Value{{"i", i}});
    doc["lists"].push_back(std::move(list));
    doc["maps"].push_back(std::move(map));
  }
  const std::vector<std::uint8_t> packed = json::Value::to_msgpack(doc);
  // The reference is nlohmann's reading, not doc itself: doc holds 127 as a signed integer and
  // reading gives it back unsigned, so a strict type comparison with doc would fail. The looser ==
  // with doc follows below.
  const json::Value want = json::Value::from_msgpack(packed);
  const json::Value got = DecodePacked(packed);
  EXPECT_TRUE(sameTree(got, want, sameTree));
  EXPECT_EQ(got, doc);
  // A long key (str8) and a map of more than 65535 members (map32).
  json::Value wide = {{std::string(300, 'k'), 1u}};
  // The counter is unsigned because the result is compared with wide itself, types included, and
  // the reader returns non-negative integers as unsigned. Appending to the member storage directly
  // avoids a key lookup for each of the 70000 members.
  for (std::uint64_t i = 0; i < 70000; ++i)
    wide.get_ref<json::Value::object_t&>().emplace_back("m" + std::to_string(i), i);
  EXPECT_TRUE(sameTree(DecodePacked(json::Value::to_msgpack(wide)), wide, sameTree));
}

// What the cache packs reads back as the same document, texts exactly as
// they were: base64 held as its bytes must give the very text back, and
// whatever only looks like base64 stays a text.
TEST(PackForCache, ReadsBackTheDocumentItPacked) {
  // 7919 is odd, so the sequence runs through all 256 byte values before it repeats and the base64
  // made from it is varied.
  const std::string bytes = [] {
    std::string b;
    for (int i = 0; i < 3000; ++i) b.push_back(static_cast<char>((i * 7919) % 256));
    return b;
  }();
  const std::string b64 = base64::Encode(bytes);
  const std::string quad(64, 'A');  // 48 zero bytes
  // Most texts that must stay texts fail one particular check. "QR==" decodes to the same byte as
  // "QQ==" but leaves a bit set in R, so encoding again would change it. With three pads one "="
  // remains in the body, where it is no symbol. The unicode case is 72 bytes long, a multiple of
  // four, so only the symbol table turns it away.
  struct Case {
    const char* name;
    // The padding cases encode 66, 65 and 64 bytes, each to 88 characters, which is above the 64
    // needed to be held as bytes. The long one is 3000 bytes, so its extension needs a two-byte
    // length.
    std::string text;
  } cases[] = {
      {"canonical, no padding", base64::Encode(bytes.substr(0, 66))},
      {"canonical, one pad", base64::Encode(bytes.substr(0, 65))},
      {"canonical, two pads", base64::Encode(bytes.substr(0, 64))},
      {"long canonical", b64},
      {"unused bits set", quad.substr(0, 60) + "QR=="},
      {"unused bits set, one pad", quad.substr(0, 60) + "QUF="},
      {"unpadded", quad.substr(0, 62) + "QQ"},
      {"line breaks", b64.substr(0, 76) + "\n" + b64.substr(76, 76)},
      {"pad inside", quad.substr(0, 30) + "==" + quad.substr(0, 32)},
      {"three pads", quad.substr(0, 61) + "==="},
      {"url alphabet", quad.substr(0, 60) + "-_AA"},
      {"short canonical", base64::Encode("short")},
      {"empty", ""},
      {"plain text", std::string(300, 'x') + " words"},
      {"unicode", "é中\u2028" + quad},
  };
  for (const auto& c : cases) {
    // The text appears as an object member and as an array element, since both places may hold it
    // as bytes.
    json::Value doc = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"data", {{"v", c.text}}}, {"list", {c.text, 1}}};
    const json::Value got = DecodePacked(PackForCache(doc));
    EXPECT_EQ(got, doc) << c.name;
    EXPECT_EQ(got["data"]["v"].get<std::string>(), c.text) << c.name;
  }
  // Value types as the plain MessagePack reading gives them.
  json::Value numbers = json::Value::parse(R"({"u":18446744073709551615,"i":-9223372036854775808,"z":0,
      "n":[-1,-33,-129,-32769,-2147483649,255,65536,4294967296],"f":[0.1,1e300,-3.0,0.5],"b":[true,false,null],
      "k":{"":1,"long key that is longer than thirty-one characters":[]}})");
  // These texts add 3800 characters, which takes the document past the 256 bytes where compression
  // is tried. A run of "p" is valid base64 too: from 80 characters on each is held as bytes, and
  // 360 characters become 270, past the one-byte extension length.
  for (int i = 0; i < 20; ++i) numbers["pad"].push_back(std::string(i * 20, 'p'));
  const json::Value back = DecodePacked(PackForCache(numbers));
  EXPECT_EQ(back, numbers);
  EXPECT_EQ(back, json::Value::from_msgpack(json::Value::to_msgpack(numbers)));
  // The types are checked separately because == would accept a signed or floating number of the
  // same value.
  EXPECT_TRUE(back["u"].is_number_unsigned());
  EXPECT_TRUE(back["i"].is_number_integer());
  EXPECT_TRUE(back["z"].is_number_unsigned());
  EXPECT_TRUE(back["f"][0].is_number_float());
}

// An object of the shape the applier writes (its last-applied form, base64
// of its own JSON, beside the same data) is held in far less than its plain
// MessagePack; a small one is held as it is.
TEST(PackForCache, HoldsLargeObjectsCompressed) {
  json::Value cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "kafka-shared-config"}}}};
  std::string properties;
  for (int i = 0; i < 200; ++i) properties += "listener.name.internal" + std::to_string(i) + ".ssl.enabled=true\n";
  cm["data"]["server.properties"] = properties;
  // The right side of an assignment is evaluated first, so the dump is taken before the
  // annotations member exists and does not contain itself.
  cm["metadata"]["annotations"]["platform.ostrel.example/last-applied"] = base64::Encode(cm.dump());
  const auto plain = json::Value::to_msgpack(cm);
  const auto held = PackForCache(cm);
  // Held as bytes, the annotation is the JSON text again and repeats the data beside it, which LZ4
  // can match; as base64 the two would have little in common.
  EXPECT_LT(held.size() * 4, plain.size()) << held.size() << " of " << plain.size();
  EXPECT_EQ(DecodePacked(held), cm);
  // A damaged form is refused, never read past.
  std::vector<std::uint8_t> cut(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2));
  EXPECT_THROW(DecodePacked(cut), std::runtime_error);
  // Byte 1 is the highest of the four size bytes, so 0xff claims more than 4 billion bytes. That
  // is over 255 times the block, and DecodePacked throws before it allocates.
  std::vector<std::uint8_t> huge = held;
  huge[1] = 0xff;  // a size far beyond what the block could hold
  EXPECT_THROW(DecodePacked(huge), std::runtime_error);

  // Below 256 bytes, with no long text and no float, the form is byte for byte what nlohmann
  // writes.
  const json::Value small = {{"metadata", {{"name", "a"}}}, {"data", {{"k", "v"}}}};
  EXPECT_EQ(PackForCache(small), json::Value::to_msgpack(small));
  EXPECT_EQ(DecodePacked(PackForCache(small)), small);
}

// By default only a reference with controller set counts, which leaves out k2; passing false takes
// both Kafka owners. The group is the part of apiVersion before the slash, so "v1" belongs to the
// empty group. The request takes its namespace from the child, as the references carry none.
TEST(Handlers, OwnerReferencesMapToTheControllingOwnerOfTheGroupAndKind) {
  json::Value obj = json::Value::parse(R"({"metadata":{"namespace":"ns","name":"child","ownerReferences":[
    {"apiVersion":"platform.ostrel.example/v1beta1","kind":"Kafka","name":"k1","controller":true},
    {"apiVersion":"platform.ostrel.example/v1beta1","kind":"Kafka","name":"k2"},
    {"apiVersion":"v1","kind":"ConfigMap","name":"cm","controller":true}]}})");
  auto onlyCtl = EnqueueRequestForOwner("platform.ostrel.example", "Kafka")(obj);
  ASSERT_EQ(onlyCtl.size(), 1u);
  EXPECT_EQ(onlyCtl[0], (Request{"ns", "k1"}));
  EXPECT_EQ(EnqueueRequestForOwner("platform.ostrel.example", "Kafka", false)(obj).size(), 2u);
  EXPECT_EQ(EnqueueRequestForOwner("", "ConfigMap")(obj)[0], (Request{"ns", "cm"}));
  EXPECT_EQ(EnqueueRequestForObject()(obj)[0], (Request{"ns", "child"}));
}

// The two objects differ in resourceVersion but not in generation, so the same update fails one
// predicate and passes the other. The create event passes because that predicate has no function
// for it.
TEST(Predicates, AllMustPassAndMissingFunctionsPass) {
  json::Value a = {{"metadata", {{"generation", 1}, {"resourceVersion", "5"}}}};
  json::Value b = {{"metadata", {{"generation", 1}, {"resourceVersion", "6"}}}};
  std::vector<Predicate> ps{GenerationChangedPredicate()};
  EXPECT_FALSE(Passes(ps, UpdateEvent{a, b}));
  EXPECT_TRUE(Passes(ps, CreateEvent{a}));
  EXPECT_TRUE(Passes({ResourceVersionChangedPredicate()}, UpdateEvent{a, b}));
  b["metadata"]["generation"] = 2;
  EXPECT_TRUE(Passes(ps, UpdateEvent{a, b}));
}

}  // namespace
}  // namespace ostrel::ctrl

// The webhook server over TLS with a certificate made for the test.
#include <httplib.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ctrl/webhook_server.h"
#include "platform/httptrace/httptrace.h"

namespace ostrel::ctrl {
namespace {

TEST(WebhookServer, ServesPostHandlersOverTLS) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  auto dir = std::filesystem::temp_directory_path() / ("webhook-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " +
                    (dir / "tls.key").string() + " -out " + (dir / "tls.crt").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // Listen returns an error text, empty on success, so a certificate file that does not exist
  // shows up here and not at the first request.
  WebhookServer missing({"127.0.0.1", 0, (dir / "none.crt").string(), (dir / "tls.key").string()});
  EXPECT_NE(missing.Listen(), "");

  WebhookServer srv({"127.0.0.1", 0, (dir / "tls.crt").string(), (dir / "tls.key").string()});
  srv.Register("/validate", [](const HttpRequest& r) {
    HttpResponse out;
    out.content_type = "application/json";
    out.body = "{\"seen\":" + std::to_string(r.body.size()) + "}";
    return out;
  });
  ASSERT_EQ(srv.Listen(), "");
  std::stop_source stop;
  // Listen has already run, so the port is known and open before this thread gets to Serve and the
  // client can connect at once.
  std::thread t([&] { srv.Serve(stop.get_token()); });

  httplib::SSLClient cli("127.0.0.1", srv.Port());
  cli.set_ca_cert_path((dir / "tls.crt").string().c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Post("/validate", "{\"a\":1}", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  // The posted body {"a":1} is 7 bytes long.
  EXPECT_EQ(res->body, "{\"seen\":7}");
  EXPECT_EQ(cli.Get("/validate")->status, 404);  // POST only

  stop.request_stop();
  t.join();
  std::filesystem::remove_all(dir);
}

// Makes a self-signed certificate for 127.0.0.1 with the given subject.
void MakeCert(const std::filesystem::path& dir, const std::string& cn) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + cn +
                    " -addext subjectAltName=IP:127.0.0.1 -keyout " + (dir / "tls.key.new").string() + " -out " +
                    (dir / "tls.crt.new").string() + " 2>/dev/null";
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Both files are made under other names and renamed into place, so a server looking at the same
  // moment never reads a half-written one.
  std::filesystem::rename(dir / "tls.key.new", dir / "tls.key");
  std::filesystem::rename(dir / "tls.crt.new", dir / "tls.crt");
}

// The subject of the certificate the server presents.
std::string ServedSubject(int port) {
  // The piped echo ends the input at once, so s_client closes after the handshake. Each call is
  // therefore one new connection, and a failed one gives an empty string.
  std::string cmd = "echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " 2>/dev/null | openssl x509 -noout -subject 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// The number of the newest event recorded, 0 for none.
std::uint64_t LastEvent() {
  auto events = httptrace::Events();
  return events.empty() ? 0 : events.front().seq;
}

// Handshakes with the server on `port` until it has recorded `text` after the
// event numbered `after` (false when it has not within a minute): it looks for
// changed files on a handshake, at most once a second.
bool HandshakeUntilRecorded(int port, std::string_view text, std::uint64_t after) {
  const std::string family = "webhook 127.0.0.1:" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // The number check skips events recorded before the change under test, and the family, which
    // includes the port, skips those of other servers.
    for (const auto& e : httptrace::Events())
      if (e.seq > after && e.family == family && e.text == text) return true;
    // Checked after the scan, so what the last handshake caused is still looked at before giving
    // up.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)ServedSubject(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(WebhookServer, ARenewedCertificateIsServedAndRequestsRunConcurrently) {
  auto dir = std::filesystem::temp_directory_path() / ("webhook-reload-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  MakeCert(dir, "first");
  WebhookServerOptions opts{"127.0.0.1", 0, (dir / "tls.crt").string(), (dir / "tls.key").string()};
  // The handler below needs four requests inside at once; with fewer workers the fourth could not
  // enter while the others wait.
  opts.workers = 4;
  WebhookServer srv(opts);
  // Each request waits until four are inside at once.
  std::mutex mu;  // guards inside
  std::condition_variable cv;
  int inside = 0;
  srv.Register("/wait", [&](const HttpRequest&) {
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    // Waiting releases mu, which lets the other requests in to raise the count. If four do not
    // meet within 20 seconds the answer is "alone" and the test fails instead of hanging.
    bool all = cv.wait_for(l, std::chrono::seconds(20), [&] { return inside >= 4; });
    HttpResponse out;
    out.body = all ? "together" : "alone";
    return out;
  });
  ASSERT_EQ(srv.Listen(), "");
  std::stop_source stop;
  std::thread t([&] { srv.Serve(stop.get_token()); });
  EXPECT_NE(ServedSubject(srv.Port()).find("first"), std::string::npos);

  std::vector<std::string> bodies(4);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      httplib::SSLClient cli("127.0.0.1", srv.Port());
      cli.enable_server_certificate_verification(false);
      // Longer than the handler's 20 seconds, so a lack of concurrency arrives as "alone" and not
      // as a client timeout.
      cli.set_read_timeout(30, 0);
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed.
      if (auto r = cli.Post("/wait", "{}", "application/json")) bodies[i] = r->body;
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "together");

  // Taken before the files change, so the reload event is sure to have a higher number.
  auto seen = LastEvent();
  MakeCert(dir, "second");
  EXPECT_TRUE(HandshakeUntilRecorded(srv.Port(), "certificate and key read again", seen));
  EXPECT_NE(ServedSubject(srv.Port()).find("second"), std::string::npos);
  // A key that does not belong to the certificate keeps what is served.
  std::filesystem::copy_file(dir / "tls.crt", dir / "keep.crt");
  seen = LastEvent();
  MakeCert(dir, "third");
  // This puts the second certificate back beside the third key. No handshake is made between the
  // two steps, so the server, which looks on a handshake, meets only the mismatched pair.
  std::filesystem::rename(dir / "keep.crt", dir / "tls.crt");
  EXPECT_TRUE(HandshakeUntilRecorded(
      srv.Port(), "changed certificate or key not loaded: the former ones stay", seen));
  EXPECT_NE(ServedSubject(srv.Port()).find("second"), std::string::npos);

  stop.request_stop();
  t.join();
  std::filesystem::remove_all(dir);
}

TEST(WebhookServer, TLSOptionsRestrictTheHandshake) {
  auto dir = std::filesystem::temp_directory_path() / ("webhook-opts-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  MakeCert(dir, "opts");
  WebhookServerOptions opts{"127.0.0.1", 0, (dir / "tls.crt").string(), (dir / "tls.key").string()};
  // An option returns an empty string for success; any other text stops Listen and becomes its
  // result, as the failing server below shows.
  opts.tlsOpts.push_back([](ssl_ctx_st* ctx) -> std::string {
    return SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 ? "" : "no";
  });
  WebhookServer srv(opts);
  ASSERT_EQ(srv.Listen(), "");
  std::stop_source stop;
  std::thread t([&] { srv.Serve(stop.get_token()); });
  // s_client exits with 0 only when the handshake completes, so its status tells whether the
  // server accepted the protocol version in flag.
  auto handshake = [&](const char* flag) {
    std::string cmd = "echo | openssl s_client " + std::string(flag) + " -connect 127.0.0.1:" +
                      std::to_string(srv.Port()) + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  EXPECT_TRUE(handshake("-tls1_2"));
  EXPECT_FALSE(handshake("-tls1_3"));
  // The files are the valid ones used above, so the error can come only from the option.
  WebhookServerOptions failing{"127.0.0.1", 0, (dir / "tls.crt").string(), (dir / "tls.key").string()};
  failing.tlsOpts.push_back([](ssl_ctx_st*) { return std::string("refused option"); });
  WebhookServer bad(failing);
  EXPECT_EQ(bad.Listen(), "refused option");
  // The server's thread uses srv and stop by reference, so it is joined before either goes out of
  // scope.
  stop.request_stop();
  t.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::ctrl
