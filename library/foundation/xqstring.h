// XqString: a NUL-terminated single-byte text in a growable buffer sized in
// multiples of 32 bytes. The length is not stored but counted up to the NUL.
// Numbers are appended in the C locale whatever the process locale. Every
// check throws XqException with the class name "XqString" and leaves the
// string unchanged.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "xqchunk.h"
#include "xqexcept.h"

class XqInputStreamInterface;
class XqOutputStreamInterface;

// Empty polymorphic base of the library's value classes held in pointer vectors.
class XqArrayPointerObject {
 public:
  virtual ~XqArrayPointerObject() = default;
};

// Streamed into a string: XqStringClear empties it, XqStringNewLine appends CR LF.
enum XqStringManipulator : int { XqStringClear = 0, XqStringNewLine = 1 };

class XqString : public XqArrayPointerObject {
 public:
  // Returned by Find when the text is absent (all bits set).
  static constexpr uint32_t kNotFound = 0xFFFFFFFFu;
  static constexpr uint32_t kGranularity = 32;

  XqString();
  XqString(const char* pString);  // null gives an empty string
  explicit XqString(char c);
  XqString(const XqString& other);  // sized for the text, as a new string would be
  ~XqString() override;
  virtual XqString* Clone() const;

  XqString& operator=(const XqString& other);
  XqString& operator=(const char* pString);
  XqString& operator=(double d);
  XqString& Copy(const char* pString);

  // Access.
  const char* GetCString() const { return m_buffer.AsPtr(); }
  uint32_t GetLength() const;
  bool IsEmpty() const { return GetCString()[0] == '\0'; }
  uint32_t GetCapacity() const { return m_buffer.GetSize(); }
  uint32_t GetGranularity() const { return m_ulGranularity; }
  char GetCharAt(uint32_t index) const;
  // Index 0 to the length inclusive, so that the terminating NUL can be reached.
  char operator[](uint32_t index) const;
  char& operator[](uint32_t index);

  // Appending; each returns the string itself.
  XqString& Append(const char* pString);
  XqString& Append(char c);
  XqString& Append(int16_t s);
  XqString& Append(int32_t l);
  XqString& Append(uint16_t us);
  XqString& Append(uint32_t ul);
  XqString& Append(double d);
  // Native 64-bit integers (offsets, sizes), so that they never narrow silently.
  XqString& Append(long n);
  XqString& Append(unsigned long n);
  XqString& Append(long long n);
  XqString& Append(unsigned long long n);

  XqString& operator<<(const char* pString) { return Append(pString); }
  XqString& operator<<(const XqString& other);  // itself: unchanged
  XqString& operator<<(char c) { return Append(c); }
  XqString& operator<<(bool b) { return Append(b ? "true" : "false"); }
  XqString& operator<<(int16_t s) { return Append(s); }
  XqString& operator<<(int32_t l) { return Append(l); }
  XqString& operator<<(uint16_t us) { return Append(us); }
  XqString& operator<<(uint32_t ul) { return Append(ul); }
  XqString& operator<<(double d) { return Append(d); }
  XqString& operator<<(long n) { return Append(n); }
  XqString& operator<<(unsigned long n) { return Append(n); }
  XqString& operator<<(long long n) { return Append(n); }
  XqString& operator<<(unsigned long long n) { return Append(n); }
  XqString& operator<<(XqStringManipulator m);

  XqString& operator+=(const char* pString) { return Append(pString); }
  XqString& operator+=(const XqString& other) { return *this << other; }
  XqString& operator+=(char c) { return Append(c); }
  XqString& operator+=(int16_t s) { return Append(s); }
  XqString& operator+=(int32_t l) { return Append(l); }
  XqString& operator+=(uint16_t us) { return Append(us); }
  XqString& operator+=(uint32_t ul) { return Append(ul); }
  XqString& operator+=(double d) { return Append(d); }
  XqString& operator+=(long n) { return Append(n); }
  XqString& operator+=(unsigned long n) { return Append(n); }
  XqString& operator+=(long long n) { return Append(n); }
  XqString& operator+=(unsigned long long n) { return Append(n); }

  // Changing the text.
  void Clear();
  void Truncate(uint32_t ulLength);
  void Insert(const char* pString, int32_t lPosition);
  void Remove(uint32_t ulPosition, uint32_t ulCount);
  void RemoveAll(char c);
  void Replace(const char* sOriginal, const char* sReplace, bool bAll);
  void Deblank();
  void ToUpper();
  // Replace the text by the formatted text; numbers in the C locale.
  XqString& printf(const char* sFormat, ...) XQ_PRINTF(2, 3);
  XqString& vprintf(const char* sFormat, va_list args);

  // Searching and comparing. Find returns kNotFound when the text is absent;
  // bLast looks for the last occurrence at or after lStart.
  uint32_t Find(const char* sString, uint32_t lStart = 0, bool bLast = false) const;
  uint32_t Find(char c, uint32_t lStart = 0, bool bLast = false) const;
  uint32_t Find(const XqString& s, uint32_t lStart = 0, bool bLast = false) const;
  bool BeginsWith(const char* sString) const;
  bool EndsWith(const char* sString) const;
  bool EndsWith(char c) const;
  // lCount characters from lStart; a negative count means to the end.
  XqString GetSubstring(int32_t lStart, int32_t lCount = -1) const;

  bool operator==(const char* sString) const;
  bool operator==(const XqString& other) const;
  // Byte-wise order of unsigned bytes; a prefix sorts first.
  bool operator<(const XqString& other) const;

  // Stream form: a counted C string.
  void Write(XqOutputStreamInterface& out) const;
  void Read(XqInputStreamInterface& in);

  // Grows chunk (keeping its bytes) to hold a text of n characters, in
  // multiples of the granularity; never shrinks it.
  void ResizeStringBuffer(XqResizableChunk& chunk, int32_t n) const;

 private:
  void AppendText(const char* pString, uint32_t ulLength);
  // Replaces the text by ulLength bytes at pText (outside this buffer).
  void AssignText(const char* pText, uint32_t ulLength);
  void AppendNumber(char* sScratch, const char* sEnd);
  char* Data() { return m_buffer.AsPtr(); }

  XqResizableChunk m_buffer;
  uint32_t m_ulGranularity;
};
