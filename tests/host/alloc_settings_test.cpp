// The allocator reads VADU_ALLOC_LIMIT and VADU_ALLOC_CACHE once, at its first use, so every case
// runs in a freshly started copy of this program (a death test in the threadsafe style re-executes
// it) with the variable set.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "koAllocRef.h"
#include "sanitizers.h"

namespace {

// Equals 1073741824, the same number expectedOutput spells out in its warning text, so the two
// must change together. The case tables expect it for empty and refused limits, and throughout the
// cache cases.
constexpr std::size_t kDefaultLimit = std::size_t{1} << 30;

// AddressSanitizer and MemorySanitizer builds keep the block cache off whatever the setting says.
constexpr bool kCacheAvailable = !kogif_test::kAddressSanitizer && !kogif_test::kMemorySanitizer;

struct SettingCase {
  const char* label;
  const char* variable;
  const char* value;
  std::size_t limit;  // expected getLimit()
  bool cache;         // expected setting, before a sanitizer overrides it
  bool warns;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SettingCase; without it a failing case would be printed as raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << c.variable << "=\"" << c.value << "\"";
}

// Lets a setting's text stand for itself inside the expected pattern: "+5" becomes "\+5", where a
// bare + would be a repetition operator.
std::string escapeForRegex(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// What the child prints on standard error: the warning line, when one is due, and then what the
// allocator made of the setting; nothing else, so a second warning fails the match.
std::string expectedOutput(const SettingCase& c) {
  std::string out = "^";
  // Only refused values reach this branch. The reason between "not " and the semicolon is left
  // open, but [^\n] keeps it on one line, so a second line cannot hide inside it.
  if (c.warns) {
    bool isLimit = std::string(c.variable) == "VADU_ALLOC_LIMIT";
    out += "vadu2_0V: ignoring " + std::string(c.variable) + "=\"" + escapeForRegex(c.value) +
           "\": not [^\n]*; keeping " +
           (isLimit ? "the default of 1073741824 bytes \\(1G\\)" : "the default \\(on\\)") + "\n";
  }
  // In a sanitizer build kCacheAvailable is false, so even a case with cache set to true expects
  // cache=0. The closing $ matters because a death test otherwise accepts the pattern anywhere in
  // the output.
  out += "limit=" + std::to_string(c.limit) +
         " cache=" + std::to_string(c.cache && kCacheAvailable ? 1 : 0) + "\n$";
  return out;
}

class AllocatorSettings : public testing::TestWithParam<SettingCase> {
 protected:
  // The re-executed child runs this again before it reaches the death test statement. Both
  // variables are cleared first, so a value inherited from the caller's shell cannot disturb a
  // case that sets the other one.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::unsetenv("VADU_ALLOC_LIMIT");
    ::unsetenv("VADU_ALLOC_CACHE");
    ::setenv(GetParam().variable, GetParam().value, 1);
  }
  void TearDown() override { ::unsetenv(GetParam().variable); }
};

TEST_P(AllocatorSettings, TakeAcceptedValuesAndWarnOnceOtherwise) {
  // Both getters are evaluated before fprintf writes, so a warning raised while the settings are
  // read comes out ahead of the limit line, the order expectedOutput demands. The explicit exit is
  // needed because a child that runs past the statement fails the test.
  EXPECT_EXIT(
      {
        std::fprintf(stderr, "limit=%zu cache=%d\n", koAllocRef::getLimit(),
                     koAllocRef::isCacheEnabled() ? 1 : 0);
        std::exit(0);
      },
      testing::ExitedWithCode(0), expectedOutput(GetParam()));
}

// Labels become part of the test name, so they hold letters alone and must be unique within one
// instantiation. "Zero", "Empty" and "Word" occur in both tables, kept apart by the prefixes Limit
// and Cache.
std::string caseName(const testing::TestParamInfo<SettingCase>& param) {
  return param.param.label;
}

constexpr const char* kLimit = "VADU_ALLOC_LIMIT";
constexpr const char* kCache = "VADU_ALLOC_CACHE";

// Suffixes are powers of 1024: "64K" is 64 * 1024 = 65536. An empty value keeps the default
// silently, whereas zero is refused with a warning. The overflow cases both equal 2^64, one
// directly and one as 2^34 * 2^30, so digits that fit before the suffix is applied must still be
// refused.
INSTANTIATE_TEST_SUITE_P(
    Limit, AllocatorSettings,
    testing::Values(
        SettingCase{"Bytes", kLimit, "1048576", 1048576, true, false},
        SettingCase{"Kilo", kLimit, "64K", 65536, true, false},
        SettingCase{"Mega", kLimit, "16M", 16777216, true, false},
        SettingCase{"Giga", kLimit, "2G", std::size_t{2} << 30, true, false},
        SettingCase{"Empty", kLimit, "", kDefaultLimit, true, false},
        SettingCase{"Negative", kLimit, "-1", kDefaultLimit, true, true},
        SettingCase{"Zero", kLimit, "0", kDefaultLimit, true, true},
        SettingCase{"ZeroKilo", kLimit, "0K", kDefaultLimit, true, true},
        SettingCase{"Word", kLimit, "abc", kDefaultLimit, true, true},
        SettingCase{"Exponent", kLimit, "1e9", kDefaultLimit, true, true},
        SettingCase{"Hex", kLimit, "0x100000", kDefaultLimit, true, true},
        SettingCase{"Plus", kLimit, "+5", kDefaultLimit, true, true},
        SettingCase{"Blanks", kLimit, " 5 ", kDefaultLimit, true, true},
        SettingCase{"LowerSuffix", kLimit, "5k", kDefaultLimit, true, true},
        SettingCase{"LongSuffix", kLimit, "5MB", kDefaultLimit, true, true},
        SettingCase{"Overflow", kLimit, "18446744073709551616", kDefaultLimit, true, true},
        SettingCase{"OverflowBySuffix", kLimit, "17179869184G", kDefaultLimit, true, true}),
    caseName);

// Words are matched exactly and in lower case: "OFF" and "00" are refused rather than read as off,
// so the cache stays on and a warning is due. The limit stays at its default throughout.
INSTANTIATE_TEST_SUITE_P(
    Cache, AllocatorSettings,
    testing::Values(SettingCase{"Zero", kCache, "0", kDefaultLimit, false, false},
                    SettingCase{"Off", kCache, "off", kDefaultLimit, false, false},
                    SettingCase{"False", kCache, "false", kDefaultLimit, false, false},
                    SettingCase{"No", kCache, "no", kDefaultLimit, false, false},
                    SettingCase{"One", kCache, "1", kDefaultLimit, true, false},
                    SettingCase{"On", kCache, "on", kDefaultLimit, true, false},
                    SettingCase{"True", kCache, "true", kDefaultLimit, true, false},
                    SettingCase{"Yes", kCache, "yes", kDefaultLimit, true, false},
                    SettingCase{"Empty", kCache, "", kDefaultLimit, true, false},
                    SettingCase{"DoubleZero", kCache, "00", kDefaultLimit, true, true},
                    SettingCase{"Capitals", kCache, "OFF", kDefaultLimit, true, true},
                    SettingCase{"Word", kCache, "maybe", kDefaultLimit, true, true}),
    caseName);

}  // namespace
