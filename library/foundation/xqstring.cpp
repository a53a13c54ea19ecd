/*
 * Implements XqString, a NUL-terminated text held in a resizable chunk whose size
 * ResizeStringBuffer sets in steps of the string's granularity and only ever grows. The length is
 * always found with strlen, so the first NUL ends the text and methods that place text keep one
 * inside the buffer. Appends, inserts, copies and formatting that may read from the string's own
 * buffer first copy the source or work in a second buffer. Numbers are formatted with
 * std::to_chars, printf-style text under a per-thread C locale, and serialisation uses the
 * counted-text form of the streams.
 */
#include "xqstring.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "xqstream.h"
#include "xqutil.h"

namespace {

// Class name passed to XQ_CATCH and XqGenerateException.
constexpr const char* kClass = "XqString";

// Formats under the C locale for the calling thread, whatever the process
// locale, so that a decimal point is always a point.
class CLocaleScope {
 public:
  CLocaleScope() {
    // The C locale object is created once, on first use, and kept for the process; if newlocale
    // fails the scope switches nothing and formatting uses the thread's current locale.
    static locale_t s_cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // uselocale returns the locale the thread had, stored for the destructor to put back.
    if (s_cLocale) m_previous = uselocale(s_cLocale);
  }
  ~CLocaleScope() {
    if (m_previous) uselocale(m_previous);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t m_previous = static_cast<locale_t>(nullptr);
};

class VaListCopy {
 public:
  // Holds its own va_copy of a list and ends it on every exit, so a list can be walked a second
  // time after vsnprintf has consumed the first.
  explicit VaListCopy(va_list args) { va_copy(m_args, args); }
  ~VaListCopy() { va_end(m_args); }
  VaListCopy(const VaListCopy&) = delete;
  VaListCopy& operator=(const VaListCopy&) = delete;
  va_list& Get() { return m_args; }

 private:
  va_list m_args;
};

}  // namespace

// Starts with a buffer sized by ResizeStringBuffer for kGranularity characters and an empty text,
// so Data() always holds a NUL.
XqString::XqString() try : m_ulGranularity(kGranularity) {
  ResizeStringBuffer(m_buffer, static_cast<int32_t>(kGranularity));
  Data()[0] = '\0';
}
XQ_CATCH("Constructor()", kClass)

XqString::XqString(const char* pString) try : XqString() { Copy(pString); }
XQ_CATCH("Constructor()", kClass)

XqString::XqString(char c) try : XqString() { Append(c); }
XQ_CATCH("Constructor()", kClass)

// A copy is sized for its own text, not for the capacity the original grew
// to: a short string cut from a long one, copied into a list, must not carry
// the long one's buffer along.
XqString::XqString(const XqString& other) try : XqString() {
  // The granularity is taken over before the text, so any growth in AssignText uses the original's
  // steps.
  m_ulGranularity = other.m_ulGranularity;
  const uint32_t ulLength = other.GetLength();
  AssignText(other.GetCString(), ulLength);
}
XQ_CATCH("Constructor()", kClass)

XqString::~XqString() = default;

// The clone goes through the copy constructor, so it too is sized to the text.
XqString* XqString::Clone() const try { return new XqString(*this); }
XQ_CATCH("Clone()", kClass)

XqString& XqString::operator=(const XqString& other) try {
  // Assignment keeps this string's granularity and buffer, growing it only if the text does not
  // fit; self-assignment is skipped.
  if (this != &other) Copy(other.GetCString());
  return *this;
}
XQ_CATCH("Assignment operator", kClass)

XqString& XqString::operator=(const char* pString) try { return Copy(pString); }
XQ_CATCH("Assignment operator", kClass)

XqString& XqString::operator=(double d) try {
  // Formats as Append(double) does, after emptying the text.
  Clear();
  return Append(d);
}
XQ_CATCH("Assignment operator", kClass)

XqString& XqString::Copy(const char* pString) try {
  if (!pString) {
    Clear();
    return *this;
  }
  // A null source empties the string rather than raising.
  size_t uLength = std::strlen(pString);
  // A text inside this buffer is shorter than the capacity, so no resize moves it.
  if (uLength >= GetCapacity()) ResizeStringBuffer(m_buffer, static_cast<int32_t>(std::min<size_t>(uLength, INT32_MAX)));
  std::memmove(Data(), pString, uLength + 1);
  return *this;
}
XQ_CATCH("Copy()", kClass)

void XqString::AssignText(const char* pText, uint32_t ulLength) {
  // Copies exactly ulLength bytes and terminates them, so a slice of a longer text can be taken
  // without a NUL at its end; memcpy is used, and the callers shown pass text of another string.
  if (ulLength >= GetCapacity()) ResizeStringBuffer(m_buffer, static_cast<int32_t>(std::min<uint32_t>(ulLength, INT32_MAX)));
  std::memcpy(Data(), pText, ulLength);
  Data()[ulLength] = '\0';
}

void XqString::ResizeStringBuffer(XqResizableChunk& chunk, int32_t n) const try {
  if (n < 1) XqGenerateException("lNewLength, value=%d, must be greater than 0.", kClass, n);
  // Needs n + 1 bytes rounded down to the granularity plus one more step: with a granularity of
  // 16, n = 20 gives 21 / 16 * 16 + 16 = 32 and n = 15 gives 32 too, so the size is at least n +
  // 2; a smaller need leaves the chunk as it is.
  uint64_t ullNeeded = (static_cast<uint64_t>(n) + 1) / m_ulGranularity * m_ulGranularity + m_ulGranularity;
  if (ullNeeded > INT32_MAX) XqThrowMemoryException("Could not reallocate chunk - tried to allocate %d bytes.", INT32_MAX);
  // Added bytes are zeroed, so that the last byte of the buffer is always a NUL.
  if (ullNeeded > chunk.GetSize()) chunk.ResizeChunk(static_cast<uint32_t>(ullNeeded), false, '\0');
}
XQ_CATCH("ResizeStringBuffer()", kClass)

uint32_t XqString::GetLength() const { return static_cast<uint32_t>(std::strlen(GetCString())); }

char XqString::GetCharAt(uint32_t index) const try {
  // Unlike operator[], index GetLength() is out of range here, so an empty string has no valid
  // index.
  uint32_t ulLength = GetLength();
  if (index >= ulLength)
    XqGenerateException("index (value=%d) is out of range, [%d, %d]", kClass, static_cast<int>(index), 0,
                        static_cast<int>(ulLength) - 1);
  return GetCString()[index];
}
XQ_CATCH("GetCharAt()", kClass)

char XqString::operator[](uint32_t index) const try {
  uint32_t ulLength = GetLength();
  // Index GetLength() is allowed and yields the terminating NUL.
  if (index > ulLength)
    XqGenerateException("index (value=%d) is out of range, [%d, %d]", kClass, static_cast<int>(index), 0,
                        static_cast<int>(ulLength));
  return GetCString()[index];
}
XQ_CATCH("operator[]()", kClass)

char& XqString::operator[](uint32_t index) try {
  uint32_t ulLength = GetLength();
  if (index > ulLength)
    XqGenerateException("index (value=%d) is out of range, [%d, %d]", kClass, static_cast<int>(index), 0,
                        static_cast<int>(ulLength));
  // Writing a character over the NUL in the buffer's last byte would leave the
  // text without an end inside the buffer: make room for one first.
  if (index + 1 == GetCapacity()) ResizeStringBuffer(m_buffer, static_cast<int32_t>(index + 1));
  return Data()[index];
}
XQ_CATCH("operator[]()", kClass)

void XqString::AppendText(const char* pString, uint32_t ulLength) {
  // Grows only when the free bytes, the capacity less the text and its NUL, are too few.
  uint32_t ulCurrent = GetLength();
  uint32_t ulCapacity = GetCapacity();
  uint32_t ulFree = ulCapacity - 1 - ulCurrent;
  if (ulFree < ulLength) {
    // The source may lie in this buffer, which the growth can move.
    std::less<const char*> before;
    // std::less gives a total order even for pointers into different objects, which plain < does
    // not; a source inside the buffer is copied and the append repeated from the copy, which lies
    // outside.
    if (!before(pString, GetCString()) && before(pString, GetCString() + ulCapacity)) {
      std::string sCopy(pString, ulLength);
      AppendText(sCopy.c_str(), ulLength);
      return;
    }
    // Growth adds the larger of the capacity capped at 1024 and the appended length plus half of
    // it, that half capped at 1024: capacity 64 holding 60 characters, appending 10, gives max(64,
    // 15) = 64 and asks ResizeStringBuffer for 128.
    uint64_t a = std::min<uint64_t>(ulCapacity, 1024);
    uint64_t b = ulLength + std::min<uint64_t>(ulLength / 2, 1024);
    uint64_t ullNew = ulCapacity + std::max(a, b);
    if (ullNew > INT32_MAX) XqThrowMemoryException("Could not reallocate chunk - tried to allocate %d bytes.", INT32_MAX);
    ResizeStringBuffer(m_buffer, static_cast<int32_t>(ullNew));
  }
  // memmove, as the source may still lie inside this buffer when no growth was needed.
  std::memmove(Data() + ulCurrent, pString, ulLength);
  Data()[ulCurrent + ulLength] = '\0';
}

XqString& XqString::Append(const char* pString) try {
  // Unlike Copy, a null text raises here.
  if (!pString) XqGenerateException("null pointer: pString", kClass);
  AppendText(pString, static_cast<uint32_t>(std::strlen(pString)));
  return *this;
}
XQ_CATCH("Append(char *)", kClass)

XqString& XqString::Append(char c) try {
  // A NUL character is ignored, since no text that strlen sees would change.
  if (c) AppendText(&c, 1);
  return *this;
}
XQ_CATCH("Append(char)", kClass)

void XqString::AppendNumber(char* sScratch, const char* sEnd) {
  *const_cast<char*>(sEnd) = '\0';
  // The number's end is terminated in place, then the text passes through XqDeblank before it is
  // appended.
  XqDeblank(sScratch, true, true);
  AppendText(sScratch, static_cast<uint32_t>(std::strlen(sScratch)));
}

// Integers as printf's "%-d" family prints them; std::to_chars never looks at the locale.
#define XQ_APPEND_INTEGER(Type, Label)                                      \
  XqString& XqString::Append(Type n) try {                                  \
    char sScratch[32];                                                      \
    auto result = std::to_chars(sScratch, sScratch + sizeof sScratch - 1, n); \
    AppendNumber(sScratch, result.ptr);                                     \
    return *this;                                                           \
  }                                                                         \
  XQ_CATCH(Label, kClass)

// 32 bytes hold any 64-bit integer, at most 20 digits and a sign; the last byte is kept back for
// the NUL that AppendNumber writes.
XQ_APPEND_INTEGER(int16_t, "Append(short)")
XQ_APPEND_INTEGER(int32_t, "Append(long)")
XQ_APPEND_INTEGER(uint16_t, "Append(unsigned short)")
XQ_APPEND_INTEGER(uint32_t, "Append(unsigned long)")
XQ_APPEND_INTEGER(long, "Append(long long)")
XQ_APPEND_INTEGER(unsigned long, "Append(unsigned long long)")
XQ_APPEND_INTEGER(long long, "Append(long long)")
XQ_APPEND_INTEGER(unsigned long long, "Append(unsigned long long)")

#undef XQ_APPEND_INTEGER

XqString& XqString::Append(double d) try {
  // "%-lf": fixed notation with six decimals; the largest double needs 316 characters.
  char sScratch[400];
  // The last byte is kept back for AppendNumber's NUL; 1.5 appends "1.500000".
  auto result = std::to_chars(sScratch, sScratch + sizeof sScratch - 1, d, std::chars_format::fixed, 6);
  AppendNumber(sScratch, result.ptr);
  return *this;
}
XQ_CATCH("Append(double)", kClass)

XqString& XqString::operator<<(const XqString& other) try {
  // Streaming a string into itself leaves it unchanged.
  if (&other != this) Append(other.GetCString());
  return *this;
}
XQ_CATCH("operator<<()", kClass)

XqString& XqString::operator<<(XqStringManipulator m) try {
  // Any other manipulator value does nothing.
  if (m == XqStringClear)
    Clear();
  else if (m == XqStringNewLine)
    Append("\r\n");
  return *this;
}
XQ_CATCH("operator<<()", kClass)

void XqString::Clear() { Data()[0] = '\0'; }

void XqString::Truncate(uint32_t ulLength) try {
  // A length equal to the current one is accepted and changes nothing; the capacity is kept.
  uint32_t ulCurrent = GetLength();
  if (ulLength > ulCurrent)
    XqGenerateException("ulLength (value=%d) must not be greater than string length (value=%d).", kClass,
                        static_cast<int>(ulLength), static_cast<int>(ulCurrent));
  Data()[ulLength] = '\0';
}
XQ_CATCH("Truncate()", kClass)

void XqString::Insert(const char* pString, int32_t lPosition) try {
  if (!pString) XqGenerateException("null pointer: pString", kClass);
  uint32_t ulLength = GetLength();
  if (lPosition < 0 || static_cast<uint32_t>(lPosition) > ulLength)
    XqGenerateException("lPosition (value=%d) is invalid for string of length=%d.", kClass, lPosition,
                        static_cast<int>(ulLength));
  // A copy keeps a source inside this buffer valid while the text moves.
  std::string sText(pString);
  uint32_t ulInsert = static_cast<uint32_t>(sText.size());
  // Grows by the inserted length when it does not fit: length 10 in a capacity of 16 leaves 5 free
  // bytes, so inserting 8 asks ResizeStringBuffer for 24.
  if (ulInsert > GetCapacity() - 1 - ulLength) {
    uint64_t ullNew = static_cast<uint64_t>(GetCapacity()) + ulInsert;
    if (ullNew > INT32_MAX) XqThrowMemoryException("Could not reallocate chunk - tried to allocate %d bytes.", INT32_MAX);
    ResizeStringBuffer(m_buffer, static_cast<int32_t>(ullNew));
  }
  // lPosition may equal the length, which places the text at the end.
  XqInsertAtFront(Data() + lPosition, sText.c_str());
}
XQ_CATCH("Insert()", kClass)

void XqString::Remove(uint32_t ulPosition, uint32_t ulCount) try {
  uint32_t ulLength = GetLength();
  // The sum is taken in 64 bits so that a huge count cannot wrap round and pass the check.
  if (static_cast<uint64_t>(ulPosition) + ulCount > ulLength)
    XqGenerateException("Cannot remove %d characters starting at position %d from string of length %d.", kClass,
                        static_cast<int>(ulCount), static_cast<int>(ulPosition), static_cast<int>(ulLength));
  if (ulCount == 0) return;
  // The tail moves with its NUL: from "abcdef", position 1 and count 2 move 6 - 1 - 2 + 1 = 4
  // bytes, "def" and the NUL, leaving "adef".
  std::memmove(Data() + ulPosition, Data() + ulPosition + ulCount, ulLength - ulPosition - ulCount + 1);
}
XQ_CATCH("Remove()", kClass)

void XqString::RemoveAll(char c) try {
  if (!c) return;
  // Compacts in place with a read and a write pointer, so the text only shrinks; a NUL character
  // is ignored as no byte of the text holds it.
  char* pData = Data();
  char* pOut = pData;
  for (const char* p = pData; *p; ++p)
    if (*p != c) *pOut++ = *p;
  *pOut = '\0';
}
XQ_CATCH("RemoveAll()", kClass)

void XqString::Replace(const char* sOriginal, const char* sReplace, bool bAll) try {
  if (!sOriginal) XqGenerateException("null pointer: sOriginal", kClass);
  if (!sReplace) XqGenerateException("null pointer: sReplace", kClass);
  // An empty searched text counts as absent; it would match everywhere.
  if (!*sOriginal) return;
  // Copies: either text may lie inside this string's buffer.
  const std::string sFind(sOriginal);
  const std::string sWith(sReplace);
  // Matches are sought in this copy of the old text, so text appended to result is never searched
  // again.
  const std::string sText(GetCString());
  XqString result;
  size_t uFrom = 0;
  // The search goes on behind each replacement, never into it, so a
  // replacement that holds the searched text cannot loop.
  for (size_t uAt = sText.find(sFind); uAt != std::string::npos; uAt = sText.find(sFind, uFrom)) {
    // Matches do not overlap: replacing "aa" by "X" in "aaa" with bAll gives "Xa"; replacing "a"
    // by "aa" in "aaa" gives "aaaaaa" and stops.
    result.AppendText(sText.data() + uFrom, static_cast<uint32_t>(uAt - uFrom));
    result.AppendText(sWith.data(), static_cast<uint32_t>(sWith.size()));
    uFrom = uAt + sFind.size();
    if (!bAll) break;
  }
  result.AppendText(sText.data() + uFrom, static_cast<uint32_t>(sText.size() - uFrom));
  // The result is copied back, so this string keeps its own buffer and granularity, grown if
  // needed.
  Copy(result.GetCString());
}
XQ_CATCH("Replace()", kClass)

void XqString::Deblank() try { XqDeblank(Data(), true, true); }
XQ_CATCH("Deblank()", kClass)

void XqString::ToUpper() {
  // Only ASCII a to z change; every other byte, those above 127 included, stays as it is.
  for (char* p = Data(); *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

XqString& XqString::printf(const char* sFormat, ...) try {
  // va_end runs on both the normal and the exception path before the exception goes on.
  va_list args;
  va_start(args, sFormat);
  try {
    vprintf(sFormat, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  return *this;
}
XQ_CATCH("printf()", kClass)

XqString& XqString::vprintf(const char* sFormat, va_list args) try {
  if (!sFormat) XqGenerateException("null pointer: sFormat", kClass);
  // The arguments may point into this string's own text: format into a copy
  // and exchange the buffers at the end.
  XqResizableChunk scratch(m_buffer);
  // Copied before the first vsnprintf consumes args, this list serves the retry.
  VaListCopy second(args);
  int n;
  {
    CLocaleScope cLocale;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // vsnprintf returns the full length the text needs without its NUL, even when it writes only
    // what fits.
    n = std::vsnprintf(scratch.AsPtr(), scratch.GetSize(), sFormat, args);
#pragma GCC diagnostic pop
  }
  // A negative result is a formatting failure and raises with the format in the message.
  if (n < 0) XqGenerateException("error encountered in call to 'vsnprintf' with format string, \"%s\".", kClass, sFormat);
  // A result at or above the size means the text was cut: with 32 bytes and a 40-character result,
  // scratch is grown for 41 characters and the text formatted again from the second list.
  if (static_cast<uint32_t>(n) >= scratch.GetSize()) {
    // n + 1 is passed on as an int32_t, so INT32_MAX is refused.
    if (n == INT32_MAX) XqThrowMemoryException("Could not reallocate chunk - tried to allocate %d bytes.", INT32_MAX);
    ResizeStringBuffer(scratch, n + 1);
    CLocaleScope cLocale;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(scratch.AsPtr(), scratch.GetSize(), sFormat, second.Get());
#pragma GCC diagnostic pop
  }
  // Only now does this string take the new text; a failure before this line leaves its old text
  // and buffer as they were.
  m_buffer.Swap(scratch);
  return *this;
}
XQ_CATCH("vprintf()", kClass)

uint32_t XqString::Find(const char* sString, uint32_t lStart, bool bLast) const try {
  if (!sString) XqGenerateException("null pointer: sString", kClass);
  uint32_t ulLength = GetLength();
  // lStart may equal the length, where only an empty search text matches.
  if (lStart > ulLength)
    XqGenerateException("lStart (value=%d) is past end of string (length=%d)", kClass, static_cast<int>(lStart),
                        static_cast<int>(ulLength));
  const char* pText = GetCString();
  const char* pFound = std::strstr(pText + lStart, sString);
  if (!pFound) return kNotFound;
  // Occurrences may overlap: the last "aa" in "aaa" is found at 1, after matches at 0 and 1.
  if (bLast) {
    // Search again one character after each occurrence until none is left.
    while (static_cast<uint32_t>(pFound - pText) < ulLength) {
      // For an empty search text every position matches; the bound on pFound stops the walk at the
      // NUL, so the last match is at the length.
      const char* pNext = std::strstr(pFound + 1, sString);
      if (!pNext) break;
      pFound = pNext;
    }
  }
  return static_cast<uint32_t>(pFound - pText);
}
XQ_CATCH("Find()", kClass)

uint32_t XqString::Find(char c, uint32_t lStart, bool bLast) const try {
  // A NUL character becomes an empty search text, which matches at lStart, or at the length when
  // bLast is set.
  const char sText[2] = {c, '\0'};
  return Find(sText, lStart, bLast);
}
XQ_CATCH("Find()", kClass)

uint32_t XqString::Find(const XqString& s, uint32_t lStart, bool bLast) const try {
  return Find(s.GetCString(), lStart, bLast);
}
XQ_CATCH("Find()", kClass)

bool XqString::BeginsWith(const char* sString) const try {
  if (!sString) XqGenerateException("null pointer: sString", kClass);
  // An empty prefix always matches.
  size_t uLength = std::strlen(sString);
  return uLength <= GetLength() && std::memcmp(GetCString(), sString, uLength) == 0;
}
XQ_CATCH("BeginsWith()", kClass)

bool XqString::EndsWith(const char* sString) const try {
  if (!sString) XqGenerateException("null pointer: sString", kClass);
  size_t uLength = std::strlen(sString);
  // Checking the length first keeps the comparison from starting before the text.
  uint32_t ulOwn = GetLength();
  return uLength <= ulOwn && std::memcmp(GetCString() + ulOwn - uLength, sString, uLength) == 0;
}
XQ_CATCH("EndsWith()", kClass)

bool XqString::EndsWith(char c) const {
  uint32_t ulLength = GetLength();
  // An empty string ends with no character, the NUL included.
  return ulLength > 0 && GetCString()[ulLength - 1] == c;
}

XqString XqString::GetSubstring(int32_t lStart, int32_t lCount) const try {
  int32_t lLength = static_cast<int32_t>(GetLength());
  if (lStart < 0 || lStart > lLength)
    XqGenerateException("lStart (value=%d) must not be greater than GetLength (value=%d)", kClass, lStart, lLength);
  // A negative count means all to the end: "hello" from 1 with -1 gives "ello"; a count reaching
  // past the end raises instead of being cut.
  if (lCount < 0)
    lCount = lLength - lStart;
  else if (lCount > lLength - lStart)
    XqGenerateException(
        "Substring length (value=%d) must be less than or equal to GetLength (value=%d) minus lStart (value=%d).",
        kClass, lCount, lLength, lStart);
  // The result holds its own characters only.
  XqString result;
  // The result takes this string's granularity.
  result.m_ulGranularity = m_ulGranularity;
  result.AssignText(GetCString() + lStart, static_cast<uint32_t>(lCount));
  return result;
}
XQ_CATCH("GetSubstring()", kClass)

bool XqString::operator==(const char* sString) const {
  // A null text equals no string, not even an empty one.
  return sString && std::strcmp(GetCString(), sString) == 0;
}

bool XqString::operator==(const XqString& other) const { return std::strcmp(GetCString(), other.GetCString()) == 0; }

bool XqString::operator<(const XqString& other) const {
  // strcmp compares as unsigned char, and a prefix ends at its NUL first.
  return std::strcmp(GetCString(), other.GetCString()) < 0;
}

// Written as a counted text of length plus NUL, which Read turns back into the same text up to its
// first NUL.
void XqString::Write(XqOutputStreamInterface& out) const try { out.WriteCString(GetCString()); }
XQ_CATCH("Write()", kClass)

void XqString::Read(XqInputStreamInterface& in) try {
  // ReadCString allocates the text with XqAlloc; it is released on both paths, including when Copy
  // fails after a successful read.
  char* sText = nullptr;
  try {
    in.ReadCString(sText);
    Copy(sText);
  } catch (...) {
    XqFree(sText);
    throw;
  }
  XqFree(sText);
}
XQ_CATCH("Read()", kClass)
