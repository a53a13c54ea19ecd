/*
 * Gives XqIOInterface its default behaviour: 64-bit seeks, tells and truncations mapped onto the
 * 32-bit Seek, Tell and Truncate with range checks, open-flag translation and open-error messages,
 * and file utilities built on XqIO (copy, in-file block copy, create, delete, rename, temporary
 * names). Whole-file copies take a read lock on the source and a write lock on the destination,
 * then move data in 8192-byte blocks through Read and Write. WaitLock retries TryLock under a
 * process-wide timeout that XqLockWait sets. XqBytesLeft measures what remains of a stream when it
 * is a file.
 */
#include "xqiointerface.h"

#include <atomic>
#include <memory>
#include <string>

#include "port/xqport.h"
#include "xqio.h"
#include "xqprogress.h"
#include "xqstring.h"
#include "xqutil.h"

namespace {

constexpr const char* kClass = "XqIOInterface";
constexpr uint32_t kCopyBlockSize = 8192;
// Bounds of a signed 32-bit value, the widest offset the 32-bit Seek and Truncate accept.
constexpr int64_t kMinLong = -2147483648LL;
constexpr int64_t kMaxLong = 2147483647LL;

struct FreeBlock {
  void operator()(char* p) const { XqFree(p); }
};
using Block = std::unique_ptr<char, FreeBlock>;

// A signed 32-bit relative offset carried in an unsigned 64-bit value.
int32_t RelativeOffset(uint64_t uOffset) {
  // The bits are read as signed, so a negative offset fits: -10 stored as 0xFFFFFFFFFFFFFFF6
  // becomes ll = -10 and passes as -10.
  int64_t ll = static_cast<int64_t>(uOffset);
  if (ll < kMinLong || ll > kMaxLong)
    XqGenerateNotImplementedError("This IO object does not support 64-bit files", kClass);
  return static_cast<int32_t>(ll);
}

// Reads exactly ulCount bytes: a block copy never writes bytes it did not read.
void ReadWhole(XqIOInterface& io, char* pBuffer, uint32_t ulCount, uint32_t ulOffset) {
  // bExact is true, and any shortfall still throws, so a copy never writes a partly filled block.
  uint32_t ulRead = io.Read(pBuffer, ulCount, true);
  if (ulRead != ulCount)
    XqGenerateException("Only able to read %u of %u bytes at offset %u of \"%s\" for a block copy", kClass, ulRead,
                        ulCount, ulOffset, io.GetFileName());
}

// Releases the copy's locks and closes its files on the way out, so that a
// failure part-way leaves nothing held.
class CopyFiles {
 public:
  ~CopyFiles() {
    // The destination is closed first; each Close swallows its own exception so the other file
    // still closes during unwinding.
    for (XqIO* io : {&destination, &source}) {
      try {
        io->Close();
      } catch (...) {
      }
    }
  }
  XqIO source;
  XqIO destination;
};

}  // namespace

void XqIOInterface::GetFileName(XqString& sName) try { sName = GetFileName(); }
XQ_CATCH("GetFileName(XqString &)", kClass)

// ---- Default 64-bit operations -------------------------------------------------

void XqIOInterface::Seek64Absolute(uint64_t uOffset) try {
  // Offsets of 2^32 or more are refused; the rest go to Seek as an absolute position (whence 0).
  if (uOffset >> 32) XqGenerateNotImplementedError("This IO object does not support 64-bit files", kClass);
  Seek(static_cast<int32_t>(static_cast<uint32_t>(uOffset)), 0);
}
XQ_CATCH("Seek64Absolute()", kClass)

uint64_t XqIOInterface::Seek64FromCurrent(uint64_t uOffset) try {
  // Seek's 32-bit result is sign-extended back into 64 bits.
  return static_cast<uint64_t>(static_cast<int64_t>(Seek(RelativeOffset(uOffset), 1)));
}
XQ_CATCH("Seek64FromCurrent()", kClass)

uint64_t XqIOInterface::Seek64FromEnd(uint64_t uOffset) try {
  return static_cast<uint64_t>(static_cast<int64_t>(Seek(RelativeOffset(uOffset), 2)));
}
XQ_CATCH("Seek64FromEnd()", kClass)

uint64_t XqIOInterface::Tell64() const {
  // Tell's value is read as signed 32-bit and sign-extended, as the Seek64 results are.
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Tell())));
}

void XqIOInterface::Truncate64() try { Truncate(0); }
XQ_CATCH("Truncate64()", "XqIO")

void XqIOInterface::Truncate64(uint64_t uCount) try {
  // A count of 0 returns without truncating, unlike Truncate64() with no argument, which truncates
  // to 0.
  if (uCount == 0) return;
  // Counts above 2^31 - 1 are refused.
  if (uCount > static_cast<uint64_t>(kMaxLong)) XqGenerateException("This IO object does not support 64-bit files", "XqIO");
  Truncate(static_cast<uint32_t>(uCount));
}
XQ_CATCH("Truncate64()", "XqIO")

// ---- Open flags ------------------------------------------------------------------

unsigned XqIOInterface::ToRuntimeOpenFlags(int32_t lFlags) try {
  // At least one of kRead and kWrite must be set.
  if (!(lFlags & (kRead | kWrite))) XqGenerateException("Invalid file flags", "XqIO");
  const unsigned uNoFollow = (lFlags & kNoFollow) ? xqport::kOpenNoFollow : 0u;
  if (!(lFlags & kWrite)) return xqport::kOpenRead | uNoFollow;  // create, truncate and append need write
  unsigned uMode = xqport::kOpenRead | xqport::kOpenWrite | uNoFollow;
  if (lFlags & kCreate) uMode |= xqport::kOpenCreate;
  if (lFlags & kTruncate) uMode |= xqport::kOpenTruncate;
  if (lFlags & kAppend) uMode |= xqport::kOpenAppend;
  return uMode;
}
XQ_CATCH("ToRuntimeOpenFlags()", kClass)

bool XqIOInterface::ToRuntimePermission(int32_t lFlags) { return (lFlags & kWrite) != 0; }

void XqIOInterface::ThrowOpenError(const char* sName, const char* sOperation) {
  ThrowOpenError(sName, sOperation, xqport::LastError());
}

// For example, sName "a.txt", sOperation "deleting" and a permission error give "Error in deleting
// file 'a.txt'.  Permission denied."
void XqIOInterface::ThrowOpenError(const char* sName, const char* sOperation, int iErrorCode) {
  std::string message = "Error in ";
  message += sOperation ? sOperation : "";
  message += " file '";
  message += sName ? sName : "";
  message += "'.  ";
  switch (xqport::ClassifyError(iErrorCode)) {
    case xqport::ErrorKind::kNoSuchFile:
      message += "No such file or directory.";
      break;
    case xqport::ErrorKind::kTooManyFiles:
      message += "Too many open files.";
      break;
    case xqport::ErrorKind::kPermissionDenied:
      message += "Permission denied.";
      break;
    case xqport::ErrorKind::kIsDirectory:
      message += "It is a folder, not a file.";
      break;
    case xqport::ErrorKind::kInvalidArgument:
      message += "Invalid access code.";
      break;
    default: {
      char sReason[256];
      // Errors with no kind of their own take the platform's text for the code.
      message += xqport::ErrorText(iErrorCode, sReason, sizeof sReason);
      message += ".";
      break;
    }
  }
  // The message goes through "%s" so that any percent sign in a file name is not read as a format.
  XqGenerateException<XqFileOpenFailedException>("%s", "XqIO", message.c_str());
}

// ---- File utilities ------------------------------------------------------------

void XqIOInterface::Copy(const char* sDestination, const char* sSource, XqProgressInterface& progress) try {
  if (!sDestination || !sSource) XqGenerateException("Null pointer to filename", kClass);
  // Opening the destination for the copy would empty the source itself.
  if (xqport::SameFile(sDestination, sSource))
    XqGenerateException("Cannot copy \"%s\" onto itself", kClass, sSource);
  // The destructor closes both files on every exit, including a failure or a cancel part-way.
  CopyFiles files;
  files.source.Open(sSource, kRead | kShareRead | kShareWrite);
  // Opened without kTruncate, so the destination keeps its bytes until the write lock is held.
  files.destination.Open(sDestination, kWrite | kCreate | kShareRead | kShareWrite);
  // Length 0 locks to the end of the file, so both locks cover the whole file however it grows.
  files.source.Lock(kLockRead, 0, 0);
  files.destination.Lock(kLockWrite, 0, 0);
  // Read after the read lock, so the size cannot change under a writer that respects the lock.
  uint64_t ullSize = files.source.GetFileSize64();
  if (ullSize > 0xFFFFFFFFull)
    XqGenerateException("Cannot copy \"%s\": %llu bytes is more than a 32-bit size", kClass, sSource,
                        static_cast<unsigned long long>(ullSize));
  // The destination is emptied only now, under its write lock.
  files.destination.Truncate(0);
  files.source.CopyBlockToFile(files.destination, 0, 0, static_cast<uint32_t>(ullSize), progress);
  // Explicit unlocks and closes on success let a failing write-back surface instead of being
  // swallowed by the destructor.
  files.destination.UnLock(kLockWrite, 0, 0);
  files.source.UnLock(kLockRead, 0, 0);
  files.destination.Close();
  files.source.Close();
}
XQ_CATCH("Copy()", kClass)

void XqIOInterface::CopyBlockToFile(XqIOInterface& destination, uint32_t ulDestinationOffset, uint32_t ulSourceOffset,
                                    uint32_t ulCount, XqProgressInterface& progress) try {
  // Writes this object's buffered bytes back first.
  Flush();
  Block buffer(XqAlloc(kCopyBlockSize));
  // One pass more than the whole blocks: 10000 bytes take 2 passes (8192, 1808), and 16384 take 3,
  // the last copying 0 bytes.
  uint32_t ulPasses = ulCount / kCopyBlockSize + 1;
  Seek64Absolute(ulSourceOffset);
  destination.Seek64Absolute(ulDestinationOffset);
  progress.SetPrimaryMessage("Copying files...");
  XqProgressPrintfSecondary(progress, 1023, "\"%.256s\" --> \"%.256s\"", GetFileName(), destination.GetFileName());
  progress.SetMinimum(0);
  progress.SetMaximum(static_cast<int>(ulPasses));
  uint32_t ulRemaining = ulCount;
  // Tracks the source offset only for ReadWhole's error message.
  uint32_t ulRead = ulSourceOffset;
  for (uint32_t i = 0; i < ulPasses; ++i) {
    uint32_t n = ulRemaining < kCopyBlockSize ? ulRemaining : kCopyBlockSize;
    ulRemaining -= n;
    ReadWhole(*this, buffer.get(), n, ulRead);
    ulRead += n;
    destination.Write(buffer.get(), n);
    progress.SetPosition(static_cast<int>(i));
    // Checked after each block; the exception reports the bytes not yet copied.
    if (!progress.ShouldContinue())
      XqGenerateException<XqIOCanceledException>("Block copy canceled; %d bytes remained to be copied", kClass,
                                                 static_cast<int>(ulRemaining));
  }
  // Brings the progress to its maximum, one past the last pass index.
  progress.SetPosition(static_cast<int>(ulPasses));
}
XQ_CATCH("CopyBlockToFile()", kClass)

void XqIOInterface::CopyBlock(uint32_t ulDestinationOffset, uint32_t ulSourceOffset, uint32_t ulCount) try {
  // Nothing to move when the ranges coincide or are empty.
  if (ulDestinationOffset == ulSourceOffset || ulCount == 0) return;
  Flush();
  Block buffer(XqAlloc(kCopyBlockSize));
  // Moving towards the end copies from the end backwards, so that an
  // overlapping range is read before it is overwritten.
  bool bBackwards = ulDestinationOffset > ulSourceOffset;
  // 64-bit positions keep offset + count from wrapping.
  uint64_t r = ulSourceOffset, w = ulDestinationOffset;
  if (bBackwards) {
    r += ulCount;
    w += ulCount;
  }
  // For example, source 0, destination 100 and 10000 bytes: the first pass copies [1808, 10000) to
  // [1908, 10100), the second [0, 1808) to [100, 1908).
  uint32_t ulPasses = ulCount / kCopyBlockSize + 1;
  uint32_t ulRemaining = ulCount;
  for (uint32_t i = 0; i < ulPasses; ++i) {
    uint32_t n = ulRemaining < kCopyBlockSize ? ulRemaining : kCopyBlockSize;
    ulRemaining -= n;
    if (bBackwards) {
      r -= n;
      w -= n;
    }
    // Each pass seeks for the read and again for the write, since both share one position.
    Seek64Absolute(r);
    ReadWhole(*this, buffer.get(), n, static_cast<uint32_t>(r));
    Seek64Absolute(w);
    Write(buffer.get(), n);
    if (!bBackwards) {
      r += n;
      w += n;
    }
  }
}
XQ_CATCH("CopyBlock()", kClass)

void XqIOInterface::Create(const char* sName) try {
  // kCreate with kTruncate makes the file or empties an existing one.
  XqIO io(sName, kWrite | kCreate | kTruncate);
  io.Close();
}
XQ_CATCH("Create()", kClass)

void XqIOInterface::Delete(const char* sName) try {
  if (!sName) XqGenerateException("Null pointer to filename", kClass);
  if (xqport::RemoveFile(sName)) return;
  int iError = xqport::LastError();
  // A failed removal counts as done when the path no longer exists; otherwise it is reported with
  // the saved error code.
  if (xqport::PathExists(sName)) ThrowOpenError(sName, "deleting", iError);
}
XQ_CATCH("Delete()", kClass)

namespace {
// Milliseconds WaitLock retries for; atomic so any thread may change it.
std::atomic<int> g_iLockWaitMs{10000};
}  // namespace

void XqLockWait::SetTimeout(int iMilliseconds) { g_iLockWaitMs = iMilliseconds; }
int XqLockWait::GetTimeout() { return g_iLockWaitMs; }

bool XqIOInterface::WaitLock(int32_t lType, uint64_t uOffset, uint64_t uLength) try {
  // TryLock is retried through xqport::WaitForLock until it is granted or the timeout ends.
  if (xqport::WaitForLock(XqLockWait::GetTimeout(), [&] {
        return TryLock(lType, uOffset, uLength) ? xqport::LockResult::kGranted : xqport::LockResult::kBusy;
      }) == xqport::LockResult::kGranted)
    return true;
  // A refused try leaves its range, never held, in the table, where it
  // would stand in the way of a lock of the other type.
  UnLock(lType, uOffset, uLength);
  // No lock was taken within the timeout.
  return false;
}
XQ_CATCH("WaitLock()", "XqIOInterface")

bool XqIOInterface::Exists(const char* sName) { return sName && xqport::PathExists(sName); }

uint32_t XqIOInterface::GetFileSize(const char* sName) {
  // A null name or a size the platform cannot read gives 0.
  int64_t ll = sName ? xqport::PathFileSize(sName) : -1;
  return ll < 0 ? 0 : static_cast<uint32_t>(ll);
}

void XqIOInterface::Rename(const char* sDestination, const char* sSource) try {
  if (!sDestination || !sSource) XqGenerateException("Null pointer to filename", kClass);
  if (xqport::RenameFile(sSource, sDestination)) return;
  // Another file system, for one: copy, then remove the source.
  Copy(sDestination, sSource, gXqNullProgress);
  Delete(sSource);
}
XQ_CATCH("Rename()", kClass)

const char* XqIOInterface::GetTempFileName(XqString& result, const char* sDirectory, const char* sPrefix) try {
  // Without a directory, the platform's temporary directory is used.
  std::string directory = sDirectory ? sDirectory : xqport::TempDirectory();
  std::string path;
  int iFile = xqport::CreateTempFile(directory.c_str(), sPrefix ? sPrefix : "", path);
  if (iFile < 0) {
    char sText[512];
    xqport::ErrorText(xqport::LastError(), sText, sizeof sText);
    XqGenerateException("Could not get temporary file name -- WIN32 : %s", "XqIO", sText);
  }
  // The created file is closed but left in place, so the name stays taken.
  xqport::CloseFile(iFile);
  result = path.c_str();
  // Points into result's storage, valid while result is unchanged.
  return result.GetCString();
}
XQ_CATCH("GetTempFileName", kClass)

uint64_t XqBytesLeft(XqInputStreamInterface& in) {
  // Only a file has a known size; any other stream reports UINT64_MAX, and a position at or past
  // the end gives 0.
  if (auto* pIO = dynamic_cast<XqIOInterface*>(&in)) {
    const uint64_t ullSize = pIO->GetFileSize64();
    const uint64_t ullAt = pIO->Tell64();
    return ullSize > ullAt ? ullSize - ullAt : 0;
  }
  return UINT64_MAX;
}
