#pragma once
// MBean reads through a Jolokia agent: the one way the operator reads JMX
// values of brokers and KRaft controllers. GetStats posts a bulk read (a
// JSON array of requests) to "<protocol>://<host:port>/jolokia/" and returns
// the values keyed by MBean name.
//
// Integers inside the values keep every digit (64-bit counters are read as
// integers, never through floating point), so a value re-encoded as JSON
// holds what the agent sent.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/http/http.h"
#include "pkg/log/log.h"
#include "platform/json/json.h"

namespace ostrel::operator_runtime::jolokia {

inline constexpr int JolokiaServicePort = 7777;
// An answer longer than this is refused.
inline constexpr std::size_t kMaxResponseBytes = 1 << 20;

using JolokiaRequestType = std::string;
inline const JolokiaRequestType ReadRequest = "read";

struct JolokiaRequest {
  JolokiaRequestType Type;  // "type"
  std::string MBean;        // "mbean", left out when empty
};

struct JolokiaResponse {
  std::uint32_t Status = 0;
  std::uint32_t Timestamp = 0;
  nlohmann::ordered_json Request;  // the request as echoed
  nlohmann::ordered_json Value;    // the MBean's attributes
  std::string Error;
};

struct StatsEntry {
  std::optional<std::chrono::system_clock::time_point> Timestamp;
  std::map<std::string, nlohmann::ordered_json> Stats;  // MBean name -> its value
  std::uint32_t HttpStatus = 0;
};

// The agent's answer could not be read: not JSON, of the wrong shape, empty,
// or without the MBean asked for. Its text carries the decoder's.
class DecodeError final : public errors::ErrorBase {
 public:
  explicit DecodeError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A request the agent answered with a status other than 200: "jolokia query
// for <echoed request> failed with <status>".
class StatusError final : public errors::ErrorBase {
 public:
  StatusError(std::string text, std::uint32_t status) : text_(std::move(text)), Status(status) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;

 public:
  const std::uint32_t Status;
};

struct JolokiaQuery {
  std::string hostPort;  // "host:port"
  std::string protocol;  // "http" or "https"

  // One bulk read. Transport failures are the HTTP client's errors (a
  // ResponseTooLargeError above kMaxResponseBytes); an unreadable answer a
  // DecodeError; the first request with a status other than 200 a
  // StatusError, with an entry carrying only that status. The reply's HTTP
  // status is not looked at. The deadline and stop token come from ctx.
  std::pair<StatsEntry, errors::ErrorValue> GetStats(const http::RequestContext& ctx, const http::Client& client,
                                                     const std::vector<JolokiaRequest>& requests,
                                                     const log::Logger& log) const;
};

// The value of one MBean read alone: its attribute map as JSON text, or the
// error of GetStats (an answer without that MBean is a DecodeError).
errors::Result<std::string> ReadMBean(const JolokiaQuery& q, const http::RequestContext& ctx,
                                      const http::Client& client, const std::string& mbean, const log::Logger& log);

// A value in Go's %v form: maps as map[key:value ...] with sorted keys,
// lists as [a b], texts bare.
std::string GoValueText(const nlohmann::ordered_json& v);

}  // namespace ostrel::operator_runtime::jolokia
