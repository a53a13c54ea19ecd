/*
 * Implements the typed readers and writers of the two stream interfaces on top of their virtual
 * Read and Write. Every integer and double passes through a byte array of its own size, converted
 * by the little-endian helpers, so the stored bytes do not depend on the machine. Counted texts,
 * headers, lines and terminated fields are built from those integers and from single-byte reads.
 * The readers use exact reads where the format promises bytes, and non-exact reads where the end
 * of the stream is a normal end. Each public member is a function try block ending in XQ_CATCH
 * with its own name and the interface name.
 */
#include "xqstream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "xqexcept.h"
#include "xqstring.h"
#include "xqutil.h"

namespace {

// Class names passed to XQ_CATCH and XqGenerateException by the members of the two interfaces.
constexpr const char* kIn = "XqInputStreamInterface";
constexpr const char* kOut = "XqOutputStreamInterface";

// Stored integers are little-endian whatever the machine.
template <class T>
T FromLittleEndian(const unsigned char* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // Each byte is widened to the unsigned type before its shift, and the outer cast brings the
  // int-promoted result of a short type back to U; for int16_t the bytes 0x34, 0x12 give 0x1234,
  // and the final cast restores the sign.
  for (size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return static_cast<T>(u);
}

// Inverse of FromLittleEndian: the value's bits are taken as unsigned and written low byte first,
// so -2 as int16_t is stored as 0xFE, 0xFF.
template <class T>
void ToLittleEndian(T value, unsigned char* p) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// Reads exactly sizeof(T) bytes with bExact true, so a stream that ends early raises before
// anything is decoded; WriteValue is the matching writer.
template <class T>
T ReadValue(XqInputStreamInterface& in) {
  unsigned char bytes[sizeof(T)];
  in.Read(bytes, sizeof bytes, true);
  return FromLittleEndian<T>(bytes);
}

template <class T>
void WriteValue(XqOutputStreamInterface& out, T value) {
  unsigned char bytes[sizeof(T)];
  ToLittleEndian(value, bytes);
  out.Write(bytes, sizeof bytes);
}

// Counted texts are read in pieces of this size when longer, so that a count
// larger than what the stream holds fails on the read before it can claim
// memory that the bytes never fill.
constexpr int32_t kCStringPiece = 65536;

}  // namespace

bool XqInputStreamInterface::ReadBool() try { return ReadValue<uint8_t>(*this) != 0; }
XQ_CATCH("ReadBool()", kIn)

int16_t XqInputStreamInterface::ReadShort() try { return ReadValue<int16_t>(*this); }
XQ_CATCH("ReadShort()", kIn)

uint16_t XqInputStreamInterface::ReadUnsignedShort() try { return ReadValue<uint16_t>(*this); }
XQ_CATCH("ReadUnsignedShort()", kIn)

int32_t XqInputStreamInterface::ReadInt() try { return ReadValue<int32_t>(*this); }
XQ_CATCH("ReadInt()", kIn)

int32_t XqInputStreamInterface::ReadLong() try { return ReadValue<int32_t>(*this); }
XQ_CATCH("ReadLong()", kIn)

uint32_t XqInputStreamInterface::ReadUnsignedLong() try { return ReadValue<uint32_t>(*this); }
XQ_CATCH("ReadUnsignedLong()", kIn)

double XqInputStreamInterface::ReadDouble() try { return std::bit_cast<double>(ReadValue<uint64_t>(*this)); }
XQ_CATCH("ReadDouble()", kIn)

uint64_t XqInputStreamInterface::ReadUnsignedNative() try { return ReadValue<uint64_t>(*this); }
XQ_CATCH("ReadUnsignedNative()", kIn)

char* XqInputStreamInterface::ReadCString(char*& sText) try {
  // The count is the stored byte count, which WriteCString makes the text length plus its NUL; a
  // count of 0 yields an empty text.
  int32_t n = ReadInt();
  // INT32_MAX is refused because n + 1 bytes are allocated below, which would overflow.
  if (n < 0 || n == std::numeric_limits<int32_t>::max())
    XqGenerateException("Invalid text length %d found in stream", kIn, static_cast<int>(n));
  // The old buffer is released only once the count is accepted; from here on a failure leaves
  // sText null rather than holding the old text.
  XqFree(sText);
  sText = nullptr;
  char* p;
  if (n <= kCStringPiece) {
    p = XqAlloc(n + 1);
    if (n) {
      try {
        // Counts up to one piece are read straight into the final buffer, which is released before
        // the exception goes on.
        Read(p, static_cast<uint32_t>(n), true);
      } catch (...) {
        XqFree(p);
        throw;
      }
    }
  } else {
    // For n = 200000 the vector grows by 65536 three times and then by 3392, each growth followed
    // by its read, so a stream that ends early stops the loop after at most one unfilled piece.
    std::vector<char> pieces;
    while (pieces.size() < static_cast<size_t>(n)) {
      size_t uHave = pieces.size();
      size_t uPiece = std::min(static_cast<size_t>(n) - uHave, static_cast<size_t>(kCStringPiece));
      pieces.resize(uHave + uPiece);
      Read(pieces.data() + uHave, static_cast<uint32_t>(uPiece), true);
    }
    // Only after every byte has arrived is the final buffer allocated and filled.
    p = XqAlloc(n + 1);
    std::memcpy(p, pieces.data(), static_cast<size_t>(n));
  }
  // The terminator is added even though a text written by WriteCString already ends in NUL, so a
  // count without one still yields a terminated text.
  p[n] = '\0';
  sText = p;
  return p;
}
XQ_CATCH("ReadCString()", kIn)

uint16_t XqInputStreamInterface::ReadXqHeader(char cTag) try {
  // Only the low byte of the 32-bit tag is compared; WriteXqHeader stores the tag sign-extended,
  // and the version that follows is the 16 bits WriteShort wrote, read back unchanged as unsigned.
  int32_t lTag = ReadInt();
  if (static_cast<signed char>(lTag & 0xFF) != static_cast<signed char>(cTag))
    XqGenerateException<XqIOStreamingException>("Invalid header found", kIn);
  return ReadUnsignedShort();
}
XQ_CATCH("ReadXqHeader()", kIn)

// One piece of a line; bLineEnd tells whether the piece consumed a line end.
// Both forms of ReadLine read through it, so it carries the buffer form's line.
int32_t XqInputStreamInterface::ReadLinePiece(char* sBuffer, int32_t lSize, bool& bLineEnd) try {
  bLineEnd = false;
  // A size of 0 reads nothing, leaves the buffer untouched and reports 0.
  if (lSize == 0) return 0;
  // A buffer of one byte holds no text: it would report the end of every
  // stream, and a negative size would be no buffer at all.
  if (lSize < 2) XqGenerateException("Invalid buffer size %d for ReadLine", kIn, static_cast<int>(lSize));
  int32_t n = 0;
  while (n < lSize - 1) {
    // Non-exact single-byte reads: the end of the stream ends the piece quietly, keeping whatever
    // was read.
    if (Read(sBuffer + n, 1, false) == 0) break;
    char c = sBuffer[n++];
    if (c == '\n') {
      bLineEnd = true;
      sBuffer[n - 1] = '\0';
      return n;
    }
    // Reading "ab\r\n" stops at the CR with n = 3, stores "ab" and returns 4, the LF counted in; a
    // CR followed by any other byte or by the end of the stream raises.
    if (c == '\r') {
      char cNext = '\0';
      if (Read(&cNext, 1, false) == 0 || cNext != '\n')
        XqGenerateException("Return character not followed by newline; unknown end of line type", kIn);
      bLineEnd = true;
      sBuffer[n - 1] = '\0';
      return n + 1;
    }
  }
  // Reached when the buffer holds lSize - 1 bytes or the stream ended; 0 with an empty text means
  // the end had already been reached.
  sBuffer[n] = '\0';
  return n;
}
XQ_CATCH("ReadLine()", kIn)

int32_t XqInputStreamInterface::ReadLine(char* sBuffer, int32_t lSize) {
  // bLineEnd is dropped, so a caller of this form cannot tell a full line of lSize - 1 bytes from
  // the first part of a longer one.
  bool bLineEnd;
  return ReadLinePiece(sBuffer, lSize, bLineEnd);
}

int32_t XqInputStreamInterface::ReadLine(XqString& sLine) try {
  sLine.Clear();
  char sBuffer[1024];
  int32_t lTotal = 0;
  // A NUL byte ends the text of the line, as it does within one piece: the
  // pieces after it are consumed but not appended, so that a long line does
  // not read as its parts before the NUL and after the next piece joined.
  bool bCut = false;
  // A line of 2000 bytes ending in LF takes a piece of 1023 bytes and one of 978 (977 bytes plus
  // the LF) and returns 2001; a line of exactly 1023 bytes needs a second piece that holds only
  // its line end.
  for (;;) {
    bool bLineEnd;
    int32_t n = ReadLinePiece(sBuffer, sizeof sBuffer, bLineEnd);
    // lTotal counts every byte consumed, those of pieces cut off by a NUL and the line end
    // included.
    lTotal += n;
    if (!bCut) {
      sLine += sBuffer;
      // A piece that ended its line counts its line-end bytes in n, so its strlen is always
      // shorter; only without a line end does a shorter strlen show a NUL inside the piece.
      if (!bLineEnd && std::strlen(sBuffer) < static_cast<size_t>(n)) bCut = true;
    }
    // Only a piece that filled the buffer without a line end continues.
    if (bLineEnd || n < static_cast<int32_t>(sizeof sBuffer) - 1) break;
  }
  return lTotal;
}
XQ_CATCH("ReadLine()", "XQInputStreamInterface")

char* XqInputStreamInterface::ReadString(char* sBuffer, uint32_t ulSize, char cTerminator) try {
  // Each byte is read singly with bExact false; at the terminator or the end of the stream the
  // slot it would occupy is overwritten with NUL and reading stops, the terminator being consumed.
  for (uint32_t i = 0; i < ulSize; ++i) {
    if (Read(sBuffer + i, 1, false) == 0 || sBuffer[i] == cTerminator) {
      sBuffer[i] = '\0';
      break;
    }
  }
  return sBuffer;
}
XQ_CATCH("ReadString()", kIn)

void XqInputStreamInterface::ReadString(XqString& sText, char cTerminator) try {
  sText.Clear();
  char c;
  // Reads with bExact true, so a stream that ends before the terminator raises.
  do {
    Read(&c, 1, true);
    sText += c;
  } while (c != cTerminator);
}
XQ_CATCH("ReadString()", kIn)

void XqOutputStreamInterface::WriteBool(bool bValue) try { WriteValue<uint8_t>(*this, bValue ? 1 : 0); }
XQ_CATCH("WriteBool()", kOut)

void XqOutputStreamInterface::WriteShort(int16_t sValue) try { WriteValue(*this, sValue); }
XQ_CATCH("WriteShort()", kOut)

void XqOutputStreamInterface::WriteUnsignedShort(uint16_t usValue) try { WriteValue(*this, usValue); }
XQ_CATCH("WriteUnsignedShort()", kOut)

void XqOutputStreamInterface::WriteInt(int iValue) try { WriteValue<int32_t>(*this, iValue); }
XQ_CATCH("WriteInt()", kOut)

void XqOutputStreamInterface::WriteLong(int32_t lValue) try { WriteValue(*this, lValue); }
XQ_CATCH("WriteLong()", kOut)

void XqOutputStreamInterface::WriteUnsignedLong(uint32_t ulValue) try { WriteValue(*this, ulValue); }
XQ_CATCH("WriteUnsignedLong()", kOut)

void XqOutputStreamInterface::WriteDouble(double dValue) try { WriteValue(*this, std::bit_cast<uint64_t>(dValue)); }
XQ_CATCH("WriteDouble()", kOut)

void XqOutputStreamInterface::WriteUnsignedNative(uint64_t uValue) try { WriteValue(*this, uValue); }
XQ_CATCH("WriteUnsignedNative()", kOut)

void XqOutputStreamInterface::WriteCString(const char* sText) try {
  // A null text writes the count 0 with no bytes; ReadCString turns that into an empty text, so
  // null does not survive a round trip.
  if (!sText) {
    WriteInt(0);
    return;
  }
  size_t n = std::strlen(sText) + 1;
  // Counts from INT32_MAX on are refused, matching the reader, which refuses INT32_MAX; "abc" is
  // written as the count 4 and the bytes "abc" and NUL.
  if (n >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    XqGenerateException("Text of %zu bytes is too long to be written", kOut, n);
  WriteInt(static_cast<int>(n));
  Write(sText, static_cast<uint32_t>(n));
}
XQ_CATCH("WriteCString()", kOut)

void XqOutputStreamInterface::WriteXqHeader(char cTag, uint16_t usVersion) try {
  // A tag of -1 goes out as four 0xFF bytes, and the cast of the version to int16_t keeps the same
  // 16 bits for ReadUnsignedShort.
  WriteInt(static_cast<signed char>(cTag));
  WriteShort(static_cast<int16_t>(usVersion));
}
XQ_CATCH("WriteXqHeader()", kOut)

void XqOutputStreamInterface::WriteLine(const char* sText) try {
  // Unlike WriteCString, a null text raises here.
  if (!sText) XqGenerateException("Null pointer passed to WriteLine", kOut);
  size_t n = std::strlen(sText);
  if (n > std::numeric_limits<uint32_t>::max()) XqGenerateException("Line of %zu bytes is too long", kOut, n);
  // An empty text skips the data write; the CR LF is always written.
  if (n) Write(sText, static_cast<uint32_t>(n));
  Write("\r\n", 2);
}
XQ_CATCH("WriteLine()", kOut)

void XqOutputStreamInterface::WriteString(const char* sText, bool bWithNul) try {
  if (!sText) XqGenerateException("Null pointer passed to WriteString", kOut);
  // With bWithNul the NUL goes out too, so an empty text then writes one byte; without it an empty
  // text writes nothing.
  size_t n = std::strlen(sText) + (bWithNul ? 1 : 0);
  if (n > std::numeric_limits<uint32_t>::max()) XqGenerateException("Text of %zu bytes is too long", kOut, n);
  if (n) Write(sText, static_cast<uint32_t>(n));
}
XQ_CATCH("WriteString()", kOut)

void XqOutputStreamInterface::WriteString(const char* sText, uint32_t ulWidth, char cTerminator) try {
  uint32_t m = 0;
  if (sText) {
    // strnlen never reads past ulWidth bytes, so the text need not be terminated within the field;
    // a null text counts as empty.
    size_t n = strnlen(sText, ulWidth);
    m = static_cast<uint32_t>(n);
  }
  if (m) Write(sText, m);
  // "abc" at width 5 writes four bytes, the text and the terminator, with no padding; at width 3
  // it writes "abc" alone; a width of 0 writes nothing.
  if (m < ulWidth) Write(&cTerminator, 1);
}
XQ_CATCH("WriteString()", kOut)
