#pragma once
// The errors of the pkcs12 package. Every message begins with "pkcs12: ";
// callers wrap or pass them on.

#include <string>

#include "pkg/errors/errors.h"

namespace ostrel::pkcs12 {

// A feature of the format the package does not implement (an algorithm, a
// content type, a structure).
class NotImplementedError final : public errors::ErrorBase {
 public:
  explicit NotImplementedError(std::string what) : what_(std::move(what)) {}
  std::string Text() const override { return "pkcs12: " + what_; }

 private:
  std::string what_;
};
errors::ErrorValue NotImplemented(std::string what);

// "pkcs12: decryption error, incorrect padding": in practice a wrong password
// of a file without integrity check.
const errors::ErrorValue& ErrDecryption();
// "pkcs12: decryption password incorrect": the integrity MAC does not match.
const errors::ErrorValue& ErrIncorrectPassword();
// Whether `err` is that one value (compared by identity, never by text).
inline bool IsErrIncorrectPassword(const errors::ErrorValue& err) {
  return err.get() == ErrIncorrectPassword().get();
}
inline bool IsErrDecryption(const errors::ErrorValue& err) { return err.get() == ErrDecryption().get(); }

// A plain error "pkcs12: <text>".
errors::ErrorValue Failure(std::string text);

}  // namespace ostrel::pkcs12
