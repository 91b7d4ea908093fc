// The support library's gtest layer. Linked into every test binary as an object file of its own,
// so that its initialiser runs: from then on a failure the support code reports is a failure of
// the running test, which goes on.
#include <gtest/gtest.h>

#include "failure.h"

namespace {

void failTheTest(const std::string& what) {
  ADD_FAILURE() << what;
}

[[maybe_unused]] const bool kInstalled = (kogif_test::setFailureHandler(failTheTest), true);

}  // namespace
