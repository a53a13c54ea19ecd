// Byte streams. Two primitives (Read, Write) carry every serialised form of the
// library; the typed readers and writers on top of them fix the stored layout:
// little-endian integers and doubles, counted C strings, CR LF lines, object
// headers. Files and memory streams derive from XqStreamInterface, so one
// serialisation routine writes to any of them.
#pragma once

#include <cstdint>

class XqString;

class XqInputStreamInterface {
 public:
  virtual ~XqInputStreamInterface() = default;
  // A name for the stream, used in messages (a file name, "BLOB()").
  virtual void GetFileName(XqString& sName) = 0;
  // Copies up to ulCount bytes and returns how many; fewer means the end of
  // the stream. With bExact true a short read raises the stream's failure.
  virtual uint32_t Read(void* pBuffer, uint32_t ulCount, bool bExact) = 0;

  bool ReadBool();  // any non-zero byte is true
  int16_t ReadShort();
  uint16_t ReadUnsignedShort();
  int32_t ReadInt();  // the same 4-byte form as ReadLong
  int32_t ReadLong();
  uint32_t ReadUnsignedLong();
  double ReadDouble();
  uint64_t ReadUnsignedNative();
  // A 32-bit count n, then n bytes; the old buffer in sText is released and a
  // new one of n + 1 bytes (always NUL-terminated) from XqAlloc takes its
  // place and is returned. A negative or impossible count is refused.
  char* ReadCString(char*& sText);
  // Reads a header; a tag other than cTag raises XqIOStreamingException.
  // Returns the version for the caller to check.
  uint16_t ReadXqHeader(char cTag);
  // One line ending in LF or CR LF (a lone CR is refused), or its first
  // lSize - 1 bytes. The text is stored without its line end; the result is
  // the count of bytes consumed, line end included; 0 at the end of the stream.
  int32_t ReadLine(char* sBuffer, int32_t lSize);
  // One whole line of any length; same result as above.
  int32_t ReadLine(XqString& sLine);
  // Up to ulSize bytes; the terminator or the end of the stream is replaced by
  // a NUL. A buffer filled without the terminator carries no NUL.
  char* ReadString(char* sBuffer, uint32_t ulSize, char cTerminator);
  // Bytes up to and including the terminator; the stream must hold it.
  void ReadString(XqString& sText, char cTerminator);
  // The buffer form of ReadLine, which also tells whether the piece read
  // ended its line (bLineEnd), so that a caller can read a long line in pieces.
  int32_t ReadLinePiece(char* sBuffer, int32_t lSize, bool& bLineEnd);
};

class XqOutputStreamInterface {
 public:
  virtual ~XqOutputStreamInterface() = default;
  virtual void GetFileName(XqString& sName) = 0;
  // Writes ulCount bytes at the current position; failures raise.
  virtual void Write(const void* pBuffer, uint32_t ulCount) = 0;

  void WriteBool(bool bValue);  // 0 or 1
  void WriteShort(int16_t sValue);
  void WriteUnsignedShort(uint16_t usValue);
  void WriteInt(int iValue);
  void WriteLong(int32_t lValue);
  void WriteUnsignedLong(uint32_t ulValue);
  void WriteDouble(double dValue);
  void WriteUnsignedNative(uint64_t uValue);
  // strlen + 1 as a 32-bit count, then the text with its NUL; a null text
  // writes the count 0 alone.
  void WriteCString(const char* sText);
  // The tag sign-extended to 32 bits, then the version as 16 bits.
  void WriteXqHeader(char cTag, uint16_t usVersion);
  void WriteLine(const char* sText);  // the text, then "\r\n"
  void WriteString(const char* sText, bool bWithNul);
  // A fixed-width or terminated field: the text cut to ulWidth bytes, and the
  // terminator only when the text is shorter than the width.
  void WriteString(const char* sText, uint32_t ulWidth, char cTerminator);
};

// Both directions; derived classes may reach either interface along more than
// one path and still hold one of each.
class XqStreamInterface : public virtual XqInputStreamInterface, public virtual XqOutputStreamInterface {
 public:
  ~XqStreamInterface() override = default;
  void GetFileName(XqString& sName) override = 0;
  uint32_t Read(void* pBuffer, uint32_t ulCount, bool bExact) override = 0;
  void Write(const void* pBuffer, uint32_t ulCount) override = 0;
};
