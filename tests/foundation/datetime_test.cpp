/*
 * Tests the calendar timestamp held as 17 digits (year, month, day, hour, minute, second,
 * milliseconds). It covers day numbers counted from 1 January of year 1, the weekday, setter
 * limits with their exception messages, additions that carry across fields, and digit-string
 * input. Make sets the fields in order from year to millisecond, so each day is checked against
 * the month already set. MessageOf from the test support runs a call and returns the thrown
 * message for comparison. The date and time wrappers are checked only for cloning their own class
 * around a timestamp.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "xqdatetime.h"
#include "xqtestsupport.h"

namespace {

// A default value starts at 00010101000000000; the time arguments default to 0, so a date alone
// gives midnight.
XqTimestamp Make(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
                 uint16_t ms = 0) {
  XqTimestamp t;
  t.SetYear(y);
  t.SetMonth(mo);
  t.SetDay(d);
  t.SetHour(h);
  t.SetMinute(mi);
  t.SetSecond(s);
  t.SetMilliseconds(ms);
  return t;
}

using xqtest::MessageOf;

// The clone must not share storage with its source: setting the year of t afterwards leaves the
// clone at the initial value.
TEST(Timestamp, NewValueIsFirstDayOfYearOneAndCopiesAreIndependent) {
  XqTimestamp t;
  EXPECT_STREQ(t.GetCString(), "00010101000000000");
  XqTimestamp* pClone = t.Clone();
  t.SetYear(2011);
  EXPECT_STREQ(pClone->GetCString(), "00010101000000000");
  delete pClone;
}

// Each row is checked both ways: the date gives the day number, and that number set on a fresh
// value gives the date back. 1 January of year 1 is day 1, so 31 December of year 1 is 365 and
// year 2 starts at 366.
TEST(Timestamp, DayNumbersOfKnownDates) {
  struct Row {
    uint16_t y, m, d;
    uint32_t n;
  };
  const Row rows[] = {{1, 1, 1, 1}, {2000, 1, 1, 730120}, {1, 12, 31, 365}, {2, 1, 1, 366}, {9999, 12, 31, 3652059}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(Make(r.y, r.m, r.d).GetJulianDayFromCalendarStart(), r.n);
    XqTimestamp t;
    t.SetJulianDayFromCalendarStart(r.n);
    EXPECT_EQ(t.GetYear(), r.y);
    EXPECT_EQ(t.GetMonth(), r.m);
    EXPECT_EQ(t.GetDay(), r.d);
  }
  // Century and 400-year boundaries follow each other directly.
  EXPECT_EQ(Make(1900, 3, 1).GetJulianDayFromCalendarStart(), Make(1900, 2, 28).GetJulianDayFromCalendarStart() + 1);
  // 2000 is divisible by 400 and so has a 29 February; 1900 is a century year without one, so 1
  // March follows 28 February directly.
  EXPECT_EQ(Make(2000, 3, 1).GetJulianDayFromCalendarStart(), Make(2000, 2, 29).GetJulianDayFromCalendarStart() + 1);
  // Year 400 closes the first 400-year cycle, and day numbering must run straight on into year
  // 401.
  EXPECT_EQ(Make(401, 1, 1).GetJulianDayFromCalendarStart(), Make(400, 12, 31).GetJulianDayFromCalendarStart() + 1);
}

// Day numbers come back from their own dates, and the dates run through each
// month without gaps. The calendar repeats every 400 years (146097 days), so
// the first two cycles and the last cycle cover every case.
TEST(Timestamp, DayNumberConversionIsExactInverse) {
  // Days in one 400-year Gregorian cycle: 400 * 365 plus 97 leap days.
  const uint32_t kCycle = 146097;
  // The first 800 years from day 1, and the last cycle up to and including kMaxDayNumber.
  const uint32_t ranges[][2] = {{1, 2 * kCycle}, {XqTimestamp::kMaxDayNumber - kCycle, XqTimestamp::kMaxDayNumber}};
  for (const auto& range : ranges) {
    XqTimestamp t;
    uint16_t usPrevDay = 31, usPrevMonth = 12, usPrevWeekday = 0;  // 31 December of year 0, a Sunday
    // A range that starts after day 1 takes its predecessor from the conversion itself, so its
    // first day is compared against a real previous day.
    if (range[0] > 1) {
      t.SetJulianDayFromCalendarStart(range[0] - 1);
      usPrevDay = t.GetDay();
      usPrevMonth = t.GetMonth();
      usPrevWeekday = t.GetDayOfWeek();
    }
    for (uint32_t n = range[0]; n <= range[1]; ++n) {
      t.SetJulianDayFromCalendarStart(n);
      ASSERT_EQ(t.GetJulianDayFromCalendarStart(), n);
      // When the current month is January, the previous day lay in December of the year before,
      // hence the year minus one.
      const uint16_t usPrevMonthLength =
          XqTimestamp::GetDaysInMonth(t.GetYear() - (t.GetMonth() == 1 ? 1 : 0), usPrevMonth);
      const bool bNextDay = t.GetMonth() == usPrevMonth && t.GetDay() == usPrevDay + 1;
      // A month change needs day 1 after the last day of the previous month; %12 + 1 wraps
      // December to January, e.g. 12 % 12 + 1 = 1.
      const bool bNextMonth = t.GetDay() == 1 && usPrevDay == usPrevMonthLength && t.GetMonth() == usPrevMonth % 12 + 1;
      ASSERT_TRUE(bNextDay || bNextMonth) << t.GetCString();
      // Weekdays run 0 to 6 with Sunday as 0, so Saturday (6) is followed by 0.
      ASSERT_EQ(t.GetDayOfWeek(), (usPrevWeekday + 1) % 7) << t.GetCString();
      usPrevDay = t.GetDay();
      usPrevMonth = t.GetMonth();
      usPrevWeekday = t.GetDayOfWeek();
    }
  }
}

// Day 0 is a Sunday, so day 1 (1 January of year 1) is a Monday (1). 1 January 2000 is a Saturday
// (6).
TEST(Timestamp, DayOfWeek) {
  EXPECT_EQ(Make(2000, 1, 1).GetDayOfWeek(), 6);
  EXPECT_EQ(Make(1, 1, 1).GetDayOfWeek(), 1);
  EXPECT_EQ(Make(2011, 1, 5).GetDayOfWeek(), 3);
}

// Both bounds are refused with the range in the message, and the value keeps its earlier date.
TEST(Timestamp, DayNumbersOutsideTheCalendarAreRefused) {
  XqTimestamp t = Make(2011, 1, 5);
  EXPECT_EQ(MessageOf([&] { t.SetJulianDayFromCalendarStart(0); }), "Day number 0 is out of range [1, 3652059]");
  EXPECT_EQ(MessageOf([&] { t.SetJulianDayFromCalendarStart(3652060); }), "Day number 3652060 is out of range [1, 3652059]");
  EXPECT_STREQ(t.GetCString(), "20110105000000000");
}

// Each row runs on a fresh value at 00010101000000000. A null sMessage means no throw is allowed;
// otherwise the message must match exactly. Second 60 is accepted only at 23:59, as a leap second.
// Day 29 of February is accepted even though the default year 1 is not a leap year. 40000 still
// fits in uint16_t, so it reaches the year check.
TEST(Timestamp, SetterLimitsAndMessages) {
  struct Row {
    const char* sName;
    std::function<void(XqTimestamp&)> set;
    const char* sMessage;  // null: accepted
  };
  const Row rows[] = {
      {"year 9999", [](XqTimestamp& t) { t.SetYear(9999); }, nullptr},
      {"year 10000", [](XqTimestamp& t) { t.SetYear(10000); }, "10000 is too large; 9999 is the maximum year"},
      {"year 40000", [](XqTimestamp& t) { t.SetYear(40000); }, "40000 is too large; 9999 is the maximum year"},
      {"month 13", [](XqTimestamp& t) { t.SetMonth(13); }, "13 is not a valid month"},
      {"month 0", [](XqTimestamp& t) { t.SetMonth(0); }, nullptr},
      {"day 31 of April", [](XqTimestamp& t) { t.SetMonth(4); t.SetDay(31); }, "31 is not a valid day in month 4"},
      {"day 29 of February", [](XqTimestamp& t) { t.SetMonth(2); t.SetDay(29); }, nullptr},
      {"hour 24", [](XqTimestamp& t) { t.SetHour(24); }, "24 is not a valid hour"},
      {"minute 60", [](XqTimestamp& t) { t.SetMinute(60); }, "60 is not a valid minute"},
      {"second 60 at 23:58", [](XqTimestamp& t) { t.SetHour(23); t.SetMinute(58); t.SetSecond(60); }, "60 is not a valid second"},
      {"second 60 at 23:59", [](XqTimestamp& t) { t.SetHour(23); t.SetMinute(59); t.SetSecond(60); }, nullptr},
      {"second 61 at 23:59", [](XqTimestamp& t) { t.SetHour(23); t.SetMinute(59); t.SetSecond(61); }, "61 is not a valid second"},
      {"second 100 at 23:59", [](XqTimestamp& t) { t.SetHour(23); t.SetMinute(59); t.SetSecond(100); }, "100 is not a valid second"},
      {"millisecond 1000", [](XqTimestamp& t) { t.SetMilliseconds(1000); }, "1000 is not a valid millisecond"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sName);
    XqTimestamp t;
    if (r.sMessage == nullptr) {
      EXPECT_NO_THROW(r.set(t));
    } else {
      EXPECT_EQ(MessageOf([&] { r.set(t); }), r.sMessage);
    }
  }
}

// The refused setter names the class and its own signature as the call path, and every field keeps
// its earlier value.
TEST(Timestamp, FailedSetterKeepsValueAndAddsCallPath) {
  XqTimestamp t = Make(2011, 1, 5, 15, 7, 9, 123);
  try {
    t.SetMonth(13);
    FAIL();
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetClassName(), "XqTimestamp");
    EXPECT_STREQ(e.GetCallpath(), "SetMonth(unsigned short usMonth) of XqTimestamp");
  }
  EXPECT_STREQ(t.GetCString(), "20110105150709123");
}

// Second 60 is stored as the digits 60. Adding 1 ms to 60.999 gives second 61, which carries into
// the next minute as second 1. That minute is 00:00 of the next day and year.
TEST(Timestamp, LeapSecondStaysInItsTwoDigits) {
  XqTimestamp t = Make(2016, 12, 31, 23, 59, 0, 999);
  t.SetSecond(60);
  EXPECT_STREQ(t.GetCString(), "20161231235960999");
  EXPECT_EQ(t.GetMilliseconds(), 999);
  t.AddMilliseconds(1);  // 60.999 + 1 ms carries the leap second on
  EXPECT_STREQ(t.GetCString(), "20170101000001000");
}

// Changing the month or year clamps the day to the month's length, so 31 January moved to April
// becomes 30 April. SetMonth(2) clamps only to 29. The later SetYear, even to the same year 2001,
// clamps again to 28 by the leap rule.
TEST(Timestamp, YearAndMonthPullTheDayBackIntoTheMonth) {
  XqTimestamp t = Make(2011, 1, 31);
  t.SetMonth(4);
  EXPECT_STREQ(t.GetCString(), "20110430000000000");
  t = Make(2001, 3, 31);
  t.SetMonth(2);  // the table allows 29
  EXPECT_STREQ(t.GetCString(), "20010229000000000");
  t.SetYear(2001);
  EXPECT_STREQ(t.GetCString(), "20010228000000000");
  t = Make(2004, 2, 29);
  t.SetYear(2000);  // a leap year keeps the day
  EXPECT_EQ(t.GetDay(), 29);
}

// Each start is loaded as all 17 digits from position 0. Negative amounts borrow backwards: 00:30
// on 1 March 2004 minus one hour is 23:30 on 29 February, since 2004 is a leap year. 86400 * 365
// seconds from 5 January 2011 reach 5 January 2012, because 2011 has 365 days.
TEST(Timestamp, AddingCarriesThroughFieldsAndDates) {
  struct Row {
    const char* sStart;
    std::function<void(XqTimestamp&)> add;
    const char* sResult;
  };
  const Row rows[] = {
      {"20040301003000000", [](XqTimestamp& t) { t.AddHours(-1); }, "20040229233000000"},
      {"20101231235959999", [](XqTimestamp& t) { t.AddMilliseconds(1); }, "20110101000000000"},
      {"20110101000000000", [](XqTimestamp& t) { t.AddMilliseconds(-1); }, "20101231235959999"},
      {"20110105120000000", [](XqTimestamp& t) { t.AddMinutes(-24 * 60 * 5); }, "20101231120000000"},
      {"20110105120000000", [](XqTimestamp& t) { t.AddSeconds(86400 * 365); }, "20120105120000000"},
      {"20110105120000000", [](XqTimestamp& t) { t.AddHours(0); }, "20110105120000000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sStart);
    XqTimestamp t;
    t.SetDigits(0, r.sStart, 17);
    r.add(t);
    EXPECT_STREQ(t.GetCString(), r.sResult);
  }
  // One hour past 23:00 on the last day would need day 3652060, so the add fails with the
  // day-number range message.
  XqTimestamp last;
  last.SetDigits(0, "99991231230000000", 17);
  EXPECT_EQ(MessageOf([&] { last.AddHours(1); }), "Day number 3652060 is out of range [1, 3652059]");
}

// Counted from midnight as hours * 3600000 + minutes * 60000 + seconds * 1000 + ms. 86399999 is
// the last millisecond of a day. 86400000 would be hour 24, so the failure carries the hour
// setter's message.
TEST(Timestamp, TimeInMilliseconds) {
  XqTimestamp t = Make(2011, 1, 5, 15, 7, 9, 123);
  EXPECT_EQ(t.GetTimeInMilliseconds(), 15u * 3600000 + 7 * 60000 + 9 * 1000 + 123);
  t.SetTimeInMilliseconds(86399999);
  EXPECT_STREQ(t.GetCString(), "20110105235959999");
  EXPECT_EQ(MessageOf([&] { t.SetTimeInMilliseconds(86400000); }), "24 is not a valid hour");
}

// SetDigits writes a run of digits at a position in the 17-digit string: the date at 0 and the
// time at 8, leaving the other fields at their initial values. Ordering follows time, so year 1
// comes before 2011. A non-digit, or a run past digit 17 (10 + 8), is refused, and a stays
// unchanged.
TEST(Timestamp, DigitsCompareInTimeAndRefuseAnythingElse) {
  XqTimestamp a, b;
  a.SetDigits(0, "20110105", 8);
  b.SetDigits(8, "235959999", 9);
  EXPECT_STREQ(a.GetCString(), "20110105000000000");
  EXPECT_STREQ(b.GetCString(), "00010101235959999");
  EXPECT_TRUE(b < a);
  EXPECT_FALSE(a < b);
  EXPECT_TRUE(a == XqTimestamp(a));
  EXPECT_NE(MessageOf([&] { a.SetDigits(0, "2011-105", 8); }), xqtest::kNoException);
  EXPECT_NE(MessageOf([&] { a.SetDigits(10, "12345678", 8); }), xqtest::kNoException);
  EXPECT_STREQ(a.GetCString(), "20110105000000000");
}

// With true, the milliseconds are expected to come out as 0.
TEST(Timestamp, NowReadsTheClock) {
  XqTimestamp t;
  t.Now(true);
  EXPECT_GE(t.GetYear(), 2024);
  EXPECT_GE(t.GetMonth(), 1);
  EXPECT_GE(t.GetDay(), 1);
  EXPECT_EQ(t.GetMilliseconds(), 0);
}

// Clone returns a new object of the same wrapper class holding a copy of the timestamp, and the
// caller deletes it. XqTime's GetTimestamp returns a timestamp that can be modified.
TEST(DateAndTime, WrapAValueAndCloneTheirOwnClass) {
  XqDate d(Make(2011, 1, 5));
  XqDate* pDate = d.Clone();
  EXPECT_STREQ(pDate->GetTimestamp().GetCString(), "20110105000000000");
  delete pDate;
  XqTime t;
  t.GetTimestamp().SetHour(15);
  XqTime* pTime = t.Clone();
  EXPECT_EQ(pTime->GetTimestamp().GetHour(), 15);
  delete pTime;
}

}  // namespace
