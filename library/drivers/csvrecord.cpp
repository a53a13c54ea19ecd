// The CSV record: field values held as text, converted by the get and put
// operations in the C locale with the 32-bit semantics of the library's types.
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>

#include "csvfile.h"
#include "xqblobfile.h"
#include "xqstream.h"
#include "xqutil.h"

namespace {

constexpr const char* kClass = "CSVRecord";

// Numbers never follow the process locale.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}


bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Digits, at most one point, an optional exponent: the only texts a number
// field holds (from_chars also reads "inf" and "nan").
bool IsDecimalText(const char* p, const char* pEnd) {
  if (p < pEnd && *p == '-') ++p;
  return p < pEnd && ((*p >= '0' && *p <= '9') || *p == '.');
}

// The exact powers of ten a double holds.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// The same, 10^0 to 10^19, in the x87 format (exact: 5^19 < 2^64).
constexpr long double kLongPowersOfTen[] = {1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,
                                            1e10L, 1e11L, 1e12L, 1e13L, 1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L};

// The plain decimal texts of a number field, an optional minus sign, digits
// and at most one point with digits on both sides, whose digits make an
// integer of at most 2^53 and whose fraction has at most 22 digits: that
// integer and that power of ten are exact doubles, so one division gives the
// correctly rounded value, as the general conversion would. False for every
// other text, which takes the general conversion.
inline bool ConvertPlainDecimal(const char* p, const char* pEnd, double& dValue) {
  const bool bNegative = p < pEnd && *p == '-';
  if (bNegative) ++p;
  if (pEnd - p > 16) return false;  // full-precision values: the general conversion
  const char* pDigits = p;
  uint64_t ullMantissa = 0;
  while (p < pEnd && static_cast<unsigned char>(*p - '0') < 10) ullMantissa = ullMantissa * 10 + static_cast<unsigned>(*p++ - '0');
  const ptrdiff_t lWhole = p - pDigits;
  ptrdiff_t lFraction = 0;
  if (p < pEnd && *p == '.') {
    const char* pFraction = ++p;
    while (p < pEnd && static_cast<unsigned char>(*p - '0') < 10) ullMantissa = ullMantissa * 10 + static_cast<unsigned>(*p++ - '0');
    lFraction = p - pFraction;
    if (lFraction == 0) return false;
  }
  if (p != pEnd || lWhole == 0 || lWhole + lFraction > 19 || lFraction > 22 || ullMantissa > (1ull << 53)) return false;
  const double d = static_cast<double>(ullMantissa) / kPowersOfTen[lFraction];
  dValue = bNegative ? -d : d;
  return true;
}

// The bytes kept readable after a line's text, so that a number's text can
// be looked at 32 bytes at a time up to its end, and before it, so that the
// last 16 bytes of a text of fewer can be read too.
constexpr size_t kLinePadding = 32;
constexpr size_t kLineFront = 16;

constexpr uint64_t kIntegerPowersOfTen[] = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};

// The value of the first uCount (1 to 8) digits of eight bytes: moved to the
// top, with zeros before them; pairs of digits side by side, then the four
// pairs at once, with two multiplications that do not wait for each other.
inline uint64_t ValueOfDigits(uint64_t ullChars, unsigned uCount) {
  uint64_t v = (ullChars << (8 * (8 - uCount))) & 0x0F0F0F0F0F0F0F0Full;
  v = v * 10 + (v >> 8);  // byte 2i: digits 2i and 2i + 1 (at most 99)
  constexpr uint64_t kPairs = 0x000000FF000000FFull;
  return ((v & kPairs) * (100 + (1000000ull << 32)) + ((v >> 16) & kPairs) * (1 + (10000ull << 32))) >> 32;
}

// Bit i set when byte i of the 32 at p is not a decimal digit.
[[gnu::always_inline]] inline uint64_t NonDigits(const char* p) {
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i a = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), zero);
  const __m128i b = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), zero);
  // A digit is at most 9 once '0' is taken away, as an unsigned byte.
  const uint64_t ullDigits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, nine), a))) |
                             static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, nine), b)))) << 16;
  return ~ullDigits & 0xFFFFFFFFull;
#else
  uint64_t ullOther = 0;
  for (unsigned i = 0; i < 32; ++i)
    if (static_cast<unsigned char>(p[i] - '0') >= 10) ullOther |= 1ull << i;
  return ullOther;
#endif
}

// NonDigits for the first 16 bytes only: bit i set when byte i of the 16 at
// p is not a decimal digit, and for every i from 16 on.
[[gnu::always_inline]] inline uint64_t NonDigits16(const char* p) {
#if defined(__SSE2__)
  const __m128i a = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8('0'));
  const unsigned uDigits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(a, _mm_set1_epi8(9)), a)));
  return ~static_cast<uint64_t>(uDigits);
#else
  return NonDigits(p) | ~0xFFFFull;
#endif
}

[[gnu::always_inline]] inline uint64_t Load8(const char* p) {
  uint64_t ullChars;
  std::memcpy(&ullChars, p, 8);
  return ullChars;
}

// The value of eight bytes of digits, zero bytes counting as zeros.
[[gnu::always_inline]] inline uint64_t EightDigits(uint64_t ullChars) { return ValueOfDigits(ullChars, 8); }

// The value of the first k (1 to 8) of the digits at p.
[[gnu::always_inline]] inline uint64_t Digits8(const char* p, unsigned k) {
  uint64_t ullChars;
  std::memcpy(&ullChars, p, 8);
  return ValueOfDigits(ullChars, k);
}

// The value of the n (1 to 19) digits at p.
[[gnu::always_inline]] inline uint64_t DigitsValue(const char* p, unsigned n) {
  if (n == 1) return static_cast<unsigned>(*p - '0');  // the whole part of most values
  if (n <= 8) return Digits8(p, n);
  if (n <= 16) return Digits8(p, n - 8) * 100000000 + Digits8(p + n - 8, 8);
  return (Digits8(p, n - 16) * 100000000 + Digits8(p + n - 16, 8)) * 100000000 + Digits8(p + n - 8, 8);
}

__extension__ typedef unsigned __int128 UInt128;

inline int LeadingZeros128(UInt128 v) {
  const uint64_t ullHigh = static_cast<uint64_t>(v >> 64);
  return ullHigh ? __builtin_clzll(ullHigh) : 64 + __builtin_clzll(static_cast<uint64_t>(v));
}

// 10^-k is 5^-k times 2^-k: for each k the reciprocal of 5^k as a 128-bit
// number with its top bit set, rounded up, R = ceil(2^shift / 5^k).
struct Reciprocal {
  UInt128 r;
  int shift;
};
constexpr int kMostReciprocal = 54;  // 5^54 < 2^126: the division below stays in 128 bits

constexpr Reciprocal MakeReciprocal(int k) {
  UInt128 divisor = 1;
  for (int i = 0; i < k; ++i) divisor *= 5;
  int iBits = 0;
  for (UInt128 t = divisor; t != 0; t >>= 1) ++iBits;
  const int iShift = 127 + iBits;  // puts the quotient in [2^127, 2^128)
  UInt128 quotient = 0;
  UInt128 remainder = 0;
  for (int i = iShift; i >= 0; --i) {
    remainder = (remainder << 1) | (i == iShift ? 1 : 0);
    quotient <<= 1;
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1;
    }
  }
  if (remainder != 0) ++quotient;
  return Reciprocal{quotient, iShift};
}

struct ReciprocalTable {
  Reciprocal entries[kMostReciprocal + 1];
  constexpr ReciprocalTable() : entries{} {
    for (int k = 1; k <= kMostReciprocal; ++k) entries[k] = MakeReciprocal(k);
  }
};
constexpr ReciprocalTable kReciprocals;

constexpr int kMostPowerOfFive = 27;  // 5^27 < 2^64
struct PowersOfFive {
  uint64_t entries[kMostPowerOfFive + 1];
  constexpr PowersOfFive() : entries{} {
    uint64_t v = 1;
    for (int k = 0; k <= kMostPowerOfFive; ++k, v *= 5) entries[k] = v;
  }
};
constexpr PowersOfFive kPowersOfFive;

// The double of 53 significant bits ullSignificand (2^52 to 2^53) times
// 2^iExponent; false outside the normal range.
inline bool MakeDouble(uint64_t ullSignificand, int iExponent, double& dValue) {
  if (ullSignificand == (1ull << 53)) {
    ullSignificand >>= 1;
    ++iExponent;
  }
  const int iBiased = iExponent + 52 + 1023;
  if (iBiased <= 0 || iBiased >= 2047) return false;
  const uint64_t ullBits = (static_cast<uint64_t>(iBiased) << 52) | (ullSignificand & ((1ull << 52) - 1));
  std::memcpy(&dValue, &ullBits, sizeof dValue);
  return true;
}

// m * 10^-k, correctly rounded, for m >= 1 and 1 <= k <= kMostReciprocal.
// With m moved up to its top bit (m'), the product with the rounded-up
// reciprocal P = m' * R exceeds the exact value m' * 2^shift / 5^k by less
// than m'; when no rounding boundary lies within that distance below P, P
// rounds as the exact value does. Otherwise (a value at or next to a tie
// between two doubles, about one in 2^70) false, and the standard
// conversion decides.
inline bool ScaleDown(uint64_t ullMantissa, int k, double& dValue) {
  const Reciprocal& rc = kReciprocals.entries[k];
  const int iShift = __builtin_clzll(ullMantissa);
  const uint64_t m = ullMantissa << iShift;
  const UInt128 low = static_cast<UInt128>(m) * static_cast<uint64_t>(rc.r);
  const UInt128 high = static_cast<UInt128>(m) * static_cast<uint64_t>(rc.r >> 64);
  const uint64_t ullBottom = static_cast<uint64_t>(low);
  const UInt128 top = high + (low >> 64);  // P = top * 2^64 + ullBottom, top in [2^126, 2^128)
  const uint64_t ullTop = static_cast<uint64_t>(top >> 64);
  const uint64_t ullMiddle = static_cast<uint64_t>(top);
  const int r = 11 - static_cast<int>(ullTop >> 63 ^ 1);  // ullTop >> r keeps 53 bits
  const uint64_t ullSignificand = ullTop >> r;
  const uint64_t ullGuard = (ullTop >> (r - 1)) & 1;
  const uint64_t ullBelow = ullTop & ((1ull << (r - 1)) - 1);
  if (ullBelow == 0 && ullMiddle == 0 && ullBottom < m) return false;
  // Strictly above the block's start: the guard bit alone decides.
  return MakeDouble(ullSignificand + ullGuard, 128 + r - iShift - rc.shift - k, dValue);
}

// m * 10^q for 0 <= q <= kMostPowerOfFive, m * 5^q being exact in 128 bits:
// rounded to nearest, ties to even. False for a product of 53 bits or fewer.
inline bool ScaleUp(uint64_t ullMantissa, int q, double& dValue) {
  const UInt128 product = static_cast<UInt128>(ullMantissa) * kPowersOfFive.entries[q];
  const int iZeros = LeadingZeros128(product);
  if (iZeros > 74) return false;
  const int r = 75 - iZeros;
  const uint64_t ullSignificand = static_cast<uint64_t>(product >> r);
  const bool bGuard = ((product >> (r - 1)) & 1) != 0;
  const bool bSticky = (product & ((static_cast<UInt128>(1) << (r - 1)) - 1)) != 0;
  const bool bUp = bGuard && (bSticky || (ullSignificand & 1) != 0);
  return MakeDouble(ullSignificand + (bUp ? 1 : 0), r + q, dValue);
}

// GetNumber's less common texts. The text after the sign is p, n characters
// (1 to 32); bit i of ullStops is set where character i is not a digit or
// i >= n; uWhole is the place of the first stop.
inline bool ReadDecimalInFull(const char* p, size_t n, uint64_t ullStops, unsigned uWhole, bool bNegative,
                                         double& dValue) {
  const char* pEnd = p + n;
  if (uWhole == 0 || uWhole > 19) return false;
  uint64_t ullMantissa;
  int iExponent = 0;
  if (uWhole == n || p[uWhole] != '.') {
    ullMantissa = DigitsValue(p, uWhole);
    p += uWhole;
  } else {
    const unsigned uFraction = static_cast<unsigned>(__builtin_ctzll(ullStops >> (uWhole + 1)));
    if (uFraction == 0) return false;
    const char* pFraction = p + uWhole + 1;
    iExponent = -static_cast<int>(uFraction);
    if (uWhole + uFraction <= 19) {
      ullMantissa = DigitsValue(p, uWhole) * kIntegerPowersOfTen[uFraction] + DigitsValue(pFraction, uFraction);
    } else {
      // Zeros before the first significant digit do not count: 0.000ddd.
      if (uWhole != 1 || *p != '0') return false;
      unsigned uZeros = 0;
      while (uZeros < uFraction && pFraction[uZeros] == '0') ++uZeros;
      if (uFraction - uZeros > 19) return false;
      ullMantissa = uZeros < uFraction ? DigitsValue(pFraction + uZeros, uFraction - uZeros) : 0;
    }
    p = pFraction + uFraction;
  }
  if (p < pEnd) {
    if ((*p | 0x20) != 'e') return false;
    ++p;
    const bool bMinus = p < pEnd && *p == '-';
    if (p < pEnd && (*p == '-' || *p == '+')) ++p;
    int iWritten = 0;
    const char* pDigits = p;
    while (p < pEnd && p - pDigits < 4 && static_cast<unsigned char>(*p - '0') < 10) iWritten = iWritten * 10 + (*p++ - '0');
    if (p == pDigits || p != pEnd) return false;
    iExponent += bMinus ? -iWritten : iWritten;
  }
  double d;
  if (ullMantissa <= (1ull << 53) && iExponent >= -22 && iExponent <= 22) {
    // Both exact doubles: one operation gives the correctly rounded value.
    d = static_cast<double>(ullMantissa);
    if (iExponent < 0)
      d /= kPowersOfTen[-iExponent];
    else if (iExponent > 0)
      d *= kPowersOfTen[iExponent];
  } else if (ullMantissa == 0) {
    return false;
  } else if (iExponent < 0 && iExponent >= -kMostReciprocal) {
    if (!ScaleDown(ullMantissa, -iExponent, d)) return false;
  } else if (iExponent >= 0 && iExponent <= kMostPowerOfFive) {
    if (!ScaleUp(ullMantissa, iExponent, d)) return false;
  } else {
    return false;
  }
  dValue = bNegative ? -d : d;
  return true;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The standard integer conversion (strtol / strtoul) over a text: leading
// white space, a sign, a "0x" prefix in base 16, base 0 choosing 16, 8 or 10.
// End is where the conversion stopped; 0 when nothing was converted.
struct IntegerScan {
  size_t end = 0;
  bool negative = false;
  bool overflow = false;  // the magnitude passed 32 bits
  uint64_t magnitude = 0;
};

IntegerScan ScanInteger(std::string_view t, int base) {
  IntegerScan r;
  size_t i = 0;
  while (i < t.size() && IsCSpace(t[i])) ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) r.negative = t[i++] == '-';
  auto hexPrefix = [&] {
    return i + 2 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') && DigitValue(t[i + 2]) < 16;
  };
  if ((base == 16 || base == 0) && hexPrefix()) {
    i += 2;
    base = 16;
  } else if (base == 0) {
    base = (i < t.size() && t[i] == '0') ? 8 : 10;
  }
  const size_t first = i;
  for (; i < t.size() && DigitValue(t[i]) < base; ++i) {
    if (!r.overflow) {
      r.magnitude = r.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(t[i]));
      if (r.magnitude > 0xFFFFFFFFull) r.overflow = true;
    }
  }
  r.end = i > first ? i : 0;
  return r;
}

int32_t SaturatedLong(const IntegerScan& s) {
  if (s.negative) return (s.overflow || s.magnitude > 0x80000000ull) ? std::numeric_limits<int32_t>::min()
                                                                      : static_cast<int32_t>(-static_cast<int64_t>(s.magnitude));
  return (s.overflow || s.magnitude > 0x7FFFFFFFull) ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(s.magnitude);
}

template <class T>
std::string_view Decimal(char (&buffer)[24], T value) {
  auto r = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string_view(buffer, static_cast<size_t>(r.ptr - buffer));
}

// True when the text begins with the bytes that mark a file's encoding: a
// UTF-8 byte-order mark, which a reader skips at the start of a file, or FE FF
// or FF FE, which make a reader refuse the file as UTF-16.
bool BeginsLikeAMark(std::string_view v) {
  return v.substr(0, 3) == "\xEF\xBB\xBF" || v.substr(0, 2) == "\xFE\xFF" || v.substr(0, 2) == "\xFF\xFE";
}

// A value is grouped when a reader would otherwise take it apart or change
// it: a delimiter, a line end, a group character, a leading blank, leading
// bytes that look like an encoding mark (the line may come to begin the
// file), or nothing at all when blanks are the delimiter (a reader skips
// blanks before a value, so the empty value would vanish).
bool NeedsGroup(std::string_view v, char d, char g) {
  if (!v.empty() && v[0] == ' ') return true;
  if (g != '\0' && BeginsLikeAMark(v)) return true;
  if (v.empty() && d == ' ') return true;
  for (char c : v)
    if (c == d || c == '\n' || c == '\r' || (c == g && g != '\0')) return true;
  return false;
}

// The split of CSVTokenizer::Split (the two must stay in step), done in
// place: a value's text is moved down over the group characters and blanks
// it drops, so that every value is one span of the buffer.
uint32_t SplitInPlace(char* p, size_t n, char d, char g, std::vector<CSVRecord::Span>& spans) {
  enum { kFieldStart, kUnquoted, kInGroup, kGroupQuote, kAfterGroup } state = kFieldStart;
  spans.clear();
  size_t w = 0;      // where the next byte of the value goes
  size_t start = 0;  // where the value begins
  auto next = [&] {
    spans.push_back(CSVRecord::Span{static_cast<uint32_t>(start), static_cast<uint32_t>(w - start)});
    start = w;
  };
  // Copies [i, j) down to the value's end.
  auto keep = [&](size_t i, size_t j) {
    if (w != i) std::memmove(p + w, p + i, j - i);
    w += j - i;
  };
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    switch (state) {
      case kFieldStart:
        if (c == ' ') {
          ++i;
        } else if (c == d) {
          next();
          ++i;
        } else if (c == g && g != '\0') {
          state = kInGroup;
          ++i;
        } else {
          state = kUnquoted;
        }
        break;
      case kUnquoted: {
        const void* pEnd = std::memchr(p + i, d, n - i);
        const size_t j = pEnd ? static_cast<size_t>(static_cast<const char*>(pEnd) - p) : n;
        keep(i, j);
        i = j;
        if (i < n) {
          next();
          state = kFieldStart;
          ++i;
        }
        break;
      }
      case kInGroup: {
        const void* pEnd = std::memchr(p + i, g, n - i);
        const size_t j = pEnd ? static_cast<size_t>(static_cast<const char*>(pEnd) - p) : n;
        keep(i, j);
        i = j;
        if (i < n) {
          state = kGroupQuote;
          ++i;
        }
        break;
      }
      case kGroupQuote:
        if (c == g) {
          p[w++] = g;  // a doubled group character is one
          state = kInGroup;
        } else if (c == d) {
          next();
          state = kFieldStart;
        } else {
          state = kAfterGroup;
        }
        ++i;
        break;
      case kAfterGroup:
        // Text after a closing group character up to the delimiter is dropped.
        if (c == d) {
          next();
          state = kFieldStart;
        }
        ++i;
        break;
    }
  }
  if (state == kInGroup)
    XqGenerateException<XqStringTokenizerException>(
        "A group token has no end delimeter.\nCannot retrieve token as specified.\nPlease correct.\n\n",
        "XqStringTokenizer");
  next();
  return static_cast<uint32_t>(spans.size());
}

// What SplitPlain answers for a line that holds a group character.
constexpr uint32_t kGrouped = UINT32_MAX;

// The split of a line without group characters: its values are the
// stretches between delimiters, less their leading blanks, so nothing moves.
// The line is followed by at least 32 readable bytes; pSpans has room for
// n + 1 spans (a line of delimiters only). A line that holds a group
// character (other than NUL) gets kGrouped, for the general split (the
// spans written by then mean nothing).
// (Out of line: the delimiters arrive in registers, not through bytes kept
// on the stack across the copy of the line, which stall the first load.)
[[gnu::noinline]] uint32_t SplitPlain(const char* p, size_t n, char d, char g, CSVRecord::Span* pSpans) {
  CSVRecord::Span* pOut = pSpans;
  uint32_t start = 0;
  auto value = [&](uint32_t end) {
    uint32_t s = start;
    if (p[s] == ' ') [[unlikely]]
      while (s < end && p[s] == ' ') ++s;
    *pOut++ = CSVRecord::Span{s, end - s};
    start = end + 1;
  };
#if defined(__SSE2__)
  // Thirty-two bytes at a time: one comparison finds every delimiter among
  // them, another any group character (looked at once, at the end).
  const __m128i delimiter = _mm_set1_epi8(d);
  const __m128i group = _mm_set1_epi8(g);
  uint64_t ullGroups = 0;
  for (size_t i = 0; i < n; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    const uint64_t ullInLine = n - i >= 32 ? 0xFFFFFFFFull : (1ull << (n - i)) - 1;
    ullGroups |= (static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, group)))) |
                  static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, group)))) << 16) &
                 ullInLine;
    uint64_t ullMask = (static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, delimiter)))) |
                        static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, delimiter))))
                            << 16) &
                       ullInLine;
    while (ullMask) {
      value(static_cast<uint32_t>(i) + static_cast<uint32_t>(__builtin_ctzll(ullMask)));
      ullMask &= ullMask - 1;
    }
  }
  if (g != '\0' && ullGroups != 0) return kGrouped;
#else
  for (size_t i = 0; i < n; ++i) {
    if (g != '\0' && p[i] == g) return kGrouped;
    if (p[i] == d) value(static_cast<uint32_t>(i));
  }
#endif
  value(static_cast<uint32_t>(n));
  return static_cast<uint32_t>(pOut - pSpans);
}

}  // namespace

CSVRecord::CSVRecord(CSVFileDescriptor* pDescriptor, vecXqFields* pFields, XqBlobFile* pBlobFile)
try : XqFileRecord(pFields, pBlobFile),
      m_values(GetFieldCount()),
      m_spans(GetFieldCount(), kOwnedSpan),
      pDescriptor(pDescriptor) {
  if (!pDescriptor) XqGenerateException("A CSV record needs its file's descriptor", kClass);
}
XQ_CATCH("Constructor(CSVFileDescriptor *pDescriptor, vecXqFields *pFields, XqBlobFile *pBlobFile)", kClass)

CSVRecord::~CSVRecord() = default;

CSVRecord* CSVRecord::Clone() const try { return new CSVRecord(*this); }
XQ_CATCH("Clone()", kClass)

void CSVRecord::Clear() try {
  FitFieldCount();
  for (std::string& s : m_values) s.clear();
  std::fill(m_spans.begin(), m_spans.end(), kOwnedSpan);
  m_extra.clear();
}
XQ_CATCH("Clear()", kClass)

// ---- Field access ---------------------------------------------------------------------

const XqField& CSVRecord::Field(uint16_t uwField) const { return *GetFieldDef(uwField); }

void CSVRecord::ResizeFields(size_t n) {
  m_values.resize(n);
  m_spans.resize(n, kOwnedSpan);
}

std::string& CSVRecord::Slot(uint16_t uwField) {
  Field(uwField);
  FitFieldCount();
  const Span span = m_spans[uwField];
  if (span.ulOffset != kOwnedSpan.ulOffset) {
    m_values[uwField].assign(m_line.data() + kLineFront + span.ulOffset, span.ulLength);
    m_spans[uwField] = kOwnedSpan;
  }
  return m_values[uwField];
}

std::string_view CSVRecord::GetText(uint16_t uwField) const try {
  const vecXqFields* pFields = GetFields();
  if (!pFields || uwField >= pFields->size()) Field(uwField);  // refuses it
  if (uwField >= m_values.size()) return std::string_view();
  const Span span = m_spans[uwField];
  if (span.ulOffset == kOwnedSpan.ulOffset) return m_values[uwField];
  return std::string_view(m_line.data() + kLineFront + span.ulOffset, span.ulLength);
}
XQ_CATCH("GetText(unsigned short uwField)", kClass)

std::string CSVRecord::GetTextAsWritten(uint16_t uwField) const try {
  const std::string_view text = GetText(uwField);
  const char d = pDescriptor->GetDelimiter();
  const char g = pDescriptor->GetGroupDelimiter();
  if (uwField >= m_spans.size() || m_spans[uwField].ulOffset == kOwnedSpan.ulOffset || d == ' ')
    return std::string(text);
  const std::string_view line =
      m_bLineMoved ? std::string_view(m_sLineAsRead) : std::string_view(m_line.data() + kLineFront, m_ulLineLength);
  // Where the field's value begins: after as many delimiters outside groups
  // as its column counts (the split's rules).
  const uint16_t uwColumn = pDescriptor->GetColumnOfField(uwField);
  enum { kFieldStart, kUnquoted, kInGroup, kGroupQuote, kAfterGroup } state = kFieldStart;
  size_t i = 0;
  for (uint32_t k = 0; k < uwColumn; ++i) {
    if (i >= line.size()) return std::string(text);
    const char c = line[i];
    switch (state) {
      case kFieldStart:
        if (c == d)
          ++k;
        else if (c == g && g != '\0')
          state = kInGroup;
        else if (c != ' ')
          state = kUnquoted;
        break;
      case kInGroup:
        if (c == g) state = kGroupQuote;
        break;
      case kGroupQuote:
        state = c == g ? kInGroup : kAfterGroup;
        [[fallthrough]];
      case kUnquoted:
      case kAfterGroup:
        if (c == d) {
          ++k;
          state = kFieldStart;
        }
        break;
    }
  }
  size_t j = i;
  while (j < line.size() && line[j] == ' ') ++j;
  if (j == i || (g != '\0' && j < line.size() && line[j] == g)) return std::string(text);
  return std::string(line.substr(i, j - i)).append(text);
}
XQ_CATCH("GetTextAsWritten(unsigned short uwField)", kClass)

void CSVRecord::StoreText(uint16_t uwField, std::string_view text) { Slot(uwField).assign(text.data(), text.size()); }

void CSVRecord::RefuseText(uint16_t uwField, const char* sFormat) const {
  std::string_view t = GetText(uwField);
  if (m_ulRecord == 0) XqGenerateException(sFormat, kClass, static_cast<int>(t.size()), t.data());
  // A record read from its file says where the value is.
  std::string sWhere = sFormat;
  sWhere += " in record %u, field \"%s\"";
  XqGenerateException(sWhere.c_str(), kClass, static_cast<int>(t.size()), t.data(), static_cast<unsigned>(m_ulRecord),
                      Field(uwField).GetName());
}

// ---- Get operations ----------------------------------------------------------------------

char* CSVRecord::GetAlpha(uint16_t uwField, char* sBuffer, uint32_t ulSize, bool bDeblank) const try {
  std::string_view t = GetText(uwField);
  if (!sBuffer || ulSize == 0) return sBuffer;
  size_t n = std::min<size_t>(t.size(), ulSize - 1);
  std::memcpy(sBuffer, t.data(), n);
  sBuffer[n] = '\0';
  if (bDeblank) XqDeblank(sBuffer, true, true);
  return sBuffer;
}
XQ_CATCH("GetAlpha(unsigned short uwField, char *sBuffer, unsigned long ulSize, bool bDeblank)", kClass)

void CSVRecord::GetBinary(uint16_t uwField, void* pBuffer) const try {
  std::string_view t = GetText(uwField);
  const int32_t lLength = Field(uwField).GetLength();
  const size_t n = lLength >= 2 ? static_cast<size_t>((lLength - 2) / 2) : 0;
  unsigned char* pOut = static_cast<unsigned char*>(pBuffer);
  if (t.empty() || t[0] == '\0') {
    if (lLength > 0) std::memset(pOut, 0, static_cast<size_t>(lLength));
    return;
  }
  if (t.size() < 2 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X'))
    RefuseText(uwField, "\"%.*s\" is not valid BINARY data; does not begin with \"0x\"");
  size_t k = 0;
  for (; k < n && 2 + 2 * k < t.size(); ++k) {
    const char cHigh = t[2 + 2 * k];
    if (DigitValue(cHigh) >= 16)
      XqGenerateException("Illegal hex digit '%c' in \"%.*s\"", kClass, cHigh, static_cast<int>(t.size()), t.data());
    if (3 + 2 * k >= t.size()) RefuseText(uwField, "\"%.*s\" has an odd number of digits");
    const char cLow = t[3 + 2 * k];
    if (DigitValue(cLow) >= 16)
      XqGenerateException("Illegal hex digit '%c' in \"%.*s\"", kClass, cLow, static_cast<int>(t.size()), t.data());
    pOut[k] = static_cast<unsigned char>(DigitValue(cHigh) * 16 + DigitValue(cLow));
  }
  for (; k < n; ++k) pOut[k] = 0;
}
XQ_CATCH("GetBinary(unsigned short uwField, void *pBuffer)", kClass)

bool CSVRecord::GetBoolean(uint16_t uwField) const try {
  std::string_view t = GetText(uwField);
  if (t.empty()) return false;
  const char c = t[0];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || c == '1';
}
XQ_CATCH("GetBoolean(unsigned short uwField)", kClass)

XqDate& CSVRecord::GetDate(uint16_t uwField, XqDate& date) const try {
  const std::string text(GetText(uwField));
  XqLock lock(pDescriptor->GetMutex());
  pDescriptor->TextToDate(text.c_str(), date);
  return date;
}
XQ_CATCH("GetDate(unsigned short uwField, XqDate &date)", kClass)

XqTime& CSVRecord::GetTime(uint16_t uwField, XqTime& time) const try {
  const std::string text(GetText(uwField));
  XqLock lock(pDescriptor->GetMutex());
  pDescriptor->TextToTime(text.c_str(), time);
  return time;
}
XQ_CATCH("GetTime(unsigned short uwField, XqTime &time)", kClass)

bool CSVRecord::GetIsBlank(uint16_t uwField) const try {
  std::string_view t = GetText(uwField);
  return t.empty() || t[0] == '\0';
}
XQ_CATCH("GetIsBlank(unsigned short uwField)", kClass)

int32_t CSVRecord::GetLong(uint16_t uwField) const try {
  std::string_view t = GetText(uwField);
  if (t.empty() || t[0] == '\0') return 0;
  IntegerScan s = ScanInteger(t, 10);
  int32_t lValue = SaturatedLong(s);
  // "0x1F" stops the decimal reading at the 'x': read it again in base 16.
  if (lValue == 0 && s.end < t.size() && t[s.end] == 'x') {
    s = ScanInteger(t, 16);
    lValue = SaturatedLong(s);
  }
  if (s.end != t.size()) RefuseText(uwField, "\"%.*s\" is not a valid LONG");
  return lValue;
}
XQ_CATCH("GetLong(unsigned short uwField)", kClass)

// The common case first, without the general checks: a plain decimal value
// of the line last read (with kLineFront readable bytes before it and at
// least kLinePadding after it), -ddd or -ddd.ddd: its correctly rounded
// value, as the standard conversion gives. Whole numbers of up to eight
// digits are done here; other texts of up to 16 characters by
// ShortPlainNumber, longer ones (full-precision values) by LongPlainNumber;
// both leave the rest (exponents, more digits, blanks, anything that is not
// a number) to NumberInFull and, past it, the general conversion with its
// checks and messages. Everything but the commonest texts goes out of line,
// always in tail position, so that this stays small and saves no registers.
double CSVRecord::GetNumber(uint16_t uwField) const {
  const vecXqFields* pFields = GetFields();
  if (pFields == nullptr || uwField >= pFields->size() || uwField >= m_spans.size()) return ConvertNumber(uwField);
  // (A field with its own text has a span of length 0, so that one test
  // leaves out both it and an empty value.)
  const Span span = m_spans[uwField];
  const size_t n = span.ulLength;
  if (n - 1 >= 16)
    return n - 1 < 32 ? LongPlainNumber(uwField, m_line.data() + kLineFront + span.ulOffset, n) : ConvertNumber(uwField);
  const char* p = m_line.data() + kLineFront + span.ulOffset;
  if (n <= 8) {
    // Up to eight digits and nothing else, the commonest text of all: moved
    // to the top of a word, '0's before them, and checked all at once (each
    // byte 0x30 to 0x39: high half 3, and still 3 after adding 6).
    const unsigned uShift = 8 * (8 - static_cast<unsigned>(n));
    const uint64_t ullChars = (Load8(p) << uShift) | (0x3030303030303030ull & ~(~0ull << uShift));
    if (((ullChars & 0xF0F0F0F0F0F0F0F0ull) | (((ullChars + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
        0x3333333333333333ull)
      return static_cast<double>(static_cast<int64_t>(EightDigits(ullChars)));
  }
  return ShortPlainNumber(uwField, p, n);
}

// At most 15 digits have a value below 2^53, exact as a double, as is the
// power of ten of the fraction: one division rounds correctly. The digits
// are read eight at a time, those of the fraction from the end of the text,
// so that only the whole part waits for the search of the point.
double CSVRecord::ShortPlainNumber(uint16_t uwField, const char* p, size_t n) const {
  const unsigned uSign = *p == '-';
  // Where the digits stop: the end of the text counts as a stop, a leading
  // minus sign does not (its byte counts as a leading zero digit).
  const uint64_t ullStops = (NonDigits16(p) | (~0ull << n)) & ~static_cast<uint64_t>(uSign);
  const unsigned uPoint = static_cast<unsigned>(__builtin_ctzll(ullStops));
  const uint64_t ullFirst = Load8(p) & ~static_cast<uint64_t>(uSign * 0xFFu);
  // (The values below 2^53 go to double as signed integers: one instruction.)
  if (uPoint == n) {
    const uint64_t ullValue =
        n <= 8 ? ValueOfDigits(ullFirst, static_cast<unsigned>(n))
               : ValueOfDigits(ullFirst, static_cast<unsigned>(n) - 8) * 100000000 + EightDigits(Load8(p + n - 8));
    if (uPoint > uSign && ullValue <= (1ull << 53)) {
      const double d = static_cast<double>(static_cast<int64_t>(ullValue));
      return uSign ? -d : d;
    }
  } else if (uPoint > uSign && uPoint <= 8 && p[uPoint] == '.') {
    // Digits after the point up to the end.
    const unsigned uFraction = static_cast<unsigned>(n) - uPoint - 1;
    if (uFraction > 0 && (ullStops >> (uPoint + 1)) == (~0ull << n) >> (uPoint + 1)) {
      const uint64_t ullLast = Load8(p + n - 8);
      const uint64_t ullFraction =
          uFraction <= 8 ? EightDigits(ullLast & (~0ull << (8 * (8 - uFraction))))
                         : EightDigits(Load8(p + n - 16) & (~0ull << (8 * (16 - uFraction)))) * 100000000 +
                               EightDigits(ullLast);
      // (A single whole digit, as in most values below 10, needs no sum.)
      const uint64_t ullWhole = uPoint - uSign == 1 ? static_cast<unsigned>(p[uSign] - '0') : ValueOfDigits(ullFirst, uPoint);
      const uint64_t ullSignificand = ullWhole * kIntegerPowersOfTen[uFraction] + ullFraction;
      const double d = static_cast<double>(static_cast<int64_t>(ullSignificand)) / kPowersOfTen[uFraction];
      return uSign ? -d : d;
    }
  }
  return NumberInFull(uwField, p + uSign, n - uSign, uSign != 0);
}

// Texts of 17 to 32 characters, whose last 24 bytes are readable.
double CSVRecord::LongPlainNumber(uint16_t uwField, const char* p, size_t n) const {
  const unsigned uSign = *p == '-';
  const uint64_t ullStops = (NonDigits(p) | (~0ull << n)) & ~static_cast<uint64_t>(uSign);
  const unsigned uPoint = static_cast<unsigned>(__builtin_ctzll(ullStops));
  const unsigned uWhole = uPoint - uSign;
  // At most 19 digits in all: below 2^64.
  if (uWhole - 1 < 19) {
    unsigned uFraction = 0;
    uint64_t ullSignificand;
    if (uPoint == n) {
      ullSignificand = DigitsValue(p + uSign, uWhole);
    } else {
      uFraction = static_cast<unsigned>(n) - uPoint - 1;
      if (p[uPoint] != '.' || uFraction == 0 || uWhole + uFraction > 19 ||
          (ullStops >> (uPoint + 1)) != (~0ull << n) >> (uPoint + 1))
        return NumberInFull(uwField, p + uSign, n - uSign, uSign != 0);
      // A fraction of 16 digits or more, as full-precision values have, is
      // read from the end of the text, its last 16 digits without a shift.
      uint64_t ullFraction;
      if (uFraction >= 16) {
        ullFraction = EightDigits(Load8(p + n - 16)) * 100000000 + EightDigits(Load8(p + n - 8));
        if (uFraction > 16)
          ullFraction += EightDigits(Load8(p + n - 24) & (~0ull << (8 * (24 - uFraction)))) * 10000000000000000ull;
      } else {
        ullFraction = DigitsValue(p + uPoint + 1, uFraction);
      }
      ullSignificand = DigitsValue(p + uSign, uWhole) * kIntegerPowersOfTen[uFraction] + ullFraction;
    }
    if (ullSignificand <= (1ull << 53)) {
      const double d = static_cast<double>(ullSignificand) / kPowersOfTen[uFraction];
      return uSign ? -d : d;
    }
    // The significand (below 2^64) and 10^uFraction (5^19 < 2^64) are exact
    // in the 64-bit significand of the x87 format: the division rounds the
    // exact quotient once, to 64 bits. Rounding that to 53 bits gives the
    // correctly rounded double unless it fell exactly halfway between two
    // doubles (its 11 lowest bits 10000000000): no halfway point between two
    // doubles can lie between the quotient and its nearest 64-bit value
    // without being nearer still. That case, about one in 2^11, takes the
    // longer way.
    if constexpr (std::numeric_limits<long double>::digits == 64) {
      const long double x = static_cast<long double>(ullSignificand) / kLongPowersOfTen[uFraction];
      uint64_t ullBits;
      std::memcpy(&ullBits, &x, sizeof ullBits);
      if ((ullBits & 0x7FF) != 0x400) {
        const double d = static_cast<double>(x);
        return uSign ? -d : d;
      }
    }
  }
  return NumberInFull(uwField, p + uSign, n - uSign, uSign != 0);
}

double CSVRecord::NumberInFull(uint16_t uwField, const char* p, size_t n, bool bNegative) const {
  const uint64_t ullStops = NonDigits(p) | (~0ull << n);
  double dValue;
  if (ReadDecimalInFull(p, n, ullStops, static_cast<unsigned>(__builtin_ctzll(ullStops)), bNegative, dValue))
    return dValue;
  return ConvertNumber(uwField);
}

double CSVRecord::ConvertNumber(uint16_t uwField) const try {
  std::string_view t = GetText(uwField);
  if (t.empty() || t[0] == '\0') return 0.0;
  // Leading white space and a sign, then a decimal number and nothing else:
  // no names such as nan or inf, no hexadecimal, nothing beyond the range of
  // a double, so that no NaN or infinity reaches a statistic unannounced.
  const char* p = t.data();
  const char* pEnd = p + t.size();
  double dPlain;
  if (ConvertPlainDecimal(p, pEnd, dPlain)) return dPlain;
  bool bDecimal = IsDecimalText(p, pEnd);
  if (!bDecimal) {
    while (p < pEnd && IsCSpace(*p)) ++p;
    if (p < pEnd && *p == '+' && pEnd - p > 1 && p[1] != '-') ++p;
    bDecimal = IsDecimalText(p, pEnd);
  }
  if (!bDecimal) RefuseText(uwField, "\"%.*s\" is not a valid DOUBLE");
  double d = 0.0;
  const std::from_chars_result r = std::from_chars(p, pEnd, d, std::chars_format::general);
  if (r.ptr != pEnd || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    RefuseText(uwField, "\"%.*s\" is not a valid DOUBLE");
  if (r.ec == std::errc::result_out_of_range) {
    // Too small comes back as (nearly) 0, too large as infinity.
    const std::string text(p, pEnd);
    d = strtod_l(text.c_str(), nullptr, CLocale());
    if (!std::isfinite(d)) RefuseText(uwField, "\"%.*s\" is not a valid DOUBLE");
  }
  return d;
}
XQ_CATCH("GetNumber(unsigned short uwField)", kClass)

int16_t CSVRecord::GetShort(uint16_t uwField) const try {
  const int32_t lValue = GetLong(uwField);
  if (lValue < -32768 || lValue > 32767) XqGenerateException("%d does not fit in a SHORT", kClass, static_cast<int>(lValue));
  return static_cast<int16_t>(lValue);
}
XQ_CATCH("GetShort(unsigned short uwField)", kClass)

uint32_t CSVRecord::ConvertUnsigned(uint16_t uwField) const {
  std::string_view t = GetText(uwField);
  if (t.empty() || t[0] == '\0') return 0;
  const IntegerScan s = ScanInteger(t, 0);
  if (s.end != t.size()) RefuseText(uwField, "\"%.*s\" is not a valid UNSIGNED LONG");
  if (s.overflow) return std::numeric_limits<uint32_t>::max();
  const uint32_t ulMagnitude = static_cast<uint32_t>(s.magnitude);
  return s.negative ? 0u - ulMagnitude : ulMagnitude;
}

uint32_t CSVRecord::GetUnsignedLong(uint16_t uwField) const try { return ConvertUnsigned(uwField); }
XQ_CATCH("GetUnsignedLong(unsigned short uwField)", kClass)

uint16_t CSVRecord::GetUnsignedShort(uint16_t uwField) const try {
  const uint32_t ulValue = GetUnsignedLong(uwField);
  if (ulValue > 65535) XqGenerateException("%d does not fit in a SHORT", kClass, static_cast<int>(ulValue));
  return static_cast<uint16_t>(ulValue);
}
XQ_CATCH("GetUnsignedShort(unsigned short uwField)", kClass)

XqTimestamp& CSVRecord::GetTimestamp(uint16_t, XqTimestamp&) const try {
  XqGenerateNotImplementedError("TIMESTAMP fields not supported by CSVFile", kClass);
}
XQ_CATCH("GetTimestamp(unsigned short uwField, XqTimestamp &timestamp)", kClass)

XqBlob& CSVRecord::GetBLOB(uint16_t uwField, XqBlob& blob) const try {
  Field(uwField);
  XqBlobFile* pStore = GetBlobFile();
  if (!pStore) XqGenerateException("BLOB fields are not available; no blob file", kClass);
  // Only a blob field's number names a blob: another field's would reach
  // whichever blob happens to have it.
  TypedField(uwField, "B", "GetBLOB", kClass);
  const int32_t lId = GetLong(uwField);
  // A blank field holds no blob. The text file may have been edited by hand:
  // a number that the store does not hold gets the store's own message,
  // which names it.
  if (lId < 1) {
    blob.SetBlob(nullptr, 0);
    return blob;
  }
  pStore->GetBlob(lId, blob);
  return blob;
}
XQ_CATCH("GetBLOB(unsigned short uwField, XqBlob &blob)", kClass)

int32_t CSVRecord::GetBLOBIndex(uint16_t uwField) const try {
  TypedField(uwField, "B", "GetBLOBIndex", kClass);
  return GetLong(uwField);
}
XQ_CATCH("GetBLOBIndex(unsigned short uwField)", kClass)

void CSVRecord::PutBLOBIndex(uint16_t uwField, int32_t lId) try {
  TypedField(uwField, "B", "PutBLOBIndex", kClass);
  PutLong(uwField, lId);
}
XQ_CATCH("PutBLOBIndex()", kClass)

uint32_t CSVRecord::GetBufferLength() const try {
  uint32_t ulLength = 0;
  for (uint16_t f = 0; f < GetFieldCount(); ++f) {
    const int16_t sLength = Field(f).GetLength();
    if (sLength > 0) ulLength += static_cast<uint32_t>(sLength);
  }
  return ulLength;
}
XQ_CATCH("GetBufferLength()", kClass)

// ---- Put operations ----------------------------------------------------------------------

void CSVRecord::PutAlpha(uint16_t uwField, const char* sText) try {
  const int16_t sLength = Field(uwField).GetLength();
  const size_t ulMax = sLength > 0 ? static_cast<size_t>(sLength) : 0;
  std::string& slot = Slot(uwField);
  slot.clear();
  if (sText) slot.assign(sText, strnlen(sText, ulMax));
}
XQ_CATCH("PutAlpha(unsigned short uwField, const char *sText)", kClass)

void CSVRecord::PutBinary(uint16_t uwField, const void* pBytes) try {
  static const char kHex[] = "0123456789ABCDEF";
  const int16_t sLength = Field(uwField).GetLength();
  const size_t n = sLength >= 2 ? static_cast<size_t>((sLength - 2) / 2) : 0;
  const unsigned char* p = static_cast<const unsigned char*>(pBytes);
  std::string text = "0x";
  for (size_t k = 0; k < n; ++k) {
    text.push_back(kHex[p[k] >> 4]);
    text.push_back(kHex[p[k] & 15]);
  }
  if (sLength < 2) text.resize(sLength > 0 ? static_cast<size_t>(sLength) : 0);
  StoreText(uwField, text);
}
XQ_CATCH("PutBinary(unsigned short uwField, const void *pBytes)", kClass)

void CSVRecord::PutBlank(uint16_t uwField) try { Slot(uwField).clear(); }
XQ_CATCH("PutBlank(unsigned short uwField)", kClass)

void CSVRecord::PutBoolean(uint16_t uwField, bool bValue) try { Slot(uwField).assign(1, bValue ? '1' : '0'); }
XQ_CATCH("PutBoolean(unsigned short uwField, bool bValue)", kClass)

void CSVRecord::PutDate(uint16_t uwField, const XqDate& date) try {
  Field(uwField);
  XqLock lock(pDescriptor->GetMutex());
  std::vector<char> text(static_cast<size_t>(pDescriptor->GetDateLength()) + 1);
  pDescriptor->DateToText(date, text.data(), static_cast<uint16_t>(text.size()));
  StoreText(uwField, text.data());
}
XQ_CATCH("PutDate(unsigned short uwField, XqDate &date)", kClass)

void CSVRecord::PutTime(uint16_t uwField, const XqTime& time) try {
  Field(uwField);
  XqLock lock(pDescriptor->GetMutex());
  std::vector<char> text(static_cast<size_t>(pDescriptor->GetTimeLength()) + 1);
  pDescriptor->TimeToText(time, text.data(), static_cast<uint16_t>(text.size()));
  StoreText(uwField, text.data());
}
XQ_CATCH("PutTime(unsigned short uwField, XqTime &time)", kClass)

void CSVRecord::PutDecimal(uint16_t uwField, std::string_view text, const char* sMessage) {
  const int16_t sLength = Field(uwField).GetLength();
  const size_t ulMax = sLength > 0 ? static_cast<size_t>(sLength) : 0;
  if (text.size() <= ulMax) {
    StoreText(uwField, text);
    return;
  }
  StoreText(uwField, text.substr(0, ulMax));
  XqGenerateException(sMessage, kClass, static_cast<short>(sLength));
}

void CSVRecord::PutLong(uint16_t uwField, int32_t lValue) try {
  char buffer[24];
  PutDecimal(uwField, Decimal(buffer, lValue), "Unable to fit long into field of size %hd");
}
XQ_CATCH("PutLong(unsigned short uwField, long lValue)", kClass)

void CSVRecord::PutShort(uint16_t uwField, int16_t sValue) try {
  char buffer[24];
  PutDecimal(uwField, Decimal(buffer, sValue), "Unable to fit short into field of size %hd");
}
XQ_CATCH("PutShort(unsigned short uwField, short sValue)", kClass)

void CSVRecord::PutUnsignedLong(uint16_t uwField, uint32_t ulValue) try {
  char buffer[24];
  PutDecimal(uwField, Decimal(buffer, ulValue), "Unable to fit unsigned long into field of size %hd");
}
XQ_CATCH("PutUnsignedLong(unsigned short uwField, unsigned long ulValue)", kClass)

void CSVRecord::PutUnsignedShort(uint16_t uwField, uint16_t uwValue) try {
  char buffer[24];
  PutDecimal(uwField, Decimal(buffer, uwValue), "Unable to fit unsigned short into field of size %hd");
}
XQ_CATCH("PutUnsignedShort(unsigned short uwField, unsigned short uwValue)", kClass)

namespace {

// The text of a number: with a precision from 1 to 16, that many significant
// digits in the general form; otherwise the shortest text that reads back as
// the same double. An integer below 2^53 in magnitude is exact and its
// shortest digits are its own less trailing zeros, so its text is its own
// digits whenever those fit the precision, or, without one, are no longer
// than the scientific form (which needs the digits, a point when more than
// one, and "e+NN"; the fixed form wins ties): the common case, written
// without the general conversion.
std::string_view NumberText(char (&buffer)[64], double dValue, int32_t lPrecision) {
  const bool bPrecision = lPrecision >= 1 && lPrecision < 17;
  if (std::fabs(dValue) < 9007199254740992.0 && !(dValue == 0 && std::signbit(dValue))) {
    const int64_t n = static_cast<int64_t>(dValue);
    if (static_cast<double>(n) == dValue) {
      const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), n);
      const char* pDigits = buffer + (n < 0 ? 1 : 0);
      const int32_t lDigits = static_cast<int32_t>(r.ptr - pDigits);
      bool bOwn = lDigits <= lPrecision;
      if (!bPrecision) {
        int32_t lSignificant = lDigits;
        while (lSignificant > 1 && pDigits[lSignificant - 1] == '0') --lSignificant;
        bOwn = lDigits <= lSignificant + (lSignificant > 1 ? 1 : 0) + 4;
      }
      if (bOwn) return std::string_view(buffer, static_cast<size_t>(r.ptr - buffer));
    }
  }
  const std::to_chars_result r =
      bPrecision ? std::to_chars(buffer, buffer + sizeof(buffer), dValue, std::chars_format::general,
                                 static_cast<int>(lPrecision))
                 : std::to_chars(buffer, buffer + sizeof(buffer), dValue);
  return std::string_view(buffer, static_cast<size_t>(r.ptr - buffer));
}

}  // namespace

void CSVRecord::PutNumber(uint16_t uwField, double dValue) try {
  // The field's length less one gives the significant digits; from 17 on the
  // shortest text that reads back as the same double says it all. The text is
  // kept whole even when it is longer than the field.
  char buffer[64];
  StoreText(uwField, NumberText(buffer, dValue, Field(uwField).GetLength() - 1));
}
XQ_CATCH("PutNumber(unsigned short uwField, double dValue)", kClass)

void CSVRecord::PutTimestamp(uint16_t, const XqTimestamp&) try {
  XqGenerateNotImplementedError("TIMESTAMP fields not supported by CSVFile", kClass);
}
XQ_CATCH("PutTimestamp(unsigned short uwField, XqTimestamp &timestamp)", kClass)

void CSVRecord::PutBLOB(uint16_t uwField, const XqBlob& blob) try {
  Field(uwField);
  XqBlobFile* pStore = GetBlobFile();
  if (!pStore) XqGenerateException("No BLOB file pointer available.", kClass);
  TypedField(uwField, "B", "PutBLOB", kClass);
  if (blob.GetSize() == 0) {
    PutBlank(uwField);
    return;
  }
  const int32_t lId = pStore->AddBlob(new XqBlob(blob));
  try {
    PutLong(uwField, lId);
  } catch (XqException&) {
    pStore->FreeBlob(lId);  // never referenced: nothing else knows it
    throw;
  }
}
XQ_CATCH("PutBLOB(unsigned short uwField, XqBlob &blob)", kClass)

// ---- Lines ------------------------------------------------------------------------------

void CSVRecord::ReadFromText(const char* pText, size_t ulLength) try { TakeLine(pText, ulLength, false); }
XQ_CATCH("ReadFromText(const char *pText, size_t ulLength)", kClass)

void CSVRecord::ReadFromPaddedText(const char* pText, size_t ulLength) try { TakeLine(pText, ulLength, true); }
XQ_CATCH("ReadFromPaddedText(const char *pText, size_t ulLength)", kClass)

void CSVRecord::TakeLine(const char* pText, size_t ulLength, bool bPadded) {
  // One copy of the line; its values are taken apart in place and read from
  // there until a put gives a field its own text.
  // (The buffer only grows: the padding after the text is readable, its
  // bytes need no particular value.)
  if (m_line.size() < kLineFront + ulLength + kLinePadding) m_line.resize(kLineFront + ulLength + kLinePadding);
  char* const pLine = m_line.data() + kLineFront;
  const char d = pDescriptor->GetDelimiter();
  const char g = pDescriptor->GetGroupDelimiter();
  // (The scratch spans only grow, so that the plain split writes them
  // without a check per value; only the first ulTokens count. A blank
  // delimiter is skipped like any blank before a value: the general split
  // handles it.)
  if (m_scratch.size() < ulLength + 1) m_scratch.resize(ulLength + 1);
  // The plain split reads padded bytes where they lie: the copy's fresh
  // stores would hold up its loads (and the split gives them time to land
  // before the gets read the copy).
  std::memcpy(pLine, pText, ulLength);
  uint32_t ulTokens = d != ' ' ? SplitPlain(bPadded ? pText : pLine, ulLength, d, g, m_scratch.data()) : kGrouped;
  m_ulLineLength = ulLength;
  m_bLineMoved = ulTokens == kGrouped;
  if (m_bLineMoved) {
    m_sLineAsRead.assign(pLine, ulLength);  // the split moves the values down over what it drops
    ulTokens = SplitInPlace(pLine, ulLength, d, g, m_scratch);
  }
  FitFieldCount();
  const size_t ulFields = m_values.size();
  if (!m_extra.empty()) m_extra.clear();
  if (ulTokens == ulFields && pDescriptor->IsIdentityMap()) {
    // Field i reads value i: the spans as they come.
    if (ulFields > 0) std::memcpy(m_spans.data(), m_scratch.data(), ulFields * sizeof(Span));
    return;
  }
  std::fill(m_spans.begin(), m_spans.end(), Span{0, 0});
  const uint32_t ulColumns = pDescriptor->GetColumnCount();
  const uint16_t* pColumnToField = pDescriptor->GetColumnMap();
  for (uint32_t k = 0; k < ulTokens; ++k) {
    const uint16_t uwField = k < ulColumns ? pColumnToField[k] : 0xFFFF;
    if (uwField < ulFields)
      m_spans[uwField] = m_scratch[k];
    else
      m_extra.emplace_back(pLine + m_scratch[k].ulOffset, m_scratch[k].ulLength);
  }
}

void CSVRecord::ReadFromBuffer(const char* sLine) try { ReadFromText(sLine ? sLine : "", sLine ? std::strlen(sLine) : 0); }
XQ_CATCH("ReadFromBuffer(char *sLine)", kClass)

void CSVRecord::BuildLine(std::string& sLine) const try {
  const char d = pDescriptor->GetDelimiter();
  const char g = pDescriptor->GetGroupDelimiter();
  const uint16_t uwFields = GetFieldCount();
  const uint32_t ulColumns = pDescriptor->GetColumnCount();
  const uint32_t ulValues = static_cast<uint32_t>(uwFields + m_extra.size());
  // Value k of the line: the fields in column order, then the extra values.
  auto value = [&](uint32_t k) -> std::string_view {
    if (k >= uwFields) return m_extra[k - uwFields];
    return GetText(k < ulColumns ? pDescriptor->GetFieldOfColumn(static_cast<uint16_t>(k)) : static_cast<uint16_t>(k));
  };
  sLine.clear();
  bool bGrouped = false;
  for (uint32_t k = 0; k < ulValues; ++k) {
    const std::string_view v = value(k);
    // A text file holds no NUL byte: the whole file would be refused.
    if (const void* pNul = std::memchr(v.data(), '\0', v.size()))
      XqGenerateException("The value \"%.*s\" holds a NUL byte, which a text file cannot hold", kClass,
                          static_cast<int>(static_cast<const char*>(pNul) - v.data()), v.data());
    if (k > 0) sLine.push_back(d);
    if (!NeedsGroup(v, d, g)) {
      sLine.append(v.data(), v.size());
      continue;
    }
    if (g == '\0')
      XqGenerateException("The value \"%.*s\" needs a group character (it holds the delimiter, a line end or a leading "
                          "blank), but the file has none",
                          kClass, static_cast<int>(v.size()), v.data());
    bGrouped = true;
    sLine.push_back(g);
    for (char c : v) {
      sLine.push_back(c);
      if (c == g) sLine.push_back(g);  // doubled, as spreadsheets write it
    }
    sLine.push_back(g);
  }
  // An empty line at the end of a file is no record: a record of one blank
  // value is written as an empty group so that it stays one.
  if (sLine.empty() && ulValues == 1) {
    if (g == '\0') XqGenerateException("A record of one blank value needs a group character, but the file has none", kClass);
    sLine.assign(2, g);
    bGrouped = true;
  }
  // The line must split into exactly these values again, or a reader would
  // find other values than were written. A line of plain values always does:
  // none holds a delimiter, group character or line end, none begins with a
  // blank or is empty where blanks delimit, so each runs whole from one
  // delimiter to the next. Only a line with a group is split again to see.
  if (ulValues == 0 || !bGrouped) return;
  std::vector<std::string> tokens;
  const uint32_t ulTokens = CSVTokenizer::Split(sLine.data(), sLine.size(), d, g, tokens);
  for (uint32_t k = 0; k < std::max<uint32_t>(ulTokens, ulValues); ++k) {
    const std::string_view written = k < ulValues ? value(k) : std::string_view();
    if (k < ulTokens && k < ulValues && tokens[k] == written) continue;
    const std::string_view read = k < ulTokens ? std::string_view(tokens[k]) : std::string_view("(nothing)");
    XqGenerateException("The value \"%.*s\" would read back as \"%.*s\"; the record cannot be written", kClass,
                        static_cast<int>(written.size()), written.data(), static_cast<int>(read.size()), read.data());
  }
}
XQ_CATCH("BuildLine(std::string &sLine)", kClass)

void CSVRecord::WriteToBuffer(char* sBuffer) const try {
  std::string sLine;
  BuildLine(sLine);
  if (sLine.size() >= kLineBufferSize) XqGenerateException("Overflow; CSVRecord wrote past the end of the buffer", kClass);
  std::memcpy(sBuffer, sLine.c_str(), sLine.size() + 1);
}
XQ_CATCH("WriteToBuffer(char *sBuffer)", kClass)

void CSVRecord::ReadRecord(XqInputStreamInterface& in, const char*) try {
  // One byte at a time: the stream cannot take back what lies past the line.
  CSVLineScanner scanner(pDescriptor->GetDelimiter(), pDescriptor->GetGroupDelimiter());
  std::string sLine;
  char c;
  while (in.Read(&c, 1, false) == 1 && !scanner.Step(c)) sLine.push_back(c);
  if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
  ReadFromText(sLine.data(), sLine.size());
}
XQ_CATCH("ReadRecord(XqInputStreamInterface &in, const char *sKey)", kClass)

void CSVRecord::WriteRecord(XqOutputStreamInterface& out, const char*) const try {
  std::string sLine;
  BuildLine(sLine);
  sLine.append("\r\n");
  out.Write(sLine.data(), static_cast<uint32_t>(sLine.size()));
}
XQ_CATCH("WriteRecord(XqOutputStreamInterface &out, const char *sKey)", kClass)
