// SPDX-License-Identifier: MIT
#include "base/exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace plumet {
namespace {

int countOf(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(ExitDeathTest, FatalLogsAndExitsWithOne) {
  EXPECT_EXIT(Fatal("backtest-n must be an integer, x"), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ERROR backtest-n must be an integer, x
$)");
}

TEST(ExitDeathTest, HookRunsOnceAlsoWhenItFails) {
  auto body = [] {
    SetExitHook([] {
      const char msg[] = "hook ran\n";
      (void)!::write(2, msg, sizeof msg - 1);
      Fatal("restore failed");  // must not run the hook again
    });
    ExitProcess(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), ::testing::Truly([](const std::string& s) {
                return countOf(s, "hook ran") == 1 && countOf(s, "ERROR restore failed") == 1;
              }));
}

TEST(ExitDeathTest, ExitWithoutHookKeepsStatus) {
  EXPECT_EXIT(ExitProcess(3), ::testing::ExitedWithCode(3), "");
}

// While one thread ends the process and runs the hook, another thread sees
// that and parks, so it cannot act after the hook (e.g. check out another
// commit after the restore); the exit still completes with its status.
TEST(ExitDeathTest, OtherThreadsParkWhileTheHookRuns) {
  auto body = [] {
    EXPECT_FALSE(ExitingOnAnotherThread());
    SetExitHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    std::thread([] { ExitProcess(3); }).detach();
    for (int i = 0; i < 200 && !ExitingOnAnotherThread(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ExitingOnAnotherThread()) ParkForExit();
    std::_Exit(9);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace plumet
