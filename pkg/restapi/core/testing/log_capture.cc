/*
 * Sends zap records into a fresh temporary file and reads that file back by its path, from the
 * start, on each query.
 */
#include "pkg/restapi/core/testing/log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/zap/zap.h"

namespace ostrel::restapi::core::testing {

LogCapture::LogCapture() {
  // mkstemp writes the final name over the X characters, so it needs the string's own buffer.
  std::string path = "/tmp/ostrel_log_captureXXXXXX";
  fd_ = mkstemp(path.data());
  if (fd_ < 0) throw std::runtime_error("cannot create a log file");
  path_ = std::move(path);
  zap::Config zc = zap::DevelopmentConfig();
  zc.min_level = static_cast<zap::Level>(-10);
  zc.fd = fd_;
  log_ = log::Logger(zap::New(zc));
}

LogCapture::~LogCapture() {
  // The logger is dropped while its descriptor is still open, so it cannot write to a closed or
  // reused one.
  log_ = log::Logger();
  close(fd_);
  unlink(path_.c_str());
}

std::string LogCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string LogCapture::FindAny(const std::vector<std::string>& texts) const {
  std::string logged = Text();
  for (const auto& t : texts)
    if (logged.find(t) != std::string::npos) return t;
  return "";
}

}  // namespace ostrel::restapi::core::testing
