// Byte-range locks and the buffered file.
//
// XqIOInterfaceWithLocking keeps, per open file object, the table of ranges
// that object holds: repeated holds of one range are counted so that the
// operating-system lock is taken once and released once, and a second hold of
// a held range with the other type is refused. The locks are open-file
// description locks: they belong to the file object, so a second object on
// the same file (in this process or another) conflicts with them. Ranges held
// by one object stay independent even where they overlap: releasing one
// leaves the bytes that another still covers locked, with the stronger type.
//
// XqIO is the library's ordinary file: one read-write buffer (8000 bytes by
// default) whose bytes are authoritative until written back, and positioned
// reads and writes that combine the file and the buffer. Other processes see
// buffered writes only after a write-back (Flush, Close, a seek out of the
// buffer, a full buffer). One object belongs to one thread; only its lock
// table is guarded.
#pragma once

#include <cstdint>

#include "xqiointerface.h"
#include "xqmutex.h"
#include "xqstring.h"
#include "xqvector.h"

class XqIOInterfaceWithLocking;

// One held range with its count of holds. The operating-system lock is held
// while the count is above 0. Locks are ordered by offset, then length; the
// type takes no part in the order.
class XqIOLock {
 public:
  XqIOLock(int32_t lType, uint64_t uOffset, uint64_t uLength);
  XqIOLock(const XqIOLock&) = delete;
  XqIOLock& operator=(const XqIOLock&) = delete;

  virtual void TrueLock() = 0;
  virtual bool TrueTryLock() = 0;
  virtual void TrueUnlock() = 0;
  virtual ~XqIOLock();
  // A copy with count 0.
  virtual XqIOLock* Clone() const = 0;

  void Lock();     // takes the system lock on the first hold
  bool TryLock();  // false when the system lock is held elsewhere
  // Releases one hold; true when none is left.
  bool Unlock();
  // Releases a held system lock and takes the new range with count 0.
  void Reset(int32_t lType, uint64_t uOffset, uint64_t uLength);

  bool operator<(const XqIOLock& other) const;
  bool operator==(const XqIOLock& other) const;  // same offset and length

  int32_t GetType() const { return m_lType; }
  uint64_t GetOffset() const { return m_uOffset; }
  uint64_t GetLength() const { return m_uLength; }
  int32_t GetCount() const { return m_lCount; }

 protected:
  uint64_t m_uOffset;
  uint64_t m_uLength;  // 0: to the end of the file
  int32_t m_lType;
  int32_t m_lCount;
};

// A lock taken on a descriptor through the operating system. With the
// extended capability (after XqIOSystem::SetOSCapabilities) READ locks are
// shared and WRITE locks exclusive, and a WRITE lock needs a file opened with
// write access. Without it every lock is exclusive where the descriptor has
// write access (shared otherwise: POSIX offers no exclusive lock to a
// read-only descriptor) and a waiting lock retries, yielding the processor.
class XqOSLock : public XqIOLock {
 public:
  // pOwner, when given, is the object whose other held ranges this lock must
  // leave intact where they overlap it.
  XqOSLock(int iHandle, int32_t lType, uint64_t uOffset, uint64_t uLength,
           const XqIOInterfaceWithLocking* pOwner = nullptr);
  ~XqOSLock() override;  // releases the system lock when still held

  void TrueLock() override;
  bool TrueTryLock() override;
  void TrueUnlock() override;
  XqIOLock* Clone() const override;

  void OldLock(uint64_t uLength);
  bool OldTryLock(uint64_t uLength);
  void OldUnlock(uint64_t uLength);

 private:
  struct Span;
  Span MySpan() const;
  bool SetPieces(bool bWait, bool bOld);
  void ReleasePieces(const char* sClassName);

  int m_iHandle;
  const XqIOInterfaceWithLocking* m_pOwner;
};

// The lock operations of the file classes: one table of held ranges per open
// file, guarded by a critical section that stays held while the system waits
// for a contended lock.
class XqIOInterfaceWithLocking : public XqIOInterface {
 public:
  using LockTable = XqSortedVector<XqIOLock*, XqPointerVector<XqIOLock, XqVector<XqIOLock*>>,
                                   XqPredicateLess<XqIOLock>, XqPredicateEqual<XqIOLock>>;

  XqIOInterfaceWithLocking();
  XqIOInterfaceWithLocking(const XqIOInterfaceWithLocking&) = delete;
  XqIOInterfaceWithLocking& operator=(const XqIOInterfaceWithLocking&) = delete;
  ~XqIOInterfaceWithLocking() override;

  void Lock(int32_t lType, uint64_t uOffset, uint64_t uLength) override;
  bool TryLock(int32_t lType, uint64_t uOffset, uint64_t uLength) override;
  bool UnLock(int32_t lType, uint64_t uOffset, uint64_t uLength) override;
  // Slot 29: a new lock of the file class's own kind, with count 0.
  virtual XqIOLock* CreateLock(int32_t lType, uint64_t uOffset, uint64_t uLength) = 0;

  // "WRITE" for a WRITE lock, "READ" for any other.
  static const char* LockTypeName(const XqIOLock& lock);
  // The ranges this object holds (and refused tries, with count 0).
  const LockTable& GetLockTable() const { return m_table; }
  // True while this object holds a lock, of either type, from byte 0 to the
  // end of the file however it grows: every read of it is covered.
  bool HoldsWholeFile() const;

 protected:
  // The table's lock for the range, added with count 0 when absent.
  XqIOLock* FindOrAddLock(int32_t lType, uint64_t uOffset, uint64_t uLength);
  // Called by the file classes when a file opens: makes the base lock.
  void SetupLocks();
  // Called when a file closes: deletes the base lock and every lock of the
  // table, which releases the system locks still held. Never fails.
  void ReleaseLocks() noexcept;

 private:
  // Adds the file name to a lock failure's message.
  void AddFileNameToMessage(XqException& e) const;
  template <class Operation>
  auto Guarded(const char* sMethod, Operation operation);

  XqIOLock* m_pBaseLock;
  LockTable m_table;
  mutable XqMutex m_guard;
};

// The process-wide capability word of the lock layer: 0 until
// SetOSCapabilities runs at library start, then 7. Only its bit of value 2 is
// read: set, locks can be shared or exclusive; clear, the exclusive-only form.
class XqIOSystem {
 public:
  static void SetOSCapabilities();
  static int32_t GetOSCapabilities();
  static void SetOSCapabilityWord(int32_t lWord);  // for tests of the old form
  static bool HasExtendedLocks() { return (GetOSCapabilities() & 2) != 0; }
};

class XqIO : public XqIOInterfaceWithLocking {
 public:
  static constexpr uint32_t kDefaultBufferSize = 8000;
  static constexpr uint32_t kMaximumBufferSize = 1024000;

  XqIO();
  XqIO(const char* sName, int32_t lFlags);
  // Writes back other's buffer, then opens other's file again (never with the
  // create or truncate bits) at other's position.
  XqIO(const XqIO& other);
  XqIO& operator=(const XqIO&) = delete;
  // Closes the file; a failing write-back is lost here, so close explicitly
  // to see it.
  ~XqIO() override;

  using XqIOInterface::Clone;
  using XqIOInterface::GetFileName;
  using XqIOInterface::GetFileSize;
  using XqIOInterface::Truncate64;

  uint32_t Read(void* pBuffer, uint32_t ulCount, bool bExact) override;
  void Write(const void* pBuffer, uint32_t ulCount) override;
  XqIOInterface* Clone() override;
  XqIOInterface* Clone(const char* sName, int32_t lFlags) override;
  void Close() override;
  void Flush() override;
  const char* GetFileName() const override { return m_sName.GetCString(); }
  // The size on disk; bytes still only in the buffer are not counted.
  uint32_t GetFileSize() const override;
  uint64_t GetFileSize64() const override;
  // True when the position is at or past the end, buffered bytes included.
  bool IsEOF() const override;
  bool IsOpen() const override { return m_iHandle != -1; }
  int32_t GetFlags() const override { return m_lFlags; }
  void Open(const char* sName, int32_t lFlags) override;
  uint32_t ReadFrom(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) override;
  int32_t Seek(int32_t lOffset, int iWhence) override;
  uint32_t Tell() const override { return static_cast<uint32_t>(m_llBufferStart + m_ulBufferPosition); }
  void Truncate(uint32_t ulCount) override;
  void WriteTo(uint64_t uOffset, const void* pBuffer, uint32_t ulCount) override;
  XqIOLock* CreateLock(int32_t lType, uint64_t uOffset, uint64_t uLength) override;

  // Clamped to 8000 .. 1024000 bytes.
  void SetBufferSize(int32_t lSize);

  // The buffer as a reader under a lock sees it: whether it holds the bytes
  // [uOffset, uOffset + ulCount) of the file, and how many times it has been
  // loaded from the file (a reader that loaded it under its lock knows it by
  // this count). FillFrom writes a changed buffer back and loads the buffer
  // from uOffset on, whatever it held.
  bool Buffers(uint64_t uOffset, uint32_t ulCount) const {
    return static_cast<int64_t>(uOffset) >= m_llBufferStart &&
           uOffset + ulCount <= static_cast<uint64_t>(m_llBufferStart) + m_ulBufferFill;
  }
  uint64_t GetFillCount() const { return m_ullFills; }
  void FillFrom(uint64_t uOffset);
  uint32_t GetBufferSize() const { return m_ulBufferSize; }

 private:
  void Init();
  void Copy(const XqIO& other);
  // Writes a dirty buffer back and, with bReload, loads the next buffer from
  // the system's file position.
  void SyncBuffer(bool bReload);
  uint32_t PositionedRead(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact);
  void MoveTo(int64_t llOffset);  // the system's file position, or throws
  void CloseHandle() noexcept;
  void Discard() noexcept;

  int m_iHandle;
  int32_t m_lFlags;
  XqString m_sName;
  char* m_pBuffer;
  uint32_t m_ulBufferPosition;
  uint32_t m_ulBufferFill;
  uint32_t m_ulBufferSize;
  int64_t m_llBufferStart;
  uint64_t m_ullFills = 0;
  bool m_bClean;
};
