/*
 * Implements XqTimestamp on its 17-digit text: every field getter and setter reads or writes a
 * fixed slice of m_sDigits through Field and PutField, so the text holds digits only and ordering
 * is a byte compare. Dates convert to and from a day number with a 400-year-cycle decomposition,
 * and AddHours moves the date through it, so a carry crosses month and year ends. The Add methods
 * chain upwards, milliseconds to seconds to minutes to hours, each passing its floored carry on.
 * Each method wrapped in XQ_CATCH adds its own call-path line to an exception on the way out.
 */
#include "xqdatetime.h"

#include <cstring>

#include "port/xqport.h"

namespace {

const char kClass[] = "XqTimestamp";

// Index = month 1..12; February has 29: the table gives the longest length.
// Month 0, which the setters let through, allows any day up to 31.
constexpr uint16_t kDaysInMonth[13] = {31, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days of a common year before month 1..12, with entries 0 and 1 both 0; the day-number code adds
// the leap day itself for months after February.
constexpr uint16_t kDaysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

uint16_t DaysInMonthEntry(uint32_t ulMonth) { return ulMonth <= 12 ? kDaysInMonth[ulMonth] : 0; }
uint16_t DaysBeforeMonth(uint32_t ulMonth) { return ulMonth <= 12 ? kDaysBeforeMonth[ulMonth] : 0; }

// Quotient rounded toward negative infinity, where C++ division truncates toward zero:
// FloorDiv(-65, 60) is -2, not -1, so the remainder a - q * b stays in 0..b-1 for a negative sum.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

XqTimestamp::XqTimestamp() { std::memcpy(m_sDigits, "00010101000000000", kDigits + 1); }

XqTimestamp::XqTimestamp(const XqTimestamp& other) { std::memcpy(m_sDigits, other.m_sDigits, kDigits + 1); }

XqTimestamp& XqTimestamp::operator=(const XqTimestamp& other) {
  if (this != &other) std::memcpy(m_sDigits, other.m_sDigits, kDigits + 1);
  return *this;
}

XqTimestamp::~XqTimestamp() = default;

XqTimestamp* XqTimestamp::Clone() const { return new XqTimestamp(*this); }

// Reads ulWidth characters as a decimal number without checking them, relying on the text holding
// only digits; four digits give at most 9999, which fits the result.
uint16_t XqTimestamp::Field(uint32_t ulOffset, uint32_t ulWidth) const {
  uint32_t ulValue = 0;
  for (uint32_t i = 0; i < ulWidth; ++i) ulValue = ulValue * 10 + static_cast<uint32_t>(m_sDigits[ulOffset + i] - '0');
  return static_cast<uint16_t>(ulValue);
}

// Writes the value right to left with leading zeros; digits beyond ulWidth are dropped, so the
// setters bound the value before calling this.
void XqTimestamp::PutField(uint32_t ulOffset, uint32_t ulWidth, uint32_t ulValue) {
  for (uint32_t i = ulWidth; i-- > 0;) {
    m_sDigits[ulOffset + i] = static_cast<char>('0' + ulValue % 10);
    ulValue /= 10;
  }
}

void XqTimestamp::SetDigits(uint32_t ulOffset, const char* sDigits, uint32_t ulCount) try {
  if (sDigits == nullptr) XqGenerateException("null pointer: sDigits", kClass);
  // Written as ulCount > kDigits - ulOffset so no sum can overflow; the offset is tested first so
  // the subtraction cannot wrap.
  if (ulOffset > kDigits || ulCount > kDigits - ulOffset)
    XqGenerateException("Digits %u to %u are outside the %u digits of a timestamp", kClass, ulOffset,
                        ulOffset + ulCount, kDigits);
  for (uint32_t i = 0; i < ulCount; ++i) {
    if (sDigits[i] < '0' || sDigits[i] > '9')
      XqGenerateException("A timestamp holds digits only; \"%.*s\" does not", kClass, static_cast<int>(ulCount),
                          sDigits);
  }
  std::memcpy(m_sDigits + ulOffset, sDigits, ulCount);
}
XQ_CATCH("SetDigits(unsigned long ulOffset, char *sDigits, unsigned long ulCount)", kClass)

bool XqTimestamp::IsLeapYear(uint32_t ulYear) {
  return (ulYear % 4 == 0) && (ulYear % 100 != 0 || ulYear % 400 == 0);
}

uint16_t XqTimestamp::GetDaysInMonth(uint32_t ulYear, uint32_t ulMonth) {
  if (ulMonth < 1 || ulMonth > 12) return 0;
  if (ulMonth == 2) return IsLeapYear(ulYear) ? 29 : 28;
  return kDaysInMonth[ulMonth];
}

// Values are printed with %hu: the setters take unsigned values, and a large
// one must not show as a negative number.
void XqTimestamp::SetYear(uint16_t usYear) try {
  if (usYear > 9999) XqGenerateException("%hu is too large; 9999 is the maximum year", kClass, usYear);
  PutField(0, 4, usYear);
  if (GetMonth() == 2 && GetDay() == 29 && !IsLeapYear(usYear)) PutField(6, 2, 28);
}
XQ_CATCH("SetYear(unsigned short usYear)", kClass)

void XqTimestamp::SetMonth(uint16_t usMonth) try {
  if (usMonth > 12) XqGenerateException("%hu is not a valid month", kClass, usMonth);
  PutField(4, 2, usMonth);
  // usMonth is at most 12 here, so the index is in range; a day 31 set to month 4 becomes 30, and
  // month 2 allows 29.
  if (GetDay() > kDaysInMonth[usMonth]) PutField(6, 2, kDaysInMonth[usMonth]);
}
XQ_CATCH("SetMonth(unsigned short usMonth)", kClass)

void XqTimestamp::SetDay(uint16_t usDay) try {
  if (usDay > DaysInMonthEntry(GetMonth()))
    XqGenerateException("%hu is not a valid day in month %hu", kClass, usDay, GetMonth());
  PutField(6, 2, usDay);
}
XQ_CATCH("SetDay(unsigned short usDay)", kClass)

void XqTimestamp::SetHour(uint16_t usHour) try {
  if (usHour > 23) XqGenerateException("%hu is not a valid hour", kClass, usHour);
  PutField(8, 2, usHour);
}
XQ_CATCH("SetHour(unsigned short usHour)", kClass)

void XqTimestamp::SetMinute(uint16_t usMinute) try {
  if (usMinute > 59) XqGenerateException("%hu is not a valid minute", kClass, usMinute);
  PutField(10, 2, usMinute);
}
XQ_CATCH("SetMinute(unsigned short usMinute)", kClass)

void XqTimestamp::SetSecond(uint16_t usSecond) try {
  const bool bLeapSecond = usSecond == 60 && GetHour() == 23 && GetMinute() == 59;
  if (usSecond > 59 && !bLeapSecond) XqGenerateException("%hu is not a valid second", kClass, usSecond);
  PutField(12, 2, usSecond);
}
XQ_CATCH("SetSecond(unsigned short usSecond)", kClass)

void XqTimestamp::SetMilliseconds(uint16_t usMilliseconds) try {
  if (usMilliseconds > 999) XqGenerateException("%hu is not a valid millisecond", kClass, usMilliseconds);
  PutField(14, 3, usMilliseconds);
}
XQ_CATCH("SetMilliseconds(unsigned short usMilliseconds)", kClass)

uint32_t XqTimestamp::GetJulianDayFromCalendarStart() const {
  const int64_t y = GetYear();
  const uint32_t m = GetMonth();
  const int64_t y1 = (m == 1 || m == 2) ? y - 1 : y;
  // Leap days are counted through the year before for January and February and through the current
  // year from March on, so a year's own 29 February counts only for dates after it. Example 1
  // January 2000: 1 + 0 + 1999 * 365 + 499 - 19 + 4 = 730120; for 1 January of year 1 every term
  // but the day is 0, giving 1.
  const int64_t n = GetDay() + DaysBeforeMonth(m) + (y - 1) * 365 + FloorDiv(y1, 4) - FloorDiv(y1, 100) + FloorDiv(y1, 400);
  return static_cast<uint32_t>(n);
}

void XqTimestamp::SetDayNumber(int64_t llDayNumber) {
  if (llDayNumber < 1 || llDayNumber > kMaxDayNumber)
    XqGenerateException("Day number %lld is out of range [1, %u]", kClass, static_cast<long long>(llDayNumber),
                        kMaxDayNumber);
  // The 0-based count is split into 400-year cycles of 146097 days, centuries of 36524, four-year
  // runs of 1461 and years of 365.
  uint32_t r = static_cast<uint32_t>(llDayNumber - 1);
  const uint32_t q400 = r / 146097;
  r %= 146097;
  uint32_t q100 = r / 36524;
  if (q100 > 3) q100 = 3;  // the last day of a 400-year cycle belongs to the fourth century
  r -= q100 * 36524;
  const uint32_t q4 = r / 1461;
  r %= 1461;
  uint32_t q1 = r / 365;
  // The last day of a four-year run, r = 1460, gives 4; clamping to 3 leaves r = 365, the 366th
  // day of the leap year, so day number 1461 becomes 31 December of year 4.
  if (q1 > 3) q1 = 3;
  r -= q1 * 365;  // 0-based day of the year
  const uint32_t ulYear = 400 * q400 + 100 * q100 + 4 * q4 + q1 + 1;

  // Walks back from December to the last month starting at or before r; months after February
  // start one day later in a leap year. For day number 730120, r is 0 in year 2000 and the walk
  // stops at January, giving day 1.
  uint32_t ulMonth = 12;
  const uint32_t ulLeap = IsLeapYear(ulYear) ? 1 : 0;
  while (ulMonth > 1 && r < kDaysBeforeMonth[ulMonth] + (ulMonth > 2 ? ulLeap : 0)) --ulMonth;
  const uint32_t ulDay = r - kDaysBeforeMonth[ulMonth] - (ulMonth > 2 ? ulLeap : 0) + 1;

  // Year, then month, then day: SetDay checks against the month already stored, so setting the day
  // first could refuse a 31 while the old month was shorter.
  SetYear(static_cast<uint16_t>(ulYear));
  SetMonth(static_cast<uint16_t>(ulMonth));
  SetDay(static_cast<uint16_t>(ulDay));
}

void XqTimestamp::SetJulianDayFromCalendarStart(uint32_t ulDayNumber) try { SetDayNumber(ulDayNumber); }
XQ_CATCH("SetJulianDayFromCalendarStart(unsigned long ulDayNumber)", kClass)

uint16_t XqTimestamp::GetDayOfWeek() const {
  const int64_t d = GetDay();
  const int64_t m = GetMonth();
  // The month is counted from March (March 1 .. February 12), with January and February in the
  // year before, so the leap day ends a year and floor(31 * m1 / 12) gives the month offsets.
  // Example 1 January 2000: m1 = 11, y1 = 1999, n = 2512, and 2512 mod 7 = 6, a Saturday.
  int64_t m1 = m - 2;
  int64_t y1 = GetYear();
  if (m == 1 || m == 2) {
    m1 = m + 10;
    y1 -= 1;
  }
  const int64_t n = d + y1 + FloorDiv(y1, 4) - FloorDiv(y1, 100) + FloorDiv(y1, 400) + FloorDiv(31 * m1, 12);
  return static_cast<uint16_t>(((n % 7) + 7) % 7);
}

uint32_t XqTimestamp::GetTimeInMilliseconds() const {
  return GetHour() * 3600000u + GetMinute() * 60000u + GetSecond() * 1000u + GetMilliseconds();
}

void XqTimestamp::SetTimeInMilliseconds(uint32_t ulMilliseconds) try {
  // 45,296,789 gives 12:34:56.789. Hours go first, so 86,400,000 or more makes SetHour throw
  // before any field changes; the second here is at most 59, so the leap second cannot be set this
  // way.
  SetHour(static_cast<uint16_t>(ulMilliseconds / 3600000));
  SetMinute(static_cast<uint16_t>((ulMilliseconds % 3600000) / 60000));
  SetSecond(static_cast<uint16_t>((ulMilliseconds % 60000) / 1000));
  SetMilliseconds(static_cast<uint16_t>(ulMilliseconds % 1000));
}
XQ_CATCH("SetTimeInMilliseconds(unsigned long ulMilliseconds)", kClass)

namespace {

// Adds n to a time field of unit u (its values 0 to u - 1) through its setter
// and returns the carry for the next larger field: the floor of the sum / u,
// also for a negative sum.
int64_t AddToField(XqTimestamp& value, uint16_t usField, int64_t n, int64_t u, void (XqTimestamp::*set)(uint16_t)) {
  // Example: minute 10 plus -75 is t = -65, carry -2, and the minute becomes -65 + 120 = 55.
  const int64_t t = static_cast<int64_t>(usField) + n;
  const int64_t carry = FloorDiv(t, u);
  (value.*set)(static_cast<uint16_t>(t - carry * u));
  return carry;
}

}  // namespace

void XqTimestamp::AddHours(int32_t lHours) try {
  const int64_t carry = AddToField(*this, GetHour(), lHours, 24, &XqTimestamp::SetHour);
  // A day carry moves the date through its day number, so month and year ends and leap years
  // follow; a result outside 1..kMaxDayNumber throws.
  if (carry != 0) SetDayNumber(static_cast<int64_t>(GetJulianDayFromCalendarStart()) + carry);
}
XQ_CATCH("AddHours(long lHours)", kClass)

void XqTimestamp::AddMinutes(int32_t lMinutes) try {
  const int64_t carry = AddToField(*this, GetMinute(), lMinutes, 60, &XqTimestamp::SetMinute);
  if (carry != 0) AddHours(static_cast<int32_t>(carry));
}
XQ_CATCH("AddMinutes(long lMinutes)", kClass)

void XqTimestamp::AddSeconds(int32_t lSeconds) try {
  const int64_t carry = AddToField(*this, GetSecond(), lSeconds, 60, &XqTimestamp::SetSecond);
  if (carry != 0) AddMinutes(static_cast<int32_t>(carry));
}
XQ_CATCH("AddSeconds(long lSeconds)", kClass)

void XqTimestamp::AddMilliseconds(int32_t lMilliseconds) try {
  const int64_t carry = AddToField(*this, GetMilliseconds(), lMilliseconds, 1000, &XqTimestamp::SetMilliseconds);
  if (carry != 0) AddSeconds(static_cast<int32_t>(carry));
}
XQ_CATCH("AddMilliseconds(long lMilliseconds)", kClass)

void XqTimestamp::Now(bool bDropMilliseconds) try {
  // The clock is read once and every field comes from that one reading; year, month and day are
  // set in that order for the same reason as in SetDayNumber.
  const xqport::UtcTime now = xqport::CurrentUtcTime();
  SetYear(static_cast<uint16_t>(now.year));
  SetMonth(static_cast<uint16_t>(now.month));
  SetDay(static_cast<uint16_t>(now.day));
  SetHour(static_cast<uint16_t>(now.hour));
  SetMinute(static_cast<uint16_t>(now.minute));
  SetSecond(static_cast<uint16_t>(now.second));
  SetMilliseconds(bDropMilliseconds ? 0 : static_cast<uint16_t>(now.millisecond));
}
XQ_CATCH("Now(bool bDropMilliseconds)", kClass)

bool XqTimestamp::operator==(const XqTimestamp& other) const {
  // Only the 17 digits are compared; since each field has a fixed width with leading zeros, byte
  // order is time order.
  return std::memcmp(m_sDigits, other.m_sDigits, kDigits) == 0;
}

bool XqTimestamp::operator<(const XqTimestamp& other) const {
  return std::memcmp(m_sDigits, other.m_sDigits, kDigits) < 0;
}
