// Protocol readers and the connection set-up parsers on canned bytes, the
// HDR histogram and rolling averages, and address text.
#include <endian.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/ravlin_buf.h"
#include "kes/kesaddr.h"
#include "kes/keshdrhistogram.h"
#include "kes/kesinterval.h"
#include "kes/kestmpabuf.h"
#include "core/ravlin_poll.h"
#include "proto/ravlin_request.h"
#include "ravlin_test_util.h"

using ravlin_test::ApiVersionsBody;
using ravlin_test::Bytes;
using ravlin_test::LogCapture;
using ravlin_test::TestBroker;
using ravlin_test::TestHandle;

namespace {

/* A response buffer over bytes, as the broker hands it to a parser. */
ravlin_buf_t *Response(ravlin_broker_t *rkb, const std::string &body, int16_t ApiKey, int16_t ver, bool flex) {
  // An empty body still gets one byte, because malloc(0) may return null. The buffer takes over
  // mem and is given std::free to release it, so callers only destroy the buffer.
  void *mem = std::malloc(body.size() ? body.size() : 1);
  std::memcpy(mem, body.data(), body.size());
  ravlin_buf_t *rkbuf = ravlin_buf_new_shadow(mem, body.size(), std::free);
  // The buffer holds a broker reference of its own instead of borrowing the caller's.
  rkbuf->rkb = ravlin_broker_keep(rkb);
  rkbuf->reqhdr.ApiKey = ApiKey;
  rkbuf->reqhdr.ApiVersion = ver;
  // The flag changes how lengths are read: fixed-width integers without it, unsigned varints with
  // it. It has to agree with the way the body was encoded.
  if (flex) rkbuf->flags |= RAVLIN_OP_F_FLEXVER;
  return rkbuf;
}

}  // namespace

TEST(ProtoReaders, ReadsPastTheEndUnderflowAndStaySticky) {
  TestHandle th;
  TestBroker tb(&th.rk);
  LogCapture::Get().Clear();
  // The length is passed explicitly because the literal starts with a NUL, at which a plain
  // C-string constructor would stop. The i16 takes 00 07, which is 7 in network byte order, and
  // leaves one byte for an i32 that needs four.
  ravlin_buf_t *rkbuf = Response(tb.rkb, std::string("\x00\x07\x00", 3), RAVLINP_Metadata, 4, false);
  int16_t a;
  int32_t b;
  EXPECT_TRUE(ravlin_buf_read_i16(rkbuf, &a));
  EXPECT_EQ(a, 7);
  EXPECT_FALSE(ravlin_buf_read_i32(rkbuf, &b));
  // A failed read still sets its output to zero, so b has a defined value here.
  EXPECT_EQ(b, 0);
  EXPECT_EQ(rkbuf->err, RAVLIN_RESP_ERR__UNDERFLOW);
  // One byte is left and would satisfy an i8. The read fails because rkbuf->err is already set,
  // which lets a parser do several reads and check the error once.
  EXPECT_FALSE(ravlin_buf_read_i8(rkbuf, reinterpret_cast<int8_t *>(&a))); /* sticky */
  // "2/3" is the read offset and the buffer size: the failed i32 did not move the position past
  // the two bytes already consumed.
  EXPECT_TRUE(LogCapture::Get().Has("Protocol read buffer underflow for Metadata v4 at 2/3"))
      << LogCapture::Get().Dump();
  EXPECT_TRUE(LogCapture::Get().Has("expected 4 bytes > 1 remaining bytes (incorrect broker.version.fallback?)"));
  ravlin_buf_destroy(rkbuf);
}

TEST(ProtoReaders, StringsBytesArraysAndTags) {
  TestHandle th;
  TestBroker tb(&th.rk);
  // Without the flexible encoding a string has an i16 length, where -1 is null and anything lower
  // is malformed. With it the length is a varint holding length plus one, so 4 announces the three
  // bytes of "abc" and 0 is null. In ff ff both bytes have the continuation bit set, so the varint
  // lacks its final byte.
  struct Case {
    std::string bytes;
    bool flex;
    bool ok;
    ravlin_resp_err_t err;
  } cases[] = {
      {Bytes().i16(3).raw("abc").s, false, true, RAVLIN_RESP_ERR_NO_ERROR},
      {Bytes().i16(-1).s, false, true, RAVLIN_RESP_ERR_NO_ERROR},          /* null */
      {Bytes().i16(5).raw("ab").s, false, false, RAVLIN_RESP_ERR__UNDERFLOW},
      {Bytes().i16(-2).s, false, false, RAVLIN_RESP_ERR__BAD_MSG},
      {Bytes().uv(4).raw("abc").s, true, true, RAVLIN_RESP_ERR_NO_ERROR},
      {Bytes().uv(0).s, true, true, RAVLIN_RESP_ERR_NO_ERROR},              /* null */
      {std::string("\xff\xff", 2), true, false, RAVLIN_RESP_ERR__UNDERFLOW}, /* cut varint */
  };
  for (const auto &c : cases) {
    ravlin_buf_t *rkbuf = Response(tb.rkb, c.bytes, RAVLINP_Metadata, 0, c.flex);
    ravlin_proto_str_t s;
    EXPECT_EQ(ravlin_buf_read_str(rkbuf, &s), c.ok);
    EXPECT_EQ(rkbuf->err, c.err);
    ravlin_buf_destroy(rkbuf);
  }
  // Array counts: -1 is null, beyond the maximum a structural failure.
  for (auto [cnt, max, ok] : {std::tuple{-1, 10, true}, {10, 10, true}, {11, 10, false}, {-2, 10, false}}) {
    // The body holds the count and no elements. A count of 10 is still accepted, so the reader
    // compares it with max, inclusively, and not with the bytes that remain.
    ravlin_buf_t *rkbuf = Response(tb.rkb, Bytes().i32(cnt).s, RAVLINP_Metadata, 0, false);
    int32_t got;
    EXPECT_EQ(ravlin_buf_read_arraycnt(rkbuf, &got, max), ok) << cnt;
    if (!ok) {
      EXPECT_EQ(rkbuf->err, RAVLIN_RESP_ERR__BAD_MSG);
    }
    ravlin_buf_destroy(rkbuf);
  }
  // Tagged fields are skipped by size; a size past the end underflows.
  ravlin_buf_t *rkbuf = Response(tb.rkb, Bytes().uv(2).uv(1).uv(2).raw("xy").uv(9).uv(0).i8(42).s,
                                 RAVLINP_Metadata, 0, true);
  // The section reads: two tags, tag 1 with size 2 and "xy", tag 9 with size 0. That is
  // 1+1+1+2+1+1 = 7 bytes. Tag sizes are plain, not plus one as for strings. Reading 42 next
  // proves that the skip ended exactly on the eighth byte.
  int8_t v;
  EXPECT_TRUE(ravlin_buf_skip_tags(rkbuf));
  EXPECT_TRUE(ravlin_buf_read_i8(rkbuf, &v));
  EXPECT_EQ(v, 42);
  ravlin_buf_destroy(rkbuf);
  // One tag claims 200 bytes while two follow, so the size has to be checked before the position
  // moves.
  rkbuf = Response(tb.rkb, Bytes().uv(1).uv(1).uv(200).raw("xy").s, RAVLINP_Metadata, 0, true);
  EXPECT_FALSE(ravlin_buf_skip_tags(rkbuf));
  EXPECT_EQ(rkbuf->err, RAVLIN_RESP_ERR__UNDERFLOW);
  ravlin_buf_destroy(rkbuf);
}

TEST(ProtoApiVersions, ResponseParsing) {
  TestHandle th;
  TestBroker tb(&th.rk);
  // The keys are listed as 18, 0, 3 and expected back as 0, 3, 18, so the parser has to sort what
  // it returns.
  std::vector<ravlin_ApiVersion_t> three = {{18, 0, 3}, {0, 0, 9}, {3, 0, 12}};
  // An error code in the body does not discard the entries: code 35 with three entries returns
  // both. That code also takes precedence over an unacceptable count, as the two 1001 cases show,
  // and a code without a named constant is passed through as a number. A null array is malformed
  // here, although the generic count reader accepts -1.
  struct Case {
    const char *name;
    std::string body;
    int16_t ver;
    ravlin_resp_err_t want;
    size_t cnt;
  } cases[] = {
      {"v3 sorted", ApiVersionsBody(0, three, true, 3), 3, RAVLIN_RESP_ERR_NO_ERROR, 3},
      {"v0 no throttle", ApiVersionsBody(0, three, false, 0), 0, RAVLIN_RESP_ERR_NO_ERROR, 3},
      {"unsupported with entries", ApiVersionsBody(35, three, true, 3), 3, RAVLIN_RESP_ERR_UNSUPPORTED_VERSION, 3},
      {"unsupported empty", ApiVersionsBody(35, {}, true, 3), 3, RAVLIN_RESP_ERR_UNSUPPORTED_VERSION, 0},
      {"unknown broker code", ApiVersionsBody(547, {}, true, 3), 3, static_cast<ravlin_resp_err_t>(547), 0},
      {"count 1001", ApiVersionsBody(0, {}, false, 0, 1001), 0, RAVLIN_RESP_ERR__BAD_MSG, 0},
      {"count 1001 with error", ApiVersionsBody(35, {}, false, 0, 1001), 0, RAVLIN_RESP_ERR_UNSUPPORTED_VERSION, 0},
      {"count below -1", ApiVersionsBody(0, {}, false, 0, -5), 0, RAVLIN_RESP_ERR__BAD_MSG, 0},
      {"null array", ApiVersionsBody(0, {}, false, 0, -1), 0, RAVLIN_RESP_ERR__BAD_MSG, 0},
      {"cut entry", ApiVersionsBody(0, three, false, 0).substr(0, 10), 0, RAVLIN_RESP_ERR__UNDERFLOW, 0},
      {"empty", std::string(), 3, RAVLIN_RESP_ERR__UNDERFLOW, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ravlin_buf_t *request = ravlin_buf_new_request(tb.rkb, RAVLINP_ApiVersion, 1, 0);
    // Request and response must carry the same version, since it decides the layout: throttle time
    // from version 1, flexible encoding from version 3.
    request->reqhdr.ApiVersion = c.ver;
    ravlin_buf_t *rkbuf = Response(tb.rkb, c.body, RAVLINP_ApiVersion, c.ver, c.ver >= 3);
    ravlin_ApiVersion_t *apis;
    size_t cnt;
    EXPECT_EQ(ravlin_handle_ApiVersion(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, request, &apis, &cnt), c.want);
    EXPECT_EQ(cnt, c.cnt);
    if (c.cnt == 3) {
      EXPECT_EQ(apis[0].ApiKey, 0);
      EXPECT_EQ(apis[1].ApiKey, 3);
      EXPECT_EQ(apis[2].ApiKey, 18);
    } else {
      // When there are no entries the list is a null pointer and not an empty allocation.
      // Otherwise the caller owns it and releases it with std::free, which also accepts the null.
      EXPECT_EQ(apis, nullptr);
    }
    std::free(apis);
    ravlin_buf_destroy(rkbuf);
    ravlin_buf_destroy(request);
  }
  // An exchange error is returned unchanged, without reading anything.
  ravlin_ApiVersion_t *apis;
  size_t cnt;
  // Both buffers are null, so the transport error has to be returned before either is
  // dereferenced.
  EXPECT_EQ(ravlin_handle_ApiVersion(&th.rk, tb.rkb, RAVLIN_RESP_ERR__TRANSPORT, nullptr, nullptr, &apis, &cnt),
            RAVLIN_RESP_ERR__TRANSPORT);
}

TEST(ProtoApiVersions, ThrottleTimeIsReportedFromVersionOne) {
  TestHandle th;
  int reported = -1;
  // The unary plus turns the captureless lambda into a plain function pointer, which can then be
  // cast to the untyped configuration field. Its parameters must match what the library calls it
  // with, as the cast removes type checking.
  th.rk.conf.throttle_cb = reinterpret_cast<void *>(+[](ravlin_t *, const char *, int32_t, int ms, void *opaque) {
    *static_cast<int *>(opaque) = ms;
  });
  th.rk.conf.opaque = &reported;
  TestBroker tb(&th.rk);
  Bytes b;
  // A version 1 body: error 0, an array of zero entries, then a throttle time of 500 ms. A count
  // of zero is valid, unlike the null array above.
  b.i16(0).i32(0).i32(500);
  ravlin_buf_t *request = ravlin_buf_new_request(tb.rkb, RAVLINP_ApiVersion, 1, 0);
  request->reqhdr.ApiVersion = 1;
  ravlin_buf_t *rkbuf = Response(tb.rkb, b.s, RAVLINP_ApiVersion, 1, false);
  ravlin_ApiVersion_t *apis;
  size_t cnt;
  EXPECT_EQ(ravlin_handle_ApiVersion(&th.rk, tb.rkb, RAVLIN_RESP_ERR_NO_ERROR, rkbuf, request, &apis, &cnt), 0);
  std::free(apis);
  // The callback runs from serving the reply queue through ravlin_poll_cb, so reported is checked
  // only after this call. The timeout of 0 keeps the serve from waiting.
  ravlin_q_serve(th.rk.rep_q, 0, 0, RAVLIN_Q_CB_CALLBACK, ravlin_poll_cb, nullptr);
  EXPECT_EQ(reported, 500);
  ravlin_buf_destroy(rkbuf);
  ravlin_buf_destroy(request);
}

TEST(KesHdrHistogram, SizesAndFigures) {
  struct Case {
    int64_t max;
    int buckets, counters, bytes;
  } cases[] = {{100000, 10, 1408, 11376}, {500000, 12, 1664, 13424}, {5000000, 16, 2176, 17520}};
  // Two significant figures need 2 * 100 = 200 sub-buckets, rounded up to the power of two 256.
  // Buckets double until they cover max: for 100000, 256 * 2^9 = 131072, hence 10. Counters are
  // (buckets + 1) * 128, here 11 * 128 = 1408. The size is 8 bytes a counter plus 112: 1408 * 8 +
  // 112 = 11376.
  for (const auto &c : cases) {
    kes_hdr_histogram_t *hdr = kes_hdr_histogram_new(0, c.max, 2);
    EXPECT_EQ(hdr->subBucketCount, 256);
    EXPECT_EQ(hdr->bucketCount, c.buckets);
    EXPECT_EQ(hdr->countsLen, c.counters);
    EXPECT_EQ(hdr->allocatedSize, c.bytes);
    kes_hdr_histogram_destroy(hdr);
  }
  // The third argument is the number of significant figures; 0 and 6 lie just outside the accepted
  // 1 to 5 and give null.
  EXPECT_EQ(kes_hdr_histogram_new(0, 100, 0), nullptr);
  EXPECT_EQ(kes_hdr_histogram_new(0, 100, 6), nullptr);

  kes_hdr_histogram_t *hdr = kes_hdr_histogram_new(0, 100000, 2);
  // These values stay below the 256 sub-buckets of the first bucket, so each has its own counter
  // and the quantiles come out exact. Quantiles are asked for in percent.
  for (int v = 1; v <= 100; v++) kes_hdr_histogram_record(hdr, v);
  EXPECT_EQ(kes_hdr_histogram_min(hdr), 1);
  EXPECT_EQ(kes_hdr_histogram_max(hdr), 100);
  EXPECT_EQ(kes_hdr_histogram_quantile(hdr, 50), 50);
  EXPECT_EQ(kes_hdr_histogram_quantile(hdr, 99), 99);
  EXPECT_NEAR(kes_hdr_histogram_mean(hdr), 50.5, 0.01);
  // A value that cannot be stored is refused with false but still counted, so the caller can learn
  // that the range was too small.
  EXPECT_FALSE(kes_hdr_histogram_record(hdr, -1));
  EXPECT_FALSE(kes_hdr_histogram_record(hdr, 1LL << 40));
  EXPECT_EQ(hdr->outOfRangeCount, 2);
  kes_hdr_histogram_destroy(hdr);
}

TEST(KesAvg, WindowsAndOutOfRangeGrowth) {
  kes_avg_t ra, out;
  kes_avg_init(&ra, 100000, true);
  for (int v : {5, 0, 3}) kes_avg_add(&ra, v);
  // Rollover hands the finished window to out and starts a new one in ra. The zero among 5, 0, 3
  // counts towards cnt but is left out of minv, and the average is an integer division: 8 / 3 = 2.
  kes_avg_rollover(&out, &ra);
  EXPECT_EQ(out.ra_v.minv, 3);
  EXPECT_EQ(out.ra_v.maxv, 5);
  EXPECT_EQ(out.ra_v.sum, 8);
  EXPECT_EQ(out.ra_v.cnt, 3);
  EXPECT_EQ(out.ra_v.avg, 2);

  kes_avg_rollover(&out, &ra); /* an empty window: zeros, histogram kept */
  EXPECT_EQ(out.ra_v.cnt, 0);
  EXPECT_EQ(out.ra_hist.p99, 0);

  // The histogram was created for values up to 100000, so 200000 is counted as out of range and
  // has no counter of its own.
  kes_avg_add(&ra, 200000); /* out of range, plus one value in range */
  kes_avg_add(&ra, 10);
  kes_avg_rollover(&out, &ra);
  // The finished window reports the one missed value. The same rollover widens the live histogram
  // to 200000 plus ten percent, 220000, and clears its miss count, so the next window can record
  // such a value.
  EXPECT_EQ(out.ra_hist.oor, 1);
  EXPECT_EQ(ra.ra_hdr->highestTrackableValue, 220000);
  EXPECT_EQ(ra.ra_hdr->outOfRangeCount, 0);
  kes_avg_destroy(&ra);

  kes_avg_t off;
  // With the last argument false, adding is a no-op: the 5 leaves no trace and cnt stays 0.
  kes_avg_init(&off, 100000, false);
  kes_avg_add(&off, 5);
  kes_avg_rollover(&out, &off);
  EXPECT_EQ(out.ra_v.cnt, 0);
  kes_avg_destroy(&off);
}

TEST(KesAddr, HostAndServiceText) {
  // Brackets separate an IPv6 address from its port. Without them "::1" is taken whole as the
  // host, and a colon with nothing after it does not split either, so "broker:" stays in one
  // piece. A missing service is an empty string, not null.
  struct Case {
    const char *text;
    const char *node, *svc, *error;
  } cases[] = {
      {"[::1]:9093", "::1", "9093", nullptr}, {"::1", "::1", "", nullptr},
      {"broker:", "broker:", "", nullptr},     {":9092", "", "9092", nullptr},
      {"[::1", nullptr, nullptr, "Missing close-']'"},
      {"h:1234567890123456789012345678901234567890123456789012345678901234", nullptr, nullptr, "Service name too long"},
      {"host", "host", "", nullptr},
  };
  for (const auto &c : cases) {
    const char *node, *svc;
    const char *err = kes_addrinfo_prepare(c.text, &node, &svc);
    if (c.error) {
      EXPECT_STREQ(err, c.error) << c.text;
      continue;
    }
    // ASSERT leaves the test on failure, so node and svc are read only after a successful parse
    // has set them.
    ASSERT_EQ(err, nullptr) << c.text;
    EXPECT_STREQ(node, c.node) << c.text;
    EXPECT_STREQ(svc, c.svc) << c.text;
  }
  const char *errstr = nullptr;
  // The port in the text, 9093, wins over the default 9092. A host without IPv6 may fail this
  // lookup, so a null list is tolerated here, while the IPv4 lookup below must succeed.
  kes_sockaddr_list_t *al = kes_getaddrinfo("[::1]:9093", "9092", 0, AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr,
                                            nullptr, &errstr);
  if (al) {
    EXPECT_STREQ(kes_sockaddr2str(&al->addrs[0], KES_SOCKADDR2STR_F_PORT | KES_SOCKADDR2STR_F_FAMILY),
                 "ipv6#[::1]:9093");
    kes_sockaddr_list_destroy(al);
  }
  al = kes_getaddrinfo("127.0.0.1", "9092", 0, AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, nullptr, &errstr);
  ASSERT_NE(al, nullptr) << errstr;
  const char *first = kes_sockaddr2str(&al->addrs[0], KES_SOCKADDR2STR_F_PORT);
  EXPECT_STREQ(first, "127.0.0.1:9092");
  // The returned text lives in a ring of 32 buffers. The call that gave first plus these 31 use
  // each buffer once, so first is still intact. A caller must copy text that it needs for longer.
  for (int i = 0; i < 31; i++) kes_sockaddr2str(&al->addrs[0], 0);
  EXPECT_STREQ(first, "127.0.0.1:9092"); /* 32 buffers in turn */
  kes_sockaddr2str(&al->addrs[0], 0);
  EXPECT_STREQ(first, "127.0.0.1"); /* the 33rd call reuses the first buffer */
  kes_sockaddr_list_destroy(al);
}

TEST(KesInterval, PassesOncePerInterval) {
  kes_interval_t ri;
  kes_interval_init(&ri);
  EXPECT_GT(kes_interval(&ri, 1000, 5000), 0); /* never passed: passes */
  EXPECT_LE(kes_interval(&ri, 1000, 5500), 0);
  // The result is the time past the due moment: 5500 - (5000 + 1000) = -500. Getting it again
  // after a refused call shows that a refusal does not move the start of the interval.
  EXPECT_EQ(kes_interval(&ri, 1000, 5500), -500);
  // At 6000 exactly one interval has gone by since 5000 and the call passes, so the bound is
  // inclusive.
  EXPECT_GT(kes_interval(&ri, 1000, 6000), 0);
  ri.fixed = 100;
  EXPECT_GT(kes_interval(&ri, 0, 6100), 0);
}

TEST(ProtoSasl, HandshakeResponses) {
  TestHandle th;
  TestBroker tb(&th.rk);
  // want is the result of parsing alone; the broker's own code comes back through error_code, so
  // code 33 with a complete list still parses without error. In the first case 13 bytes are
  // announced and five follow. The table's last two fields have no meaning where parsing fails.
  struct Case {
    std::string body;
    ravlin_resp_err_t want;
    int16_t error_code;
    const char *mechs;
  } cases[] = {
      {Bytes().i16(0).i32(2).i16(5).raw("PLAIN").i16(13).raw("SCRAM").s, RAVLIN_RESP_ERR__UNDERFLOW, 0, ""},
      {Bytes().i16(0).i32(2).i16(5).raw("PLAIN").i16(13).raw("SCRAM-SHA-256").s, RAVLIN_RESP_ERR_NO_ERROR, 0,
       "PLAIN,SCRAM-SHA-256"},
      {Bytes().i16(33).i32(1).i16(5).raw("PLAIN").s, RAVLIN_RESP_ERR_NO_ERROR, 33, "PLAIN"},
      {Bytes().i16(0).i32(101).s, RAVLIN_RESP_ERR__BAD_MSG, 0, ""},
  };
  for (const auto &c : cases) {
    LogCapture::Get().Clear();
    ravlin_buf_t *rkbuf = Response(tb.rkb, c.body, RAVLINP_SaslHandshake, 1, false);
    int16_t ec;
    char mechs[512];
    EXPECT_EQ(ravlin_SaslHandshake_parse(rkbuf, &ec, mechs, sizeof mechs), c.want);
    if (!c.want) {
      EXPECT_EQ(ec, c.error_code);
      EXPECT_STREQ(mechs, c.mechs);
    }
    if (c.want == RAVLIN_RESP_ERR__BAD_MSG) {
      EXPECT_TRUE(LogCapture::Get().Has("Invalid MechanismCount 101")) << LogCapture::Get().Dump();
    }
    ravlin_buf_destroy(rkbuf);
  }
}

TEST(ProtoSasl, AuthenticateResponses) {
  TestHandle th;
  TestBroker tb(&th.rk);
  // Version 1 ends with an 8-byte lifetime, where ea 60 is 60000 ms; version 0 has none and
  // reports 0. A non-zero error code ends parsing after the message, so the code 58 body needs
  // neither token nor lifetime and yields a length of -1.
  struct Case {
    int16_t ver;
    std::string body;
    ravlin_resp_err_t want;
    int16_t error_code;
    int32_t auth_len;
    int64_t lifetime;
  } cases[] = {
      {1, Bytes().i16(0).i16(-1).i32(3).raw("tok").raw(std::string("\0\0\0\0\0\0\xea\x60", 8)).s,
       RAVLIN_RESP_ERR_NO_ERROR, 0, 3, 60000},
      {0, Bytes().i16(0).i16(-1).i32(0).s, RAVLIN_RESP_ERR_NO_ERROR, 0, 0, 0},
      {1, Bytes().i16(58).i16(3).raw("bad").s, RAVLIN_RESP_ERR_NO_ERROR, 58, -1, 0},
      {1, Bytes().i16(0).i16(-1).i32(3).raw("tok").s, RAVLIN_RESP_ERR__UNDERFLOW, 0, 0, 0}, /* no lifetime */
      {0, Bytes().i16(0).i16(-1).i32(99).raw("x").s, RAVLIN_RESP_ERR__UNDERFLOW, 0, 0, 0},
  };
  for (const auto &c : cases) {
    ravlin_buf_t *rkbuf = Response(tb.rkb, c.body, RAVLINP_SaslAuthenticate, c.ver, false);
    ravlin_SaslAuthenticate_response_t resp;
    EXPECT_EQ(ravlin_SaslAuthenticate_parse(rkbuf, c.ver, &resp), c.want);
    if (!c.want) {
      EXPECT_EQ(resp.ErrorCode, c.error_code);
      EXPECT_EQ(resp.AuthBytes.len, c.auth_len);
      EXPECT_EQ(resp.SessionLifetimeMs, c.lifetime);
    }
    ravlin_buf_destroy(rkbuf);
  }
}

TEST(ProtoReaders, NarrowedRangeUnderflowsAtItsEnd) {
  TestHandle th;
  TestBroker tb(&th.rk);
  ravlin_buf_t *rkbuf = Response(tb.rkb, Bytes().i32(7).i32(8).s, RAVLINP_Metadata, 0, false);
  kes_slice_t save;
  EXPECT_FALSE(ravlin_buf_read_narrow(rkbuf, 9, &save));
  EXPECT_EQ(rkbuf->err, RAVLIN_RESP_ERR__UNDERFLOW);
  // The error is sticky, so it must be cleared by hand before further reads can succeed.
  rkbuf->err = RAVLIN_RESP_ERR_NO_ERROR;
  ASSERT_TRUE(ravlin_buf_read_narrow(rkbuf, 4, &save));
  int32_t v;
  EXPECT_TRUE(ravlin_buf_read_i32(rkbuf, &v));
  // Four bytes remain in the buffer, but the narrowed range ends after the first i32, so this read
  // underflows.
  EXPECT_FALSE(ravlin_buf_read_i8(rkbuf, reinterpret_cast<int8_t *>(&v)));
  rkbuf->err = RAVLIN_RESP_ERR_NO_ERROR;
  // Widening restores the end of the range and keeps the read position: the next value is 8, not 7
  // again.
  ravlin_buf_read_widen(rkbuf, &save);
  EXPECT_TRUE(ravlin_buf_read_i32(rkbuf, &v));
  EXPECT_EQ(v, 8);
  ravlin_buf_destroy(rkbuf);
}

TEST(KesTmpabuf, CarvesInOrderAndFailsWhenFull) {
  kes_tmpabuf_t tab;
  // Sizes are announced first, finalize closes that phase, and only then are pieces carved out.
  // Each size is rounded up to a multiple of 8, so 3 becomes 8 and 9 becomes 16.
  kes_tmpabuf_new(&tab, 3, false);
  kes_tmpabuf_add_alloc(&tab, 9);
  EXPECT_EQ(tab.size, 24u); /* 8 + 16 */
  kes_tmpabuf_finalize(&tab);
  char *a = static_cast<char *>(kes_tmpabuf_write(&tab, "abc", 3));
  char *b = static_cast<char *>(kes_tmpabuf_alloc(&tab, 9));
  EXPECT_EQ(b - a, 8);
  // The two pieces have used up all 24 bytes. With the last argument of kes_tmpabuf_new false,
  // running out gives null and sets failed.
  EXPECT_EQ(kes_tmpabuf_alloc(&tab, 1), nullptr);
  EXPECT_TRUE(tab.failed);
  // Zero bytes would fit even now, yet null is expected, with failed already set.
  EXPECT_EQ(kes_tmpabuf_alloc(&tab, 0), nullptr);
  kes_tmpabuf_destroy(&tab);
  kes_tmpabuf_new(&tab, 8, true);
  kes_tmpabuf_finalize(&tab);
  // With the last argument true the same overrun aborts: 9 rounds up to 16, which exceeds 8. The
  // death runs in a child process, so tab in this process is untouched and still has to be
  // destroyed.
  EXPECT_DEATH(kes_tmpabuf_alloc(&tab, 9), "requested size 0 \\+ 16 > 8");
  kes_tmpabuf_destroy(&tab);
}
