#include "xqjournal.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "port/xqport.h"
#include "xqbytes.h"
#include "xqexcept.h"
#include "xqio.h"

namespace {

constexpr const char* kClass = "XqRollbackJournal";
// The present form: the file's identity and samples spread over it, and
// how long the edit can make the file.
constexpr char kMagic[8] = {'X', 'Q', 'J', 'R', 'N', 'L', '0', '7'};
// The fifth form: the same without the bound. Applied.
constexpr char kMagicV5[8] = {'X', 'Q', 'J', 'R', 'N', 'L', '0', '5'};
// The third form: the identity and two samples at the ends. Applied.
constexpr char kMagicV3[8] = {'X', 'Q', 'J', 'R', 'N', 'L', '0', '3'};
// The second form: device, inode and two samples, no head checksum. Applied.
constexpr char kMagicV2[8] = {'X', 'Q', 'J', 'R', 'N', 'L', '0', '2'};
// The first form, without the file's identity: refused.
constexpr char kMagicV1[8] = {'X', 'Q', 'J', 'R', 'N', 'L', '0', '1'};
// The file's identity after the name: device, inode, size, modification,
// change and birth time with whether there is one (the second form: device
// and inode alone); then the samples of its old bytes (offset, length,
// CRC-32 each): two in the older forms, a count and up to kMaxSamples now.
constexpr uint64_t kStatBytes = 7 * 8;
constexpr uint64_t kStatV2Bytes = 2 * 8;
constexpr uint64_t kSampleFieldBytes = 8 + 8 + 4;
constexpr uint64_t kOldSamples = 2;
// Samples spread over the whole file, so that another file that shares
// only some of its bytes is told apart: at most kMaxSamples runs and
// kSampleBudget bytes in all, every byte the edit leaves alone where that
// is no more, so that a huge file costs no more than a small one.
constexpr uint64_t kMaxSamples = 64;
constexpr uint64_t kSampleBudget = 256 * 1024;
constexpr size_t kChunk = 1024 * 1024;
constexpr uint32_t kMaxName = 4096;

// The registries below are never destroyed: a table object the program
// owns in a static, or never destroys, ends its batch (or leaves it) at the
// program's exit, after every static object the library made itself; its
// destructor must find them whole. Each is held by a static pointer, so it
// stays reachable to a leak checker.

// Journals of the edits this process is making: Recover leaves them alone
// (waiting for their lock would wait for ourselves).
std::mutex& ActiveGuard() {
  static std::mutex* const pGuard = new std::mutex;
  return *pGuard;
}
std::set<std::string>& ActiveJournals() {
  static std::set<std::string>* const pJournals = new std::set<std::string>;
  return *pJournals;
}
bool IsActive(const std::string& sJournal) {
  std::lock_guard<std::mutex> lock(ActiveGuard());
  return ActiveJournals().count(sJournal) != 0;
}

// The open batches by data file: how deep they nest, the file object and
// journal of their edits (from the first edit on), the bytes below the
// journalled length that the journal holds (sorted, disjoint), the evidence
// names and whether the batch is to be undone when it ends. The table owns
// each state jointly with whoever looked it up, so that a batch ended (and
// erased) meanwhile leaves the looker a live object; a batch's fields are
// used by the thread of its file object's edits only.
struct BatchState {
  int iDepth = 0;
  XqIOInterface* pData = nullptr;
  std::unique_ptr<XqRollbackJournal> pJournal;
  // Instead of pJournal: the journal of the data file with other files
  // (its blob store), when one of their edits began the batch's journal.
  std::unique_ptr<XqJournalSession> pSession;
  std::vector<XqRollbackJournal::Range> covered;
  std::string sMadeFirst;
  std::string sConcludedAs;
  bool bAbandoned = false;
  std::string sWhy;  // the first failure that gave the batch up
};
std::mutex& BatchGuard() {
  static std::mutex* const pGuard = new std::mutex;
  return *pGuard;
}
// Never destroyed (above): a batch left open at the exit stays, its
// journal on disk for the next open, as a kill would leave it.
std::map<std::string, std::shared_ptr<BatchState>>& Batches() {
  static auto* const pBatches = new std::map<std::string, std::shared_ptr<BatchState>>;
  return *pBatches;
}
std::shared_ptr<BatchState> FindBatch(const std::string& sData) {
  std::lock_guard<std::mutex> lock(BatchGuard());
  auto it = Batches().find(sData);
  return it == Batches().end() ? nullptr : it->second;
}
bool AnyBatch() {
  std::lock_guard<std::mutex> lock(BatchGuard());
  return !Batches().empty();
}
// The batch a file object's edits joined, found without making its name
// whole again at every edit.
std::shared_ptr<BatchState> JoinedBatch(const XqIOInterface* pData) {
  std::lock_guard<std::mutex> lock(BatchGuard());
  for (auto& entry : Batches())
    if (entry.second->pData == pData) return entry.second;
  return nullptr;
}

// A batch given up takes no more edits: they would be undone with it, and
// one written over a file its failed edit left half-written would make
// matters worse. The refusal says what its end will say.
[[noreturn]] void RefuseGivenUp(const std::string& sData, const std::string& sWhy) {
  XqGenerateFileException(
      "The edits made under the write lock of \"%s\" were given up because one of them failed: %s; they are undone "
      "when that lock goes, and no more edits are taken until then",
      kClass, sData.c_str(), sData.c_str(), sWhy.empty() ? "an edit among them failed" : sWhy.c_str());
}

// What gave a batch up when an edit's own put-back failed.
std::string PutBackFailed(const XqException& edit, const XqException& putBack) {
  return std::string(edit.GetErrorMessage()) + "; its old bytes could not be put back either: " +
         putBack.GetErrorMessage();
}

// Removes the copies of a growing journal that nobody holds (see below).
void RemoveUnheldCopies(const std::string& sJournal);

// Adds [a, b) to a sorted list of disjoint ranges, merging neighbours.
void Cover(std::vector<XqRollbackJournal::Range>& covered, uint64_t a, uint64_t b) {
  if (a >= b) return;
  std::vector<XqRollbackJournal::Range> out;
  for (const auto& r : covered) {
    const uint64_t e = r.ullOffset + r.ullLength;
    if (e < a || r.ullOffset > b) {
      out.push_back(r);
    } else {
      a = std::min(a, r.ullOffset);
      b = std::max(b, e);
    }
  }
  out.push_back({a, b - a});
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.ullOffset < y.ullOffset; });
  covered.swap(out);
}

// The parts of the ranges below ullLimit that the covered list lacks.
std::vector<XqRollbackJournal::Range> Uncovered(const std::vector<XqRollbackJournal::Range>& ranges, uint64_t ullLimit,
                                                const std::vector<XqRollbackJournal::Range>& covered) {
  std::vector<XqRollbackJournal::Range> out;
  for (const auto& r : ranges) {
    uint64_t a = r.ullOffset;
    const uint64_t b = std::min(ullLimit, r.ullOffset + r.ullLength);
    for (const auto& c : covered) {
      if (a >= b) break;
      const uint64_t ce = c.ullOffset + c.ullLength;
      if (ce <= a) continue;
      if (c.ullOffset >= b) break;
      if (c.ullOffset > a) out.push_back({a, c.ullOffset - a});
      a = std::max(a, ce);
    }
    if (a < b) out.push_back({a, b - a});
  }
  return out;
}

// Appends the low iBytes bytes of v, little-endian.
void PutLE(std::string& s, uint64_t v, int iBytes) {
  char b[8];
  xqbytes::PutU64(b, v);
  s.append(b, static_cast<size_t>(iBytes));
}

// zlib's CRC-32, chained the same way; ISA-L's computes it several times
// faster, which a journal of a whole large file feels.
uint32_t Crc(uint32_t ulCrc, const void* p, size_t n) {
  if (n == 0) return ulCrc;
  return crc32_gzip_refl(ulCrc, static_cast<const unsigned char*>(p), static_cast<uint64_t>(n));
}

using Descriptor = xqport::ScopedFile;

void WriteAll(int iFile, const void* p, size_t n, const std::string& sJournal) {
  const int64_t ll = xqport::WriteFile(iFile, p, n);
  if (ll != static_cast<int64_t>(n)) {
    if (ll >= 0 && errno == 0) errno = EIO;
    XqGenerateOSException("Could not write the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  }
}

// Writes at an offset: a write that failed part-way leaves nothing that
// moves where the next one goes.
void WriteAllAt(int iFile, uint64_t ullOffset, const void* p, size_t n, const std::string& sJournal) {
  const int64_t ll = xqport::WriteFileAt(iFile, ullOffset, p, n);
  if (ll != static_cast<int64_t>(n)) {
    if (ll >= 0 && errno == 0) errno = EIO;
    XqGenerateOSException("Could not write the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  }
}

void ReadAll(int iFile, uint64_t ullOffset, void* p, size_t n, const std::string& sJournal) {
  const int64_t ll = xqport::ReadFileAt(iFile, ullOffset, p, n);
  if (ll != static_cast<int64_t>(n)) {
    if (ll >= 0) errno = EIO;
    XqGenerateOSException("Could not read the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  }
}

// A run of bytes of the file that an edit leaves alone, with their CRC-32.
struct Sample {
  uint64_t ullOffset = 0;
  uint64_t ullLength = 0;
  uint32_t ulCrc = 0;
};

// Where the samples of a file of ullLength bytes lie: runs of the bytes the
// journaled ranges leave alone, spread over the whole file. Every such byte
// where they are few enough (kSampleBudget bytes in at most kMaxSamples
// runs); otherwise kMaxSamples runs of an equal share of the budget, evenly
// spaced from the first untouched byte to the last. Bytes the edit reaches
// later are checked through the journal's copy of them.
std::vector<Sample> SpreadSamples(uint64_t ullLength, const std::vector<XqRollbackJournal::Range>& ranges) {
  std::vector<XqRollbackJournal::Range> covered;
  for (const XqRollbackJournal::Range& r : ranges)
    if (r.ullOffset < ullLength) Cover(covered, r.ullOffset, r.ullOffset + std::min(r.ullLength, ullLength - r.ullOffset));
  const std::vector<XqRollbackJournal::Range> runs = Uncovered({{0, ullLength}}, ullLength, covered);
  uint64_t ullUntouched = 0;
  for (const XqRollbackJournal::Range& r : runs) ullUntouched += r.ullLength;
  std::vector<Sample> samples;
  if (ullUntouched == 0) return samples;
  if (ullUntouched <= kSampleBudget && runs.size() <= kMaxSamples) {
    // Pieces of every run: with n runs, pieces of at least the untouched
    // bytes over kMaxSamples - n add at most kMaxSamples - n to the n.
    const uint64_t ullFree = kMaxSamples - runs.size();
    const uint64_t ullPiece = ullFree == 0 ? ullUntouched
                                           : std::max(kSampleBudget / kMaxSamples, (ullUntouched + ullFree - 1) / ullFree);
    for (const XqRollbackJournal::Range& r : runs)
      for (uint64_t ull = 0; ull < r.ullLength; ull += ullPiece)
        samples.push_back({r.ullOffset + ull, std::min(ullPiece, r.ullLength - ull), 0});
    return samples;
  }
  // Positions counted in untouched bytes, each run cut at the end of the
  // run of the file it starts in.
  const uint64_t ullEach = std::min(kSampleBudget / kMaxSamples, ullUntouched);
  const uint64_t ullSpan = ullUntouched - ullEach;
  size_t uRun = 0;
  uint64_t ullRunStart = 0;  // untouched bytes before runs[uRun]
  uint64_t ullDone = 0;      // untouched bytes before the next sample may start
  for (uint64_t i = 0; i < kMaxSamples; ++i) {
    // i * ullSpan / (kMaxSamples - 1), without overflow.
    const uint64_t ullAt = ullSpan / (kMaxSamples - 1) * i + ullSpan % (kMaxSamples - 1) * i / (kMaxSamples - 1);
    if (ullAt < ullDone) continue;
    while (ullAt >= ullRunStart + runs[uRun].ullLength) ullRunStart += runs[uRun++].ullLength;
    const uint64_t ullInRun = ullAt - ullRunStart;
    const uint64_t ullTake = std::min(ullEach, runs[uRun].ullLength - ullInRun);
    samples.push_back({runs[uRun].ullOffset + ullInRun, ullTake, 0});
    ullDone = ullAt + ullTake;
  }
  return samples;
}

// The CRC-32 of a run of the file read through ioRead(offset, buffer, n),
// which answers the bytes it read.
template <class ReadAt>
bool RunCrc(Sample& sample, ReadAt&& readAt) {
  std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(kChunk, std::max<uint64_t>(sample.ullLength, 1))));
  uint32_t ulCrc = Crc(0, nullptr, 0);
  for (uint64_t ull = 0; ull < sample.ullLength;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), sample.ullLength - ull));
    if (readAt(sample.ullOffset + ull, block.data(), n) != n) return false;
    ulCrc = Crc(ulCrc, block.data(), n);
    ull += n;
  }
  sample.ulCrc = ulCrc;
  return true;
}

// The samples of a file of ullLength bytes as a journal's head keeps them
// (their count, then the offset, length and CRC-32 of each), read through
// the file object before the edit writes anything.
std::string MakeSamples(XqIOInterface& io, uint64_t ullLength, const std::vector<XqRollbackJournal::Range>& ranges) {
  std::vector<Sample> samples = SpreadSamples(ullLength, ranges);
  std::string s;
  PutLE(s, samples.size(), 4);
  for (Sample& sample : samples) {
    RunCrc(sample, [&](uint64_t ull, char* p, size_t n) {
      io.ReadFrom(ull, p, static_cast<uint32_t>(n), true);
      return n;
    });
    PutLE(s, sample.ullOffset, 8);
    PutLE(s, sample.ullLength, 8);
    PutLE(s, sample.ulCrc, 4);
  }
  return s;
}

// The identity of an open file as a journal's head keeps it: device,
// inode, size, times, birth and whether there is one.
void PutStat(std::string& sHead, int iData, const std::string& sName) {
  xqport::FileIdentity identity;
  if (!xqport::StatFile(iData, identity))
    XqGenerateOSException("Could not read the status of \"%s\" -- ", false, kClass, sName.c_str());
  PutLE(sHead, identity.ullDevice, 8);
  PutLE(sHead, identity.ullInode, 8);
  PutLE(sHead, identity.ullSize, 8);
  PutLE(sHead, static_cast<uint64_t>(identity.llModifiedNs), 8);
  PutLE(sHead, static_cast<uint64_t>(identity.llChangedNs), 8);
  PutLE(sHead, static_cast<uint64_t>(identity.llBirthNs), 8);
  PutLE(sHead, identity.bHasBirth ? 1 : 0, 8);
}

// Makes the open file exactly ullLength bytes long.
void SetLength(XqIOInterface& data, uint64_t ullLength) {
  data.Flush();
  const uint64_t ullSize = data.GetFileSize64();
  if (ullSize > ullLength) {
    data.Truncate64(ullSize - ullLength);
  } else if (ullSize < ullLength) {
    const char cZero = 0;
    data.WriteTo(ullLength - 1, &cZero, 1);
  }
  data.Flush();
}

// A copy buffer for the ranges: no larger than the largest of them, since
// most journals hold a few small ranges and the buffer is filled anew for each.
size_t ChunkFor(const std::vector<XqRollbackJournal::Range>& ranges) {
  uint64_t ull = 1;
  for (const XqRollbackJournal::Range& r : ranges) ull = std::max(ull, r.ullLength);
  return static_cast<size_t>(std::min<uint64_t>(kChunk, ull));
}

// Writes the journalled bytes back into the file through data.
void WriteBack(XqIOInterface& data, int iJournal, const std::string& sJournal,
               const std::vector<XqRollbackJournal::Range>& ranges, const std::vector<uint64_t>& journalOffsets) {
  std::vector<char> block(ChunkFor(ranges));
  for (size_t i = 0; i < ranges.size(); ++i) {
    for (uint64_t ullDone = 0; ullDone < ranges[i].ullLength;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, ranges[i].ullLength - ullDone));
      ReadAll(iJournal, journalOffsets[i] + ullDone, block.data(), n, sJournal);
      data.WriteTo(ranges[i].ullOffset + ullDone, block.data(), static_cast<uint32_t>(n));
      ullDone += n;
    }
  }
}

void SyncByName(const std::string& sFile) {
  if (!xqport::SyncPath(sFile.c_str()))
    XqGenerateOSException("Could not force \"%s\" to disk -- ", false, kClass, sFile.c_str());
}

// Locks the journal whole, waiting for its holder; true when the file held
// is still the one under the journal's name (a finished edit removes it, and
// another may have made a new one since).
bool LockNamed(int iJournal, const std::string& sJournal) {
  // An edit under way holds its journal for as long as it runs: waited for
  // by the library's one bounded wait, then refused.
  const xqport::LockResult result = xqport::WaitForLock(
      XqLockWait::GetTimeout(), [&] { return xqport::TryLockRange(iJournal, true, 0, 0); });
  if (result == xqport::LockResult::kBusy)
    XqGenerateException("The rollback journal \"%s\" is in use by an edit of another process; try again later",
                        kClass, sJournal.c_str());
  if (result != xqport::LockResult::kGranted)
    XqGenerateOSException("Could not lock the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  return xqport::IsUnderName(iJournal, sJournal.c_str());
}

[[noreturn]] void RefuseHalfEdited(const std::string& sData, const std::string& sJournal, int iError) {
  errno = iError;
  XqGenerateOSException(
      "\"%s\" was left half-edited and must not be read: its rollback journal \"%s\" restores it, but needs "
      "write access to both files -- ",
      false, kClass, sData.c_str(), sJournal.c_str());
}

// The name a journal set aside takes: "-unapplied", then "-unapplied-2", ...
std::string SetAsideAs(const std::string& sJournal, int i) {
  return sJournal + "-unapplied" + (i > 1 ? "-" + std::to_string(i) : std::string());
}

// Renames the journal to a free name beside it; answers that name.
std::string KeepAside(const std::string& sJournal) {
  for (int i = 1; i < 1000; ++i) {
    const std::string sKept = SetAsideAs(sJournal, i);
    if (xqport::PathExists(sKept.c_str())) continue;
    if (!xqport::RenameFile(sJournal.c_str(), sKept.c_str()))
      XqGenerateOSException("Could not set aside the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
    xqport::SyncDirectoryOf(sJournal.c_str());
    return sKept;
  }
  XqGenerateException("Could not find a name to set aside the rollback journal \"%s\"", kClass, sJournal.c_str());
}

// A journal of the file set aside and not yet dealt with, or empty. Names
// are taken from the lowest free number, so the search stops at the first
// free one after the second.
std::string FindSetAside(const std::string& sJournal) {
  for (int i = 1; i < 1000; ++i) {
    const std::string sKept = SetAsideAs(sJournal, i);
    if (xqport::PathExists(sKept.c_str())) return sKept;
    if (i >= 2) break;
  }
  return std::string();
}

// While a journal set aside lies beside the file, the file may be half-edited
// and nothing tells otherwise: every open and edit is refused until a person
// has dealt with the files and removed that journal.
void RefuseWhileSetAside(const std::string& sData, const std::string& sJournal) {
  const std::string sKept = FindSetAside(sJournal);
  if (sKept.empty()) return;
  XqGenerateFileException(
      "\"%s\" may be half-edited: its rollback journal was set aside as \"%s\" because it could not be applied; "
      "the file must not be read or edited until that journal is dealt with and removed",
      kClass, sData.c_str(), sData.c_str(), sKept.c_str());
}

// Creates a copy beside the journal, one of the library's own temporaries:
// locked from its making to its end, so that a clean-up of the copies a
// kill left (RemoveUnheldCopies) spares it.
// The file a journal is made for (its name less "-journal"), whose
// permission bits, owner and group the journal and its copies take from
// their making: they hold that file's bytes.
std::string JournaledFile(const std::string& sJournal) {
  static constexpr char kSuffix[] = "-journal";
  constexpr size_t uSuffix = sizeof kSuffix - 1;
  if (sJournal.size() <= uSuffix || sJournal.compare(sJournal.size() - uSuffix, uSuffix, kSuffix) != 0) return {};
  return sJournal.substr(0, sJournal.size() - uSuffix);
}

const char* ModelOrNull(const std::string& sModel) { return sModel.empty() ? nullptr : sModel.c_str(); }

int MakeLockedCopy(const std::string& sJournal, std::string& sTemp) {
  const std::string sModel = JournaledFile(sJournal);
  Descriptor made(xqport::CreateOwnTempFile(sJournal.c_str(), "", sTemp, ModelOrNull(sModel)));
  if (made.Get() < 0)
    XqGenerateOSException("Could not create the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  return made.Release();
}

// A journal under the name already: an edit under way, or one a kill left.
[[noreturn]] void RefuseExisting(const std::string& sData, const std::string& sJournal) {
  if (IsActive(sJournal)) {
    errno = EEXIST;
    XqGenerateOSException("Could not create the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  }
  Descriptor other(xqport::OpenFile(sJournal.c_str(), xqport::kOpenWrite, false));
  if (other.Get() >= 0 && xqport::TryLockRange(other.Get(), true, 0, 0) == xqport::LockResult::kBusy)
    XqGenerateFileException("Another edit of \"%s\" is under way; its rollback journal \"%s\" is in use", kClass,
                            sData.c_str(), sData.c_str(), sJournal.c_str());
  XqGenerateFileException(
      "\"%s\" has a rollback journal \"%s\" left by an unfinished edit; open the file again to restore it "
      "before editing",
      kClass, sData.c_str(), sData.c_str(), sJournal.c_str());
}

// Before a new journal is written: none under the name, none set aside.
void CheckNoJournal(const std::string& sData, const std::string& sJournal) {
  if (xqport::PathExists(sJournal.c_str())) RefuseExisting(sData, sJournal);
  RefuseWhileSetAside(sData, sJournal);
}

// A new journal while it is written, before it takes the journal's name:
// a file without a name where the file system can make one (a kill leaves
// nothing), else a locked copy beside the journal (a kill leaves a copy
// that nobody holds, removed by the next recovery or journal of the file).
// Locked from its making, so that a recovery that finds it under the
// journal's name waits for the edit.
struct NewJournal {
  int iFile = -1;
  std::string sTemp;  // the copy's name; empty for a file without one
};

NewJournal MakeNewJournal(const std::string& sJournal) {
  NewJournal made;
  const std::string sModel = JournaledFile(sJournal);
  Descriptor unnamed(xqport::CreateUnnamedFileBeside(sJournal.c_str(), ModelOrNull(sModel)));
  if (unnamed.Get() >= 0) {
    if (!xqport::LockRange(unnamed.Get(), true, 0, 0))
      XqGenerateOSException("Could not lock the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
    made.iFile = unnamed.Release();
    return made;
  }
  if (xqport::LastError() != EOPNOTSUPP)
    XqGenerateOSException("Could not create the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  RemoveUnheldCopies(sJournal);
  made.iFile = MakeLockedCopy(sJournal, made.sTemp);
  return made;
}

// Closes a new journal that never took its name and removes its copy.
void DropNewJournal(NewJournal& made) {
  const int iError = errno;
  if (made.iFile >= 0) xqport::CloseFile(made.iFile);
  if (!made.sTemp.empty()) xqport::RemoveFile(made.sTemp.c_str());
  made.iFile = -1;
  made.sTemp.clear();
  errno = iError;
}

// Gives the written journal its name: forced to disk first, named only
// while no journal is under the name, and the name forced to disk, all
// before the first byte of any file it covers is overwritten. A journal
// under its name is thus whole as its writer made it. On failure before the
// name is taken the new journal is dropped; bPublished says whether it took
// the name (a failure after that leaves it for the caller to remove and to
// take off the journals in use).
void PublishJournal(NewJournal& made, const std::string& sData, const std::string& sJournal, bool& bPublished) {
  bPublished = false;
  if (!xqport::SyncFile(made.iFile)) {
    DropNewJournal(made);
    XqGenerateOSException("Could not force the rollback journal \"%s\" to disk -- ", false, kClass, sJournal.c_str());
  }
  {
    // From its naming on, a recovery in this process leaves it to the edit.
    std::lock_guard<std::mutex> lock(ActiveGuard());
    ActiveJournals().insert(sJournal);
  }
  const bool bNamed = made.sTemp.empty() ? xqport::NameUnnamedFile(made.iFile, sJournal.c_str())
                                         : xqport::RenameFileNoReplace(made.sTemp.c_str(), sJournal.c_str());
  if (!bNamed) {
    const int iError = errno;
    {
      std::lock_guard<std::mutex> lock(ActiveGuard());
      ActiveJournals().erase(sJournal);
    }
    DropNewJournal(made);
    if (iError == EEXIST) RefuseExisting(sData, sJournal);
    errno = iError;
    XqGenerateOSException("Could not create the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  }
  made.sTemp.clear();
  bPublished = true;
  if (!xqport::SyncDirectoryOf(sJournal.c_str()))
    XqGenerateOSException("Could not force the rollback journal \"%s\" to disk -- ", false, kClass, sJournal.c_str());
}

// What a journal's head says, as far as it could be read.
struct Head {
  int iVersion = 0;  // 1, 2, 3, 5 or 7
  uint64_t ullLength = 0;
  uint64_t ullLongest = XqRollbackJournal::kUnknownLength;  // from version 7 on
  std::string sName;
  xqport::FileIdentity identity;  // size, times and birth from version 3 on
  std::vector<Sample> samples;
  std::vector<XqRollbackJournal::Range> ranges;
  std::vector<uint64_t> offsets;  // where each range's bytes lie in the journal
  uint64_t ullEnd = 0;            // where the bytes after the ranges' table end
};

// kNoSlot: a journal of several files whose head checks but is not followed
// by where its records end: the first form of that journal (below).
enum class HeadState { kWhole, kCut, kDamaged, kNoSlot };

// Reads the file's identity and samples at ullPos of a journal of ullSize
// bytes, appending what it reads to sRead (for the head's checksum): the
// second form's device and inode, or the full identity (bFull); then two
// samples, or (bCounted) a count and that many.
HeadState ReadIdentity(int iJournal, uint64_t ullSize, const std::string& sJournal, uint64_t& ullPos, bool bFull,
                       bool bCounted, xqport::FileIdentity& identity, std::vector<Sample>& samples, std::string& sRead) {
  auto take = [&](uint64_t n) {
    if (ullSize < ullPos || ullSize - ullPos < n) return false;
    const size_t uAt = sRead.size();
    sRead.resize(uAt + static_cast<size_t>(n));
    ReadAll(iJournal, ullPos, sRead.data() + uAt, static_cast<size_t>(n), sJournal);
    ullPos += n;
    return true;
  };
  const uint64_t ullStat = bFull ? kStatBytes : kStatV2Bytes;
  if (!take(ullStat)) return HeadState::kCut;
  const char* p = sRead.data() + sRead.size() - ullStat;
  identity.ullDevice = xqbytes::GetU64(p);
  identity.ullInode = xqbytes::GetU64(p + 8);
  if (bFull) {
    identity.ullSize = xqbytes::GetU64(p + 16);
    identity.llModifiedNs = static_cast<int64_t>(xqbytes::GetU64(p + 24));
    identity.llChangedNs = static_cast<int64_t>(xqbytes::GetU64(p + 32));
    identity.llBirthNs = static_cast<int64_t>(xqbytes::GetU64(p + 40));
    identity.bHasBirth = xqbytes::GetU64(p + 48) != 0;
  }
  uint64_t ullCount = kOldSamples;
  if (bCounted) {
    if (!take(4)) return HeadState::kCut;
    ullCount = xqbytes::GetU32(sRead.data() + sRead.size() - 4);
    if (ullCount > kMaxSamples) return HeadState::kDamaged;
  }
  if (!take(ullCount * kSampleFieldBytes)) return HeadState::kCut;
  p = sRead.data() + sRead.size() - ullCount * kSampleFieldBytes;
  samples.clear();
  for (uint64_t i = 0; i < ullCount; ++i, p += kSampleFieldBytes)
    samples.push_back({xqbytes::GetU64(p), xqbytes::GetU64(p + 8), xqbytes::GetU32(p + 16)});
  return HeadState::kWhole;
}

// Reads the head of a journal of ullSize bytes. kCut: the journal ends
// before its head does, so it never reached the disk whole (the data file
// is written only after the whole journal is); kDamaged: the head is there
// but does not check (or is no journal head at all).
HeadState ReadHead(int iJournal, uint64_t ullSize, const std::string& sJournal, Head& head) {
  if (ullSize < 20) return HeadState::kCut;
  std::string sHead(20, '\0');
  ReadAll(iJournal, 0, sHead.data(), 20, sJournal);
  if (std::memcmp(sHead.data(), kMagic, 8) == 0)
    head.iVersion = 7;
  else if (std::memcmp(sHead.data(), kMagicV5, 8) == 0)
    head.iVersion = 5;
  else if (std::memcmp(sHead.data(), kMagicV3, 8) == 0)
    head.iVersion = 3;
  else if (std::memcmp(sHead.data(), kMagicV2, 8) == 0)
    head.iVersion = 2;
  else if (std::memcmp(sHead.data(), kMagicV1, 8) == 0)
    head.iVersion = 1;
  else
    return HeadState::kDamaged;
  head.ullLength = xqbytes::GetU64(sHead.data() + 8);
  uint64_t ullPos = 16;
  if (head.iVersion >= 7) {
    // The bound before the name's length.
    if (ullSize < 28) return HeadState::kCut;
    sHead.resize(28);
    ReadAll(iJournal, 20, sHead.data() + 20, 8, sJournal);
    head.ullLongest = xqbytes::GetU64(sHead.data() + 16);
    ullPos = 24;
  }
  const uint64_t ullNameLength = xqbytes::GetU32(sHead.data() + ullPos);
  if (ullNameLength > kMaxName) return HeadState::kDamaged;
  ullPos += 4;
  if (ullSize - ullPos < ullNameLength) return HeadState::kCut;
  head.sName.assign(static_cast<size_t>(ullNameLength), '\0');
  ReadAll(iJournal, ullPos, head.sName.data(), head.sName.size(), sJournal);
  sHead += head.sName;
  ullPos += ullNameLength;
  if (head.iVersion >= 2) {
    const HeadState state = ReadIdentity(iJournal, ullSize, sJournal, ullPos, head.iVersion >= 3, head.iVersion >= 5,
                                         head.identity, head.samples, sHead);
    if (state != HeadState::kWhole) return state;
  }
  char b[16];
  if (ullSize - ullPos < 4) return HeadState::kCut;
  ReadAll(iJournal, ullPos, b, 4, sJournal);
  sHead.append(b, 4);
  const uint64_t ullCount = xqbytes::GetU32(b);
  ullPos += 4;
  if (head.iVersion >= 3) {
    // The table of ranges, then the head's own checksum, then the bytes.
    if (ullCount > (ullSize - ullPos) / 16) return HeadState::kCut;
    if (ullSize - ullPos - ullCount * 16 < 4) return HeadState::kCut;
    std::vector<char> table(static_cast<size_t>(ullCount * 16));
    if (!table.empty()) ReadAll(iJournal, ullPos, table.data(), table.size(), sJournal);
    sHead.append(table.data(), table.size());
    ullPos += table.size();
    ReadAll(iJournal, ullPos, b, 4, sJournal);
    if (xqbytes::GetU32(b) != Crc(Crc(0, nullptr, 0), sHead.data(), sHead.size())) return HeadState::kDamaged;
    ullPos += 4;
    for (uint64_t i = 0; i < ullCount; ++i) {
      const XqRollbackJournal::Range r{xqbytes::GetU64(table.data() + 16 * i), xqbytes::GetU64(table.data() + 16 * i + 8)};
      head.ranges.push_back(r);
      head.offsets.push_back(ullPos);
      ullPos = r.ullLength > ~uint64_t{0} - ullPos ? ~uint64_t{0} : ullPos + r.ullLength;
    }
    head.ullEnd = ullPos;
    return HeadState::kWhole;
  }
  // The older forms interleave each range's place with its bytes.
  for (uint64_t i = 0; i < ullCount; ++i) {
    if (ullSize - ullPos < 16) return HeadState::kCut;
    ReadAll(iJournal, ullPos, b, 16, sJournal);
    const XqRollbackJournal::Range r{xqbytes::GetU64(b), xqbytes::GetU64(b + 8)};
    ullPos += 16;
    if (r.ullLength > ullSize - ullPos) return HeadState::kCut;
    head.ranges.push_back(r);
    head.offsets.push_back(ullPos);
    ullPos += r.ullLength;
  }
  head.ullEnd = ullPos;
  return HeadState::kWhole;
}

// Whether the journal's bytes end in a checksum of all before it.
bool WholeChecksum(int iJournal, uint64_t ullSize, const std::string& sJournal) {
  if (ullSize < 4) return false;
  const uint64_t ullBody = ullSize - 4;
  std::vector<unsigned char> block(static_cast<size_t>(std::min<uint64_t>(kChunk, std::max<uint64_t>(ullBody, 1))));
  uint32_t ulCrc = Crc(0, nullptr, 0);
  for (uint64_t ull = 0; ull < ullBody;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), ullBody - ull));
    ReadAll(iJournal, ull, block.data(), n, sJournal);
    ulCrc = Crc(ulCrc, block.data(), n);
    ull += n;
  }
  char trailer[4];
  ReadAll(iJournal, ullBody, trailer, 4, sJournal);
  return xqbytes::GetU32(trailer) == ulCrc;
}

// Whether the data file still holds, in every journaled range, the bytes
// the journal holds of it and the length to restore: then the journal
// restores nothing.
bool Untouched(XqIO& data, int iJournal, uint64_t ullSize, const std::string& sJournal, const Head& head) {
  data.Flush();
  if (data.GetFileSize64() != head.ullLength) return false;
  std::vector<char> mine, theirs;
  for (size_t i = 0; i < head.ranges.size(); ++i) {
    const uint64_t ullAt = head.offsets[i];
    if (ullAt >= ullSize) break;
    const uint64_t ullHave = std::min(head.ranges[i].ullLength, ullSize - ullAt);
    for (uint64_t ullDone = 0; ullDone < ullHave;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, ullHave - ullDone));
      mine.resize(n);
      theirs.resize(n);
      ReadAll(iJournal, ullAt + ullDone, mine.data(), n, sJournal);
      if (head.ranges[i].ullOffset + ullDone > 0xFFFFFFFFull) return false;
      if (data.ReadFrom(head.ranges[i].ullOffset + ullDone, theirs.data(), static_cast<uint32_t>(n), false) != n ||
          mine != theirs)
        return false;
      ullDone += n;
    }
  }
  return true;
}

// A journal that cannot be read whole is kept and every open refused: it
// was whole when its edit began, so it has been damaged since, and the file
// may be half-edited.
[[noreturn]] void RefuseDamaged(const std::string& sJournal, const std::string& sData) {
  XqGenerateException(
      "The rollback journal \"%s\" is damaged (it cannot be read whole), and \"%s\" may have been written since "
      "it was made, so it may be half-edited; both are kept as they are and the file must not be read until the "
      "journal is dealt with",
      kClass, sJournal.c_str(), sData.c_str());
}

// The device number a journal holds for the device the file is on now: the
// port's major and minor, or the number stat gave (st_dev), which an
// earlier version kept.
bool SameDevice(uint64_t ullKept, uint64_t ullNow) {
  if (ullKept == ullNow) return true;
  const uint64_t ullMajor = ullNow >> 32, ullMinor = ullNow & 0xFFFFFFFFull;
  const uint64_t ullStat = ((ullMajor & 0xFFFFF000ull) << 32) | ((ullMajor & 0xFFFull) << 8) |
                           ((ullMinor & 0xFFFFFF00ull) << 12) | (ullMinor & 0xFFull);
  return ullKept == ullStat;
}

// Whether the file now under the name is the very file a journal was made
// for (not a copy of it): the same device and inode, born at the same time
// where both sides know it.
bool SameFile(const xqport::FileIdentity& kept, const xqport::FileIdentity& now) {
  return SameDevice(kept.ullDevice, now.ullDevice) && kept.ullInode == now.ullInode &&
         (!kept.bHasBirth || !now.bHasBirth || kept.llBirthNs == now.llBirthNs);
}

// True when the file under sPath, open as data, is the one a journal was
// made for (the one file of its journal, or one of several): a length that
// only the journaled ranges can have cut; every sample of its old bytes as
// it was, those bytes taken from the file with the journal's copies put in
// their place (the bytes the edit may have written since, also those it
// journaled after the samples were taken); and either the very file
// (bIdentity: the journal keeps the file's identity), or a copy of it that
// the samples do check, by bytes the journal does not hold itself: a
// journal of the whole file can tell no copy from another file. A journal
// of an older form keeps two samples at the ends of the file, and is
// checked by them alone.
bool FileMadeFor(XqIO& data, const std::string& sPath, bool bIdentity, const xqport::FileIdentity& identity,
                 uint64_t ullLength, const std::vector<Sample>& samples,
                 const std::vector<XqRollbackJournal::Range>& ranges, const std::vector<uint64_t>& offsets,
                 int iJournal, const std::string& sJournal) {
  xqport::FileIdentity now;
  if (!xqport::StatPath(sPath.c_str(), now)) return false;
  bool bChecked = bIdentity && SameFile(identity, now);
  const uint64_t ullSize = data.GetFileSize64();
  if (ullSize < ullLength) {
    // Bytes cut off that no range holds: the edit never cut them.
    std::vector<XqRollbackJournal::Range> covered;
    for (const XqRollbackJournal::Range& r : ranges) Cover(covered, r.ullOffset, r.ullOffset + r.ullLength);
    if (!Uncovered({{ullSize, ullLength - ullSize}}, ullLength, covered).empty()) return false;
  }
  enum : char { kUnknown, kFromFile, kFromJournal };
  std::vector<char> bytes, from;
  for (const Sample& sample : samples) {
    if (sample.ullLength == 0) continue;
    if (sample.ullOffset > ullLength || sample.ullLength > ullLength - sample.ullOffset) return false;
    if (sample.ullLength > kSampleBudget || sample.ullOffset + sample.ullLength > 0xFFFFFFFFull) return false;
    const size_t uLength = static_cast<size_t>(sample.ullLength);
    bytes.assign(uLength, '\0');
    from.assign(uLength, kUnknown);
    const uint64_t ullFromFile = sample.ullOffset < ullSize ? std::min(sample.ullLength, ullSize - sample.ullOffset) : 0;
    if (ullFromFile > 0) {
      if (data.ReadFrom(sample.ullOffset, bytes.data(), static_cast<uint32_t>(ullFromFile), false) != ullFromFile)
        return false;
      std::fill(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(ullFromFile), kFromFile);
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
      const uint64_t a = std::max(ranges[i].ullOffset, sample.ullOffset);
      const uint64_t e = std::min(ranges[i].ullOffset + ranges[i].ullLength, sample.ullOffset + sample.ullLength);
      if (a >= e) continue;
      ReadAll(iJournal, offsets[i] + (a - ranges[i].ullOffset), bytes.data() + (a - sample.ullOffset),
              static_cast<size_t>(e - a), sJournal);
      std::fill(from.begin() + static_cast<std::ptrdiff_t>(a - sample.ullOffset),
                from.begin() + static_cast<std::ptrdiff_t>(e - sample.ullOffset), kFromJournal);
    }
    if (std::find(from.begin(), from.end(), kUnknown) != from.end()) return false;
    if (Crc(Crc(0, nullptr, 0), bytes.data(), bytes.size()) != sample.ulCrc) return false;
    bChecked = bChecked || std::find(from.begin(), from.end(), kFromFile) != from.end();
  }
  return bChecked;
}

// What a recovery does with the file's length once the old bytes are back,
// the file being ullNow bytes long, the edit's journal restoring ullLength
// and the edit able to make it ullLongest long. Within that the file is cut
// back (bytes another program added within the edit's own growth cannot be
// told from the edit's: that is the limit of a journal). Past it the bytes
// are another program's: where the edit kept the length they begin where
// the old file ended and stay, behind the old bytes put back in place;
// where the edit could grow the file they begin somewhere in its growth,
// after what may be the edit's half-written bytes, so that cutting them
// would lose them and keeping them would leave those bytes before them:
// the journal is set aside and the files left as they are for a person.
enum class Tail { kCut, kKeep, kSetAside };
Tail TailOf(uint64_t ullNow, uint64_t ullLength, uint64_t ullLongest) {
  if (ullLongest == XqRollbackJournal::kUnknownLength || ullNow <= ullLongest) return Tail::kCut;
  return ullLongest == ullLength ? Tail::kKeep : Tail::kSetAside;
}

[[noreturn]] void RefuseGrown(const std::string& sJournal, const std::string& sData, uint64_t ullLongest) {
  const std::string sKept = KeepAside(sJournal);
  XqGenerateException("The rollback journal \"%s\" cannot be applied: \"%s\" is longer than its edit could make it "
                      "(%llu bytes), so another program has added to it since, and its bytes cannot be told from the "
                      "edit's; \"%s\" is left as it is and the journal is kept as \"%s\"",
                      kClass, sJournal.c_str(), sData.c_str(), static_cast<unsigned long long>(ullLongest),
                      sData.c_str(), sKept.c_str());
}

// Sets a journal that cannot be applied to the present file aside and
// refuses the open.
[[noreturn]] void RefuseForeign(const std::string& sJournal, const std::string& sData, const char* sWhy) {
  const std::string sKept = KeepAside(sJournal);
  XqGenerateException("The rollback journal \"%s\" was made for another file than the present \"%s\"%s; \"%s\" is left "
                      "as it is and the journal is kept as \"%s\"",
                      kClass, sJournal.c_str(), sData.c_str(), sWhy, sData.c_str(), sKept.c_str());
}

// Applies the locked journal to the data file; false when it restores
// nothing (and is removed).
bool Apply(int iJournal, const std::string& sData, const std::string& sJournal) {
  const int64_t llSize = xqport::FileSize(iJournal);
  if (llSize < 0) XqGenerateOSException("Could not read the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  const uint64_t ullSize = static_cast<uint64_t>(llSize);
  auto discard = [&] {
    if (!xqport::RemoveFile(sJournal.c_str()))
      XqGenerateOSException("Could not remove the rollback journal \"%s\" -- ", false, kClass,
                            sJournal.c_str());
    xqport::SyncDirectoryOf(sJournal.c_str());
    return false;
  };
  auto openData = [&](XqIO& data, bool bWrite) {
    try {
      data.Open(sData.c_str(), bWrite ? XqIOInterface::kRead | XqIOInterface::kWrite : XqIOInterface::kRead);
    } catch (XqException&) {
      RefuseHalfEdited(sData, sJournal, xqport::LastError());
    }
  };

  Head head;
  const HeadState state = ReadHead(iJournal, ullSize, sJournal, head);
  const bool bWhole = state == HeadState::kWhole && ullSize >= 4 && head.ullEnd == ullSize - 4 &&
                      WholeChecksum(iJournal, ullSize, sJournal);
  if (!bWhole) {
    // A journal is whole under its name before the first byte of its file
    // changes, so one that is not was damaged since (or cut by a kill of an
    // older version, which wrote it in place): kept, and every open
    // refused. It goes only where it restores nothing: a head that checks,
    // every range's bytes there, and the file holding them and the length.
    if (state == HeadState::kWhole && head.iVersion >= 3 && head.ullEnd <= ullSize) {
      XqIO data;
      openData(data, false);
      const bool bUntouched = Untouched(data, iJournal, ullSize, sJournal, head);
      data.Close();
      if (bUntouched) return discard();
    }
    RefuseDamaged(sJournal, sData);
  }

  // The journal belongs to the file of its own name; one copied or renamed
  // beside another file is not applied to it.
  if (std::filesystem::path(head.sName).filename() != std::filesystem::path(sData).filename())
    XqGenerateException("The rollback journal \"%s\" belongs to \"%s\", not to \"%s\"", kClass, sJournal.c_str(),
                        head.sName.c_str(), sData.c_str());
  // The first form names its file and nothing else: whatever is under the
  // name now may be another file.
  if (head.iVersion == 1) RefuseForeign(sJournal, sData, ", or cannot tell which file it was made for");
  // Every range and the length inside what the file layer can address, and
  // the ranges inside the length, before anything is written.
  for (const XqRollbackJournal::Range& r : head.ranges)
    if (r.ullOffset > head.ullLength || r.ullLength > head.ullLength - r.ullOffset)
      RefuseDamaged(sJournal, sData);
  if (head.ullLongest < head.ullLength) RefuseDamaged(sJournal, sData);
  if (head.ullLength > 0xFFFFFFFFull)
    XqGenerateException("The rollback journal \"%s\" restores %llu bytes of \"%s\", more than the file layer can "
                        "write; both are kept as they are and the file must not be read until the journal is dealt "
                        "with",
                        kClass, sJournal.c_str(), static_cast<unsigned long long>(head.ullLength), sData.c_str());

  XqIO data;
  openData(data, true);
  if (!FileMadeFor(data, sData, head.iVersion >= 2, head.identity, head.ullLength, head.samples, head.ranges,
                   head.offsets, iJournal, sJournal)) {
    // Another program replaced or rewrote the file after the edit died: the
    // old bytes would only spoil it.
    data.Close();
    RefuseForeign(sJournal, sData, ", which another program has replaced or written since");
  }
  const Tail tail = TailOf(data.GetFileSize64(), head.ullLength, head.ullLongest);
  if (tail == Tail::kSetAside) {
    data.Close();
    RefuseGrown(sJournal, sData, head.ullLongest);
  }
  WriteBack(data, iJournal, sJournal, head.ranges, head.offsets);
  if (tail == Tail::kCut) SetLength(data, head.ullLength);
  data.Close();
  SyncByName(sData);
  if (!xqport::RemoveFile(sJournal.c_str()))
    XqGenerateOSException("Could not remove the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  xqport::SyncDirectoryOf(sJournal.c_str());
  return true;
}

}  // namespace

namespace {
// Journals of several files (below).
bool IsSetJournal(int iJournal, const std::string& sJournal);
bool ApplySet(int iJournal, const std::string& sData, const std::string& sJournal);
}  // namespace

std::string XqRollbackJournal::JournalName(const char* sDataFile) { return xqport::FullPath(sDataFile) + "-journal"; }

bool XqRollbackJournal::Recover(const char* sDataFile) try {
  if (!sDataFile || !*sDataFile) return false;
  const std::string sData = xqport::FullPath(sDataFile);
  const std::string sJournal = JournalName(sData.c_str());
  // Each edit under way is waited for; edits that follow one another
  // without end are waited for as long as the library waits for any lock.
  // The first look is always taken: with no wait at all (0), a clock that
  // ticked meanwhile refused a file with no journal beside it.
  const int iTimeout = XqLockWait::GetTimeout();
  const int64_t llDeadline = xqport::MonotonicMs() + iTimeout;
  for (bool bFirst = true;; bFirst = false) {
    if (!bFirst && iTimeout >= 0 && xqport::MonotonicMs() > llDeadline)
      XqGenerateException("The rollback journal \"%s\" keeps changing; another program edits \"%s\"", kClass,
                          sJournal.c_str(), sData.c_str());
    if (IsActive(sJournal)) return false;
    RefuseWhileSetAside(sData, sJournal);
    if (!xqport::PathExists(sJournal.c_str())) return false;
    Descriptor journal(xqport::OpenFile(sJournal.c_str(), xqport::kOpenWrite, false));
    if (journal.Get() < 0) {
      const int iError = xqport::LastError();
      if (xqport::ClassifyError(iError) == xqport::ErrorKind::kNoSuchFile) continue;
      RefuseHalfEdited(sData, sJournal, iError);
    }
    // An edit under way holds the lock until its journal is gone.
    if (!LockNamed(journal.Get(), sJournal)) continue;  // that edit finished; look again
    if (!xqport::PathExists(sData.c_str())) return false;  // nothing to restore into
    const bool bApplied = IsSetJournal(journal.Get(), sJournal) ? ApplySet(journal.Get(), sData, sJournal)
                                                                : Apply(journal.Get(), sData, sJournal);
    // A growing journal's copy is left only by a kill before it replaced
    // the journal, which is then still there: this is the one place to look.
    RemoveUnheldCopies(sJournal);
    return bApplied;
  }
}
XQ_CATCH("Recover(const char *sDataFile)", kClass)

bool XqRollbackJournal::HasLeftover(const char* sDataFile) try {
  if (!sDataFile || !*sDataFile) return false;
  const std::string sJournal = JournalName(sDataFile);
  return xqport::PathExists(sJournal.c_str()) || !FindSetAside(sJournal).empty();
}
XQ_CATCH("HasLeftover(const char *sDataFile)", kClass)

bool XqRollbackJournal::HasKilledLeftover(const char* sDataFile) try {
  if (!sDataFile || !*sDataFile) return false;
  const std::string sJournal = JournalName(sDataFile);
  if (!FindSetAside(sJournal).empty()) return true;
  if (IsActive(sJournal)) return false;
  const Descriptor journal(xqport::OpenFile(sJournal.c_str(), xqport::kOpenRead, false));
  if (journal.Get() < 0) return xqport::ClassifyError(xqport::LastError()) != xqport::ErrorKind::kNoSuchFile;
  // A shared try: an edit under way holds its journal exclusively.
  if (xqport::TryLockRange(journal.Get(), false, 0, 0) != xqport::LockResult::kGranted) return false;
  return xqport::IsUnderName(journal.Get(), sJournal.c_str());
}
XQ_CATCH("HasKilledLeftover(const char *sDataFile)", kClass)

std::string XqRollbackJournal::SetAsideJournal(const char* sDataFile) try {
  if (!sDataFile || !*sDataFile) return std::string();
  return FindSetAside(JournalName(sDataFile));
}
XQ_CATCH("SetAsideJournal(const char *sDataFile)", kClass)

namespace {
// The bound a journal keeps for an edit of a file of ullLength bytes.
uint64_t BoundOf(uint64_t ullLongest, uint64_t ullLength) {
  if (ullLongest == XqRollbackJournal::kKeepsLength) return ullLength;
  return std::max(ullLongest, ullLength);
}
}  // namespace

XqRollbackJournal::XqRollbackJournal(XqIOInterface& data, const std::vector<Range>& ranges, uint64_t ullLongest) try
    : m_data(data) {
  m_sDataFile = xqport::FullPath(data.GetFileName());
  m_sJournal = JournalName(m_sDataFile.c_str());
  try {
    data.Flush();
    m_ullLength = data.GetFileSize64();
    m_ullLongest = BoundOf(ullLongest, m_ullLength);
    for (const Range& r : ranges)
      if (r.ullOffset > m_ullLength || r.ullLength > m_ullLength - r.ullOffset)
        XqGenerateException("The range of %llu bytes at %llu lies outside \"%s\" (%llu bytes)", kClass,
                            static_cast<unsigned long long>(r.ullLength), static_cast<unsigned long long>(r.ullOffset),
                            m_sDataFile.c_str(), static_cast<unsigned long long>(m_ullLength));
    xqport::FileStatus status;
    if (xqport::StatPath(m_sDataFile.c_str(), status)) m_llModifiedNs = status.llModifiedNs;
    m_iData = xqport::OpenFile(m_sDataFile.c_str(), xqport::kOpenRead, false);
    if (m_iData < 0) XqGenerateOSException("Could not open \"%s\" -- ", false, kClass, m_sDataFile.c_str());

    CheckNoJournal(m_sDataFile, m_sJournal);
    m_sSamples = MakeSamples(data, m_ullLength, ranges);
    NewJournal made = MakeNewJournal(m_sJournal);
    bool bPublished = false;
    try {
      m_journalOffsets = WriteBody(made.iFile, ranges, 0);
      PublishJournal(made, m_sDataFile, m_sJournal, bPublished);
    } catch (XqException&) {
      if (!bPublished) DropNewJournal(made);
      m_iJournal = made.iFile;  // removed and closed below, when it took the name
      throw;
    }
    m_iJournal = made.iFile;
    m_ranges = ranges;
  } catch (XqException&) {
    if (m_iJournal >= 0) xqport::RemoveFile(m_sJournal.c_str());  // the file is untouched
    Finish();
    throw;
  }
}
XQ_CATCH("Constructor(XqIOInterface &data, const std::vector<Range> &ranges, uint64_t ullLongest)", kClass)

XqRollbackJournal::~XqRollbackJournal() {
  if (m_bDone) return;
  try {
    Rollback();
  } catch (XqException&) {
    // The journal stays; the next open of the file restores it.
  }
  Finish();
}

void XqRollbackJournal::Finish() {
  m_bDone = true;
  if (m_iJournal >= 0) {
    std::lock_guard<std::mutex> lock(ActiveGuard());
    ActiveJournals().erase(m_sJournal);
  }
  if (m_iJournal >= 0) xqport::CloseFile(m_iJournal);  // releases the lock
  if (m_iData >= 0) xqport::CloseFile(m_iData);
  m_iJournal = -1;
  m_iData = -1;
}

void XqRollbackJournal::Commit() try { CommitAs(std::string()); }
XQ_CATCH("Commit()", kClass)

void XqRollbackJournal::CommitAs(const std::string& sKeepAs) {
  if (m_bDone) XqGenerateException("The edit of \"%s\" is already over", kClass, m_sDataFile.c_str());
  // A batch may end after its file object closed (and flushed).
  if (m_data.IsOpen()) m_data.Flush();
  Conclude(sKeepAs);
}

void XqRollbackJournal::Conclude(const std::string& sKeepAs) {
  if (!xqport::SyncFile(m_iData))
    XqGenerateOSException("Could not force \"%s\" to disk -- ", false, kClass, m_sDataFile.c_str());
  // Later than the time the edit found, even within one tick of the clock.
  xqport::FileStatus status;
  if (xqport::StatFile(m_iData, status) && status.llModifiedNs <= m_llModifiedNs)
    xqport::SetModifiedTime(m_iData, m_llModifiedNs + 1);
  if (sKeepAs.empty() ? !xqport::RemoveFile(m_sJournal.c_str())
                      : !xqport::RenameFile(m_sJournal.c_str(), sKeepAs.c_str()))
    XqGenerateOSException("Could not remove the rollback journal \"%s\" -- ", false, kClass, m_sJournal.c_str());
  Finish();
  // A journal renamed is evidence that a caller orders its own records
  // after, so the rename is forced to disk before they are written (the
  // edit is whole already, whatever this answers). A removal is not: the
  // data file is on disk, and a journal that comes back after a power loss
  // only undoes the edit whole, as SQLite's does.
  if (!sKeepAs.empty()) xqport::SyncDirectoryOf(m_sJournal.c_str());
}

void XqRollbackJournal::Rollback() try {
  if (m_bDone) XqGenerateException("The edit of \"%s\" is already over", kClass, m_sDataFile.c_str());
  WriteBack(m_data, m_iJournal, m_sJournal, m_ranges, m_journalOffsets);
  SetLength(m_data, m_ullLength);
  Conclude();
}
XQ_CATCH("Rollback()", kClass)

// ---- Batches ---------------------------------------------------------------------------

namespace {

// The copies a growing journal is written to before it replaces the journal
// are the library's own temporaries, locked from their creation to the
// rename: one that nobody holds is what a kill left behind.
void RemoveUnheldCopies(const std::string& sJournal) { xqport::RemoveOwnLeftovers(sJournal.c_str(), ""); }

// bSync: force its name to disk now; otherwise the journal made next beside
// it forces their directory.
void MakeEvidence(const std::string& sName, bool bSync, const char* sModel = nullptr) {
  Descriptor made(xqport::CreateNewFile(sName.c_str(), sModel));
  if (made.Get() < 0 && xqport::LastError() != EEXIST)
    XqGenerateOSException("Could not create \"%s\" -- ", false, kClass, sName.c_str());
  made.Close();
  if (bSync && !xqport::SyncDirectoryOf(sName.c_str()))
    XqGenerateOSException("Could not force \"%s\" to disk -- ", false, kClass, sName.c_str());
}

}  // namespace

void XqRollbackJournal::RemoveLeftoverCopies(const char* sDataFile) try {
  if (!sDataFile || !*sDataFile) return;
  RemoveUnheldCopies(JournalName(xqport::FullPath(sDataFile).c_str()));
}
XQ_CATCH("RemoveLeftoverCopies(const char *sDataFile)", kClass)

void XqRollbackJournal::BeginBatch(const char* sDataFile) try {
  if (!sDataFile || !*sDataFile) return;
  const std::string sData = xqport::FullPath(sDataFile);
  std::lock_guard<std::mutex> lock(BatchGuard());
  std::shared_ptr<BatchState>& pBatch = Batches()[sData];
  if (!pBatch) pBatch = std::make_shared<BatchState>();
  ++pBatch->iDepth;
}
XQ_CATCH("BeginBatch(const char *sDataFile)", kClass)

bool XqRollbackJournal::HoldsBatchJournal(const XqIOInterface& data) {
  if (!AnyBatch()) return false;
  const std::shared_ptr<BatchState> pBatch = JoinedBatch(&data);
  return pBatch != nullptr && (pBatch->pJournal != nullptr || pBatch->pSession != nullptr);
}

bool XqRollbackJournal::BatchHasJournal(const char* sDataFile) {
  if (!sDataFile || !*sDataFile || !AnyBatch()) return false;
  const std::shared_ptr<BatchState> pBatch = FindBatch(xqport::FullPath(sDataFile));
  return pBatch != nullptr && (pBatch->pJournal != nullptr || pBatch->pSession != nullptr);
}

void XqRollbackJournal::SetBatchEvidence(const char* sDataFile, const std::string& sMadeFirst,
                                         const std::string& sConcludedAs) try {
  if (!sDataFile || !*sDataFile) return;
  const std::shared_ptr<BatchState> pBatch = FindBatch(xqport::FullPath(sDataFile));
  if (pBatch == nullptr) return;
  pBatch->sMadeFirst = sMadeFirst;
  pBatch->sConcludedAs = sConcludedAs;
  // A journal made already holds the state from before the evidence.
  if ((pBatch->pJournal || pBatch->pSession) && !sMadeFirst.empty()) MakeEvidence(sMadeFirst, true, sDataFile);
}
XQ_CATCH("SetBatchEvidence()", kClass)

void XqRollbackJournal::AbandonBatch(const char* sDataFile, const char* sWhy) try {
  if (!sDataFile || !*sDataFile) return;
  const std::shared_ptr<BatchState> pBatch = FindBatch(xqport::FullPath(sDataFile));
  if (pBatch == nullptr) return;
  pBatch->bAbandoned = true;
  if (pBatch->sWhy.empty() && sWhy != nullptr) pBatch->sWhy = sWhy;
}
XQ_CATCH("AbandonBatch(const char *sDataFile)", kClass)

bool XqRollbackJournal::BatchAbandoned(const char* sDataFile) try {
  if (!sDataFile || !*sDataFile || !AnyBatch()) return false;
  const std::shared_ptr<BatchState> pBatch = FindBatch(xqport::FullPath(sDataFile));
  return pBatch != nullptr && pBatch->bAbandoned;
}
XQ_CATCH("BatchAbandoned()", kClass)

bool XqRollbackJournal::GetBatchEvidence(const char* sDataFile, std::string& sMadeFirst, std::string& sConcludedAs) try {
  const std::shared_ptr<BatchState> pBatch =
      sDataFile && *sDataFile && AnyBatch() ? FindBatch(xqport::FullPath(sDataFile)) : nullptr;
  sMadeFirst = pBatch ? pBatch->sMadeFirst : std::string();
  sConcludedAs = pBatch ? pBatch->sConcludedAs : std::string();
  return pBatch != nullptr;
}
XQ_CATCH("GetBatchEvidence()", kClass)

void XqRollbackJournal::MakeBatchEvidence(const std::string& sMadeFirst) try { MakeEvidence(sMadeFirst, true); }
XQ_CATCH("MakeBatchEvidence()", kClass)

void XqRollbackJournal::EndBatch(const char* sDataFile) try {
  if (!sDataFile || !*sDataFile) return;
  const std::string sData = xqport::FullPath(sDataFile);
  std::shared_ptr<BatchState> pBatch;
  {
    std::lock_guard<std::mutex> lock(BatchGuard());
    auto it = Batches().find(sData);
    if (it == Batches().end() || --it->second->iDepth > 0) return;
    pBatch = it->second;
    Batches().erase(it);
  }
  // A batch given up is never reported made: its edits go back (or stay for
  // the next open, whose journal puts them back), and the end says so.
  const auto reportGivenUp = [&](const XqException* pRollback, const std::string& sJournal) {
    const std::string sWhy = pBatch->sWhy.empty() ? std::string("an edit among them failed") : pBatch->sWhy;
    if (pRollback == nullptr)
      XqGenerateFileException("The edits made under the write lock of \"%s\" were undone because one of them failed: %s",
                              kClass, sData.c_str(), sData.c_str(), sWhy.c_str());
    XqGenerateFileException(
        "The edits made under the write lock of \"%s\" were given up because one of them failed: %s; they could not "
        "be taken back now (%s), and the next open of the table puts the files back with the rollback journal \"%s\"",
        kClass, sData.c_str(), sData.c_str(), sWhy.c_str(), pRollback->GetErrorMessage(), sJournal.c_str());
  };
  if (std::unique_ptr<XqJournalSession> pSession = std::move(pBatch->pSession)) {
    if (pBatch->sWhy.empty() && pSession->IsSpoiled()) pBatch->sWhy = pSession->SpoiledWhy();
    if (pBatch->bAbandoned || pSession->IsSpoiled()) {
      try {
        pSession->Rollback();
      } catch (XqException& e) {
        // The journal stays; the next open restores the files.
        reportGivenUp(&e, pSession->GetJournalName());
      }
      reportGivenUp(nullptr, std::string());
    }
    try {
      pSession->CommitAs(pBatch->sConcludedAs);
    } catch (XqException&) {
      try {
        pSession->Rollback();
      } catch (XqException&) {
      }
      throw;
    }
    return;
  }
  std::unique_ptr<XqRollbackJournal> pJournal = std::move(pBatch->pJournal);
  if (!pJournal) return;
  if (pBatch->bAbandoned) {
    try {
      pJournal->Rollback();
    } catch (XqException& e) {
      // The journal stays; the next open restores the file.
      reportGivenUp(&e, pJournal->GetJournalName());
    }
    reportGivenUp(nullptr, std::string());
  }
  try {
    pJournal->CommitAs(pBatch->sConcludedAs);
  } catch (XqException&) {
    try {
      pJournal->Rollback();
    } catch (XqException&) {
      // The journal stays; the next open restores the file.
    }
    throw;
  }
}
XQ_CATCH("EndBatch(const char *sDataFile)", kClass)

bool XqRollbackJournal::JoinBatch(XqIOInterface& data, XqIOInterface& other, const std::vector<Range>& otherRanges) try {
  if (!AnyBatch()) return false;
  std::shared_ptr<BatchState> pBatch = JoinedBatch(&data);
  if (pBatch == nullptr) pBatch = FindBatch(xqport::FullPath(data.GetFileName()));
  if (pBatch == nullptr || (pBatch->pData != nullptr && pBatch->pData != &data)) return false;
  if (pBatch->pSession) return XqJournalSession::Holding(other) == pBatch->pSession.get();
  if (pBatch->pJournal) return false;  // the batch's journal holds the data file alone
  if (!pBatch->sMadeFirst.empty())
    MakeEvidence(pBatch->sMadeFirst,
                 std::filesystem::path(pBatch->sMadeFirst).parent_path() !=
                     std::filesystem::path(xqport::FullPath(data.GetFileName())).parent_path(),
                 data.GetFileName());
  pBatch->pSession =
      std::make_unique<XqJournalSession>(std::vector<XqJournalSession::File>{{&data, {}}, {&other, otherRanges}});
  pBatch->pData = &data;
  return true;
}
XQ_CATCH("JoinBatch()", kClass)

bool XqRollbackJournal::RunInBatch(XqIOInterface& data, const std::vector<Range>& ranges,
                                   const std::function<void()>& edit, uint64_t ullKnownLength, uint64_t ullLongest) {
  if (!AnyBatch()) return false;
  std::shared_ptr<BatchState> pBatch = JoinedBatch(&data);
  if (pBatch == nullptr) pBatch = FindBatch(xqport::FullPath(data.GetFileName()));
  if (pBatch == nullptr || (pBatch->pData != nullptr && pBatch->pData != &data)) return false;
  if (pBatch->bAbandoned) RefuseGivenUp(xqport::FullPath(data.GetFileName()), pBatch->sWhy);
  // The length a failed edit is cut back to; the journal, once made, holds
  // the batch's own.
  data.Flush();
  const uint64_t ullLength =
      ullKnownLength != kUnknownLength && pBatch->pJournal ? ullKnownLength : data.GetFileSize64();
  if (!pBatch->pJournal) {
    if (!pBatch->sMadeFirst.empty())
      MakeEvidence(pBatch->sMadeFirst,
                   std::filesystem::path(pBatch->sMadeFirst).parent_path() !=
                       std::filesystem::path(xqport::FullPath(data.GetFileName())).parent_path(),
                   data.GetFileName());
    // A batch's journal keeps no bound: raised as its edits grow the file,
    // it would be written again and forced each time, and a run of many
    // edits would force the disk more often than one of a few.
    (void)ullLongest;
    pBatch->pJournal = std::make_unique<XqRollbackJournal>(data, ranges);
    pBatch->pData = &data;
    for (const Range& r : ranges) Cover(pBatch->covered, r.ullOffset, r.ullOffset + r.ullLength);
  } else if (std::any_of(ranges.begin(), ranges.end(), [](const Range& r) { return r.ullLength != 0; })) {
    // An edit that overwrites nothing (an append) needs nothing more in the
    // journal: its length cuts the new bytes off.
    XqRollbackJournal& journal = *pBatch->pJournal;
    for (const Range& r : ranges)
      if (r.ullOffset > ullLength || r.ullLength > ullLength - r.ullOffset)
        XqGenerateException("The range of %llu bytes at %llu lies outside \"%s\" (%llu bytes)", kClass,
                            static_cast<unsigned long long>(r.ullLength), static_cast<unsigned long long>(r.ullOffset),
                            journal.m_sDataFile.c_str(), static_cast<unsigned long long>(ullLength));
    // Bytes past the length the journal restores need no copy: the length
    // cuts them off.
    // Each growth takes at least as many bytes again as the journal holds
    // (and 64 KiB), so that edits spread over the file grow it a few times,
    // not once per edit.
    uint64_t ullHeld = 0;
    for (const Range& c : pBatch->covered) ullHeld += c.ullLength;
    const uint64_t ullGrow = std::max<uint64_t>(ullHeld, 64 * 1024);
    std::vector<Range> wider;
    for (const Range& r : ranges) {
      // Within the file as it is: bytes it lost since are held already.
      const uint64_t ullEnd = std::min(std::min(journal.m_ullLength, ullLength), r.ullOffset + r.ullLength + ullGrow);
      wider.push_back({r.ullOffset, std::max(ullEnd, r.ullOffset) - r.ullOffset});
    }
    const std::vector<Range> needed = Uncovered(ranges, journal.m_ullLength, pBatch->covered);
    const std::vector<Range> more = needed.empty() ? needed : Uncovered(wider, journal.m_ullLength, pBatch->covered);
    if (!more.empty()) {
      journal.Extend(more);
      for (const Range& r : more) Cover(pBatch->covered, r.ullOffset, r.ullOffset + r.ullLength);
    }
  }
  // The edit alone is put back from memory when it fails; the batch goes on.
  std::vector<std::string> saved;
  saved.reserve(ranges.size());
  for (const Range& r : ranges) {
    std::string s(static_cast<size_t>(r.ullLength), '\0');
    if (!s.empty()) data.ReadFrom(r.ullOffset, s.data(), static_cast<uint32_t>(s.size()), true);
    saved.push_back(std::move(s));
  }
  try {
    edit();
  } catch (XqException& e) {
    try {
      for (size_t i = 0; i < ranges.size(); ++i)
        if (!saved[i].empty())
          data.WriteTo(ranges[i].ullOffset, saved[i].data(), static_cast<uint32_t>(saved[i].size()));
      SetLength(data, ullLength);
      // Out of the buffer now: a put-back whose bytes failed to reach the
      // file later would leave the edit's half-written ones in it unsaid.
      data.Flush();
    } catch (XqException& back) {
      // Only the batch's journal can restore the file now: the batch is
      // given up, so that its end undoes it (or leaves the journal for the
      // next open) and never makes the half-written file whole.
      pBatch->bAbandoned = true;
      if (pBatch->sWhy.empty()) pBatch->sWhy = PutBackFailed(e, back);
    }
    throw;
  }
  return true;
}

void XqRollbackJournal::PutIdentity(std::string& sHead) {
  // What tells this file from one another program puts or writes under
  // its name once the edit has died: recovery applies the journal only to
  // it. The samples are those of the file before the first edit: a grown
  // journal holds the old bytes of what the edits wrote since.
  PutStat(sHead, m_iData, m_sDataFile);
  sHead += m_sSamples;
}

std::vector<uint64_t> XqRollbackJournal::WriteBody(int iFile, const std::vector<Range>& all, size_t uKept) {
  // The head (with the table of ranges) has a checksum of its own, so that
  // a journal damaged after it was made still tells which bytes it covers.
  std::string sHead(kMagic, sizeof kMagic);
  PutLE(sHead, m_ullLength, 8);
  PutLE(sHead, m_ullLongest, 8);
  PutLE(sHead, m_sDataFile.size(), 4);
  sHead += m_sDataFile;
  PutIdentity(sHead);
  PutLE(sHead, all.size(), 4);
  for (const Range& r : all) {
    PutLE(sHead, r.ullOffset, 8);
    PutLE(sHead, r.ullLength, 8);
  }
  PutLE(sHead, Crc(Crc(0, nullptr, 0), sHead.data(), sHead.size()), 4);
  uint32_t ulCrc = Crc(0, nullptr, 0);
  uint64_t ullAt = 0;
  auto put = [&](const void* p, size_t n) {
    WriteAll(iFile, p, n, m_sJournal);
    ulCrc = Crc(ulCrc, p, n);
    ullAt += n;
  };
  put(sHead.data(), sHead.size());
  std::vector<uint64_t> offsets;
  std::vector<char> block(ChunkFor(all));
  for (size_t i = 0; i < all.size(); ++i) {
    offsets.push_back(ullAt);
    for (uint64_t ullDone = 0; ullDone < all[i].ullLength;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, all[i].ullLength - ullDone));
      if (i < uKept)
        ReadAll(m_iJournal, m_journalOffsets[i] + ullDone, block.data(), n, m_sJournal);
      else
        m_data.ReadFrom(all[i].ullOffset + ullDone, block.data(), static_cast<uint32_t>(n), true);
      put(block.data(), n);
      ullDone += n;
    }
  }
  std::string sTrailer;
  PutLE(sTrailer, ulCrc, 4);
  WriteAll(iFile, sTrailer.data(), sTrailer.size(), m_sJournal);
  return offsets;
}

void XqRollbackJournal::Extend(const std::vector<Range>& more) {
  // The journal is replaced whole, by rename, so that a kill leaves the old
  // one or the new one, each whole.
  std::string sTemp;
  const int iFresh = MakeLockedCopy(m_sJournal, sTemp);
  Descriptor fresh(iFresh);
  bool bRenamed = false;
  try {
    std::vector<Range> all = m_ranges;
    all.insert(all.end(), more.begin(), more.end());
    // The samples stay those of the file before the batch: the bytes of
    // the new ranges among them are checked through their copy here.
    const std::vector<uint64_t> offsets = WriteBody(fresh.Get(), all, m_ranges.size());
    if (!xqport::SyncFile(fresh.Get()))
      XqGenerateOSException("Could not force the rollback journal \"%s\" to disk -- ", false, kClass,
                            m_sJournal.c_str());
    if (!xqport::RenameFile(sTemp.c_str(), m_sJournal.c_str()))
      XqGenerateOSException("Could not replace the rollback journal \"%s\" -- ", false, kClass, m_sJournal.c_str());
    bRenamed = true;
    xqport::CloseFile(m_iJournal);  // the old one's lock goes with it
    m_iJournal = fresh.Release();
    m_ranges.swap(all);
    m_journalOffsets = offsets;
    if (!xqport::SyncDirectoryOf(m_sJournal.c_str()))
      XqGenerateOSException("Could not force the rollback journal \"%s\" to disk -- ", false, kClass,
                            m_sJournal.c_str());
  } catch (XqException&) {
    if (!bRenamed) xqport::RemoveFile(sTemp.c_str());
    throw;
  }
}

// ---- One edit of several files ------------------------------------------------------------

namespace {

// The present form, with how long the edit can make each file; the sixth
// ("XQJRNL06") without it, and the fourth ("XQJRNL04") with two samples of
// each file.
constexpr char kMagicSet[8] = {'X', 'Q', 'J', 'R', 'N', 'L', '0', '8'};
constexpr char kMagicSetV6[8] = {'X', 'Q', 'J', 'R', 'N', 'L', '0', '6'};
constexpr char kMagicSetV4[8] = {'X', 'Q', 'J', 'R', 'N', 'L', '0', '4'};
// A record of the present form whose file's place has this bit raises that
// file's bound to its offset field; it holds no bytes.
constexpr uint32_t kBoundRecord = 0x80000000u;
constexpr uint32_t kMaxSetFiles = 64;
constexpr uint64_t kRecordHead = 4 + 8 + 8;
// After the head: where the records forced to disk end (8) and a CRC-32 of
// that (4), written after each append and forced with it.
constexpr uint64_t kSlotBytes = 8 + 4;

// The sessions open in this process, by file object.
// Never destroyed, as the batches' registry (above).
std::mutex& SessionGuard() {
  static std::mutex* const pGuard = new std::mutex;
  return *pGuard;
}
std::map<const XqIOInterface*, XqJournalSession*>& Sessions() {
  static auto* const pSessions = new std::map<const XqIOInterface*, XqJournalSession*>;
  return *pSessions;
}
std::atomic<int> g_iSessions{0};

// One file as a journal of several files describes it.
struct SetFile {
  std::string sName;  // as made
  std::string sPath;  // where it is looked for now
  uint64_t ullLength = 0;
  uint64_t ullLongest = XqRollbackJournal::kUnknownLength;  // from the eighth form on
  xqport::FileIdentity identity;
  std::vector<Sample> samples;
  std::vector<XqRollbackJournal::Range> ranges;
  std::vector<uint64_t> offsets;  // where each range's bytes lie in the journal
};

// Whether the n (< kSlotBytes) bytes after the head of a journal of several
// files of the first form begin its first record: the file's place, a
// number below the count, as far as it goes. Where the records end, which
// the later forms write with the head, begins with a number past the head.
bool FirstRecordBegun(const char* p, uint64_t n, uint64_t ullCount) {
  if (n == 0) return false;
  if (static_cast<unsigned char>(p[0]) >= ullCount) return false;
  for (uint64_t i = 1; i < std::min<uint64_t>(n, 4); ++i)
    if (p[i] != 0) return false;
  return true;
}

// Reads the head of a journal of several files; kCut when it ends before
// the head does.
HeadState ReadSetHead(int iJournal, uint64_t ullSize, const std::string& sJournal, const std::string& sData,
                      std::vector<SetFile>& files, uint64_t& ullRecords, uint64_t& ullEnd, bool& bBounded) {
  if (ullSize < 12) return HeadState::kCut;
  std::string sHead(12, '\0');
  ReadAll(iJournal, 0, sHead.data(), 12, sJournal);
  // The fourth form keeps two samples of each file; the later ones a
  // count and as many; the present one each file's bound.
  bBounded = std::memcmp(sHead.data(), kMagicSet, 8) == 0;
  const bool bCounted = bBounded || std::memcmp(sHead.data(), kMagicSetV6, 8) == 0;
  const uint64_t ullCount = xqbytes::GetU32(sHead.data() + 8);
  if (ullCount == 0 || ullCount > kMaxSetFiles) return HeadState::kDamaged;
  uint64_t ullPos = 12;
  auto take = [&](uint64_t n) {
    if (ullSize - ullPos < n) return false;
    const size_t uAt = sHead.size();
    sHead.resize(uAt + static_cast<size_t>(n));
    ReadAll(iJournal, ullPos, sHead.data() + uAt, static_cast<size_t>(n), sJournal);
    ullPos += n;
    return true;
  };
  const std::filesystem::path dir = std::filesystem::path(sData).parent_path();
  for (uint64_t i = 0; i < ullCount; ++i) {
    if (!take(4)) return HeadState::kCut;
    const uint64_t ullName = xqbytes::GetU32(sHead.data() + sHead.size() - 4);
    if (ullName == 0 || ullName > kMaxName) return HeadState::kDamaged;
    const uint64_t ullLengths = bBounded ? 16 : 8;
    if (!take(ullName + ullLengths)) return HeadState::kCut;
    const char* p = sHead.data() + sHead.size() - (ullName + ullLengths);
    SetFile file;
    file.sName.assign(p, static_cast<size_t>(ullName));
    file.ullLength = xqbytes::GetU64(p + ullName);
    if (bBounded) {
      file.ullLongest = xqbytes::GetU64(p + ullName + 8);
      if (file.ullLongest < file.ullLength) return HeadState::kDamaged;
    }
    const HeadState state =
        ReadIdentity(iJournal, ullSize, sJournal, ullPos, true, bCounted, file.identity, file.samples, sHead);
    if (state != HeadState::kWhole) return state;
    // The first file is the one the journal lies beside; the others are
    // looked for beside it, so that a set moved whole still finds them.
    const std::string sLeaf = std::filesystem::path(file.sName).filename().string();
    file.sPath = i == 0 ? sData : (dir / sLeaf).string();
    files.push_back(std::move(file));
  }
  if (!take(4)) return HeadState::kCut;
  if (xqbytes::GetU32(sHead.data() + sHead.size() - 4) != Crc(Crc(0, nullptr, 0), sHead.data(), sHead.size() - 4))
    return HeadState::kDamaged;
  // Where the records forced to disk end, with its own checksum. A journal
  // of the first version of the fourth form has its records right after
  // the head; a slot read as a record names a file far past the count (its
  // first bytes are where the records end, past the head), so the two are
  // never mistaken. Nor is a slot cut short for a first record's place cut
  // short, which a kill before the first record left (that journal holds
  // no bytes yet), as far as the bytes there go: cut at the very end of the
  // head, nothing tells the two apart, and the journal is refused as cut.
  char slot[kSlotBytes];
  ullRecords = ullPos;
  const uint64_t ullLeft = std::min<uint64_t>(ullSize - ullPos, kSlotBytes);
  if (ullLeft > 0) ReadAll(iJournal, ullPos, slot, static_cast<size_t>(ullLeft), sJournal);
  if (ullLeft < kSlotBytes)
    return !bCounted && FirstRecordBegun(slot, ullLeft, ullCount) ? HeadState::kNoSlot : HeadState::kCut;
  if (xqbytes::GetU32(slot + 8) != Crc(Crc(0, nullptr, 0), slot, 8))
    return bCounted ? HeadState::kDamaged : HeadState::kNoSlot;
  ullRecords = ullPos + kSlotBytes;
  ullEnd = xqbytes::GetU64(slot);
  if (ullEnd < ullRecords) return HeadState::kDamaged;
  return HeadState::kWhole;
}

// Whether the record whose head is b, with ullLength bytes at ullAt, is
// followed by its checksum.
bool RecordChecks(int iJournal, const std::string& sJournal, const char (&b)[kRecordHead], uint64_t ullAt,
                  uint64_t ullLength, std::vector<char>& block) {
  uint32_t ulCrc = Crc(Crc(0, nullptr, 0), b, sizeof b);
  for (uint64_t ull = 0; ull < ullLength;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, ullLength - ull));
    block.resize(n);
    ReadAll(iJournal, ullAt + ull, block.data(), n, sJournal);
    ulCrc = Crc(ulCrc, block.data(), n);
    ull += n;
  }
  char c[4];
  ReadAll(iJournal, ullAt + ullLength, c, 4, sJournal);
  return xqbytes::GetU32(c) == ulCrc;
}

// Reads the records from ullPos to ullEnd, where the head says the records
// forced to disk end: kDamaged when one of them does not check. Bytes past
// that end are records a kill cut before they were forced to disk, so
// before any byte they hold was overwritten: they are left alone.
HeadState ReadSetRecords(int iJournal, const std::string& sJournal, uint64_t ullPos, uint64_t ullEnd,
                         std::vector<SetFile>& files, bool bBounded) {
  std::vector<char> block;
  while (ullPos < ullEnd) {
    if (ullEnd - ullPos < kRecordHead + 4) return HeadState::kDamaged;
    char b[kRecordHead];
    ReadAll(iJournal, ullPos, b, sizeof b, sJournal);
    uint64_t ulFile = xqbytes::GetU32(b);
    const uint64_t ullOffset = xqbytes::GetU64(b + 4);
    const uint64_t ullLength = xqbytes::GetU64(b + 12);
    if (bBounded && (ulFile & kBoundRecord) != 0) {
      // A bound raised: no bytes, and never lowered.
      ulFile &= ~uint64_t{kBoundRecord};
      if (ulFile >= files.size() || ullLength != 0) return HeadState::kDamaged;
      if (!RecordChecks(iJournal, sJournal, b, ullPos + kRecordHead, 0, block)) return HeadState::kDamaged;
      SetFile& file = files[static_cast<size_t>(ulFile)];
      if (ullOffset < file.ullLongest) return HeadState::kDamaged;
      file.ullLongest = ullOffset;
      ullPos += kRecordHead + 4;
      continue;
    }
    if (ulFile >= files.size()) return HeadState::kDamaged;
    SetFile& file = files[static_cast<size_t>(ulFile)];
    const uint64_t ullAt = ullPos + kRecordHead;
    if (ullLength > ullEnd - ullAt - 4) return HeadState::kDamaged;
    if (!RecordChecks(iJournal, sJournal, b, ullAt, ullLength, block)) return HeadState::kDamaged;
    if (ullOffset > file.ullLength || ullLength > file.ullLength - ullOffset) return HeadState::kDamaged;
    file.ranges.push_back({ullOffset, ullLength});
    file.offsets.push_back(ullAt);
    ullPos = ullAt + ullLength + 4;
  }
  return HeadState::kWhole;
}

// Whether the file holds at ullOffset the ullHave bytes at ullAt of the journal.
bool RangeUntouched(const std::string& sPath, int iJournal, const std::string& sJournal, uint64_t ullAt,
                    uint64_t ullHave, uint64_t ullOffset) {
  if (ullOffset + ullHave > 0xFFFFFFFFull) return false;
  XqIO data;
  try {
    data.Open(sPath.c_str(), XqIOInterface::kRead);
  } catch (XqException&) {
    return false;
  }
  std::vector<char> mine, theirs;
  for (uint64_t ullDone = 0; ullDone < ullHave;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, ullHave - ullDone));
    mine.resize(n);
    theirs.resize(n);
    ReadAll(iJournal, ullAt + ullDone, mine.data(), n, sJournal);
    if (data.ReadFrom(ullOffset + ullDone, theirs.data(), static_cast<uint32_t>(n), false) != n || mine != theirs)
      return false;
    ullDone += n;
  }
  return true;
}

// The records of the first form of the journal of several files, which
// follow the head to the journal's end, each forced to disk before its
// bytes were overwritten: a last record cut or failing its checksum was
// being written when the edit died, so the files still hold what it has of
// their bytes (checked; otherwise the journal is damaged). One failing
// before others is damage.
HeadState ReadFirstFormRecords(int iJournal, uint64_t ullSize, const std::string& sJournal, uint64_t ullPos,
                               std::vector<SetFile>& files) {
  std::vector<char> block;
  while (ullPos < ullSize) {
    if (ullSize - ullPos < kRecordHead) return HeadState::kWhole;  // a record's place cut: none of its bytes written
    char b[kRecordHead];
    ReadAll(iJournal, ullPos, b, sizeof b, sJournal);
    const uint64_t ulFile = xqbytes::GetU32(b);
    const uint64_t ullOffset = xqbytes::GetU64(b + 4);
    const uint64_t ullLength = xqbytes::GetU64(b + 12);
    if (ulFile >= files.size()) return HeadState::kDamaged;
    SetFile& file = files[static_cast<size_t>(ulFile)];
    const uint64_t ullAt = ullPos + kRecordHead;
    const uint64_t ullRoom = ullSize - ullAt;
    bool bChecks = false;
    if (ullLength <= ullRoom && ullRoom - ullLength >= 4) {
      bChecks = RecordChecks(iJournal, sJournal, b, ullAt, ullLength, block);
      if (!bChecks && ullRoom - ullLength > 4) return HeadState::kDamaged;  // others follow it
    }
    if (ullOffset > file.ullLength || std::min(ullLength, ullRoom) > file.ullLength - ullOffset)
      return HeadState::kDamaged;
    if (!bChecks)
      return RangeUntouched(file.sPath, iJournal, sJournal, ullAt, std::min(ullLength, ullRoom), ullOffset)
                 ? HeadState::kWhole
                 : HeadState::kDamaged;
    file.ranges.push_back({ullOffset, ullLength});
    file.offsets.push_back(ullAt);
    ullPos = ullAt + ullLength + 4;
  }
  return HeadState::kWhole;
}

// The file under the name is the one the journal was made for (as for one
// file, above): cut only where the journal holds the bytes, its samples,
// with the journal's bytes put in place, as they were, and the very file or
// a copy that the samples do check.
bool SetFileMadeFor(const SetFile& file, int iJournal, const std::string& sJournal) {
  XqIO data;
  try {
    data.Open(file.sPath.c_str(), XqIOInterface::kRead);
  } catch (XqException&) {
    return false;
  }
  return FileMadeFor(data, file.sPath, true, file.identity, file.ullLength, file.samples, file.ranges, file.offsets,
                     iJournal, sJournal);
}

// Applies a locked journal of several files.
bool ApplySet(int iJournal, const std::string& sData, const std::string& sJournal) {
  const int64_t llSize = xqport::FileSize(iJournal);
  if (llSize < 0) XqGenerateOSException("Could not read the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  const uint64_t ullSize = static_cast<uint64_t>(llSize);
  std::vector<SetFile> files;
  uint64_t ullRecords = 0, ullEnd = 0;
  bool bBounded = false;
  const HeadState state = ReadSetHead(iJournal, ullSize, sJournal, sData, files, ullRecords, ullEnd, bBounded);
  // A journal is whole under its name before the first byte of a file
  // changes (an older version wrote it in place: cut in its head, it may
  // have been killed before that, or damaged after; nothing tells), so one
  // that cannot be read whole is kept and every open refused, naming the
  // files its head names where the head checks.
  if (state != HeadState::kWhole && state != HeadState::kNoSlot) RefuseDamaged(sJournal, sData);
  if (std::filesystem::path(files[0].sName).filename() != std::filesystem::path(sData).filename())
    XqGenerateException("The rollback journal \"%s\" belongs to \"%s\", not to \"%s\"", kClass, sJournal.c_str(),
                        files[0].sName.c_str(), sData.c_str());
  const HeadState records = state == HeadState::kNoSlot
                                ? ReadFirstFormRecords(iJournal, ullSize, sJournal, ullRecords, files)
                            : ullEnd > ullSize ? HeadState::kCut
                                               : ReadSetRecords(iJournal, sJournal, ullRecords, ullEnd, files, bBounded);
  if (records != HeadState::kWhole) {
    std::string sAll;
    for (const SetFile& file : files) sAll += (sAll.empty() ? "\"" : ", \"") + file.sPath + "\"";
    XqGenerateException(
        "The rollback journal \"%s\" is damaged (it cannot be read whole), and %s may have been written since it "
        "was made, so they may be half-edited; all are kept as they are and must not be read until the journal is "
        "dealt with",
        kClass, sJournal.c_str(), sAll.c_str());
  }
  // Every file the one it was made for, and none longer than its edit
  // could make it where the bytes past that cannot stay, or none is touched.
  std::vector<Tail> tails;
  for (const SetFile& file : files) {
    if (file.ullLength > 0xFFFFFFFFull)
      XqGenerateException("The rollback journal \"%s\" restores %llu bytes of \"%s\", more than the file layer can "
                          "write; the files are kept as they are and must not be read until the journal is dealt "
                          "with",
                          kClass, sJournal.c_str(), static_cast<unsigned long long>(file.ullLength),
                          file.sPath.c_str());
    if (!SetFileMadeFor(file, iJournal, sJournal)) {
      const std::string sKept = KeepAside(sJournal);
      XqGenerateException("The rollback journal \"%s\" was made for another file than the present \"%s\", which "
                          "another program has replaced, removed or written since; the files are left as they are "
                          "and the journal is kept as \"%s\"",
                          kClass, sJournal.c_str(), file.sPath.c_str(), sKept.c_str());
    }
    xqport::FileIdentity now;
    if (!xqport::StatPath(file.sPath.c_str(), now))
      XqGenerateOSException("Could not read the status of \"%s\" -- ", false, kClass, file.sPath.c_str());
    tails.push_back(TailOf(now.ullSize, file.ullLength, file.ullLongest));
    if (tails.back() == Tail::kSetAside) RefuseGrown(sJournal, file.sPath, file.ullLongest);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const SetFile& file = files[i];
    XqIO data;
    try {
      data.Open(file.sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    } catch (XqException&) {
      RefuseHalfEdited(file.sPath, sJournal, xqport::LastError());
    }
    WriteBack(data, iJournal, sJournal, file.ranges, file.offsets);
    if (tails[i] == Tail::kCut) SetLength(data, file.ullLength);
    data.Close();
    SyncByName(file.sPath);
  }
  if (!xqport::RemoveFile(sJournal.c_str()))
    XqGenerateOSException("Could not remove the rollback journal \"%s\" -- ", false, kClass, sJournal.c_str());
  xqport::SyncDirectoryOf(sJournal.c_str());
  return true;
}

bool IsSetJournal(int iJournal, const std::string& sJournal) {
  const int64_t llSize = xqport::FileSize(iJournal);
  if (llSize < 8) return false;
  char b[8];
  ReadAll(iJournal, 0, b, 8, sJournal);
  return std::memcmp(b, kMagicSet, 8) == 0 || std::memcmp(b, kMagicSetV6, 8) == 0 ||
         std::memcmp(b, kMagicSetV4, 8) == 0;
}

}  // namespace

XqJournalSession* XqJournalSession::Holding(const XqIOInterface& io) {
  if (g_iSessions.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(SessionGuard());
  auto it = Sessions().find(&io);
  return it == Sessions().end() ? nullptr : it->second;
}

void XqJournalSession::BeforeWrite(const XqIOInterface& io, uint64_t ullOffset, uint64_t ullLength) {
  XqJournalSession* pSession = Holding(io);
  if (pSession != nullptr && ullLength > 0) pSession->Add(io, {{ullOffset, ullLength}});
}

XqJournalSession::XqJournalSession(const std::vector<File>& files) try {
  if (files.empty() || files.size() > kMaxSetFiles)
    XqGenerateException("A journal of several files holds 1 to %u of them", kClass, kMaxSetFiles);
  for (const File& f : files) {
    Member m;
    m.pIO = f.pIO;
    m.sName = xqport::FullPath(f.pIO->GetFileName());
    m_files.push_back(std::move(m));
  }
  m_sJournal = XqRollbackJournal::JournalName(m_files[0].sName.c_str());
  NewJournal made;
  bool bPublished = false;
  try {
    std::string sHead(kMagicSet, sizeof kMagicSet);
    PutLE(sHead, m_files.size(), 4);
    for (size_t i = 0; i < m_files.size(); ++i) {
      Member& m = m_files[i];
      m.pIO->Flush();
      m.ullLength = m.pIO->GetFileSize64();
      for (const XqRollbackJournal::Range& r : files[i].ranges)
        if (r.ullOffset > m.ullLength || r.ullLength > m.ullLength - r.ullOffset)
          XqGenerateException("The range of %llu bytes at %llu lies outside \"%s\" (%llu bytes)", kClass,
                              static_cast<unsigned long long>(r.ullLength), static_cast<unsigned long long>(r.ullOffset),
                              m.sName.c_str(), static_cast<unsigned long long>(m.ullLength));
      m.ullLongest = BoundOf(files[i].ullLongest, m.ullLength);
      m.iData = xqport::OpenFile(m.sName.c_str(), xqport::kOpenRead, false);
      if (m.iData < 0) XqGenerateOSException("Could not open \"%s\" -- ", false, kClass, m.sName.c_str());
      xqport::FileStatus status;
      if (xqport::StatFile(m.iData, status)) m.llModifiedNs = status.llModifiedNs;
      PutLE(sHead, m.sName.size(), 4);
      sHead += m.sName;
      PutLE(sHead, m.ullLength, 8);
      PutLE(sHead, m.ullLongest, 8);
      PutStat(sHead, m.iData, m.sName);
      sHead += MakeSamples(*m.pIO, m.ullLength, files[i].ranges);
    }
    PutLE(sHead, Crc(Crc(0, nullptr, 0), sHead.data(), sHead.size()), 4);

    CheckNoJournal(m_files[0].sName, m_sJournal);
    made = MakeNewJournal(m_sJournal);
    m_iJournal = made.iFile;
    m_ullSlot = sHead.size();
    WriteAllAt(m_iJournal, 0, sHead.data(), sHead.size(), m_sJournal);
    m_ullEnd = m_ullSlot + kSlotBytes;
    for (size_t i = 0; i < files.size(); ++i) AddRecords(i, files[i].ranges);
    WriteSlot();
    // The head and the first records, and the journal's name, on disk
    // before the first byte of any file is overwritten.
    PublishJournal(made, m_files[0].sName, m_sJournal, bPublished);
    m_ullForced = m_ullEnd;
    {
      std::lock_guard<std::mutex> lock(SessionGuard());
      for (const Member& m : m_files) Sessions()[m.pIO] = this;
      g_iSessions.fetch_add(1, std::memory_order_release);
    }
  } catch (XqException&) {
    if (bPublished) {
      xqport::RemoveFile(m_sJournal.c_str());  // no file is touched
    } else {
      DropNewJournal(made);
      m_iJournal = -1;
    }
    Finish();
    throw;
  }
}
XQ_CATCH("XqJournalSession()", kClass)

XqJournalSession::~XqJournalSession() {
  if (m_bDone) return;
  try {
    Rollback();
  } catch (XqException&) {
    // The journal stays; the next open of the first file restores them all.
  }
  Finish();
}

size_t XqJournalSession::IndexOf(const XqIOInterface& io) const {
  for (size_t i = 0; i < m_files.size(); ++i)
    if (m_files[i].pIO == &io) return i;
  XqGenerateException("\"%s\" is not one of the files of the rollback journal \"%s\"", kClass, io.GetFileName(),
                      m_sJournal.c_str());
}

void XqJournalSession::AddRecords(size_t uFile, const std::vector<XqRollbackJournal::Range>& ranges) {
  Member& m = m_files[uFile];
  // Bytes past the length at the start need no copy: the length cuts them.
  const std::vector<XqRollbackJournal::Range> more = Uncovered(ranges, m.ullLength, m.covered);
  std::string sRecord;
  std::vector<char> block;
  for (const XqRollbackJournal::Range& r : more) {
    // Each record goes where the last whole one ends, so that one a failed
    // write left unfinished is written over and never counted.
    sRecord.clear();
    PutLE(sRecord, uFile, 4);
    PutLE(sRecord, r.ullOffset, 8);
    PutLE(sRecord, r.ullLength, 8);
    uint32_t ulCrc = Crc(Crc(0, nullptr, 0), sRecord.data(), sRecord.size());
    WriteAllAt(m_iJournal, m_ullEnd, sRecord.data(), sRecord.size(), m_sJournal);
    const uint64_t ullAt = m_ullEnd + sRecord.size();
    for (uint64_t ullDone = 0; ullDone < r.ullLength;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, r.ullLength - ullDone));
      block.resize(n);
      m.pIO->ReadFrom(r.ullOffset + ullDone, block.data(), static_cast<uint32_t>(n), true);
      ulCrc = Crc(ulCrc, block.data(), n);
      WriteAllAt(m_iJournal, ullAt + ullDone, block.data(), n, m_sJournal);
      // A large record goes to the disk while the rest is read, so that
      // the force before the first overwrite waits for little.
      if (n == kChunk) xqport::StartWriteBack(m_iJournal, ullAt + ullDone, n);
      ullDone += n;
    }
    sRecord.clear();
    PutLE(sRecord, ulCrc, 4);
    WriteAllAt(m_iJournal, ullAt + r.ullLength, sRecord.data(), sRecord.size(), m_sJournal);
    m_held.push_back({static_cast<uint32_t>(uFile), r.ullOffset, r.ullLength, ullAt});
    m_ullEnd = ullAt + r.ullLength + 4;
    Cover(m.covered, r.ullOffset, r.ullOffset + r.ullLength);
  }
}

void XqJournalSession::DropBound(size_t uFile) {
  Member& m = m_files[uFile];
  if (m.ullLongest == XqRollbackJournal::kUnknownLength) return;
  std::string sRecord;
  PutLE(sRecord, uFile | kBoundRecord, 4);
  PutLE(sRecord, XqRollbackJournal::kUnknownLength, 8);
  PutLE(sRecord, 0, 8);
  PutLE(sRecord, Crc(Crc(0, nullptr, 0), sRecord.data(), sRecord.size()), 4);
  WriteAllAt(m_iJournal, m_ullEnd, sRecord.data(), sRecord.size(), m_sJournal);
  m_ullEnd += sRecord.size();
  m.ullLongest = XqRollbackJournal::kUnknownLength;
}

void XqJournalSession::WriteSlot() {
  std::string sSlot;
  PutLE(sSlot, m_ullEnd, 8);
  PutLE(sSlot, Crc(Crc(0, nullptr, 0), sSlot.data(), 8), 4);
  WriteAllAt(m_iJournal, m_ullSlot, sSlot.data(), sSlot.size(), m_sJournal);
}

void XqJournalSession::ForceEnd() {
  // The records count once the head says where they end and that is on
  // disk; a journal cut short of that is damaged, not unfinished. Until
  // then a record is no part of the journal for a recovery, and the bytes
  // it holds must not be overwritten: a write that failed here is made
  // again before the next write of any file the journal holds.
  if (m_ullForced == m_ullEnd) return;
  WriteSlot();
  if (!xqport::SyncFile(m_iJournal))
    XqGenerateOSException("Could not force the rollback journal \"%s\" to disk -- ", false, kClass, m_sJournal.c_str());
  m_ullForced = m_ullEnd;
}

void XqJournalSession::Add(const XqIOInterface& io, const std::vector<XqRollbackJournal::Range>& ranges) try {
  if (m_bDone) XqGenerateException("The edit of \"%s\" is already over", kClass, m_files[0].sName.c_str());
  const size_t uFile = IndexOf(io);
  m_files[uFile].pIO->Flush();
  AddRecords(uFile, ranges);
  for (const XqRollbackJournal::Range& r : ranges)
    if (r.ullOffset + r.ullLength > m_files[uFile].ullLongest) DropBound(uFile);
  ForceEnd();
}
XQ_CATCH("Add()", kClass)

void XqJournalSession::StartWriteBack(const XqIOInterface& io, uint64_t ullOffset, uint64_t ullLength) try {
  const Member& m = m_files[IndexOf(io)];
  xqport::StartWriteBack(m.iData, ullOffset, ullLength);
}
XQ_CATCH("StartWriteBack()", kClass)

void XqJournalSession::NoteWritten(const XqIOInterface& io) try {
  Member& m = m_files[IndexOf(io)];
  m.pIO->Flush();
  // Later than the time the edit found, even within one tick of the clock.
  xqport::FileStatus status;
  if (xqport::StatFile(m.iData, status) && status.llModifiedNs <= m.llModifiedNs)
    xqport::SetModifiedTime(m.iData, m.llModifiedNs + 1);
}
XQ_CATCH("NoteWritten()", kClass)

void XqJournalSession::CommitAs(const std::string& sKeepAs) try {
  if (m_bDone) XqGenerateException("The edit of \"%s\" is already over", kClass, m_files[0].sName.c_str());
  if (m_bSpoiled) XqGenerateException("An edit of \"%s\" could not be put back; it is undone whole", kClass,
                                      m_files[0].sName.c_str());
  for (Member& m : m_files) {
    if (m.pIO->IsOpen()) m.pIO->Flush();
    if (!xqport::SyncFile(m.iData))
      XqGenerateOSException("Could not force \"%s\" to disk -- ", false, kClass, m.sName.c_str());
  }
  if (sKeepAs.empty() ? !xqport::RemoveFile(m_sJournal.c_str())
                      : !xqport::RenameFile(m_sJournal.c_str(), sKeepAs.c_str()))
    XqGenerateOSException("Could not remove the rollback journal \"%s\" -- ", false, kClass, m_sJournal.c_str());
  Finish();
  if (!sKeepAs.empty()) xqport::SyncDirectoryOf(m_sJournal.c_str());
}
XQ_CATCH("CommitAs()", kClass)

void XqJournalSession::Rollback() try {
  if (m_bDone) XqGenerateException("The edit of \"%s\" is already over", kClass, m_files[0].sName.c_str());
  std::vector<char> block;
  for (auto it = m_held.rbegin(); it != m_held.rend(); ++it) {
    XqIOInterface& io = *m_files[it->ulFile].pIO;
    for (uint64_t ullDone = 0; ullDone < it->ullLength;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, it->ullLength - ullDone));
      block.resize(n);
      ReadAll(m_iJournal, it->ullAt + ullDone, block.data(), n, m_sJournal);
      io.WriteTo(it->ullOffset + ullDone, block.data(), static_cast<uint32_t>(n));
      ullDone += n;
    }
  }
  for (Member& m : m_files) {
    SetLength(*m.pIO, m.ullLength);
    if (!xqport::SyncFile(m.iData))
      XqGenerateOSException("Could not force \"%s\" to disk -- ", false, kClass, m.sName.c_str());
    xqport::FileStatus status;
    if (xqport::StatFile(m.iData, status) && status.llModifiedNs <= m.llModifiedNs)
      xqport::SetModifiedTime(m.iData, m.llModifiedNs + 1);
  }
  if (!xqport::RemoveFile(m_sJournal.c_str()))
    XqGenerateOSException("Could not remove the rollback journal \"%s\" -- ", false, kClass, m_sJournal.c_str());
  Finish();
}
XQ_CATCH("Rollback()", kClass)

void XqJournalSession::Finish() noexcept {
  if (m_iJournal >= 0) {
    {
      std::lock_guard<std::mutex> lock(SessionGuard());
      bool bRegistered = false;
      for (const Member& m : m_files) {
        auto it = Sessions().find(m.pIO);
        if (it != Sessions().end() && it->second == this) {
          Sessions().erase(it);
          bRegistered = true;
        }
      }
      if (bRegistered) g_iSessions.fetch_sub(1, std::memory_order_release);
    }
    {
      std::lock_guard<std::mutex> lock(ActiveGuard());
      ActiveJournals().erase(m_sJournal);
    }
    xqport::CloseFile(m_iJournal);  // releases the lock
  }
  for (Member& m : m_files) {
    if (m.iData >= 0) xqport::CloseFile(m.iData);
    m.iData = -1;
  }
  m_iJournal = -1;
  m_bDone = true;
}

bool XqRollbackJournal::RunInSession(XqIOInterface& data, const std::vector<Range>& ranges,
                                     const std::function<void()>& edit, uint64_t ullLongest) {
  XqJournalSession* pSession = XqJournalSession::Holding(data);
  if (pSession == nullptr) return false;
  // The batch whose journal the session is, if any: given up, it takes no
  // more edits, and an edit whose put-back fails gives it up.
  std::shared_ptr<BatchState> pBatch = AnyBatch() ? JoinedBatch(&data) : nullptr;
  if (pBatch != nullptr && pBatch->pSession.get() != pSession) pBatch = nullptr;
  if (pSession->IsSpoiled() || (pBatch != nullptr && pBatch->bAbandoned)) {
    const std::string sWhy = pBatch != nullptr && !pBatch->sWhy.empty() ? pBatch->sWhy : pSession->SpoiledWhy();
    RefuseGivenUp(xqport::FullPath(data.GetFileName()), sWhy);
  }
  data.Flush();
  const uint64_t ullLength = data.GetFileSize64();
  // An edit that can make the file longer than the bound the session keeps
  // leaves it without one, on disk with its ranges.
  const size_t uFile = pSession->IndexOf(data);
  if (BoundOf(ullLongest, ullLength) > pSession->m_files[uFile].ullLongest) pSession->DropBound(uFile);
  pSession->Add(data, ranges);
  // The edit alone is put back from memory when it fails; the session goes on.
  std::vector<std::string> saved;
  saved.reserve(ranges.size());
  for (const Range& r : ranges) {
    std::string s(static_cast<size_t>(r.ullLength), '\0');
    if (!s.empty()) data.ReadFrom(r.ullOffset, s.data(), static_cast<uint32_t>(s.size()), true);
    saved.push_back(std::move(s));
  }
  try {
    edit();
  } catch (XqException& e) {
    try {
      for (size_t i = 0; i < ranges.size(); ++i)
        if (!saved[i].empty())
          data.WriteTo(ranges[i].ullOffset, saved[i].data(), static_cast<uint32_t>(saved[i].size()));
      SetLength(data, ullLength);
      pSession->NoteWritten(data);
    } catch (XqException& back) {
      pSession->MarkSpoiled(PutBackFailed(e, back));
      if (pBatch != nullptr) {
        pBatch->bAbandoned = true;
        if (pBatch->sWhy.empty()) pBatch->sWhy = pSession->SpoiledWhy();
      }
    }
    throw;
  }
  pSession->NoteWritten(data);
  return true;
}
