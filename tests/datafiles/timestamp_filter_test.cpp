/*
 * Checks XqTimestampFilter in both directions: FilterTimestamp turns a 17-digit timestamp into
 * text according to a format of %-conversions, and UnfilterTimestamp reads such text back into a
 * timestamp. GetDisplayLength gives the buffer size a format needs. Table-driven tests pair
 * formats with expected text, display lengths or exception messages caught through MessageOf, and
 * a round-trip test shows a value, reads the text back and shows it again. Further tests cover the
 * buffer-size check, refused formats that leave the filter empty, ini keys including the older
 * separate settings, cloning of the date and time subclasses, and the default filters used when
 * streaming XqDate and XqTime.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "xqini.h"
#include "xqstring.h"
#include "xqtimestampfilter.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// Builds a timestamp from exactly 17 digits, which the tables read as year (4), month, day, hour,
// minute and second (2 each) and milliseconds (3); for example "20110105150709000" is 15:07:09 on
// 5 January 2011.
XqTimestamp At(const char* sDigits) {
  XqTimestamp t;
  t.SetDigits(0, sDigits, 17);
  return t;
}

// The buffer is exactly the display length plus one for the terminator and is prefilled with '#',
// so a gap the filter left unwritten would show as '#'; the returned copy stops at the first NUL
// the filter wrote.
std::string Show(const char* sFormat, const char* sDigits) {
  XqTimestampFilter filter(sFormat);
  std::string buffer(filter.GetDisplayLength() + 1u, '#');
  filter.FilterTimestamp(buffer.data(), static_cast<uint16_t>(buffer.size()), At(sDigits));
  return buffer.c_str();
}

TEST(TimestampFilter, Formatting) {
  struct Row {
    const char* sFormat;
    const char* sDigits;
    const char* sText;
    // The widest text the format can ever produce, which may exceed the sample: "%m/%d/%y" counts
    // 10 for "1/5/2011" because the month and the day may each take two digits.
    uint16_t usDisplayLength;
  };
  // A width pads numbers on the left, with spaces or with zeros after a 0 flag, and pads names on
  // the right: "%9L" gives "January  " while "%5%" right-aligns the percent sign.
  const Row rows[] = {
      {"%M %d, %y", "20110105000000000", "Jan 5, 2011", 12},
      {"%02m/%02d/%y", "20110105000000000", "01/05/2011", 10},
      {"%m/%d/%y", "20110105150709000", "1/5/2011", 10},
      {"%H:%n:%s", "20110105150709000", "15:7:9", 8},
      {"%h:%02n:%02s %p", "20110105150709000", "3:07:09 PM", 11},
      {"%h:%02n:%02s %p", "20110105000000000", "12:00:00 AM", 11},
      {"%h %P", "20110105120000000", "12 PM", 5},
      {"%h%p", "20110105010000000", "1AM", 4},
      {"%W", "20000101000000000", "Saturday", 9},  // no width, no fill
      {"%w|%L|%M", "20000101000000000", "Sat|January|Jan", 17},
      {"%Y", "20050101000000000", "5", 2},
      {"%02Y", "20050101000000000", "05", 2},
      {"%6y|%06y|%4u|%9L", "00420101000000007", "    42|000042|   7|January  ", 28},
      {"%5M|%5%|%%|", "20110105000000000", "Jan  |    %|%|", 14},
      {"%lh-%zh", "20110105150000000", "3-3", 5},
      {"%%100", "20110105000000000", "%100", 4},
      {"", "20110105000000000", "", 0},
      {"no conversion", "20110105000000000", "no conversion", 13},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sFormat);
    EXPECT_EQ(Show(r.sFormat, r.sDigits), r.sText);
    EXPECT_EQ(XqTimestampFilter(r.sFormat).GetDisplayLength(), r.usDisplayLength);
  }
}

// FilterTimestamp needs room for the display length plus the terminator, so 63 literal characters
// fit a 64-byte buffer exactly, while 64 are refused with a message giving both sizes.
TEST(TimestampFilter, BufferMustHoldTheDisplayLength) {
  char buffer[64];
  const std::string s63(63, 'x'), s64(64, 'x');
  XqTimestampFilter(s63.c_str()).FilterTimestamp(buffer, sizeof buffer, XqTimestamp());
  EXPECT_EQ(std::string(buffer), s63);
  EXPECT_EQ(MessageOf([&] { XqTimestampFilter(s64.c_str()).FilterTimestamp(buffer, sizeof buffer, XqTimestamp()); }),
            "Buffer of 64 too small; needs at least 65");
}

TEST(TimestampFilter, BadFormatsAreRefusedAndLeaveAnEmptyFilter) {
  struct Row {
    std::string sFormat;
    const char* sMessage;
  };
  const Row rows[] = {
      {"%d/%m/%", "Date filter format string cannot end with '%'"},
      {"%d %q", "Unknown conversion type 'q'"},
      {"abc%0", "The conversion \"%0\" has no type character"},
      {"%12", "The conversion \"%12\" has no type character"},
      {"%70000d", "The width of conversion \"%70000d\" is too large"},
      // Widths that add up beyond what a 16-bit buffer size can hold.
      {"%40000d%40000d", "Date filter format string is too long; its display length exceeds 65534"},
      {std::string(65535, 'x'), "Date filter format string is too long; its display length exceeds 65534"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sFormat.substr(0, 20));
    // Each row starts from a working "%y" filter, which shows that a refused SetFormat clears the
    // earlier format and display length instead of keeping them.
    XqTimestampFilter filter("%y");
    EXPECT_EQ(MessageOf([&] { filter.SetFormat(r.sFormat.c_str()); }), r.sMessage);
    EXPECT_STREQ(filter.GetFormat(), "");
    EXPECT_EQ(filter.GetDisplayLength(), 0);
  }
  // The XqDateFilter constructor applies the same format checks as SetFormat.
  EXPECT_EQ(MessageOf([] { XqDateFilter("%q"); }), "Unknown conversion type 'q'");
  // 65534 literal characters are accepted, the limit named in the messages above, while 65535 are
  // refused.
  EXPECT_EQ(XqTimestampFilter(std::string(65534, 'x').c_str()).GetDisplayLength(), 65534);
}

TEST(TimestampFilter, Parsing) {
  struct Row {
    const char* sFormat;
    const char* sText;
    const char* sResult;   // the digits, when sMessage is null
    const char* sMessage;
  };
  // With %h, 12 AM reads as hour 0 and 12 PM as hour 12, and other PM hours gain 12; %Y reads one
  // or two digits as 2000 plus the number and refuses four digits.
  const Row rows[] = {
      {"%M %d, %y", "Jan 5, 2011", "20110105000000000", nullptr},
      {"%h:%02n:%02s %p", "12:00:00 AM", "00010101000000000", nullptr},
      {"%h:%02n:%02s %p", "12:30:00 PM", "00010101123000000", nullptr},
      {"%h:%02n:%02s %p", "3:07:09 pm", "00010101150709000", nullptr},
      {"%h:%02n:%02s %p", "11:59:59 PM", "00010101235959000", nullptr},
      {"%02Y", "05", "20050101000000000", nullptr},
      {"%Y", "5", "20050101000000000", nullptr},
      {"%Y", "2005", nullptr, "\"2005\" gives the year 2005 to a two-digit year conversion, which would read it as 4005"},
      {"%m%d", "123", "00011203000000000", nullptr},  // the month takes 12, the day 3
      {"%m", "13", "00010101000000000", nullptr},     // 1, and the 3 is not examined
      {"%d/%m/%y", "29/02/2012", "20120229000000000", nullptr},
      {"%d/%m/%y", "30/02/2011", nullptr, "String \"30/02/2011\" names a date that does not exist: day 30 of month 2 of year 2011"},
      {"%d/%m/%y", "31/04/2011", nullptr, "String \"31/04/2011\" names a date that does not exist: day 31 of month 4 of year 2011"},
      {"%d/%m/%y", "29/02/2011", nullptr, "String \"29/02/2011\" names a date that does not exist: day 29 of month 2 of year 2011"},
      {"%m/%d", "02/29", "00010229000000000", nullptr},  // 29 February passes without a year
      {"%y/%m/%d", "2011/02/29", "20110229000000000", nullptr},  // and after the year, as the day setter allows
      // An hour of the afternoon read through %H stays as it is; the morning's move.
      {"%H %p", "13 PM", "00010101130000000", nullptr},
      {"%H:%02n %p", "14:05 PM", "00010101140500000", nullptr},
      {"%H %p", "12 PM", "00010101120000000", nullptr},
      {"%H %p", "3 PM", "00010101150000000", nullptr},
      {"%H %p", "0 AM", "00010101000000000", nullptr},
      {"%p %H", "PM 13", "00010101130000000", nullptr},
      {"%H:%h", "20:5", nullptr, "\"5\" gives an hour past 23 (25)"},
      {"%L %d %y", "February 3 1999", "19990203000000000", nullptr},
      {"%W %M %d", "Monday Mar 7", "00010307000000000", nullptr},
      {"%02d.%02m.%y", "05.01.2011", "20110105000000000", nullptr},
      {"%02d.%02m.%y", " 5.01.2011", nullptr, "\" 5.01.2011\" must start with a digit"},
      {"%2d.%2m.%y", " 5. 1.2011", "20110105000000000", nullptr},
      {"%2d.%2m.%y", "5x.01.2011", nullptr, "'x' found at offset 1 of \"5x.01.2011\"; need digit"},
      {"%6u", "000999", "00010101000000999", nullptr},
      {"%6u", "001000", nullptr, "1000 is not a valid millisecond"},
      {"%6u", "999999", nullptr, "The number at the start of \"999999\" is too large"},
      {"%2d%4y", "05201", "02010105000000000", nullptr},  // the year uses what is left
      // The display does not cut a number to its width, so reading takes the
      // digits past it while the number stays within its maximum.
      {"%1d.%1m.%y", "15.11.2020", "20201115000000000", nullptr},
      {"%1d.%1m.%y", "5.1.2020", "20200105000000000", nullptr},
      {"%1m%2d", "1205", "00011205000000000", nullptr},
      {"%1d", "45", "00010104000000000", nullptr},
      // A width of the number's full length ends it, so fields without
      // separators read back.
      {"%y%02m%02d", "20110105", "20110105000000000", nullptr},
      {"%02H%02n%02s", "010509", "00010101010509000", nullptr},
      {"%02d%02m%y", "03122011", "20111203000000000", nullptr},
      {"%02Y%02m%02d", "110105", "20110105000000000", nullptr},
      {"%M %d, %y", "Jan 5 2011", nullptr, "String \"Jan 5 2011\" was not produced by filter \"%M %d, %y\""},
      {"%M %d, %y", "Foo 5, 2011", nullptr, "\"Foo 5, 2011\" does not appear to have a month at the beginning"},
      {"%w %d", "Xyz 5", nullptr, "\"Xyz 5\" does not appear to have a weekday at the beginning"},
      {"%d", "x", nullptr, "\"x\" must start with a digit"},
      {"%d/%2m", "31/13", nullptr, "13 is not a valid month"},
      {"%d %10M", "5 Jan", "00010105000000000", nullptr},  // a name's width stops at the end of the text
      {"%d%P", "5P", "00010105000000000", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.sFormat) + " <- " + r.sText);
    // Every field starts out set, so the results show that fields the format does not name come
    // back as year 1, January 1, midnight, and that a refused string leaves the value untouched.
    XqTimestamp value = At("19991231235959999");
    // MessageOf runs the call and yields the exception's message, or xqtest::kNoException when
    // nothing is thrown.
    const std::string sMessage = MessageOf([&] { XqTimestampFilter(r.sFormat).UnfilterTimestamp(value, r.sText); });
    if (r.sMessage == nullptr) {
      EXPECT_EQ(sMessage, xqtest::kNoException);
      EXPECT_STREQ(value.GetCString(), r.sResult);
    } else {
      EXPECT_EQ(sMessage, r.sMessage);
      EXPECT_STREQ(value.GetCString(), "19991231235959999");  // unchanged
    }
  }
}

// Both an impossible date and text that does not fit the format are thrown as
// XqFilterUninterpretableStringException, while an empty string is accepted and yields
// 00010101000000000.
TEST(TimestampFilter, ParseFailuresAreUninterpretableStrings) {
  XqTimestamp value;
  const XqDateFilter filter("%d/%m/%y");
  EXPECT_THROW(filter.UnfilterTimestamp(value, "30/02/2011"), XqFilterUninterpretableStringException);
  EXPECT_THROW(filter.UnfilterTimestamp(value, "5-1-2011"), XqFilterUninterpretableStringException);
  filter.UnfilterTimestamp(value, "");
  EXPECT_STREQ(value.GetCString(), "00010101000000000");
}

// Comparing the two texts rather than the two timestamps lets formats that drop fields, such as
// "%H %p" or the one-digit widths, still pass, since only what the format shows must survive the
// round trip.
TEST(TimestampFilter, ShownTextsReadBack) {
  const char* formats[] = {"%M %d, %y", "%02d.%02m.%y %H:%02n:%02s.%03u", "%W, %L %d %y", "%h:%02n:%02s %P",
                           "%1d.%1m.%y %1H:%1n", "%1Y/%1m/%1d",   "%H %p",        "%H:%02n %p"};
  const char* values[] = {"20110105150709123", "20000229000000000", "19991231235959999", "00010101120000000"};
  for (const char* sFormat : formats) {
    for (const char* sDigits : values) {
      SCOPED_TRACE(std::string(sFormat) + " " + sDigits);
      XqTimestampFilter filter(sFormat);
      XqTimestamp shown = At(sDigits);
      char buffer[64];
      filter.FilterTimestamp(buffer, sizeof buffer, shown);
      XqTimestamp back = At("19991231235959999");
      // The text is read into a timestamp set to other values, so any field the parse failed to
      // write would show in the second text.
      filter.UnfilterTimestamp(back, buffer);
      char again[64];
      filter.FilterTimestamp(again, sizeof again, back);
      EXPECT_STREQ(again, buffer);
    }
  }
}

TEST(TimestampFilter, IniKeysAndTheOlderSettings) {
  struct Row {
    std::vector<const char*> lines;
    const char* sFormat;
    const char* sMessage;
  };
  // The older keys give the order, the separators, the month form, the zero fill and the year
  // length. For example, "YM" with "----" and "2-Digit" gives "%Y--%02m", with the separator
  // shortened to two dashes. With no keys at all, the format is "%Y/%m/%d".
  const Row rows[] = {
      {{"Date Format String=%d.%m.%y"}, "%d.%m.%y", nullptr},
      {{"Date Format=MDY", "First Separator=/", "Second Separator=-", "Month Format=3-Letter", "Zero Fill=true",
        "Four Digit Year=true"},
       "%M/%02d-%y", nullptr},
      {{}, "%Y/%m/%d", nullptr},
      {{"Date Format=dmy", "Month Format=whole name", "First Separator= ", "Second Separator=, "}, "%d %L, %Y", nullptr},
      {{"Date Format=Y"}, "%Y", nullptr},
      {{"Date Format=YM", "First Separator=----", "Month Format=2-Digit"}, "%Y--%02m", nullptr},
      {{"Date Format=XYZ"}, nullptr, "Unknown date format \"XYZ\""},
      {{"Month Format=Roman"}, nullptr, "Unknown month format \"Roman\""},
  };
  for (const Row& r : rows) {
    XqIniSection section("Field");
    for (const char* sLine : r.lines) section.AddLine(sLine);
    // A default-constructed filter reads the section; for the rows that expect a refusal, only the
    // message is checked.
    XqTimestampFilter filter;
    const std::string sMessage = MessageOf([&] { filter.Read(&section); });
    if (r.sMessage == nullptr) {
      EXPECT_STREQ(filter.GetFormat(), r.sFormat);
    } else {
      EXPECT_EQ(sMessage, r.sMessage);
    }
  }
  // Write stores a single key, the format string under the name "Date Format String", even for a
  // time filter.
  XqTimeFilter time("%H:%n");
  XqIniSection section("Field");
  time.Write(&section);
  ASSERT_EQ(section.GetNumLines(), 1);
  EXPECT_STREQ(section.GetString("Date Format String", ""), "%H:%n");
}

// Clone keeps the subclass: each copy reports its own class name and filter type and keeps the
// format, reachable by casting back to XqTimestampFilter.
TEST(TimestampFilter, DateAndTimeFiltersKeepTheirTypeAndClassWhenCloned) {
  XqDateFilter date("%y");
  XqTimeFilter time("%H");
  std::unique_ptr<XqFilter> d(date.Clone()), t(time.Clone());
  EXPECT_STREQ(d->GetClassnameCString(), "XqDateFilter");
  EXPECT_EQ(d->GetFilterType(), kXqDateFilterType);
  EXPECT_STREQ(t->GetClassnameCString(), "XqTimeFilter");
  EXPECT_EQ(t->GetFilterType(), kXqTimeFilterType);
  EXPECT_STREQ(static_cast<XqTimestampFilter*>(d.get())->GetFormat(), "%y");
}

TEST(DefaultFilters, PrintAndParseDatesAndTimes) {
  // The defaults are a date format with a three-letter month and a 12-hour time format with
  // zero-filled minutes and seconds; the date default reports the plain timestamp filter type.
  EXPECT_STREQ(XqDate::GetDefaultFilter().GetFormat(), "%M %d, %y");
  EXPECT_STREQ(XqTime::GetDefaultFilter().GetFormat(), "%h:%02n:%02s %p");
  EXPECT_EQ(XqDate::GetDefaultFilter().GetFilterType(), kXqTimestampFilterType);
  XqString s;
  s << XqDate() << " " << XqTime();
  // Default-constructed values print as year 1, January 1 and midnight as 12 AM.
  EXPECT_STREQ(s.GetCString(), "Jan 1, 1 12:00:00 AM");
  XqTime t;
  t.SetTime("3:07:09 PM");
  s.Clear();
  s << XqDate(At("20110105000000000")) << " " << t;
  EXPECT_STREQ(s.GetCString(), "Jan 5, 2011 3:07:09 PM");
  const XqTimestampFilter own("%H.%n");
  // SetTime takes an optional filter; here "%H.%n" reads "8.15" as hour 8 and minute 15 on the
  // base date.
  t.SetTime("8.15", &own);
  EXPECT_STREQ(t.GetTimestamp().GetCString(), "00010101081500000");
  // The hour 25 cannot pass the default format, and the parse failure reaches the caller of
  // SetTime as an XqException.
  EXPECT_THROW(t.SetTime("25:00:00 AM"), XqException);
}

}  // namespace
