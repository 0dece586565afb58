/*
 * Converts times to and from RFC 3339 text and maps the metadata records to and from JSON. Each
 * record has an Encode and a Decode that list the same keys, so a new field has to be added to
 * both or it is lost on a round trip. The writer method chosen for a field decides what happens to
 * an empty value. Time values go through Parse and RFC3339, which work in UTC and whole seconds.
 */
#include "platform/kube/meta.h"

#include <cstdio>

#include "platform/kube/meta_codec.h"

namespace ostrel::kube {

// The clock is finer than a second, so the value is floored; that way it compares equal after
// being written and parsed again.
Time Time::Now() {
  return Time{std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())};
}

std::string Time::RFC3339() const {
  // floor, unlike a plain cast, also rounds down before 1970, which keeps the time of day from
  // going negative. One second before the epoch gives day -1 and 86399 seconds, written as
  // 1969-12-31T23:59:59Z.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{t - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return buf;
}

// Accepts a text only if it is used up to its last character and has a Z or a numeric offset. The
// result is in UTC.
std::optional<Time> Time::Parse(const std::string& s) {
  int y, mo, d, h, mi, sec;
  int n = 0;
  // %n records how many characters were read and is not counted in the result, hence 6 and not 7.
  // For "2006-01-02T15:04:05Z" n is 19, the index of the Z.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6)
    return std::nullopt;
  std::size_t i = static_cast<std::size_t>(n);
  // Fraction digits are skipped, not rounded, so 05.999 becomes 05.
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // Local time is UTC plus the offset, so the offset is subtracted below: 15:04:05+02:00 gives
    // 7200 and ends as 13:04:05Z.
    offset = (oh * 3600L + om * 60L) * (s[i] == '+' ? 1 : -1);
    // Counts the sign and a full hh:mm. A shorter form such as +2:00 passes sscanf but puts i past
    // the end, and the size check below rejects it.
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // ok() turns down dates such as February 30. Second 60 is let through for leap seconds and rolls
  // over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  auto tp = std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
            std::chrono::seconds{sec} - std::chrono::seconds{offset};
  return Time{tp};
}

}  // namespace ostrel::kube

namespace ostrel::json {

// Zero is the epoch itself, so 1970-01-01T00:00:00Z is also written as null.
Value Codec<kube::Time>::Encode(const kube::Time& v) {
  if (v.IsZero()) return nullptr;
  return v.RFC3339();
}
// Null resets out to zero, matching Encode. On an error out keeps its former value, as it is
// assigned only after a successful parse.
std::expected<void, std::string> Codec<kube::Time>::Decode(const Value& j, kube::Time& out) {
  if (j.is_null()) {
    out = {};
    return {};
  }
  if (!j.is_string()) return std::unexpected("expected an RFC 3339 time");
  auto t = kube::Time::Parse(j.get<std::string>());
  if (!t) return std::unexpected("invalid RFC 3339 time \"" + j.get<std::string>() + "\"");
  out = *t;
  return {};
}

// The two flags are optionals, so that unset stays different from false.
Value Codec<kube::OwnerReference>::Encode(const kube::OwnerReference& v) {
  return ObjectWriter()
      .Always("apiVersion", v.apiVersion)
      .Always("kind", v.kind)
      .Always("name", v.name)
      .Always("uid", v.uid)
      .Optional("controller", v.controller)
      .Optional("blockOwnerDeletion", v.blockOwnerDeletion)
      .Take();
}
std::expected<void, std::string> Codec<kube::OwnerReference>::Decode(const Value& j,
                                                                      kube::OwnerReference& v) {
  return ObjectReader(j)
      .Field("apiVersion", v.apiVersion)
      .Field("kind", v.kind)
      .Field("name", v.name)
      .Field("uid", v.uid)
      .Field("controller", v.controller)
      .Field("blockOwnerDeletion", v.blockOwnerDeletion)
      .Done();
}

// creationTimestamp uses Always so that a zero time appears as null instead of the key being
// dropped. deletionTimestamp is an optional because its presence marks an object as being deleted.
Value Codec<kube::ObjectMeta>::Encode(const kube::ObjectMeta& v) {
  return ObjectWriter()
      .OmitEmpty("name", v.name)
      .OmitEmpty("generateName", v.generateName)
      .OmitEmpty("namespace", v.namespace_)
      .OmitEmpty("selfLink", v.selfLink)
      .OmitEmpty("uid", v.uid)
      .OmitEmpty("resourceVersion", v.resourceVersion)
      .OmitEmpty("generation", v.generation)
      .Always("creationTimestamp", v.creationTimestamp)
      .Optional("deletionTimestamp", v.deletionTimestamp)
      .Optional("deletionGracePeriodSeconds", v.deletionGracePeriodSeconds)
      .OmitEmpty("labels", v.labels)
      .OmitEmpty("annotations", v.annotations)
      .OmitEmpty("ownerReferences", v.ownerReferences)
      .OmitEmpty("finalizers", v.finalizers)
      .OmitEmpty("managedFields", v.managedFields)
      .Take();
}
std::expected<void, std::string> Codec<kube::ObjectMeta>::Decode(const Value& j,
                                                                  kube::ObjectMeta& v) {
  return ObjectReader(j)
      .Field("name", v.name)
      .Field("generateName", v.generateName)
      .Field("namespace", v.namespace_)
      .Field("selfLink", v.selfLink)
      .Field("uid", v.uid)
      .Field("resourceVersion", v.resourceVersion)
      .Field("generation", v.generation)
      .Field("creationTimestamp", v.creationTimestamp)
      .Field("deletionTimestamp", v.deletionTimestamp)
      .Field("deletionGracePeriodSeconds", v.deletionGracePeriodSeconds)
      .Field("labels", v.labels)
      .Field("annotations", v.annotations)
      .Field("ownerReferences", v.ownerReferences)
      .Field("finalizers", v.finalizers)
      .Field("managedFields", v.managedFields)
      .Done();
}

// remainingItemCount is an optional, which keeps an unknown count apart from a count of 0.
Value Codec<kube::ListMeta>::Encode(const kube::ListMeta& v) {
  return ObjectWriter()
      .OmitEmpty("selfLink", v.selfLink)
      .OmitEmpty("resourceVersion", v.resourceVersion)
      .OmitEmpty("continue", v.continue_)
      .Optional("remainingItemCount", v.remainingItemCount)
      .Take();
}
std::expected<void, std::string> Codec<kube::ListMeta>::Decode(const Value& j, kube::ListMeta& v) {
  return ObjectReader(j)
      .Field("selfLink", v.selfLink)
      .Field("resourceVersion", v.resourceVersion)
      .Field("continue", v.continue_)
      .Field("remainingItemCount", v.remainingItemCount)
      .Done();
}

}  // namespace ostrel::json
