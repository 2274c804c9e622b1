// SPDX-License-Identifier: MIT
#include "summary/package_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/gzip.h"
#include "base/io.h"
#include "base/quote.h"
#include "summary/outputs.h"

namespace plumet {

namespace {

// The tests of each package of one summary, and the times they add up to;
// with `keepTests`, also each test's own time.
class Tally {
 public:
  explicit Tally(bool keepTests) : keepTests_(keepTests) {}
  // Looks the package up by view first, so a string for the key is built just once per package and
  // summary. Repeated test names are kept as separate entries.
  void Add(std::string_view pkg, std::string_view name, double seconds) {
    auto it = tests_.find(pkg);
    if (it == tests_.end()) it = tests_.emplace(std::string(pkg), Tests{}).first;
    it->second.emplace_back(std::string(name), seconds);
  }
  // Ends one summary (one document): its package times join the others.
  void EndSummary() {
    for (auto& [pkg, tests] : tests_) {
      // These views point into the strings of `tests`, so they must not be used once the list has
      // been moved to samples_ below.
      std::unordered_set<std::string_view> names;
      for (const auto& t : tests) names.insert(t.first);
      double sum = 0;
      for (const auto& [name, secs] : tests) {
        size_t slash = name.find('/');
        // A parent's time already includes its subtests, so a subtest counts only when its
        // top-level test is not listed. TestA 3 s, TestA/x 1 s and TestB/y 2 s, without TestB, add
        // up to 5 s.
        if (slash != std::string::npos && names.contains(std::string_view(name).substr(0, slash))) {
          continue;
        }
        sum += secs;
      }
      // A package seen for the first time starts at zero seconds and zero summaries.
      auto& [total, n] = seen_[pkg];
      total += sum;
      n++;
      // The names move over as they are: keeping them costs no copy.
      if (keepTests_) samples_.AddPackage(pkg, std::move(tests));
    }
    // The next document starts with no tests; without this its sums would include the ones before.
    tests_.clear();
  }
  // The mean over the summaries that hold the package: 4 s in one and 6 s in another give 5 s, and
  // a third without it does not count. EndSummary raises the count whenever it makes an entry, so
  // the divisor is at least 1.
  PackageSeconds Result() const {
    PackageSeconds out;
    for (const auto& [pkg, s] : seen_) out.emplace(pkg, s.first / s.second);
    return out;
  }
  // Not const, so that ParsePackageTimes can move the samples out.
  TestTimeSamples& Samples() { return samples_; }

 private:
  using Tests = NamedTimes;
  bool keepTests_;
  TestTimeSamples samples_;
  std::map<std::string, Tests, std::less<>> tests_;
  std::map<std::string, std::pair<double, int>> seen_;
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// For error messages: quoted, and cut after 80 bytes so that a huge one-line file does not flood
// the log.
std::string firstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > 80) return Quote(line.substr(0, 80)) + "...";
  return Quote(line);
}

// One record of RFC 4180 CSV starting at `pos`; moves `pos` past its line
// end and counts the lines it spans in `line`.
Result<std::vector<std::string>> csvRecord(std::string_view text, size_t& pos, size_t& line) {
  // A record has at least one field, so a blank line yields one empty field, which parseCSV then
  // rejects by its field count.
  std::vector<std::string> fields(1);
  const size_t startLine = line;
  bool quoted = false;
  bool fieldStart = true;
  while (pos < text.size()) {
    char c = text[pos++];
    if (quoted) {
      if (c == '"') {
        // Two quotes inside a quoted field stand for one: `"a,""b""",1` gives the fields `a,"b"`
        // and `1`.
        if (pos < text.size() && text[pos] == '"') {
          fields.back() += '"';
          pos++;
        } else {
          quoted = false;
          // After the closing quote a comma, a line end or the end of the text may follow; a
          // carriage return counts as a line end just before a newline.
          if (pos < text.size() && text[pos] != ',' && text[pos] != '\n' &&
              !(text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n')) {
            return Fail(ErrorKind::parse,
                        fmt::format("line {}: text after a closing quote", startLine));
          }
        }
      } else {
        // A quoted field may span lines; counting them here keeps the line numbers of later errors
        // right.
        if (c == '\n') line++;
        fields.back() += c;
      }
      continue;
    }
    if (c == ',') {
      // The new field is added at the comma, so a trailing comma leaves an empty last field.
      fields.emplace_back();
      fieldStart = true;
      continue;
    }
    if (c == '\n' || (c == '\r' && pos < text.size() && text[pos] == '\n')) {
      if (c == '\r') pos++;
      line++;
      return fields;
    }
    // A quote opens a quoted field only as its first character; in `a"b` it is plain text.
    if (c == '"' && fieldStart) {
      quoted = true;
    } else {
      // The rest of an unquoted field at once.
      size_t end = text.find_first_of(",\r\n", pos);
      if (end == std::string_view::npos) end = text.size();
      fields.back().append(text.data() + pos - 1, end - pos + 1);
      pos = end;
    }
    fieldStart = false;
  }
  // The text ended inside quotes; the message names the line where the record began, not the last
  // one.
  if (quoted) return Fail(ErrorKind::parse, fmt::format("line {}: unterminated quote", startLine));
  line++;
  return fields;
}

// Takes the whole text as one summary. Rows reach the tally as they are read, so after an error it
// holds part of them and its caller must drop it.
Result<PackageSeconds> parseCSV(std::string_view text, Tally& tally) {
  size_t pos = 0;
  size_t line = 1;
  auto header = csvRecord(text, pos, line);
  if (!header) return std::unexpected(header.error());
  // With both ends given, std::equal also compares the lengths, so a header with extra or missing
  // columns is refused.
  if (!std::equal(header->begin(), header->end(), StatsHeader.begin(), StatsHeader.end())) {
    return Fail(ErrorKind::parse,
                fmt::format("not a CSV or JSON summary: first line {}", firstLine(text)));
  }
  // A final newline leaves `pos` at the end, so it does not produce an empty record.
  while (pos < text.size()) {
    // Kept because csvRecord moves `line` past the record, and errors should name where it starts.
    const size_t at = line;
    auto rec = csvRecord(text, pos, line);
    if (!rec) return std::unexpected(rec.error());
    if (rec->size() != StatsHeader.size()) {
      return Fail(ErrorKind::parse,
                  fmt::format("line {}: {} fields, want {}", at, rec->size(), StatsHeader.size()));
    }
    const std::string& secs = (*rec)[3];
    double v = 0;
    auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), v);
    // from_chars stops at the first character that does not fit, so the `end` check refuses
    // "1.5s". It also accepts "inf" and "nan", which would spoil the sums.
    if (ec != std::errc() || end != secs.data() + secs.size() || !std::isfinite(v) || v < 0) {
      return Fail(ErrorKind::parse, fmt::format("line {}: bad seconds {}", at, Quote(secs)));
    }
    tally.Add((*rec)[0], (*rec)[1], v);
  }
  tally.EndSummary();
  return tally.Result();
}

// Adds the tests of one document and ends it as one summary, so several documents in a file are
// averaged like several files' worth of runs. An error leaves the tally without the EndSummary for
// this document.
Status parseDocument(const simdjson::dom::element& doc, Tally& tally) {
  simdjson::dom::object packages;
  if (doc["packages"].get_object().get(packages) != simdjson::SUCCESS) {
    // An "Action" key marks an event of `go test -json`, an easy mix-up that gets a message of its
    // own.
    if (doc["Action"].error() == simdjson::SUCCESS) {
      return Fail(ErrorKind::parse,
                  "a go test -json event stream, not a summary (-csv-out or -json-out writes one)");
    }
    return Fail(ErrorKind::parse, "no \"packages\" object");
  }
  for (auto [pkg, value] : packages) {
    simdjson::dom::array tests;
    if (value["tests"].get_array().get(tests) != simdjson::SUCCESS) {
      return Fail(ErrorKind::parse, fmt::format("package {}: no \"tests\" list", Quote(pkg)));
    }
    size_t i = 0;
    for (simdjson::dom::element t : tests) {
      // Raised before the checks, so messages count tests from 1.
      i++;
      std::string_view name;
      double elapsed = 0;
      // get_double takes whole numbers too, so an elapsed of 2 is as good as 2.0.
      if (t["name"].get_string().get(name) != simdjson::SUCCESS ||
          t["elapsed"].get_double().get(elapsed) != simdjson::SUCCESS || !std::isfinite(elapsed) ||
          elapsed < 0) {
        return Fail(ErrorKind::parse,
                    fmt::format("package {}: test {}: no \"name\" text and \"elapsed\" seconds",
                                Quote(pkg), i));
      }
      // The name is a view into the parser's memory, which the next document overwrites; Add
      // copies it.
      tally.Add(pkg, name, elapsed);
    }
  }
  tally.EndSummary();
  return {};
}

// Accepts one or more JSON documents in a row, each a summary of its own. The first bad one fails
// the whole text.
Result<PackageSeconds> parseJSON(std::string_view text, Tally& tally) {
  // simdjson reads a little past the end of its input, so the text is copied into a buffer with
  // that padding.
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  simdjson::dom::document_stream stream;
  // The batch holds the largest document whole.
  const size_t batch = std::max<size_t>(text.size(), size_t{1} << 20);
  if (auto err = parser.parse_many(padded, batch).get(stream); err) {
    return Fail(ErrorKind::parse, fmt::format("invalid JSON: {}", simdjson::error_message(err)));
  }
  size_t n = 0;
  for (auto it = stream.begin(); it != stream.end(); ++it) {
    n++;
    simdjson::dom::element doc;
    if (auto err = (*it).get(doc); err) {
      return Fail(ErrorKind::parse,
                  fmt::format("document {}: invalid JSON: {}", n, simdjson::error_message(err)));
    }
    if (Status s = parseDocument(doc, tally); !s) {
      return Fail(ErrorKind::parse, fmt::format("document {}: {}", n, s.error().message()));
    }
  }
  // An unfinished document at the end is not handed out by the loop but shows up as leftover
  // bytes; it would have been number n + 1.
  if (stream.truncated_bytes() > 0) {
    return Fail(ErrorKind::parse, fmt::format("document {}: cut short", n + 1));
  }
  return tally.Result();
}

// Hands out a text held in memory.
class TextReader final : public Reader {
 public:
  // Holds a view only: the text must outlive the reader.
  explicit TextReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Once the text is used up this gives 0, which readAll takes as the end.
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// Reads `in` to its end into `out`; more than `max` bytes is an error.
Status readAll(Reader& in, std::string& out, size_t max) {
  char buf[1 << 16];
  for (;;) {
    auto n = in.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    // The right side is the room left, computed so that it cannot wrap below zero: with max 100
    // and 90 bytes held, 20 more exceed the 10 left. Exactly `max` bytes are allowed, and the
    // check comes before the append, so `out` never grows past them.
    if (*n > max - std::min(max, out.size())) {
      return Fail(ErrorKind::parse,
                  fmt::format("holds more than {} bytes, too many for a summary", max));
    }
    out.append(buf, *n);
  }
}

}  // namespace

// The binary search relies on what Medians leaves behind: each package's tests sorted by name,
// each name once.
std::optional<double> TestMedians::Find(std::string_view package, std::string_view name) const {
  auto pkg = byPackage_.find(package);
  if (pkg == byPackage_.end()) return std::nullopt;
  const NamedTimes& tests = pkg->second;
  auto it = std::lower_bound(tests.begin(), tests.end(), name,
                             [](const auto& t, std::string_view n) { return t.first < n; });
  if (it == tests.end() || it->first != name) return std::nullopt;
  return it->second;
}

// The first list of a package is taken over whole; later ones are appended, unsorted and with
// repeated names, which Medians sorts out.
void TestTimeSamples::AddPackage(std::string_view package, NamedTimes&& tests) {
  auto it = byPackage_.find(package);
  if (it == byPackage_.end()) {
    byPackage_.emplace(std::string(package), std::move(tests));
    return;
  }
  it->second.insert(it->second.end(), std::make_move_iterator(tests.begin()),
                    std::make_move_iterator(tests.end()));
}

// Leaves `other` empty either way. With nothing held yet, swapping the maps saves moving the lists
// one by one.
void TestTimeSamples::Merge(TestTimeSamples&& other) {
  if (byPackage_.empty()) {
    byPackage_.swap(other.byPackage_);
    return;
  }
  for (auto& [pkg, tests] : other.byPackage_) AddPackage(pkg, std::move(tests));
  other.byPackage_.clear();
}

// Callable on an rvalue only, as it reuses the sample lists for the result and leaves this object
// empty.
TestMedians TestTimeSamples::Medians() && {
  TestMedians out;
  // Per package: the samples by name, each run of one name to its median,
  // in place.
  for (auto& [pkg, tests] : byPackage_) {
    // Pairs sort by name and then by seconds, so the samples of one name end up side by side and
    // in rising order, as the median needs.
    std::sort(tests.begin(), tests.end());
    size_t kept = 0;
    for (size_t i = 0; i < tests.size();) {
      size_t j = i + 1;
      while (j < tests.size() && tests[j].first == tests[i].first) j++;
      const size_t n = j - i;
      // The upper middle of the run: 1, 2, 4 has n = 3 and takes the second, 2; 1, 2, 4, 9 has n =
      // 4 and takes (2 + 4) / 2 = 3.
      const size_t m = i + n / 2;
      const double median =
          n % 2 == 1 ? tests[m].second : (tests[m - 1].second + tests[m].second) / 2;
      // `kept` never passes `i`, so this does not overwrite a sample of a later run.
      tests[kept].second = median;
      // Skipped when both are the same entry, since moving a string onto itself may lose its text.
      if (kept != i) tests[kept].first = std::move(tests[i].first);
      kept++;
      i = j;
    }
    tests.resize(kept);
    out.size_ += kept;
  }
  out.byPackage_.swap(byPackage_);
  return out;
}

// Leading white space is skipped only to choose the format by the first character; the parsers get
// the full text, so CSV line numbers count from its start. White space alone is an error.
Result<PackageSeconds> ParsePackageTimes(std::string_view text, TestTimeSamples* tests) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) i++;
  if (i == text.size()) return Fail(ErrorKind::parse, "empty summary");
  Tally tally(tests != nullptr);
  Result<PackageSeconds> out = text[i] == '{' ? parseJSON(text, tally) : parseCSV(text, tally);
  // Merged only after the whole text parsed, so a bad summary leaves the caller's samples as they
  // were.
  if (out && tests != nullptr) tests->Merge(std::move(tally.Samples()));
  return out;
}

// An empty optional without an error means that there is no summary to use: the file is missing,
// or it is not a regular file, in which case `skipped`, if given, says so. Other failures are
// errors that begin with the path.
Result<std::optional<PackageSeconds>> ReadPackageTimes(const std::string& path,
                                                       std::string* skipped, size_t maxBytes,
                                                       TestTimeSamples* tests) {
  auto fail = [&](const Error& e) { return Fail(Wrap(e, path + ": " + e.message())); };
  // c_str() would end at the zero byte and open a different file than the one named.
  if (path.find('\0') != std::string::npos) return fail(ErrnoError("open", EINVAL));
  // Without blocking: a named pipe nobody writes would hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::optional<PackageSeconds>();
    return fail(ErrnoError("open", errno));
  }
  // Only a regular file is a summary: a pipe may never end, a device
  // (/dev/zero) never does.
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return fail(ErrnoError("stat", errno));
  if (!S_ISREG(st.st_mode)) {
    if (skipped != nullptr) *skipped = "not a regular file";
    return std::optional<PackageSeconds>();
  }
  // O_NONBLOCK was needed for the open alone; the reads go on in blocking mode. Failing to clear
  // it is not treated as an error.
  const int fl = ::fcntl(fd.Get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.Get(), F_SETFL, fl & ~O_NONBLOCK);
  std::string raw;
  FdReader in(fd.Get());
  if (Status s = readAll(in, raw, maxBytes); !s) return fail(s.error());
  std::string text;
  // The two bytes that start a gzip stream; the content decides, not the file name.
  if (raw.size() >= 2 && raw[0] == '\x1f' && raw[1] == '\x8b') {
    // The decompressor reads from `raw` through this reader, so both have to stay alive until
    // readAll is done.
    TextReader src(raw);
    auto gz = GzipReader::Open(src);
    if (!gz) return fail(gz.error());
    // A small file may decompress to any size: the same limit holds after.
    if (Status s = readAll(**gz, text, maxBytes); !s) return fail(s.error());
  } else {
    text = std::move(raw);
  }
  auto times = ParsePackageTimes(text, tests);
  if (!times) return fail(times.error());
  return std::optional<PackageSeconds>(std::move(*times));
}

}  // namespace plumet
