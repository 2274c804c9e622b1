// SPDX-License-Identifier: MIT
// Sharding with the real go on a module of seven packages whose tests sleep
// known times (a to g: 500, 400, 300, 250, 150, 100 and 50 ms; util has no
// tests, tagged has tests only with -tags slowtests).
#include <gtest/gtest.h>
#include <httplib.h>
#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;
using Strings = std::vector<std::string>;
using PackageSet = std::set<std::string>;

const std::string kMod = "example.com/shards/";
const std::map<std::string, double> kSleeps{{"a", 0.5},  {"b", 0.4}, {"c", 0.3}, {"d", 0.25},
                                            {"e", 0.15}, {"f", 0.1}, {"g", 0.05}};

PackageSet allPackages() {
  PackageSet s;
  for (const auto& [p, secs] : kSleeps) s.insert(kMod + p);
  return s;
}

// The known times as a CSV summary, leaving out the packages in `without`
// and adding those in `extra`.
std::string timesCSV(const PackageSet& without = {},
                     const std::map<std::string, double>& extra = {}) {
  std::string s = "TestPackage,TestName,Result,Seconds\n";
  auto row = [&](const std::string& pkg, double secs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", secs);
    s += pkg + ",TestSleep,pass," + buf + "\n";
  };
  for (const auto& [p, secs] : kSleeps) {
    if (!without.contains(kMod + p)) row(kMod + p, secs);
  }
  for (const auto& [pkg, secs] : extra) row(pkg, secs);
  return s;
}

struct PlannedShard {
  std::string name;
  PackageSet packages;
  double seconds = 0;
};

// The matrix printed by -shard-plan.
std::vector<PlannedShard> parsePlan(const std::string& json) {
  std::vector<PlannedShard> out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc) != simdjson::SUCCESS) {
    ADD_FAILURE() << "plan is no JSON: " << json;
    return out;
  }
  simdjson::dom::array include;
  EXPECT_EQ(doc["include"].get_array().get(include), simdjson::SUCCESS) << json;
  for (simdjson::dom::element e : include) {
    PlannedShard s;
    std::string_view name;
    EXPECT_EQ(e["shard"].get_string().get(name), simdjson::SUCCESS);
    s.name = name;
    EXPECT_EQ(e["seconds"].get_double().get(s.seconds), simdjson::SUCCESS);
    simdjson::dom::array pkgs;
    EXPECT_EQ(e["packages"].get_array().get(pkgs), simdjson::SUCCESS);
    for (simdjson::dom::element p : pkgs) s.packages.insert(std::string(p.get_string().value()));
    out.push_back(std::move(s));
  }
  return out;
}

// The packages of a summary document's "packages" object.
PackageSet documentPackages(const std::string& json) {
  PackageSet out;
  simdjson::dom::parser parser;
  simdjson::dom::object pkgs;
  EXPECT_EQ(parser.parse(json)["packages"].get_object().get(pkgs), simdjson::SUCCESS) << json;
  for (auto [k, v] : pkgs) out.insert(std::string(k));
  return out;
}

// The rows of a CSV summary (header left out), each without its seconds.
Strings csvRowsWithoutSeconds(const std::string& csv) {
  Strings rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) rows.push_back(line.substr(0, line.rfind(',')));
  std::sort(rows.begin(), rows.end());
  return rows;
}

PackageSet csvPackages(const std::string& csv) {
  PackageSet out;
  for (const std::string& row : csvRowsWithoutSeconds(csv))
    out.insert(row.substr(0, row.find(',')));
  return out;
}

// The shortest possible longest shard for `w` over n shards, by trying
// every split (a handful of packages only).
double bestMakespan(const std::vector<double>& w, size_t n) {
  std::vector<double> load(n, 0);
  double best = 1e300;
  auto go = [&](auto& self, size_t i, size_t used) -> void {
    double now = *std::max_element(load.begin(), load.end());
    if (now >= best) return;
    if (i == w.size()) {
      best = now;
      return;
    }
    // Empty shards are alike: try only the first of them.
    for (size_t s = 0; s < std::min(used + 1, n); s++) {
      load[s] += w[i];
      self(self, i + 1, std::max(used, s + 1));
      load[s] -= w[i];
    }
  };
  go(go, 0, 0);
  return best;
}

// Checks that the shards are disjoint and cover `want`, that each shard's
// seconds are its packages' weights added up, and that the longest shard is
// within the bound of longest-first planning: 4/3 - 1/(3n) of the best split.
void checkPlan(const std::vector<PlannedShard>& plan, size_t n, const PackageSet& want,
               const std::map<std::string, double>& weight) {
  ASSERT_EQ(plan.size(), n);
  PackageSet seen;
  double total = 0, heaviest = 0, longest = 0;
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(plan[i].name, std::to_string(i + 1) + "/" + std::to_string(n));
    double sum = 0;
    for (const std::string& p : plan[i].packages) {
      EXPECT_TRUE(seen.insert(p).second) << p << " in two shards";
      sum += weight.at(p);
      heaviest = std::max(heaviest, weight.at(p));
    }
    EXPECT_NEAR(plan[i].seconds, sum, 0.0011) << plan[i].name;
    total += sum;
    longest = std::max(longest, plan[i].seconds);
  }
  EXPECT_EQ(seen, want);
  std::vector<double> w;
  for (const std::string& p : seen) w.push_back(weight.at(p));
  const double best = bestMakespan(w, n);
  EXPECT_GE(best, std::max(total / static_cast<double>(n), heaviest) - 1e-9);
  EXPECT_LE(longest, best * (4.0 / 3.0 - 1.0 / (3.0 * static_cast<double>(n))) + 0.002);
}

std::map<std::string, double> knownWeights() {
  std::map<std::string, double> w;
  for (const auto& [p, secs] : kSleeps) w[kMod + p] = secs;
  return w;
}

class ShardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::CopyTree(testing::FixtureDir() + "/gomod/shards", dir.Path("mod"));
    opts.cwd = dir.Path("mod");
    opts.env = testing::GoEnv();
  }
  RunResult plumet(const Strings& args) { return RunPlumet(args, opts); }
  // The plan for n shards, after checking that the run printed it and its
  // line of predicted times.
  std::vector<PlannedShard> plan(Strings args) {
    RunResult r = plumet(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("predicted seconds per shard: 1/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; lower bound "), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1)
        << "only the plan on stdout: " << r.out;
    return parsePlan(r.out);
  }
  TempDir dir;
  RunOptions opts;
};

TEST_F(ShardGo, EveryShardRunsThePackagesOfThePlan) {
  dir.Write("times.csv", timesCSV());
  for (int n = 1; n <= 3; n++) {
    SCOPED_TRACE("shards: " + std::to_string(n));
    const std::string of = std::to_string(n);
    // Flags of go test that take a value are no patterns for the listing.
    auto p = plan({"-shard-plan", of, "-shard-times", dir.Path("times.csv"), "-count", "1",
                   "-timeout", "5m", "./..."});
    checkPlan(p, static_cast<size_t>(n), allPackages(), knownWeights());
    for (int i = 1; i <= n; i++) {
      const std::string csv = dir.Path("s" + of + "-" + std::to_string(i) + ".csv");
      RunResult r = plumet({"-shard", std::to_string(i) + "/" + of, "-shard-times",
                            dir.Path("times.csv"), "-csv-out", csv, "-count", "1", "./..."});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("msg=shard shard=" + std::to_string(i) + "/" + of), std::string::npos)
          << r.out;
      // Each shard computed the plan printed above and ran just its packages.
      EXPECT_EQ(csvPackages(testing::ReadFile(csv)), p[static_cast<size_t>(i - 1)].packages);
    }
  }
}

// A results server on 127.0.0.1 that keeps the bodies of the POSTs it gets.
class BodyServer {
 public:
  BodyServer() {
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      bodies_.push_back(req.body);
      res.status = 200;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~BodyServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r"; }
  Strings bodies() {
    std::lock_guard<std::mutex> l(mu_);
    return bodies_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Strings bodies_;
};

TEST_F(ShardGo, ShardsCopyOutsMergeIntoTheWholeRunsReport) {
  // A whole run records the times (and the results to compare with).
  RunResult whole = plumet({"-json-out", dir.Path("times.json"), "-csv-out", dir.Path("all.csv"),
                            "-count", "1", "./..."});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;

  auto p = plan({"-shard-plan", "2", "-shard-times", dir.Path("times.json"), "./..."});
  ASSERT_EQ(p.size(), 2u);
  PackageSet both = p[0].packages;
  both.insert(p[1].packages.begin(), p[1].packages.end());
  EXPECT_EQ(both, allPackages());
  // The recorded times are near the sleeps: the heaviest package leads shard 1.
  EXPECT_TRUE(p[0].packages.contains(kMod + "a"));

  BodyServer server;
  RunResult s1 =
      plumet({"-shard", "1/2", "-shard-times", dir.Path("times.json"), "-copy-out",
              dir.Path("shard-1.json"), "-post-url", server.url(), "-count", "1", "./..."});
  EXPECT_EQ(s1.status, 0) << s1.out << s1.err;
  RunResult s2 = plumet({"-shard", "2/2", "-shard-times", dir.Path("times.json"), "-copy-out",
                         dir.Path("shard-2.json.gz"), "-count", "1", "./..."});
  EXPECT_EQ(s2.status, 0) << s2.out << s2.err;
  // The shard's upload is an ordinary run's, of its own packages.
  Strings bodies = server.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(documentPackages(bodies[0]), p[0].packages);

  // The copy-outs, plain and gzip, analysed together as one stream.
  RunOptions sh = opts;
  sh.cwd = dir.path();
  RunResult merged = testing::RunCommand(
      {"sh", "-c", "{ cat shard-1.json; zcat shard-2.json.gz; } | \"$0\" -i - -csv-out merged.csv",
       testing::PlumetBinary()},
      sh);
  EXPECT_EQ(merged.status, 0) << merged.out << merged.err;
  EXPECT_NE(merged.out.find("msg=summary skipped=0 passed=7 failed=0 "), std::string::npos)
      << merged.out;
  EXPECT_EQ(csvRowsWithoutSeconds(dir.Read("merged.csv")),
            csvRowsWithoutSeconds(dir.Read("all.csv")));
  EXPECT_EQ(csvPackages(dir.Read("merged.csv")), allPackages());
}

TEST_F(ShardGo, PlansWithoutHistoryAndFromFaultyTimes) {
  // No times: every package weighs 1, and the plan is the same each time.
  auto first = plan({"-shard-plan", "3", "./..."});
  std::map<std::string, double> ones;
  for (const std::string& pkg : allPackages()) ones[pkg] = 1;
  checkPlan(first, 3, allPackages(), ones);
  RunResult again = plumet({"-shard-plan", "3", "./..."});
  EXPECT_EQ(parsePlan(again.out).size(), 3u);
  EXPECT_EQ(again.out, plumet({"-shard-plan", "3", "./..."}).out);
  for (const PlannedShard& s : first) EXPECT_EQ(s.seconds, static_cast<double>(s.packages.size()));

  // The build tags go to the listing: the tagged package has tests then.
  PackageSet tagged = allPackages();
  tagged.insert(kMod + "tagged");
  std::vector<PlannedShard> p = plan({"-shard-plan", "2", "-tags", "slowtests", "./..."});
  PackageSet got;
  for (const PlannedShard& s : p) got.insert(s.packages.begin(), s.packages.end());
  EXPECT_EQ(got, tagged);

  // With one shard per package each shard's seconds are its package's
  // weight: a package the times lack gets the median of the others (here
  // 0.2, between 0.25 and 0.15), and packages no longer there are left out
  // and count for nothing.
  dir.Write("gaps.csv", timesCSV({kMod + "a"}, {{kMod + "gone", 100}}));
  p = plan({"-shard-plan", "7", "-shard-times", dir.Path("gaps.csv"), "./..."});
  auto w = knownWeights();
  w[kMod + "a"] = 0.2;
  checkPlan(p, 7, allPackages(), w);

  // Several files (a list and a glob): each package's mean time.
  dir.Write("hist/1.csv", timesCSV());
  dir.Write("hist/2.csv", "TestPackage,TestName,Result,Seconds\n" + kMod + "g,T,pass,1.050\n");
  p = plan({"-shard-plan", "7", "-shard-times", dir.Path("hist/*.csv") + "," + dir.Path("no.csv"),
            "./..."});
  w = knownWeights();
  w[kMod + "g"] = 0.55;
  checkPlan(p, 7, allPackages(), w);

  // A file or pattern that finds nothing is logged, and the plan goes on
  // without history.
  RunResult r = plumet({"-shard-plan", "2", "-shard-times", "missing.csv,none-*.json", "./..."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("msg=\"shard-times file not found\" path=missing.csv"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("msg=\"shard-times pattern matched no files\" pattern=none-*.json"),
            std::string::npos)
      << r.err;

  // A damaged file is an error that names it, in both modes.
  dir.Write("bad.csv", timesCSV() + kMod + "a,T,pass\n");
  dir.Write("cut.json.gz", std::string("\x1f\x8b\x08\x00", 4));
  for (const std::string& bad : {dir.Path("bad.csv"), dir.Path("cut.json.gz")}) {
    for (const Strings& mode : {Strings{"-shard-plan", "2"}, Strings{"-shard", "1/2"}}) {
      Strings args = mode;
      args.insert(args.end(), {"-shard-times", bad, "./..."});
      r = plumet(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find("level=ERROR msg=\"shard-times: " + bad + ": "),
                std::string::npos)
          << r.out << r.err;
      EXPECT_EQ((r.out + r.err).find("subprocess done"), std::string::npos);
    }
  }
}

TEST_F(ShardGo, EmptyShardRunsNothing) {
  RunResult r = plumet({"-shard", "8/8", "-csv-out", "out.csv", "./..."});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("msg=\"shard has no packages, nothing to run\" shard=8/8 of=7"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("subprocess done"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(dir.Path("mod/out.csv")));
}

TEST_F(ShardGo, OptionsFromEnvironmentAndConfigurationFile) {
  RunOptions o = opts;
  o.env.emplace_back("PLUMET_SHARD_PLAN", "2");
  RunResult r = RunPlumet({"./..."}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsePlan(r.out).size(), 2u);
  dir.Write("mod/.plumet", "shard-plan=3\nshard-times=" + dir.Path("none.csv") + "\n");
  r = plumet({"./..."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsePlan(r.out).size(), 3u);
  EXPECT_NE(r.err.find("shard-times file not found"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace plumet
