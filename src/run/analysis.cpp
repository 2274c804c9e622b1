// SPDX-License-Identifier: MIT
// Stub: replaced by the analysis module's implementation.
#include "run/analysis.h"

namespace plumet {
struct TestAnalysis::Store {
  std::map<std::string, double> packageTimes;
};
TestAnalysis::TestAnalysis() : store_(std::make_unique<Store>()) {}
TestAnalysis::~TestAnalysis() = default;
Status TestAnalysis::Analyze(Reader&) {
  return Fail(ErrorKind::generic, "not implemented");
}
Status TestAnalysis::processEvent(const EventView&) {
  return Fail(ErrorKind::generic, "not implemented");
}
size_t TestAnalysis::NumTests() const {
  return 0;
}
std::string_view TestAnalysis::TestPackage(TestId) const {
  return {};
}
std::string_view TestAnalysis::TestName(TestId) const {
  return {};
}
std::string TestAnalysis::TestKey(TestId) const {
  return {};
}
std::optional<TestId> TestAnalysis::FindTest(std::string_view, std::string_view) const {
  return std::nullopt;
}
std::vector<EventView> TestAnalysis::TestEvents(TestId) const {
  return {};
}
bool TestAnalysis::HasTestTimes() const {
  return false;
}
std::optional<double> TestAnalysis::TestTime(TestId) const {
  return std::nullopt;
}
const std::map<std::string, double>& TestAnalysis::PackageTestTimes() const {
  return store_->packageTimes;
}
size_t TestAnalysis::NumOtherEvents() const {
  return 0;
}
EventView TestAnalysis::OtherEvent(size_t) const {
  return {};
}
int64_t getElapsedFromEvents(const std::vector<EventView>&) {
  return 0;
}
}  // namespace plumet
