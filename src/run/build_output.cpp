// SPDX-License-Identifier: MIT
#include "run/build_output.h"

#include <algorithm>
#include <utility>

namespace plumet {

namespace {

// A line longer than this is cut: build output is meant for people.
constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kCut = "[plumet: build output cut here]\n";

}  // namespace

std::string_view BuildPackage(std::string_view importPath) {
  const size_t open = importPath.find(" [");
  if (open == std::string_view::npos) return importPath;
  std::string_view inner = importPath.substr(open + 2);
  // For "p_test [p.test]" the text after the bracket is "p.test]"; dropping the six characters of
  // ".test]" leaves "p".
  if (inner.ends_with(".test]")) return inner.substr(0, inner.size() - 6);
  return importPath.substr(0, open);
}

void BuildBlockCollector::Feed(std::string_view data) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const size_t take = nl == std::string_view::npos ? data.size() : nl + 1;
    // A complete line with nothing pending is passed on straight from the input; partial_ is used
    // only for a line that spans calls.
    if (partial_.empty() && nl != std::string_view::npos) {
      line(data.substr(0, take));
    } else {
      // Bytes past kMaxLine are consumed but not stored, so a line that never ends cannot grow
      // partial_ without bound.
      const size_t room = kMaxLine > partial_.size() ? kMaxLine - partial_.size() : 0;
      partial_.append(data.substr(0, std::min(take, room)));
      if (nl != std::string_view::npos) {
        line(partial_);
        partial_.clear();
      }
    }
    data.remove_prefix(take);
  }
}

std::vector<BuildBlock> BuildBlockCollector::Take() {
  if (!partial_.empty()) {
    line(partial_);
    partial_.clear();
  }
  // Clearing the counts and both flags along with the blocks lets the collector start afresh, with
  // full limits again.
  kept_ = 0;
  full_ = false;
  blockFull_ = false;
  keptPerPackage_.clear();
  return std::exchange(blocks_, {});
}

void BuildBlockCollector::line(std::string_view l) {
  l = l.substr(0, kMaxLine);
  if (l.starts_with("# ")) {
    std::string_view name = l.substr(2);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.remove_suffix(1);
    if (full_) return;
    blocks_.push_back({std::string(name), {}});
    // A new header may name another package, so lines are accepted again. If it is the same
    // package, its count in keptPerPackage_ carries on from the earlier blocks.
    blockFull_ = false;
  } else if (blocks_.empty() || full_ || blockFull_) {
    return;
  }
  BuildBlock& b = blocks_.back();
  std::string_view pkg = BuildPackage(b.importPath);
  auto it = keptPerPackage_.find(pkg);
  if (it == keptPerPackage_.end()) it = keptPerPackage_.emplace(std::string(pkg), 0).first;
  // Header lines count towards the limits too, but the kCut notice does not, so the text can
  // exceed a limit by the notice.
  if (it->second + l.size() > kMaxPerPackage) {
    b.text += kCut;
    blockFull_ = true;
    return;
  }
  if (kept_ + l.size() > kMaxKept) {
    b.text += kCut;
    // Unlike blockFull_, this outlasts the next header: further blocks are dropped until Take.
    full_ = true;
    return;
  }
  b.text += l;
  it->second += l.size();
  kept_ += l.size();
}

std::optional<PackageFailLine> ParsePackageFailLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with("FAIL\t") || !line.ends_with("failed]")) return std::nullopt;
  line.remove_prefix(5);
  const size_t open = line.find(" [");
  if (open == std::string_view::npos || open == 0) return std::nullopt;
  std::string_view pkg = line.substr(0, open);
  if (pkg.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  // With "p [build failed]", open is 1 and the size 16, so 12 characters from index 3 give "build
  // failed".
  std::string_view reason = line.substr(open + 2, line.size() - open - 3);
  if (reason.find('[') != std::string_view::npos) return std::nullopt;
  return PackageFailLine{std::string(pkg), std::string(reason)};
}

}  // namespace plumet
