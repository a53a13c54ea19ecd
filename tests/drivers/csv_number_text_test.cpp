// The text a number put into a comma-separated field gets: files written
// before must stay byte for byte what they were, so every double, in every
// field length, gets the standard conversion's text (the shortest that reads
// back, or the field's length less one significant digits in the general
// form).
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "csvfile.h"

namespace {

// Builds the expected field text from `std::to_chars`. A precision of length less one, from 1 to
// 16, picks the general form with that many significant digits. Any other precision picks the
// shortest text that reads back. For example, length 5 gives precision 4, so 3.14159 becomes
// "3.142".
std::string Standard(double d, int16_t sLength) {
  char buffer[64];
  // Lengths 0 and 1 give precisions -1 and 0, and lengths from 18 give 17 or more; all of these
  // fall to the shortest form.
  const int iPrecision = sLength - 1;
  const std::to_chars_result r =
      iPrecision >= 1 && iPrecision < 17
          ? std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, iPrecision)
          : std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, r.ptr);
}

// Puts each value into fields of every length from 0 to 20 and 30.
void ExpectStandardTexts(const std::vector<double>& values) {
  CSVFileDescriptor descriptor(',', '"', "%m/%d/%y", "%H:%n:%s");
  vecXqFieldVector fields;
  std::vector<int16_t> lengths;
  // Lengths 0 to 20 cover both sides of each switch: 2 to 17 use the general form, and the rest
  // use the shortest.
  for (int16_t s = 0; s <= 20; ++s) lengths.push_back(s);
  lengths.push_back(30);
  for (size_t i = 0; i < lengths.size(); ++i)
    fields.push_back(new CSVField(("f" + std::to_string(i)).c_str(), static_cast<uint16_t>(i), 'N', lengths[i], 0, 0));
  // The column maps are set up after every field is pushed and before a record is built on them.
  descriptor.SetupSwapVectors(fields);
  CSVRecord record(&descriptor, &fields, nullptr);
  int iFailures = 0;
  for (double d : values)
    for (size_t i = 0; i < lengths.size() && iFailures < 20; ++i) {
      record.PutNumber(static_cast<uint16_t>(i), d);
      const std::string sExpected = Standard(d, lengths[i]);
      if (record.GetText(static_cast<uint16_t>(i)) == sExpected) continue;
      ++iFailures;
      ADD_FAILURE() << "length " << lengths[i] << ": " << sExpected << " was written as "
                    << record.GetText(static_cast<uint16_t>(i));
    }
}

// The values sit where texts change: signed zeros, subnormals, the smallest normal, the extremes,
// powers of ten near the switch to exponent form, integers near 2^52 and 2^53, NaNs and
// infinities.
TEST(CSVNumberText, AwkwardValuesGetTheStandardText) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  ExpectStandardTexts({0.0,
                       -0.0,
                       1.0,
                       -1.0,
                       0.1,
                       1.0 / 3.0,
                       0.5,
                       -2.5,
                       1e-5,
                       1e-300,
                       -1e-300,
                       5e-324,
                       2.2250738585072014e-308,
                       std::numeric_limits<double>::max(),
                       std::numeric_limits<double>::lowest(),
                       1e15,
                       1e16,
                       1e21,
                       -1e21,
                       1e22,
                       123456789012345678.0,
                       4503599627370496.0,
                       4503599627370497.0,
                       9007199254740991.0,
                       -9007199254740991.0,
                       9007199254740992.0,
                       9007199254740994.0,
                       10000.0,
                       100000.0,
                       -100000.0,
                       120000.0,
                       1200000.0,
                       123000000.0,
                       99999.0,
                       2147483647.0,
                       -2147483648.0,
                       kNan,
                       -kNan,
                       kInf,
                       -kInf});
  // The forms that need no general conversion still give its text.
  CSVFileDescriptor descriptor(',', '"', "%m/%d/%y", "%H:%n:%s");
  vecXqFieldVector fields;
  fields.push_back(new CSVField("f", 0, 'N', 30, 0, 0));
  descriptor.SetupSwapVectors(fields);
  CSVRecord record(&descriptor, &fields, nullptr);
  // Length 30 takes the shortest form, and a tie keeps fixed notation. "1200000" and "1.2e+06"
  // both have 7 characters, so fixed wins. "12000000" has 8, so "1.2e+07" wins.
  const std::pair<double, const char*> texts[] = {
      {100000.0, "1e+05"}, {10000.0, "10000"}, {-0.0, "-0"}, {1e21, "1e+21"}, {1200000.0, "1200000"}, {12000000.0, "1.2e+07"},
  };
  for (const auto& [d, sText] : texts) {
    record.PutNumber(0, d);
    EXPECT_EQ(std::string(record.GetText(0)), sText);
  }
}

// The generator has a fixed seed, so every run checks the same values.
TEST(CSVNumberText, GeneratedValuesGetTheStandardText) {
  // Integers of every size, with runs of trailing zeros, and doubles of any bits.
  std::mt19937_64 random(20261215);
  std::vector<double> values;
  for (int i = 0; i < 4000; ++i) {
    // The shift is 11 to 63 bits, leaving at most 53 significant bits, so each integer converts to
    // a double exactly.
    int64_t n = static_cast<int64_t>(random() >> (11 + random() % 53));
    if (random() & 1) n = -n;
    double d = static_cast<double>(n);
    values.push_back(d);
    // Up to 11 multiplications by ten add runs of trailing zeros; larger results may no longer be
    // exact.
    for (int z = static_cast<int>(random() % 12); z > 0; --z) d *= 10;
    values.push_back(d);
    const uint64_t bits = random();
    double any;
    // Any 64-bit pattern is used, so NaNs, infinities and subnormals occur too.
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
    values.push_back(std::floor(any));
  }
  // Each k from 1 to 50 is scaled by every power of ten from 1 to 1e17, in both signs.
  for (int64_t k = 1; k <= 50; ++k)
    for (double p = 1; p <= 1e17; p *= 10) {
      values.push_back(static_cast<double>(k) * p);
      values.push_back(-static_cast<double>(k) * p);
    }
  ExpectStandardTexts(values);
}

}  // namespace
