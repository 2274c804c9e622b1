// SPDX-License-Identifier: MIT
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace plumet {

// What an error is, so that callers can recognise it also when it has been
// wrapped inside another error.
enum class ErrorKind {
  generic,
  io,            // a read, write, open or close failed (message carries strerror text)
  parse,         // malformed input text (numbers, dates, JSON, option values)
  usagePrinted,  // ErrUsagePrinted: the usage lines have been written
  badBool,       // ErrBadBool
  noGit,         // ErrNoGit
  postRejected,  // ErrPOSTRejected
  subcommand,    // subcommandError: `go test` ran and exited non-zero
  exec,          // a child process could not start or exited non-zero
  http,          // transport failures of the upload
};

// An error value: a message, a kind and an optional cause. `message()` is the
// whole text as printed with "%v"; a wrapping error's text already contains
// whatever of its cause it shows.
class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, Error cause)
      : kind_(kind),
        message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has `kind`.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

  // Name of the error's concrete type, as shown in the "errT" log attribute.
  std::string TypeName() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that stopped it. Leaving one unread does not compile
// (warnings are errors): a failure is handled, passed on, or dropped on
// purpose with a (void) cast where the caller has reported it already.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// An io error whose text is `what` followed by ": " and strerror(errnum),
// or strerror alone when `what` is empty.
// Wraps `cause` under a new text (typically the cause's text with context
// around it); the result keeps `cause` recognisable through Is().
inline Error Wrap(Error cause, std::string message) {
  ErrorKind k = cause.kind();
  return Error(k, std::move(message), std::move(cause));
}

Error ErrnoError(std::string_view what, int errnum);

// Fixed error values shared across modules.
Error ErrUsagePrinted();  // "usage"
Error ErrBadBool();       // "bad boolean string"
Error ErrNoGit();         // "no git binary found"
Error ErrPOSTRejected();  // "POST rejected"

}  // namespace plumet
