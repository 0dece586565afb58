#include "pkg/vardle/secrets/vardle.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/common/file.h"
#include "platform/gotext/gotext.h"
#include "platform/zap/zap.h"

extern char** environ;

namespace ostrel::vardle {

Context::Context() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Context::~Context() {
  if (fd_ >= 0) close(fd_);
}
void Context::Cancel() {
  src_.request_stop();
  std::uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

}  // namespace ostrel::vardle

namespace ostrel::vardle::secrets {

namespace {
using namespace std::chrono_literals;
using ravlin::cpp::Channel;
using ravlin::cpp::RecvStatus;
using ravlin::cpp::SendResult;
using ravlin::cpp::Signal;

constexpr const char* kHashFile = "secretHash.json";

std::string Errno(const std::string& op, const std::string& path, int e) {
  return op + " " + path + ": " + common::ErrnoText(e);
}

std::pair<std::string, std::string> SplitPath(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {"", p};
  return {p.substr(0, slash + 1), p.substr(slash + 1)};
}

std::string KindsText(unsigned k) {
  std::string s;
  auto add = [&](unsigned bit, const char* name) {
    if (k & bit) s += (s.empty() ? "" : "|") + std::string(name);
  };
  add(IN_CREATE | IN_MOVED_TO, "CREATE");
  add(IN_DELETE | IN_DELETE_SELF, "REMOVE");
  add(IN_MODIFY | IN_CLOSE_WRITE, "WRITE");
  add(IN_MOVED_FROM, "RENAME");
  add(IN_ATTRIB, "CHMOD");
  return s;
}

std::string ModeText(unsigned mode) {
  std::string s = S_ISDIR(mode) ? "d" : S_ISLNK(mode) ? "L" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

long StatusKb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// Runs grep with fixed arguments (no shell); its output and exit status.
errors::Result<std::string> RunGrep(const std::string& pattern, const std::string& file) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return errors::Fail(Errno("pipe", "", errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::vector<char*> argv = {const_cast<char*>("grep"), const_cast<char*>(pattern.c_str()),
                             const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "grep", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return errors::Fail(std::string("exec: \"grep\": ") + common::ErrnoText(rc));
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return errors::Fail("exit status " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)));
  return out;
}

std::string TrimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && (s[b] == '\n' || s[b] == '\r')) ++b;
  return s.substr(b);
}

// Go's strconv.Atoi rules: optional sign, digits only.
errors::Result<std::int64_t> Atoi(const std::string& s) {
  std::int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (s.empty() || ec != std::errc() || p != e)
    return errors::Fail("strconv.Atoi: parsing \"" + s + "\": " +
                        (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  return v;
}
}  // namespace

std::string PanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::vector<std::chrono::nanoseconds> RetryDelays() {
  std::vector<std::chrono::nanoseconds> out;
  std::chrono::nanoseconds d = 10s;
  for (int i = 1; i < kMaxRetryAttempts; ++i) {
    out.push_back(d);
    d = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * 1.5));
    if (d > 120s) d = 120s;
  }
  return out;
}

bool isRetryableError(const errors::ErrorValue& err) {
  if (!err) return false;
  std::string t = err.Text();
  for (const char* f : {"Connection refused", "brokers are down", "All broker connections are down", "timeout",
                        "network", "connect", "bootstrap", "Broker transport failure"})
    if (t.find(f) != std::string::npos) return true;
  return false;
}

std::string SyncRecordText(const common::SecretHashData& d, std::int32_t brokerId) {
  return "ostrel.operator." + d.SecretName + "-" + std::to_string(brokerId) + "." + d.SecretHash;
}

std::optional<std::string> BrokerIdText(const std::string& output) {
  // The first line whose key is exactly broker.id gives the id.
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line.substr(0, eq) == "broker.id") return TrimNewlines(line.substr(eq + 1));
  }
  auto eq = output.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return TrimNewlines(output.substr(eq + 1));
}

errors::Result<std::int64_t> BrokerIdFromGrepOutput(const std::string& output) {
  auto text = BrokerIdText(output);
  if (!text) return errors::Fail("invalid broker.id format in properties file");
  return Atoi(*text);
}

SecretsVardle::SecretsVardle(std::string mountPath, log::Logger logger, ErrorChan errorChan,
                             KafkaProducerBuilder builder)
    : sslCertMountPath_(std::move(mountPath)),
      logger_(std::move(logger)),
      errorChan_(std::move(errorChan)),
      KafkaProducerBuilder_(std::move(builder)),
      kafkaPropertiesFile_("/opt/ostrelinc/etc/kafka/kafka.properties"),
      listenerConfigsFile_("/mnt/secrets/kafka-properties/kafka-go.json") {
  sleep = [](std::chrono::nanoseconds d, Context& ctx) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    cv.wait_for(l, ctx.Token(), d, [] { return false; });
    return !ctx.Done();
  };
  watcher_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
}

SecretsVardle::~SecretsVardle() {
  if (watcher_ >= 0) close(watcher_);
}

std::shared_ptr<SecretsVardle> New(const std::string& mountPath, const log::Logger& logger, ErrorChan errorChan,
                                   KafkaProducerBuilder builder) {
  logger.Info("initializing secrets vardle", "certMountPath", mountPath);
  auto v = std::make_shared<SecretsVardle>(mountPath, logger, std::move(errorChan), std::move(builder));
  logger.Info("secrets vardle configuration", "kafkaPropertiesFile", "/opt/ostrelinc/etc/kafka/kafka.properties",
              "listenerConfigsFile", "/mnt/secrets/kafka-properties/kafka-go.json", "kafkaPropertiesPath",
              "/mnt/secrets/kafka-properties");
  if (v->watcherFd() < 0) {
    logger.Error(errors::New(std::string("inotify_init1: ") + common::ErrnoText(errno)),
                 "unable to create a new directory watcher");
    std::exit(2);
  }
  logger.Info("secrets vardle initialized successfully");
  return v;
}

void SecretsVardle::logResourceUsage(const std::string& label) const {
  LogResourceUsage(logger_, label, pollingPathList_.size());
}

void LogResourceUsage(const log::Logger& logger_, const std::string& label, std::size_t pollingPaths) {
  struct mallinfo2 mi = mallinfo2();
  constexpr std::size_t MB = 1048576;
  logger_.Info("RESOURCE MONITOR", "context", label, "allocMB", static_cast<std::uint64_t>((mi.uordblks + mi.hblkhd) / MB),
               "totalAllocMB", static_cast<std::uint64_t>(StatusKb("VmHWM") / 1024), "sysMB",
               static_cast<std::uint64_t>(StatusKb("VmRSS") / 1024), "numGC", std::uint32_t{0}, "tasks",
               std::max<long>(1, StatusKb("Threads")), "pollingPaths", pollingPaths);
}

void SecretsVardle::SetKafkaPropertiesFile(const std::string& path) {
  logger_.Debug("setting kafka properties file", "oldFile", kafkaPropertiesFile_, "newFile", path);
  kafkaPropertiesFile_ = path;
}
void SecretsVardle::SetListenerConfigFile(const std::string& path) {
  logger_.Debug("setting listener config file", "oldFile", listenerConfigsFile_, "newFile", path);
  listenerConfigsFile_ = path;
}

void SecretsVardle::Close(Context&) {
  logger_.Info("closing secrets vardle");
  if (watcher_ >= 0) {
    close(watcher_);
    watcher_ = -1;
  }
  logger_.Info("secrets vardle closed successfully");
}

errors::Status SecretsVardle::watchDir(const std::string& path, bool isDir, unsigned mode) {
  logger_.Debug("processing path during directory walk", "path", path, "isDir", isDir, "mode", ModeText(mode));
  if (isDir) {
    pollingPathList_.push_back(path);
    logger_.Info("adding directory to vardle", "dir", path, "pollingPathCount", pollingPathList_.size());
    int wd = inotify_add_watch(watcher_, path.c_str(),
                               IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
    if (wd < 0) {
      auto err = errors::New(Errno("inotify_add_watch", path, errno));
      logger_.Error(err, "failed to add directory to watcher", "dir", path);
      return std::unexpected(err);
    }
    watches_[wd] = path;
    logger_.Debug("successfully added directory to watcher", "dir", path);
    return {};
  }
  auto [dir, name] = SplitPath(path);
  logger_.Debug("processing file during directory walk", "file", path, "dir", dir, "fileName", name);
  if (name == kHashFile) {
    logger_.Info("initializing config for secret mount during startup", "path", dir, "file", path);
    Context never;
    if (auto st = HandleSecretHashFile(never, path); !st) {
      logger_.Error(st.error(), "error initializing secret config during startup", "path", dir, "file", path);
      return st;
    }
    logger_.Debug("successfully initialized secret config during startup", "path", dir, "file", path);
  } else {
    logger_.Debug("skipping file - not a secret hash file", "fileName", name, "expectedFileName", kHashFile);
  }
  return {};
}

// Depth first, a directory before its entries, entries in lexical order;
// symbolic links are not followed.
errors::Status SecretsVardle::walk(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    auto err = errors::New(Errno("lstat", path, errno));
    logger_.Error(err, "error accessing path during walk", "path", path);
    return std::unexpected(err);
  }
  bool isDir = S_ISDIR(st.st_mode);
  if (auto s = watchDir(path, isDir, st.st_mode); !s) return s;
  if (!isDir) return {};
  DIR* d = opendir(path.c_str());
  if (!d) {
    auto err = errors::New(Errno("open", path, errno));
    logger_.Error(err, "error accessing path during walk", "path", path);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names)
    if (auto s = walk(path + (path.ends_with('/') ? "" : "/") + n); !s) return s;
  return {};
}

void SecretsVardle::Run(Context& ctx) {
  try {
    logger_.Info("starting secrets vardle run loop", "sslCertMountPath", sslCertMountPath_);
    logResourceUsage("startup");
    logger_.Debug("walking directory tree to setup watchers", "path", sslCertMountPath_);
    if (auto st = walk(sslCertMountPath_); !st) {
      logger_.Error(st.error(), "error traversing ssl certs path", "path", sslCertMountPath_);
      (void)errorChan_.Send(st.error());
      return;
    }
    std::vector<std::string> watched;
    for (const auto& [wd, dir] : watches_) watched.push_back(dir);
    logger_.Info("vardle setup completed", "watchlist", gotext::ListText(watched), "pollingPaths",
                 gotext::ListText(pollingPathList_), "pollInterval",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(pollInterval));
    loop(ctx);
  } catch (...) {
    std::string v = PanicText(std::current_exception());
    auto err = errors::New("panic recovered: " + v);
    logger_.Error(err, "CRASH DETECTED: vardle panicked and recovered", "panic", v, "sslCertMountPath",
                  sslCertMountPath_);
    logger_.Error(errors::ErrorValue(), "CRASH DETECTED: main run loop stack trace", "stackTrace",
                  zap::CurrentStackTrace());
    logResourceUsage("main_run_panic");
    if (errorChan_.TrySend(errors::New("vardle panic: " + v)) != SendResult::Sent)
      logger_.Error(errors::ErrorValue(), "CRASH: unable to send panic error to error channel");
  }
}

void SecretsVardle::loop(Context& ctx) {
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  auto arm = [&] {
    itimerspec its{};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pollInterval).count();
    its.it_value.tv_sec = ns / 1000000000;
    its.it_value.tv_nsec = ns % 1000000000;
    timerfd_settime(timer, 0, &its, nullptr);
  };
  arm();
  logger_.Info("entering main vardle event loop");
  logResourceUsage("before_event_loop");
  logger_.Debug("entering main event loop");
  std::uint64_t iteration = 0;
  alignas(inotify_event) char buf[16384];
  while (true) {
    ++iteration;
    logger_.Debug("event loop iteration", "iteration", iteration);
    logResourceUsage("event_loop_iteration_" + std::to_string(iteration));
    pollfd fds[3] = {{ctx.Fd(), POLLIN, 0}, {watcher_, POLLIN, 0}, {timer, POLLIN, 0}};
    int n = poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (ctx.Done()) break;
    if (fds[1].revents & (POLLERR | POLLNVAL)) break;  // the watcher was closed
    if (fds[1].revents & POLLIN) {
      ssize_t len = read(watcher_, buf, sizeof buf);
      for (char* p = buf; len > 0 && p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          auto err = errors::New("fsnotify: queue or buffer overflow");
          logger_.Error(err, "WATCHER ERROR: error from the directory watcher");
          logResourceUsage("watcher_error");
          if (errorChan_.TrySend(err) == SendResult::Sent)
            logger_.Info("ERROR CHANNEL: sent watcher error to error channel");
          else
            logger_.Error(err, "ERROR CHANNEL: unable to send watcher error to error channel (channel full)");
          continue;
        }
        auto it = watches_.find(ev->wd);
        if (it == watches_.end() || ev->len == 0) continue;
        std::string path = it->second + (it->second.ends_with('/') ? "" : "/") + ev->name;
        logger_.Debug("received vardle event", "event", KindsText(ev->mask) + " \"" + path + "\"");
        logResourceUsage("file_event_received");
        handleFileEvent(ctx, path, ev->mask);
        logger_.Debug("file event handled successfully");
      }
    } else if (fds[2].revents & POLLIN) {
      std::uint64_t ticks;
      (void)!read(timer, &ticks, sizeof ticks);
      logger_.Debug("polling timer expired, checking all secret hashes");
      logResourceUsage("polling_timer_expired");
      PollAllSecretHash(ctx);
      logger_.Debug("polling completed successfully");
      arm();
    }
    if (iteration % 100 == 0) {
      logger_.Debug("event loop still running", "iterations", iteration);
      logResourceUsage("event_loop_checkpoint_" + std::to_string(iteration));
    }
  }
  close(timer);
  logger_.Info("CONTEXT CANCELLED: exiting secrets vardle", "error", ctx.Err());
  logResourceUsage("context_cancelled");
}

void SecretsVardle::PollAllSecretHash(Context& ctx) {
  logger_.Debug("starting polling of all secret hashes", "pollingPaths", pollingPathList_.size());
  for (std::size_t i = 0; i < pollingPathList_.size();) {
    const std::string dir = pollingPathList_[i];
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      // An old timestamped directory after a rotation: it never comes back.
      logger_.Info("polled directory no longer exists, removing it from the polling list", "path", dir);
      pollingPathList_.erase(pollingPathList_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    std::string file = dir + (dir.ends_with('/') ? "" : "/") + kHashFile;
    logger_.Debug("polling secret hash file", "index", i, "path", dir, "filename", file);
    handleFileEvent(ctx, file, IN_MODIFY);
    ++i;
  }
  logger_.Debug("completed polling of all secret hashes");
}

void SecretsVardle::handleFileEvent(Context& ctx, const std::string& path, unsigned kinds) {
  logger_.Debug("starting file event handling");
  logResourceUsage("file_event_handle_start");
  auto [dir, name] = SplitPath(path);
  logger_.Debug("processing file event", "eventName", path, "eventOp", KindsText(kinds), "fileName", name, "dir", dir);
  if (name != kHashFile) {
    logger_.Debug("ignoring file event - not a secret hash file", "fileName", name, "expectedFileName", kHashFile);
    return;
  }
  logger_.Info("secret hash file event detected", "eventName", path, "eventOp", KindsText(kinds), "dir", dir);
  if (kinds & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
    logger_.Info("secret changed in mount, processing file", "dir", dir, "operation", KindsText(kinds));
    if (auto st = HandleSecretHashFile(ctx, path); !st)
      logger_.Error(st.error(), "error while handling secret hash file", "file", path, "dir", dir);
    else
      logger_.Debug("successfully handled secret hash file", "file", path);
  } else {
    logger_.Debug("ignoring file event - not a write or chmod operation", "eventOp", KindsText(kinds));
  }
}

errors::Status SecretsVardle::HandleSecretHashFile(Context& ctx, const std::string& path) {
  logger_.Info("handling secret hash file", "file", path);
  logResourceUsage("handle_secret_hash_start");
  logger_.Debug("reading secret hash file", "path", path);
  auto data = common::ReadFile(path);
  if (!data) {
    logger_.Error(data.error(), "error reading secret hash file", "path", path);
    return std::unexpected(data.error());
  }
  logger_.Debug("successfully read secret hash file", "path", path, "dataSize", data->size());
  logger_.Debug("parsing secret hash data from JSON");
  auto d = common::GetSecretHashDataFromJsonBytes(*data);
  if (!d) {
    logger_.Error(d.error(), "error while unmarshalling secretHashFile", "file", path);
    return std::unexpected(d.error());
  }
  logger_.Info("parsed secret hash data", "secretName", d->SecretName, "secretHash", d->SecretHash);
  auto it = secretHashCache_.find(d->SecretName);
  if (it != secretHashCache_.end() && it->second == d->SecretHash) {
    logger_.Debug("no change in secret hash, skipping message production", "secretName", d->SecretName, "hash",
                  d->SecretHash);
    return {};
  }
  if (it != secretHashCache_.end())
    logger_.Info("setting config for updated secret", "secretName", d->SecretName, "oldHash", it->second, "newHash",
                 d->SecretHash);
  else
    logger_.Info("setting config for new secret", "secretName", d->SecretName, "newHash", d->SecretHash);
  logger_.Debug("getting listener configurations");
  auto listener = GetListenerConfigs();
  if (!listener) {
    logger_.Error(listener.error(), "failed to get listener configurations");
    return std::unexpected(listener.error());
  }
  logger_.Debug("retrieved listener configurations", "configCount", listener->size());
  logger_.Debug("getting kafka broker ID");
  auto brokerId = GetKafkaBrokerId();
  if (!brokerId) {
    logger_.Error(brokerId.error(), "failed to get kafka broker ID");
    return std::unexpected(brokerId.error());
  }
  logger_.Info("retrieved kafka broker ID", "brokerId", *brokerId);
  logger_.Info("producing message for secret sync with retry mechanism", "secretName", d->SecretName, "brokerId",
               *brokerId, "topic", kSyncTopic);
  if (auto st = produceMessageWithRetry(ctx, *d, *listener, *brokerId, kSyncTopic); !st) {
    logger_.Error(st.error(), "error while producing message for secret sync after all retries", "secretName",
                  d->SecretName, "brokerId", *brokerId);
    return st;
  }
  logger_.Info("updating secret hash cache", "secretName", d->SecretName, "newHash", d->SecretHash);
  secretHashCache_[d->SecretName] = d->SecretHash;
  logger_.Info("successfully handled secret hash file", "file", path);
  return {};
}

errors::Result<std::map<std::string, std::string>> SecretsVardle::GetListenerConfigs() {
  logger_.Debug("reading listener config file", "path", listenerConfigsFile_);
  auto data = common::ReadFile(listenerConfigsFile_);
  if (!data) {
    logger_.Error(data.error(), "error reading listener config file", "path", listenerConfigsFile_);
    return std::unexpected(data.error());
  }
  logger_.Debug("successfully read listener config file", "path", listenerConfigsFile_, "dataSize", data->size());
  logger_.Debug("parsing listener config from JSON");
  auto m = common::GetListenerConfigsFromJsonBytes(*data);
  if (!m) {
    logger_.Error(m.error(), "error while unmarshalling listener config file", "file", listenerConfigsFile_);
    return std::unexpected(m.error());
  }
  std::map<std::string, std::string> out = m->value_or(std::map<std::string, std::string>{});
  logger_.Debug("successfully parsed listener config", "configCount", out.size(), "configs",
                kafka_client::MaskedText(out));
  return out;
}

errors::Result<std::int64_t> SecretsVardle::GetKafkaBrokerId() {
  logger_.Debug("getting kafka broker ID from properties file", "file", kafkaPropertiesFile_);
  logger_.Debug("executing grep command to find broker.id");
  auto out = RunGrep("broker.id", kafkaPropertiesFile_);
  if (!out) {
    logger_.Error(out.error(), "error reading kafka properties file", "file", kafkaPropertiesFile_);
    return std::unexpected(out.error());
  }
  logger_.Debug("grep command output", "output", *out);
  auto brokerIdStr = BrokerIdText(*out);
  if (!brokerIdStr) {
    auto err = errors::New("invalid broker.id format in properties file");
    logger_.Error(err, "invalid broker.id format in properties file", "file", kafkaPropertiesFile_, "output", *out);
    return std::unexpected(err);
  }
  logger_.Debug("parsing broker ID", "brokerIdStr", *brokerIdStr);
  auto id = Atoi(*brokerIdStr);
  if (!id) {
    logger_.Error(id.error(), "error extracting broker id", "brokerIdStr", *brokerIdStr, "file", kafkaPropertiesFile_);
    return std::unexpected(id.error());
  }
  logger_.Debug("successfully extracted broker ID", "brokerId", *id);
  return *id;
}

errors::Status SecretsVardle::produceMessageWithRetry(Context& ctx, const common::SecretHashData& d,
                                                      const std::map<std::string, std::string>& listener,
                                                      std::int64_t brokerId, const std::string& topic) {
  try {
    logger_.Info("attempting to produce message with retry mechanism", "secretName", d.SecretName, "brokerId",
                 brokerId, "topic", topic, "maxRetryAttempts", kMaxRetryAttempts);
    logResourceUsage("retry_start");
    std::chrono::nanoseconds wait = 10s;
    errors::ErrorValue last;
    for (int attempt = 1; attempt <= kMaxRetryAttempts; ++attempt) {
      logger_.Info("RETRY LOOP: starting attempt", "attempt", attempt, "maxAttempts", kMaxRetryAttempts,
                   "secretName", d.SecretName, "brokerId", brokerId);
      logResourceUsage("retry_attempt_" + std::to_string(attempt) + "_start");
      logger_.Debug("calling ProduceMessageForSyncSecret");
      auto st = ProduceMessageForSyncSecret(ctx, d, listener, brokerId, topic);
      logger_.Debug("ProduceMessageForSyncSecret completed", "error", st ? std::string() : st.error().Text());
      if (st) {
        logger_.Info("message production successful", "attempt", attempt, "secretName", d.SecretName, "brokerId",
                     brokerId);
        return {};
      }
      last = st.error();
      logger_.Warn("message production attempt failed", "attempt", attempt, "maxAttempts", kMaxRetryAttempts, "error",
                   last.Text(), "secretName", d.SecretName, "brokerId", brokerId);
      bool retryable = isRetryableError(last);
      logger_.Debug("RETRY CHECK: error retryability check", "error", last.Text(), "isRetryable", retryable,
                    "attempt", attempt, "secretName", d.SecretName, "brokerId", brokerId);
      if (!retryable) {
        logger_.Error(last, "non-retryable error encountered, stopping retries", "attempt", attempt, "secretName",
                      d.SecretName, "brokerId", brokerId);
        return std::unexpected(last);
      }
      if (attempt == kMaxRetryAttempts) {
        logger_.Error(last, "RETRY END: max retry attempts reached, giving up", "attempt", attempt, "maxAttempts",
                      kMaxRetryAttempts, "secretName", d.SecretName, "brokerId", brokerId);
        break;
      }
      std::string progress = std::to_string(attempt) + "/" + std::to_string(kMaxRetryAttempts);
      logger_.Info("RETRY PROGRESS: waiting before retry", "retryDelay", wait, "nextAttempt", attempt + 1,
                   "maxAttempts", kMaxRetryAttempts, "progress", progress, "secretName", d.SecretName, "brokerId",
                   brokerId);
      if (!sleep(wait, ctx)) {
        logger_.Info("context cancelled during retry wait", "attempt", attempt, "secretName", d.SecretName,
                     "brokerId", brokerId);
        return std::unexpected(errors::New("context canceled"));
      }
      logger_.Debug("RETRY PROGRESS: retry wait completed, proceeding to next attempt", "nextAttempt", attempt + 1,
                    "progress", std::to_string(attempt + 1) + "/" + std::to_string(kMaxRetryAttempts), "secretName",
                    d.SecretName, "brokerId", brokerId);
      wait = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(wait.count()) * 1.5));
      if (wait > 120s) wait = 120s;
    }
    logger_.Error(last, "RETRY FINAL: all retry attempts failed", "maxAttempts", kMaxRetryAttempts, "secretName",
                  d.SecretName, "brokerId", brokerId);
    return std::unexpected(last);
  } catch (...) {
    std::string v = PanicText(std::current_exception());
    auto err = errors::New("panic in retry mechanism: " + v);
    logger_.Error(err, "CRASH DETECTED: panic in retry mechanism", "panic", v, "secretName", d.SecretName, "brokerId",
                  brokerId, "topic", topic);
    logger_.Error(errors::ErrorValue(), "CRASH DETECTED: retry mechanism stack trace", "stackTrace",
                  zap::CurrentStackTrace());
    logResourceUsage("retry_mechanism_panic");
    return std::unexpected(err);
  }
}

}  // namespace ostrel::vardle::secrets
