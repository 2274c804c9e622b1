// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What `go test` says about packages that did not get to run: the compiler's
// "# pkg" blocks (on its standard error, or as build-output events) and the
// "FAIL\tpkg [build failed]" line.
namespace plumet {

// One block of build output about one package: a "# " header line naming
// the build and the lines after it, up to the next header.
struct BuildBlock {
  std::string importPath;  // the header after "# ", e.g. "example.com/p [example.com/p.test]"
  std::string text;        // the header line and the lines after it
};

// The package whose test a build named `importPath` serves: "p [p.test]" and
// "p_test [p.test]" give p; a name without a test binary in brackets gives
// the name before any " [".
std::string_view BuildPackage(std::string_view importPath);

// Splits text that arrives in pieces into blocks. Lines before the first
// header are dropped. At most kMaxPerPackage bytes are kept for one package
// (the blocks whose BuildPackage is the same), so that every package that
// failed to build keeps its first errors however many there are, and at
// most kMaxKept in all; the text of a block that reaches a limit ends with
// a line saying so.
class BuildBlockCollector {
 public:
  static constexpr size_t kMaxPerPackage = size_t{256} << 10;
  static constexpr size_t kMaxKept = size_t{64} << 20;

  void Feed(std::string_view data);
  // The blocks found so far, a last line without its line feed included.
  std::vector<BuildBlock> Take();

 private:
  void line(std::string_view l);  // with its line feed, if any

  std::string partial_;
  std::vector<BuildBlock> blocks_;
  std::map<std::string, size_t, std::less<>> keptPerPackage_;
  size_t kept_ = 0;
  bool full_ = false;       // kMaxKept reached
  bool blockFull_ = false;  // the current block's package reached its limit
};

// A line "FAIL\t<package> [<reason>]" whose reason ends in "failed" (build
// failed, setup failed), without its line end.
struct PackageFailLine {
  std::string package;
  std::string reason;
};
std::optional<PackageFailLine> ParsePackageFailLine(std::string_view line);

}  // namespace plumet
