#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "corpus.h"
#include "fixtures.h"
#include "koAllocRef.h"
#include "koFile.h"
#include "koImage.h"
#include "notify_capture.h"
#include "settings_guards.h"
#include "vira_gif.h"

namespace {

using kogif_test::Bytes;
using kogif_test::NotifyCapture;

// Everything a read shows of itself.
struct ReadOutcome {
  bool ok = false;
  int width = 0;
  int height = 0;
  int components = 0;
  Bytes pixels;
  std::vector<std::string> messages;

  bool operator==(const ReadOutcome& o) const {
    return ok == o.ok && width == o.width && height == o.height && components == o.components &&
           pixels == o.pixels && messages == o.messages;
  }
};

// One read with a fresh loader; checks what must hold for any input, leaks included.
ReadOutcome readOnce(const Bytes& gif) {
  std::size_t blocks = koAllocRef::getLiveBlocks();
  ReadOutcome outcome;
  {
    NotifyCapture capture;
    koImageLoader_gif* loader = koImageLoader_gif::create();
    koMemFile file(gif.data(), gif.size(), "hostile.gif");
    koImageBase* image = loader->read(&file, nullptr, nullptr);
    if (image != nullptr) {
      outcome.ok = true;
      image->getDimensions(&outcome.width, &outcome.height);
      outcome.components = image->getNumComponents();
      outcome.pixels.assign(image->getData(), image->getData() + image->getDataSize());
      EXPECT_TRUE(outcome.components == 3 || outcome.components == 4);
      EXPECT_EQ(outcome.pixels.size(), static_cast<std::size_t>(outcome.width) *
                                           static_cast<std::size_t>(outcome.height) *
                                           static_cast<std::size_t>(outcome.components));
      EXPECT_EQ(capture.at(3).size(), 1u);
      EXPECT_TRUE(capture.at(5).empty());
      delete image;
    } else {
      EXPECT_EQ(capture.at(5).size(), 1u);
    }
    for (const auto& m : capture.messages()) outcome.messages.push_back(m.text);
    loader->unref();
  }
  EXPECT_EQ(koAllocRef::getLiveBlocks(), blocks);
  return outcome;
}

std::vector<std::pair<std::string, Bytes>> inputsWithCorpus() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const auto& f : kogif_test::readFixtures()) inputs.emplace_back(f.name, f.gif);
  std::string dir = kogif_test::corpusDir("conformance");
  if (!dir.empty()) {
    for (const char* sub : {"pygif", "wuffs", "peterdn"}) {
      for (const std::string& path : kogif_test::listFiles(dir + "/" + sub, ".gif")) {
        Bytes bytes;
        if (kogif_test::readFile(path, &bytes) && bytes.size() < (1u << 20)) {
          inputs.emplace_back(path, bytes);
        }
      }
    }
  }
  return inputs;
}

// New blocks filled with 0x00 and then with 0xFF give identical reads: no byte of an image comes
// from memory the reader did not write.
TEST(PoisonDifferential, FillByteOfNewBlocksNeverShows) {
  auto inputs = inputsWithCorpus();
  ASSERT_GT(inputs.size(), kogif_test::readFixtures().size())
      << "tests/data/conformance is missing";
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.first);
    auto readFilled = [&input](int byte) {
      kogif_test::FillByteGuard fill(byte);
      return readOnce(input.second);
    };
    EXPECT_TRUE(readFilled(0x00) == readFilled(0xFF));
  }
}

// Every prefix of a file reads cleanly: an image of its declared size, or one failure message.
TEST(Truncation, EveryPrefixOfEveryFixtureReadsCleanly) {
  for (const auto& fixture : kogif_test::readFixtures()) {
    SCOPED_TRACE(fixture.name);
    for (std::size_t cut = 0; cut <= fixture.gif.size(); ++cut) {
      SCOPED_TRACE(cut);
      readOnce(Bytes(fixture.gif.begin(), fixture.gif.begin() + static_cast<long>(cut)));
      if (HasFailure()) return;
    }
  }
}

// Bytes changed at random places (from a fixed seed, so every run sees the same files).
TEST(Mutation, ChangedBytesReadCleanly) {
  std::mt19937 random(20261222);
  for (const auto& fixture : kogif_test::readFixtures()) {
    SCOPED_TRACE(fixture.name);
    for (int round = 0; round < 300; ++round) {
      Bytes gif = fixture.gif;
      int changes = 1 + static_cast<int>(random() % 4);
      for (int c = 0; c < changes; ++c) {
        gif[random() % gif.size()] = static_cast<unsigned char>(random());
      }
      SCOPED_TRACE(round);
      readOnce(gif);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
