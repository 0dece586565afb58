// The simple consumer against the in-process mock cluster: a producer fills
// a partition, and a consumer without group.id starts at logical offsets,
// reads in order, seeks, takes batches and stops; the offset file store
// keeps its position across a restart; bad starts get their codes; a topic
// the broker refuses is reported through the partition started on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "consumer/ravlin_fetcher.h"
#include "core/ravlin_handle.h"
#include "core/ravlin_uuid.h"
#include "metadata/ravlin_metadata.h"
#include "mock_test_util.h"
#include "topic/ravlin_offset.h"
#include "topic/ravlin_topic.h"

using namespace ravlin_mock_test;
using ravlin_test::WaitUntil;

namespace {

struct Cluster {
  ravlin_t *producer = nullptr;
  ravlin_mock_cluster_t *mc = nullptr;
  std::string bootstraps;
  explicit Cluster(int msgs,
                   std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
    char errstr[256];
    ravlin_conf_t *conf = MakeConf({{"test.mock.num.brokers", "1"}, {"linger.ms", "1"}});
    for (const auto &[k, v] : extra)
      EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK) << errstr;
    producer = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    EXPECT_NE(producer, nullptr) << errstr;
    mc = ravlin_handle_mock_cluster(producer);
    EXPECT_EQ(ravlin_mock_topic_create(mc, "t", 2, 1), 0);
    for (int i = 0; i < msgs; i++) {
      std::string v = "value-" + std::to_string(i);
      EXPECT_EQ(ravlin_producev(producer, RAVLIN_VTYPE_TOPIC, "t", RAVLIN_VTYPE_PARTITION, 0, RAVLIN_VTYPE_MSGFLAGS,
                                RAVLIN_MSG_F_COPY, RAVLIN_VTYPE_VALUE, v.data(), v.size(), RAVLIN_VTYPE_END),
                0);
    }
    EXPECT_EQ(ravlin_flush(producer, 30000), RAVLIN_RESP_ERR_NO_ERROR);
    bootstraps = ravlin_mock_cluster_bootstraps(mc);
  }
  ~Cluster() { ravlin_destroy(producer); }
  ravlin_t *Consumer(std::initializer_list<std::pair<const char *, const char *>> extra = {}) {
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstraps.c_str()}, {"fetch.wait.max.ms", "100"}});
    char errstr[256];
    for (const auto &[k, v] : extra) EXPECT_EQ(ravlin_conf_set(conf, k, v, errstr, sizeof errstr), RAVLIN_CONF_OK) << errstr;
    ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
    return rk;
  }
};

/* The next message (skipping end-of-partition events), or an empty string on time-out. */
std::pair<int64_t, std::string> Next(ravlin_topic_t *rkt, int32_t partition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ravlin_test::kEventWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    ravlin_message_t *m = ravlin_consume(rkt, partition, 100);
    if (!m) continue;
    if (m->err) {
      ADD_FAILURE() << "consumer error " << ravlin_err2str(m->err) << ": "
                    << std::string(static_cast<char *>(m->payload), m->len);
      ravlin_message_destroy(m);
      return {-1, ""};
    }
    std::pair<int64_t, std::string> r{m->offset, std::string(static_cast<char *>(m->payload), m->len)};
    ravlin_message_destroy(m);
    return r;
  }
  return {-1, ""};
}

TEST(SimpleConsumer, StartsSeeksBatchesAndStops) {
  Cluster c(100);
  ravlin_t *rk = c.Consumer();
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  for (int i = 0; i < 10; i++) {
    auto [off, v] = Next(rkt, 0);
    ASSERT_EQ(off, i);
    EXPECT_EQ(v, "value-" + std::to_string(i));
  }
  // The position is just after the last message handed out.
  ravlin_topic_partition_list_t *pos = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(pos, "t", 0);
  EXPECT_EQ(ravlin_position(rk, pos), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(pos->elems[0].offset, 10);
  ravlin_topic_partition_list_destroy(pos);

  EXPECT_EQ(ravlin_seek(rkt, 0, 50, 5000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(Next(rkt, 0).first, 50);
  ravlin_message_t *batch[20];
  ssize_t n = 0;
  WaitUntil([&] { return (n = ravlin_consume_batch(rkt, 0, 200, batch, 20)) != 0; }, ravlin_test::kEventWaitMs);
  ASSERT_GT(n, 0);
  for (ssize_t i = 0; i < n; i++) {
    EXPECT_EQ(batch[i]->offset, 51 + i);
    ravlin_message_destroy(batch[i]);
  }
  EXPECT_EQ(ravlin_seek(rkt, 0, RAVLIN_OFFSET_STORED, 5000), RAVLIN_RESP_ERR__INVALID_ARG);
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
  EXPECT_EQ(ravlin_seek(rkt, 0, 5, 5000), RAVLIN_RESP_ERR__STATE);

  // TAIL(5) starts five messages before the end.
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_TAIL(5)), 0);
  EXPECT_EQ(Next(rkt, 0).first, 95);
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);

  int64_t lo = -7, hi = -7;
  EXPECT_EQ(ravlin_query_watermark_offsets(rk, "t", 0, &lo, &hi, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 100);
  EXPECT_EQ(ravlin_query_watermark_offsets(rk, "t", 1, &lo, &hi, 10000), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(lo, hi);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
}

TEST(SimpleConsumer, PauseResumeAndStores) {
  Cluster c(30);
  ravlin_t *rk = c.Consumer({{"enable.auto.offset.store", "false"}});
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  ASSERT_EQ(Next(rkt, 0).first, 0);
  // Pausing drops what was fetched; nothing arrives until the resume.
  ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(2);
  ravlin_topic_partition_list_add(l, "t", 0);
  ravlin_topic_partition_list_add(l, "t", 7); /* not a partition of t */
  EXPECT_EQ(ravlin_toppars_pause_resume(rk, true, false, RAVLIN_TOPPAR_F_APP_PAUSE, l), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(l->elems[0].err, RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(l->elems[1].err, RAVLIN_RESP_ERR__UNKNOWN_PARTITION);
  ravlin_message_t *m = ravlin_consume(rkt, 0, 500);
  EXPECT_EQ(m, nullptr) << "a paused partition delivers nothing";
  if (m) ravlin_message_destroy(m);
  // A resume by the library of a partition the application paused changes nothing.
  ravlin_test::LogCapture::Get().Clear();
  EXPECT_EQ(ravlin_toppars_pause_resume(rk, false, false, RAVLIN_TOPPAR_F_LIB_PAUSE, l), RAVLIN_RESP_ERR_NO_ERROR);
  m = ravlin_consume(rkt, 0, 300);
  EXPECT_EQ(m, nullptr);
  if (m) ravlin_message_destroy(m);
  EXPECT_EQ(ravlin_toppars_pause_resume(rk, false, false, RAVLIN_TOPPAR_F_APP_PAUSE, l), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(Next(rkt, 0).first, 1) << "the resume restarts after the last message handed out";

  // Stores: per-entry errors, offset + 1 for the single store.
  EXPECT_EQ(ravlin_offset_store(rkt, 0, 99), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(ravlin_offset_store(rkt, 9, 99), RAVLIN_RESP_ERR__UNKNOWN_PARTITION);
  l->elems[0].offset = 5;
  l->elems[1].offset = 5;
  EXPECT_EQ(ravlin_offsets_store(rk, l), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(l->elems[0].err, RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(l->elems[1].err, RAVLIN_RESP_ERR__UNKNOWN_PARTITION);
  ravlin_topic_partition_list_destroy(l);
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
}

/* A pause or resume served on a producer's partition says so in the
 * producer's line, without a fetch position; a consumer's line names where
 * the next fetch starts. */
TEST(SimpleConsumer, PauseAndResumeLinesByHandleType) {
  Cluster c(2, {{"debug", "topic"}});
  ravlin_t *consumer = c.Consumer({{"debug", "topic"}});
  ravlin_topic_t *rkt = ravlin_topic_new(consumer, "t", nullptr);
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  ASSERT_EQ(Next(rkt, 0).first, 0);
  ravlin_topic_partition_list_t *p0 = ravlin_topic_partition_list_new(1);
  ravlin_topic_partition_list_add(p0, "t", 0);
  struct {
    const char *name;
    ravlin_t *rk;
    bool pause;
    const char *line;
  } rows[] = {
      {"producer pause", c.producer, true, "7|PAUSE|Pause t [0] (state none, v"},
      {"producer resume", c.producer, false, "7|RESUME|Resume t [0] (state none, v"},
      {"consumer pause", consumer, true, "7|PAUSE|Pause t [0]: at "},
      {"consumer resume", consumer, false, "7|RESUME|Resuming t [0]: at "},
  };
  auto &log = ravlin_test::LogCapture::Get();
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    log.Clear();
    EXPECT_EQ(r.pause ? ravlin_pause_partitions(r.rk, p0) : ravlin_resume_partitions(r.rk, p0),
              RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(p0->elems[0].err, RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(log.Count(r.line), 1) << log.Dump();
    if (r.rk == c.producer) {
      EXPECT_EQ(log.Count("t [0]: at "), 0) << "no consumer's line on a producer";
    }
  }
  EXPECT_EQ(Next(rkt, 0).first, 1) << "the consumer goes on after its resume";
  ravlin_topic_partition_list_destroy(p0);
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(consumer);
}

TEST(SimpleConsumer, BadStartsAndStops) {
  Cluster c(0);
  ravlin_t *rk = c.Consumer();
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
  struct Case {
    int32_t partition;
    int64_t offset;
    ravlin_resp_err_t err;
    int errnox;
  } cases[] = {
      {-1, 0, RAVLIN_RESP_ERR__UNKNOWN_PARTITION, ESRCH},
      {0, RAVLIN_OFFSET_INVALID, RAVLIN_RESP_ERR__INVALID_ARG, EINVAL},
      {0, -3, RAVLIN_RESP_ERR__INVALID_ARG, EINVAL},
      {0, RAVLIN_OFFSET_STORED, RAVLIN_RESP_ERR__INVALID_ARG, EINVAL}, /* broker store without group.id */
  };
  for (const auto &k : cases) {
    errno = 0;
    EXPECT_EQ(ravlin_consume_start(rkt, k.partition, k.offset), -1) << k.offset;
    EXPECT_EQ(ravlin_last_error(), k.err) << k.offset;
    EXPECT_EQ(errno, k.errnox) << k.offset;
  }
  EXPECT_EQ(ravlin_consume_stop(rkt, -1), -1);
  EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__INVALID_ARG);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
}

TEST(SimpleConsumer, OffsetFileKeepsThePositionAcrossARestart) {
  Cluster c(20);
  auto dir = std::filesystem::temp_directory_path() / ("ravlin-offsets-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "t-0.offset") << "abc";  // unreadable: reported, then auto.offset.reset
  for (int round = 0; round < 2; round++) {
    ravlin_t *rk = c.Consumer({{"enable.auto.offset.store", "true"}});
    ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
    char errstr[256];
    ASSERT_EQ(ravlin_topic_conf_set(tconf, "offset.store.method", "file", errstr, sizeof errstr), RAVLIN_CONF_OK);
    ASSERT_EQ(ravlin_topic_conf_set(tconf, "offset.store.path", dir.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK);
    ASSERT_EQ(ravlin_topic_conf_set(tconf, "auto.offset.reset", "earliest", errstr, sizeof errstr), RAVLIN_CONF_OK);
    ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", tconf);
    ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_STORED), 0);
    // First round: from the beginning; second round: after the committed 5.
    int64_t first = round == 0 ? 0 : 5;
    for (int i = 0; i < 5; i++) ASSERT_EQ(Next(rkt, 0).first, first + i);
    EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
    std::ifstream in(dir / "t-0.offset");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::to_string(first + 5) + "\n");
    ravlin_topic_destroy(rkt);
    ravlin_destroy(rk);
  }
  std::filesystem::remove_all(dir);
}

/* An offset.store.path that names a file would have every partition share
 * that one file: the store refuses it (reported as a file-system error),
 * the partition starts by auto.offset.reset, its final commit fails with
 * the same code, and the file is left as it was. */
TEST(SimpleConsumer, OffsetStorePathThatIsNoDirectoryFailsTheStore) {
  Cluster c(20);
  auto file = std::filesystem::temp_directory_path() / ("ravlin-offset-file-" + std::to_string(getpid()));
  std::ofstream(file) << "17\n";
  struct Reported {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> errs;
  } reported;
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", c.bootstraps.c_str()},
                                  {"fetch.wait.max.ms", "100"},
                                  {"enable.auto.offset.store", "true"}});
  ravlin_conf_set_opaque(conf, &reported);
  ravlin_conf_set_error_cb(conf, [](ravlin_t *, int err, const char *reason, void *opaque) {
    auto *r = static_cast<Reported *>(opaque);
    std::lock_guard lk(r->lock);
    r->errs.emplace_back(err, reason);
  });
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
  ASSERT_EQ(ravlin_topic_conf_set(tconf, "offset.store.method", "file", errstr, sizeof errstr), RAVLIN_CONF_OK);
  ASSERT_EQ(ravlin_topic_conf_set(tconf, "offset.store.path", file.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK);
  ASSERT_EQ(ravlin_topic_conf_set(tconf, "auto.offset.reset", "earliest", errstr, sizeof errstr), RAVLIN_CONF_OK);
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", tconf);
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_STORED), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(Next(rkt, 0).first, i) << "auto.offset.reset, not the file's 17";
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), -1) << "the final commit could not open a file";
  EXPECT_EQ(ravlin_last_error(), RAVLIN_RESP_ERR__FS);
  ravlin_poll(rk, 0);
  {
    std::lock_guard lk(reported.lock);
    ASSERT_FALSE(reported.errs.empty());
    EXPECT_EQ(reported.errs[0].first, RAVLIN_RESP_ERR__FS);
    EXPECT_NE(reported.errs[0].second.find(file.string() + " is not a directory"), std::string::npos)
        << reported.errs[0].second;
  }
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "17\n");
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
  std::filesystem::remove(file);
}

/* The offset file store's errors go out as error events when the application
 * enabled them, callback or not; its log line stays for the others. */
TEST(SimpleConsumer, OffsetStoreErrorsAreEventsWhenErrorEventsAreOn) {
  Cluster c(3);
  auto file = std::filesystem::temp_directory_path() / ("ravlin-offset-events-" + std::to_string(getpid()));
  std::ofstream(file) << "17\n";
  ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", c.bootstraps.c_str()}, {"fetch.wait.max.ms", "100"}});
  ravlin_conf_set_events(conf, RAVLIN_EVENT_ERROR);
  char errstr[256];
  ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
  ASSERT_NE(rk, nullptr) << errstr;
  ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
  ASSERT_EQ(ravlin_topic_conf_set(tconf, "offset.store.method", "file", errstr, sizeof errstr), RAVLIN_CONF_OK);
  ASSERT_EQ(ravlin_topic_conf_set(tconf, "offset.store.path", file.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK);
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", tconf);
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_STORED), 0);
  ravlin_queue_t *mainq = ravlin_queue_get_main(rk);
  std::string reason;
  WaitUntil(
      [&] {
        if (ravlin_event_t *ev = ravlin_queue_poll(mainq, 100)) {
          if (ravlin_event_type(ev) == RAVLIN_EVENT_ERROR && ravlin_event_error(ev) == RAVLIN_RESP_ERR__FS)
            reason = ravlin_event_error_string(ev);
          ravlin_event_destroy(ev);
        }
        return !reason.empty();
      },
      ravlin_test::kEventWaitMs);
  EXPECT_NE(reason.find(file.string() + " is not a directory"), std::string::npos) << reason;
  ravlin_queue_destroy(mainq);
  ravlin_consume_stop(rkt, 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
  std::filesystem::remove(file);
}

/* While a failed fetch's back-off lasts, the broker's consumer loop says it
 * waits instead of fetching. */
TEST(SimpleConsumer, FetchBackoffIsSaidWhileItLasts) {
  Cluster c(3);
  ravlin_t *rk = c.Consumer({{"debug", "fetch"}, {"fetch.error.backoff.ms", "2000"}});
  ravlin_mock_push_request_errors(c.mc, RAVLINP_Fetch, 1, RAVLIN_RESP_ERR_UNKNOWN);
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  auto said = [] {
    for (const auto &l : ravlin_test::LogCapture::Get().Lines())
      if (l.find("|FETCH|") != std::string::npos && l.find("Fetch backoff for ") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(said, ravlin_test::kEventWaitMs)) << ravlin_test::LogCapture::Get().Dump();
  ravlin_consume_stop(rkt, 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
}

TEST(OffsetFile, PathsAndContent) {
  char path[4097];
  ravlin_offset_file_path(path, sizeof path, "/var/off/", true, "a/b", 3, nullptr, 0);
  EXPECT_STREQ(path, "/var/off/a%2Fb-3.offset");
  ravlin_offset_file_path(path, sizeof path, "/var/off", true, "a/b", 3, nullptr, 0);
  EXPECT_STREQ(path, "/var/off/a%2Fb-3.offset");
  ravlin_offset_file_path(path, sizeof path, "/var/off", true, "a/b", 3, "g:1", 3);
  EXPECT_STREQ(path, "/var/off/a%2Fb-3-g%3A1.offset");
  struct {
    const char *text;
    int64_t offset;
  } cases[] = {{"42\n", 42}, {"1234\n", 1234}, {"abc", RAVLIN_OFFSET_INVALID}, {"", RAVLIN_OFFSET_INVALID},
               {"99999999999999999999", RAVLIN_OFFSET_INVALID}, {"7x", 7}};
  for (const auto &k : cases) EXPECT_EQ(ravlin_offset_file_parse(k.text, std::strlen(k.text)), k.offset) << k.text;
}

TEST(OffsetText, LogicalOffsetsByNameOthersAsNumbers) {
  struct {
    int64_t offset;
    const char *text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {INT64_MAX, "9223372036854775807"},
      {RAVLIN_OFFSET_BEGINNING, "BEGINNING"},
      {RAVLIN_OFFSET_END, "END"},
      {RAVLIN_OFFSET_STORED, "STORED"},
      {RAVLIN_OFFSET_INVALID, "INVALID"},
      {RAVLIN_OFFSET_TAIL(0), "TAIL(0)"},
      {RAVLIN_OFFSET_TAIL(5), "TAIL(5)"},
      {INT64_MIN, "TAIL(9223372036854773808)"},
      {-3, "-3?"},
      {-999, "-999?"},
      {-1002, "-1002?"},
      {-1999, "-1999?"},
  };
  for (const auto &k : cases) EXPECT_STREQ(ravlin_offset2str(k.offset), k.text) << k.offset;

  // Sixteen texts stay valid at once; the seventeenth reuses the first buffer.
  std::vector<const char *> texts;
  for (int i = 0; i < 16; i++) texts.push_back(ravlin_offset2str(i));
  for (int i = 0; i < 16; i++) EXPECT_EQ(texts[static_cast<size_t>(i)], std::to_string(i)) << i;
  EXPECT_EQ(ravlin_offset2str(99), texts[0]);
  EXPECT_STREQ(texts[0], "99");
  EXPECT_STREQ(texts[1], "1");
  // Each thread has buffers of its own.
  const char *other = nullptr;
  std::thread([&] { other = ravlin_offset2str(7); }).join();
  EXPECT_NE(other, texts[1]);
}

TEST(Uuid, RandomAndText) {
  uint8_t b[16];
  for (int i = 0; i < 16; i++) b[i] = static_cast<uint8_t>(i);
  ravlin_Uuid_t u = ravlin_Uuid_from_bytes(b);
  char *s = ravlin_Uuid_str(&u);
  EXPECT_STREQ(s, "00010203-0405-0607-0809-0a0b0c0d0e0f");
  std::free(s);
  for (int i = 0; i < 50; i++) {
    ravlin_Uuid_t r = ravlin_Uuid_random();
    char *t = ravlin_Uuid_str(&r);
    EXPECT_EQ(t[14], '4') << t;
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
    std::free(t);
  }
}

}  // namespace

// A partition started on a topic the cluster refuses in metadata never gets a
// leader, so no broker ever takes it: once stopped, nothing may keep it (and
// through it the topic) alive. The leak checker at exit sees the topic too.
TEST(SimpleConsumer, StoppedPartitionOfARefusedTopicIsReleased) {
  for (ravlin_resp_err_t refusal : {RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, RAVLIN_RESP_ERR_UNKNOWN_TOPIC_OR_PART}) {
    char errstr[256];
    ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER,
                              MakeConf({{"test.mock.num.brokers", "1"}, {"fetch.wait.max.ms", "100"},
                                        {"topic.metadata.propagation.max.ms", "0"}}),
                              errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    ravlin_mock_cluster_t *mc = ravlin_handle_mock_cluster(rk);
    ASSERT_EQ(ravlin_mock_topic_create(mc, "t", 2, 1), 0);
    ravlin_mock_topic_set_error(mc, "t", refusal);
    ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
    ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
    ravlin_toppar_t *rktp;
    {
      std::shared_lock lk(rkt->rkt_lock);
      rktp = ravlin_toppar_desired_get(rkt, 0);
    }
    ASSERT_NE(rktp, nullptr);
    // Let a few metadata replies with the refusal arrive while it is fetching.
    for (int i = 0; i < 10; i++) {
      ravlin_message_t *m = ravlin_consume(rkt, 0, 100);
      if (m) ravlin_message_destroy(m);
    }
    EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
    // The stop's own op lets go of the partition just after the reply.
    int refs = 0;
    EXPECT_TRUE(WaitUntil([&] { return (refs = rktp->rktp_refcnt.load()) == 1; },
                          ravlin_test::kEventWaitMs))
        << ravlin_err2name(refusal) << ": only this test's reference is left, not " << refs;
    ravlin_toppar_destroy(rktp);
    ravlin_topic_destroy(rkt);
    ravlin_destroy(rk);
  }
}

// A topic the broker refuses is reported without partitions (as Kafka does
// for an authorization failure): the partition the application started
// tells it once, as an error event with the broker's code, served by the
// partition's consume call; the same refusal again says nothing new, though
// the topic scan marked the topic unknown to ask for it again in between.
namespace {

struct SeenErrors {
  std::mutex lock;
  std::vector<std::pair<ravlin_resp_err_t, std::string>> seen;
};

void RecordError(ravlin_t *, int err, const char *reason, void *opaque) {
  auto *e = static_cast<SeenErrors *>(opaque);
  std::lock_guard lk(e->lock);
  e->seen.emplace_back(static_cast<ravlin_resp_err_t>(err), reason);
}

}  // namespace

TEST(SimpleConsumer, RefusedTopicWithoutPartitionsReportsToTheStartedPartition) {
  for (ravlin_resp_err_t refusal : {RAVLIN_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, RAVLIN_RESP_ERR_INVALID_REQUEST}) {
    SCOPED_TRACE(ravlin_err2name(refusal));
    SeenErrors errors;
    ravlin_conf_t *conf = MakeConf({});
    ravlin_conf_set_error_cb(conf, RecordError);
    ravlin_conf_set_opaque(conf, &errors);
    char errstr[256];
    // No broker: the test plays the metadata reply.
    ravlin_t *rk = ravlin_new(RAVLIN_CONSUMER, conf, errstr, sizeof errstr);
    ASSERT_NE(rk, nullptr) << errstr;
    ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
    ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
    ravlin_metadata_topic_t mdt{};
    mdt.topic = const_cast<char *>("t");
    mdt.err = refusal;
    ravlin_metadata_topic_internal_t mdit{};
    auto apply = [&] {
      std::unique_lock lk(rk->lock);
      ravlin_topic_metadata_update(ravlin_topic_proper(rkt), &mdt, &mdit, ravlin_clock());
    };
    auto seen = [&] {
      std::lock_guard lk(errors.lock);
      return errors.seen;
    };
    apply();
    WaitUntil(
        [&] {
          if (ravlin_message_t *m = ravlin_consume(rkt, 0, 100)) ravlin_message_destroy(m);
          return !seen().empty();
        },
        ravlin_test::kEventWaitMs);
    ASSERT_EQ(seen().size(), 1u) << "no word of the refusal";
    EXPECT_EQ(seen()[0].first, refusal);
    EXPECT_EQ(seen()[0].second,
              std::string("t [0]: desired partition is not available (") + ravlin_err2str(refusal) + ")");
    {
      // The scan's step when the topic's metadata is not in the cache (an
      // error other than an authorization failure deletes it; the cached one
      // ages out): unknown until the answer to its query.
      ravlin_topic_t *proper = ravlin_topic_proper(rkt);
      std::unique_lock lk(proper->rkt_lock);
      ravlin_topic_set_state(proper, RAVLIN_TOPIC_S_UNKNOWN);
    }
    apply();
    for (int i = 0; i < 3; i++)
      if (ravlin_message_t *m = ravlin_consume(rkt, 0, 100)) ravlin_message_destroy(m);
    EXPECT_EQ(seen().size(), 1u) << "told twice: " << seen().back().second;
    EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
    ravlin_topic_destroy(rkt);
    ravlin_destroy(rk);
  }
}

// With group.id the position lives in the group's committed offsets: a start
// at STORED resumes there (auto.offset.reset while there is none), and what
// the application took is committed by the stop, by a commit of a message,
// after a store of a message, and by a destroy that never stopped.
TEST(SimpleConsumer, BrokerStoreResumesFromTheGroupsCommittedOffset) {
  Cluster c(20);
  enum End { kStop, kCommitMessage, kStoreFirstMessage, kDestroy };
  struct Round {
    const char *what;
    int64_t start;
    int read;
    End end;
    int64_t committed;
  } rounds[] = {
      {"nothing committed yet", 0, 5, kStop, 5},
      {"commit of the last message", 5, 3, kCommitMessage, 8},
      {"store of the first message only", 8, 2, kStoreFirstMessage, 9},
      {"destroy without a stop", 9, 4, kDestroy, 13},
  };
  const char *group = "legacy-group";
  for (const Round &r : rounds) {
    SCOPED_TRACE(r.what);
    ravlin_t *rk = c.Consumer({{"group.id", group},
                               {"enable.auto.offset.store", r.end == kStoreFirstMessage ? "false" : "true"}});
    ravlin_topic_conf_t *tconf = ravlin_topic_conf_new();
    char errstr[256];
    ASSERT_EQ(ravlin_topic_conf_set(tconf, "auto.offset.reset", "earliest", errstr, sizeof errstr), RAVLIN_CONF_OK);
    ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", tconf);
    ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_STORED), 0);
    std::vector<ravlin_message_t *> got;
    WaitUntil(
        [&] {
          if (ravlin_message_t *m = ravlin_consume(rkt, 0, 100)) {
            if (m->err) {
              ADD_FAILURE() << ravlin_message_errstr(m);
              ravlin_message_destroy(m);
            } else {
              got.push_back(m);
            }
          }
          return static_cast<int>(got.size()) >= r.read;
        },
        ravlin_test::kEventWaitMs);
    ASSERT_EQ(static_cast<int>(got.size()), r.read);
    for (int i = 0; i < r.read; i++) EXPECT_EQ(got[i]->offset, r.start + i);
    if (r.end == kCommitMessage) {
      EXPECT_EQ(ravlin_commit_message(rk, got.back(), 0), RAVLIN_RESP_ERR_NO_ERROR);
    }
    if (r.end == kStoreFirstMessage) {
      EXPECT_EQ(ravlin_offset_store_message(got.front()), nullptr);
    }
    for (ravlin_message_t *m : got) ravlin_message_destroy(m);
    if (r.end != kDestroy) {
      EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
    }
    ravlin_topic_destroy(rkt);
    ravlin_destroy(rk);

    ravlin_t *checker = c.Consumer({{"group.id", group}});
    ravlin_topic_partition_list_t *l = ravlin_topic_partition_list_new(1);
    ravlin_topic_partition_list_add(l, "t", 0);
    EXPECT_EQ(ravlin_committed(checker, l, 10000), RAVLIN_RESP_ERR_NO_ERROR);
    EXPECT_EQ(l->elems[0].offset, r.committed);
    ravlin_topic_partition_list_destroy(l);
    ravlin_destroy(checker);
  }
}

TEST(SimpleConsumer, MessageCallsRefuseWhatWasNotConsumed) {
  ravlin_message_t failed{};
  failed.err = RAVLIN_RESP_ERR__PARTITION_EOF;
  ravlin_message_t not_consumed{};
  struct Case {
    ravlin_message_t *m;
    const char *text;
  } cases[] = {
      {&failed, "Message object must not have an error set"},
      {&not_consumed, "Invalid message object, not a consumed message"},
  };
  for (const Case &k : cases) {
    ravlin_error_t *error = ravlin_offset_store_message(k.m);
    ASSERT_NE(error, nullptr) << k.text;
    EXPECT_EQ(ravlin_error_code(error), RAVLIN_RESP_ERR__INVALID_ARG);
    EXPECT_STREQ(ravlin_error_string(error), k.text);
    ravlin_error_destroy(error);
  }
  EXPECT_EQ(ravlin_commit_message(nullptr, &failed, 0), RAVLIN_RESP_ERR__INVALID_ARG);
}

// Fetch responses before version 5 carry no log start offset: the consumer
// asks the partition's leader for it on its statistics timer.
TEST(SimpleConsumer, LogStartOffsetOfAnOldBrokerComesFromTheLagTimer) {
  Cluster c(3);
  ASSERT_EQ(ravlin_mock_set_apiversion(c.mc, RAVLINP_Fetch, 0, 4), RAVLIN_RESP_ERR_NO_ERROR);
  ravlin_t *rk = c.Consumer({{"statistics.interval.ms", "10000"}});
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
  ASSERT_EQ(ravlin_consume_start(rkt, 0, RAVLIN_OFFSET_BEGINNING), 0);
  ASSERT_EQ(Next(rkt, 0).first, 0);
  int64_t lo = 0, hi = 0;
  ASSERT_EQ(ravlin_get_watermark_offsets(rk, "t", 0, &lo, &hi), RAVLIN_RESP_ERR_NO_ERROR);
  EXPECT_EQ(lo, RAVLIN_OFFSET_INVALID) << "known before it was asked for";
  ravlin_toppar_t *rktp = ravlin_toppar_find(rk, "t", 0);
  ASSERT_NE(rktp, nullptr);
  EXPECT_GT(ravlin_timer_next(&rk->timers, &rktp->rktp_consumer_lag_tmr, true), 0) << "no lag timer";
  ravlin_toppar_consumer_lag_tmr_cb(&rk->timers, rktp); /* what the timer does when it fires */
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (ravlin_message_t *m = ravlin_consume(rkt, 0, 50)) ravlin_message_destroy(m);
        ravlin_get_watermark_offsets(rk, "t", 0, &lo, &hi);
        return lo == 0;
      },
      ravlin_test::kEventWaitMs))
      << lo;
  // Fetch responses without it go on arriving; they leave the answer as it is.
  for (int i = 0; i < 5; i++)
    if (ravlin_message_t *m = ravlin_consume(rkt, 0, 100)) ravlin_message_destroy(m);
  ravlin_get_watermark_offsets(rk, "t", 0, &lo, &hi);
  EXPECT_EQ(lo, 0);
  ravlin_toppar_destroy(rktp);
  EXPECT_EQ(ravlin_consume_stop(rkt, 0), 0);
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
}

// Asked for by id, an unknown topic comes back without a name: the id alone
// must take the answer to the local topic.
TEST(TopicById, UnknownIdReachesTheTopicKnownByThatId) {
  Cluster c(0);
  ravlin_t *rk = c.Consumer();
  ravlin_topic_t *rkt = ravlin_topic_new(rk, "t", nullptr);
  auto state = [&] {
    std::shared_lock lk(rkt->rkt_lock);
    return rkt->rkt_state;
  };
  ASSERT_TRUE(WaitUntil([&] { return state() == RAVLIN_TOPIC_S_EXISTS; }, ravlin_test::kEventWaitMs));
  ravlin_Uuid_t gone = ravlin_Uuid_make(0x0123456789abcdefLL, 0x7edcba9876543210LL);
  {
    std::unique_lock lk(rkt->rkt_lock);
    rkt->rkt_topic_id = gone;
  }
  ravlin_broker_t *rkb;
  {
    std::shared_lock lk(rk->lock);
    rkb = ravlin_broker_find_by_nodeid(rk, 1);
  }
  ASSERT_NE(rkb, nullptr);
  kes_list_t *ids = kes_list_new(1, nullptr);
  kes_list_add(ids, &gone);
  EXPECT_EQ(ravlin_MetadataRequest(rkb, nullptr, ids, "by id", false, false, false, nullptr), RAVLIN_RESP_ERR_NO_ERROR);
  kes_list_destroy(ids);
  ravlin_broker_destroy(rkb);
  EXPECT_TRUE(WaitUntil([&] { return state() == RAVLIN_TOPIC_S_NOTEXISTS; }, ravlin_test::kEventWaitMs))
      << ravlin_topic_state_names[state()];
  ravlin_topic_destroy(rkt);
  ravlin_destroy(rk);
}
