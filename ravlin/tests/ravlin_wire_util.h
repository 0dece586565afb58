// Helpers of the data-path tests: messages, buffer bytes, hex, and Kafka's
// own reading of wire bytes (the KafkaWire probe of test/peers).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "broker/ravlin_buf.h"
#include "kes/kesbuf.h"
#include "msg/ravlin_headers.h"
#include "msg/ravlin_msg.h"
#include "ravlin_test_util.h"
#include "test/peers/peers.h"

namespace ravlin_test {

inline std::string Hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

inline std::string Unhex(const std::string &h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

/* Every byte of a buffer. */
inline std::string BufBytes(ravlin_buf_t *rkbuf) {
  std::string bytes(kes_buf_len(&rkbuf->buf), '\0');
  kes_slice_t s;
  kes_slice_init_full(&s, &rkbuf->buf);
  kes_slice_read(&s, bytes.data(), bytes.size());
  return bytes;
}

/* The body of a finalised request: what follows its header. */
inline std::string RequestBody(ravlin_buf_t *rkbuf) {
  std::string b = BufBytes(rkbuf);
  size_t of = 4 + 2 + 2 + 4;
  int16_t idlen = static_cast<int16_t>((static_cast<unsigned char>(b[of]) << 8) | static_cast<unsigned char>(b[of + 1]));
  of += 2 + (idlen > 0 ? idlen : 0);
  if (rkbuf->flags & RAVLIN_OP_F_FLEXVER) of += 1; /* empty header tags */
  return b.substr(of);
}

/* A produced message of the topic (key or value nullptr: null). */
inline ravlin_msg_t *MakeMsg(ravlin_topic_t *rkt, const std::string *key, const std::string *value, int64_t ts = 0,
                             ravlin_headers_t *hdrs = nullptr) {
  ravlin_resp_err_t err;
  ravlin_msg_t *rkm = ravlin_msg_new0(rkt, 0, RAVLIN_MSG_F_COPY, value ? const_cast<char *>(value->data()) : nullptr,
                                      value ? value->size() : 0, key ? key->data() : nullptr, key ? key->size() : 0,
                                      nullptr, &err, nullptr, hdrs, ts, ravlin_clock());
  EXPECT_NE(rkm, nullptr) << ravlin_err2str(err);
  return rkm;
}

/* Runs a probe of test/peers (the main class cls) over commands; one vector
 * of lines per command. The run's tool server takes it when there is one (a
 * thread of its JVM rather than a JVM's start). */
inline std::vector<std::vector<std::string>> KafkaProbe(const std::string &cls, const std::string &cp,
                                                       const std::vector<std::string> &cmds) {
  char path[] = "/tmp/ravlin-wire-XXXXXX";
  int fd = mkstemp(path);
  std::string all;
  for (const auto &c : cmds) all += c + "\n";
  EXPECT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  close(fd);
  std::string cmd = ostrel::peers::KafkaToolJava() + " -Xmx256m" + ostrel::peers::LightJvmFlags() + " -cp '" + cp +
                    "' " + cls + " " + path;
  FILE *p = popen(cmd.c_str(), "r");
  std::vector<std::vector<std::string>> out(1);
  char line[1 << 16];
  std::string cur;
  while (p && fgets(line, sizeof line, p)) {
    cur += line;
    if (cur.empty() || cur.back() != '\n') continue;
    cur.pop_back();
    if (cur == "END")
      out.emplace_back();
    else
      out.back().push_back(cur);
    cur.clear();
  }
  if (p) pclose(p);
  unlink(path);
  out.pop_back();
  EXPECT_EQ(out.size(), cmds.size()) << cls << " answered " << out.size() << " of " << cmds.size() << " commands";
  out.resize(cmds.size());
  return out;
}

/* Runs the KafkaWire probe over commands; one vector of lines per command. */
inline std::vector<std::vector<std::string>> KafkaWire(const std::string &cp, const std::vector<std::string> &cmds) {
  return KafkaProbe("KafkaWire", cp, cmds);
}

/* Runs the schema oracle (the KafkaSchema probe): one answer line per command
 * ("req2json KEY VER HEX", "json2resp KEY VER JSON", ...). */
inline std::vector<std::string> KafkaSchema(const std::string &cp, const std::vector<std::string> &cmds) {
  std::vector<std::string> lines;
  for (auto &a : KafkaProbe("KafkaSchema", cp, cmds)) lines.push_back(a.size() == 1 ? a[0] : "error no answer");
  return lines;
}

}  // namespace ravlin_test
