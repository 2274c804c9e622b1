// SPDX-License-Identifier: MIT
// Writes a deterministic, realistic `go test -json` capture of about the
// requested size: many packages, nested subtests, parallel tests that pause
// and continue, mostly output events, a few failures and build failures,
// timestamps with +01:00, Z and -05:00 offsets, escapes and non-ASCII text in
// the output.
//
// The second shape ("spread") has other proportions: most packages hold many
// tiny tests with at most one short output line, the others a few tests
// that print long lines.
//
// Usage: gen_capture SIZE_MB SEED OUTPUT [bench|spread]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  // The state moves by a fixed odd step and only the returned copy is mixed, so any seed works, 0
  // included.
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0.
  uint64_t Below(uint64_t n) { return Next() % n; }
  // The top 53 bits over 2^53 give a value in [0, 1), so p = 0 never holds and p = 1 always does.
  // Each call uses up one draw, whatever p is.
  bool Chance(double p) { return static_cast<double>(Next() >> 11) / 9007199254740992.0 < p; }

 private:
  uint64_t s_;
};

// Days since 1970-01-01 to civil date (Howard Hinnant's algorithm).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years then begin in March and a leap day falls at the very end of
  // one. Day 19783 becomes 739251: era 5, doe 8766, yoe 24, doy 0, which comes out as 2024-03-01.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February are the last months of a March-based year, so they belong to the next
  // civil year.
  y += m <= 2;
}

// Builds one record at a time in buf_ and hands the buffer to out_ in large blocks. The random
// sequence and the clock run on from package to package, so adding, dropping or reordering a draw
// changes everything written after it. The FILE is borrowed: the caller closes it, after this
// object is gone.
class Gen {
 public:
  Gen(uint64_t seed, FILE* out, bool spread) : rng_(seed), out_(out), spread_(spread) {
    buf_.reserve(1 << 20);
  }
  // Writes the records still buffered since the last flush in line().
  ~Gen() { flush(); }

  // Counts only the blocks line() has flushed, not what is still in buf_. A caller that stops on
  // this number gets a file larger by the buffered rest.
  size_t written() const { return written_; }

  void Package(int index) {
    static const char* kOffsets[] = {"+01:00", "Z", "-05:00"};
    static const int kOffsetSec[] = {3600, 0, -5 * 3600};
    // The offset goes by index, not by chance: package 0 gets +01:00, 1 gets Z, 2 gets -05:00, 3
    // gets +01:00 again.
    int o = index % 3;
    offset_ = kOffsets[o];
    offsetSec_ = kOffsetSec[o];
    static const char* kAreas[] = {"internal/storage", "pkg/api/handlers",  "internal/scheduler",
                                   "cmd/tool",         "pkg/encoding/wire", "internal/cache/lru",
                                   "pkg/auth/token",   "internal/metrics"};
    pkg_ = "github.com/acme/platform/" + std::string(kAreas[rng_.Below(8)]) + "/mod" +
           std::to_string(index);
    // Decided before the start event, since a package that does not build gets no start record and
    // no tests.
    if (rng_.Chance(0.004)) {
      buildFailure();
      return;
    }
    event("start", "", nullptr);
    if (spread_) {
      spreadPackage();
      return;
    }
    int tests = 3 + static_cast<int>(rng_.Below(20));
    bool failed = false;
    std::vector<std::string> paused;
    for (int t = 0; t < tests; t++) {
      std::string name = testName();
      // The |= always makes the call; a short-circuiting || would stop writing tests after the
      // first failure. A test that pauses returns false here, and its real result comes from
      // finish() in the loop below.
      failed |= test(name, 0, paused);
    }
    // Parallel tests continue once the sequential ones are done.
    for (const std::string& name : paused) {
      event("cont", name, nullptr);
      output(name, "=== CONT  " + name + "\n");
      failed |= finish(name, 0);
    }
    endPackage(failed);
  }

 private:
  Rng rng_;
  FILE* out_;
  bool spread_;
  std::string buf_;
  size_t written_ = 0;
  std::string pkg_;
  const char* offset_ = "Z";
  int offsetSec_ = 0;
  // Always UTC; appendTime() adds the package's offset only for printing.
  int64_t nowNs_ = 1709280000LL * 1000000000;  // 2024-03-01T08:00:00Z

  static std::string fmt3(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
  }

  // There are 8 * 8 * 100 = 6,400 possible names, so a package can draw the same one twice.
  std::string testName() {
    static const char* kVerbs[] = {"Parse",   "Encode",   "Handle",   "Store",
                                   "Resolve", "Schedule", "Validate", "Merge"};
    static const char* kNouns[] = {"Request",  "Token",  "Batch",  "Config",
                                   "Snapshot", "Header", "Window", "Record"};
    return "Test" + std::string(kVerbs[rng_.Below(8)]) + kNouns[rng_.Below(8)] +
           std::to_string(rng_.Below(100));
  }

  void flush() {
    std::fwrite(buf_.data(), 1, buf_.size(), out_);
    buf_.clear();
  }

  void appendTime() {
    // Moves on by less than 3 ms per timestamp, so times never go backwards in the file. They are
    // independent of the Elapsed values.
    nowNs_ += static_cast<int64_t>(rng_.Below(3000000));
    // The offset is added before the split into date and time, so the digits and the suffix name
    // the same instant: 08:00:00 UTC is printed as 09:00:00+01:00.
    int64_t local = nowNs_ / 1000000000 + offsetSec_;
    int64_t ns = nowNs_ % 1000000000;
    int64_t days = local / 86400, secs = local % 86400;
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char b[64];
    int n =
        std::snprintf(b, sizeof b, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                      static_cast<long long>(y), m, d, static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    buf_.append(b, static_cast<size_t>(n));
    // Trailing zeros are dropped, as Go does: 1500000 ns gives .001500000 and then .0015. The test
    // for 0 keeps out a bare point and guarantees the loop a digit to stop at.
    if (ns != 0) {
      n = std::snprintf(b, sizeof b, ".%09lld", static_cast<long long>(ns));
      while (b[n - 1] == '0') n--;
      buf_.append(b, static_cast<size_t>(n));
    }
    buf_.append(offset_);
  }

  // Escapes <, > and & as Go's JSON encoder does by default. Bytes from 0x80 up pass through
  // unchanged, which keeps UTF-8 sequences whole; the unsigned loop variable keeps them from
  // looking like control characters.
  static void appendEscaped(std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
  }

  void line(std::string_view action, std::string_view test, const double* elapsed,
            std::string_view output, std::string_view importPath = {},
            std::string_view failedBuild = {}) {
    // Records with an import path carry neither Time nor Package, and they leave the clock and the
    // random sequence untouched.
    if (!importPath.empty()) {
      buf_ += "{\"ImportPath\":\"";
      appendEscaped(buf_, importPath);
      buf_ += "\",\"Action\":\"";
    } else {
      buf_ += "{\"Time\":\"";
      appendTime();
      buf_ += "\",\"Action\":\"";
    }
    buf_ += action;
    buf_ += '"';
    if (importPath.empty()) {
      buf_ += ",\"Package\":\"";
      // Appended without escaping, like action and failedBuild, so these must hold no character
      // that JSON needs escaped.
      buf_ += pkg_;
      buf_ += '"';
    }
    if (!test.empty()) {
      buf_ += ",\"Test\":\"";
      appendEscaped(buf_, test);
      buf_ += '"';
    }
    // A pointer, so that an elapsed time of 0 is still written while nullptr leaves the field out.
    if (elapsed != nullptr) {
      buf_ += ",\"Elapsed\":";
      char b[32];
      std::snprintf(b, sizeof b, "%g", *elapsed);
      buf_ += b;
    }
    if (!output.empty()) {
      buf_ += ",\"Output\":\"";
      appendEscaped(buf_, output);
      buf_ += '"';
    }
    if (!failedBuild.empty()) {
      buf_ += ",\"FailedBuild\":\"";
      buf_ += failedBuild;
      buf_ += '"';
    }
    buf_ += "}\n";
    // Checked only after a whole record, so a block never ends inside one. The 4096 bytes of slack
    // let the last record fit in the reserved 1 MiB without the buffer growing.
    if (buf_.size() >= (1 << 20) - 4096) {
      written_ += buf_.size();
      flush();
    }
  }
  void event(std::string_view action, std::string_view test, const double* elapsed) {
    line(action, test, elapsed, {});
  }
  void output(std::string_view test, std::string_view text) { line("output", test, nullptr, text); }

  // Returns one line with its newline. Between them the messages hold quotes, backslashes, tabs,
  // <, >, & and multi-byte text, to exercise the escaping.
  std::string logLine() {
    static const char* kMsgs[] = {
        "request completed in 12ms with status \"ok\"", "cache miss for key user:42 -> fetching",
        "résumé parsed: naïve café entries=3",          "got <nil>, want map[a:1 b:2] & more",
        "\tretrying after backoff\t(attempt 2)",        "ünïcödé ✓ 日本語テキスト 🚀 done",
        "path=C:\\tmp\\data\\file.txt size=1024",       "flushed 128 records to segment 7",
    };
    return "    " + std::string("file_") + std::to_string(rng_.Below(40)) +
           "_test.go:" + std::to_string(10 + rng_.Below(400)) + ": " + kMsgs[rng_.Below(8)] + "\n";
  }

  // Runs a test (and maybe subtests); parallel top-level tests pause and are
  // finished later. Returns whether it failed.
  bool test(const std::string& name, int depth, std::vector<std::string>& paused) {
    event("run", name, nullptr);
    output(name, "=== RUN   " + name + "\n");
    // Only top-level tests pause. One that does gets no log lines or subtests; Package() later
    // writes its cont event and its result.
    if (depth == 0 && rng_.Chance(0.15)) {
      output(name, "=== PAUSE " + name + "\n");
      event("pause", name, nullptr);
      paused.push_back(name);
      return false;
    }
    bool failed = false;
    int logs = static_cast<int>(rng_.Below(4));
    for (int i = 0; i < logs; i++) output(name, logLine());
    // Subtests nest at most two deep, as in TestX/case_0/case_1.
    if (depth < 2 && rng_.Chance(0.35)) {
      int subs = 1 + static_cast<int>(rng_.Below(4));
      // Stays empty, because tests below the top level never pause; it only fills the parameter.
      std::vector<std::string> none;
      for (int s = 0; s < subs; s++) {
        failed |=
            test(name + "/case_" + std::to_string(s) + (rng_.Chance(0.2) ? "_with_ünicode" : ""),
                 depth + 1, none);
      }
    }
    return finish(name, depth, failed);
  }

  // A failed subtest always fails its parent, and then no draw is made for failure or skipping.
  bool finish(const std::string& name, int depth, bool subFailed = false) {
    bool failed = subFailed || rng_.Chance(0.015);
    bool skipped = !failed && rng_.Chance(0.04);
    if (failed)
      output(name,
             "    " + name + "_test.go:77: unexpected result:\n\tgot:  \"x\"\n\twant: \"y\"\n");
    if (skipped) output(name, "    skip_test.go:12: skipping in short mode\n");
    double el = static_cast<double>(rng_.Below(2000)) / 1000;
    std::string indent(static_cast<size_t>(depth) * 4, ' ');
    const char* word = failed ? "FAIL" : skipped ? "SKIP" : "PASS";
    // The text cuts the third decimal off without rounding, while the event keeps it: 0.437 is
    // printed as 0.43s and 1.999 as 1.99s.
    output(name, indent + "--- " + word + ": " + name + " (" +
                     fmt3(el).substr(0, fmt3(el).size() - 1) + "s)\n");
    event(failed ? "fail" : skipped ? "skip" : "pass", name, &el);
    return failed;
  }

  // The empty test name leaves out the Test field, which makes these records the package's own.
  // The elapsed time is drawn separately and is not the sum of the tests.
  void endPackage(bool failed) {
    output("", failed ? "FAIL\n" : "PASS\n");
    double el = 0.1 + static_cast<double>(rng_.Below(5000)) / 1000;
    output("", std::string(failed ? "FAIL" : "ok  ") + "\t" + pkg_ + "\t" + fmt3(el) + "s\n");
    event(failed ? "fail" : "pass", "", &el);
  }

  // Many tiny tests with at most a short line each, or a few tests that
  // print long lines.
  void spreadPackage() {
    bool failed = false;
    if (rng_.Chance(0.85)) {
      int tests = 50 + static_cast<int>(rng_.Below(250));
      for (int t = 0; t < tests; t++) {
        // The index keeps names distinct among as many as 299 tests.
        std::string name = testName() + "_" + std::to_string(t);
        event("run", name, nullptr);
        output(name, "=== RUN   " + name + "\n");
        if (rng_.Chance(0.3)) output(name, "    ok\n");
        failed |= finish(name, 0);
      }
    } else {
      int tests = 1 + static_cast<int>(rng_.Below(3));
      for (int t = 0; t < tests; t++) {
        std::string name = testName();
        event("run", name, nullptr);
        output(name, "=== RUN   " + name + "\n");
        int lines = 20 + static_cast<int>(rng_.Below(200));
        for (int i = 0; i < lines; i++) {
          std::string l = logLine();
          // Takes off the newline so the padding stays on the same line; output() below gets it
          // back.
          l.pop_back();
          // A minimum of 100 to 599 bytes, not an exact width: the last field may run past it.
          size_t width = 100 + rng_.Below(500);
          while (l.size() < width) {
            l += " field" + std::to_string(rng_.Below(100)) + "=" +
                 std::to_string(rng_.Below(100000));
          }
          output(name, l + "\n");
        }
        failed |= finish(name, 0);
      }
    }
    endPackage(failed);
  }

  // The compiler's records are tied to the package by ip: they carry it as ImportPath, and the
  // closing fail event repeats it as FailedBuild. Both must stay the same string.
  void buildFailure() {
    std::string ip = pkg_ + " [" + pkg_ + ".test]";
    line("build-output", "", nullptr, "# " + ip + "\n", ip);
    line("build-output", "", nullptr, "./handler_test.go:31:9: undefined: newServerForTest\n", ip);
    line("build-fail", "", nullptr, {}, ip);
    output("", "FAIL\t" + pkg_ + " [build failed]\n");
    double el = 0;
    line("fail", "", &el, {}, {}, ip);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool spread = argc == 5 && std::string_view(argv[4]) == "spread";
  // Leaving the shape out means the same as "bench"; any other word is refused.
  if ((argc != 4 && argc != 5) || (argc == 5 && !spread && std::string_view(argv[4]) != "bench")) {
    std::fprintf(stderr, "usage: gen_capture SIZE_MB SEED OUTPUT [bench|spread]\n");
    return 2;
  }
  // The size is in units of 2^20 bytes; 0 leaves an empty file.
  size_t target = static_cast<size_t>(std::strtoull(argv[1], nullptr, 10)) << 20;
  uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  {
    // The inner scope makes the destructor write the last block before fclose() below; without it
    // the flush would go to a closed file.
    Gen g(seed, out, spread);
    for (int p = 0; g.written() < target; p++) g.Package(p);
  }
  // stdio may hold data back until the close, so a full disk can first show up here.
  if (std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
