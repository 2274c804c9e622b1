// SPDX-License-Identifier: MIT
#include "run/run_pattern.h"

namespace plumet {

std::string QuoteRegexp(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\':
      case '.':
      case '+':
      case '*':
      case '?':
      case '(':
      case ')':
      case '|':
      case '[':
      case ']':
      case '{':
      case '}':
      case '^':
      case '$':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

std::string AnchoredLevel(std::string_view element) {
  return "^" + QuoteRegexp(element) + "$";
}

std::string TestRunPattern(std::string_view fullName) {
  // The testing package splits the pattern at each "/" outside brackets,
  // parentheses and backslash escapes; every special character of an
  // element is escaped, so only the joining "/"s split it.
  std::string out;
  while (true) {
    const size_t slash = fullName.find('/');
    out += AnchoredLevel(fullName.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    fullName.remove_prefix(slash + 1);
  }
  return out;
}

std::string RunPatternFor(std::span<const std::string> fullNames) {
  std::string out;
  for (const std::string& name : fullNames) {
    if (!out.empty()) out += '|';
    out += TestRunPattern(name);
  }
  return out;
}

}  // namespace plumet
