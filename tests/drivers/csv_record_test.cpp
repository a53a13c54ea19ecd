// CSV records without a file: value conversions, puts, line writing and
// reading, and the descriptor's column maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "csvfile.h"
#include "xqblob.h"
#include "xqini.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// A descriptor and fields of the given types and lengths, columns = numbers.
struct Layout {
  explicit Layout(std::vector<std::pair<char, int16_t>> defs, char cGroup = '"')
      : descriptor(',', cGroup, "%m/%d/%y", "%H:%n:%s") {
    uint16_t n = 0;
    for (auto [cType, sLength] : defs) {
      fields.push_back(new CSVField(("f" + std::to_string(n)).c_str(), n, cType, sLength, 0, 0));
      ++n;
    }
    descriptor.SetupSwapVectors(fields);
  }
  std::unique_ptr<CSVRecord> Record() { return std::make_unique<CSVRecord>(&descriptor, &fields, nullptr); }

  CSVFileDescriptor descriptor;
  vecXqFieldVector fields;
};

std::string Line(const CSVRecord& r) {
  std::string s;
  r.BuildLine(s);
  return s;
}

TEST(CSVRecordConvert, TextToValues) {
  // Each text is put into a field of length 30 and read back with one get;
  // the result is the value printed, or the failure's message.
  struct Case {
    const char* sOp;
    const char* sText;
    const char* sExpected;
  } cases[] = {
      {"long", "0x1A", "26"},
      {"long", "-0x10", "-16"},
      {"long", "0X1F", "\"0X1F\" is not a valid LONG"},
      {"long", "010", "10"},
      {"long", " 12", "12"},
      {"long", "12 ", "\"12 \" is not a valid LONG"},
      {"long", "99999999999", "2147483647"},
      {"long", "-99999999999", "-2147483648"},
      {"long", "", "0"},
      {"ulong", "010", "8"},
      {"ulong", "-1", "4294967295"},
      {"ulong", "0x1F", "31"},
      {"ulong", "4294967296", "4294967295"},
      {"ulong", "08", "\"08\" is not a valid UNSIGNED LONG"},
      {"short", "-32768", "-32768"},
      {"short", "32768", "32768 does not fit in a SHORT"},
      {"ushort", "65535", "65535"},
      {"ushort", "70000", "70000 does not fit in a SHORT"},
      {"number", "1e-5", "1e-05"},
      {"number", "-.5", "-0.5"},
      {"number", "\t2", "2"},
      {"number", "", "0"},
      {"number", "1.5 ", "\"1.5 \" is not a valid DOUBLE"},
      {"number", "12a", "\"12a\" is not a valid DOUBLE"},
      {"bool", "true", "1"},
      {"bool", "y", "1"},
      {"bool", "1", "1"},
      {"bool", "0", "0"},
      {"bool", "", "0"},
  };
  Layout layout({{'A', 30}});
  auto r = layout.Record();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sOp) + " of \"" + c.sText + "\"");
    r->PutAlpha(0, c.sText);
    std::string sResult;
    try {
      const std::string op = c.sOp;
      char buffer[64];
      if (op == "long") sResult = std::to_string(r->GetLong(0));
      if (op == "ulong") sResult = std::to_string(r->GetUnsignedLong(0));
      if (op == "short") sResult = std::to_string(r->GetShort(0));
      if (op == "ushort") sResult = std::to_string(r->GetUnsignedShort(0));
      if (op == "bool") sResult = r->GetBoolean(0) ? "1" : "0";
      if (op == "number") {
        std::snprintf(buffer, sizeof buffer, "%g", r->GetNumber(0));
        sResult = buffer;
      }
    } catch (XqException& e) {
      sResult = e.GetErrorMessage();
      EXPECT_STREQ(e.GetClassName(), "CSVRecord");
    }
    EXPECT_EQ(sResult, c.sExpected);
  }
}

TEST(CSVRecordConvert, NumbersAreReadInTheCLocale) {
  if (!std::setlocale(LC_NUMERIC, "de_DE.utf8")) GTEST_SKIP() << "no comma-decimal locale";
  Layout layout({{'N', 30}});
  auto r = layout.Record();
  r->PutAlpha(0, "2.5");
  EXPECT_EQ(r->GetNumber(0), 2.5);
  r->PutNumber(0, 0.25);
  EXPECT_EQ(r->GetText(0), "0.25");
  std::setlocale(LC_NUMERIC, "C");
}

TEST(CSVRecordConvert, ValuesLongerThanTheirFieldStayWhole) {
  // A token wider than its field is never cut into another number, and is
  // written back as it was read.
  Layout layout({{'N', 30}, {'A', 5}});
  auto r = layout.Record();
  const std::string sWide = "123456789012345678901234567890123";  // 33 digits
  r->ReadFromBuffer((sWide + ",abcdefgh").c_str());
  EXPECT_EQ(r->GetNumber(0), 123456789012345678901234567890123.0);
  EXPECT_EQ(Line(*r), sWide + ",abcdefgh");
  char sAlpha[4];
  EXPECT_STREQ(r->GetAlpha(1, sAlpha, sizeof sAlpha, false), "abc");
}

TEST(CSVRecordConvert, NumbersReadFromALineAreTheStandardConversion) {
  // Values read from a line take a quicker path for plain decimals; every
  // value must convert to exactly what the standard conversion gives, and
  // what it refuses stays refused.
  const char* const texts[] = {"0", "-0", "7", "20035", "1975", "1234567", "12345678", "123456789", "0.1",
                               "123.4567", "-0.000123", "0.168907", "999.99999999", "12345678.12345678",
                               "9007199254740992", "9007199254740993", "1234567890123456789", "12345678901234567890",
                               "0.0000000000000000000001", "0.00000000000000000000001", "4.9406564584124654",
                               "-4.1234567890123457", "1.", ".5", "1e5", "007.50", "1.5x", "1-2", "--1", "1..2", "-",
                               "1,5"};
  Layout layout({{'N', 30}, {'N', 30}});
  auto r = layout.Record();
  for (const char* sText : texts) {
    SCOPED_TRACE(sText);
    // Quoted so that a comma stays in the value; the next value follows.
    r->ReadFromBuffer(("\"" + std::string(sText) + "\",5").c_str());
    char* pEnd = nullptr;
    const double dExpected = std::strtod(sText, &pEnd);
    const std::string sGot = MessageOf([&] {
      const double d = r->GetNumber(0);
      EXPECT_EQ(std::memcmp(&d, &dExpected, sizeof d), 0) << d << " != " << dExpected;
    });
    if (*pEnd == '\0' && pEnd != sText)
      EXPECT_EQ(sGot, xqtest::kNoException);
    else
      EXPECT_NE(sGot.find("is not a valid DOUBLE"), std::string::npos) << sGot;
    EXPECT_EQ(r->GetNumber(1), 5.0);
  }
}

TEST(CSVRecordPut, TextsAndLimits) {
  struct Case {
    int16_t sLength;
    std::function<void(CSVRecord&)> put;
    const char* sText;     // what the field holds afterwards
    const char* sFailure;  // nullptr: no failure
  } cases[] = {
      {5, [](CSVRecord& r) { r.PutLong(0, 12345); }, "12345", nullptr},
      {4, [](CSVRecord& r) { r.PutLong(0, 12345); }, "1234", "Unable to fit long into field of size 4"},
      {1, [](CSVRecord& r) { r.PutLong(0, -5); }, "-", "Unable to fit long into field of size 1"},
      {11, [](CSVRecord& r) { r.PutLong(0, INT32_MIN); }, "-2147483648", nullptr},
      {10, [](CSVRecord& r) { r.PutUnsignedLong(0, 4294967295u); }, "4294967295", nullptr},
      {6, [](CSVRecord& r) { r.PutShort(0, -32768); }, "-32768", nullptr},
      {4, [](CSVRecord& r) { r.PutUnsignedShort(0, 65535); }, "6553", "Unable to fit unsigned short into field of size 4"},
      {5, [](CSVRecord& r) { r.PutBoolean(0, false); }, "0", nullptr},
      {3, [](CSVRecord& r) { r.PutAlpha(0, "abcdef"); }, "abc", nullptr},
      {30, [](CSVRecord& r) { r.PutNumber(0, 0.1); }, "0.1", nullptr},
      {5, [](CSVRecord& r) { r.PutNumber(0, 3.14159); }, "3.142", nullptr},
      // Wider than the field: kept whole rather than cut into another number.
      {5, [](CSVRecord& r) { r.PutNumber(0, -1.5e-300); }, "-1.5e-300", nullptr},
      {8, [](CSVRecord& r) { r.PutBinary(0, "\x0f\xa0\x01"); }, "0x0FA001", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sText);
    Layout layout({{'A', c.sLength}});
    auto r = layout.Record();
    r->PutAlpha(0, "true");
    std::string sFailure = "(no failure)";
    try {
      c.put(*r);
    } catch (XqException& e) {
      sFailure = e.GetErrorMessage();
    }
    EXPECT_EQ(sFailure, c.sFailure ? c.sFailure : "(no failure)");
    EXPECT_EQ(r->GetText(0), c.sText);
  }
}

TEST(CSVRecordPut, NumbersReadBackExactly) {
  Layout layout({{'N', 30}});
  auto r = layout.Record();
  for (double d : {1.0 / 3.0, -2.2250738585072014e-308, 1.7976931348623157e308, 123456789.125, -0.0}) {
    r->PutNumber(0, d);
    EXPECT_EQ(r->GetNumber(0), d) << r->GetText(0);
  }
}

TEST(CSVRecordBinary, DigitsAndFailures) {
  Layout layout({{'Y', 8}});
  auto r = layout.Record();
  unsigned char out[8];
  struct Case {
    const char* sText;
    const char* sFailure;
  } cases[] = {
      {"0x1", "\"0x1\" has an odd number of digits"},
      {"0xG1", "Illegal hex digit 'G' in \"0xG1\""},
      {"0x1G", "Illegal hex digit 'G' in \"0x1G\""},
      {"1x00", "\"1x00\" is not valid BINARY data; does not begin with \"0x\""},
  };
  for (const Case& c : cases) {
    r->PutAlpha(0, c.sText);
    EXPECT_EQ(MessageOf([&] { r->GetBinary(0, out); }), c.sFailure);
  }
  r->PutAlpha(0, "0xff");  // fewer pairs than the field holds: the rest is 0
  std::memset(out, 0x55, sizeof out);
  r->GetBinary(0, out);
  EXPECT_EQ(out[0], 0xff);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
}

TEST(CSVRecordDates, RoundTripAndRefusals) {
  Layout layout({{'D', 10}, {'@', 17}});
  auto r = layout.Record();
  XqDate date;
  date.GetTimestamp().SetYear(2024);
  date.GetTimestamp().SetMonth(2);
  date.GetTimestamp().SetDay(29);
  r->PutDate(0, date);
  EXPECT_EQ(r->GetText(0), "2/29/2024");
  XqDate back;
  r->GetDate(0, back);
  EXPECT_EQ(back.GetTimestamp(), date.GetTimestamp());
  XqTimestamp ts;
  try {
    r->GetTimestamp(1, ts);
    FAIL();
  } catch (XqNotImplementedError& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "TIMESTAMP fields not supported by CSVFile");
  }
}

TEST(CSVRecordLine, WriterQuotesWhatTheReaderWouldChange) {
  // Each value is written, read back from the line, and must come back the same.
  struct Case {
    const char* sValue;
    const char* sWritten;
  } cases[] = {
      {"plain", "plain"},
      {"x,y", "\"x,y\""},
      {"a\"b", "\"a\"\"b\""},
      {"12\"", "\"12\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"  lead", "\"  lead\""},
      {"trail  ", "trail  "},
      {"", ""},
  };
  Layout layout({{'A', 30}, {'A', 30}});
  auto r = layout.Record();
  auto back = layout.Record();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sValue);
    r->PutAlpha(0, c.sValue);
    r->PutAlpha(1, "z");
    EXPECT_EQ(Line(*r), std::string(c.sWritten) + ",z");
    back->ReadFromBuffer(Line(*r).c_str());
    EXPECT_EQ(back->GetText(0), c.sValue);
    EXPECT_EQ(back->GetText(1), "z");
  }
}

TEST(CSVRecordLine, TokensAgainstFields) {
  Layout layout({{'A', 10}, {'A', 10}, {'N', 10}});
  auto r = layout.Record();
  r->ReadFromBuffer("a");  // fewer tokens: the rest is blank
  EXPECT_TRUE(r->GetIsBlank(1));
  EXPECT_EQ(r->GetNumber(2), 0.0);
  EXPECT_EQ(r->GetLong(2), 0);
  EXPECT_FALSE(r->GetBoolean(2));
  r->ReadFromBuffer("a,b,3,extra,\"x,y\"");  // more tokens: kept and written back
  EXPECT_EQ(r->GetNumber(2), 3.0);
  EXPECT_EQ(Line(*r), "a,b,3,extra,\"x,y\"");
  r->Clear();
  EXPECT_EQ(Line(*r), ",,");

  Layout single({{'A', 10}});
  auto one = single.Record();
  EXPECT_EQ(Line(*one), "\"\"");  // an empty line would be no record at the end of a file
  EXPECT_EQ(MessageOf([&] { r->GetText(3); }), "Index 3 out of range; array is from 0 to 2");
  EXPECT_EQ(MessageOf([&] { r->ReadFromBuffer("\"open"); }),
            "A group token has no end delimeter.\nCannot retrieve token as specified.\nPlease correct.\n\n");
}

TEST(CSVRecordLine, PutValuesAndLineValuesTakeTurns) {
  // A put gives a field its own text until the next line is read; each read
  // takes every field from the new line, also after a longer one.
  Layout layout({{'N', 20}, {'N', 20}, {'A', 20}});
  auto r = layout.Record();
  r->ReadFromBuffer("1.5,-2,x");
  r->PutNumber(1, 7.25);
  r->PutAlpha(2, "");
  EXPECT_EQ(r->GetNumber(0), 1.5);
  EXPECT_EQ(r->GetNumber(1), 7.25);
  EXPECT_TRUE(r->GetIsBlank(2));
  EXPECT_EQ(Line(*r), "1.5,7.25,");
  r->ReadFromBuffer("3,,12345678901234567890.5");
  EXPECT_EQ(r->GetNumber(1), 0.0);
  EXPECT_EQ(r->GetNumber(2), 12345678901234567890.5);
  r->PutBlank(0);
  EXPECT_EQ(r->GetNumber(0), 0.0);
  r->ReadFromBuffer("4");
  EXPECT_EQ(r->GetNumber(0), 4.0);
  EXPECT_TRUE(r->GetIsBlank(1));
  EXPECT_TRUE(r->GetIsBlank(2));
  r->Clear();
  EXPECT_EQ(r->GetNumber(0), 0.0);
  EXPECT_EQ(Line(*r), ",,");
}

TEST(CSVRecordLine, RecordSplitsAsTheTokenizer) {
  // The record takes a line apart in place (a line without group characters
  // by a faster path); both must give the tokenizer's values.
  const char* lines[] = {"a,b,c", " a , b ,c ", "a,,b,", "", ",", "\"x,y\",z", "\"a\"\"b\" tail,c", " \"q\"x,  ",
                         "a  b   c", "\ta\t\tb", "1.5,-2,3e4", "\"\"", "a\rb,c"};
  for (char d : {',', ' ', '\t', ';'}) {
    CSVFileDescriptor descriptor(d, '"', "%m/%d/%y", "%H:%n:%s");
    vecXqFieldVector fields;
    for (uint16_t i = 0; i < 6; ++i) fields.push_back(new CSVField(("f" + std::to_string(i)).c_str(), i, 'A', 30, 0, 0));
    descriptor.SetupSwapVectors(fields);
    CSVRecord record(&descriptor, &fields, nullptr);
    for (const char* sLine : lines) {
      SCOPED_TRACE(std::string("delimiter ") + std::to_string(d) + ": " + sLine);
      std::vector<std::string> tokens;
      const uint32_t n = CSVTokenizer::Split(sLine, std::strlen(sLine), d, '"', tokens);
      record.ReadFromText(sLine, std::strlen(sLine));
      for (uint16_t i = 0; i < 6; ++i) EXPECT_EQ(record.GetText(i), i < n ? tokens[i] : "") << i;
    }
  }
}

TEST(CSVLineScanner, BlocksEndLinesAsSingleSteps) {
  // The block scan skips whole stretches; fed in blocks of any size it must
  // end the same lines as stepping byte by byte.
  std::mt19937 rng(17);
  const char alphabet[] = {'a', '1', ',', '"', '\r', '\n', ' ', '\n', 'x'};
  for (int iRound = 0; iRound < 300; ++iRound) {
    std::string sText;
    // Every other round long stretches without group characters, which the
    // scan takes many bytes at a time.
    const bool bLong = iRound % 2 == 1;
    const size_t n = rng() % (bLong ? 3000 : 400);
    for (size_t i = 0; i < n; ++i)
      sText.push_back(bLong && rng() % 50 != 0 ? "a1,\n\r x"[rng() % 7] : alphabet[rng() % sizeof alphabet]);
    if (iRound % 3 == 0) sText.insert(0, "h,h\r\n");  // the first line clean, the rest by stretches
    CSVLineScanner stepped(',', '"');
    std::vector<uint64_t> steppedStarts{0};
    for (size_t i = 0; i < sText.size(); ++i)
      if (stepped.Step(sText[i])) steppedStarts.push_back(i + 1);
    CSVLineScanner fed(',', '"');
    std::vector<uint64_t> fedStarts{0};
    for (size_t i = 0; i < sText.size();) {
      const size_t ulBlock = std::min<size_t>(sText.size() - i, 1 + rng() % (bLong ? 1024 : 64));
      EXPECT_TRUE(fed.Feed(sText.data() + i, ulBlock, i, fedStarts));
      i += ulBlock;
    }
    SCOPED_TRACE(sText);
    EXPECT_EQ(fedStarts, steppedStarts);
    EXPECT_EQ(fed.GetLastContentLine(), stepped.GetLastContentLine());
    EXPECT_EQ(fed.InGroup(), stepped.InGroup());
    EXPECT_EQ(fed.LoneReturnOnFirstLine(), stepped.LoneReturnOnFirstLine());
  }
}

TEST(CSVRecordLine, StreamLinesEndOutsideGroups) {
  // A line feed inside a group belongs to the record on a stream too; what
  // WriteRecord writes, ReadRecord reads back.
  Layout layout({{'A', 10}, {'A', 10}});
  auto r = layout.Record();
  XqBlob in;
  const std::string sText = "\"a\nb\",c\r\nd,\"e\"\"\"\n";
  in.SetBlob(sText.data(), static_cast<uint32_t>(sText.size()));
  r->ReadRecord(in);
  EXPECT_EQ(r->GetText(0), "a\nb");
  EXPECT_EQ(r->GetText(1), "c");
  XqBlob out;
  r->WriteRecord(out);
  EXPECT_EQ(std::string(static_cast<const char*>(out.GetData()), out.GetSize()), "\"a\nb\",c\r\n");
  r->ReadRecord(in);
  EXPECT_EQ(r->GetText(0), "d");
  EXPECT_EQ(r->GetText(1), "e\"");
}

TEST(CSVRecordLine, FixedBufferLimit) {
  Layout layout({{'A', 3000}});
  auto r = layout.Record();
  std::vector<char> buffer(CSVRecord::kLineBufferSize);
  r->PutAlpha(0, std::string(2047, 'x').c_str());
  r->WriteToBuffer(buffer.data());
  EXPECT_EQ(std::strlen(buffer.data()), 2047u);
  r->PutAlpha(0, std::string(2048, 'x').c_str());
  EXPECT_EQ(MessageOf([&] { r->WriteToBuffer(buffer.data()); }), "Overflow; CSVRecord wrote past the end of the buffer");
}

TEST(CSVRecordLine, WithoutGroupCharacter) {
  Layout layout({{'A', 10}, {'A', 10}}, '\0');
  auto r = layout.Record();
  r->ReadFromBuffer("\"a,b\"");  // the quote is an ordinary character
  EXPECT_EQ(r->GetText(0), "\"a");
  EXPECT_EQ(r->GetText(1), "b\"");
  r->PutAlpha(0, "x,y");
  EXPECT_NE(MessageOf([&] { Line(*r); }).find("needs a group character"), std::string::npos);
}

TEST(CSVDescriptor, ColumnMapsAndStructureKeys) {
  // A field whose column differs from its number keeps "WhichToken".
  XqIniFile structure;
  CSVField moved("b", 1, 'A', 5, 0, 0);
  moved.SetWhichToken(3);
  moved.Write(*structure.GetSection("Field2"), nullptr);
  CSVField plain("a", 0, 'A', 5, 0, 0);
  plain.Write(*structure.GetSection("Field1"), nullptr);
  EXPECT_EQ(structure.GetSection("Field1")->FindKey("WhichToken"), -1);
  CSVField readBack;
  readBack.Read(1, *structure.GetSection("Field2"), nullptr);
  EXPECT_EQ(readBack.GetWhichToken(), 3);
  std::unique_ptr<XqField> clone(readBack.Clone());
  EXPECT_EQ(dynamic_cast<CSVField&>(*clone).GetWhichToken(), 3);

  CSVFileDescriptor descriptor(',', '"', "%m/%d/%y", "%H:%n:%s");
  vecXqFieldVector fields;
  fields.push_back(new CSVField("a", 0, 'A', 5, 0, 0));
  fields.push_back(new CSVField("b", 1, 'A', 5, 0, 0));
  dynamic_cast<CSVField*>(fields.back())->SetWhichToken(0);
  EXPECT_EQ(MessageOf([&] { descriptor.SetupSwapVectors(fields); }), "Fields \"a\" and \"b\" both read column 0");
  dynamic_cast<CSVField*>(fields.front())->SetWhichToken(1);
  descriptor.SetupSwapVectors(fields);
  CSVRecord r(&descriptor, &fields, nullptr);
  r.ReadFromBuffer("first,second");
  EXPECT_EQ(r.GetText(0), "second");
  EXPECT_EQ(Line(r), "first,second");
  fields.push_back(new XqField("c", 2, 'A', 5, 0, 0));
  EXPECT_EQ(MessageOf([&] { descriptor.SetupSwapVectors(fields); }), "CSV files require CSV fields");
}

}  // namespace
