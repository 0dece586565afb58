#include "platform/httptrace/httptrace.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace ostrel::httptrace {
namespace {

// A text cut to N bytes (never inside a UTF-8 sequence), held in place.
template <std::size_t N>
struct Text {
  static_assert(N < 256);
  std::array<char, N> buf;
  std::uint8_t len = 0;

  void Set(std::string_view a, std::string_view b = {}) {
    len = 0;
    Append(a);
    Append(b);
  }
  void Append(std::string_view s) {
    std::size_t n = std::min(s.size(), N - len);
    if (n < s.size())
      while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    if (n == 0) return;
    std::memcpy(buf.data() + len, s.data(), n);
    len = static_cast<std::uint8_t>(len + n);
  }
  std::string_view View() const { return {buf.data(), len}; }
  std::string Get() const { return std::string(View()); }
};

// The target without query, fragment and user information.
void SetTarget(Text<kTargetLength>& t, std::string_view url) {
  if (auto q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
  if (auto s = url.find("://"); s != std::string_view::npos) {
    const std::size_t authority = s + 3;
    const std::size_t end = std::min(url.find('/', authority), url.size());
    const auto at = url.substr(authority, end - authority).rfind('@');
    if (at != std::string_view::npos) {
      t.Set(url.substr(0, authority), url.substr(authority + at + 1));
      return;
    }
  }
  t.Set(url);
}

pid_t ThreadId() {
  thread_local const pid_t tid = gettid();
  return tid;
}

std::int64_t Nanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::chrono::system_clock::time_point Time(std::int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

struct RequestSlot {
  std::uint64_t seq = 0;
  Text<kFamilyLength> family;
  Side side = Side::Client;
  Text<kMethodLength> method;
  Text<kTargetLength> target;
  Text<kErrorLength> error;
  Text<kPeerLength> peer;
  int status = 0;
  std::int64_t startNs = 0, durationNs = 0;
  pid_t thread = 0;
};

struct EventSlot {
  std::uint64_t seq = 0;
  Text<kFamilyLength> family;
  Text<kTextLength> text;
  bool error = false;
  std::int64_t timeNs = 0;
  pid_t thread = 0;
};

struct Family {
  Text<kFamilyLength> name;
  std::uint64_t requests = 0, errors = 0;
};
constexpr std::size_t kFamilies = 32;  // the last one is "other"

struct State {
  std::mutex mu;  // guards everything below
  std::array<RequestSlot, kRequestSlots> requests;
  std::uint64_t requestSeq = 0;  // of the newest request
  std::array<EventSlot, kEventSlots> events;
  std::uint64_t eventSeq = 0;
  std::array<Family, kFamilies> families;
  std::size_t familyCount = 0;

  Family& FamilyOf(std::string_view name) {
    const std::string_view cut = name.substr(0, kFamilyLength);
    for (std::size_t i = 0; i < familyCount; ++i)
      if (families[i].name.View() == cut) return families[i];
    if (familyCount + 1 < kFamilies) {
      families[familyCount].name.Set(cut);
      return families[familyCount++];
    }
    Family& other = families[kFamilies - 1];
    if (other.name.len == 0) other.name.Set("other");
    return other;
  }
};

// Never destroyed: layers may record until the process has ended.
State& TheState() {
  static State* s = new State;
  return *s;
}

}  // namespace

std::string_view String(Side s) { return s == Side::Server ? "server" : "client"; }

void Record(const Request& r) {
  const pid_t tid = ThreadId();
  State& s = TheState();
  std::lock_guard lock(s.mu);
  RequestSlot& slot = s.requests[s.requestSeq % kRequestSlots];
  slot.seq = ++s.requestSeq;
  slot.family.Set(r.family);
  slot.side = r.side;
  slot.method.Set(r.method);
  SetTarget(slot.target, r.target);
  slot.error.Set(r.error);
  slot.peer.Set(r.peer);
  slot.status = r.status;
  slot.startNs = Nanos(r.start);
  slot.durationNs = r.duration.count();
  slot.thread = tid;
  Family& f = s.FamilyOf(r.family);
  ++f.requests;
  if (!r.error.empty() || r.status >= 500) ++f.errors;
}

void RecordEvent(std::string_view family, std::string_view text, bool error) {
  const pid_t tid = ThreadId();
  const auto now = std::chrono::system_clock::now();
  State& s = TheState();
  std::lock_guard lock(s.mu);
  EventSlot& slot = s.events[s.eventSeq % kEventSlots];
  slot.seq = ++s.eventSeq;
  slot.family.Set(family);
  slot.text.Set(text);
  slot.error = error;
  slot.timeNs = Nanos(now);
  slot.thread = tid;
}

std::vector<RequestRecord> Requests() {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  const std::uint64_t n = std::min<std::uint64_t>(s.requestSeq, kRequestSlots);
  std::vector<RequestRecord> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const RequestSlot& slot = s.requests[(s.requestSeq - 1 - i) % kRequestSlots];
    RequestRecord& r = out.emplace_back();
    r.seq = slot.seq;
    r.family = slot.family.Get();
    r.side = slot.side;
    r.method = slot.method.Get();
    r.target = slot.target.Get();
    r.error = slot.error.Get();
    r.peer = slot.peer.Get();
    r.status = slot.status;
    r.start = Time(slot.startNs);
    r.duration = std::chrono::nanoseconds(slot.durationNs);
    r.thread = slot.thread;
  }
  return out;
}

std::vector<EventRecord> Events() {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  const std::uint64_t n = std::min<std::uint64_t>(s.eventSeq, kEventSlots);
  std::vector<EventRecord> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const EventSlot& slot = s.events[(s.eventSeq - 1 - i) % kEventSlots];
    out.push_back({slot.seq, slot.family.Get(), slot.text.Get(), slot.error, Time(slot.timeNs), slot.thread});
  }
  return out;
}

std::vector<FamilyCount> Counts() {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  std::vector<FamilyCount> out;
  for (std::size_t i = 0; i < s.familyCount; ++i)
    out.push_back({s.families[i].name.Get(), s.families[i].requests, s.families[i].errors});
  const Family& other = s.families[kFamilies - 1];
  if (other.requests > 0) out.push_back({other.name.Get(), other.requests, other.errors});
  return out;
}

}  // namespace ostrel::httptrace
