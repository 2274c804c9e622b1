// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>

// `go test -run` patterns that select exactly the named tests.
namespace plumet {

// `s` with every character RE2 treats specially (`\.+*?()|[]{}^$`) preceded
// by a backslash, as Go's regexp.QuoteMeta quotes it.
std::string QuoteRegexp(std::string_view s);

// The -run level of one element of a test's name: quoted and anchored,
// "^sub\[1\]_x$".
std::string AnchoredLevel(std::string_view element);

// The pattern of one test, its full name split at every "/" into levels as
// the testing package splits names when it matches them ("TestA/sub/x" is
// "^TestA$/^sub$/^x$"). A subtest named "a/b" runs under the full name
// "TestA/a/b" and is matched as the two elements "a" and "b", so splitting
// the whole name is exact for it too.
std::string TestRunPattern(std::string_view fullName);

// One -run value that selects each test of `fullNames` and nothing else:
// their patterns joined by the top-level "|" the testing package reads as
// alternatives. A test named alone runs with all of its subtests; a subtest
// runs with its parents' bodies but without its siblings.
std::string RunPatternFor(std::span<const std::string> fullNames);

}  // namespace plumet
