/*
 * Checks the property interface of the GIF loader: default values, which values setProp takes or
 * refuses, the messages sent on refusal, and the reference count and memory of an instance. Each
 * test makes its own loader, then compares getProp answers and captured messages with fixed
 * expectations. The rules for single values sit in one table that drives a parameterised test, one
 * test per row. Several arrays are indexed directly by property id, so their order must follow the
 * ids from 0 to 4.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "divo_vad2_0A/properties.h"
#include "koAllocRef.h"
#include "loader_handle.h"
#include "notify_capture.h"
#include "settings_guards.h"
#include "vira_gif.h"

namespace {

using divo_vad2_0A::kColorDepth;
using divo_vad2_0A::kDitherer;
using divo_vad2_0A::kFileType;
using divo_vad2_0A::kInterlace;
using divo_vad2_0A::kPropertyCount;
using divo_vad2_0A::kTransparencyThreshold;

using kogif_test::LoaderHandle;
using kogif_test::NotifyCapture;

// Expected message for a refused value, looked up by property id. There is no range check, so id
// must be 0 to 4; a new property needs its message at the matching position.
const char* rejection(int id) {
  static const char* const messages[] = {
      "duduruz_ozo::setProp - Unknown Property Value for Color Depth Property.",
      "duduruz_ozo::setProp - Unknown Property Value for Ditherer Property.",
      "duduruz_ozo::setProp - Unknown Property Value for Interlace Property.",
      "duduruz_ozo::setProp - Unknown Property Value for File Type Property.",
      "duduruz_ozo::setProp - Unknown Property Value for Transparency Threshold Property.",
  };
  return messages[id];
}

TEST(LoaderDefaults, FreshInstanceHoldsTheDefaultSettings) {
  LoaderHandle h;
  ASSERT_NE(h.loader, nullptr);
  EXPECT_EQ(h.loader->getProp(kColorDepth), 256.0f);
  EXPECT_EQ(h.loader->getProp(kDitherer), 0.0f);
  EXPECT_EQ(h.loader->getProp(kInterlace), 0.0f);
  EXPECT_EQ(h.loader->getProp(kFileType), 89.0f);
  EXPECT_EQ(h.loader->getProp(kTransparencyThreshold), 0.502f);  // single precision, not 128/255
  EXPECT_EQ(h.loader->getRef(), 1);
}

TEST(LoaderDefaults, NoMemoryGivesNullAndNoMessage) {
  NotifyCapture capture;
  std::size_t before = koAllocRef::getLiveBlocks();
  {
    // Makes the first allocation fail, the one for the loader itself. The inner scope ends the
    // fault before the checks below run.
    kogif_test::FailAllocationGuard fault(1);
    EXPECT_EQ(create_koImageLoader_gif(), nullptr);
  }
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(koAllocRef::getLiveBlocks(), before);
}

TEST(LoaderDefaults, ReleasingTheLastReferenceGivesTheMemoryBack) {
  std::size_t before = koAllocRef::getLiveBlocks();
  // Held as a plain pointer because the test itself drops the last reference; the loader must not
  // be touched once unref has returned 0.
  koImageLoader* loader = create_koImageLoader_gif();
  ASSERT_NE(loader, nullptr);
  EXPECT_GE(loader->getSizeRequested(), sizeof(koImageLoader_gif));
  EXPECT_EQ(koAllocRef::getLiveBlocks(), before + 1);
  EXPECT_EQ(loader->ref(), 2);
  EXPECT_EQ(loader->unref(), 1);
  EXPECT_EQ(loader->unref(), 0);
  EXPECT_EQ(koAllocRef::getLiveBlocks(), before);
}

// One row of the table: a value given to setProp and the outcome expected. For refused rows stored
// is not looked at, hence the plain 0.
struct PropertyCase {
  const char* name;
  int id;
  float value;
  bool accepted;
  float stored;  // what getProp answers afterwards when accepted
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

const PropertyCase kPropertyCases[] = {
    {"DepthLowest", kColorDepth, 2.0f, true, 2.0f},
    {"DepthHighest", kColorDepth, 256.0f, true, 256.0f},
    {"DepthOne", kColorDepth, 1.0f, false, 0},
    {"DepthAbove", kColorDepth, 257.0f, false, 0},
    {"DepthHalfFraction", kColorDepth, 256.5f, false, 0},
    {"DepthTinyFraction", kColorDepth, 16.0005f, true, 16.0f},
    {"DepthJustBelow", kColorDepth, 15.9999f, false, 0},
    {"DepthNegative", kColorDepth, -3.0f, false, 0},
    {"DepthNaN", kColorDepth, kNaN, false, 0},
    {"DepthHuge", kColorDepth, 3e9f, false, 0},
    {"DitherNegativeHalf", kDitherer, -0.5f, true, 0.0f},
    {"DitherPointNine", kDitherer, 0.9f, true, 0.0f},
    {"DitherOneNinetyNine", kDitherer, 1.99f, true, 1.0f},
    {"DitherTwo", kDitherer, 2.0f, false, 0},
    {"DitherMinusOne", kDitherer, -1.0f, false, 0},
    {"DitherInfinite", kDitherer, kInf, false, 0},
    {"InterlaceOne", kInterlace, 1.0f, true, 1.0f},
    {"InterlaceOneNinetyNine", kInterlace, 1.99f, true, 1.0f},
    {"InterlaceTwo", kInterlace, 2.0f, false, 0},
    {"InterlaceNaN", kInterlace, kNaN, false, 0},
    {"TypeEightySeven", kFileType, 87.0f, true, 87.0f},
    {"TypeEightySevenNine", kFileType, 87.9f, true, 87.0f},
    {"TypeEightyNine", kFileType, 89.0f, true, 89.0f},
    {"TypeEightyNineHalf", kFileType, 89.5f, true, 89.0f},
    {"TypeEightyEight", kFileType, 88.0f, false, 0},
    {"TypeNinety", kFileType, 90.0f, false, 0},
    {"TypeZero", kFileType, 0.0f, false, 0},
    {"TypeMinusInfinite", kFileType, -kInf, false, 0},
    {"ThresholdZero", kTransparencyThreshold, 0.0f, true, 0.0f},
    {"ThresholdOne", kTransparencyThreshold, 1.0f, true, 1.0f},
    {"ThresholdMiddle", kTransparencyThreshold, 0.25f, true, 0.25f},
    {"ThresholdBelow", kTransparencyThreshold, -0.0001f, false, 0},
    {"ThresholdAbove", kTransparencyThreshold, 1.0001f, false, 0},
    {"ThresholdNaN", kTransparencyThreshold, kNaN, false, 0},
};

class PropertyRules : public testing::TestWithParam<PropertyCase> {};

TEST_P(PropertyRules, StoresTheValueOrReportsAndKeepsTheOldOne) {
  const PropertyCase& c = GetParam();
  LoaderHandle h;
  ASSERT_NE(h.loader, nullptr);
  // Snapshot of every property, indexed by id, so table rows may only use valid ids.
  float before[kPropertyCount];
  for (int id = 0; id < kPropertyCount; ++id) before[id] = h.loader->getProp(id);

  NotifyCapture capture;
  h.loader->setProp(c.id, c.value);
  if (c.accepted) {
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(h.loader->getProp(c.id), c.stored);
  } else {
    // Must stop the test on a wrong count, since the next lines read element 0.
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].level, 5);
    EXPECT_EQ(capture.messages()[0].text, rejection(c.id));
    EXPECT_EQ(h.loader->getProp(c.id), before[c.id]);
  }
  // Accepted or not, the call must leave the other properties as they were.
  for (int id = 0; id < kPropertyCount; ++id) {
    if (id != c.id) {
      EXPECT_EQ(h.loader->getProp(id), before[id]) << "property " << id;
    }
  }
}

// Found by googletest through the namespace of PropertyCase, so it has to stay beside the type;
// failures then show the row's name rather than its raw bytes.
void PrintTo(const PropertyCase& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, PropertyRules, testing::ValuesIn(kPropertyCases),
                         [](const testing::TestParamInfo<PropertyCase>& row) {
                           // The name becomes part of the test name, so it must be unique in the
                           // table and hold no spaces or punctuation.
                           return std::string(row.param.name);
                         });

TEST(UnknownProperty, IdsOutsideZeroToFourAreReportedAndChangeNothing) {
  LoaderHandle h;
  ASSERT_NE(h.loader, nullptr);
  for (int id : {kPropertyCount, -1, 1000, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(id);
    // Made anew for each id, so the count of two below covers just this getProp and setProp pair.
    NotifyCapture capture;
    EXPECT_EQ(h.loader->getProp(id), -32767.0f);
    h.loader->setProp(id, 0.0f);
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(capture.messages()[0].text, "duduruz_ozo::getProp - Unknown Property");
    EXPECT_EQ(capture.messages()[1].text, "duduruz_ozo::setProp - Unknown Property");
    EXPECT_EQ(capture.messages()[1].level, 5);
  }
  EXPECT_EQ(h.loader->getProp(kColorDepth), 256.0f);
  EXPECT_EQ(h.loader->getProp(kFileType), 89.0f);
}

TEST(Instances, KeepTheirSettingsApart) {
  LoaderHandle a;
  LoaderHandle b;
  ASSERT_NE(a.loader, nullptr);
  ASSERT_NE(b.loader, nullptr);
  a.loader->setProp(kColorDepth, 16.0f);
  a.loader->setProp(kDitherer, 1.0f);
  a.loader->setProp(kInterlace, 1.0f);
  a.loader->setProp(kFileType, 87.0f);
  a.loader->setProp(kTransparencyThreshold, 0.75f);
  // Both arrays are in id order; index 3, for instance, is the file type, 89 by default and 87
  // once changed. Settings shared between instances would make b answer with the values given to
  // a.
  const float defaults[] = {256.0f, 0.0f, 0.0f, 89.0f, 0.502f};
  const float changed[] = {16.0f, 1.0f, 1.0f, 87.0f, 0.75f};
  for (int id = 0; id < kPropertyCount; ++id) {
    EXPECT_EQ(a.loader->getProp(id), changed[id]) << id;
    EXPECT_EQ(b.loader->getProp(id), defaults[id]) << id;
  }
}

}  // namespace
