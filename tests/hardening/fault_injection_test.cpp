// Memory exhaustion anywhere in a full session of each protocol: the session runs once to count
// the library's allocations, then once for every N up to that count with the Nth allocation
// failing. Every entry point must return (no exception crosses the boundary), the host must see
// no contract violation, and without rewriting every byte must still reach its side, in order.
// Under the asan preset LeakSanitizer checks after each sweep that nothing leaked.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/hardening/session_driver.h"
#include "tests/support/failing_allocator.h"

#if defined(__SANITIZE_ADDRESS__)
#define PRTC_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRTC_HAS_LSAN 1
#endif
#endif
#ifdef PRTC_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace prtc::hardening {
namespace {

class FaultInjection : public testing::TestWithParam<Session> {};

TEST_P(FaultInjection, EveryAllocationOfASessionMayFail) {
  const Session& session = GetParam();
  test::ResetAllocationCount();
  const SessionOutcome reference = RunSession(session);
  const uint64_t count = test::AllocationCount();
  for (const std::string& f : reference.faults) ADD_FAILURE() << "without failures: " << f;
  ASSERT_GT(count, 0u);
  EXPECT_GT(reference.analyzeCalls, 0u);

  // Fault text -> the allocations whose failure produced it.
  std::map<std::string, std::vector<uint64_t>> faults;
  for (uint64_t n = 1; n <= count; ++n) {
    SessionOutcome outcome;
    test::ResetAllocationCount();
    WatchAllocation(n);
    {
      RunOptions options;
      options.memoryFailures = true;
      test::AllocationFailureScope fail(n);
      outcome = RunSession(session, options);
    }
    for (const std::string& f : outcome.faults) faults[f + "\n  (failed in " + WatchedCall() + ")"].push_back(n);
  }
  std::string report;
  for (const auto& [fault, ns] : faults) {
    std::string list;
    for (size_t i = 0; i < ns.size() && i < 8; ++i) list += " " + std::to_string(ns[i]);
    report += fault + "\n  when allocation" + list + (ns.size() > 8 ? " ..." : "") + " of " +
              std::to_string(count) + " failed (" + std::to_string(ns.size()) + " times)\n";
  }
  if (!report.empty()) ADD_FAILURE() << report;
#ifdef PRTC_HAS_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the sweep leaked";
#endif
  RecordProperty("allocations", static_cast<int>(count));
}

INSTANTIATE_TEST_SUITE_P(Sessions, FaultInjection, testing::ValuesIn(AllSessions()),
                         [](const testing::TestParamInfo<Session>& info) { return info.param.name; });

}  // namespace
}  // namespace prtc::hardening
