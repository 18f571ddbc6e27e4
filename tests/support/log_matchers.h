// Matchers over the process log's lines, for gmock:
//   EXPECT_THAT(capture.messages(), HasLine(StartsWith("Failed to copy ")));
//   EXPECT_THAT(capture.messages(), Not(HasLine(HasSubstr("Traceback"))));
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace vostrel::test_support {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Some line of a list of lines matches.
template <typename M>
auto HasLine(M matcher) {
    return ::testing::Contains(matcher);
}

// Exactly one line of a list of lines matches.
template <typename M>
auto HasOneLine(M matcher) {
    return ::testing::Contains(matcher).Times(1);
}

}  // namespace vostrel::test_support
