// Small shared pieces of the collector: the debug level, result-code names,
// property fields, JSON number narrowing and the source text of messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "field_to_string.h"
#include "json_number.h"
#include "logging.h"
#include "ze_result_names.h"
#include "zemetrics_api.h"

namespace zemetrics {
namespace {

// Pins down small conversions that the collector relies on: text from the environment to a debug
// level, a level to the lines that get logged, result codes to names, fixed-size character fields
// to strings, and JSON values to 32-bit numbers. Most tests are tables of input and expected
// output, so a new edge case is one more row. The parameterized ones print their input through
// PrintTo, which makes a failing row recognizable. The collector object itself is created only to
// show when the level is read.
struct DebugCase {
  const char* value;  // null: unset
  uint32_t level;
};

// Streaming a null char pointer is undefined behaviour, so the unset case gets a text of its own.
void PrintTo(const DebugCase& c, std::ostream* os) { *os << (c.value != nullptr ? c.value : "(unset)"); }

class DebugLevelTest : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugLevelTest, LevelFromValue) { EXPECT_EQ(ParseDebugLevel(GetParam().value), GetParam().level); }

// Words are compared as a whole and without regard to case: "falsely" is not "false" and gives 1.
// Digits are not read as a level either, so "2" gives 1, and level 2 is reached here only through
// the word trace.
INSTANTIATE_TEST_SUITE_P(Values, DebugLevelTest,
                         ::testing::Values(DebugCase{nullptr, 0}, DebugCase{"", 0}, DebugCase{"0", 0},
                                           DebugCase{"false", 0}, DebugCase{"FALSE", 0}, DebugCase{"Off", 0},
                                           DebugCase{"nO", 0}, DebugCase{"TRACE", 2}, DebugCase{"trace", 2},
                                           DebugCase{"yes", 1}, DebugCase{"1", 1}, DebugCase{"2", 1},
                                           DebugCase{"verbose", 1}, DebugCase{"falsely", 1}));

TEST(DebugLevel, ReadOnceWhenTheObjectIsCreated) {
  setenv("QVL_L0_DEBUG", "Trace", 1);
  ZemetricsAPI collector;
  setenv("QVL_L0_DEBUG", "0", 1);
  EXPECT_EQ(collector.log_level, 2u);
  // A new object reads the variable again and sees "0", while the first one kept its 2.
  EXPECT_EQ(ZemetricsAPI().log_level, 0u);
  // The environment is shared by the whole process, so the value must not leak into later tests.
  unsetenv("QVL_L0_DEBUG");
}

TEST(DebugLevel, InfoAndTraceLinesFollowTheLevelErrorsAlwaysShow) {
  const struct {
    uint32_t level;
    const char* expected;
  } cases[] = {
      {0, "[l0][ERR] e\n[l0][WARN] w\n"},
      {1, "[l0][ERR] e\n[l0][WARN] w\n[l0][INFO] i\n"},
      {2, "[l0][ERR] e\n[l0][WARN] w\n[l0][INFO] i\n[l0][TRACE] t\n"},
  };
  for (const auto& c : cases) {
    const Logger log(c.level);
    ::testing::internal::CaptureStderr();
    log.error("e");
    log.warn("w");
    log.info("i");
    log.trace("t");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected) << "level " << c.level;
  }
}

TEST(ZeResultNames, DescribedWithNameAndEightHexDigits) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0x78000001u, "ZE_RESULT_ERROR_UNINITIALIZED (0x78000001)"},
      {0x12345678u, "UNKNOWN_ERROR_CODE (0x12345678)"},
      {0u, "ZE_RESULT_SUCCESS (0x00000000)"},
      {1u, "ZE_RESULT_NOT_READY (0x00000001)"},
      {0x78000008u, "ZE_RESULT_ERROR_INVALID_SIZE (0x78000008)"},
      {0x70020001u, "ZE_RESULT_WARNING_DROPPED_DATA (0x70020001)"},
      {0x7ffffffeu, "ZE_RESULT_ERROR_UNKNOWN (0x7ffffffe)"},
      {0x7fffffffu, "UNKNOWN_ERROR_CODE (0x7fffffff)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescribeZeResult(static_cast<ze_result_t>(c.code)), c.text);
  }
}

// Looking up each table entry by its code must give back the same name, so two entries with one
// code and different names would fail here.
TEST(ZeResultNames, EveryNameIsItsOwnCodesName) {
  for (const auto& [code, name] : kZeResultNames) {
    EXPECT_STREQ(ZeResultName(code), name);
    EXPECT_EQ(std::string(name).rfind("ZE_RESULT_", 0), 0u) << name;
  }
}

TEST(FieldToString, StopsAtTheFirstNulOrTakesTheWholeField) {
  char full[256];
  // With no NUL in the array, the length has to come from the array size; reading on to a
  // terminator would run past the end.
  std::memset(full, 'x', sizeof(full));
  EXPECT_EQ(FieldToString(full).size(), 256u);
  char empty[256] = {};
  empty[1] = 'y';
  EXPECT_EQ(FieldToString(empty), "");
  char text[256] = "EuActive";
  // The text ends with a NUL at index 8, so the z behind it must not show up.
  text[10] = 'z';
  EXPECT_EQ(FieldToString(text), "EuActive");
}

struct NumberCase {
  nlohmann::json value;
  // Empty when the value is not a number, or is one that is not finite.
  std::optional<uint32_t> narrowed;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.value.dump(); }

class JsonNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumberTest, NarrowedToLow32Bits) { EXPECT_EQ(NarrowJsonNumber(GetParam().value), GetParam().narrowed); }

// Fractions are cut toward zero first, then the low 32 bits are kept. So -1.5 becomes -1 and wraps
// to 4294967295, -0.5 becomes 0, and 4294967297, which is 2^32 + 1, becomes 1. 1e20 lies beyond 64
// bits and still keeps its low bits, while -1e300 is a multiple of 2^32 and gives 0. Booleans and
// numeric strings are not converted.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonNumberTest,
    ::testing::Values(NumberCase{1.9, 1u}, NumberCase{-1, 4294967295u}, NumberCase{"100", std::nullopt},
                      NumberCase{true, std::nullopt}, NumberCase{nullptr, std::nullopt}, NumberCase{0, 0u},
                      NumberCase{4294967295u, 4294967295u}, NumberCase{4294967296u, 0u},
                      NumberCase{4294967297LL, 1u}, NumberCase{-5, 4294967291u},
                      NumberCase{-1.5, 4294967295u}, NumberCase{-0.5, 0u}, NumberCase{1e20, 1661992960u},
                      NumberCase{-1e300, 0u},
                      NumberCase{std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                      NumberCase{std::numeric_limits<double>::infinity(), std::nullopt}));

TEST(DescribeSource, NamesDeviceIdAndGroup) {
  // An empty group name keeps its quotes, so the message shows that it was empty.
  EXPECT_EQ(describeSource(0, "NPU_0", ""), "device 0 (NPU_0) group ''");
  EXPECT_EQ(describeSource(12, "GPU_3", "ComputeBasic"), "device 12 (GPU_3) group 'ComputeBasic'");
}

}  // namespace
}  // namespace zemetrics
