// mock_harness: a mock cluster for clients in other processes (the interop
// tests' Java and KafkaJS programs). Usage:
//
//   ravlin_mock_harness [--brokers N] [--max-seconds S] [--debug CONTEXTS]
//
// It prints "BOOTSTRAP <host:port,...>", then takes one command per line on
// standard input and answers each with "OK" or "ERR <name>: <text>":
//
//   topic NAME PARTITIONS REPLICATION   create a topic
//   leader TOPIC PARTITION BROKER       set a partition's leader (-1: none)
//   follower TOPIC PARTITION BROKER     set a partition's preferred follower
//   errors APIKEY ERR...                push errors for the next requests of an ApiKey
//   broker-errors BROKER APIKEY ERR MS... push (error, delay) pairs on one broker
//   down BROKER | up BROKER             take a broker (-1: all) down or up
//   rtt BROKER MS                       set a broker's round-trip time
//   push-interval MS                    set the telemetry push interval
//   telemetry-metrics [NAME...]         set the metric name prefixes subscriptions request
//   quit
//
// The mock's log lines go to standard output as "LOG <level> <facility> <text>".
// It ends on quit, at the end of its input, or after --max-seconds (default 600).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ravlin.h"
#include "ravlin_mock.h"

namespace {

std::mutex out_mu;

void Say(const std::string &line) {
  std::lock_guard lk(out_mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void LogCb(const ravlin_t *, int level, const char *fac, const char *buf) {
  Say("LOG " + std::to_string(level) + " " + fac + " " + buf);
}

std::string Answer(ravlin_resp_err_t err) {
  if (!err) return "OK";
  return std::string("ERR ") + ravlin_err2name(err) + ": " + ravlin_err2str(err);
}

/* Runs one command line; false on quit. */
bool Run(ravlin_mock_cluster_t *mc, const std::string &line) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd)) return true;
  auto bad = [&] { Say("ERR usage: " + line); };
  if (cmd == "quit") return false;
  if (cmd == "topic") {
    std::string name;
    int parts, rf;
    if (!(in >> name >> parts >> rf)) return bad(), true;
    Say(Answer(ravlin_mock_topic_create(mc, name.c_str(), parts, rf)));
  } else if (cmd == "leader" || cmd == "follower") {
    std::string topic;
    int32_t part, broker;
    if (!(in >> topic >> part >> broker)) return bad(), true;
    Say(Answer(cmd == "leader" ? ravlin_mock_partition_set_leader(mc, topic.c_str(), part, broker)
                               : ravlin_mock_partition_set_follower(mc, topic.c_str(), part, broker)));
  } else if (cmd == "errors") {
    int key;
    std::vector<ravlin_resp_err_t> errs;
    int e;
    if (!(in >> key)) return bad(), true;
    while (in >> e) errs.push_back(static_cast<ravlin_resp_err_t>(e));
    if (errs.empty()) return bad(), true;
    ravlin_mock_push_request_errors_array(mc, static_cast<int16_t>(key), errs.size(), errs.data());
    Say("OK");
  } else if (cmd == "broker-errors") {
    int32_t broker;
    int key, e, ms;
    if (!(in >> broker >> key)) return bad(), true;
    bool any = false;
    while (in >> e >> ms) {
      ravlin_resp_err_t err = ravlin_mock_broker_push_request_error_rtts(mc, broker, static_cast<int16_t>(key), 1, e, ms);
      if (err) return Say(Answer(err)), true;
      any = true;
    }
    if (!any) return bad(), true;
    Say("OK");
  } else if (cmd == "down" || cmd == "up") {
    int32_t broker;
    if (!(in >> broker)) return bad(), true;
    Say(Answer(cmd == "down" ? ravlin_mock_broker_set_down(mc, broker) : ravlin_mock_broker_set_up(mc, broker)));
  } else if (cmd == "rtt") {
    int32_t broker;
    int ms;
    if (!(in >> broker >> ms)) return bad(), true;
    Say(Answer(ravlin_mock_broker_set_rtt(mc, broker, ms)));
  } else if (cmd == "push-interval") {
    int64_t ms;
    if (!(in >> ms)) return bad(), true;
    Say(Answer(ravlin_mock_telemetry_set_push_interval(mc, ms)));
  } else if (cmd == "telemetry-metrics") {
    std::vector<std::string> names;
    for (std::string n; in >> n;) names.push_back(n);
    std::vector<char *> ptrs;
    for (std::string &n : names) ptrs.push_back(n.data());
    Say(Answer(ravlin_mock_telemetry_set_requested_metrics(mc, ptrs.data(), ptrs.size())));
  } else {
    bad();
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int brokers = 3, max_seconds = 600;
  const char *debug = nullptr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--brokers" && i + 1 < argc)
      brokers = std::atoi(argv[++i]);
    else if (a == "--max-seconds" && i + 1 < argc)
      max_seconds = std::atoi(argv[++i]);
    else if (a == "--debug" && i + 1 < argc)
      debug = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--brokers N] [--max-seconds S] [--debug CONTEXTS]\n", argv[0]);
      return 2;
    }
  }
  ravlin_conf_t *conf = ravlin_conf_new();
  char errstr[256];
  ravlin_conf_set_log_cb(conf, LogCb);
  if (debug && ravlin_conf_set(conf, "debug", debug, errstr, sizeof errstr) != RAVLIN_CONF_OK) {
    std::fprintf(stderr, "%s\n", errstr);
    return 2;
  }
  ravlin_t *rk = ravlin_new(RAVLIN_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    std::fprintf(stderr, "%s\n", errstr);
    return 1;
  }
  ravlin_mock_cluster_t *mc = ravlin_mock_cluster_new(rk, brokers);
  if (!mc) {
    ravlin_destroy(rk);
    return 1;
  }
  Say(std::string("BOOTSTRAP ") + ravlin_mock_cluster_bootstraps(mc));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
  std::string pending;
  bool running = true;
  while (running) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Say("TIMEOUT");
      break;
    }
    struct pollfd p {0, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) <= 0) continue;
    char buf[4096];
    ssize_t r = read(0, buf, sizeof buf);
    if (r <= 0) break; /* end of input */
    pending.append(buf, static_cast<size_t>(r));
    size_t nl;
    while (running && (nl = pending.find('\n')) != std::string::npos) {
      running = Run(mc, pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  ravlin_mock_cluster_destroy(mc);
  ravlin_destroy(rk);
  Say("BYE");
  return 0;
}
