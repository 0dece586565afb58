/*
 * Carries one admission review from HTTP body to HTTP answer. Webhook wraps a handler:
 * DecodeReview turns the body into a Request, BudgetFor sets its time limit from the query, the
 * handler decides, and EncodeReview sends the verdict back under the same uid. A body that fails
 * to decode is answered at once and does not reach the handler.
 */
#include "platform/ctrl/admission.h"

#include <charconv>

namespace ostrel::ctrl::admission {

namespace {

// A missing key and a value of another type both read as empty, so a numeric uid is refused by
// DecodeReview just like an absent one.
std::string Str(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::vector<std::string> Strings(const json::Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out;
}

}  // namespace

// Extra keys come out in sorted order because they are held in a std::map, so equal users give
// equal text whatever the order in the review.
std::string FormatUserInfo(const UserInfo& u) {
  std::string out = "{" + u.username + " " + u.uid + " [" + Join(u.groups) + "] map[";
  bool first = true;
  for (const auto& [k, v] : u.extra) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[" + Join(v) + "]";
  }
  return out + "]}";
}

std::expected<Request, std::string> DecodeReview(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return std::unexpected("couldn't decode the admission review: " + doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("couldn't decode the admission review: not an object"));
  std::string apiVersion = Str(*doc, "apiVersion"), kind = Str(*doc, "kind");
  if (apiVersion != "admission.k8s.io/v1" || kind != "AdmissionReview") {
    // "none" appears only when both fields are empty. With just one set, the text shows that one
    // beside a blank.
    return std::unexpected("expected an admission.k8s.io/v1 AdmissionReview, got " +
                           (apiVersion.empty() && kind.empty() ? std::string("none") : apiVersion + " " + kind));
  }
  auto rq = doc->find("request");
  if (rq == doc->end() || !rq->is_object()) return std::unexpected(std::string("admission review has no request"));
  Request r;
  r.uid = Str(*rq, "uid");
  if (r.uid.empty()) return std::unexpected(std::string("admission review request has no uid"));
  // From here on, absent or mistyped fields keep their defaults instead of failing the review;
  // only the envelope, the request and its uid are required.
  if (auto k = rq->find("kind"); k != rq->end() && k->is_object()) {
    r.kind = {Str(*k, "group"), Str(*k, "version"), Str(*k, "kind")};
  }
  r.subResource = Str(*rq, "subResource");
  r.name = Str(*rq, "name");
  r.namespace_ = Str(*rq, "namespace");
  r.operation = Str(*rq, "operation");
  if (auto u = rq->find("userInfo"); u != rq->end() && u->is_object()) {
    r.userInfo.username = Str(*u, "username");
    r.userInfo.uid = Str(*u, "uid");
    if (auto g = u->find("groups"); g != u->end()) r.userInfo.groups = Strings(*g);
    if (auto e = u->find("extra"); e != u->end() && e->is_object()) {
      for (auto it = e->begin(); it != e->end(); ++it) r.userInfo.extra[it.key()] = Strings(it.value());
    }
  }
  if (auto o = rq->find("object"); o != rq->end()) r.object = *o;
  if (auto o = rq->find("oldObject"); o != rq->end()) r.oldObject = *o;
  if (auto d = rq->find("dryRun"); d != rq->end() && d->is_boolean()) r.dryRun = d->get<bool>();
  return r;
}

std::string EncodeReview(std::string_view uid, const Response& r) {
  json::Value status = json::Value::object();
  // The code is written for allowed requests too, while an empty reason or message leaves its key
  // out.
  status["code"] = r.code;
  if (!r.reason.empty()) status["reason"] = r.reason;
  if (!r.message.empty()) status["message"] = r.message;
  json::Value resp = {{"uid", std::string(uid)}, {"allowed", r.allowed}, {"status", status}};
  json::Value review = {{"apiVersion", "admission.k8s.io/v1"}, {"kind", "AdmissionReview"}, {"response", resp}};
  return json::Marshal(review);
}

// Accepts one whole number followed directly by one unit. "1m30s" leaves "m30s" as the unit and
// "1.5s" leaves ".5s", so both get the fallback, as does a bare "10".
std::chrono::milliseconds BudgetFor(std::string_view timeout) {
  using std::chrono::milliseconds;
  const milliseconds fallback(8000);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), n);
  if (ec != std::errc() || n <= 0) return fallback;
  std::string_view unit(p, timeout.data() + timeout.size() - p);
  milliseconds t;
  if (unit == "s") {
    t = milliseconds(n * 1000);
  } else if (unit == "ms") {
    t = milliseconds(n);
  } else if (unit == "m") {
    t = milliseconds(n * 60000);
  } else {
    return fallback;
  }
  // The two seconds are taken off only where something remains: "30s" gives 28000 ms, but "1500ms"
  // stays 1500, since subtracting would make the budget negative.
  return t > milliseconds(2000) ? t - milliseconds(2000) : t;
}

HttpHandler Webhook(Handler h) {
  return [h = std::move(h)](const HttpRequest& in) {
    HttpResponse out;
    auto rq = DecodeReview(in.body);
    if (!rq) {
      out.status = 400;
      out.body = rq.error();
      return out;
    }
    // Without the parameter the request keeps the default budget of its struct. This has to happen
    // before the handler runs, as the handler reads the budget from the request.
    if (auto t = in.params.find("timeout"); t != in.params.end()) rq->budget = BudgetFor(t->second);
    Response verdict = h(*rq);
    // A denial is still a successful HTTP exchange: the verdict's code goes into the body and the
    // HTTP status is left alone.
    out.content_type = "application/json";
    out.body = EncodeReview(rq->uid, verdict);
    return out;
  };
}

}  // namespace ostrel::ctrl::admission
