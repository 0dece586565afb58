#pragma once
// The recent requests and events of the process's HTTP clients and servers,
// read by the profiling server ("/debug/requests", "/debug/events", and the
// requests inside a "/debug/pprof/trace" window). Every layer records into
// two process-wide bounded rings whether or not anyone reads them, so
// recording must stay cheap: a record is a fixed-size slot whose texts are
// cut to the slot's lengths, written under one short mutex, with no
// allocation. Readers take copies, newest first; the oldest records are
// overwritten. Per-family counts of requests and errors are kept since the
// process started, beyond what the ring holds.
//
// Nothing secret goes in: a target is kept without its user information,
// query and fragment, whoever records it, and no headers or bodies are ever
// recorded.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::httptrace {

enum class Side : std::uint8_t { Client, Server };
std::string_view String(Side s);  // "client", "server"

// One finished request as a layer reports it. The texts need only live
// through the call.
struct Request {
  // The recording layer and, for servers, the address they serve:
  // "kube", "rest", "otlp", "server :8080", "webhook :9443".
  std::string_view family;
  Side side = Side::Client;
  std::string_view method;
  std::string_view target;  // clients: the URL; servers: the path
  int status = 0;           // the HTTP status; 0 when no answer came
  std::string_view error;   // why no answer came; "" otherwise
  std::string_view peer;    // servers: the caller's address
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
};
void Record(const Request& r);

// A lifecycle event of a layer (a server listening or stopping, a
// connection opened, a watch ended); `error` marks failures.
void RecordEvent(std::string_view family, std::string_view text, bool error = false);

// Copies, newest first.
struct RequestRecord {
  std::uint64_t seq = 0;  // 1 for the first request the process recorded
  std::string family;
  Side side = Side::Client;
  std::string method, target, error, peer;
  int status = 0;
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  pid_t thread = 0;  // the recording thread's id
  // A transport failure or an answer of 500 or more.
  bool Failed() const { return !error.empty() || status >= 500; }
};
struct EventRecord {
  std::uint64_t seq = 0;
  std::string family, text;
  bool error = false;
  std::chrono::system_clock::time_point time;
  pid_t thread = 0;
};
std::vector<RequestRecord> Requests();
std::vector<EventRecord> Events();

// Requests and failed requests per family since the process started, in the
// order the families first recorded. Families past the table's size are
// counted together under "other".
struct FamilyCount {
  std::string family;
  std::uint64_t requests = 0, errors = 0;
};
std::vector<FamilyCount> Counts();

// What the rings hold at most, and the lengths texts are cut to.
inline constexpr std::size_t kRequestSlots = 256;
inline constexpr std::size_t kEventSlots = 128;
inline constexpr std::size_t kFamilyLength = 31, kMethodLength = 15, kTargetLength = 191, kErrorLength = 127,
                             kPeerLength = 47, kTextLength = 191;

}  // namespace ostrel::httptrace
