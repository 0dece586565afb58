// An admin client for the integration tests: a producer handle on the given
// bootstrap (with extra settings) and a queue for the calls' result events.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ravlin.h"
#include "ravlin_test_util.h"

namespace ravlin_test {

struct AdminClient {
  ravlin_t *rk = nullptr;
  ravlin_queue_t *q = nullptr;
  explicit AdminClient(const std::string &bootstrap,
                       const std::vector<std::pair<std::string, std::string>> &extra = {}) {
    char errstr[512];
    ravlin_conf_t *conf = MakeConf({{"bootstrap.servers", bootstrap.c_str()}});
    for (const auto &[k, v] : extra)
      EXPECT_EQ(ravlin_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr), RAVLIN_CONF_OK)
          << k << ": " << errstr;
    rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
    EXPECT_NE(rk, nullptr) << errstr;
    q = rk ? ravlin_queue_new(rk) : nullptr;
  }
  AdminClient(const AdminClient &) = delete;
  AdminClient &operator=(const AdminClient &) = delete;
  ~AdminClient() {
    if (q) ravlin_queue_destroy(q);
    if (rk) ravlin_destroy(rk);
  }
  /* The next result event, or a failure after a minute. */
  ravlin_event_t *Result() {
    ravlin_event_t *ev = ravlin_queue_poll(q, 60000);
    EXPECT_NE(ev, nullptr) << "no result event";
    return ev;
  }
};

}  // namespace ravlin_test
