// Numbers read from CSV lines: every text the reader takes must give exactly
// the double of the standard conversion (C locale, correctly rounded), and
// every text it refuses must stay refused with its message, whichever path
// the reader takes for the text's shape.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "csvfile.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// The standard conversion of the whole text: true and its value when it
// takes every character.
bool Standard(const std::string& sText, double& dValue) {
  if (sText.empty()) return false;
  char* pEnd = nullptr;
  dValue = std::strtod(sText.c_str(), &pEnd);
  return *pEnd == '\0';
}

std::string Bits(double d) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", d);
  return buffer;
}

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class CSVNumberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_path = std::filesystem::temp_directory_path() /
             ("velmora_csv_number_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
              std::to_string(reinterpret_cast<uintptr_t>(this)) + ".csv");
  }
  void TearDown() override { std::filesystem::remove(m_path); }
  std::string Put(const std::string& sContent) {
    std::ofstream(m_path, std::ios::binary) << sContent;
    return m_path.string();
  }

  std::filesystem::path m_path;
};

// A spreadsheet export (byte-order mark, CR LF) of every shape of value: each
// text stands bare in the first column where it can, and quoted in the second.
TEST_F(CSVNumberTest, EveryFormReadsAsTheStandardConversion) {
  struct Case {
    const char* sText;
    bool bAccepted;  // false: refused with the DOUBLE message
  } cases[] = {
      // Whole numbers, from one digit to past 2^53 and 2^64.
      {"0", true}, {"-0", true}, {"7", true}, {"20035", true}, {"1975", true}, {"12345678", true},
      {"123456789012345", true}, {"1234567890123456", true}, {"9007199254740992", true},
      {"9007199254740993", true}, {"9007199254740995", true}, {"18014398509481985", true},
      {"1234567890123456789", true}, {"12345678901234567890", true}, {"18446744073709551616", true},
      {"000000000000000000000012", true},
      // Plain decimals of every length, the registry export's and the cohort files'.
      {"0.1", true}, {"-0.5", true}, {"123.45678901", true}, {"0.1689079384", true}, {"999.99999999", true},
      {"12345678.12345678", true}, {"-4.1234567890123457", true}, {"4.9406564584124654", true},
      {"0.30000000000000004", true}, {"-2.0000000000000004", true}, {"3.141592653589793238", true},
      {"0.012345678901234567", true}, {"0.0012345678901234567", true}, {"0.00000000000000000001", true},
      {"0.0000000000000000000001", true}, {"0.00000000000000000000001", true}, {"0.000", true},
      {"-0.000000000000000000000000000000", true}, {"007.50", true},
      {"0.99999999999999994448884876874217", true},
      // Exact ties between two doubles round to the even one.
      {"4503599627370496.5", true}, {"4503599627370497.5", true}, {"-4503599627370497.5", true},
      {"2251799813685248.25", true}, {"2251799813685248.75", true}, {"1125899906842624.125", true},
      {"45035996273704965e-1", true},
      // Exponents.
      {"1e5", true}, {"1E5", true}, {"1e+5", true}, {"1.5e-5", true}, {"-1.2345678901234567e-05", true},
      {"1e22", true}, {"1e23", true}, {"1e-22", true}, {"1e-23", true}, {"9.9999999999999999e22", true},
      {"1.7976931348623157e308", true}, {"2.2250738585072014e-308", true}, {"4.9406564584124654e-324", true},
      {"1e-400", true}, {"123456789012345678e-30", true}, {"1e0005", true},
      // Other forms the general conversion takes.
      {"1.", true}, {".5", true}, {"-.5", true}, {"+2", true}, {" -3e2", true}, {"\t2", true},
      // Refused.
      {"nan", false}, {"inf", false}, {"-inf", false}, {"0x1A", false}, {"1e999", false}, {"-1e999", false},
      {"+-1", false}, {"1e", false}, {"1e+", false}, {"1.5 ", false}, {"12a", false}, {"1..2", false},
      {"1-2", false}, {"--1", false}, {"-", false}, {".", false}, {"1,5", false}, {"1.2.3", false},
      {"1e5.5", false}, {"\"1\"", false},
      // Bytes just outside the digits, and high bytes, in texts short enough
      // to be checked eight bytes at once.
      {"1:2", false}, {"/5", false}, {"7\xFA", false}, {"\xF9\xF9", false}, {"1234567:", false},
  };
  std::string sContent = "\xEF\xBB\xBF" "a,b\r\n";
  for (const Case& c : cases) {
    const std::string sText = c.sText;
    const bool bBare = sText.find_first_of(",\" \t") == std::string::npos;
    std::string sQuoted;
    for (char ch : sText) sQuoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    sContent += (bBare ? sText : std::string("0")) + ",\"" + sQuoted + "\"\r\n";
  }
  CSVFile file;
  file.GuessOpen(Put(sContent).c_str(), 1, true);
  ASSERT_EQ(file.GetNumRecords(), std::size(cases));
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const std::string sText = cases[i].sText;
    SCOPED_TRACE(sText);
    file.GotoRecord(i + 1, nullptr);
    XqFileRecord* pRecord = file.GetCurrentRecord();
    double dExpected = 0;
    if (!cases[i].bAccepted) {
      const std::string sMessage =
          "\"" + sText + "\" is not a valid DOUBLE in record " + std::to_string(i + 1) + ", field \"";
      EXPECT_EQ(MessageOf([&] { pRecord->GetNumber(1); }), sMessage + "b\"");
      if (sText.find_first_of(",\" \t") == std::string::npos) {
        EXPECT_EQ(MessageOf([&] { pRecord->GetNumber(0); }), sMessage + "a\"");
      }
      continue;
    }
    ASSERT_TRUE(Standard(sText, dExpected));
    for (uint16_t f : {0, 1}) {
      if (f == 0 && sText.find_first_of(",\" \t") != std::string::npos) continue;
      double dGot = 0;
      EXPECT_EQ(MessageOf([&] { dGot = pRecord->GetNumber(f); }), xqtest::kNoException);
      EXPECT_TRUE(SameDouble(dGot, dExpected)) << "field " << f << ": " << Bits(dGot) << " != " << Bits(dExpected);
    }
  }
}

// Many generated texts of the shapes files hold, each read from a line with
// other values before and after it (digits right after a value must not be
// taken into it), against the standard conversion bit for bit.
TEST(CSVNumberRandom, GeneratedTextsReadAsTheStandardConversion) {
  CSVFileDescriptor descriptor(',', '"', "%m/%d/%y", "%H:%n:%s");
  vecXqFieldVector fields;
  for (uint16_t n = 0; n < 3; ++n)
    fields.push_back(new CSVField(("f" + std::to_string(n)).c_str(), n, 'N', 30, 0, 0));
  descriptor.SetupSwapVectors(fields);
  CSVRecord record(&descriptor, &fields, nullptr);
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(-5.0, 5.0);
  char buffer[96];
  int iMismatches = 0;
  for (int i = 0; i < 260000 && iMismatches < 10; ++i) {
    std::string sText;
    switch (i % 9) {
      case 0:  // full precision, as cohort parameters are written
        std::snprintf(buffer, sizeof buffer, "%.17g", unit(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20));
        sText = buffer;
        break;
      case 1: {  // any finite double, with 1 to 19 significant digits
        uint64_t ullBits = rng();
        double d;
        std::memcpy(&d, &ullBits, sizeof d);
        if (!std::isfinite(d)) d = 1.0;
        std::snprintf(buffer, sizeof buffer, "%.*g", static_cast<int>(rng() % 19) + 1, d);
        sText = buffer;
        break;
      }
      case 2: {  // random digits, a point, an exponent
        sText = rng() % 2 ? "-" : "";
        for (int k = static_cast<int>(rng() % 12); k >= 0; --k) sText += static_cast<char>('0' + rng() % 10);
        if (const int iFraction = static_cast<int>(rng() % 22)) {
          sText += '.';
          for (int k = 0; k < iFraction; ++k) sText += static_cast<char>('0' + rng() % 10);
        }
        if (rng() % 3 == 0) sText += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
        break;
      }
      case 3: {  // near the middle between two doubles
        const double d = std::uniform_real_distribution<double>(1e-5, 1e5)(rng);
        const long double mid = (static_cast<long double>(d) + std::nextafter(d, 1e300)) / 2;
        std::snprintf(buffer, sizeof buffer, "%.*Lg", static_cast<int>(rng() % 6) + 15, mid);
        sText = buffer;
        break;
      }
      case 4:  // large whole numbers
        sText = std::to_string(rng() >> (rng() % 12));
        break;
      case 5:  // fixed decimals, as a registry export writes rates
        std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(rng() % 12),
                      std::uniform_real_distribution<double>(0, 1e6)(rng));
        sText = buffer;
        break;
      case 6: {  // exact ties past 2^53, with a point somewhere
        sText = std::to_string((1ull << 53) + (rng() % 1000000) * 2 + 1);
        if (rng() % 2) sText.insert(sText.size() - rng() % 4 - 1, ".");
        break;
      }
      case 7: {  // full precision, 17 to 19 digits with the point anywhere, as any program may write them
        sText = rng() % 2 ? "-" : "";
        const int iDigits = 17 + static_cast<int>(rng() % 3);
        const int iWhole = 1 + static_cast<int>(rng() % 18);
        for (int k = 0; k < iDigits; ++k) {
          if (k == iWhole) sText += '.';
          sText += static_cast<char>('0' + (k == 0 ? 1 + rng() % 9 : rng() % 10));
        }
        break;
      }
      default: {  // exactly halfway between two doubles, with 17 to 19 digits and a point
        const int iHalvings = static_cast<int>(rng() % 3);  // doubles 2^-iHalvings apart
        const uint64_t ullWhole = (1ull << (52 - iHalvings)) + rng() % (1ull << (52 - iHalvings));
        const uint64_t ullOdd = (rng() % (1ull << iHalvings)) * 2 + 1;  // odd halves of that spacing
        std::snprintf(buffer, sizeof buffer, "%s%llu.%s", rng() % 2 ? "-" : "", static_cast<unsigned long long>(ullWhole),
                      std::to_string(static_cast<double>(ullOdd) / static_cast<double>(2ull << iHalvings)).substr(2).c_str());
        sText = buffer;
        while (sText.back() == '0') sText.pop_back();
        break;
      }
    }
    double dExpected = 0;
    if (!Standard(sText, dExpected) || !std::isfinite(dExpected)) continue;
    record.ReadFromBuffer(("12345678," + sText + ",98765432109876543").c_str());
    double dGot = 0;
    const std::string sFailure = MessageOf([&] { dGot = record.GetNumber(1); });
    if (sFailure != xqtest::kNoException || !SameDouble(dGot, dExpected)) {
      ++iMismatches;
      ADD_FAILURE() << sText << ": " << Bits(dGot) << " != " << Bits(dExpected) << " " << sFailure;
    }
  }
}

}  // namespace
