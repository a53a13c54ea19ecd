// The one place where the library meets the operating system. Everything the
// library needs of it is stated here as a function; port/xqport_posix.cpp is
// the POSIX implementation. No other unit includes <fcntl.h>, <sys/mman.h> or
// <unistd.h>.
//
// Failing calls return -1 or false and leave the system's error code in errno
// (LastError), so that the caller can build its message and add the system
// text (XqException::AddOSErrorMessage) after the fact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xqport {

// ---- Errors -----------------------------------------------------------------

// The system's text for an error code (errno), written into sBuffer (always
// NUL-terminated, empty when the system has no text). Returns sBuffer.
char* ErrorText(int iErrorCode, char* sBuffer, size_t uBufferSize);

int LastError();
void SetLastError(int iErrorCode);

// What an error code means to the file layer, independent of its number.
enum class ErrorKind { kOther, kNoSuchFile, kTooManyFiles, kPermissionDenied, kBadHandle,
                       kInvalidArgument, kIllegalSeek, kIsDirectory };
ErrorKind ClassifyError(int iErrorCode);

// ---- Time -------------------------------------------------------------------

struct UtcTime {
  int year;         // e.g. 2024
  int month;        // 1..12
  int day;          // 1..31
  int hour;         // 0..23
  int minute;       // 0..59
  int second;       // 0..59 (a leap second reads as 59)
  int millisecond;  // 0..999
};

// The current time of the system clock in UTC, to the millisecond.
UtcTime CurrentUtcTime();

// ---- Files ------------------------------------------------------------------

// Open mode bits. kWrite opens for reading and writing.
enum OpenMode : unsigned {
  kOpenRead = 1u,
  kOpenWrite = 2u,
  kOpenCreate = 4u,    // create when missing (with kOpenWrite)
  kOpenTruncate = 8u,  // empty on opening (with kOpenWrite)
  kOpenAppend = 16u,   // every write goes to the end (with kOpenWrite)
  kOpenNoFollow = 32u, // a link at the name is not followed (errno ELOOP)
};

// Opens a file; returns a descriptor or -1. A file created here gets the
// permission read-write (bWritablePermission) or read-only, less the umask.
// Run as root, a link at the name (without kOpenNoFollow) is followed only
// where root made it, or where one user owns both the link and the file it
// leads to, judged on the file opened; nothing is made or emptied through a
// link. Any other link is refused with errno ELOOP.
int OpenFile(const char* sPath, unsigned uMode, bool bWritablePermission);
// Closes a descriptor; false on failure (the descriptor is gone either way).
bool CloseFile(int iFile);

// Owns a descriptor (-1: none) and closes it when it goes, keeping the
// error code of the call that failed before.
class ScopedFile {
 public:
  explicit ScopedFile(int iFile = -1) : m_iFile(iFile) {}
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  ~ScopedFile() { Close(); }
  int Get() const { return m_iFile; }
  // Gives the descriptor up to the caller.
  int Release() {
    const int iFile = m_iFile;
    m_iFile = -1;
    return iFile;
  }
  // Closes the descriptor held and takes iFile.
  void Reset(int iFile = -1) {
    Close();
    m_iFile = iFile;
  }
  void Close() noexcept {
    if (m_iFile < 0) return;
    const int iError = LastError();
    CloseFile(m_iFile);
    SetLastError(iError);
    m_iFile = -1;
  }

 private:
  int m_iFile;
};

// Reads up to uCount bytes at the current position, retrying interrupted and
// partial reads until uCount bytes or the end of the file; returns the count or -1.
int64_t ReadFile(int iFile, void* pBuffer, size_t uCount);
// Writes all uCount bytes at the current position (partial writes are
// continued); returns the count written, which is short only on an error
// (errno set), or -1 when nothing could be written.
int64_t WriteFile(int iFile, const void* pBuffer, size_t uCount);
// As ReadFile and WriteFile at an offset; the position does not move.
int64_t ReadFileAt(int iFile, uint64_t uOffset, void* pBuffer, size_t uCount);
int64_t WriteFileAt(int iFile, uint64_t uOffset, const void* pBuffer, size_t uCount);

// iWhence 0 from the beginning, 1 from the current position, 2 from the end.
// Returns the new position or -1.
int64_t SeekFile(int iFile, int64_t iOffset, int iWhence);
// Size of the open file, or -1.
int64_t FileSize(int iFile);
// Makes the file uLength bytes long; false on failure.
bool SetFileLength(int iFile, uint64_t uLength);
// Forces the file's data to the disk.
bool SyncFile(int iFile);
// Asks the system to begin writing the range's dirty pages to the disk and
// returns without waiting for them, so that a later SyncFile of a large
// write finds little left to do. A hint only: it changes no content, is no
// file call for the test hook, and its failure is ignored.
void StartWriteBack(int iFile, uint64_t uOffset, uint64_t uLength);
// Forces the named file's data to the disk; false (errno kept) when it
// cannot be opened or forced.
bool SyncPath(const char* sPath);
// True when the descriptor was opened with write access.
bool IsWritable(int iFile);
// True when this process may write the named file (or, for a folder, make
// and remove files in it).
bool MayWrite(const char* sPath);

// The identity of a file and of its state, the one the data files, their
// journals, indexes and transactions compare: a change in place shows in the
// size and the times (change time included, which no program can set back),
// a replacement in the inode, and a file deleted and made anew that the file
// system gives the old inode in its birth time, where the file system keeps
// one.
struct FileIdentity {
  uint64_t ullSize = 0;
  uint64_t ullDevice = 0;
  uint64_t ullInode = 0;
  int64_t llModifiedNs = 0;  // modification time, ns since the epoch
  int64_t llChangedNs = 0;   // status change time, ns since the epoch
  int64_t llBirthNs = 0;     // creation time, ns since the epoch, when bHasBirth
  bool bHasBirth = false;
  bool operator==(const FileIdentity&) const = default;
  // The same file, whatever became of its bytes since: the same device and
  // inode, born at the same time where both sides know it.
  bool SameFileAs(const FileIdentity& other) const {
    return ullDevice == other.ullDevice && ullInode == other.ullInode &&
           (!bHasBirth || !other.bHasBirth || llBirthNs == other.llBirthNs);
  }
};
using FileStatus = FileIdentity;
bool StatFile(int iFile, FileStatus& status);
// Follows links; false (errno set) when the name cannot be read.
bool StatPath(const char* sPath, FileStatus& status);
// Sets the file's modification time (the access time stays).
bool SetModifiedTime(int iFile, int64_t llModifiedNs);
// Gives the file iTo the permission bits of the file iFrom (a new copy of it)
// and, where this process may give it (not root), its group.
bool CopyPermissions(int iFrom, int iTo);
// Sets the file's permission bits (0777 and below).
bool SetPermissions(int iFile, unsigned uPermissions);
// Files made beside a table take the permission bits of a model, the
// table's data file (links followed), and, made by root, its owner and
// group, before the descriptor is answered: whoever may not read the table
// reads none of its records anywhere, whoever may write it may use them.
// With no model (null), or one that cannot be read, a file keeps the mode
// it is made with. All are made exclusively, never through a link.

// Creates a new file that must not exist yet, read-write, mode 0600 or the
// model's, without following a link at the name; -1 (errno EEXIST when any
// name is there, a dangling link included) otherwise.
int CreateNewFile(const char* sPath, const char* sModel = nullptr);
// The one routine that makes a named companion of the data file sDataFile
// (its log, blob store, field index): as CreateNewFile with the data file
// as the model; where the data file cannot be read, read-write less the
// umask.
int CreateCompanionFile(const char* sPath, const char* sDataFile);
// True when sPath is a link to a file that is not empty, put there by
// someone who could have changed that file anyway (the link is root's, or
// one user owns both the link and the file), which a companion the table
// already has may be reached through (a store kept on another disk); any
// other name is opened without following a link (kOpenNoFollow). Never
// judged by who owns sDataFile: whoever may write the folder can put a file
// of their own under its name.
bool MayFollowLinkAt(const char* sPath, const char* sDataFile);
// Whether the name itself is a symbolic link (not followed).
bool IsLink(const char* sPath);
// Whether anything has the name, a link dangling or not.
bool NameTaken(const char* sPath);
// Creates a new file without a name in the directory of sBeside,
// read-write, mode 0600 or the model's, reported to the test hook as a
// creation of sBeside; -1 with errno EOPNOTSUPP where the file system or
// system cannot make one (make a named temporary file then), -1 with
// another errno on failure.
int CreateUnnamedFileBeside(const char* sBeside, const char* sModel = nullptr);
// Gives a file made by CreateUnnamedFileBeside the name sTo, only while no
// sTo exists (errno EEXIST when it does), in one step; reported to the test
// hook as a rename to sTo.
bool NameUnnamedFile(int iFile, const char* sTo);
// Forces the directory entry of the file (its creation, rename or removal)
// to the disk.
bool SyncDirectoryOf(const char* sPath);

// ---- Names ------------------------------------------------------------------

bool PathExists(const char* sPath);
// Size of a named file, or -1 when its status cannot be read.
int64_t PathFileSize(const char* sPath);
// True when both names lead to the same existing file (links followed).
bool SameFile(const char* sPathA, const char* sPathB);
bool RemoveFile(const char* sPath);
// Renames sFrom to sTo, replacing sTo when it exists.
bool RenameFile(const char* sFrom, const char* sTo);
// Renames sFrom to sTo only while no sTo exists, in one step (errno EEXIST
// when it does), so that a file made under the name meanwhile is never
// replaced.
bool RenameFileNoReplace(const char* sFrom, const char* sTo);
// Gives the file named sFrom the name sTo as well (a hard link), only while
// no sTo exists (errno EEXIST when it does). Reported to the test hook as a
// rename of sFrom.
bool LinkFile(const char* sFrom, const char* sTo);

// The absolute, lexically normalised form of a path (the file need not exist;
// links are not resolved). False (errno set) when it cannot be made.
bool FullPathName(const char* sPath, std::string& sResult);
// The same, or the path as given where it cannot be made.
inline std::string FullPath(const char* sPath) {
  std::string s;
  if (!FullPathName(sPath, s)) s = sPath;
  return s;
}
// Whether the name still leads to the file the descriptor holds open
// (another process may have put a new file under it meanwhile).
bool IsUnderName(int iFile, const char* sPath);
// The directory for temporary files: TMPDIR when set, else /tmp; no trailing '/'.
std::string TempDirectory();

// Creates a new empty file (exclusively, mode 0600) named sDirectory/sPrefix
// followed by a unique suffix; stores its name. Returns the open descriptor
// (read-write) or -1. Nothing ever removes such a file but its maker.
int CreateTempFile(const char* sDirectory, const char* sPrefix, std::string& sPath);
// The same beside sTarget, in its directory.
int CreateTempFileBeside(const char* sTarget, std::string& sPath);

// The library's own temporaries beside a file, the ones a kill may leave:
// named ".<name of sTarget>.<sKind>" and six characters, made without a
// name where the system can (else by name, exclusively), mode 0600, locked
// (exclusively, the whole file) through the descriptor answered and marked
// as the library's own (an extended attribute that names the temporary
// itself) before anyone can find it under its name. The caller keeps the
// descriptor open while the file is in use: the lock goes with it. A file
// system without extended attributes makes it unmarked: one a kill leaves
// there stays for a person to remove. Reported to the test hook as one
// creation. -1 (errno set) on failure.
// With a model, the temporary takes its permission bits (and, made by
// root, its owner and group) before it gets a name.
int CreateOwnTempFile(const char* sTarget, const char* sKind, std::string& sPath, const char* sModel = nullptr);
// Whether the named plain file (a link is not followed) carries the mark
// of the library's temporary under that very name.
bool IsOwnTempFile(const char* sPath);
// Removes what killed writers left of the temporaries CreateOwnTempFile
// made beside sTarget with sKind: a file of the folder goes only when its
// name is such a temporary's, it carries the mark naming it, and no process
// holds a lock on it. Anything else stays (a user's file under a name of
// that form, a copy of a temporary under another name, an earlier
// release's temporary, a link).
void RemoveOwnLeftovers(const char* sTarget, const char* sKind);

// Replaces sTarget by the finished temporary file sTemp, held open as iFile
// (the descriptor that made it): with a model, the file takes its
// permission bits, its group where this process may give it (and, replaced
// by root, its owner too) through
// iFile; it is flushed to disk through iFile and renamed over the target
// only while sTemp still is that very file (a link or another file put at
// the name meanwhile is never moved into place); then the directory is
// flushed. The temporary is never opened again by name. On failure the
// target is left whole and the temporary, where still under its name, is
// removed; errno ELOOP where a name no longer led to the file.
bool ReplaceFile(int iFile, const char* sTemp, const char* sTarget, const char* sModel = nullptr);
// Writes uCount bytes into a temporary of the library's own beside sTarget
// (CreateOwnTempFile, kind "", locked until the rename) and replaces sTarget
// with it as ReplaceFile does. The temporary takes the model's bits, owner
// and group from its making; without a model, those of the plain file under
// the name sTarget (a link there lends none). The new file is renamed over
// the name itself: a link there is replaced, never written through. A
// failure at any step leaves sTarget whole (errno tells why).
bool ReplaceFileContents(const char* sTarget, const void* pData, size_t uCount, const char* sModel = nullptr);

// ---- Byte-range locks ---------------------------------------------------------
//
// Open-file-description locks: they belong to the open file, so two
// descriptors of one file conflict even inside one process, and closing one
// descriptor leaves the locks of the others alone. A length of 0 covers the
// file from the offset to its end, however far it grows.

enum class LockResult { kGranted, kBusy, kFailed };

// Waits until the lock is granted; false on an error.
bool LockRange(int iFile, bool bExclusive, uint64_t uOffset, uint64_t uLength);
// Takes the lock only if it is free now.
LockResult TryLockRange(int iFile, bool bExclusive, uint64_t uOffset, uint64_t uLength);
bool UnlockRange(int iFile, uint64_t uOffset, uint64_t uLength);
// The one wait for a lock that another holds: tries at once, then yields and
// pauses between tries (briefly at first, 2 ms at most) until the lock is
// granted or iTimeoutMs have passed (negative: without limit). kBusy when
// the wait ended with the lock still held elsewhere.
LockResult LockRangeWaiting(int iFile, bool bExclusive, uint64_t uOffset, uint64_t uLength, int iTimeoutMs);
// The same policy around any try: tryOnce answers kGranted, kBusy or kFailed.
template <class TryOnce>
LockResult WaitForLock(int iTimeoutMs, TryOnce&& tryOnce);
// Pauses between two tries of a wait (iTry counts from 0).
void PauseBeforeRetry(int iTry);
// Milliseconds on a monotonic clock, for the deadlines of waits.
int64_t MonotonicMs();
// Gives up the rest of the time slice (between tries of an exclusive-only lock).
void YieldProcessor();

// ---- Memory mapping -------------------------------------------------------------
//
// Shared mappings of the file itself: every mapping of one file, in any
// process, shows the same pages, and writes through the descriptor are seen
// through the mappings at once (and the other way). A mapped range must lie
// inside the file: touching a page wholly beyond its end raises SIGBUS, so
// callers check the size first.

// The granularity of mapped offsets: the page size.
uint32_t PageSize();
// Maps uLength (> 0) bytes of the file from uOffset, a multiple of the page
// size, with shared pages, writable or read-only; returns the address or
// nullptr (errno set). A writable mapping needs a descriptor opened for writing.
void* MapFileRange(int iFile, uint64_t uOffset, size_t uLength, bool bWritable);
bool UnmapFileRange(void* pAddress, size_t uLength);
// Writes the dirty pages of a mapped range to the file and waits for them.
bool SyncMappedRange(void* pAddress, size_t uLength);
// Takes the pages of a shared mapping's range (pAddress a multiple of the
// page size) out of the process's resident memory; the file's cached pages
// stay, and the next touch maps them again. A page written through the
// mapping and not yet flushed stays written: the system keeps it dirty in
// its cache.
bool DropMappedPages(void* pAddress, size_t uLength);
// Makes the file uNewLength bytes long. Growth allocates the new blocks, so
// that a full disk fails here rather than as SIGBUS at a later write through
// a mapping; on failure the file keeps its old length.
bool ResizeAllocated(int iFile, uint64_t uNewLength);

// ---- Test hook ----------------------------------------------------------------
//
// Tests inject failures and kills at chosen calls: the hook, when set, runs
// before every call that changes a file, with the descriptor (-1 for calls by
// name) and the name (null for calls by descriptor). When it answers false the
// call fails without doing anything, with the errno the hook set (EIO when it
// set none). Never set outside tests. A hook installed with bUnlocks also
// sees the unlocks of byte ranges (kUnlock), which then fail as refused; one
// installed with bReads also sees every read by descriptor (kRead) once it
// is done, so that a test can act between a read and what follows it (the
// read then fails when the hook answers false).

enum class IoCall { kOpenForWriting, kCreate, kWrite, kSetLength, kSync, kSetTimes, kRename, kRemove, kUnlock, kRead };
using IoHook = bool (*)(IoCall call, int iFile, const char* sPath);
// Installs the hook (null removes it); returns the one it replaces.
IoHook SetIoHook(IoHook hook, bool bUnlocks = false, bool bReads = false);
// Shows every file as a file system that keeps no birth time does (NFS,
// ext4 with small inodes): identities carry none while it is set.
void HideBirthTimes(bool bHide);

// ---- System -----------------------------------------------------------------

// The name and release of the operating system; false when they cannot be read.
bool SystemVersion(std::string& sName, std::string& sRelease);

template <class TryOnce>
LockResult WaitForLock(int iTimeoutMs, TryOnce&& tryOnce) {
  const int64_t llDeadline = iTimeoutMs < 0 ? 0 : MonotonicMs() + iTimeoutMs;
  for (int iTry = 0;; ++iTry) {
    const LockResult result = tryOnce();
    if (result != LockResult::kBusy) return result;
    if (iTimeoutMs >= 0 && MonotonicMs() >= llDeadline) return LockResult::kBusy;
    PauseBeforeRetry(iTry);
  }
}

}  // namespace xqport
