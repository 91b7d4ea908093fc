#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "divo_vad2_0A/properties.h"
#include "fixtures.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "notify_capture.h"
#include "settings_guards.h"
#include "vira_gif.h"

namespace {

using divo_vad2_0A::kFileType;
using divo_vad2_0A::kInterlace;

using kogif_test::FailAllocationGuard;
using kogif_test::NotifyCapture;

const std::vector<std::string> kReadFailures = {"duduruz_ozo::read - IO Error (TXTIO_READ_ERR)",
                                                "koImageLoader_gif::read - Out of memory"};
// A file that gets no memory for its buffer refuses the bytes: a write error.
const std::vector<std::string> kWriteFailures = {
    "koImageLoader_gif::write - Out of memory",
    "koImageLoader_gif::write - Image could not be converted to palette indices",
    "duduruz_ozo::write - IO Error (TXTIO_WRITE_ERR)"};

// What one call under test gave: its status (0 success), the bytes that show its result, and
// whether it left its file open.
struct Outcome {
  int status = 0;
  std::vector<unsigned char> result;
  bool leftOpen = false;
};

using Call = std::function<Outcome(koImageLoader_gif* loader)>;

struct Scenario {
  std::string name;
  Call call;
  bool mayAbsorb;  // a failed allocation may be one the host gets over, with the same result
  std::vector<std::string> failureTexts;  // the message a failure may give; empty: any
  // A failure leaves no result: a write's file stays empty. The written files are smaller than
  // a memory file's first buffer, so every allocation a write makes, the encoder's room too,
  // comes before its first byte lands or is that buffer.
  bool failureLeavesNothing = false;
};

Outcome readGif(koImageLoader_gif* loader, const kogif_test::Bytes& gif, bool intoCallers) {
  koMemFile file(gif.data(), gif.size(), "sweep.gif");
  // Heap-made, so that a delete by the read would show as a double release.
  koImage* callers = intoCallers ? new koImage : nullptr;
  if (intoCallers && callers == nullptr) return {-1, {}};  // the sweep's own allocation
  koImageBase* image = loader->read(&file, nullptr, callers);
  Outcome outcome{image == nullptr ? -32767 : 0, {}};
  if (image != nullptr) {
    if (intoCallers && image != callers) ADD_FAILURE() << "a caller's image comes back as itself";
    outcome.result.assign(image->getData(), image->getData() + image->getDataSize());
  }
  if (image != callers) delete image;
  delete callers;
  return outcome;
}

Outcome writeImage(koImageLoader_gif* loader, const koImageBase* image) {
  koMemFile file("sweep.gif");
  int status = loader->write(&file, image);
  return {status, std::vector<unsigned char>(file.getBytes(), file.getBytes() + file.getSize()),
          file.isOpen()};
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all;
  for (const auto& fixture : kogif_test::readFixtures()) {
    kogif_test::Bytes gif = fixture.gif;
    for (bool intoCallers : {false, true}) {
      all.push_back(
          {"read-" + fixture.name + (intoCallers ? "-into-callers" : ""),
           [gif, intoCallers](koImageLoader_gif* l) { return readGif(l, gif, intoCallers); }, false,
           kReadFailures});
    }
  }
  for (int components = 1; components <= 4; ++components) {
    for (int interlace = 0; interlace <= 1; ++interlace) {
      for (int fileType : {87, 89}) {
        std::string name = "write-" + std::to_string(components) + "c-i" +
                           std::to_string(interlace) + "-" + std::to_string(fileType);
        std::shared_ptr<koImage> image(kogif_test::makeTestImage(13, 11, components),
                                       [](koImage* i) { delete i; });
        all.push_back({name,
                       [=](koImageLoader_gif* l) {
                         l->setProp(kInterlace, static_cast<float>(interlace));
                         l->setProp(kFileType, static_cast<float>(fileType));
                         return writeImage(l, image.get());
                       },
                       true, kWriteFailures, true});
      }
    }
  }
  return all;
}

// Fails the k-th allocation of the call, for every k up to the number it makes, once alone and
// once with every later allocation failing too. The image for a write is made before the hook
// is armed. A write absorbs some failures (a palette that could not reserve room up front grows
// later), but most of them end it.
TEST(FaultSweep, EveryAllocationOfEveryScenarioFailsCleanly) {
  std::vector<Scenario> all = scenarios();
  unsigned long tried = 0;
  for (const Scenario& s : all) {
    SCOPED_TRACE(s.name);
    koImageLoader_gif* loader = koImageLoader_gif::create();
    ASSERT_NE(loader, nullptr);
    Outcome reference;
    unsigned long count = 0;
    {
      NotifyCapture quiet;
      unsigned long before = koAllocRef::getAllocationCount();
      reference = s.call(loader);
      count = koAllocRef::getAllocationCount() - before;
    }
    ASSERT_EQ(reference.status, 0);
    ASSERT_GT(count, 0u);
    for (bool everyAfter : {false, true}) {
      unsigned long failed = 0;
      for (unsigned long k = 1; k <= count; ++k) {
        SCOPED_TRACE(testing::Message() << "allocation " << k << (everyAfter ? " on" : ""));
        ++tried;
        std::size_t blocks = koAllocRef::getLiveBlocks();
        NotifyCapture capture;
        Outcome outcome;
        {
          FailAllocationGuard fault(k, everyAfter);
          outcome = s.call(loader);
        }
        if (outcome.status == -1) continue;  // the failure hit the scenario's own set-up
        EXPECT_FALSE(outcome.leftOpen);
        if (outcome.status == 0) {
          EXPECT_TRUE(s.mayAbsorb) << "a failed allocation was reported as success";
          EXPECT_EQ(outcome.result, reference.result);
          EXPECT_TRUE(capture.at(5).empty());
        } else {
          ++failed;
          EXPECT_EQ(outcome.status, -32767);
          const std::vector<std::string> errors = capture.at(5);
          ASSERT_EQ(errors.size(), 1u);
          if (!s.failureTexts.empty()) {
            EXPECT_NE(std::find(s.failureTexts.begin(), s.failureTexts.end(), errors.front()),
                      s.failureTexts.end())
                << errors.front();
          }
          EXPECT_TRUE(capture.at(3).empty()) << "a failed call reports no image";
          if (s.failureLeavesNothing) {
            EXPECT_TRUE(outcome.result.empty());
          }
        }
        EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
      }
      EXPECT_GT(failed, count / 2);
    }
    loader->unref();
  }
  std::printf("%zu scenarios, %lu failed allocations tried\n", all.size(), tried);
}

TEST(FaultSweep, CreateWithoutMemoryGivesNull) {
  std::size_t blocks = koAllocRef::getLiveBlocks();
  for (bool everyAfter : {false, true}) {
    FailAllocationGuard fault(1, everyAfter);
    EXPECT_EQ(create_koImageLoader_gif(), nullptr);
  }
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
}

}  // namespace
