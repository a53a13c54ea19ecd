/*
 * Buffered file access with counted byte-range locks. An XqIO keeps one window of the file in
 * memory: its bytes run from m_llBufferStart for m_ulBufferFill bytes, m_ulBufferPosition is the
 * logical position inside it, and m_bClean says whether it differs from the disk. SyncBuffer
 * writes a dirty window back and can reload the next window from the current system file position,
 * and Read, Write, Seek, Flush and Truncate all move through it. Locks live in an ordered table
 * kept by XqIOInterfaceWithLocking, with a base lock reused as the search key. Each XqOSLock
 * splits its range against its owner's other held locks so that the system's merging of locks
 * never weakens or drops them.
 */
#include "xqio.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "port/xqport.h"
#include "xqutil.h"

namespace {

constexpr int32_t kLockWrite = XqIOInterface::kLockWrite;
constexpr uint64_t kToEnd = std::numeric_limits<uint64_t>::max();  // the end of an open-ended range

// Process-wide capability word, read through GetOSCapabilities. Relaxed ordering is enough because
// no other data is published with it.
std::atomic<int32_t> gOSCapabilities{0};

}  // namespace

// ============================================================================
// XqIOLock

XqIOLock::XqIOLock(int32_t lType, uint64_t uOffset, uint64_t uLength)
    : m_uOffset(uOffset), m_uLength(uLength), m_lType(lType), m_lCount(0) {}

XqIOLock::~XqIOLock() = default;

// Only the first nesting reaches the system. If TrueLock throws, the count stays 0, so a later
// Lock tries the system call again.
void XqIOLock::Lock() try {
  if (m_lCount == 0) TrueLock();
  ++m_lCount;
}
XQ_CATCH("Lock()", "XqIOLock")

bool XqIOLock::TryLock() try {
  if (m_lCount > 0) {
    ++m_lCount;
    return true;
  }
  bool bGranted = TrueTryLock();
  if (bGranted) ++m_lCount;
  return bGranted;
}
XQ_CATCH("TryLock()", "XqIOLock")

bool XqIOLock::Unlock() try {
  // The system lock is dropped only when the last nesting goes. If TrueUnlock throws, the count
  // stays 1. The result is true when nothing is held afterwards, including when nothing was held
  // before.
  if (m_lCount == 1) {
    TrueUnlock();
    m_lCount = 0;
  } else if (m_lCount > 1) {
    --m_lCount;
  }
  return m_lCount == 0;
}
XQ_CATCH("Unlock()", "XqIOLock")

void XqIOLock::Reset(int32_t lType, uint64_t uOffset, uint64_t uLength) try {
  // A held range is released before the lock is redefined, so a reset never leaves an untracked
  // system lock behind.
  if (m_lCount != 0) TrueUnlock();
  m_lType = lType;
  m_uOffset = uOffset;
  m_uLength = uLength;
  m_lCount = 0;
}
XQ_CATCH("Reset()", "XqIOLock")

bool XqIOLock::operator<(const XqIOLock& other) const {
  // Orders by offset, then length. The type is ignored, so a READ and a WRITE lock on the same
  // range compare equal; FindOrAddLock relies on this to spot a request for a conflicting type.
  return m_uOffset != other.m_uOffset ? m_uOffset < other.m_uOffset : m_uLength < other.m_uLength;
}

bool XqIOLock::operator==(const XqIOLock& other) const {
  return m_uOffset == other.m_uOffset && m_uLength == other.m_uLength;
}

// ============================================================================
// XqOSLock
//
// POSIX merges the byte-range locks of one open file: a lock or unlock of a
// range changes every byte in it, whatever else the object holds there. So
// each system call below is made per piece of the range, and each piece gets
// the strongest type among the object's held ranges that cover it: taking a
// READ range never weakens an overlapping WRITE range, and releasing a range
// leaves the bytes of the other ranges locked.

struct XqOSLock::Span {
  uint64_t begin;
  uint64_t end;  // kToEnd: open-ended
  int state;     // 0 none, 1 shared, 2 exclusive
};

namespace {

bool OldForm() { return !XqIOSystem::HasExtendedLocks(); }

// A length of 0 stands for "to the end" in the system calls, which matches how an open-ended span
// is stored.
uint64_t SpanLength(uint64_t b, uint64_t e) { return e == kToEnd ? 0 : e - b; }

// The span a lock covers in the system call form in use.
void LockSpan(const XqIOLock& lock, int iHandle, bool bOld, uint64_t& b, uint64_t& e, int& state) {
  if (bOld) {
    // The old calls take 32-bit offsets and lengths, and know only exclusive locks.
    b = lock.GetOffset() & 0xFFFFFFFFull;
    uint64_t len = lock.GetLength() ? (lock.GetLength() & 0xFFFFFFFFull) : 0xFFFFFFFFull;
    e = b + len;
    // The old form locks exclusively on a writable handle whatever type was asked for, and shared
    // otherwise.
    state = xqport::IsWritable(iHandle) ? 2 : 1;
  } else {
    b = lock.GetOffset();
    // Tests the length against kToEnd - b so that b + length cannot wrap; a range that would reach
    // past the largest offset becomes open-ended.
    e = lock.GetLength() == 0 || lock.GetLength() > kToEnd - b ? kToEnd : b + lock.GetLength();
    state = lock.GetType() == kLockWrite ? 2 : 1;
  }
}

struct Piece {
  uint64_t begin;
  uint64_t end;
  int others;  // strongest type of the other held ranges over this piece
};

// Splits [b, e) at the bounds of the other held ranges of the owner.
std::vector<Piece> SplitAgainstOthers(const XqIOInterfaceWithLocking* pOwner, const XqIOLock* pSelf, int iHandle,
                                      bool bOld, uint64_t b, uint64_t e) {
  struct Other {
    uint64_t b, e;
    int state;
  };
  std::vector<Other> others;
  if (pOwner) {
    for (const XqIOLock* p : pOwner->GetLockTable()) {
      if (p == pSelf || p->GetCount() <= 0) continue;
      Other o{};
      LockSpan(*p, iHandle, bOld, o.b, o.e, o.state);
      if (o.b < e && o.e > b && o.e > o.b) others.push_back(o);
    }
  }
  if (others.empty()) return {Piece{b, e, 0}};
  std::vector<uint64_t> bounds{b, e};
  for (const Other& o : others) {
    if (o.b > b) bounds.push_back(o.b);
    if (o.e < e) bounds.push_back(o.e);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  std::vector<Piece> pieces;
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    Piece piece{bounds[i], bounds[i + 1], 0};
    for (const Other& o : others)
      if (o.b <= piece.begin && o.e >= piece.end) piece.others = std::max(piece.others, o.state);
    pieces.push_back(piece);
  }
  return pieces;
}

}  // namespace

XqOSLock::XqOSLock(int iHandle, int32_t lType, uint64_t uOffset, uint64_t uLength,
                   const XqIOInterfaceWithLocking* pOwner)
    : XqIOLock(lType, uOffset, uLength), m_iHandle(iHandle), m_pOwner(pOwner) {}

XqOSLock::~XqOSLock() {
  if (m_lCount != 0) {
    try {
      TrueUnlock();
    } catch (...) {
      // Closing the descriptor releases what is left.
    }
  }
}

// The copy starts unheld, with a count of 0, while sharing the handle and the owner.
XqIOLock* XqOSLock::Clone() const { return new XqOSLock(m_iHandle, m_lType, m_uOffset, m_uLength, m_pOwner); }

XqOSLock::Span XqOSLock::MySpan() const {
  Span s{};
  LockSpan(*this, m_iHandle, OldForm(), s.begin, s.end, s.state);
  return s;
}

// Raises each piece of this lock's range to its type. With bWait the calls
// wait for other holders; otherwise a busy piece undoes the pieces already
// raised and answers false. Errors undo likewise and raise.
bool XqOSLock::SetPieces(bool bWait, bool bOld) {
  Span me{};
  LockSpan(*this, m_iHandle, bOld, me.begin, me.end, me.state);
  // An empty span, such as an old-form range whose end wraps to its start, needs no system call.
  if (me.end == me.begin) return true;  // nothing to lock
  std::vector<Piece> pieces = SplitAgainstOthers(m_pOwner, this, m_iHandle, bOld, me.begin, me.end);
  size_t done = 0;
  xqport::LockResult result = xqport::LockResult::kGranted;
  for (; done < pieces.size(); ++done) {
    const Piece& p = pieces[done];
    // Pieces that another held range already locks at least as strongly are left alone; a shared
    // call there would lower a WRITE lock to READ.
    if (p.others >= me.state) continue;
    uint64_t len = SpanLength(p.begin, p.end);
    if (bWait)
      result = xqport::LockRange(m_iHandle, me.state == 2, p.begin, len) ? xqport::LockResult::kGranted
                                                                         : xqport::LockResult::kFailed;
    else
      result = xqport::TryLockRange(m_iHandle, me.state == 2, p.begin, len);
    if (result != xqport::LockResult::kGranted) break;
  }
  if (result == xqport::LockResult::kGranted) return true;
  // The error is saved first because the undo calls below would overwrite it before the exception
  // reads it.
  int iError = xqport::LastError();
  for (size_t i = 0; i < done; ++i) {
    const Piece& p = pieces[i];
    if (p.others >= me.state) continue;
    uint64_t len = SpanLength(p.begin, p.end);
    // A piece that no other range holds is unlocked. Otherwise another range holds it shared and
    // this lock raised it to exclusive, so it goes back to shared.
    if (p.others == 0)
      xqport::UnlockRange(m_iHandle, p.begin, len);
    else
      xqport::TryLockRange(m_iHandle, false, p.begin, len);  // back to shared: never contended
  }
  xqport::SetLastError(iError);
  if (result == xqport::LockResult::kBusy) return false;
  XqGenerateOSException("Could not lock file -- ", false, bOld ? "XqOSLock" : "XqIO");
}

// Lowers each piece of this lock's range to what the other held ranges need.
void XqOSLock::ReleasePieces(const char* sClassName) {
  // Mirrors SetPieces. A piece no other range needs is unlocked, one that others need only shared
  // is lowered to shared, and one that others hold as strongly is left untouched.
  bool bOld = OldForm();
  Span me{};
  LockSpan(*this, m_iHandle, bOld, me.begin, me.end, me.state);
  if (me.end == me.begin) return;
  for (const Piece& p : SplitAgainstOthers(m_pOwner, this, m_iHandle, bOld, me.begin, me.end)) {
    uint64_t len = SpanLength(p.begin, p.end);
    bool bOk = true;
    if (p.others == 0)
      bOk = xqport::UnlockRange(m_iHandle, p.begin, len);
    else if (p.others < me.state)
      bOk = xqport::TryLockRange(m_iHandle, false, p.begin, len) == xqport::LockResult::kGranted;
    if (!bOk) XqGenerateOSException("Could not unlock file -- ", false, sClassName);
  }
}

void XqOSLock::TrueLock() try {
  if (OldForm()) {
    OldLock(m_uLength);
    return;
  }
  SetPieces(true, false);
}
XQ_CATCH("TrueLock()", "XqOSLock")

bool XqOSLock::TrueTryLock() try {
  if (OldForm()) return OldTryLock(m_uLength);
  return SetPieces(false, false);
}
XQ_CATCH("TrueTryLock()", "XqOSLock")

void XqOSLock::TrueUnlock() try {
  if (OldForm()) {
    OldUnlock(m_uLength);
    return;
  }
  ReleasePieces("XqIO");
}
XQ_CATCH("TrueUnlock()", "XqOSLock")

// The old form has no waiting call: try until the other holder lets go.
void XqOSLock::OldLock(uint64_t) try {
  while (!SetPieces(false, true)) xqport::YieldProcessor();
}
XQ_CATCH("OldLock()", "XqOSLock")

bool XqOSLock::OldTryLock(uint64_t) try { return SetPieces(false, true); }
XQ_CATCH("OldTryLock()", "XqOSLock")

void XqOSLock::OldUnlock(uint64_t) try { ReleasePieces("XqOSLock"); }
XQ_CATCH("OldUnlock()", "XqOSLock")

// ============================================================================
// XqIOInterfaceWithLocking

XqIOInterfaceWithLocking::XqIOInterfaceWithLocking() : m_pBaseLock(nullptr) {}

XqIOInterfaceWithLocking::~XqIOInterfaceWithLocking() { ReleaseLocks(); }

const char* XqIOInterfaceWithLocking::LockTypeName(const XqIOLock& lock) {
  return lock.GetType() == kLockWrite ? "WRITE" : "READ";
}

void XqIOInterfaceWithLocking::AddFileNameToMessage(XqException& e) const {
  std::string old = e.GetErrorMessage();
  e.SetMessage("%s (%s)", old.c_str(), GetFileName());
}

// Returns the existing lock for an equal range of the same type, so its count nests. A different
// type on the same range raises. Otherwise a clone is inserted at the lower bound to keep the
// table ordered; the unique_ptr frees the clone if the insertion throws, and after it the table
// owns the lock.
XqIOLock* XqIOInterfaceWithLocking::FindOrAddLock(int32_t lType, uint64_t uOffset, uint64_t uLength) try {
  if (!m_pBaseLock) XqGenerateException("Base lock not setup", "XqIOInterfaceWithLocking");
  m_pBaseLock->Reset(lType, uOffset, uLength);
  auto it = m_table.LowerBound(m_pBaseLock);
  if (it != m_table.end() && **it == *m_pBaseLock) {
    if ((*it)->GetType() == lType) return *it;
    XqGenerateException("Could not establish a %s lock of length %d at offset %d; %s lock already held!",
                        "XqIOInterfaceWithLocking", LockTypeName(*m_pBaseLock), static_cast<int>(uLength),
                        static_cast<int>(uOffset), LockTypeName(**it));
  }
  std::unique_ptr<XqIOLock> lock(m_pBaseLock->Clone());
  m_table.insert(it, lock.get());
  return lock.release();
}
XQ_CATCH("FindOrAddLock()", "XqIOInterfaceWithLocking")

// Runs one lock operation within the guard; a failure gets the file name
// behind its message and the operation's call-path line.
template <class Operation>
auto XqIOInterfaceWithLocking::Guarded(const char* sMethod, Operation operation) {
  // The guard stays held through the whole operation, so finding a lock in the table and calling
  // the system on it happen as one step.
  XqLock guard(m_guard);
  try {
    return operation();
  } catch (XqException& e) {
    AddFileNameToMessage(e);
    e.AddCallpath(sMethod, "XqIOInterfaceWithLocking");
    throw;
  }
}

void XqIOInterfaceWithLocking::Lock(int32_t lType, uint64_t uOffset, uint64_t uLength) {
  Guarded("Lock()", [&] { FindOrAddLock(lType, uOffset, uLength)->Lock(); });
}

bool XqIOInterfaceWithLocking::TryLock(int32_t lType, uint64_t uOffset, uint64_t uLength) {
  return Guarded("TryLock()", [&] { return FindOrAddLock(lType, uOffset, uLength)->TryLock(); });
}

// UnLock needs the type only to reset the search key, because comparison ignores it. The table
// entry is deleted only once its count reaches 0.
bool XqIOInterfaceWithLocking::UnLock(int32_t lType, uint64_t uOffset, uint64_t uLength) {
  return Guarded("UnLock()", [&] {
    if (!m_pBaseLock) XqGenerateException("Base lock not setup", "XqIOInterfaceWithLocking");
    m_pBaseLock->Reset(lType, uOffset, uLength);
    auto it = m_table.LowerBound(m_pBaseLock);
    // Unlocking a range that was never locked counts as released.
    if (it == m_table.end() || !(**it == *m_pBaseLock)) return true;  // never locked
    bool bReleased = (*it)->Unlock();
    if (bReleased) {
      delete *it;
      m_table.erase(it);
    }
    return bReleased;
  });
}

bool XqIOInterfaceWithLocking::HoldsWholeFile() const {
  XqLock guard(m_guard);
  // Ordered by offset, then length: the range from 0 to the end comes first.
  if (m_table.empty()) return false;
  const XqIOLock& first = **m_table.begin();
  return first.GetOffset() == 0 && first.GetLength() == 0 && first.GetCount() > 0;
}

// CreateLock is virtual; the XqIO version captures the current handle, so SetupLocks must run
// after the handle is open. Locks from an earlier open are dropped first.
void XqIOInterfaceWithLocking::SetupLocks() try {
  XqLock guard(m_guard);
  ReleaseLocks();
  m_pBaseLock = CreateLock(kLockRead, 0, 0);
}
XQ_CATCH("SetupLocks()", "XqIOInterfaceWithLocking")

void XqIOInterfaceWithLocking::ReleaseLocks() noexcept {
  XqLock guard(m_guard);
  delete m_pBaseLock;
  m_pBaseLock = nullptr;
  // Taken out of the table first, so that each lock releases its own range
  // without looking at the others.
  std::vector<XqIOLock*> locks(m_table.begin(), m_table.end());
  m_table.clear();
  for (XqIOLock* p : locks) delete p;
}

// ============================================================================
// XqIOSystem

void XqIOSystem::SetOSCapabilities() try {
  std::string name, release;
  if (!xqport::SystemVersion(name, release))
    XqGenerateOSException("Could not retrieve OS version -- ", false, "XqIOSystem");
  gOSCapabilities.store(7, std::memory_order_relaxed);
}
XQ_CATCH("SetOSCapabilities()", "XqIOSystem")

int32_t XqIOSystem::GetOSCapabilities() { return gOSCapabilities.load(std::memory_order_relaxed); }

void XqIOSystem::SetOSCapabilityWord(int32_t lWord) { gOSCapabilities.store(lWord, std::memory_order_relaxed); }

// ============================================================================
// XqIO

namespace {

constexpr const char* kClass = "XqIO";

// Example: 0x100000000 >> 32 is 1, so it is refused, while 0xFFFFFFFF passes.
void CheckLowWord(uint64_t uOffset, const XqString& sName) {
  if (uOffset >> 32)
    XqGenerateException("XqIO only supports 32-bit offsets: byte %llu of \"%s\" lies past 4 GiB", kClass,
                        static_cast<unsigned long long>(uOffset), sName.GetCString());
}

// How a requested range [offset, offset + n) lies against the buffer's valid
// bytes [start, start + fill).
struct RangeSplit {
  uint32_t before;  // bytes before the buffer
  uint32_t middle;  // bytes inside it
  uint32_t after;   // bytes at or beyond its end
  uint32_t index;   // buffer index of the middle part
};

// Example: the buffer holds [1000,1500). A request at 900 for 700 bytes gives before 100, middle
// 500, after 100 and index 0. A request at 1600 for 50 bytes gives before 0, after 50 and middle
// 0. A request at 0 for 10 bytes is all before.
RangeSplit Split(uint64_t uOffset, uint32_t ulCount, int64_t llStart, uint32_t ulFill) {
  uint64_t start = static_cast<uint64_t>(llStart), bufEnd = start + ulFill, end = uOffset + ulCount;
  RangeSplit s{};
  if (uOffset < start) s.before = static_cast<uint32_t>(std::min<uint64_t>(ulCount, start - uOffset));
  if (end > bufEnd) s.after = static_cast<uint32_t>(std::min<uint64_t>(ulCount, end - std::max(uOffset, bufEnd)));
  s.middle = ulCount - s.before - s.after;
  s.index = uOffset < start ? 0 : static_cast<uint32_t>(uOffset - start);
  return s;
}

}  // namespace

XqIO::XqIO() { Init(); }

// A constructor that throws never runs the destructor, so Discard frees what Init and Open took.
XqIO::XqIO(const char* sName, int32_t lFlags) {
  Init();
  try {
    Open(sName, lFlags);
  } catch (XqException& e) {
    e.AddCallpath("Constructor(char * sFile...)", kClass);
    Discard();
    throw;
  }
}

XqIO::XqIO(const XqIO& other) : XqIOInterfaceWithLocking() {
  Init();
  try {
    Copy(other);
  } catch (XqException& e) {
    e.AddCallpath("Copy constructor()", kClass);
    Discard();
    throw;
  }
}

// What the destructor would release, for a constructor that fails.
void XqIO::Discard() noexcept {
  ReleaseLocks();
  CloseHandle();
  XqFree(m_pBuffer);
  m_pBuffer = nullptr;
}

// The fields are set before SetBufferSize, which reads m_pBuffer and m_iHandle. SetBufferSize
// clamps the size to [kDefaultBufferSize, kMaximumBufferSize].
void XqIO::Init() try {
  m_iHandle = -1;
  m_lFlags = 0;
  m_pBuffer = nullptr;
  m_ulBufferPosition = 0;
  m_ulBufferFill = 0;
  m_ulBufferSize = 0;
  m_llBufferStart = 0;
  m_bClean = true;
  SetBufferSize(kDefaultBufferSize);
}
XQ_CATCH("Constructor", kClass)

void XqIO::Copy(const XqIO& other) try {
  Close();
  SetBufferSize(static_cast<int32_t>(other.m_ulBufferSize));
  if (!other.m_sName.IsEmpty()) {
    // The copy must see the other object's buffered bytes, and reopening must
    // never create or empty the file again.
    const_cast<XqIO&>(other).Flush();
    Open(other.m_sName.GetCString(), other.m_lFlags & ~(kCreate | kTruncate));
    Seek(static_cast<int32_t>(other.Tell()), 0);
  }
}
XQ_CATCH("Copy()", kClass)

XqIO::~XqIO() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report the failed write-back; the handle still closes.
  }
  Discard();
}

void XqIO::CloseHandle() noexcept {
  if (m_iHandle != -1) xqport::CloseFile(m_iHandle);
  m_iHandle = -1;
}

XqIOInterface* XqIO::Clone() try { return new XqIO(*this); }
XQ_CATCH("Clone()", kClass)

XqIOInterface* XqIO::Clone(const char* sName, int32_t lFlags) try { return new XqIO(sName, lFlags); }
XQ_CATCH("Clone(const char *sName, long lFlags)", kClass)

void XqIO::MoveTo(int64_t llOffset) {
  if (xqport::SeekFile(m_iHandle, llOffset, 0) < 0)
    XqGenerateOSException("Unable to position file pointer of \"%s\" to byte %ld -- ", false, kClass,
                          m_sName.GetCString(), static_cast<long>(llOffset));
}

// A dirty window is written whole at its start, and a short write raises with m_bClean still
// false. On reload, reading starts at the system file position. After a write-back that position
// is the window's end, so the next window follows directly, which is how Read and Write move on.
void XqIO::SyncBuffer(bool bReload) {
  if (!m_bClean) {
    MoveTo(m_llBufferStart);
    int64_t n = xqport::WriteFile(m_iHandle, m_pBuffer, m_ulBufferFill);
    // The system's reason goes with the failure: a full disk and a failing
    // one call for different remedies.
    if (n < 0)
      XqGenerateOSException("Unable to write %ld bytes at offset %ld of file \"%s\" -- ", false, kClass,
                            static_cast<long>(m_ulBufferFill), static_cast<long>(m_llBufferStart),
                            m_sName.GetCString());
    if (n != m_ulBufferFill)
      XqGenerateException("Only able to write %d bytes of %ld bytes at offset %ld of file \"%s\"", kClass,
                          static_cast<int>(n), static_cast<long>(m_ulBufferFill), static_cast<long>(m_llBufferStart),
                          m_sName.GetCString());
  }
  m_bClean = true;
  if (bReload) {
    int64_t llStart = xqport::SeekFile(m_iHandle, 0, 1);
    int64_t n = llStart < 0 ? -1 : xqport::ReadFile(m_iHandle, m_pBuffer, m_ulBufferSize);
    // On a failed read the window is emptied before raising, so no stale bytes count as data.
    if (n < 0) {
      m_ulBufferFill = 0;
      m_ulBufferPosition = 0;
      XqGenerateOSException("Unable to read %ld bytes at offset %ld of file \"%s\" -- ", false, kClass,
                            static_cast<long>(m_ulBufferSize),
                            static_cast<long>(llStart < 0 ? m_llBufferStart : llStart), m_sName.GetCString());
    }
    m_llBufferStart = llStart;
    m_ulBufferFill = static_cast<uint32_t>(n);
    m_ulBufferPosition = 0;
    // Counts window loads.
    ++m_ullFills;
  }
}

// Writes back a dirty window, then loads a new window that starts at uOffset.
void XqIO::FillFrom(uint64_t uOffset) try {
  if (m_iHandle == -1) XqGenerateException("Attempt to read from an unopened file", kClass);
  CheckLowWord(uOffset, m_sName);
  if (!m_bClean) SyncBuffer(false);
  MoveTo(static_cast<int64_t>(uOffset));
  SyncBuffer(true);
}
XQ_CATCH("FillFrom()", kClass)

void XqIO::Open(const char* sName, int32_t lFlags) try {
  if (!sName) XqGenerateException("Null pointer to filename", kClass);
  m_lFlags = lFlags;
  Close();  // a failed Open leaves the object closed, whatever failed
  unsigned uMode = ToRuntimeOpenFlags(lFlags);
  bool bWritable = ToRuntimePermission(lFlags);
  int iHandle = xqport::OpenFile(sName, uMode, bWritable);
  if (iHandle < 0) ThrowOpenError(sName, "opening");
  m_iHandle = iHandle;
  m_sName = sName;
  try {
    // With append and write, the first window is loaded at the end. For a 500-byte file this gives
    // m_llBufferStart 500 and a fill of 0, so writing begins there.
    if ((lFlags & kAppend) && (lFlags & kWrite) && xqport::SeekFile(m_iHandle, 0, 2) < 0)
      XqGenerateOSException("Unable to position file pointer of \"%s\" to its end -- ", false, kClass, sName);
    if (!m_pBuffer) m_pBuffer = XqAlloc(static_cast<int32_t>(m_ulBufferSize));
    m_bClean = true;
    m_ulBufferPosition = 0;
    m_ulBufferFill = 0;
    m_llBufferStart = 0;
    // Must follow the assignment of m_iHandle, because the base lock captures the handle.
    SetupLocks();
    SyncBuffer(true);
  } catch (XqException&) {
    ReleaseLocks();
    CloseHandle();
    m_sName.Clear();
    throw;
  }
}
XQ_CATCH("Open", kClass)

void XqIO::Close() try {
  if (m_iHandle == -1) return;
  SyncBuffer(false);  // a failed write-back leaves the file open and the buffer dirty
  ReleaseLocks();
  CloseHandle();
  m_sName.Clear();
  m_ulBufferPosition = 0;
  m_ulBufferFill = 0;
  m_llBufferStart = 0;
}
XQ_CATCH("Close()", kClass)

void XqIO::Flush() try {
  if (m_iHandle == -1) return;
  // The logical position is taken before the write-back and reload and restored after them, so a
  // flush does not move the reader.
  uint32_t ulPosition = Tell();
  if (!m_bClean) SyncBuffer(true);
  Seek(static_cast<int32_t>(ulPosition), 0);
}
XQ_CATCH("Flush()", kClass)

uint32_t XqIO::GetFileSize() const {
  // Gives 0 for an unopened file or an error, and the cast drops anything above 32 bits;
  // GetFileSize64 raises instead.
  int64_t ll = m_iHandle == -1 ? -1 : xqport::FileSize(m_iHandle);
  return ll < 0 ? 0 : static_cast<uint32_t>(ll);
}

uint64_t XqIO::GetFileSize64() const try {
  int64_t ll = xqport::FileSize(m_iHandle);
  if (ll < 0)
    XqGenerateOSException("Unable to get file size of file \"%s\" -- ", false, "XqIOInterface", m_sName.GetCString());
  return static_cast<uint64_t>(ll);
}
XQ_CATCH("GetFileSize64()", kClass)

bool XqIO::IsEOF() const try {
  if (m_iHandle == -1) XqGenerateException("Cannot check for EOF on unopened file.", kClass);
  // Bytes written into the buffer but not yet to the file count as data.
  int64_t llSize = std::max<int64_t>(xqport::FileSize(m_iHandle), m_llBufferStart + m_ulBufferFill);
  return llSize <= m_llBufferStart + m_ulBufferPosition;
}
XQ_CATCH("IsEOF()", kClass)

uint32_t XqIO::Read(void* pBuffer, uint32_t ulCount, bool bExact) try {
  if (ulCount == 0) return 0;
  if (!(m_lFlags & kRead)) XqGenerateException("Attempt to read from a write-only file", kClass);
  if (m_iHandle == -1) XqGenerateException("Attempt to read from an unopened file", kClass);
  char* pOut = static_cast<char*>(pBuffer);
  uint32_t ulRemaining = ulCount;
  // When the window runs short, its rest is copied and the next window loaded. A load that fills 0
  // bytes marks the end of the file and stops the loop.
  while (ulRemaining && m_ulBufferFill != 0) {
    uint32_t ulAvailable = m_ulBufferFill - m_ulBufferPosition;
    if (ulAvailable < ulRemaining) {
      std::memcpy(pOut, m_pBuffer + m_ulBufferPosition, ulAvailable);
      pOut += ulAvailable;
      ulRemaining -= ulAvailable;
      m_ulBufferPosition += ulAvailable;
      SyncBuffer(true);
    } else {
      std::memcpy(pOut, m_pBuffer + m_ulBufferPosition, ulRemaining);
      m_ulBufferPosition += ulRemaining;
      ulRemaining = 0;
    }
  }
  if (ulRemaining && bExact)
    XqGenerateException("Unable to perform a required read at offset %ld of \"%s\"", kClass,
                        static_cast<long>(Tell()), m_sName.GetCString());
  return ulCount - ulRemaining;
}
XQ_CATCH("Read", kClass)

void XqIO::Write(const void* pBuffer, uint32_t ulCount) try {
  if (!(m_lFlags & kWrite)) XqGenerateException("Attempt to write to a read-only file", kClass);
  if (ulCount < 1) return;
  if (m_iHandle == -1) XqGenerateException("Attempt to write to an unopened file", kClass);
  const char* pIn = static_cast<const char*>(pBuffer);
  uint32_t ulRemaining = ulCount;
  while (ulRemaining) {
    m_bClean = false;
    uint32_t ulRoom = m_ulBufferSize - m_ulBufferPosition;
    // The test is strict, so a write that exactly reaches the buffer's end takes the other branch.
    // Example: with a size of 4096 and position 4000, writing 96 bytes fills the window, writes it
    // back and loads the window at the next offset.
    if (ulRoom > ulRemaining) {
      std::memcpy(m_pBuffer + m_ulBufferPosition, pIn, ulRemaining);
      m_ulBufferPosition += ulRemaining;
      ulRemaining = 0;
      if (m_ulBufferPosition > m_ulBufferFill) m_ulBufferFill = m_ulBufferPosition;
    } else {
      // A write that reaches the end of the buffer writes it back at once and
      // loads the next one.
      std::memcpy(m_pBuffer + m_ulBufferPosition, pIn, ulRoom);
      pIn += ulRoom;
      ulRemaining -= ulRoom;
      m_ulBufferPosition = m_ulBufferSize;
      m_ulBufferFill = m_ulBufferSize;
      SyncBuffer(true);
    }
  }
}
XQ_CATCH("Write()", kClass)

int32_t XqIO::Seek(int32_t lOffset, int iWhence) try {
  int64_t llTarget;
  if (iWhence == 0)
    llTarget = lOffset;
  else if (iWhence == 1)
    llTarget = static_cast<int64_t>(Tell()) + lOffset;
  else if (iWhence == 2)
    llTarget = -1;  // the system finds the end
  else
    XqGenerateException("Invalid seek operation", kClass);

  // A dirty buffer is only reused up to its valid bytes: beyond them lies
  // whatever the file holds (or a gap of zeros), never old buffer contents.
  int64_t llWindowEnd = m_llBufferStart + m_ulBufferFill + (m_bClean ? 0 : 1);
  // Whence 2 always goes to the system, because only the system knows where the end is.
  if (iWhence != 2 && llTarget >= m_llBufferStart && llTarget < llWindowEnd) {
    m_ulBufferPosition = static_cast<uint32_t>(llTarget - m_llBufferStart);
    return static_cast<int32_t>(Tell());
  }
  if (!m_bClean) SyncBuffer(false);
  int64_t llNew = iWhence == 2 ? xqport::SeekFile(m_iHandle, lOffset, 2) : xqport::SeekFile(m_iHandle, llTarget, 0);
  if (llNew < 0) {
    std::string message = "Error: ";
    switch (xqport::ClassifyError(xqport::LastError())) {
      case xqport::ErrorKind::kBadHandle:
        message += "Bad file handle (" + std::to_string(m_iHandle) + ")";
        break;
      case xqport::ErrorKind::kInvalidArgument:
        message += "Invalid argument";
        break;
      case xqport::ErrorKind::kIllegalSeek:
        message += "Illegal seek on device";
        break;
      default:
        message += "Unknown error";
        break;
    }
    message += ", in repositioning file \"";
    message += m_sName.GetCString();
    message += "\" to byte " + std::to_string(lOffset) + " ";
    XqGenerateException("%s", kClass, message.c_str());
  }
  // The new window is loaded at the target, so the position inside it is 0.
  SyncBuffer(true);
  return static_cast<int32_t>(Tell());
}
XQ_CATCH("Seek()", kClass)

uint32_t XqIO::PositionedRead(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) try {
  CheckLowWord(uOffset, m_sName);
  if (ulCount == 0) return 0;
  int64_t n = xqport::ReadFileAt(m_iHandle, uOffset, pBuffer, ulCount);
  if (n < 0)
    XqGenerateOSException("Could not read %d bytes at %d in file \"%s\" -- ", false, kClass, static_cast<int>(ulCount),
                          static_cast<int>(uOffset), m_sName.GetCString());
  if (bExact && n != ulCount)
    XqGenerateException("Unable to read %d bytes from position %d of file \"%s\"; file length is %d", kClass,
                        static_cast<int>(ulCount), static_cast<int>(uOffset), m_sName.GetCString(),
                        static_cast<int>(GetFileSize()));
  return static_cast<uint32_t>(n);
}
XQ_CATCH("PositionedRead()", kClass)

uint32_t XqIO::ReadFrom(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) try {
  CheckLowWord(uOffset, m_sName);
  RangeSplit s = Split(uOffset, ulCount, m_llBufferStart, m_ulBufferFill);
  char* pOut = static_cast<char*>(pBuffer);
  // A zero-length part returns 0 at once. If the part before the window comes up short, the window
  // and the part after it are skipped, so no gap opens in the output.
  uint32_t ulTotal = PositionedRead(uOffset, pOut, s.before, false);
  if (ulTotal == s.before) {
    std::memcpy(pOut + s.before, m_pBuffer + s.index, s.middle);
    ulTotal += s.middle;
    ulTotal += PositionedRead(uOffset + s.before + s.middle, pOut + s.before + s.middle, s.after, false);
  }
  if (bExact && ulTotal != ulCount)
    XqGenerateException("Unable to read %d bytes from position %d of file \"%s\"; file length is %d", kClass,
                        static_cast<int>(ulCount), static_cast<int>(uOffset), m_sName.GetCString(),
                        static_cast<int>(GetFileSize()));
  return ulTotal;
}
XQ_CATCH("ReadFrom()", kClass)

void XqIO::WriteTo(uint64_t uOffset, const void* pBuffer, uint32_t ulCount) try {
  CheckLowWord(uOffset, m_sName);
  // Refused before the buffer is touched, so that a refused write leaves
  // nothing behind to be written back later.
  if (!(m_lFlags & kWrite)) XqGenerateException("Attempt to write to a read-only file", kClass);
  if (ulCount == 0) return;
  RangeSplit s = Split(uOffset, ulCount, m_llBufferStart, m_ulBufferFill);
  const char* pIn = static_cast<const char*>(pBuffer);
  int64_t llWritten = 0;
  if (s.before) llWritten = xqport::WriteFileAt(m_iHandle, uOffset, pIn, s.before);
  if (llWritten == s.before) {
    if (s.middle) {
      std::memcpy(m_pBuffer + s.index, pIn + s.before, s.middle);
      m_bClean = false;
    }
    if (s.after) {
      // The part after the window begins at the window's end unless the request itself starts
      // beyond it.
      uint64_t uAfter = std::max<uint64_t>(uOffset, static_cast<uint64_t>(m_llBufferStart) + m_ulBufferFill);
      int64_t n = xqport::WriteFileAt(m_iHandle, uAfter, pIn + s.before + s.middle, s.after);
      if (n > 0) llWritten += n;
    }
  }
  // Only file bytes are counted in llWritten, so the bytes placed in the buffer are added before
  // comparing. A failed after-part leaves the total short and raises.
  if (llWritten < 0 || static_cast<uint64_t>(llWritten) + s.middle != ulCount)
    XqGenerateOSException("Unable to write %d bytes at position %d of file \"%s\" -- ", false, kClass,
                          static_cast<int>(ulCount), static_cast<int>(uOffset), m_sName.GetCString());
}
XQ_CATCH("WriteTo()", kClass)

void XqIO::Truncate(uint32_t ulCount) try {
  // Buffered bytes reach the disk before the file is cut, so none of them is written back past the
  // new end later.
  SyncBuffer(false);
  if (!(m_lFlags & kWrite))
    XqGenerateException("Attempt to truncate file \"%s\" without write permission.", kClass, m_sName.GetCString());
  int64_t llSize = xqport::FileSize(m_iHandle);
  if (llSize < 0) XqGenerateOSException("Unable to get file size of file \"%s\" -- ", false, kClass, m_sName.GetCString());
  if (llSize < static_cast<int64_t>(ulCount))
    XqGenerateException("Attempt to truncate %d bytes from a file which is %d bytes long", kClass,
                        static_cast<int>(ulCount), static_cast<int>(llSize));
  // ulCount is the number of bytes removed from the end, except that 0 empties the file. Example:
  // a size of 1000 and ulCount 200 leave 800 bytes.
  int64_t llLength = ulCount == 0 ? 0 : llSize - ulCount;
  if (!xqport::SetFileLength(m_iHandle, static_cast<uint64_t>(llLength))) {
    char sText[512];
    xqport::ErrorText(xqport::LastError(), sText, sizeof sText);
    XqGenerateException("Win32 Error : %s, setting the end of \"%s\"", kClass, sText, m_sName.GetCString());
  }
  // The buffer may hold bytes that are gone now: start again at 0 from the file.
  m_ulBufferFill = 0;
  m_ulBufferPosition = 0;
  m_llBufferStart = 0;
  MoveTo(0);
  SyncBuffer(true);
}
XQ_CATCH("Truncate()", kClass)

void XqIO::SetBufferSize(int32_t lSize) try {
  // Example: 0 or any negative value becomes kDefaultBufferSize, and a value above
  // kMaximumBufferSize is capped.
  uint32_t ulSize = lSize < static_cast<int32_t>(kDefaultBufferSize) ? kDefaultBufferSize
                    : lSize > static_cast<int32_t>(kMaximumBufferSize) ? kMaximumBufferSize
                                                                       : static_cast<uint32_t>(lSize);
  bool bOpen = m_iHandle != -1;
  if (!m_pBuffer) {
    m_pBuffer = XqAlloc(static_cast<int32_t>(ulSize));
  } else if (ulSize > m_ulBufferSize) {
    // Growing keeps the window: after the write-back its old bytes are copied into the new buffer,
    // and the fill and position stay valid.
    if (bOpen) SyncBuffer(false);
    char* pNew = XqAlloc(static_cast<int32_t>(ulSize));
    std::memcpy(pNew, m_pBuffer, m_ulBufferSize);
    XqFree(m_pBuffer);
    m_pBuffer = pNew;
  } else if (ulSize < m_ulBufferSize) {
    // The new buffer is allocated before the write-back, so a failed allocation changes nothing,
    // and a failed write-back frees it again.
    char* pNew = XqAlloc(static_cast<int32_t>(ulSize));
    if (bOpen) {
      try {
        SyncBuffer(false);
      } catch (XqException&) {
        XqFree(pNew);
        throw;
      }
    }
    XqFree(m_pBuffer);
    m_pBuffer = pNew;
    if (bOpen) {
      // The smaller window restarts at the logical position. Example: start 0 and position 3000
      // become start 3000 and position 0, then the window is read from the file.
      m_llBufferStart += m_ulBufferPosition;
      m_ulBufferPosition = 0;
      m_ulBufferFill = 0;
      MoveTo(m_llBufferStart);
      int64_t n = xqport::ReadFile(m_iHandle, m_pBuffer, ulSize);
      if (n < 0)
        XqGenerateException("Unable to read %ld bytes at offset %ld of file \"%s\"", kClass, static_cast<long>(ulSize),
                            static_cast<long>(m_llBufferStart), m_sName.GetCString());
      m_ulBufferFill = static_cast<uint32_t>(n);
    } else {
      m_ulBufferPosition = 0;
      m_ulBufferFill = 0;
    }
  }
  // The size is set only after every step above has succeeded.
  m_ulBufferSize = ulSize;
}
XQ_CATCH("SetBufferSize()", kClass)

XqIOLock* XqIO::CreateLock(int32_t lType, uint64_t uOffset, uint64_t uLength) try {
  // Each lock gets this object as its owner, so SplitAgainstOthers sees the object's other held
  // locks.
  return new XqOSLock(m_iHandle, lType, uOffset, uLength, this);
}
XQ_CATCH("CreateLock()", kClass)
