#pragma once

#include "notify_capture.h"

class koImageBase;

namespace kogif_fuzz {

// Aborts with the reason when the condition does not hold, so the fuzzer keeps the input.
void require(bool condition, const char* reason);

// On success: 3 or 4 components, data of the declared size, alpha only 0 or 255, one level-3
// report and no level-5 message. On failure: null and exactly one level-5 message. A caller's
// image comes back as itself or not at all.
void checkReadOutcome(const koImageBase* result, const koImageBase* callers,
                      const kogif_test::NotifyCapture& log);

}  // namespace kogif_fuzz
