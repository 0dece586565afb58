/*
 * Posts a batch of MBean reads to a Jolokia agent and turns the reply into values keyed by MBean
 * name. GetStats builds the JSON body, sends it, then parses and decodes the answers through the
 * Codec below before looking at their statuses. One failed answer fails the whole batch. ReadMBean
 * wraps GetStats for a single name and returns the value as JSON text. Failures to read the reply
 * become DecodeError, and a refused query becomes StatusError with its request printed by
 * GoValueText.
 */
#include "pkg/operator-runtime/jolokia/jolokia.h"

#include <algorithm>
#include <memory>

#include "platform/json/fold.h"
#include "platform/json/json.h"

namespace ostrel::operator_runtime::jolokia {
namespace {

errors::ErrorValue Decode(std::string text) {
  return errors::ErrorValue(std::make_shared<DecodeError>(std::move(text)));
}

// Going through the JSON text prints a 64-bit integer with all its digits, with no detour through
// floating point.
std::string NumberText(const json::Value& v) { return json::Marshal(v); }

}  // namespace
}  // namespace ostrel::operator_runtime::jolokia

namespace ostrel::json {
// Has to be declared before GetStats decodes a list of responses, since a specialization must
// precede its first use; that is why the jolokia namespace is closed and reopened around it.
template <>
struct Codec<operator_runtime::jolokia::JolokiaResponse> {
  static std::expected<void, std::string> Decode(const Value& j, operator_runtime::jolokia::JolokiaResponse& out) {
    // A null leaves out as it was; for a fresh response that means Status 0, which GetStats treats
    // as a failure.
    if (j.is_null()) return {};
    if (!j.is_object()) return std::unexpected("expected an object");
    // Accepts an object or null and refuses the rest, so a bare number or list under "value" makes
    // the reply unreadable.
    auto object = [](const char* field, const Value& v) -> std::expected<void, std::string> {
      if (!v.is_null() && !v.is_object()) return std::unexpected(std::string(field) + ": expected an object");
      return {};
    };
    if (auto r = FoldedField(j, "status", out.Status); !r) return r;
    if (auto r = FoldedField(j, "timestamp", out.Timestamp); !r) return r;
    if (auto r = FoldedField(j, "request", out.Request); !r) return r;
    if (auto r = FoldedField(j, "value", out.Value); !r) return r;
    if (auto r = FoldedField(j, "error", out.Error); !r) return r;
    if (auto r = object("request", out.Request); !r) return r;
    return object("value", out.Value);
  }
};
}  // namespace ostrel::json

namespace ostrel::operator_runtime::jolokia {

// Works recursively: {"b":[1,2],"a":null} becomes "map[a:<nil> b:[1 2]]".
std::string GoValueText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return NumberText(v);
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoValueText(v[i]);
    return out + "]";
  }
  // What remains is an object. ordered_json keeps insertion order, so the keys are sorted here to
  // make the text independent of the order sent.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::string out = "map[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? " " : "") + keys[i] + ":" + GoValueText(v[keys[i]]);
  return out + "]";
}

std::pair<StatsEntry, errors::ErrorValue> JolokiaQuery::GetStats(const http::RequestContext& ctx,
                                                                 const http::Client& client,
                                                                 const std::vector<JolokiaRequest>& requests,
                                                                 const log::Logger& log) const {
  const std::string url = protocol + "://" + hostPort + "/jolokia/";
  log.Debug("requesting jolokia stats", "url", url);
  json::Value body = json::Value::array();
  for (const auto& r : requests) {
    json::Value o = {{"type", r.Type}};
    if (!r.MBean.empty()) o["mbean"] = r.MBean;
    body.push_back(std::move(o));
  }
  http::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = json::Marshal(body);
  req.SetHeader("Content-Type", "application/json");
  req.Stop = ctx.Stop;
  req.Deadline = ctx.Deadline;
  req.MaxResponseBytes = kMaxResponseBytes;

  // Logs the error and pairs it with an empty entry, so no partial values reach the caller.
  auto fail = [&](errors::ErrorValue err) -> std::pair<StatsEntry, errors::ErrorValue> {
    log.Error(err, "failed to get stats from jolokia", "url", url);
    return {StatsEntry{}, std::move(err)};
  };
  auto resp = client.Do(req);
  if (!resp) return fail(resp.error());
  auto parsed = json::Parse(resp->Body);
  if (!parsed) return fail(Decode("invalid jolokia response: " + parsed.error()));
  std::vector<JolokiaResponse> answers;
  if (auto r = json::Decode(*parsed, answers); !r) return fail(Decode("invalid jolokia response: " + r.error()));
  // Checked on the parsed value itself, so a reply that decodes without being a list is still
  // refused.
  if (!parsed->is_array()) return fail(Decode("invalid jolokia response: expected an array"));
  log.Debug("received jolokia response", "url", url, "response", resp->Body);
  if (answers.empty()) return fail(Decode("empty jolokia response"));

  StatsEntry entry;
  for (const auto& a : answers) {
    // The first bad status ends the loop and drops values gathered from earlier answers. A missing
    // echo is printed as "map[]".
    if (a.Status != 200) {
      StatsEntry failed;
      failed.HttpStatus = a.Status;
      json::Value echoed = a.Request.is_null() ? json::Value::object() : a.Request;
      std::string text =
          "jolokia query for " + GoValueText(echoed) + " failed with " + std::to_string(a.Status);
      return {failed, errors::ErrorValue(std::make_shared<StatusError>(std::move(text), a.Status))};
    }
    // Values are filed under the name the agent echoes, not by position, so the order of the
    // answers does not matter. If a name occurs twice, the later value replaces the earlier one.
    auto mbean = a.Request.is_object() ? a.Request.find("mbean") : a.Request.end();
    if (!a.Request.is_object() || mbean == a.Request.end() || !mbean->is_string())
      return fail(Decode("jolokia response names no mbean"));
    entry.Stats[mbean->get<std::string>()] = a.Value.is_null() ? json::Value::object() : a.Value;
  }
  // The first answer's timestamp, read as seconds since the epoch, stands for the whole batch.
  entry.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(answers.front().Timestamp));
  entry.HttpStatus = 200;
  return {std::move(entry), {}};
}

errors::Result<std::string> ReadMBean(const JolokiaQuery& q, const http::RequestContext& ctx,
                                      const http::Client& client, const std::string& mbean, const log::Logger& log) {
  auto [entry, err] = q.GetStats(ctx, client, {JolokiaRequest{ReadRequest, mbean}}, log);
  if (err) return std::unexpected(err);
  // The echoed name must equal the requested one character for character; a differently spelled
  // echo ends in a DecodeError. An MBean answered with null is found and returned as "{}".
  auto it = entry.Stats.find(mbean);
  if (it == entry.Stats.end()) return std::unexpected(Decode("jolokia response holds no value of " + mbean));
  return json::Marshal(it->second);
}

}  // namespace ostrel::operator_runtime::jolokia
