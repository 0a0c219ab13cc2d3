// Property tests: RapidCheck generates the cases, and each property runs a
// budget of them that keeps CI within minutes. QUORVEL_PROPERTY_SCALE=<n>
// runs n times as many, for a longer hunt. A failure prints the shrunk
// case, the seed, and the RC_PARAMS line that replays it.
#pragma once

#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>

namespace quorvel::testing {

// The budget, times QUORVEL_PROPERTY_SCALE when that is a positive number.
inline int property_cases(int budget) {
  const char* scale_text = std::getenv("QUORVEL_PROPERTY_SCALE");
  if (scale_text == nullptr) return budget;
  const long scale = std::strtol(scale_text, nullptr, 10);
  return scale > 0 && scale < 100000 ? budget * static_cast<int>(scale) : budget;
}

// Runs `property` (a callable whose arguments RapidCheck generates) for the
// current GoogleTest test, `budget` cases at most, and fails the test with
// the counterexample when a case fails.
template <typename Property>
void check_property(int budget, Property&& property) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  rc::detail::TestMetadata metadata;
  metadata.id = std::string(info->test_suite_name()) + "/" + info->name();
  metadata.description = info->name();
  auto params = rc::detail::configuration().testParams;
  params.maxSuccess = property_cases(budget);
  const auto result = rc::detail::checkTestable(std::forward<Property>(property), metadata, params);
  if (!result.template is<rc::detail::SuccessResult>()) {
    std::ostringstream message;
    rc::detail::printResultMessage(result, message);
    FAIL() << message.str() << "\nseed " << params.seed
           << "; replay with RC_PARAMS=\"seed=" << params.seed
           << "\" and --gtest_filter=" << info->test_suite_name() << '.' << info->name();
  }
}

}  // namespace quorvel::testing

// A property's check that fails with what was seen: the condition, then
// story(seen), which each property test file writes for its own scenes.
#define QUORVEL_EXPECT(condition, seen)       \
  do {                                        \
    if (!(condition)) {                       \
      RC_FAIL(#condition "\n" + story(seen)); \
    }                                         \
  } while (false)
