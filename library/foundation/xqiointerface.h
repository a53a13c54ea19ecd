// The one abstraction through which the library reads and writes files: a
// stream with a name, a position, random access by offset, seeks, truncation,
// size queries and byte-range locks; plus the library's open flags and the
// file utilities (copy, block copies, create, delete, exists, size, rename,
// temporary names).
//
// Offsets and lengths are unsigned 64-bit values; classes that serve only 32
// bits refuse a high word other than 0. Truncate(n) removes n bytes from the
// end (Truncate(0) empties the file) and leaves the position at 0.
#pragma once

#include <cstdint>

#include "xqexcept.h"
#include "xqstream.h"

class XqString;
class XqProgressInterface;

// How long the library waits for a lock that another object or process
// holds before it refuses an edit, open or commit: one setting for every
// file (10 s unless set; negative waits without limit).
class XqLockWait {
 public:
  static void SetTimeout(int iMilliseconds);
  static int GetTimeout();
};

class XqIOInterface : public XqStreamInterface {
 public:
  // Open flags, one 32-bit word of bits.
  static constexpr int32_t kRead = 0x1;
  static constexpr int32_t kWrite = 0x2;  // opens for reading and writing
  static constexpr int32_t kText = 0x4;   // line-end translation: ignored on POSIX
  static constexpr int32_t kCreate = 0x8;       // with kWrite
  static constexpr int32_t kTruncate = 0x10;    // with kWrite
  static constexpr int32_t kAppend = 0x20;      // with kWrite
  static constexpr int32_t kNoFollow = 0x40;    // a link at the name is refused, never followed
  static constexpr int32_t kShareRead = 0x100;  // files are always shared on POSIX
  static constexpr int32_t kShareWrite = 0x200;

  // Byte-range lock types; a lock length of 0 reaches to the end of the file
  // however long it grows.
  static constexpr int32_t kLockRead = 0x100;   // shared
  static constexpr int32_t kLockWrite = 0x200;  // exclusive

  ~XqIOInterface() override = default;

  // Slot 1: the text of GetFileName() into sName.
  void GetFileName(XqString& sName) override;
  uint32_t Read(void* pBuffer, uint32_t ulCount, bool bExact) override = 0;
  void Write(const void* pBuffer, uint32_t ulCount) override = 0;
  // A copy of this object (same file, flags and position); the caller owns it.
  virtual XqIOInterface* Clone() = 0;
  // A new object of the same class on another file; the caller owns it.
  virtual XqIOInterface* Clone(const char* sName, int32_t lFlags) = 0;
  // Releases the file and its locks; the object may be opened again.
  virtual void Close() = 0;
  // Writes pending buffered data; the position is unchanged.
  virtual void Flush() = 0;
  virtual const char* GetFileName() const = 0;
  virtual uint32_t GetFileSize() const = 0;
  virtual uint64_t GetFileSize64() const = 0;
  virtual bool IsEOF() const = 0;
  virtual bool IsOpen() const = 0;
  virtual int32_t GetFlags() const = 0;
  // Takes a byte-range lock, waiting while another holder has it.
  virtual void Lock(int32_t lType, uint64_t uOffset, uint64_t uLength) = 0;
  // Opens a file, closing any file open before.
  virtual void Open(const char* sName, int32_t lFlags) = 0;
  // Reads at an offset without moving the position.
  virtual uint32_t ReadFrom(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) = 0;
  // iWhence 0 from the beginning, 1 from the position, 2 from the end; returns
  // the new position.
  virtual int32_t Seek(int32_t lOffset, int iWhence) = 0;
  virtual void Seek64Absolute(uint64_t uOffset);
  virtual uint64_t Seek64FromCurrent(uint64_t uOffset);  // uOffset read as signed
  virtual uint64_t Seek64FromEnd(uint64_t uOffset);      // uOffset read as signed
  virtual uint32_t Tell() const = 0;
  virtual uint64_t Tell64() const;
  virtual void Truncate(uint32_t ulCount) = 0;
  virtual void Truncate64();                 // empties the file
  virtual void Truncate64(uint64_t uCount);  // 0 changes nothing
  // Takes a byte-range lock if it is free now; false otherwise.
  virtual bool TryLock(int32_t lType, uint64_t uOffset, uint64_t uLength) = 0;
  // Releases one hold; true when the range is no longer held.
  virtual bool UnLock(int32_t lType, uint64_t uOffset, uint64_t uLength) = 0;
  // Takes a byte-range lock, waiting for another holder by the library's
  // one wait policy (XqLockWait); false when the wait ended with the range
  // still held elsewhere. Edits of files that others write too lock this
  // way and refuse, rather than wait for ever, when the wait ends.
  bool WaitLock(int32_t lType, uint64_t uOffset, uint64_t uLength);
  // Writes at an offset without moving the position.
  virtual void WriteTo(uint64_t uOffset, const void* pBuffer, uint32_t ulCount) = 0;

  // ---- Open flags and open failures ----

  // The port layer's open mode for library flags; "Invalid file flags" when
  // neither read nor write is set.
  static unsigned ToRuntimeOpenFlags(int32_t lFlags);
  // Whether a file created with these flags is writable.
  static bool ToRuntimePermission(int32_t lFlags);
  // Raises XqFileOpenFailedException "Error in <operation> file '<name>'.  "
  // followed by the text for the system's last error.
  [[noreturn]] static void ThrowOpenError(const char* sName, const char* sOperation);
  [[noreturn]] static void ThrowOpenError(const char* sName, const char* sOperation, int iErrorCode);

  // ---- File utilities (destination first) ----

  // Copies the whole source file over the destination under a READ lock on
  // the source and a WRITE lock on the destination. Refuses to copy a file
  // onto itself and a source larger than a 32-bit size.
  static void Copy(const char* sDestination, const char* sSource, XqProgressInterface& progress);
  // Copies ulCount bytes from ulSourceOffset of this object to
  // ulDestinationOffset of destination, in passes of 8192 bytes with progress
  // and cancel. A source that ends early is an error.
  void CopyBlockToFile(XqIOInterface& destination, uint32_t ulDestinationOffset, uint32_t ulSourceOffset,
                       uint32_t ulCount, XqProgressInterface& progress);
  // Moves a byte range within this file; overlapping ranges arrive intact.
  void CopyBlock(uint32_t ulDestinationOffset, uint32_t ulSourceOffset, uint32_t ulCount);
  // Creates an empty file, or empties an existing one.
  static void Create(const char* sName);
  // Removes a file; a missing file is not an error.
  static void Delete(const char* sName);
  static bool Exists(const char* sName);
  // The file's size, 0 when its status cannot be read.
  static uint32_t GetFileSize(const char* sName);
  // Renames source to destination, falling back to copy and delete.
  static void Rename(const char* sDestination, const char* sSource);
  // Creates a new empty file with a unique name in sDirectory (null: the
  // system's temporary directory) starting with sPrefix; stores the name in
  // result and returns its text. The caller deletes the file.
  static const char* GetTempFileName(XqString& result, const char* sDirectory, const char* sPrefix);
  // The line end CR LF that the library writes.
  static int GetEndOfLineLength() { return 2; }
};

// Bytes left in a stream that is a file, to check a count read from it before
// it sizes anything; UINT64_MAX for a stream that does not know its size.
uint64_t XqBytesLeft(XqInputStreamInterface& in);
