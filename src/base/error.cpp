// SPDX-License-Identifier: MIT
// Stub: replaced by the base module's implementation.
#include "base/error.h"

namespace plumet {
std::string Error::TypeName() const {
  return "error";
}
Error ErrnoError(std::string_view what, int) {
  return Error(ErrorKind::io, std::string(what));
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
