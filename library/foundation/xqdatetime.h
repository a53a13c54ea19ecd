// Date and time values. XqTimestamp holds a date-time as 17 ASCII digits
// (year 4, month 2, day 2, hour 2, minute 2, second 2, millisecond 3), so two
// values compare in time as their texts compare. Day numbers count the days of
// the proleptic Gregorian calendar, 1 January of year 1 being day 1.
//
// The setters test upper bounds only (month 0 and day 0 pass) and keep the
// date consistent: a new year or month pulls the day back into the month.
// February has 29 days for SetDay in every year; callers that set a whole date
// set year, then month, then day.
//
// XqDate and XqTime wrap one XqTimestamp each and differ in the default
// display format they are printed with. Their printing and parsing go through
// the timestamp display filters, which live in the data-files library; the
// declarations marked below are defined there.
#pragma once

#include <cstdint>

#include "xqexcept.h"

class XqString;
class XqTimestampFilter;

class XqTimestamp {
 public:
  static constexpr uint32_t kDigits = 17;
  // The largest day number: 31 December 9999.
  static constexpr uint32_t kMaxDayNumber = 3652059;

  XqTimestamp();  // "00010101000000000": 1 January of year 1, midnight
  XqTimestamp(const XqTimestamp& other);
  XqTimestamp& operator=(const XqTimestamp& other);
  virtual ~XqTimestamp();
  virtual XqTimestamp* Clone() const;

  // The 17 digits and a NUL.
  const char* GetCString() const { return m_sDigits; }
  // Copies ulCount digits of sDigits into the value from digit ulOffset on
  // (a record's 8 date digits, 9 time digits or all 17). Anything but digits,
  // or a range past the 17 digits, is refused and leaves the value unchanged.
  void SetDigits(uint32_t ulOffset, const char* sDigits, uint32_t ulCount);

  uint16_t GetYear() const { return Field(0, 4); }
  uint16_t GetMonth() const { return Field(4, 2); }
  uint16_t GetDay() const { return Field(6, 2); }
  uint16_t GetHour() const { return Field(8, 2); }
  uint16_t GetMinute() const { return Field(10, 2); }
  uint16_t GetSecond() const { return Field(12, 2); }
  uint16_t GetMilliseconds() const { return Field(14, 3); }

  void SetYear(uint16_t usYear);        // 0..9999; 29 February becomes 28 in a common year
  void SetMonth(uint16_t usMonth);      // 0..12; the day is pulled back into the month
  void SetDay(uint16_t usDay);          // 0..days of the current month (February 29)
  void SetHour(uint16_t usHour);        // 0..23
  void SetMinute(uint16_t usMinute);    // 0..59
  // 0..59; the leap second 60 only at 23:59. Two digits are stored, so no
  // larger value can be kept without spilling into the milliseconds.
  void SetSecond(uint16_t usSecond);
  void SetMilliseconds(uint16_t usMilliseconds);  // 0..999

  uint32_t GetJulianDayFromCalendarStart() const;
  // Sets year, month and day (in that order, through the setters) to the date
  // of day number n (1..kMaxDayNumber); the time of day stays.
  void SetJulianDayFromCalendarStart(uint32_t ulDayNumber);
  uint16_t GetDayOfWeek() const;  // 0 Sunday .. 6 Saturday

  uint32_t GetTimeInMilliseconds() const;
  void SetTimeInMilliseconds(uint32_t ulMilliseconds);

  // Add to one field; the carry (floored, also for negative sums) goes to the
  // next larger field, and hours carry into the date.
  void AddHours(int32_t lHours);
  void AddMinutes(int32_t lMinutes);
  void AddSeconds(int32_t lSeconds);
  void AddMilliseconds(int32_t lMilliseconds);

  // The system clock in UTC; with bDropMilliseconds the millisecond is 0.
  void Now(bool bDropMilliseconds);

  bool operator==(const XqTimestamp& other) const;
  bool operator!=(const XqTimestamp& other) const { return !(*this == other); }
  bool operator<(const XqTimestamp& other) const;

  // True for a year divisible by 4, and not by 100 unless by 400.
  static bool IsLeapYear(uint32_t ulYear);
  // Days of the month in a year (February 28 or 29); 0 for a month outside 1..12.
  static uint16_t GetDaysInMonth(uint32_t ulYear, uint32_t ulMonth);

 private:
  uint16_t Field(uint32_t ulOffset, uint32_t ulWidth) const;
  void PutField(uint32_t ulOffset, uint32_t ulWidth, uint32_t ulValue);
  void SetDayNumber(int64_t llDayNumber);

  char m_sDigits[kDigits + 1];
};

class XqDate {
 public:
  XqDate() = default;
  explicit XqDate(const XqTimestamp& value) : m_value(value) {}
  XqDate(const XqDate& other) = default;
  XqDate& operator=(const XqDate& other) = default;
  virtual ~XqDate() = default;
  virtual XqDate* Clone() const { return new XqDate(*this); }

  XqTimestamp& GetTimestamp() { return m_value; }
  const XqTimestamp& GetTimestamp() const { return m_value; }

  // The library's default date filter, "%M %d, %y" (data-files library).
  static const XqTimestampFilter& GetDefaultFilter();

 private:
  XqTimestamp m_value;
};

class XqTime {
 public:
  XqTime() = default;
  explicit XqTime(const XqTimestamp& value) : m_value(value) {}
  XqTime(const XqTime& other) = default;
  XqTime& operator=(const XqTime& other) = default;
  virtual ~XqTime() = default;
  virtual XqTime* Clone() const { return new XqTime(*this); }

  XqTimestamp& GetTimestamp() { return m_value; }
  const XqTimestamp& GetTimestamp() const { return m_value; }

  // Parses sText into the held value with pFilter, or with the default time
  // filter when pFilter is null (data-files library).
  void SetTime(const char* sText, const XqTimestampFilter* pFilter = nullptr);
  // The library's default time filter, "%h:%02n:%02s %p" (data-files library).
  static const XqTimestampFilter& GetDefaultFilter();

 private:
  XqTimestamp m_value;
};

// Append the value as its default filter shows it (data-files library).
XqString& operator<<(XqString& sText, const XqDate& date);
XqString& operator<<(XqString& sText, const XqTime& time);
