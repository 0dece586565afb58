// vardle: watches a broker's mounted secrets and reports every new secret
// hash as one record on "_ostrel-operator".
//
// Exit status: 0 after SIGINT or SIGTERM (or a help request), 1 when the
// watcher reports an error, 2 for a bad command line or when the directory
// watcher cannot be created.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kafka-client/producer.h"
#include "pkg/log/log.h"
#include "pkg/vardle/secrets/vardle.h"
#include "platform/flag/flag.h"
#include "platform/zap/zap.h"

namespace {

using ostrel::vardle::Context;
using ostrel::vardle::Vardle;

void runWatchers(Context& ctx, const std::vector<std::shared_ptr<Vardle>>& watchers) {
  for (const auto& w : watchers) std::thread([w, &ctx] { w->Run(ctx); }).detach();
}

void closeWatchers(Context& ctx, const std::vector<std::shared_ptr<Vardle>>& watchers) {
  for (const auto& w : watchers) w->Close(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Context ctx;
  ostrel::vardle::ErrorChan errorChan(0);

  ostrel::flag::FlagSet fs("vardle");
  std::string* mountPath =
      fs.String("sslCertMountPath", "/mnt/sslcerts", "SSL cert mount path to monitor for secret changes");
  bool* debug = fs.Bool("debug", false, "Enable debugging");
  auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == ostrel::flag::FlagSet::Outcome::Help) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == ostrel::flag::FlagSet::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), fs.Usage().c_str());
    return 2;
  }
  if (const char* env = std::getenv("VARDLE_DEBUG"); env && (std::string(env) == "true" || std::string(env) == "1"))
    *debug = true;

  ostrel::zap::Config cfg;
  if (*debug) {
    cfg = ostrel::zap::DevelopmentConfig();
  } else {
    cfg = ostrel::zap::ProductionConfig();
    cfg.stacktrace_level = ostrel::zap::Level::Error;
    cfg.encoder.stacktrace_key = "stacktrace";
  }
  cfg.encoder.time_format = ostrel::zap::TimeFormat::RFC3339;
  ostrel::log::Logger logger(ostrel::zap::New(cfg).WithName("vardle"));
  if (*debug)
    logger.Info("debug logging enabled", "source", "VARDLE_DEBUG environment variable or --debug flag");

  std::vector<std::shared_ptr<Vardle>> watchers = {
      ostrel::vardle::secrets::New(*mountPath, logger, errorChan, ostrel::kafka_client::NewKafkaProducer)};
  runWatchers(ctx, watchers);

  // The watcher's error: the hand-over completes while this task waits.
  std::thread([&] {
    if (errorChan.Receive()) {
      ctx.Cancel();
      _exit(1);
    }
  }).detach();
  int sig = 0;
  while (sigwait(&sigs, &sig) != 0) {
  }
  logger.Info("tamber operator vardle terminated successfully");
  ctx.Cancel();
  // A send in progress is abandoned: its hash is not cached, so it is sent
  // again at the next start.
  closeWatchers(ctx, watchers);
  _exit(0);
}
