#pragma once

#include <string>

namespace kogif_test {

// How the support code reports a mistake of its caller (a fixture it cannot build) or an
// expectation that does not hold (not exactly one message). Without a handler the text goes to
// standard error and the process aborts, which suits the fuzz and benchmark programs; the gtest
// layer installs one that makes it a failure of the running test.
using FailureHandler = void (*)(const std::string& what);
void setFailureHandler(FailureHandler handler);
void fail(const std::string& what);

}  // namespace kogif_test
