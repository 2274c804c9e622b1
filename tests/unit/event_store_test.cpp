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

}  // namespace
}  // namespace plumet
