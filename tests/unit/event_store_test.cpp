// SPDX-License-Identifier: MIT
#include "run/event_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace plumet {
namespace {

EventView testEvent(std::string_view pkg, std::string_view test, std::string_view action,
                    std::string_view output = {}) {
  EventView ev;
  ev.Package = pkg;
  ev.Test = test;
  ev.Action = action;
  ev.Output = output;
  return ev;
}

// The outputs of a test's events, rebuilt where the store cut them.
std::vector<std::string> outputs(const EventStore& s, TestId id) {
  std::vector<std::string> out;
  for (auto i = s.FirstEvent(id); i != EventStore::kNone; i = s.NextEvent(i)) {
    std::string buf(s.RebuildSize(i), '\0');
    out.emplace_back(s.Output(i, buf.data()));
  }
  return out;
}

// Many tests in several packages with their events interleaved, enough to
// grow the per-package tables many times and to evict entries of the cache
// of recent tests: every test keeps exactly its own events, in order.
TEST(EventStore, InterleavedTestsKeepTheirOwnEvents) {
  EventStore s;
  const std::vector<std::string> pkgs{"a", "b/c", "d"};
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++) names.push_back(fmt::format("Test{}", i));
  std::vector<std::string> texts;
  texts.reserve(3 * names.size() * pkgs.size());
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> want;
  for (int round = 0; round < 3; round++) {
    for (const auto& name : names) {
      for (const auto& pkg : pkgs) {
        texts.push_back(fmt::format("{} {} {}\n", pkg, name, round));
        std::string_view action = round == 2 ? (name.size() % 2 ? "pass" : "fail") : "output";
        auto added = s.AddTestEvent(testEvent(pkg, name, action, texts.back()));
        ASSERT_TRUE(added);
        EXPECT_EQ(s.Text(added->action), action);
        want[{pkg, name}].push_back(texts.back());
      }
    }
  }
  ASSERT_EQ(s.NumTests(), names.size() * pkgs.size());
  for (const auto& [key, outs] : want) {
    auto pkg = s.FindText(key.first);
    ASSERT_TRUE(pkg);
    auto id = s.FindTest(*pkg, key.second);
    ASSERT_TRUE(id) << key.second;
    EXPECT_EQ(s.TestName(*id), key.second);
    EXPECT_EQ(s.TestPackage(*id), *pkg);
    EXPECT_EQ(outputs(s, *id), outs);
    EXPECT_EQ(s.TestResult(*id), key.second.size() % 2 ? EventStore::kPass : EventStore::kFail);
  }
  for (const auto& pkg : pkgs) {
    auto p = *s.FindText(pkg);
    EXPECT_EQ(s.PackageStamp(p), 3 * names.size());
    auto ids = s.PackageTests(p);
    ASSERT_EQ(ids.size(), names.size());
    EXPECT_EQ(s.TestName(ids.front()), "Test0");
    EXPECT_EQ(s.TestName(ids.back()), "Test2999");
  }
  EXPECT_FALSE(s.FindTest(*s.FindText("a"), "Test3000"));
  EXPECT_FALSE(s.FindTest(EventStore::kPass, "Test0"));  // an action, not a package
}

TEST(EventStore, OtherEventsAndResultActions) {
  EventStore s;
  EXPECT_EQ(s.Text(EventStore::kPass), "pass");
  EXPECT_EQ(s.Text(EventStore::kFail), "fail");
  EXPECT_EQ(s.Text(EventStore::kSkip), "skip");
  EXPECT_EQ(s.Text(EventStore::kBuildFail), "build-fail");

  auto pkgResult = s.AddOtherEvent(testEvent("p", "", "fail", "FAIL\n"));
  ASSERT_TRUE(pkgResult);
  EXPECT_EQ(pkgResult->action, EventStore::kFail);
  EXPECT_EQ(s.Text(pkgResult->package), "p");
  auto testOnly = s.AddOtherEvent(testEvent("", "T", "build-fail"));
  ASSERT_TRUE(testOnly);
  EXPECT_EQ(testOnly->action, EventStore::kBuildFail);
  EXPECT_EQ(testOnly->package, 0u);

  ASSERT_EQ(s.NumOtherEvents(), 2u);
  EventView a = s.View(s.OtherEvent(0), nullptr), b = s.View(s.OtherEvent(1), nullptr);
  EXPECT_EQ(a.Package, "p");
  EXPECT_EQ(a.Test, "");
  EXPECT_EQ(a.Output, "FAIL\n");
  EXPECT_EQ(b.Package, "");
  EXPECT_EQ(b.Test, "T");
  // Other events are no tests, and a package without tests has none listed.
  EXPECT_EQ(s.NumTests(), 0u);
  EXPECT_TRUE(s.PackageTests(pkgResult->package).empty());
}

// An output that does not fit a record is refused before anything is stored.
TEST(EventStore, OutputTooLong) {
  EventStore s;
  std::string big(size_t{1} << 24, 'x');
  auto added = s.AddTestEvent(testEvent("p", "T", "output", big));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "event output too long");
  EXPECT_EQ(s.NumTests(), 0u);
  big.pop_back();
  ASSERT_TRUE(s.AddTestEvent(testEvent("p", "T", "output", big)));
  EXPECT_EQ(outputs(s, 0), std::vector<std::string>{big});
}

// Spans from compact timestamps, from instants kept aside (far dates, odd
// offsets), with zero instants ignored, and clamped when they overflow.
TEST(EventStore, Spans) {
  struct Case {
    const char* name;
    std::vector<std::optional<Instant>> times;
    int64_t want;
  };
  const Instant zero{};
  const std::vector<Case> cases = {
      {"none", {std::nullopt, std::nullopt}, 0},
      {"one", {Instant{100, 5, 0}}, 0},
      {"compact", {Instant{101, 500, 3600}, std::nullopt, Instant{100, 0, 0}}, 1000000500},
      {"zero ignored", {zero, Instant{100, 0, 0}, Instant{102, 0, 0}}, 2000000000},
      {"odd offset", {Instant{100, 0, 30}, Instant{103, 0, 0}}, 3000000000},
      {"far dates", {Instant{253402300000, 0, 0}, Instant{253402300002, 5, 0}}, 2000000005},
      {"far overflow",
       {Instant{100, 0, 0}, Instant{253402300000, 0, 0}},
       std::numeric_limits<int64_t>::max()},
      {"compact overflow",
       {Instant{-9000000000, 0, 0}, Instant{9000000000, 0, 0}},
       std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    EventStore s;
    for (const auto& t : c.times) {
      EventView ev = testEvent("p", "T", "output");
      ev.Time = t;
      ASSERT_TRUE(s.AddTestEvent(ev));
    }
    EXPECT_EQ(s.SpanNs(0), c.want) << c.name;
    // The times read back as they were stored.
    std::vector<std::optional<Instant>> back;
    for (auto i = s.FirstEvent(0); i != EventStore::kNone; i = s.NextEvent(i)) {
      back.push_back(s.Time(i));
    }
    ASSERT_EQ(back.size(), c.times.size()) << c.name;
    for (size_t i = 0; i < back.size(); i++) {
      ASSERT_EQ(back[i].has_value(), c.times[i].has_value()) << c.name;
      if (!back[i]) continue;
      EXPECT_TRUE(back[i]->Equal(*c.times[i])) << c.name;
      EXPECT_EQ(back[i]->offsetSec, c.times[i]->offsetSec) << c.name;
    }
  }
}

// Outputs that hold the test's name are stored without it, and lines of a
// known form as a form alone: each reads back byte for byte, the look-alikes
// that differ in one byte as well.
TEST(EventStore, OutputsWithTheTestNameReadBackExactly) {
  const std::string name = "TestAB/sub";
  const std::string pad255(255, ' '), pad256(256, ' ');
  const std::vector<std::string> cases = {
      "=== RUN   TestAB/sub\n",
      "=== PAUSE TestAB/sub\n",
      "=== CONT  TestAB/sub\n",
      "=== RUN   TestAB/other\n",  // a run line of another test
      "=== RUN   TestAB/sub",      // no line end
      "=== RUN   TestAB/sub\n\n",
      "  === RUN   TestAB/sub\n",  // indented
      "--- PASS: TestAB/sub (0.00s)\n",
      "        --- FAIL: TestAB/sub (12345.67s)\n",
      "--- SKIP: TestAB/sub (10.05s)\n",
      "--- PASS: TestAB/sub (9999999999.99s)\n",   // the largest seconds of the form
      "--- PASS: TestAB/sub (99999999999.99s)\n",  // one digit more
      "--- PASS: TestAB/sub (00.10s)\n",           // not as Go prints seconds
      "--- PASS: TestAB/sub (0.1s)\n",
      "--- PASS: TestAB/sub (1.234s)\n",
      "--- PASS: TestAB/sub (.50s)\n",
      "--- PASS: TestAB/sub (-1.00s)\n",
      "--- PASS: TestAB/sub (1.00s)",
      "--- PASS: TestAB/sub (1.00s)\r\n",
      "--- PASS: TestAB/subX (1.00s)\n",
      "\t--- PASS: TestAB/sub (1.00s)\n",
      pad255 + "--- PASS: TestAB/sub (1.00s)\n",
      pad256 + "--- PASS: TestAB/sub (1.00s)\n",
      "TestAB/sub",  // the name alone
      "TestAB/sub: starts here\n",
      "ends with TestAB/sub",
      "TestAB/sub twice TestAB/sub\n",
      pad255 + "TestAB/sub\n",  // the latest cut
      pad256 + "TestAB/sub\n",  // too late to cut
      "TestAB/su\n",            // the name but one byte
      "",
      std::string(70000, 'y') + "TestAB/sub\n",  // long
  };
  EventStore s;
  for (const std::string& out : cases) {
    ASSERT_TRUE(s.AddTestEvent(testEvent("p", name, "output", out)));
  }
  ASSERT_TRUE(s.AddOtherEvent(testEvent("", name, "output", "=== RUN   TestAB/sub\n")));
  EXPECT_EQ(outputs(s, 0), cases);
  EXPECT_EQ(s.OtherOutput(s.OtherEvent(0)), "=== RUN   TestAB/sub\n");
  // A test whose name is one of the other's outputs keeps its own.
  ASSERT_TRUE(s.AddTestEvent(testEvent("p", "T", "output", "TestAB/sub T\n")));
  EXPECT_EQ(outputs(s, 1), std::vector<std::string>{"TestAB/sub T\n"});
}

// Instants, actions and Elapsed values beyond what a record holds go aside
// and read back exactly: many UTC offsets (also odd ones), instants days
// apart, many actions; the result's Elapsed is that of the first result.
TEST(EventStore, ManyOffsetsActionsAndFarInstants) {
  EventStore s;
  std::vector<Instant> times;
  std::vector<std::string> actions;
  for (int i = 0; i < 300; i++) {
    const int32_t offset = (i % 2 ? 1 : -1) * (i * 61 + i % 7);  // not whole minutes
    times.push_back(Instant{1700000000 + int64_t{i} * 60, i * 3, offset});
    actions.push_back(fmt::format("act{}", i));
  }
  times.push_back(Instant{1700000000 + 3 * 86400, 0, 3600});
  times.push_back(Instant{1700000000 - 3 * 86400, 5, 3600});
  actions.push_back("pause");
  actions.push_back("act1");
  for (size_t i = 0; i < times.size(); i++) {
    EventView ev = testEvent("p", "T", actions[i]);
    ev.Time = times[i];
    auto added = s.AddTestEvent(ev);
    ASSERT_TRUE(added);
    EXPECT_EQ(s.Text(added->action), actions[i]);
  }
  EventView first = testEvent("p", "T", "pass");
  ASSERT_TRUE(s.AddTestEvent(first));
  EventView second = testEvent("p", "T", "pass");
  second.Elapsed = 2.5;
  ASSERT_TRUE(s.AddTestEvent(second));
  size_t k = 0;
  for (auto i = s.FirstEvent(0); k < times.size(); i = s.NextEvent(i), k++) {
    EventView v = s.View(i, nullptr);
    ASSERT_TRUE(v.Time) << k;
    EXPECT_TRUE(v.Time->Equal(times[k])) << k;
    EXPECT_EQ(v.Time->offsetSec, times[k].offsetSec) << k;
    EXPECT_EQ(v.Action, actions[k]);
    EXPECT_EQ(s.Action(i), *s.FindText(actions[k]));
  }
  EXPECT_EQ(s.SpanNs(0), int64_t{6} * 86400 * 1000000000 - 5);
  EXPECT_EQ(s.TestResult(0), EventStore::kPass);
  EXPECT_FALSE(s.ResultElapsed(0));

  EventView pass = testEvent("p", "U", "pass"), fail = testEvent("p", "U", "fail");
  pass.Elapsed = 1.5;
  fail.Elapsed = 3;
  ASSERT_TRUE(s.AddTestEvent(pass));
  ASSERT_TRUE(s.AddTestEvent(fail));
  EXPECT_EQ(s.ResultElapsed(1), 1.5);
  EXPECT_TRUE(s.TestFailedOnce(1));
  EXPECT_FALSE(s.TestFailedOnce(0));
}

// Side-table lookups start at a guess from the key's place in the key range:
// keys bunched at one end, spread evenly, or alone must all be found.
TEST(SideTable, FindsEveryKeyHoweverTheKeysSpread) {
  const std::vector<std::pair<const char*, std::vector<uint32_t>>> cases = [] {
    std::vector<uint32_t> even, bunched, gaps, one = {7};
    for (uint32_t i = 0; i < 5000; ++i) even.push_back(i * 3);
    for (uint32_t i = 0; i < 4000; ++i) bunched.push_back(i);
    for (uint32_t i = 0; i < 10; ++i) bunched.push_back(4000000000u - 10 + i);
    for (uint32_t i = 0, k = 0; i < 3000; ++i) gaps.push_back(k += 1 + (i * i) % 977);
    return std::vector<std::pair<const char*, std::vector<uint32_t>>>{
        {"even", even}, {"bunched", bunched}, {"gaps", gaps}, {"one", one}, {"zero", {0}}};
  }();
  for (const auto& [name, keys] : cases) {
    textstore::SideTable<uint64_t> t;
    for (uint32_t k : keys) t.Add(k, uint64_t{k} * 5 + 1);
    for (uint32_t k : keys) ASSERT_EQ(t.Get(k), uint64_t{k} * 5 + 1) << name << " key " << k;
  }
}

}  // namespace
}  // namespace plumet
