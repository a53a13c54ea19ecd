/*
 * Implements two file objects: one that hands every read, write, seek, size query and truncation
 * to the port layer on one descriptor, and a proxy that keeps its own 64-bit position and reaches
 * its target only through the target's positioned ReadFrom and WriteTo. An XqIOUnbuffered is open
 * exactly while m_iHandle differs from -1, and each close releases the locks before the descriptor
 * goes. Failures raise library exceptions, to which most public methods add their own name through
 * XQ_CATCH.
 */
#include "xqiounbuffered.h"

#include <cstdint>
#include <utility>

#include "port/xqport.h"

namespace {

constexpr const char* kClass = "XqIOUnbuffered";
constexpr const char* kProxyClass = "XqIOProxy";

// The low word of a 64-bit value as the messages print it.
int LowWord(uint64_t u) { return static_cast<int>(static_cast<uint32_t>(u)); }

}  // namespace

// ============================================================================
// XqIOUnbuffered

XqIOUnbuffered::XqIOUnbuffered() : m_iHandle(-1), m_lFlags(0) {}

// An exception leaving a constructor skips the destructor, so this relies on Open having closed
// whatever it opened before it failed.
XqIOUnbuffered::XqIOUnbuffered(const char* sName, int32_t lFlags) : m_iHandle(-1), m_lFlags(0) {
  try {
    Open(sName, lFlags);
  } catch (XqException& e) {
    e.AddCallpath("Constructor", kClass);
    throw;  // Open leaves nothing open when it fails
  }
}

// The base is built afresh rather than copied from other, so the copy holds none of the locks
// other has taken.
XqIOUnbuffered::XqIOUnbuffered(const XqIOUnbuffered& other) : XqIOInterfaceWithLocking(), m_iHandle(-1), m_lFlags(0) {
  try {
    if (other.IsOpen()) {
      // Reopening must never create or empty the file again.
      Open(other.m_sName.GetCString(), other.m_lFlags & ~(kCreate | kTruncate));
      // Runs after Open, which for an append file has already moved to the end, so the copy ends
      // at other's position either way.
      Seek64Absolute(other.Tell64());
    } else {
      m_sName = other.m_sName;
      m_lFlags = other.m_lFlags;
    }
  } catch (XqException& e) {
    e.AddCallpath("Copy()", kClass);
    // The destructor does not run for a constructor that throws, so what Open or the seek set up
    // is released here.
    ReleaseLocks();
    CloseHandle();
    throw;
  }
}

XqIOUnbuffered::~XqIOUnbuffered() {
  ReleaseLocks();
  CloseHandle();
}

// Resetting to -1 makes a second call, such as the destructor after Close, do nothing.
void XqIOUnbuffered::CloseHandle() noexcept {
  if (m_iHandle != -1) xqport::CloseFile(m_iHandle);
  m_iHandle = -1;
}

// The copy constructor reopens the file, so the clone has its own descriptor and position; the
// caller deletes it.
XqIOInterface* XqIOUnbuffered::Clone() try { return new XqIOUnbuffered(*this); }
XQ_CATCH("Clone()", kClass)

XqIOInterface* XqIOUnbuffered::Clone(const char* sName, int32_t lFlags) try {
  return new XqIOUnbuffered(sName, lFlags);
}
XQ_CATCH("Clone(const char *sName, long lFlags)", kClass)

void XqIOUnbuffered::Open(const char* sName, int32_t lFlags) try {
  if (!sName) XqGenerateException("Null pointer to filename", kClass);
  // Close does not reset the flags, so GetFlags reports the requested flags even when the open
  // below fails.
  m_lFlags = lFlags;
  Close();  // a failed Open leaves the object closed, whatever failed
  unsigned uMode = ToRuntimeOpenFlags(lFlags);
  bool bWritable = ToRuntimePermission(lFlags);
  m_sName = sName;
  int iHandle = xqport::OpenFile(sName, uMode, bWritable);
  // m_iHandle is still -1 here, so the object stays closed; the message takes the system's last
  // error.
  if (iHandle < 0) ThrowOpenError(sName, "opening");
  m_iHandle = iHandle;
  try {
    // The end is reached only when both kAppend and kWrite are set, and only once at open; a
    // failure here is undone by the handler below.
    if ((lFlags & kAppend) && (lFlags & kWrite) && xqport::SeekFile(m_iHandle, 0, 2) < 0)
      XqGenerateOSException("Unable to position file pointer of \"%s\" to its end -- ", false, kClass, sName);
    // Locks are set up only once the handle is stored, because CreateLock builds each lock on
    // m_iHandle.
    SetupLocks();
  } catch (XqException&) {
    ReleaseLocks();
    CloseHandle();
    throw;
  }
}
XQ_CATCH("Open", kClass)

void XqIOUnbuffered::Close() try {
  ReleaseLocks();
  CloseHandle();
}
XQ_CATCH("Close()", kClass)

uint32_t XqIOUnbuffered::Read(void* pBuffer, uint32_t ulCount, bool bExact) try {
  if (!(m_lFlags & kRead)) XqGenerateException("Attempt to read from a write-only file", kClass);
  // A zero count returns 0 without calling the port, even with bExact set.
  if (ulCount == 0) return 0;
  int64_t n = xqport::ReadFile(m_iHandle, pBuffer, ulCount);
  if (n < 0)
    XqGenerateOSException("Unable to read %d bytes from \"%s\" -- ", false, kClass, static_cast<int>(ulCount),
                          m_sName.GetCString());
  // With bExact set, a short read is an error. For example, 100 bytes asked for 60 bytes before
  // the end gives n = 60 and raises; without bExact, 60 is returned.
  if (bExact && n != ulCount)
    XqGenerateException("Unable to read %d bytes from \"%s\"", kClass, static_cast<int>(ulCount), m_sName.GetCString());
  return static_cast<uint32_t>(n);
}
XQ_CATCH("Read", kClass)

void XqIOUnbuffered::Write(const void* pBuffer, uint32_t ulCount) try {
  if (ulCount == 0) return;
  // The port continues partial writes, so a short count means an error.
  int64_t n = xqport::WriteFile(m_iHandle, pBuffer, ulCount);
  if (n != ulCount)
    XqGenerateOSException("Could not write %d bytes to \"%s\" -- ", false, kClass, static_cast<int>(ulCount),
                          m_sName.GetCString());
}
XQ_CATCH("Write()", kClass)

uint32_t XqIOUnbuffered::ReadFrom(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) try {
  // Any offset with a high word set is refused. For example, 0x100000000 (exactly 4 GiB) fails,
  // while 0xFFFFFFFF passes.
  if (uOffset >> 32)
    XqGenerateException("XqIOUnbuffered only supports 32-bit offsets: byte %llu of \"%s\" lies past 4 GiB", kClass,
                        static_cast<unsigned long long>(uOffset), m_sName.GetCString());
  // The offset is checked before the zero count is, so a zero-byte read past 4 GiB is still
  // refused.
  int64_t n = ulCount == 0 ? 0 : xqport::ReadFileAt(m_iHandle, uOffset, pBuffer, ulCount);
  if (n < 0)
    XqGenerateOSException("Could not read %d bytes at %u in file \"%s\" -- ", false, kClass, static_cast<int>(ulCount),
                          static_cast<uint32_t>(uOffset), m_sName.GetCString());
  if (bExact && n != ulCount)
    XqGenerateException("Unable to read %d bytes from position %u of file \"%s\"; file length is %u", kClass,
                        static_cast<int>(ulCount), static_cast<uint32_t>(uOffset), m_sName.GetCString(), GetFileSize());
  return static_cast<uint32_t>(n);
}
XQ_CATCH("ReadFrom()", kClass)

void XqIOUnbuffered::WriteTo(uint64_t uOffset, const void* pBuffer, uint32_t ulCount) try {
  if (uOffset >> 32)
    XqGenerateException("XqIOUnbuffered only supports 32-bit offsets: byte %llu of \"%s\" lies past 4 GiB", kClass,
                        static_cast<unsigned long long>(uOffset), m_sName.GetCString());
  if (ulCount == 0) return;
  int64_t n = xqport::WriteFileAt(m_iHandle, uOffset, pBuffer, ulCount);
  if (n < 0)
    XqGenerateOSException("Could not write %d bytes to %u in file \"%s\" -- ", false, kClass, static_cast<int>(ulCount),
                          static_cast<uint32_t>(uOffset), m_sName.GetCString());
  // A non-negative count below ulCount is also an error, reported with the number actually
  // written.
  if (n != ulCount)
    XqGenerateOSException("Only wrote %d bytes out of %d to file \"%s\" -- ", false, kClass, static_cast<int>(n),
                          static_cast<int>(ulCount), m_sName.GetCString());
}
XQ_CATCH("WriteTo()", kClass)

uint32_t XqIOUnbuffered::GetFileSize() const {
  // A closed object and a failed size query both give 0. A 5 GiB file gives 4294967295, not its
  // low word.
  int64_t ll = m_iHandle == -1 ? -1 : xqport::FileSize(m_iHandle);
  if (ll < 0) return 0;
  return ll > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(ll);
}

// Unlike GetFileSize, this does not test for a closed handle first; a negative answer from the
// port raises.
uint64_t XqIOUnbuffered::GetFileSize64() const try {
  int64_t ll = xqport::FileSize(m_iHandle);
  if (ll < 0)
    XqGenerateOSException("Unable to get file size of file \"%s\" -- ", false, "XqIOUnbufferedInterface",
                          m_sName.GetCString());
  return static_cast<uint64_t>(ll);
}
XQ_CATCH("GetFileSize64()", kClass)

bool XqIOUnbuffered::IsEOF() const try {
  if (m_iHandle == -1) XqGenerateException("Cannot check for EOF on unopened file.", kClass);
  // At or past the end counts as EOF, so a position moved beyond the size also reports true.
  return GetFileSize64() <= Tell64();
}
XQ_CATCH("IsEOF()", kClass)

uint64_t XqIOUnbuffered::Move(int64_t llOffset, int iWhence, uint64_t uReported) {
  // uReported serves only the message, which prints its low 32 bits.
  int64_t ll = xqport::SeekFile(m_iHandle, llOffset, iWhence);
  if (ll < 0)
    XqGenerateOSException("Unable to position file pointer of \"%s\" to byte %d -- ", false, kClass, m_sName.GetCString(),
                          LowWord(uReported));
  return static_cast<uint64_t>(ll);
}

int32_t XqIOUnbuffered::Seek(int32_t lOffset, int iWhence) try {
  // The 32-bit offset is sign-extended. The result is the low word of the new position, so a
  // position of 3 GiB comes back negative.
  int64_t ll = xqport::SeekFile(m_iHandle, lOffset, iWhence);  // an unknown whence is refused there
  if (ll < 0) XqGenerateOSException("Could not seek -- ", false, kClass);
  return static_cast<int32_t>(static_cast<uint32_t>(ll));
}
XQ_CATCH("Seek()", kClass)

void XqIOUnbuffered::Seek64Absolute(uint64_t uOffset) try {
  // An offset beyond the signed range reads as negative and is refused.
  Move(static_cast<int64_t>(uOffset), 0, uOffset);
}
XQ_CATCH("Seek64Absolute()", kClass)

uint64_t XqIOUnbuffered::Seek64FromCurrent(uint64_t uOffset) try {
  // The unsigned argument is read as signed: UINT64_MAX moves back one byte.
  return Move(static_cast<int64_t>(uOffset), 1, uOffset);
}
XQ_CATCH("Seek64FromCurrent()", kClass)

uint64_t XqIOUnbuffered::Seek64FromEnd(uint64_t uOffset) try { return Move(static_cast<int64_t>(uOffset), 2, uOffset); }
XQ_CATCH("Seek64FromEnd()", kClass)

uint32_t XqIOUnbuffered::Tell() const { return static_cast<uint32_t>(Tell64()); }

// Reads the position by seeking 0 bytes from the current one; a closed object answers 0.
uint64_t XqIOUnbuffered::Tell64() const {
  if (m_iHandle == -1) return 0;
  int64_t ll = xqport::SeekFile(m_iHandle, 0, 1);
  if (ll < 0)
    XqGenerateOSException("Unable to get current file pointer for \"%s\" -- ", false, kClass, m_sName.GetCString());
  return static_cast<uint64_t>(ll);
}

// The message speaks of truncation because the truncate methods are the ones that call this.
void XqIOUnbuffered::RequireWrite(const char* sClassName) const {
  if (!(m_lFlags & kWrite))
    XqGenerateException("Attempt to truncate file \"%s\" without write permission.", sClassName, m_sName.GetCString());
}

// The text for the port's last error goes into the message before it is raised.
void XqIOUnbuffered::SetLength(uint64_t uLength, const char* sClassName) {
  if (!xqport::SetFileLength(m_iHandle, uLength)) {
    char sText[512];
    xqport::ErrorText(xqport::LastError(), sText, sizeof sText);
    XqGenerateException("Win32 Error : %s, setting the end of \"%s\"", sClassName, sText, m_sName.GetCString());
  }
}

// A size of 1000 with ulCount 300 leaves 700 bytes; ulCount 0 empties the file, unlike
// Truncate64(0). The position then goes to 0.
void XqIOUnbuffered::Truncate(uint32_t ulCount) try {
  RequireWrite(kClass);
  uint64_t uSize = GetFileSize64();
  if (uSize < ulCount)
    XqGenerateException("Attempt to truncate %u bytes from a file which is %llu bytes long", kClass, ulCount,
                        static_cast<unsigned long long>(uSize));
  // ulCount 0 is the one case that does not subtract, which is what turns 0 into "empty".
  SetLength(ulCount == 0 ? 0 : uSize - ulCount, kClass);
  Move(0, 0, 0);
}
XQ_CATCH("Truncate()", kClass)

void XqIOUnbuffered::Truncate64() try {
  RequireWrite("XqIO");
  // The position moves to 0 before the length is cut, so it never points past the new end.
  Move(0, 0, 0);
  SetLength(0, "XqIO");
}
XQ_CATCH("Truncate64()", "XqIO")

void XqIOUnbuffered::Truncate64(uint64_t uCount) try {
  RequireWrite("XqIO");
  uint64_t uSize = GetFileSize64();
  if (uSize < uCount)
    XqGenerateException("Attempt to truncate %llu bytes from a file which is %llu bytes long", "XqIO",
                        static_cast<unsigned long long>(uCount), static_cast<unsigned long long>(uSize));
  // Size 1000 and uCount 300 leave 700 bytes with the position at 700; uCount 0 leaves the length
  // and only moves to the end.
  if (uCount != 0) SetLength(uSize - uCount, "XqIO");
  Move(0, 2, 0);
}
XQ_CATCH("Truncate64()", "XqIO")

XqIOLock* XqIOUnbuffered::CreateLock(int32_t lType, uint64_t uOffset, uint64_t uLength) try {
  // Each lock is built on the current descriptor, with this object passed to it.
  return new XqOSLock(m_iHandle, lType, uOffset, uLength, this);
}
XQ_CATCH("CreateLock()", kClass)

// ============================================================================
// XqIOProxy

XqIOProxy::XqIOProxy(XqIOInterface* pTarget, uint64_t uPosition) : m_pTarget(pTarget), m_uPosition(uPosition) {
  // Raised inside its own try so that XQ_CATCH adds "Constructor" to the call path.
  if (!pTarget) {
    try {
      XqGenerateException("null pointer: pTarget", kProxyClass);
    }
    XQ_CATCH("Constructor", kProxyClass)
  }
}

// Testing -(llOffset + 1) + 1 avoids negating INT64_MIN. For example, base 10 with offset -11
// gives 11 > 10 and is refused, while offset -10 gives 10 and reaches 0.
uint64_t XqIOProxy::Relative(uint64_t uBase, int64_t llOffset) const {
  // A position before the file would wrap around to an enormous one.
  if (llOffset < 0 && static_cast<uint64_t>(-(llOffset + 1)) + 1 > uBase)
    XqGenerateException("Cannot seek prior to beginning of file", kProxyClass);
  return uBase + static_cast<uint64_t>(llOffset);
}

uint32_t XqIOProxy::Read(void* pBuffer, uint32_t ulCount, bool bExact) try {
  // The position advances by the bytes actually read, which can be fewer than asked without
  // bExact; the target's own position does not move.
  uint32_t n = m_pTarget->ReadFrom(m_uPosition, pBuffer, ulCount, bExact);
  m_uPosition += n;
  return n;
}
XQ_CATCH("Read()", kProxyClass)

void XqIOProxy::Write(const void* pBuffer, uint32_t ulCount) try {
  // The full count is added because a failing WriteTo throws before the position moves.
  m_pTarget->WriteTo(m_uPosition, pBuffer, ulCount);
  m_uPosition += ulCount;
}
XQ_CATCH("Write()", kProxyClass)

XqIOInterface* XqIOProxy::Clone() try { return new XqIOProxy(*this); }
XQ_CATCH("Clone()", kProxyClass)

XqIOInterface* XqIOProxy::Clone(const char* sName, int32_t lFlags) try { return m_pTarget->Clone(sName, lFlags); }
XQ_CATCH("Clone(const char *sName, long lFlags)", kProxyClass)

void XqIOProxy::Close() try { m_pTarget->Close(); }
XQ_CATCH("Close()", kProxyClass)

void XqIOProxy::Flush() try { m_pTarget->Flush(); }
XQ_CATCH("Flush()", kProxyClass)

const char* XqIOProxy::GetFileName() const { return m_pTarget->GetFileName(); }

uint32_t XqIOProxy::GetFileSize() const { return m_pTarget->GetFileSize(); }

uint64_t XqIOProxy::GetFileSize64() const try { return m_pTarget->GetFileSize64(); }
XQ_CATCH("GetFileSize64()", kProxyClass)

bool XqIOProxy::IsEOF() const try { return m_uPosition >= m_pTarget->GetFileSize64(); }
XQ_CATCH("IsEOF()", kProxyClass)

bool XqIOProxy::IsOpen() const { return m_pTarget->IsOpen(); }

int32_t XqIOProxy::GetFlags() const { return m_pTarget->GetFlags(); }

void XqIOProxy::Lock(int32_t lType, uint64_t uOffset, uint64_t uLength) try {
  m_pTarget->Lock(lType, uOffset, uLength);
}
XQ_CATCH("Lock()", kProxyClass)

bool XqIOProxy::TryLock(int32_t lType, uint64_t uOffset, uint64_t uLength) try {
  return m_pTarget->TryLock(lType, uOffset, uLength);
}
XQ_CATCH("TryLock()", kProxyClass)

bool XqIOProxy::UnLock(int32_t lType, uint64_t uOffset, uint64_t uLength) try {
  return m_pTarget->UnLock(lType, uOffset, uLength);
}
XQ_CATCH("Unlock()", kProxyClass)

void XqIOProxy::Open(const char* sName, int32_t lFlags) try {
  m_pTarget->Open(sName, lFlags);
  // Reset only after the target opened; if the target's Open throws, the old position stays.
  m_uPosition = 0;
}
XQ_CATCH("Open()", kProxyClass)

uint32_t XqIOProxy::ReadFrom(uint64_t uOffset, void* pBuffer, uint32_t ulCount, bool bExact) try {
  return m_pTarget->ReadFrom(uOffset, pBuffer, ulCount, bExact);
}
XQ_CATCH("ReadFrom()", kProxyClass)

void XqIOProxy::WriteTo(uint64_t uOffset, const void* pBuffer, uint32_t ulCount) try {
  m_pTarget->WriteTo(uOffset, pBuffer, ulCount);
}
XQ_CATCH("WriteTo()", kProxyClass)

int32_t XqIOProxy::Seek(int32_t lOffset, int iWhence) try {
  switch (iWhence) {
    case 0:
      // Only an absolute seek checks for a negative offset directly; the relative cases go through
      // Relative.
      if (lOffset < 0) XqGenerateException("Cannot seek prior to beginning of file", kProxyClass);
      m_uPosition = static_cast<uint64_t>(lOffset);
      break;
    case 1:
      m_uPosition = Relative(m_uPosition, lOffset);
      break;
    case 2:
      // Measured from the target's 64-bit size at the moment of the seek, so later growth of the
      // file does not move this position.
      m_uPosition = Relative(m_pTarget->GetFileSize64(), lOffset);
      break;
    default:
      XqGenerateException("Unknown type of seek", kProxyClass);
  }
  // The low 32 bits of a position at or above 2 GiB come back negative.
  return static_cast<int32_t>(static_cast<uint32_t>(m_uPosition));
}
XQ_CATCH("Seek()", kProxyClass)

void XqIOProxy::Seek64Absolute(uint64_t uOffset) { m_uPosition = uOffset; }

uint64_t XqIOProxy::Seek64FromCurrent(uint64_t uOffset) try {
  // Unlike Seek64Absolute, which stores any value unchecked, this refuses to land before byte 0.
  m_uPosition = Relative(m_uPosition, static_cast<int64_t>(uOffset));
  return m_uPosition;
}
XQ_CATCH("Seek64FromCurrent()", kProxyClass)

uint64_t XqIOProxy::Seek64FromEnd(uint64_t uOffset) try {
  m_uPosition = Relative(m_pTarget->GetFileSize64(), static_cast<int64_t>(uOffset));
  return m_uPosition;
}
XQ_CATCH("Seek64FromEnd()", kProxyClass)

void XqIOProxy::Truncate(uint32_t ulCount) try { m_pTarget->Truncate(ulCount); }
XQ_CATCH("Truncate()", kProxyClass)

void XqIOProxy::Swap(XqIOProxy& other) noexcept {
  // Only the two fields are exchanged; neither target is touched.
  std::swap(m_pTarget, other.m_pTarget);
  std::swap(m_uPosition, other.m_uPosition);
}
