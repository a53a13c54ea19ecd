#include "port/xqport.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

namespace xqport {

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Keeps errno across clean-up calls that may overwrite it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : m_iError(errno) {}
  ~ErrnoKeeper() { errno = m_iError; }

 private:
  int m_iError;
};

void CloseQuietly(int iFile) {
  ErrnoKeeper keep;
  ::close(iFile);
}

void RemoveQuietly(const std::string& sPath) {
  ErrnoKeeper keep;
  ::unlink(sPath.c_str());
}

std::atomic<IoHook> gHook{nullptr};
std::atomic<bool> gHookUnlocks{false};
std::atomic<bool> gHookReads{false};

// False when the test hook refuses the call (errno set).
bool Allowed(IoCall call, int iFile, const char* sPath) {
  IoHook hook = gHook.load(std::memory_order_relaxed);
  if (!hook) return true;
  errno = 0;
  if (hook(call, iFile, sPath)) return true;
  if (errno == 0) errno = EIO;
  return false;
}


std::atomic<bool> gHideBirth{false};

int64_t Nanoseconds(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void FillStatus(const struct statx& st, FileIdentity& status) {
  status = FileIdentity{};
  status.ullSize = st.stx_size;
  status.ullDevice = (static_cast<uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  status.ullInode = st.stx_ino;
  status.llModifiedNs = Nanoseconds(st.stx_mtime);
  status.llChangedNs = Nanoseconds(st.stx_ctime);
  status.bHasBirth = (st.stx_mask & STATX_BTIME) != 0 && !gHideBirth.load(std::memory_order_relaxed);
  if (status.bHasBirth) status.llBirthNs = Nanoseconds(st.stx_btime);
}

bool Statx(int iDir, const char* sPath, int iFlags, FileIdentity& status) {
  struct statx st{};
  if (::statx(iDir, sPath, iFlags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  FillStatus(st, status);
  return true;
}

}  // namespace

void HideBirthTimes(bool bHide) { gHideBirth.store(bHide, std::memory_order_relaxed); }

IoHook SetIoHook(IoHook hook, bool bUnlocks, bool bReads) {
  gHookUnlocks.store(bUnlocks, std::memory_order_relaxed);
  gHookReads.store(bReads, std::memory_order_relaxed);
  return gHook.exchange(hook);
}

// ---- Errors -----------------------------------------------------------------

char* ErrorText(int iErrorCode, char* sBuffer, size_t uBufferSize) {
  if (uBufferSize == 0) return sBuffer;
  sBuffer[0] = '\0';
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* s = strerror_r(iErrorCode, sBuffer, uBufferSize);
  if (s != sBuffer) {
    std::strncpy(sBuffer, s ? s : "", uBufferSize - 1);
    sBuffer[uBufferSize - 1] = '\0';
  }
  return sBuffer;
}

int LastError() { return errno; }

void SetLastError(int iErrorCode) { errno = iErrorCode; }

ErrorKind ClassifyError(int iErrorCode) {
  switch (iErrorCode) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNoSuchFile;
    case EMFILE:
    case ENFILE:
      return ErrorKind::kTooManyFiles;
    case EISDIR:
      return ErrorKind::kIsDirectory;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return ErrorKind::kPermissionDenied;
    case EBADF:
      return ErrorKind::kBadHandle;
    case EINVAL:
      return ErrorKind::kInvalidArgument;
    case ESPIPE:
      return ErrorKind::kIllegalSeek;
    default:
      return ErrorKind::kOther;
  }
}

// ---- Time -------------------------------------------------------------------

UtcTime CurrentUtcTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  time_t t = ts.tv_sec;
  ::gmtime_r(&t, &tm);
  UtcTime u{};
  u.year = tm.tm_year + 1900;
  u.month = tm.tm_mon + 1;
  u.day = tm.tm_mday;
  u.hour = tm.tm_hour;
  u.minute = tm.tm_min;
  u.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  u.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return u;
}

// ---- Files ------------------------------------------------------------------

namespace {

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The rule for a link that root meets at a name: followed only where it
// could not have been put there by someone with less right than root has
// over what it leads to, that is, where root made it, or where one user
// owns both the link and the file behind it (that user could have changed
// the file anyway).
bool TrustedLink(const struct stat& link, const struct stat& target) {
  return link.st_uid == 0 || link.st_uid == target.st_uid;
}

// Opens sPath as root does: a plain name as it is; a link only as the
// rule above allows, judged on the file actually opened, and only while
// the name still is that very link leading to that very file (so that a
// link swapped in between the look and the open is never followed).
// Through a link nothing is made and nothing emptied before the file is
// known: a dangling link leads nowhere. A refused link is errno ELOOP, as
// a link at a name opened without following is.
int OpenFollowingTrustedLink(const char* sPath, int iFlags, mode_t perm) {
  int iFile;
  do {
    iFile = ::open(sPath, iFlags | O_NOFOLLOW, perm);
  } while (iFile < 0 && errno == EINTR);
  if (iFile >= 0 || errno != ELOOP) return iFile;
  struct stat link{};
  if (::lstat(sPath, &link) != 0 || !S_ISLNK(link.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  do {
    iFile = ::open(sPath, iFlags & ~(O_CREAT | O_EXCL | O_TRUNC), perm);
  } while (iFile < 0 && errno == EINTR);
  if (iFile < 0) return -1;
  struct stat target{}, linkNow{}, named{};
  const bool bTrusted = ::fstat(iFile, &target) == 0 && TrustedLink(link, target) &&
                        ::lstat(sPath, &linkNow) == 0 && S_ISLNK(linkNow.st_mode) && SameInode(link, linkNow) &&
                        linkNow.st_uid == link.st_uid && ::stat(sPath, &named) == 0 && SameInode(named, target);
  if (!bTrusted) {
    ::close(iFile);
    errno = ELOOP;
    return -1;
  }
  if ((iFlags & O_TRUNC) && S_ISREG(target.st_mode)) {
    int r;
    do {
      r = ::ftruncate(iFile, 0);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      CloseQuietly(iFile);
      return -1;
    }
  }
  return iFile;
}

}  // namespace

int OpenFile(const char* sPath, unsigned uMode, bool bWritablePermission) {
  int iFlags = O_CLOEXEC;
  if (uMode & kOpenWrite) {
    iFlags |= O_RDWR;
    if (uMode & kOpenCreate) iFlags |= O_CREAT;
    if (uMode & kOpenTruncate) iFlags |= O_TRUNC;
    if (uMode & kOpenAppend) iFlags |= O_APPEND;
  } else if (uMode & kOpenRead) {
    iFlags |= O_RDONLY;
  } else {
    errno = EINVAL;
    return -1;
  }
  if (uMode & kOpenNoFollow) iFlags |= O_NOFOLLOW;
  mode_t perm = bWritablePermission ? 0666 : 0444;
  if ((uMode & kOpenWrite) && !Allowed(IoCall::kOpenForWriting, -1, sPath)) return -1;
  int iFile;
  if ((uMode & kOpenNoFollow) || ::geteuid() != 0) {
    do {
      iFile = ::open(sPath, iFlags, perm);
    } while (iFile < 0 && errno == EINTR);
  } else {
    iFile = OpenFollowingTrustedLink(sPath, iFlags, perm);
  }
  if (iFile >= 0) {
    // A directory opens read-only on POSIX; a file layer has no use for it.
    struct stat st{};
    if (::fstat(iFile, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(iFile);
      errno = EISDIR;
      return -1;
    }
  }
  return iFile;
}

bool CloseFile(int iFile) { return ::close(iFile) == 0; }

namespace {

// Moves uCount bytes with one system call per piece (read, write, pread or
// pwrite through step), retrying interrupted calls and continuing partial
// ones. A read stops at the end of the file; a write stops at an error, and
// reports the bytes it moved, or -1 when it moved none.
template <class Step>
int64_t Transfer(size_t uCount, bool bWriting, Step step) {
  size_t uDone = 0;
  while (uDone < uCount) {
    ssize_t n = step(uDone);
    if (n < 0) {
      if (errno == EINTR) continue;
      return (bWriting && uDone) ? static_cast<int64_t>(uDone) : -1;
    }
    if (n == 0) {
      if (bWriting) errno = EIO;
      break;
    }
    uDone += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(uDone);
}

// A hook that sees reads sees them done.
int64_t AfterRead(int iFile, int64_t llRead) {
  if (llRead < 0 || !gHookReads.load(std::memory_order_relaxed) || Allowed(IoCall::kRead, iFile, nullptr))
    return llRead;
  return -1;
}

}  // namespace

int64_t ReadFile(int iFile, void* pBuffer, size_t uCount) {
  char* p = static_cast<char*>(pBuffer);
  return AfterRead(iFile,
                   Transfer(uCount, false, [&](size_t uDone) { return ::read(iFile, p + uDone, uCount - uDone); }));
}

int64_t WriteFile(int iFile, const void* pBuffer, size_t uCount) {
  if (!Allowed(IoCall::kWrite, iFile, nullptr)) return -1;
  const char* p = static_cast<const char*>(pBuffer);
  return Transfer(uCount, true, [&](size_t uDone) { return ::write(iFile, p + uDone, uCount - uDone); });
}

int64_t ReadFileAt(int iFile, uint64_t uOffset, void* pBuffer, size_t uCount) {
  if (uOffset > kMaxOffset) {
    errno = EINVAL;
    return -1;
  }
  char* p = static_cast<char*>(pBuffer);
  return AfterRead(iFile, Transfer(uCount, false, [&](size_t uDone) {
                     return ::pread(iFile, p + uDone, uCount - uDone, static_cast<off_t>(uOffset + uDone));
                   }));
}

int64_t WriteFileAt(int iFile, uint64_t uOffset, const void* pBuffer, size_t uCount) {
  if (uOffset > kMaxOffset) {
    errno = EINVAL;
    return -1;
  }
  if (!Allowed(IoCall::kWrite, iFile, nullptr)) return -1;
  const char* p = static_cast<const char*>(pBuffer);
  return Transfer(uCount, true, [&](size_t uDone) {
    return ::pwrite(iFile, p + uDone, uCount - uDone, static_cast<off_t>(uOffset + uDone));
  });
}

int64_t SeekFile(int iFile, int64_t iOffset, int iWhence) {
  int w = iWhence == 0 ? SEEK_SET : iWhence == 1 ? SEEK_CUR : iWhence == 2 ? SEEK_END : -1;
  if (w < 0) {
    errno = EINVAL;
    return -1;
  }
  off_t r = ::lseek(iFile, static_cast<off_t>(iOffset), w);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

int64_t FileSize(int iFile) {
  struct stat st{};
  if (::fstat(iFile, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SetFileLength(int iFile, uint64_t uLength) {
  if (uLength > kMaxOffset) {
    errno = EINVAL;
    return false;
  }
  if (!Allowed(IoCall::kSetLength, iFile, nullptr)) return false;
  int r;
  do {
    r = ::ftruncate(iFile, static_cast<off_t>(uLength));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool SyncFile(int iFile) {
  if (!Allowed(IoCall::kSync, iFile, nullptr)) return false;
  int r;
  do {
    r = ::fsync(iFile);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

void StartWriteBack(int iFile, uint64_t uOffset, uint64_t uLength) {
  if (iFile < 0 || uLength == 0) return;
  ::sync_file_range(iFile, static_cast<off_t>(uOffset), static_cast<off_t>(uLength), SYNC_FILE_RANGE_WRITE);
}

bool SyncPath(const char* sPath) {
  const int iFile = OpenFile(sPath, kOpenRead, false);
  if (iFile < 0) return false;
  const bool bOk = SyncFile(iFile);
  CloseQuietly(iFile);
  return bOk;
}

bool IsWritable(int iFile) {
  int iFlags = ::fcntl(iFile, F_GETFL);
  return iFlags >= 0 && (iFlags & O_ACCMODE) != O_RDONLY;
}

bool MayWrite(const char* sPath) { return sPath != nullptr && ::access(sPath, W_OK) == 0; }

bool StatFile(int iFile, FileStatus& status) { return Statx(iFile, "", AT_EMPTY_PATH, status); }

bool StatPath(const char* sPath, FileStatus& status) { return Statx(AT_FDCWD, sPath, 0, status); }

bool IsUnderName(int iFile, const char* sPath) {
  FileIdentity held, named;
  return StatFile(iFile, held) && StatPath(sPath, named) && held.SameFileAs(named);
}

namespace {

// Gives the file just made the owner and group of the file it is made
// beside: root gives both; another process the group, where it may (it is
// a member of it), so that the table's group keeps its access; a group it
// may not give leaves the file with its own. False (errno set) only where
// root could not.
bool TakeOwnerAndGroup(int iFile, const struct stat& model) {
  if (::geteuid() == 0) return ::fchown(iFile, model.st_uid, model.st_gid) == 0;
  struct stat own{};
  if (::fstat(iFile, &own) == 0 && own.st_gid == model.st_gid) return true;
  if (::fchown(iFile, static_cast<uid_t>(-1), model.st_gid) != 0 && errno != EPERM) return false;
  return true;
}

}  // namespace

bool CopyPermissions(int iFrom, int iTo) {
  struct stat st{};
  // A member of the source's group gives the copy that group too, so that
  // the bits it takes mean what they meant.
  return ::fstat(iFrom, &st) == 0 && (::geteuid() == 0 || TakeOwnerAndGroup(iTo, st)) &&
         ::fchmod(iTo, st.st_mode & 0777) == 0;
}

bool SetPermissions(int iFile, unsigned uPermissions) { return ::fchmod(iFile, uPermissions & 0777) == 0; }

bool SetModifiedTime(int iFile, int64_t llModifiedNs) {
  if (!Allowed(IoCall::kSetTimes, iFile, nullptr)) return false;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(llModifiedNs / 1000000000);
  times[1].tv_nsec = static_cast<long>(llModifiedNs % 1000000000);
  return ::futimens(iFile, times) == 0;
}

namespace {

// Gives a file just made, before any byte goes in, the permission bits of
// the file sModel (links followed: a data file kept elsewhere behind a link
// lends its own), its group where this process may give it and, made by
// root, its owner too, so that a file
// beside a table lets no more users read it, and no fewer write it, than
// the table. Nothing to do without a model, or where the model cannot be
// read (the file keeps what it was made with). False (errno set) when the
// file cannot take them.
bool TakeModel(int iFile, const char* sModel) {
  struct stat st{};
  if (sModel == nullptr || *sModel == '\0' || ::stat(sModel, &st) != 0) return true;
  // The owner first: a change of owner may clear bits that the mode then sets.
  if (!TakeOwnerAndGroup(iFile, st)) return false;
  return ::fchmod(iFile, st.st_mode & 0777) == 0;
}

// The one way a named file beside a table is made: exclusively, never
// through a link (a dangling link at the name is EEXIST), with the
// permission bits uBits less the umask where there is no model, else the
// model's, taken before the descriptor is answered. Nothing stays on failure.
int MakeFile(const char* sPath, const char* sModel, mode_t uBits) {
  if (!Allowed(IoCall::kCreate, -1, sPath)) return -1;
  struct stat model{};
  const bool bModel = sModel != nullptr && *sModel != '\0' && ::stat(sModel, &model) == 0;
  int iFile;
  do {
    iFile = ::open(sPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bModel ? 0600 : uBits);
  } while (iFile < 0 && errno == EINTR);
  if (iFile < 0 || !bModel || TakeModel(iFile, sModel)) return iFile;
  CloseQuietly(iFile);
  RemoveQuietly(sPath);
  return -1;
}

}  // namespace

int CreateNewFile(const char* sPath, const char* sModel) { return MakeFile(sPath, sModel, 0600); }

int CreateCompanionFile(const char* sPath, const char* sDataFile) { return MakeFile(sPath, sDataFile, 0666); }

bool MayFollowLinkAt(const char* sPath, const char*) {
  struct stat link{};
  if (::lstat(sPath, &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  // A companion the table has holds its header at least: an empty file or
  // none behind the link is no store or log of the table's.
  struct stat target{};
  if (::stat(sPath, &target) != 0 || !S_ISREG(target.st_mode) || target.st_size == 0) return false;
  // Never judged by who owns the data file: anyone who may write the
  // folder can put a file of their own under its name.
  return TrustedLink(link, target);
}

bool IsLink(const char* sPath) {
  struct stat st{};
  return ::lstat(sPath, &st) == 0 && S_ISLNK(st.st_mode);
}

bool NameTaken(const char* sPath) {
  struct stat st{};
  return ::lstat(sPath, &st) == 0;
}

int CreateUnnamedFileBeside(const char* sBeside, const char* sModel) {
  // The name is given through /proc; without it an unnamed file cannot get one.
  static const bool bProc = ::access("/proc/self/fd", X_OK) == 0;
  if (!bProc) {
    errno = EOPNOTSUPP;
    return -1;
  }
  std::string full;
  if (!FullPathName(sBeside, full)) return -1;
  std::string dir = std::filesystem::path(full).parent_path().string();
  if (dir.empty()) dir = "/";
  if (!Allowed(IoCall::kCreate, -1, sBeside)) return -1;
  int iFile;
  do {
    iFile = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (iFile < 0 && errno == EINTR);
  if (iFile < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
  if (iFile >= 0 && !TakeModel(iFile, sModel)) {
    CloseQuietly(iFile);
    return -1;
  }
  return iFile;
}

bool NameUnnamedFile(int iFile, const char* sTo) {
  if (!Allowed(IoCall::kRename, -1, sTo)) return false;
  const std::string sProc = "/proc/self/fd/" + std::to_string(iFile);
  return ::linkat(AT_FDCWD, sProc.c_str(), AT_FDCWD, sTo, AT_SYMLINK_FOLLOW) == 0;
}

bool SyncDirectoryOf(const char* sPath) {
  if (!Allowed(IoCall::kSync, -1, sPath)) return false;
  std::filesystem::path dir = std::filesystem::path(sPath).parent_path();
  if (dir.empty()) dir = ".";
  int iDir = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (iDir < 0) return false;
  bool bOk = ::fsync(iDir) == 0;
  CloseQuietly(iDir);
  return bOk;
}

// ---- Names ------------------------------------------------------------------

bool PathExists(const char* sPath) { return ::access(sPath, F_OK) == 0; }

int64_t PathFileSize(const char* sPath) {
  struct stat st{};
  if (::stat(sPath, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SameFile(const char* sPathA, const char* sPathB) {
  struct stat a{}, b{};
  if (::stat(sPathA, &a) != 0 || ::stat(sPathB, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool RemoveFile(const char* sPath) { return Allowed(IoCall::kRemove, -1, sPath) && ::unlink(sPath) == 0; }

bool RenameFile(const char* sFrom, const char* sTo) {
  return Allowed(IoCall::kRename, -1, sFrom) && ::rename(sFrom, sTo) == 0;
}

bool LinkFile(const char* sFrom, const char* sTo) {
  return Allowed(IoCall::kRename, -1, sFrom) && ::link(sFrom, sTo) == 0;
}

bool RenameFileNoReplace(const char* sFrom, const char* sTo) {
  if (!Allowed(IoCall::kRename, -1, sFrom)) return false;
  if (::renameat2(AT_FDCWD, sFrom, AT_FDCWD, sTo, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name
  // the same way, and the old name goes once the new one stands.
  if (::link(sFrom, sTo) != 0) return false;
  if (::unlink(sFrom) != 0) {
    ErrnoKeeper keep;
    ::unlink(sTo);
    return false;
  }
  return true;
}

bool FullPathName(const char* sPath, std::string& sResult) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(sPath), ec);
  if (ec) {
    errno = ec.value() ? ec.value() : EINVAL;
    return false;
  }
  sResult = p.lexically_normal().string();
  return true;
}

std::string TempDirectory() {
  const char* s = std::getenv("TMPDIR");
  std::string dir = (s && *s) ? s : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

int CreateTempFile(const char* sDirectory, const char* sPrefix, std::string& sPath) {
  std::string name = sDirectory ? sDirectory : "";
  if (name.empty()) name = TempDirectory();
  if (name.back() != '/') name += '/';
  name += sPrefix ? sPrefix : "";
  name += "XXXXXX";
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  if (!Allowed(IoCall::kCreate, -1, templ.data())) return -1;
  int iFile = ::mkostemp(templ.data(), O_CLOEXEC);  // exclusive, mode 0600
  if (iFile < 0) return -1;
  sPath.assign(templ.data());
  return iFile;
}

int CreateTempFileBeside(const char* sTarget, std::string& sPath) {
  std::string full;
  if (!FullPathName(sTarget, full)) return -1;
  std::filesystem::path target(full);
  std::string dir = target.parent_path().string();
  // Appended piece by piece: GCC 12 misreads "." + name + "." at -O2 (-Wrestrict).
  std::string prefix(1, '.');
  prefix += target.filename().string();
  prefix += '.';
  return CreateTempFile(dir.empty() ? "/" : dir.c_str(), prefix.c_str(), sPath);
}

namespace {

// The mark of the library's own temporaries: its value is the temporary's
// own name, so that the file renamed into place, or a copy of it under
// another name, is no temporary's leftover.
constexpr const char* kOwnMark = "user.velmora.temporary";

void MarkOwn(int iFile, const std::string& sLeaf) {
  ErrnoKeeper keep;
  ::fsetxattr(iFile, kOwnMark, sLeaf.data(), sLeaf.size(), 0);  // none where the file system has none
}

bool HasOwnMark(int iFile, const std::string& sLeaf) {
  ErrnoKeeper keep;
  std::vector<char> value(sLeaf.size() + 1);
  const ssize_t n = ::fgetxattr(iFile, kOwnMark, value.data(), value.size());
  return n == static_cast<ssize_t>(sLeaf.size()) && std::memcmp(value.data(), sLeaf.data(), sLeaf.size()) == 0;
}

std::string RandomSuffix() {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string s(6, 'X');
  for (char& c : s) c = kLetters[generator() % (sizeof kLetters - 1)];
  return s;
}

// The folder of sTarget and the prefix of its temporaries of sKind.
bool OwnTempPrefix(const char* sTarget, const char* sKind, std::string& sDirectory, std::string& sPrefix) {
  std::string full;
  if (!FullPathName(sTarget, full)) return false;
  const std::filesystem::path target(full);
  sDirectory = target.parent_path().string();
  if (sDirectory.empty()) sDirectory = "/";
  // Appended piece by piece: GCC 12 misreads "." + name + "." at -O2 (-Wrestrict).
  sPrefix.assign(1, '.');
  sPrefix += target.filename().string();
  sPrefix += '.';
  sPrefix += sKind ? sKind : "";
  return true;
}

std::string InDirectory(const std::string& sDirectory, const std::string& sLeaf) {
  return sDirectory.back() == '/' ? sDirectory + sLeaf : sDirectory + '/' + sLeaf;
}

}  // namespace

int CreateOwnTempFile(const char* sTarget, const char* sKind, std::string& sPath, const char* sModel) {
  std::string sDirectory, sPrefix;
  if (!OwnTempPrefix(sTarget, sKind, sDirectory, sPrefix)) return -1;
  if (!Allowed(IoCall::kCreate, -1, InDirectory(sDirectory, sPrefix + "XXXXXX").c_str())) return -1;
  // Without a name first: locked and marked before it has one, so that a
  // kill leaves nothing, or a temporary that shows it is the library's.
  static const bool bProc = ::access("/proc/self/fd", X_OK) == 0;
  int iFile = -1;
  if (bProc) {
    do {
      iFile = ::open(sDirectory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (iFile < 0 && errno == EINTR);
    if (iFile < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  }
  if (iFile >= 0) {
    if (!LockRange(iFile, true, 0, 0) || !TakeModel(iFile, sModel)) {
      CloseQuietly(iFile);
      return -1;
    }
    const std::string sProc = "/proc/self/fd/" + std::to_string(iFile);
    for (int iTry = 0; iTry < 100; ++iTry) {
      const std::string sLeaf = sPrefix + RandomSuffix();
      const std::string sName = InDirectory(sDirectory, sLeaf);
      MarkOwn(iFile, sLeaf);
      if (::linkat(AT_FDCWD, sProc.c_str(), AT_FDCWD, sName.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        sPath = sName;
        return iFile;
      }
      if (errno != EEXIST) break;
    }
    CloseQuietly(iFile);
    return -1;
  }
  // Named from its making: unmarked until it is locked, so that no clean-up
  // takes it meanwhile.
  std::string name = InDirectory(sDirectory, sPrefix + "XXXXXX");
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  iFile = ::mkostemp(templ.data(), O_CLOEXEC);  // exclusive, mode 0600
  if (iFile < 0) return -1;
  sPath.assign(templ.data());
  if (!LockRange(iFile, true, 0, 0) || !TakeModel(iFile, sModel)) {
    CloseQuietly(iFile);
    RemoveQuietly(sPath);
    return -1;
  }
  MarkOwn(iFile, std::filesystem::path(sPath).filename().string());
  return iFile;
}

bool IsOwnTempFile(const char* sPath) {
  const ScopedFile file(::open(sPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  return file.Get() >= 0 && ::fstat(file.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
         HasOwnMark(file.Get(), std::filesystem::path(sPath).filename().string());
}

void RemoveOwnLeftovers(const char* sTarget, const char* sKind) {
  namespace fs = std::filesystem;
  std::string sDirectory, sPrefix;
  if (!OwnTempPrefix(sTarget, sKind, sDirectory, sPrefix)) return;
  std::error_code ec;
  std::vector<std::string> found;
  for (fs::directory_iterator it(sDirectory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string sEntry = it->path().filename().string();
    if (sEntry.size() == sPrefix.size() + 6 && sEntry.compare(0, sPrefix.size(), sPrefix) == 0)
      found.push_back(sEntry);
  }
  for (const std::string& sLeaf : found) {
    const std::string sPath = InDirectory(sDirectory, sLeaf);
    // Its mark, looked at through the very file that is then found unheld
    // and still under the name.
    const ScopedFile file(::open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || !HasOwnMark(file.Get(), sLeaf))
      continue;
    if (TryLockRange(file.Get(), false, 0, 0) == LockResult::kGranted && IsUnderName(file.Get(), sPath.c_str()))
      RemoveFile(sPath.c_str());
  }
}

namespace {

// Whether the name is the file the descriptor holds, the name itself not
// followed: a link put at the name is not the file.
bool NameIsFile(int iFile, const char* sPath) {
  struct stat held{}, named{};
  return ::fstat(iFile, &held) == 0 && ::lstat(sPath, &named) == 0 && S_ISREG(named.st_mode) &&
         SameInode(held, named);
}

}  // namespace

bool ReplaceFile(int iFile, const char* sTemp, const char* sTarget, const char* sModel) {
  // Everything goes through the descriptor that made the temporary: the
  // name may lead elsewhere by now (whoever may write the folder may put a
  // link there), and nothing is ever reopened by it.
  if ((sModel != nullptr && !TakeModel(iFile, sModel)) || !SyncFile(iFile)) {
    if (NameIsFile(iFile, sTemp)) RemoveQuietly(sTemp);
    return false;
  }
  // Only the temporary itself is renamed into place, never what someone
  // put under its name meanwhile.
  if (!NameIsFile(iFile, sTemp)) {
    errno = ELOOP;
    return false;
  }
  if (!RenameFile(sTemp, sTarget)) {
    if (NameIsFile(iFile, sTemp)) RemoveQuietly(sTemp);
    return false;
  }
  SyncDirectoryOf(sTarget);  // the rename is done; this only hastens its durability
  // A file swapped in at the last moment went in its place: told, never
  // taken for the file written.
  if (!NameIsFile(iFile, sTarget)) {
    errno = ELOOP;
    return false;
  }
  return true;
}

bool ReplaceFileContents(const char* sTarget, const void* pData, size_t uCount, const char* sModel) {
  // The temporary file is locked from its creation to the rename, so that a
  // clean-up of leftovers by another write spares it; from its making it
  // lets in no more users than the file it will replace (the file under
  // the name, never one a link there leads to).
  std::string temp;
  struct stat st{};
  if (sModel == nullptr && ::lstat(sTarget, &st) == 0 && S_ISREG(st.st_mode)) sModel = sTarget;
  const int iFile = CreateOwnTempFile(sTarget, "", temp, sModel);
  if (iFile < 0) return false;
  errno = 0;
  const int64_t n = WriteFile(iFile, pData, uCount);
  if (n != static_cast<int64_t>(uCount)) {
    if (n >= 0 && errno == 0) errno = EIO;
    if (NameIsFile(iFile, temp.c_str())) RemoveQuietly(temp);
    CloseQuietly(iFile);
    return false;
  }
  const bool bReplaced = ReplaceFile(iFile, temp.c_str(), sTarget, nullptr);
  CloseQuietly(iFile);
  return bReplaced;
}

// ---- Byte-range locks ---------------------------------------------------------

namespace {

int LockCall(int iFile, int iCommand, short sType, uint64_t uOffset, uint64_t uLength) {
  if (uOffset > kMaxOffset || uLength > kMaxOffset || (uLength && uOffset > kMaxOffset - uLength + 1)) {
    errno = EINVAL;
    return -1;
  }
  struct flock fl{};
  fl.l_type = sType;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(uOffset);
  fl.l_len = static_cast<off_t>(uLength);  // 0: to the end of the file, however it grows
  fl.l_pid = 0;                            // required for open-file-description locks
  int r;
  do {
    r = ::fcntl(iFile, iCommand, &fl);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

bool LockRange(int iFile, bool bExclusive, uint64_t uOffset, uint64_t uLength) {
  return LockCall(iFile, F_OFD_SETLKW, bExclusive ? F_WRLCK : F_RDLCK, uOffset, uLength) == 0;
}

LockResult TryLockRange(int iFile, bool bExclusive, uint64_t uOffset, uint64_t uLength) {
  if (LockCall(iFile, F_OFD_SETLK, bExclusive ? F_WRLCK : F_RDLCK, uOffset, uLength) == 0)
    return LockResult::kGranted;
  return (errno == EAGAIN || errno == EACCES) ? LockResult::kBusy : LockResult::kFailed;
}

bool UnlockRange(int iFile, uint64_t uOffset, uint64_t uLength) {
  if (gHookUnlocks.load(std::memory_order_relaxed) && !Allowed(IoCall::kUnlock, iFile, nullptr)) return false;
  return LockCall(iFile, F_OFD_SETLK, F_UNLCK, uOffset, uLength) == 0;
}

void YieldProcessor() { ::sched_yield(); }

int64_t MonotonicMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void PauseBeforeRetry(int iTry) {
  // A holder that ends soon is caught by yielding; a long one costs little
  // processor time at the longest pause.
  if (iTry < 50) {
    ::sched_yield();
    return;
  }
  timespec t{0, iTry < 200 ? 200000L : 2000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

LockResult LockRangeWaiting(int iFile, bool bExclusive, uint64_t uOffset, uint64_t uLength, int iTimeoutMs) {
  return WaitForLock(iTimeoutMs, [&] { return TryLockRange(iFile, bExclusive, uOffset, uLength); });
}

// ---- Memory mapping -------------------------------------------------------------

uint32_t PageSize() {
  long l = ::sysconf(_SC_PAGESIZE);
  return l > 0 ? static_cast<uint32_t>(l) : 4096u;
}

void* MapFileRange(int iFile, uint64_t uOffset, size_t uLength, bool bWritable) {
  if (uLength == 0 || uOffset > kMaxOffset) {
    errno = EINVAL;
    return nullptr;
  }
  int iProtection = bWritable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  void* p = ::mmap(nullptr, uLength, iProtection, MAP_SHARED, iFile, static_cast<off_t>(uOffset));
  return p == MAP_FAILED ? nullptr : p;
}

bool UnmapFileRange(void* pAddress, size_t uLength) { return ::munmap(pAddress, uLength) == 0; }

bool SyncMappedRange(void* pAddress, size_t uLength) {
  int r;
  do {
    r = ::msync(pAddress, uLength, MS_SYNC);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

bool DropMappedPages(void* pAddress, size_t uLength) {
  return uLength == 0 || ::madvise(pAddress, uLength, MADV_DONTNEED) == 0;
}

bool ResizeAllocated(int iFile, uint64_t uNewLength) {
  if (uNewLength > kMaxOffset) {
    errno = EINVAL;
    return false;
  }
  int64_t llOld = FileSize(iFile);
  if (llOld < 0) return false;
  if (uNewLength <= static_cast<uint64_t>(llOld)) return SetFileLength(iFile, uNewLength);
  int r;
  do {
    r = ::posix_fallocate(iFile, static_cast<off_t>(llOld), static_cast<off_t>(uNewLength - llOld));
  } while (r == EINTR);
  if (r == 0) return true;
  // The library's fallback for file systems without allocation writes zeros
  // and may stop part-way: give the file its old length back.
  SetFileLength(iFile, static_cast<uint64_t>(llOld));
  errno = r;
  return false;
}

// ---- System -----------------------------------------------------------------

bool SystemVersion(std::string& sName, std::string& sRelease) {
  struct utsname u{};
  if (::uname(&u) != 0) return false;
  sName = u.sysname;
  sRelease = u.release;
  return true;
}

}  // namespace xqport
