#pragma once
// Error values of the operator.
//
// ErrorValue is the generic error value every fallible operation returns beside
// its result: empty means "no error". It points at an immutable ErrorBase, so
// copies are cheap and may be shared between threads. The operator's own
// failures are Error records built by E(); failures that come from elsewhere
// (the Kubernetes API, HTTP, parsers) are other ErrorBase types, handed on
// unchanged or wrapped as the cause of an Error.
//
// Result<T> is std::expected<T, ErrorValue>; Status is Result<void>.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::errors {

// Any error: the interface of every error type.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Text() const = 0;
};

// A shared, immutable error value; empty means "no error".
class ErrorValue {
 public:
  ErrorValue() = default;
  ErrorValue(std::shared_ptr<const ErrorBase> e) : e_(std::move(e)) {}

  explicit operator bool() const { return e_ != nullptr; }
  // The error's text; "" for no error.
  std::string Text() const { return e_ ? e_->Text() : std::string(); }
  // The error as a T when it is one (or derives from it), else nullptr.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(e_.get());
  }
  const ErrorBase* get() const { return e_.get(); }

 private:
  std::shared_ptr<const ErrorBase> e_;
};

template <class T>
using Result = std::expected<T, ErrorValue>;
using Status = std::expected<void, ErrorValue>;

// A plain error with a fixed text.
class SimpleError final : public ErrorBase {
 public:
  explicit SimpleError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A plain error value with the given text.
ErrorValue New(std::string text);

// A failure described by a prefix and the failure that caused it: its text is
// the prefix followed by the cause's text (Go's fmt.Errorf("...: %w")), and
// the cause stays reachable.
class WrappedError final : public ErrorBase {
 public:
  WrappedError(std::string prefix, ErrorValue cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string Text() const override { return prefix_ + cause_.Text(); }
  const ErrorValue& Cause() const { return cause_; }

 private:
  std::string prefix_;
  ErrorValue cause_;
};
// The cause with a prefix; the prefix carries its own separator (": ").
ErrorValue WithPrefix(std::string prefix, ErrorValue cause);
// std::unexpected of a plain error, for `return Fail("...")`.
inline std::unexpected<ErrorValue> Fail(std::string text) { return std::unexpected(New(std::move(text))); }

// The name of the operation that failed, as "package.Function".
class Op {
 public:
  Op() = default;
  explicit Op(std::string name) : name_(std::move(name)) {}
  explicit Op(const char* name) : name_(name) {}
  const std::string& str() const { return name_; }
  bool empty() const { return name_.empty(); }
  friend bool operator==(const Op&, const Op&) = default;

 private:
  std::string name_;
};

// The category of a failure; the reconcile framework maps it to an event
// reason and a requeue delay.
enum class Kind : std::int64_t {
  KindUnexpected = 0,
  KindOperatorIssue = 1,
  KindOperatorStatusIssue = 2,
  KindK8sSecretIssue = 3,
  KindK8sConfigMapIssue = 4,
  KindK8sInvalidResourceStatus = 5,
  KindK8sSecretKeyIssue = 6,
  KindK8sDPICIssue = 7,
  KindTransformerIssue = 8,
  KindInputValidationError = 9,
  KindRollIssue = 10,
  KindRollRequeue = 11,
  KindShrinkIssue = 12,
  KindShrinkRequeue = 13,
  KindCertificateIssue = 14,
  KindDiscoveryIssue = 15,
  KindHTTPError = 16,
  KindNotSupportIssue = 18,
  KindClusterProvisioning = 19,
  KindAppIssue = 20,
  KindConfigureIssue = 21,
  KindConfigureRequeue = 22,
  KindKafkaRestClassNotFound = 23,
  KindListConnectorPluginsIssue = 24,
  KindKRaftMigrationJob = 25,
  KindKRaftMigrationJobNonRecoverable = 26,
};
using enum Kind;

// The text form of a kind, used when a kind is logged.
std::string String(Kind k);

// The operator's error record. Built only by E() and never changed afterwards.
class Error final : public ErrorBase {
 public:
  Op op;
  Kind kind = KindUnexpected;
  std::string message;
  ErrorValue err;  // the wrapped cause, may be empty

  // The record's message followed by the distinct messages of the Error
  // records it wraps, joined by ": ".
  std::string Text() const override;
};

namespace detail {
inline void Apply(Error& e, const Op& op) { e.op = op; }
inline void Apply(Error& e, Kind k) { e.kind = k; }
inline void Apply(Error& e, std::string_view msg) { e.message = std::string(msg); }
inline void Apply(Error& e, const std::string& msg) { e.message = msg; }
// A null text or an empty error value is a programming fault, like an
// argument of a type E does not take.
[[noreturn]] void InvalidInput();
inline void Apply(Error& e, const char* msg) {
  if (msg == nullptr) InvalidInput();
  e.message = msg;
}
inline void Apply(Error& e, std::span<const std::uint8_t> bytes) {
  e.message.assign(bytes.begin(), bytes.end());
}
inline void Apply(Error& e, const std::vector<std::uint8_t>& bytes) {
  e.message.assign(bytes.begin(), bytes.end());
}
// Also takes the cause's text as message when the message is still empty.
void Apply(Error& e, const ErrorValue& cause);
}  // namespace detail

// E builds an Error from an operation name, a kind, a message (text or bytes)
// and a cause, in any mix and order; a later argument of the same type replaces
// an earlier one. Arguments of other types do not compile; a null text or an
// empty error value stops the program with "invalid input error type".
template <class... Args>
ErrorValue E(const Args&... args) {
  static_assert(sizeof...(Args) > 0, "cannot call E with zero arguments");
  auto e = std::make_shared<Error>();
  (detail::Apply(*e, args), ...);
  return ErrorValue(std::shared_ptr<const ErrorBase>(std::move(e)));
}

// The outermost positive kind of a chain of records; 0 for other errors.
Kind GetKind(const ErrorValue& err);
// The operations of a chain of records, outermost first, one per record.
std::vector<Op> GetOps(const ErrorValue& err);

}  // namespace ostrel::errors
