// SPDX-License-Identifier: MIT
// A standalone fuzzing driver for an LLVMFuzzerTestOneInput entry point, for
// compilers without libFuzzer (g++). It takes libFuzzer's common options:
//
//   plumet_fuzz_decoder [-runs=N] [-max_total_time=S] [-seed=N] [-max_len=N]
//                       [-dict=FILE] [-artifact_prefix=P] CORPUS_DIR... | INPUT_FILE...
//
// Given only files, it runs each once (to reproduce a crash) and stops.
// Given directories, it runs every seed in them (one input per file, a final
// LF left out), then mutates inputs of its pool until -runs inputs or
// -max_total_time seconds have passed. The run is deterministic for a seed
// and a binary. When the code under test is compiled with
// -fsanitize-coverage=trace-pc, inputs that reach new code paths join the
// pool; otherwise the pool holds the seeds only. An input that aborts the
// process (or trips a sanitizer) is written to P + "crash-<hash>".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// ---- Coverage: hit counts of (previous block, block) pairs, as AFL keeps them.

constexpr size_t kMapSize = size_t{1} << 16;
alignas(64) uint8_t gHits[kMapSize];
uint8_t gSeen[kMapSize];  // bucket bits seen so far per pair
uintptr_t gPrev = 0;
bool gCoverage = false;  // set by the first call of the coverage hook

// Hit counts in AFL's buckets: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
uint8_t bucket(uint8_t n) {
  if (n <= 3) return n == 0 ? 0 : static_cast<uint8_t>(1u << (n - 1));
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

// Folds the hits of the last run into gSeen; true when a pair or a bucket
// showed up for the first time. Clears the hits.
bool newCoverage() {
  bool found = false;
  const uint64_t* words = reinterpret_cast<const uint64_t*>(gHits);
  for (size_t w = 0; w < kMapSize / 8; w++) {
    if (words[w] == 0) continue;
    for (size_t i = w * 8; i < w * 8 + 8; i++) {
      uint8_t b = bucket(gHits[i]);
      if ((gSeen[i] | b) != gSeen[i]) {
        gSeen[i] |= b;
        found = true;
      }
    }
  }
  std::memset(gHits, 0, sizeof gHits);
  gPrev = 0;
  return found;
}

size_t pairsSeen() {
  return static_cast<size_t>(std::count_if(gSeen, gSeen + kMapSize, [](uint8_t b) { return b; }));
}

// ---- The input being run, for the crash artifact.

std::string gPrefix;
std::string gCurrent;

void writeArtifact() {
  // Async-signal-safe: no allocation; FNV-1a names the file.
  uint64_t h = 1469598103934665603ull;
  for (char c : gCurrent) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char path[4096];
  size_t n = std::min(gPrefix.size(), sizeof path - 40);
  std::memcpy(path, gPrefix.data(), n);
  std::memcpy(path + n, "crash-", 6);
  n += 6;
  for (int i = 15; i >= 0; i--) path[n++] = "0123456789abcdef"[(h >> (4 * i)) & 15];
  path[n] = '\0';
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < gCurrent.size()) {
    ssize_t w = write(fd, gCurrent.data() + off, gCurrent.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(fd);
  const char msg[] = "crash input written to ";
  [[maybe_unused]] ssize_t r = write(2, msg, sizeof msg - 1);
  r = write(2, path, n);
  r = write(2, "\n", 1);
}

void onAbort(int sig) {
  writeArtifact();
  signal(sig, SIG_DFL);
  raise(sig);
}

void run(const std::string& input) {
  gCurrent = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(gCurrent.data()), gCurrent.size());
}

// ---- Inputs: files, corpus directories, the dictionary.

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// libFuzzer's dictionary format: one ["name="]"token" per line, with \\, \"
// and \xHH escapes; '#' starts a comment line.
std::vector<std::string> readDict(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    size_t q = line.find('"');
    if (line.empty() || line[0] == '#' || q == std::string::npos) continue;
    size_t end = line.rfind('"');
    if (end <= q) continue;
    std::string tok;
    for (size_t i = q + 1; i < end; i++) {
      if (line[i] == '\\' && i + 1 < end && line[i + 1] == 'x' && i + 3 < end &&
          hexDigit(line[i + 2]) >= 0 && hexDigit(line[i + 3]) >= 0) {
        tok.push_back(static_cast<char>(hexDigit(line[i + 2]) * 16 + hexDigit(line[i + 3])));
        i += 3;
      } else if (line[i] == '\\' && i + 1 < end) {
        tok.push_back(line[++i]);
      } else {
        tok.push_back(line[i]);
      }
    }
    out.push_back(tok);
  }
  return out;
}

// ---- Mutations.

class Mutator {
 public:
  Mutator(uint64_t seed, std::vector<std::string> dict, size_t maxLen)
      : rng_(seed), dict_(std::move(dict)), maxLen_(maxLen) {}

  // One to four edits of `s`; `other` is another pool input for splicing.
  std::string Mutate(std::string s, const std::string& other) {
    int edits = 1 + static_cast<int>(below(4));
    for (int e = 0; e < edits; e++) edit(s, other);
    if (s.size() > maxLen_) s.resize(maxLen_);
    return s;
  }

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> dict_;
  size_t maxLen_;

  static constexpr std::string_view kBytes = "{}[]:,\"\\ 0123456789-+.eEnultrfaTAPOx\t\n";

  char someByte() {
    if (below(4) == 0) return static_cast<char>(below(256));
    return kBytes[below(kBytes.size())];
  }

  void edit(std::string& s, const std::string& other) {
    size_t pos = below(s.size() + 1);
    switch (below(9)) {
      case 0:  // delete a byte
        if (pos < s.size()) s.erase(pos, 1);
        break;
      case 1:  // insert a byte
        s.insert(pos, 1, someByte());
        break;
      case 2:  // replace a byte
        if (pos < s.size()) s[pos] = someByte();
        break;
      case 3:  // insert a dictionary token
      case 4:
        if (!dict_.empty()) s.insert(pos, dict_[below(dict_.size())]);
        break;
      case 5: {  // delete a range
        size_t len = 1 + below(16);
        if (pos < s.size()) s.erase(pos, len);
        break;
      }
      case 6: {  // copy a range elsewhere
        if (s.empty()) break;
        size_t from = below(s.size());
        std::string piece = s.substr(from, 1 + below(32));
        s.insert(pos, piece);
        break;
      }
      case 7: {  // splice: this input's head and the other's tail
        size_t cut = below(other.size() + 1);
        s = s.substr(0, pos) + other.substr(cut);
        break;
      }
      default:  // flip the letter case or the digit of a byte
        if (pos < s.size()) {
          char& c = s[pos];
          if (std::isalpha(static_cast<unsigned char>(c))) {
            c = static_cast<char>(c ^ 0x20);
          } else if (c >= '0' && c <= '9') {
            c = static_cast<char>('0' + below(10));
          } else {
            c = someByte();
          }
        }
        break;
    }
  }
};

bool flag(std::string_view arg, std::string_view name, std::string& value) {
  if (arg.size() < name.size() + 2 || arg[0] != '-' || arg.substr(1, name.size()) != name ||
      arg[name.size() + 1] != '=') {
    return false;
  }
  value = std::string(arg.substr(name.size() + 2));
  return true;
}

}  // namespace

// Called by code compiled with -fsanitize-coverage=trace-pc at each basic
// block. Addresses are taken relative to the entry point, so that the same
// binary records the same pairs whatever its load address.
extern "C" void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) -
                 reinterpret_cast<uintptr_t>(&LLVMFuzzerTestOneInput);
  pc = (pc ^ (pc >> 16)) * 0x9E3779B1u;
  gHits[(pc ^ gPrev) & (kMapSize - 1)]++;
  gPrev = pc >> 1;
  gCoverage = true;
}

int main(int argc, char** argv) {
  uint64_t runs = 0, seed = 1, maxTime = 0, maxLen = 4096;
  std::string dictPath, v;
  std::vector<std::filesystem::path> dirs, files;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (flag(a, "runs", v)) {
      runs = std::stoull(v);
    } else if (flag(a, "seed", v)) {
      seed = std::stoull(v);
    } else if (flag(a, "max_total_time", v)) {
      maxTime = std::stoull(v);
    } else if (flag(a, "max_len", v)) {
      maxLen = std::stoull(v);
    } else if (flag(a, "dict", v)) {
      dictPath = v;
    } else if (flag(a, "artifact_prefix", v)) {
      gPrefix = v;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    } else if (std::filesystem::is_directory(a)) {
      dirs.emplace_back(a);
    } else if (std::filesystem::is_regular_file(a)) {
      files.emplace_back(a);
    } else {
      std::fprintf(stderr, "no such file or directory: %s\n", argv[i]);
      return 2;
    }
  }
  signal(SIGABRT, onAbort);
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_set_death_callback(writeArtifact);
#endif

  if (dirs.empty()) {
    for (const auto& f : files) {
      std::fprintf(stderr, "running %s\n", f.c_str());
      run(readFile(f));
    }
    std::fprintf(stderr, "%zu inputs ran without a finding\n", files.size());
    return 0;
  }
  if (runs == 0 && maxTime == 0) runs = 100000;

  std::vector<std::string> pool;
  std::unordered_set<std::string> inPool;
  for (const auto& dir : dirs) {
    std::vector<std::filesystem::path> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file()) names.push_back(e.path());
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string s = readFile(n);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      if (inPool.insert(s).second) pool.push_back(s);
    }
  }
  if (pool.empty()) pool.emplace_back();
  for (const std::string& s : pool) {
    run(s);
    newCoverage();
  }

  Mutator m(seed, dictPath.empty() ? std::vector<std::string>{} : readDict(dictPath), maxLen);
  constexpr size_t kMaxPool = 50000;
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto report = [&](const char* what, uint64_t n) {
    double t = elapsed();
    std::fprintf(stderr, "#%llu\t%s  pool: %zu  pairs: %zu  time: %.0fs  exec/s: %.0f\n",
                 static_cast<unsigned long long>(n), what, pool.size(), pairsSeen(), t,
                 t > 0 ? static_cast<double>(n) / t : 0.0);
  };
  std::fprintf(stderr, "seed %llu, %zu seeds, coverage feedback %s\n",
               static_cast<unsigned long long>(seed), pool.size(), gCoverage ? "on" : "off");
  uint64_t n = 0;
  uint64_t nextReport = 1 << 14;
  while (true) {
    if (runs != 0 && n >= runs) break;
    if (maxTime != 0 && (n & 255) == 0 && elapsed() >= static_cast<double>(maxTime)) break;
    const std::string& parent = pool[m.below(pool.size())];
    const std::string& other = pool[m.below(pool.size())];
    std::string input = m.Mutate(parent, other);
    run(input);
    n++;
    if (newCoverage() && pool.size() < kMaxPool && inPool.insert(input).second) {
      pool.push_back(std::move(input));
    }
    if (n == nextReport) {
      report("pulse", n);
      nextReport *= 2;
    }
  }
  report("done", n);
  std::fprintf(stderr, "no finding in %llu inputs\n", static_cast<unsigned long long>(n));
  return 0;
}
