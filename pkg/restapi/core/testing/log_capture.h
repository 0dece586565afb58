#pragma once
// A logger at the most verbose level whose records a test reads back, to
// show that no credential reaches a log.
//
//   LogCapture logs;
//   ... run the client with logs.Logger() ...
//   EXPECT_EQ(logs.FindAny({"s3cret", base64::Encode("alice:s3cret")}), "");

#include <string>
#include <vector>

#include "pkg/log/log.h"

namespace ostrel::restapi::core::testing {

class LogCapture {
 public:
  LogCapture();  // a temporary file, removed by the destructor
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const log::Logger& Logger() const { return log_; }
  // Everything written so far.
  std::string Text() const;
  // The first of the texts that the records hold, "" for none.
  std::string FindAny(const std::vector<std::string>& texts) const;

 private:
  std::string path_;
  int fd_ = -1;
  log::Logger log_;
};

}  // namespace ostrel::restapi::core::testing
