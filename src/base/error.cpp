// SPDX-License-Identifier: MIT
#include "base/error.h"

#include <string.h>

namespace plumet {

// Go-style type names, so that an "errT" value reads like what a Go tool
// would print for %T of the same failure.
std::string Error::TypeName() const {
  switch (kind_) {
    case ErrorKind::generic:
      return "*errors.errorString";
    case ErrorKind::io:
      return "*plumet.ioError";
    case ErrorKind::parse:
      return "*plumet.parseError";
    case ErrorKind::usagePrinted:
      return "*plumet.usageError";
    case ErrorKind::badBool:
      return "*plumet.badBoolError";
    case ErrorKind::noGit:
      return "*plumet.noGitError";
    case ErrorKind::postRejected:
      return "*plumet.postRejectedError";
    case ErrorKind::subcommand:
      return "*plumet.subcommandError";
    case ErrorKind::exec:
      return "*plumet.execError";
    case ErrorKind::http:
      return "*plumet.httpError";
  }
  return "*plumet.error";
}

Error ErrnoError(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe a static string).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string msg;
  if (!what.empty()) {
    msg.append(what);
    msg.append(": ");
  }
  msg.append(text);
  return Error(ErrorKind::io, std::move(msg));
}

Error ErrUsagePrinted() {
  return Error(ErrorKind::usagePrinted, "usage");
}
Error ErrBadBool() {
  return Error(ErrorKind::badBool, "bad boolean string");
}
Error ErrNoGit() {
  return Error(ErrorKind::noGit, "no git binary found");
}
Error ErrPOSTRejected() {
  return Error(ErrorKind::postRejected, "POST rejected");
}

}  // namespace plumet
