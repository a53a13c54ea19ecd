// The windows' text conversions read and write numbers the same way under a
// comma-decimal locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <optional>
#include <string>

#include "formText.h"

class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // The string returned for a null locale may be overwritten by later setlocale calls, so it is
    // copied before the locale is changed.
    m_saved = std::setlocale(LC_ALL, nullptr);
    // Two common spellings of the German locale are tried; if neither is installed, the test is
    // skipped rather than failed.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr && std::setlocale(LC_ALL, "de_DE.utf8") == nullptr)
      GTEST_SKIP() << "no comma-decimal locale installed";
  }
  void TearDown() override { std::setlocale(LC_ALL, m_saved.c_str()); }

 private:
  std::string m_saved;
};

TEST_F(CommaLocale, IntegersAreWholeSignedDigitTexts) {
  const struct {
    const char* sText;
    std::optional<int32_t> value;
  } cases[] = {
      {"1990", 1990}, {" 12 ", 12}, {"+5", 5},  {"-7", -7},   {"", std::nullopt},   {"-", std::nullopt},
      {"1e3", std::nullopt}, {"12a", std::nullopt}, {"1.0", std::nullopt}, {"++1", std::nullopt},
      {"2147483648", std::nullopt},
  };
  for (const auto& c : cases) {
    // The value starts at -99 and is checked only for accepted texts.
    int32_t lValue = -99;
    EXPECT_EQ(TextToInt(c.sText, lValue), c.value.has_value()) << c.sText;
    if (c.value) {
      EXPECT_EQ(lValue, *c.value) << c.sText;
    }
  }
  // A 16-bit value that would wrap reads as not an integer.
  EXPECT_EQ(TextToShort("70000", -1), -1);
  EXPECT_EQ(TextToShort("-32768", -1), -32768);
}

TEST_F(CommaLocale, RealsUseTheDecimalPoint) {
  const struct {
    const char* sText;
    std::optional<double> value;
  } cases[] = {
      {"65", 65.0},          {"65.5", 65.5},        {" -1e2 ", -100.0},   {"6,5", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"", std::nullopt},  {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    double dValue = -99.0;
    // "6,5" is refused even under a comma locale, so parsing accepts only the decimal point.
    EXPECT_EQ(TextToDouble(c.sText, dValue), c.value.has_value()) << c.sText;
    if (c.value) {
      EXPECT_EQ(dValue, *c.value) << c.sText;
    }
  }
  // A point is written despite the locale: 12.5 with "%8.4f" gives eight characters, " 12.5000".
  EXPECT_EQ(FormatReal("%8.4f", 12.5), " 12.5000");
  EXPECT_EQ(FormatReal("%7.0f", 1234.4), "   1234");
}
