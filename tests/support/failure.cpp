/*
 * Keeps one handler for the whole process. An installed handler may return, and then fail returns
 * too and its caller carries on.
 */
#include "failure.h"

#include <cstdio>
#include <cstdlib>

namespace kogif_test {

namespace {

FailureHandler installed = nullptr;

}  // namespace

void setFailureHandler(FailureHandler handler) {
  installed = handler;
}

void fail(const std::string& what) {
  if (installed != nullptr) {
    installed(what);
    return;
  }
  std::fprintf(stderr, "kogif_test: %s\n", what.c_str());
  std::abort();
}

}  // namespace kogif_test
