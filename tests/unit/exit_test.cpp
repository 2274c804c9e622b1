// SPDX-License-Identifier: MIT
#include "base/exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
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

TEST(ExitDeathTest, SignalHookRunsOnceAlsoWhenItFails) {
  auto body = [] {
    SetExitHook([] {
      const char msg[] = "hook ran\n";
      (void)!::write(2, msg, sizeof msg - 1);
      Fatal("cleanup failed");  // must not run the hook again
    });
    ExitProcessBySignal(SIGTERM);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), ::testing::Truly([](const std::string& s) {
                return countOf(s, "hook ran") == 1 && countOf(s, "ERROR cleanup failed") == 1;
              }));
}

TEST(ExitDeathTest, SignalExitEndsByTheSignalAfterTheHook) {
  auto body = [] {
    SetExitHook([] {
      const char msg[] = "hook ran\n";
      (void)!::write(2, msg, sizeof msg - 1);
    });
    ExitProcessBySignal(SIGHUP);
  };
  EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGHUP), "hook ran");
}

// The hook is for signals alone: an ordinary exit has done its cleanup.
TEST(ExitDeathTest, OrdinaryExitKeepsStatusAndRunsNoHook) {
  EXPECT_EXIT(ExitProcess(3), ::testing::ExitedWithCode(3), "");
  auto body = [] {
    SetExitHook([] {
      const char msg[] = "hook ran\n";
      (void)!::write(2, msg, sizeof msg - 1);
    });
    ExitProcess(4);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(4),
              ::testing::Truly([](const std::string& s) { return countOf(s, "hook ran") == 0; }));
}

// While one thread ends the process by a signal and runs the hook, another
// thread that ends it too waits, so the hook completes and the signal wins.
TEST(ExitDeathTest, OtherExitsWaitWhileTheHookRuns) {
  auto body = [] {
    SetExitHook([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
    std::thread([] { ExitProcessBySignal(SIGTERM); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ExitProcess(9);
  };
  EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace plumet
