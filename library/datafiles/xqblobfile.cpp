#include "xqblobfile.h"

#include "xqjournal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "port/xqport.h"
#include "xqbytes.h"
#include "xqfilename.h"
#include "xqfilerecord.h"
#include "xqjournal.h"
#include "xqstream.h"

namespace {

constexpr const char* kClass = "XqBlobFile";
constexpr const char* kDescriptorClass = "XqBlobDescriptor";
constexpr const char* kBlobExtension = ".xqb";
// Read, write and create: a missing blob file is made whatever was asked.
constexpr int32_t kCreateFlags = 11;
constexpr int64_t kHeaderSize = 4;
constexpr int64_t kTableHeadSize = 12;
constexpr int64_t kDescriptorSize = 16;
constexpr int64_t kLargestOffset = std::numeric_limits<int32_t>::max();

[[noreturn]] void ListError() {
  XqGenerateException("Attempt to link allocated XqBlobDescriptor into XqBlobFile free/unused list.", kDescriptorClass);
}

[[noreturn]] void NoOffsetError() { XqGenerateException("Cannot find offset following memory blob.", kDescriptorClass); }

// A table written with its checksums says so in the header word's top bit
// (offsets stay below 2 GB); the forms before them have it clear.
constexpr uint32_t kCheckedForm = 0x80000000u;
// Two CRC-32 words after the descriptors: where blobs lie and how long they
// are (all but the counts of blobs in use), and everything.
constexpr int64_t kTrailerSize = 8;

// The length of a table as written now, checksums included.
int64_t TableLength(int64_t llCount) { return kTableHeadSize + kDescriptorSize * llCount + kTrailerSize; }
int64_t UncheckedTableLength(int64_t llCount) { return kTableHeadSize + kDescriptorSize * llCount; }

uint32_t Crc(uint32_t ulCrc, const void* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(ulCrc, static_cast<const Bytef*>(p), n));
}

// The checksums of a table (its head and descriptors, as in the file) and
// of the header word that points to it: the layout's leaves out the counts
// of the blobs in use, so that a changed count is told from a changed place
// or length. CRC-32 is linear over equal lengths, so the checksums of the
// table alone (its body) are kept as rows change (TableCrcs below), and the
// header word joins them last.

// A row as the layout's checksum reads it: an in-use descriptor's count as 0.
void LayoutRow(const char* pRow, char* pOut) {
  std::memcpy(pOut, pRow, static_cast<size_t>(kDescriptorSize));
  if (static_cast<int32_t>(xqbytes::GetU32(pRow + 8)) >= 0) std::memset(pOut, 0, 4);
}

// Both checksums of a body, from nothing: the layout's through a small
// buffer of rows at a time, never a copy of the table.
void BodyCrcs(const char* p, size_t n, uint32_t& ulLayout, uint32_t& ulAll) {
  ulAll = Crc(0, p, n);
  const size_t uHead = std::min(n, static_cast<size_t>(kTableHeadSize));
  ulLayout = Crc(0, p, uHead);
  char rows[64 * kDescriptorSize];
  for (size_t at = uHead; at < n;) {
    size_t uFill = 0;
    for (; at + kDescriptorSize <= n && uFill < sizeof rows; at += kDescriptorSize, uFill += kDescriptorSize)
      LayoutRow(p + at, rows + uFill);
    if (uFill == 0) {
      ulLayout = Crc(ulLayout, p + at, n - at);  // a partial row: none in a table
      break;
    }
    ulLayout = Crc(ulLayout, rows, uFill);
  }
}

// What a change of k bytes (their old XOR new, d) ending m bytes before the
// end of a body adds to its CRC-32 (by XOR).
uint32_t ChangeCrc(const char* d, size_t k, uint64_t m) {
  static const char zeros[kDescriptorSize] = {};
  uint32_t ul = Crc(0, d, k) ^ Crc(0, zeros, k);
  if (m > 0) ul = static_cast<uint32_t>(crc32_combine_op(ul, 0, crc32_combine_gen64(static_cast<z_off64_t>(m))));
  return ul;
}

// The checksums with the header word first.
void WithHeader(uint32_t ulHeaderWord, size_t n, uint32_t& ulLayout, uint32_t& ulAll) {
  char header[4];
  xqbytes::PutU32(header, ulHeaderWord);
  const uint32_t ulHeader = Crc(0, header, sizeof header);
  ulAll = static_cast<uint32_t>(crc32_combine64(ulHeader, ulAll, static_cast<z_off64_t>(n)));
  ulLayout = static_cast<uint32_t>(crc32_combine64(ulHeader, ulLayout, static_cast<z_off64_t>(n)));
}

}  // namespace

// ---- XqBlobDescriptor -------------------------------------------------------------

XqBlobDescriptor::XqBlobDescriptor(int32_t lNext, int32_t lDiskOffset, int32_t lLength, int32_t lDiskSize)
    : m_lCountOrNext(lNext), m_lDiskOffset(lDiskOffset), m_lLength(lLength), m_lDiskSize(lDiskSize) {}

XqBlobDescriptor::~XqBlobDescriptor() { DeleteHeldBlob(); }

void XqBlobDescriptor::DeleteHeldBlob() {
  delete m_pHeld;
  m_pHeld = nullptr;
}

void XqBlobDescriptor::SetUnused() {
  DeleteHeldBlob();
  m_bCountUnsure = false;
  m_lCountOrNext = m_lDiskOffset = m_lLength = m_lDiskSize = -1;
}

void XqBlobDescriptor::Read(XqInputStreamInterface& in) try {
  DeleteHeldBlob();
  m_lCountOrNext = in.ReadLong();
  m_lDiskOffset = in.ReadLong();
  m_lLength = in.ReadLong();
  m_lDiskSize = in.ReadLong();
}
XQ_CATCH("Read()", kDescriptorClass)

void XqBlobDescriptor::Write(XqOutputStreamInterface& out) const try {
  if (IsInMemory()) XqGenerateException("Memory blobs must be allocated disk space before they can be saved", kDescriptorClass);
  out.WriteLong(m_lCountOrNext);
  out.WriteLong(m_lDiskOffset);
  out.WriteLong(m_lLength);
  out.WriteLong(m_lDiskSize);
}
XQ_CATCH("Write()", kDescriptorClass)

// ---- XqBlobFile: life ---------------------------------------------------------------

XqBlobFile::XqBlobFile(const char* sFileName, int32_t lOpenFlags) try {
  Init();
  Open(sFileName, lOpenFlags);
}
XQ_CATCH("Constructor", kClass)

XqBlobFile::~XqBlobFile() {
  try {
    Close();
  } catch (...) {
    // Its owner's Close reports what the store's close met.
  }
}

void XqBlobFile::Init() {
  m_bDelayedFree = false;
  m_bDoubted = false;
  m_bEmptyStore = false;
  m_bModified = false;
  m_bDiskDirty = false;
  m_bFreesPending = false;
  m_lTableOffset = 4;
  m_lFreeHead = -1;
  m_lUnusedHead = -1;
}

void XqBlobFile::ClearDescriptors() {
  m_table.DeleteRange(m_table.begin(), m_table.end());
  m_lFreeHead = -1;
  m_lUnusedHead = -1;
}

void XqBlobFile::Open(const char* sFileName, int32_t lOpenFlags) try {
  Close();
  ClearDescriptors();
  Init();
  m_llCommittedStart = m_llCommittedEnd = 0;
  m_llCommittedTrailer = -1;
  m_freedCommitted.clear();
  ++m_ulGeneration;
  m_renumbered.clear();
  m_placed.clear();
  m_bEverJournaled = m_bLost = m_bOwnCheckpoint = false;
  m_bNamesChecked = false;
  m_lost.clear();
  if (sFileName == nullptr) XqGenerateException("Null pointer to filename", kClass);

  XqFileName name(sFileName);
  name.SetExtension(kBlobExtension);
  name.ConvertToAbsolutePath();
  const std::string sPath(name.GetFullPath());
  // A close of a store used alone that was killed left its own journal.
  if (XqIOInterface::Exists(XqRollbackJournal::JournalName(sPath.c_str()).c_str()))
    XqRollbackJournal::Recover(sPath.c_str());
  m_sAbsent.clear();
  const bool bWritable = (lOpenFlags & XqIOInterface::kWrite) != 0;
  if (!xqport::NameTaken(sPath.c_str())) {
    // A read-only open makes no file: the store is looked for again when
    // the object refreshes.
    if (!bWritable) {
      m_sAbsent = sPath;
      m_bDoubted = m_bEmptyStore = true;  // records may name blobs it lost
      return;
    }
    // Made as private as the table, from its making: it holds the notes.
    xqport::ScopedFile made(xqport::CreateCompanionFile(sPath.c_str(), sFileName));
    if (made.Get() < 0 && xqport::LastError() != EEXIST) XqIOInterface::ThrowOpenError(sPath.c_str(), "creating");
    if (made.Get() >= 0) {
      made.Close();
      m_file.Open(sPath.c_str(), (kCreateFlags & ~XqIOInterface::kCreate) | XqIOInterface::kNoFollow);
      NoteSeen();
      // No number is given out before the records are counted: a table
      // copied without its store names blobs this one does not hold.
      m_bDoubted = m_bEmptyStore = true;
      return;
    }
  }
  // Every write of the store is positioned: appending mode would send them
  // all to the end of the file. A store the table already has behind a link
  // its own people put there (another disk) is reached through it; any
  // other link at the name is not written through.
  int32_t lFlags = lOpenFlags & ~(XqIOInterface::kAppend | XqIOInterface::kCreate);
  if (bWritable && !xqport::MayFollowLinkAt(sPath.c_str(), sFileName)) lFlags |= XqIOInterface::kNoFollow;
  OpenFound(sPath, lFlags);
}
XQ_CATCH("Open()", kClass)

void XqBlobFile::OpenFound(const std::string& sPath, int32_t lFlags) {
  m_file.Open(sPath.c_str(), lFlags);
  m_sAbsent.clear();
  // What was known of a store not found goes: the file found decides.
  m_bDoubted = m_bEmptyStore = m_bNamesChecked = false;
  m_lost.clear();
  try {
    ReadTableSettled();
  } catch (...) {
    // A refused file is left closed, with nothing of it held.
    ClearDescriptors();
    Init();
    m_file.Close();
    throw;
  }
}

void XqBlobFile::Damaged(const char* sWhat) const {
  XqGenerateFileException("The blob file \"%s\" is damaged: %s", kClass, m_file.GetFileName(), m_file.GetFileName(),
                          sWhat);
}

// Reads the table as the file is now. Readers take no lock of the store: an
// edit of another process that wrote between the look at the size and the
// reading (a table past the old end, the header switched to it) shows as a
// changed file, and the table is read again; a file that stays as it was
// and does not check is damaged.
void XqBlobFile::ReadTableSettled() {
  for (int iTry = 0;; ++iTry) {
    // The identity first: a write after it shows as a change below.
    NoteSeen();
    const xqport::FileIdentity before = m_seen;
    m_file.Seek(0, 2);  // nothing read before another store's writes is used again
    const int64_t llSize = static_cast<int64_t>(m_file.GetFileSize64());
    if (llSize <= 0) {
      // Empty: new, or cut, or emptied; the records decide.
      m_bDoubted = m_bEmptyStore = true;
      return;
    }
    try {
      ReadTable(llSize);
      // A table that does not agree with its checksums may be one that
      // another process's edit overwrote while it was read.
      xqport::FileIdentity now;
      if (!m_bDoubted || iTry >= 50 || (xqport::StatPath(m_file.GetFileName(), now) && now == before)) return;
      ClearDescriptors();
      const bool bDelayed = m_bDelayedFree;
      Init();
      m_bDelayedFree = bDelayed;
      continue;
    } catch (XqException&) {
      ClearDescriptors();
      const bool bDelayed = m_bDelayedFree;
      Init();
      m_bDelayedFree = bDelayed;
      xqport::FileIdentity now;
      if (iTry >= 50 || !xqport::StatPath(m_file.GetFileName(), now) || now == before) throw;
    }
  }
}

// Reads the table and checks everything that later indexes or sizes by it.
void XqBlobFile::ReadTable(int64_t llSize) {
  char sWhat[160];
  if (llSize < kHeaderSize) Damaged("it is shorter than its header word");
  m_file.Seek(0, 0);
  const uint32_t ulWord = static_cast<uint32_t>(m_file.ReadLong());
  // A file that never received its first table: writing blobs began but the
  // process stopped before the header was written. It holds no blob yet; or
  // the word was damaged, and records name blobs the store no longer knows:
  // the records decide before the store gives out a number.
  if (ulWord == 0) {
    m_bDoubted = true;
    return;
  }
  const bool bMarked = (ulWord & kCheckedForm) != 0;
  const int32_t lHeader = static_cast<int32_t>(ulWord & ~kCheckedForm);
  if (lHeader < kHeaderSize || lHeader + kTableHeadSize > llSize) {
    std::snprintf(sWhat, sizeof sWhat, "its table offset %ld lies outside the file", static_cast<long>(lHeader));
    Damaged(sWhat);
  }
  // One pass from the table on: the head, the descriptors, the checksums.
  m_file.Seek(lHeader, 0);
  std::vector<char> table(static_cast<size_t>(kTableHeadSize));
  m_file.Read(table.data(), static_cast<uint32_t>(kTableHeadSize), true);
  const int32_t lFreeHead = static_cast<int32_t>(xqbytes::GetU32(table.data()));
  const int32_t lUnusedHead = static_cast<int32_t>(xqbytes::GetU32(table.data() + 4));
  const int32_t lCount = std::max<int32_t>(static_cast<int32_t>(xqbytes::GetU32(table.data() + 8)), 0);
  if (lHeader + (bMarked ? TableLength(lCount) : UncheckedTableLength(lCount)) > llSize) {
    std::snprintf(sWhat, sizeof sWhat, "its %ld descriptors do not fit in the file", static_cast<long>(lCount));
    Damaged(sWhat);
  }
  table.resize(static_cast<size_t>(UncheckedTableLength(lCount)));
  if (lCount > 0)
    m_file.Read(table.data() + kTableHeadSize, static_cast<uint32_t>(table.size() - kTableHeadSize), true);
  // The checksums: a table whose layout differs from them is refused (a
  // blob read from the wrong place, or cut, is another record's note); one
  // whose counts alone differ is settled from the records. A table without
  // them (an older form, or its mark lost) is settled from the records too,
  // and gets them at its next write.
  bool bChecked = false;
  bool bCountsDiffer = false;
  if (lHeader + TableLength(lCount) <= llSize) {
    char trailer[kTrailerSize];
    m_file.Read(trailer, sizeof trailer, true);
    uint32_t ulLayout = 0, ulAll = 0;
    BodyCrcs(table.data(), table.size(), ulLayout, ulAll);
    // Kept for the next write, which then checksums only what changed.
    m_ulLastLayout = ulLayout;
    m_ulLastAll = ulAll;
    WithHeader(static_cast<uint32_t>(lHeader) | kCheckedForm, table.size(), ulLayout, ulAll);
    m_lastImage = table;
    m_bLastImage = true;
    bChecked = xqbytes::GetU32(trailer) == ulLayout;
    bCountsDiffer = bChecked && xqbytes::GetU32(trailer + 4) != ulAll;
  }
  if (bMarked && !bChecked) Damaged("its table does not match its checksum");
  m_bDoubted = !bChecked || bCountsDiffer;
  m_table.reserve(static_cast<size_t>(lCount));
  for (int32_t i = 0; i < lCount; ++i) {
    const char* p = table.data() + kTableHeadSize + kDescriptorSize * i;
    std::unique_ptr<XqBlobDescriptor> d(new XqBlobDescriptor(
        static_cast<int32_t>(xqbytes::GetU32(p)), static_cast<int32_t>(xqbytes::GetU32(p + 4)),
        static_cast<int32_t>(xqbytes::GetU32(p + 8)), static_cast<int32_t>(xqbytes::GetU32(p + 12))));
    m_table.push_back(d.release());
  }
  // A count that differs from its checksum frees nothing until the records
  // are counted; an older form's counts are taken as before.
  if (bCountsDiffer)
    for (XqBlobDescriptor* p : m_table)
      if (p->IsInUse()) p->m_bCountUnsure = true;
  m_llCommittedTrailer = bChecked ? lHeader + UncheckedTableLength(lCount) : -1;

  // Every area inside the data area, none overlapping another.
  std::vector<std::pair<int64_t, int64_t>> areas;
  for (int32_t lId = 1; lId <= lCount; ++lId) {
    const XqBlobDescriptor& d = Desc(lId);
    const bool bArea = d.IsInUse() || d.IsFreeSpace();
    if (!bArea) continue;
    const bool bBad = d.m_lDiskOffset < kHeaderSize || d.m_lDiskSize <= 0 || d.End() > lHeader ||
                      (d.IsInUse() && d.m_lDiskSize < d.m_lLength);
    if (bBad) {
      std::snprintf(sWhat, sizeof sWhat, "descriptor %ld has the area %ld + %ld for %ld bytes", static_cast<long>(lId),
                    static_cast<long>(d.m_lDiskOffset), static_cast<long>(d.m_lDiskSize),
                    static_cast<long>(d.m_lLength));
      Damaged(sWhat);
    }
    areas.emplace_back(d.m_lDiskOffset, d.End());
    // Below 0 a count is damaged; at 0 the blob waits to be freed, unless a
    // byte of its count changed: the records decide before it goes.
    if (d.IsInUse() && d.m_lCountOrNext < 1) Desc(lId).m_bCountUnsure = true;
  }
  std::sort(areas.begin(), areas.end());
  int64_t llDataEnd = kHeaderSize;
  for (const auto& area : areas) {
    if (area.first < llDataEnd) Damaged("two of its areas overlap");
    llDataEnd = area.second;
  }

  // Both lists: members of the right kind, ascending, within the table,
  // finite. Any end mark below 1 is taken as -1.
  auto checkList = [&](int32_t lHead, bool bFree, const char* sList) {
    int64_t llLast = -1;
    int32_t lSteps = 0;
    if (lHead < 1) return int32_t{-1};
    for (int32_t lId = lHead;;) {
      const bool bKind = lId >= 1 && lId <= lCount && (bFree ? Desc(lId).IsFreeSpace() : Desc(lId).IsUnused());
      const int64_t llKey = bKind ? (bFree ? Desc(lId).m_lDiskOffset : lId) : 0;
      if (!bKind || llKey <= llLast || ++lSteps > lCount) {
        std::snprintf(sWhat, sizeof sWhat, "its %s list is broken at %ld", sList, static_cast<long>(lId));
        Damaged(sWhat);
      }
      llLast = llKey;
      XqBlobDescriptor& d = Desc(lId);
      if (d.m_lCountOrNext < 1) {
        d.m_lCountOrNext = -1;
        return lHead;
      }
      lId = d.m_lCountOrNext;
    }
  };
  const int32_t lFreeList = checkList(lFreeHead, true, "free-space");
  const int32_t lUnusedList = checkList(lUnusedHead, false, "unused");

  m_lFreeHead = lFreeList;
  m_lUnusedHead = lUnusedList;
  m_lTableOffset = lHeader;
  m_llCommittedStart = lHeader;
  m_llCommittedEnd = lHeader + (bChecked ? TableLength(lCount) : UncheckedTableLength(lCount));

  // A checkpoint's table lies past the end of the data area; the space in
  // between holds nothing and goes, as does free space that then reaches the
  // table.
  bool bMended = false;
  if (llDataEnd < m_lTableOffset) {
    m_lTableOffset = static_cast<int32_t>(llDataEnd);
    bMended = true;
  }
  for (int32_t lGuard = 0; m_lFreeHead != -1 && lGuard <= lCount; ++lGuard) {
    int32_t lLast = m_lFreeHead;
    while (Desc(lLast).m_lCountOrNext != -1) lLast = Desc(lLast).m_lCountOrNext;
    if (Desc(lLast).End() < m_lTableOffset) break;
    AdjustLastFreeSpaceDescriptor(lLast);
    bMended = true;
  }
  // Mended in memory only: the file stays as it is (another object may be
  // reading it) until an edit publishes, or a store used alone closes.
  if (bMended && (m_file.GetFlags() & XqIOInterface::kWrite)) m_bModified = true;
}

void XqBlobFile::Close() try {
  m_sAbsent.clear();
  if (!m_file.IsOpen()) {
    ClearDescriptors();
    m_placed.clear();
    return;
  }
  // Taken first: the messages name the file after it is closed.
  const std::string sName(m_file.GetFileName());
  const bool bWritable = (m_file.GetFlags() & XqIOInterface::kWrite) != 0;
  ClearDelayedFree();
  auto closeAll = [&] {
    ClearDescriptors();
    Init();
    m_renumbered.clear();
    m_placed.clear();
    m_file.Close();
  };
  if (!bWritable || !NeedsWriting()) {
    closeAll();
    return;
  }
  // Another store of the file wrote it since this one last did: its table
  // stands, and changes of this store's own cannot join it.
  if (ChangedOnDisk()) {
    const bool bOwn = m_bDiskDirty;
    closeAll();
    if (bOwn)
      XqGenerateFileException("The blob file \"%s\" was changed by another user while this object had changes of its "
                              "own in it; they were not written",
                              kClass, sName.c_str(), sName.c_str());
    return;
  }
  // The edits of a data file write its store inside their journal: what is
  // left now was never part of an edit, and is not written without one.
  if (m_bEverJournaled) {
    const bool bOwn = m_bDiskDirty;
    closeAll();
    if (bOwn)
      XqGenerateFileException("The blob file \"%s\" holds changes that no edit of its data file wrote; they were not "
                              "written",
                              kClass, sName.c_str(), sName.c_str());
    return;
  }
  try {
    if (!m_bDelayedFree) FreeAbandonedBlobs();
    XqIOInterface& io = m_file;
    io.Flush();
    const uint64_t ullHeader = std::min<uint64_t>(io.GetFileSize64(), 4);
    std::vector<XqRollbackJournal::Range> header;
    if (ullHeader > 0) header.push_back({0, ullHeader});
    if (Journaled()) {
      WriteInPlace();
    } else {
      XqJournalSession session(std::vector<XqJournalSession::File>{{&io, header}});
      WriteInPlace();
      session.NoteWritten(io);
      session.Commit();
    }
  } catch (...) {
    closeAll();
    throw;
  }
  closeAll();
}
XQ_CATCH("Close()", kClass)

void XqBlobFile::Abandon() noexcept {
  ClearDescriptors();
  Init();
  try {
    if (m_file.IsOpen()) m_file.Close();
  } catch (...) {
  }
}

void XqBlobFile::Flush() try {
  // Only changes that no edit wrote: what an edit published is on disk, and
  // blobs held in memory or a table mended in memory need nothing there.
  if (m_bDiskDirty && m_file.IsOpen()) Checkpoint(0);
}
XQ_CATCH("Flush()", kClass)

bool XqBlobFile::ChangedOnDisk() {
  xqport::FileIdentity now;
  return !xqport::StatPath(m_file.GetFileName(), now) || !(now == m_seen);
}

void XqBlobFile::NoteSeen() {
  if (!m_file.IsOpen()) return;
  m_file.Flush();
  if (!xqport::StatPath(m_file.GetFileName(), m_seen)) m_seen = xqport::FileIdentity{};
}

bool XqBlobFile::Journaled() const {
  return m_file.IsOpen() && XqJournalSession::Holding(m_file) != nullptr;
}

bool XqBlobFile::NeedsWriting() {
  if (m_bDiskDirty || m_bFreesPending) return true;
  // A table mended in memory at open is no change of this store's own: the
  // file may be another object's to write meanwhile.
  if (!m_bModified || !m_bOwnCheckpoint) return false;
  // A checkpoint's table past the end of the data area, or bytes after the
  // table: the table goes to its proper place.
  const int64_t llEnd = m_lTableOffset + TableLength(GetNumberOfDescriptors());
  return m_llCommittedStart != m_lTableOffset || FileEnd() > llEnd;
}

void XqBlobFile::WriteInPlace() {
  // Rows of blobs held in memory go as unused ones: their bytes are not in
  // the file, and their numbers are checked again at the next edit.
  const int64_t llLength = WriteTableAt(m_lTableOffset, true);
  const int64_t llEnd = m_lTableOffset + llLength;
  if (llEnd > kLargestOffset) XqGenerateException("The blob file \"%s\" cannot grow past 2 GB", kClass, m_file.GetFileName());
  WriteHeader(m_lTableOffset);
  const int64_t llFileEnd = FileEnd();
  if (llFileEnd > llEnd) {
    XqJournalSession::BeforeWrite(m_file, static_cast<uint64_t>(llEnd), static_cast<uint64_t>(llFileEnd - llEnd));
    m_file.Truncate(static_cast<uint32_t>(llFileEnd - llEnd));
  }
  m_file.Flush();
  RetireCommittedTable(m_lTableOffset, llEnd);
  CommitAt(m_lTableOffset, llEnd);
  m_bDiskDirty = m_bFreesPending = false;
  bool bHeld = false;
  for (const XqBlobDescriptor* p : m_table) bHeld = bHeld || p->IsInMemory();
  m_bModified = bHeld;
  NoteSeen();
}

void XqBlobFile::Publish() try {
  if (!m_file.IsOpen() || (m_file.GetFlags() & XqIOInterface::kWrite) == 0) return;
  if (XqJournalSession* pSession = XqJournalSession::Holding(m_file)) {
    m_bEverJournaled = true;
    if (m_bLost)
      XqGenerateFileException("An earlier write to the blob file \"%s\" failed; the batch of edits is undone when "
                              "its write lock goes",
                              kClass, m_file.GetFileName(), m_file.GetFileName());
    // Blobs whose last reference went while no edit of this store was
    // delaying frees (the end of a transaction, in any process) go now; a
    // count the file gave goes only by the records (SettleCounts).
    if (!m_bDelayedFree)
      for (int32_t lId = 1; lId <= GetNumberOfDescriptors(); ++lId) {
        const XqBlobDescriptor& d = Desc(lId);
        if (d.IsInUse() && !d.IsInMemory() && d.m_lCountOrNext < 1 && !d.m_bCountUnsure) FreeDescriptor(lId);
      }
    if (m_bDiskDirty || m_bFreesPending) {
      // Readers open the store without the data file's lock: the table the
      // header points to stays whole at every moment, so the new one goes
      // to the end of the data area when that spares the valid one, past
      // the end of the file otherwise. Nothing is forced: the journal's
      // removal commits.
      const int64_t llLength = TableLength(GetNumberOfDescriptors());
      if (TouchesCommitted(m_lTableOffset, m_lTableOffset + llLength)) {
        Checkpoint(0);
      } else {
        if (m_lTableOffset + llLength > kLargestOffset)
          XqGenerateException("The blob file \"%s\" cannot grow past 2 GB", kClass, m_file.GetFileName());
        try {
          WriteTableAt(m_lTableOffset, true);
          WriteHeader(m_lTableOffset);
          RetireCommittedTable(m_lTableOffset, m_lTableOffset + llLength);
        } catch (XqException&) {
          AddCommittedArea(m_lTableOffset, m_lTableOffset + llLength);
          throw;
        }
        CommitAt(m_lTableOffset, m_lTableOffset + llLength);
      }
      m_bDiskDirty = m_bFreesPending = false;
      pSession->NoteWritten(m_file);
      NoteSeen();
    }
    for (const auto& placed : m_placed) ForgetRenumbering(placed.first);
    m_placed.clear();
    return;
  }
  if (m_bDiskDirty) {
    Checkpoint(0);
    m_bDiskDirty = false;
  }
  NoteSeen();
}
XQ_CATCH("Publish()", kClass)

void XqBlobFile::Refresh(bool bDropOwnChanges) try {
  if (!m_file.IsOpen()) {
    // A store made since a read-only open found none.
    if (!m_sAbsent.empty() && xqport::NameTaken(m_sAbsent.c_str())) OpenFound(std::string(m_sAbsent), XqIOInterface::kRead);
    return;
  }
  m_file.Flush();
  if (m_bLost) {
    if (Journaled())
      XqGenerateFileException("An earlier write to the blob file \"%s\" failed; the batch of edits is undone when "
                              "its write lock goes",
                              kClass, m_file.GetFileName(), m_file.GetFileName());
    m_bLost = false;
    bDropOwnChanges = true;
  }
  if (!bDropOwnChanges && !ChangedOnDisk()) return;
  if (m_bDiskDirty && !bDropOwnChanges)
    XqGenerateFileException("The blob file \"%s\" was changed by another user while this object had changes of its "
                            "own in it; open the data file again",
                            kClass, m_file.GetFileName(), m_file.GetFileName());
  // Blobs held in memory stay with this store; everything else is read
  // again as the other store left it.
  std::vector<std::pair<int32_t, XqBlob*>> held;
  for (int32_t lId = 1; lId <= GetNumberOfDescriptors(); ++lId) {
    XqBlobDescriptor& d = Desc(lId);
    if (!d.IsInMemory()) continue;
    held.emplace_back(lId, d.m_pHeld);
    d.m_pHeld = nullptr;
  }
  // Blobs that an undone edit had written are held again under their numbers.
  if (bDropOwnChanges) {
    for (auto& placed : m_placed) held.emplace_back(placed.first, placed.second.release());
  }
  m_placed.clear();
  try {
    ClearDescriptors();
    const bool bDelayed = m_bDelayedFree;
    Init();
    m_bDelayedFree = bDelayed;
    m_llCommittedStart = m_llCommittedEnd = 0;
    m_llCommittedTrailer = -1;
    m_freedCommitted.clear();
    ++m_ulGeneration;
    ReadTableSettled();
    // A table in doubt is counted against the records again before it
    // gives out a number; one with its checksums was written by a store
    // that knew of no lost blob.
    m_lost.clear();
    if (m_bDoubted) m_bNamesChecked = false;
  } catch (...) {
    for (auto& entry : held) delete entry.second;
    ClearDescriptors();
    Init();
    // Nothing is known of the file now: the next refresh reads it again,
    // and no number goes out before the records are counted.
    m_seen = xqport::FileIdentity{};
    m_bDoubted = true;
    m_bNamesChecked = false;
    m_lost.clear();
    throw;
  }
  // Numbers the table on disk leaves free are kept; the rest take free
  // numbers of that table once every kept one is placed.
  std::vector<std::pair<int32_t, XqBlob*>> moving;
  try {
    for (auto& entry : held) {
      if (!PlaceHeld(entry.first, entry.second)) moving.push_back(entry);
      entry.second = nullptr;
    }
    for (auto& entry : moving) HoldUnderNewNumber(entry);
  } catch (...) {
    for (auto& entry : held) delete entry.second;
    for (auto& entry : moving) delete entry.second;
    throw;
  }
  // The identity stays the one ReadTableSettled took before it read: taken
  // again now, a table another process published meanwhile (its edit lock
  // does not keep a reader out) would pass for the one read.
  if (!held.empty()) m_bModified = true;
}
XQ_CATCH("Refresh()", kClass)

void XqBlobFile::ForgetRenumbering(int32_t lId) {
  for (auto it = m_renumbered.begin(); it != m_renumbered.end();)
    it = it->second == lId ? m_renumbered.erase(it) : std::next(it);
}

bool XqBlobFile::PlaceHeld(int32_t lId, XqBlob*& pBlob) {
  // Descriptors up to the number, the new ones unused.
  while (GetNumberOfDescriptors() < lId) {
    m_table.push_back(new XqBlobDescriptor(-1, -1, -1, -1));
    if (GetNumberOfDescriptors() < lId) {
      const int32_t lNew = GetNumberOfDescriptors();
      int32_t lPrevious = -1, lNext = -1;
      FindUnusedDescriptorInsertionPoint(lNew, lPrevious, lNext);
      Desc(lNew).m_lCountOrNext = lNext;
      if (lPrevious > 0)
        Desc(lPrevious).m_lCountOrNext = lNew;
      else
        m_lUnusedHead = lNew;
    } else {
      Desc(lId).m_lCountOrNext = -1;
      break;
    }
  }
  XqBlobDescriptor& d = Desc(lId);
  if (!d.IsUnused()) return false;  // another store's blob now
  std::unique_ptr<XqBlob> owned(pBlob);
  pBlob = nullptr;
  // Out of the unused list, if it is in it.
  int32_t lPrevious = -1;
  for (int32_t lCurrent = m_lUnusedHead, lSteps = 0; lCurrent > 0 && lSteps <= GetNumberOfDescriptors(); ++lSteps) {
    if (lCurrent == lId) {
      const int32_t lNext = d.m_lCountOrNext < 1 ? -1 : d.m_lCountOrNext;
      if (lPrevious > 0)
        Desc(lPrevious).m_lCountOrNext = lNext;
      else
        m_lUnusedHead = lNext;
      break;
    }
    lPrevious = lCurrent;
    lCurrent = Desc(lCurrent).m_lCountOrNext;
  }
  d.m_lCountOrNext = 0;
  d.m_lDiskOffset = -1;
  d.m_lLength = static_cast<int32_t>(owned->GetSize());
  d.m_lDiskSize = -1;
  d.m_pHeld = owned.release();
  return true;
}

// ---- Writing the table ------------------------------------------------------------------

void XqBlobFile::WriteBytes(int64_t llOffset, const void* pData, uint32_t ulCount) {
  if (llOffset < 0 || llOffset + ulCount > kLargestOffset)
    XqGenerateException("The blob file \"%s\" cannot grow past 2 GB", kClass, m_file.GetFileName());
  // One edit's journal may hold this file with its data file's.
  XqJournalSession::BeforeWrite(m_file, static_cast<uint64_t>(llOffset), ulCount);
  ++m_ulChanges;
  m_bEmptyStore = false;
  m_file.WriteTo(static_cast<uint64_t>(llOffset), pData, ulCount);
  NoteSeen();  // this store's own change
}

void XqBlobFile::WriteHeader(int32_t lTableOffset) {
  char bytes[4];
  xqbytes::PutU32(bytes, static_cast<uint32_t>(lTableOffset) | (WritesUnchecked() ? 0u : kCheckedForm));
  WriteBytes(0, bytes, sizeof bytes);
}

// The table the header pointed to until now no longer checks: a header word
// changed to point at it again (one byte may do) is refused, never read as a
// table whose counts and numbers are out of date. Bytes of the new table,
// or past the file's end, are left alone.
void XqBlobFile::RetireCommittedTable(int64_t llNewStart, int64_t llNewEnd) {
  const int64_t llAt = m_llCommittedTrailer;
  if (llAt < 0 || (llAt < llNewEnd && llAt + kTrailerSize > llNewStart) || llAt + kTrailerSize > FileEnd()) return;
  const char zeros[kTrailerSize] = {};
  WriteBytes(llAt, zeros, sizeof zeros);
}

// Everything written so far reaches the disk before anything written later
// (inside an edit's journal, which forces the files once as it commits, the
// order of the writes is all that other readers need).
void XqBlobFile::Sync() {
  m_file.Flush();
  if (Journaled()) return;
  if (!xqport::SyncPath(m_file.GetFileName()))
    XqGenerateOSException("Could not force the blob file \"%s\" to disk -- ", false, kClass, m_file.GetFileName());
}

int64_t XqBlobFile::FileEnd() {
  m_file.Flush();
  return static_cast<int64_t>(m_file.GetFileSize64());
}

// The table as one block at llOffset. A checkpoint's table describes blobs
// still held in memory as unused (their bytes are not in the file), leaves
// out unused descriptors at its end and links its unused list afresh.
int64_t XqBlobFile::WriteTableAt(int64_t llOffset, bool bCheckpoint) {
  // Built in a buffer the store keeps from write to write.
  std::vector<char>& image = m_image;
  image.resize(static_cast<size_t>(TableLength(GetNumberOfDescriptors())));
  char* p = image.data() + kTableHeadSize;
  int32_t lRows = 0;
  int32_t lUnusedHead = m_lUnusedHead;
  if (!bCheckpoint) {
    for (const XqBlobDescriptor* d : m_table) {
      if (d->IsInMemory()) XqGenerateException("Memory blobs must be allocated disk space before they can be saved", kDescriptorClass);
      for (int32_t l : {d->m_lCountOrNext, d->m_lDiskOffset, d->m_lLength, d->m_lDiskSize}) {
        xqbytes::PutU32(p, static_cast<uint32_t>(l));
        p += 4;
      }
    }
    lRows = GetNumberOfDescriptors();
  } else {
    // Rows of blobs held in memory are unused ones; unused rows at the end
    // go, and the unused list is linked afresh (ascending).
    lRows = GetNumberOfDescriptors();
    while (lRows > 0 && (m_table[lRows - 1]->IsInMemory() || m_table[lRows - 1]->IsUnused())) --lRows;
    lUnusedHead = -1;
    char* pLastUnused = nullptr;
    for (int32_t i = 0; i < lRows; ++i, p += kDescriptorSize) {
      const XqBlobDescriptor* d = m_table[i];
      if (d->IsInMemory() || d->IsUnused()) {
        for (int k = 0; k < 4; ++k) xqbytes::PutU32(p + 4 * k, 0xFFFFFFFFu);
        if (pLastUnused != nullptr)
          xqbytes::PutU32(pLastUnused, static_cast<uint32_t>(i + 1));
        else
          lUnusedHead = i + 1;
        pLastUnused = p;
        continue;
      }
      xqbytes::PutU32(p, static_cast<uint32_t>(d->m_lCountOrNext));
      xqbytes::PutU32(p + 4, static_cast<uint32_t>(d->m_lDiskOffset));
      xqbytes::PutU32(p + 8, static_cast<uint32_t>(d->m_lLength));
      xqbytes::PutU32(p + 12, static_cast<uint32_t>(d->m_lDiskSize));
    }
  }
  xqbytes::PutU32(image.data(), static_cast<uint32_t>(m_lFreeHead));
  xqbytes::PutU32(image.data() + 4, static_cast<uint32_t>(lUnusedHead));
  xqbytes::PutU32(image.data() + 8, static_cast<uint32_t>(lRows));
  const size_t uBody = static_cast<size_t>(UncheckedTableLength(lRows));
  image.resize(uBody + kTrailerSize);
  uint32_t ulLayout = 0, ulAll = 0;
  // A table in doubt goes without checksums (zeros in their place).
  if (!WritesUnchecked()) {
    BodyChecksKept(image, uBody, ulLayout, ulAll);
    WithHeader(static_cast<uint32_t>(llOffset) | kCheckedForm, uBody, ulLayout, ulAll);
  }
  xqbytes::PutU32(image.data() + uBody, ulLayout);
  xqbytes::PutU32(image.data() + uBody + 4, ulAll);
  WriteBytes(llOffset, image.data(), static_cast<uint32_t>(image.size()));
  m_llWrittenTrailer = WritesUnchecked() ? -1 : llOffset + static_cast<int64_t>(uBody);
  return static_cast<int64_t>(image.size());
}

// The body's checksums from those of the body last checksummed: only the
// rows that differ are checksummed again (a table that shrank, or grew by
// many rows, is checksummed whole). The body becomes the one kept.
void XqBlobFile::BodyChecksKept(std::vector<char>& image, size_t uBody, uint32_t& ulLayout, uint32_t& ulAll) {
  constexpr size_t kMostGrowth = 64 * kDescriptorSize;
  const size_t uOld = m_lastImage.size();
  if (!m_bLastImage || uBody < uOld || uBody - uOld > kMostGrowth || uOld < kTableHeadSize) {
    BodyCrcs(image.data(), uBody, ulLayout, ulAll);
    m_lastImage.assign(image.data(), image.data() + uBody);
  } else {
    ulAll = m_ulLastAll;
    ulLayout = m_ulLastLayout;
    if (uBody > uOld) {
      // The old body as if zeros followed it.
      static const char zeros[kMostGrowth] = {};
      const uint32_t ulZeros = Crc(0, zeros, uBody - uOld);
      ulAll = static_cast<uint32_t>(crc32_combine64(ulAll, ulZeros, static_cast<z_off64_t>(uBody - uOld)));
      ulLayout = static_cast<uint32_t>(crc32_combine64(ulLayout, ulZeros, static_cast<z_off64_t>(uBody - uOld)));
      m_lastImage.resize(uBody, 0);
    }
    const char* pNew = image.data();
    char* pOld = m_lastImage.data();
    auto change = [&](size_t at, size_t k, bool bRow) {
      char d[kDescriptorSize];
      for (size_t i = 0; i < k; ++i) d[i] = static_cast<char>(pOld[at + i] ^ pNew[at + i]);
      const uint64_t llAfter = uBody - at - k;
      ulAll ^= ChangeCrc(d, k, llAfter);
      if (!bRow) {
        ulLayout ^= ChangeCrc(d, k, llAfter);
        return;
      }
      char a[kDescriptorSize], b[kDescriptorSize];
      LayoutRow(pOld + at, a);
      LayoutRow(pNew + at, b);
      bool bAny = false;
      for (size_t i = 0; i < k; ++i) bAny |= (d[i] = static_cast<char>(a[i] ^ b[i])) != 0;
      if (bAny) ulLayout ^= ChangeCrc(d, k, llAfter);
    };
    // Each chunk that differs is checksummed, then kept as it is now.
    auto changeAndKeep = [&](size_t at, size_t k, bool bRow) {
      change(at, k, bRow);
      std::memcpy(pOld + at, pNew + at, k);
    };
    if (std::memcmp(pOld, pNew, kTableHeadSize) != 0) changeAndKeep(0, kTableHeadSize, false);
    // Blocks of rows compared at once; the rows of a block that differs one by one.
    constexpr size_t kBlock = 256 * kDescriptorSize;
    for (size_t at = kTableHeadSize; at < uBody; at += kBlock) {
      const size_t uLen = std::min(kBlock, uBody - at);
      if (std::memcmp(pOld + at, pNew + at, uLen) == 0) continue;
      for (size_t row = at; row < at + uLen; row += kDescriptorSize)
        if (std::memcmp(pOld + row, pNew + row, kDescriptorSize) != 0) changeAndKeep(row, kDescriptorSize, true);
    }
  }
  m_ulLastAll = ulAll;
  m_ulLastLayout = ulLayout;
  m_bLastImage = true;
}

// The current table, written past the data area (and llAtLeast) where it
// spares the valid table and the areas that table still gives to blobs,
// and made the valid one; afterwards any byte of those may be overwritten.
// Bytes past the data area that neither needs (tables made invalid since,
// left by edits and by edits that failed) are room for it: taking the end
// of the file every time grew the file by a table at every edit.
void XqBlobFile::Checkpoint(int64_t llAtLeast) {
  const int64_t llLength = TableLength(GetNumberOfDescriptors());
  const int64_t llAt = FirstSpareFrom(std::max(llAtLeast, static_cast<int64_t>(m_lTableOffset)), llLength);
  if (llAt + llLength > kLargestOffset)
    XqGenerateException("The blob file \"%s\" cannot grow past 2 GB", kClass, m_file.GetFileName());
  try {
    WriteTableAt(llAt, true);
    Sync();
    WriteHeader(static_cast<int32_t>(llAt));
    Sync();
    RetireCommittedTable(llAt, llAt + llLength);
    if (!Journaled()) m_bOwnCheckpoint = true;
  } catch (XqException&) {
    // Either table may be the valid one now: neither is overwritten.
    AddCommittedArea(llAt, llAt + llLength);
    throw;
  }
  CommitAt(llAt, llAt + llLength);
}

void XqBlobFile::CommitAt(int64_t llStart, int64_t llEnd) {
  m_llCommittedStart = llStart;
  m_llCommittedEnd = llEnd;
  m_llCommittedTrailer = m_llWrittenTrailer;
  m_freedCommitted.clear();
  ++m_ulGeneration;
}

void XqBlobFile::AddCommittedArea(int64_t llStart, int64_t llEnd) {
  // Kept disjoint: overlapping or touching areas are merged.
  auto it = m_freedCommitted.upper_bound(llStart);
  if (it != m_freedCommitted.begin() && std::prev(it)->second >= llStart) {
    --it;
    llStart = it->first;
  }
  while (it != m_freedCommitted.end() && it->first <= llEnd) {
    llEnd = std::max(llEnd, it->second);
    it = m_freedCommitted.erase(it);
  }
  m_freedCommitted[llStart] = llEnd;
}

void XqBlobFile::WriteDescriptors() try {
  if (!m_bModified) return;
  FreeAbandonedBlobs();
  const int64_t llEnd = m_lTableOffset + TableLength(GetNumberOfDescriptors());
  if (llEnd > kLargestOffset) XqGenerateException("The blob file \"%s\" cannot grow past 2 GB", kClass, m_file.GetFileName());
  if (TouchesCommitted(m_lTableOffset, llEnd)) Checkpoint(llEnd);
  try {
    WriteTableAt(m_lTableOffset, false);
    Sync();
    WriteHeader(m_lTableOffset);
    Sync();
    RetireCommittedTable(m_lTableOffset, llEnd);
  } catch (XqException&) {
    AddCommittedArea(m_lTableOffset, llEnd);
    throw;
  }
  CommitAt(m_lTableOffset, llEnd);
  m_bModified = m_bDiskDirty = false;
  const int64_t llFileEnd = FileEnd();
  if (llFileEnd > llEnd) {
    XqJournalSession::BeforeWrite(m_file, static_cast<uint64_t>(llEnd), static_cast<uint64_t>(llFileEnd - llEnd));
    m_file.Truncate(static_cast<uint32_t>(llFileEnd - llEnd));
    NoteSeen();
  }
}
XQ_CATCH("WriteDescriptors()", kClass)

bool XqBlobFile::TouchesCommitted(int64_t llStart, int64_t llEnd) const {
  if (llStart < m_llCommittedEnd && llEnd > m_llCommittedStart) return true;
  auto it = m_freedCommitted.upper_bound(llStart);
  if (it != m_freedCommitted.begin() && std::prev(it)->second > llStart) return true;
  return it != m_freedCommitted.end() && it->first < llEnd;
}

int64_t XqBlobFile::FirstSpareFrom(int64_t llFrom, int64_t llLength) const {
  int64_t llAt = llFrom;
  for (;;) {
    if (llAt < m_llCommittedEnd && llAt + llLength > m_llCommittedStart) {
      llAt = m_llCommittedEnd;
      continue;
    }
    auto it = m_freedCommitted.upper_bound(llAt);
    if (it != m_freedCommitted.begin() && std::prev(it)->second > llAt) {
      llAt = std::prev(it)->second;
      continue;
    }
    if (it != m_freedCommitted.end() && it->first < llAt + llLength) {
      llAt = it->second;
      continue;
    }
    return llAt;
  }
}

void XqBlobFile::NoteFreedArea(const XqBlobDescriptor& d) {
  // Only the areas of blobs that the valid table on disk still describes.
  if (d.m_ulGeneration != m_ulGeneration) AddCommittedArea(d.m_lDiskOffset, d.End());
}

// ---- Blobs and counts ---------------------------------------------------------------------

bool XqBlobFile::IsInUse(int32_t lId) const {
  return lId >= 1 && lId <= GetNumberOfDescriptors() && m_table[lId - 1]->IsInUse();
}

// An identifier comes from a record, and so from a file anyone may have
// edited: one outside the table is refused like any other damaged value.
void XqBlobFile::OutsideTable(int32_t lId) const {
  if (lId >= 1 && (m_lost.count(lId) != 0 || m_bEmptyStore)) NotInUse(lId);
  XqGenerateException("BLOB %ld is not in the blob file \"%s\", whose table holds %d", kClass, static_cast<long>(lId),
                      GetFileName(), GetNumberOfDescriptors());
}

void XqBlobFile::NotInUse(int32_t lId) const {
  const char* sName = GetFileName();
  if (m_lost.count(lId) != 0)
    XqGenerateFileException("The blob file \"%s\" has lost BLOB %ld, which a record names: it does not hold it; "
                            "blank the record's note, or delete the record, or put the store's backup back",
                            kClass, sName, sName, static_cast<long>(lId));
  if (m_bEmptyStore)
    XqGenerateFileException("The blob file \"%s\" is damaged: it is %s, and BLOB %ld is asked for", kClass, sName,
                            sName, m_file.IsOpen() ? "empty" : "missing", static_cast<long>(lId));
  XqGenerateFileException("BLOB %ld is not in use in the blob file \"%s\"", kClass, sName, static_cast<long>(lId),
                          sName);
}

XqBlobDescriptor& XqBlobFile::Desc(int32_t lId) {
  if (lId < 1 || lId > GetNumberOfDescriptors()) OutsideTable(lId);
  return *m_table[lId - 1];
}

const XqBlobDescriptor& XqBlobFile::GetDescriptor(int32_t lId) const try {
  if (lId < 1 || lId > GetNumberOfDescriptors()) OutsideTable(lId);
  return *m_table[lId - 1];
}
XQ_CATCH("GetDescriptor()", kClass)

int32_t XqBlobFile::AddBlob(XqBlob* pBlob) try {
  std::unique_ptr<XqBlob> owned(pBlob);
  if (pBlob == nullptr) XqGenerateException("Invalid (null) parameter", kClass);
  if (pBlob->GetSize() > static_cast<uint32_t>(kLargestOffset))
    XqGenerateException("A blob of %lu bytes is too large for a blob file", kClass,
                        static_cast<unsigned long>(pBlob->GetSize()));
  // The records are counted against the table read before a number goes
  // out: a store copied back from an older state, or missing, would give out
  // a number a record names. Counted once; where they cannot be counted now
  // (another process edits), the number stays in memory, shown to no record
  // while the store is in doubt, and is saved only once the edit has counted
  // them (IncrementReferenceCount).
  if (!m_bNamesChecked) CheckNames();
  m_bModified = true;
  const int32_t lId = GetUnusedDescriptor();
  XqBlobDescriptor& d = Desc(lId);
  d.m_lCountOrNext = 0;
  d.m_lDiskOffset = -1;
  d.m_lLength = static_cast<int32_t>(pBlob->GetSize());
  d.m_lDiskSize = -1;
  d.m_pHeld = owned.release();
  return lId;
}
XQ_CATCH("AddBlob()", kClass)

void XqBlobFile::GetBlob(int32_t lId, XqBlob& blob) try {
  if (!Desc(lId).IsInUse()) NotInUse(lId);
  // A blob held in memory is the record's that added it, unless a record of
  // the file names its number too: another object's store gave it out
  // meanwhile (the table is read again, and the held blob takes a free
  // number), or the table is in doubt, when the records may name it whatever
  // they were last counted to name: such a blob is shown to no record until
  // it is saved.
  if (Desc(lId).IsInMemory() && !m_bDiskDirty && ChangedOnDisk()) {
    Refresh();
    if (lId > GetNumberOfDescriptors() || !Desc(lId).IsInUse()) NotInUse(lId);
  }
  // Counted now (as the adder's own edit may count them), a held blob under
  // a number a record names has moved to a free one (TakeNames): one still
  // held under its number is the adder's alone.
  if (Desc(lId).IsInMemory() && m_bDoubted &&
      (!(m_bNamesChecked || CheckNames()) || lId > GetNumberOfDescriptors() || !Desc(lId).IsInMemory()))
    XqGenerateFileException("The blob file \"%s\" is in doubt: BLOB %ld, not yet saved, is shown to no record "
                            "until it is saved",
                            kClass, GetFileName(), GetFileName(), static_cast<long>(lId));
  const XqBlobDescriptor& d = Desc(lId);
  if (d.IsInMemory()) {
    blob.SetBlob(d.m_pHeld->GetData(), d.m_pHeld->GetSize());
    return;
  }
  m_file.Seek(d.m_lDiskOffset, 0);
  blob.Read(m_file, static_cast<uint32_t>(d.m_lLength));
}
XQ_CATCH("GetBlob()", kClass)

void XqBlobFile::IncrementReferenceCount(int32_t lId) try {
  if (lId < 1) return;
  XqBlobDescriptor& d = Desc(lId);
  if (!d.IsInUse()) XqGenerateException("Cannot reference an unused BLOB.", kClass);
  if (d.m_lCountOrNext == std::numeric_limits<int32_t>::max())
    XqGenerateException("BLOB %ld has too many references", kClass, static_cast<long>(lId));
  // Space first: a blob whose bytes could not be written keeps its count 0
  // and goes at close instead of leaving a table that cannot be saved.
  if (d.IsInMemory()) {
    // A table in doubt whose records could not be counted since it was read
    // may have the number named by a record already: the blob is not saved.
    if (m_bDoubted && !m_bNamesChecked && !CheckNames())
      XqGenerateFileException("The blob file \"%s\" is in doubt and the records of its data file cannot be counted "
                              "now; BLOB %ld was not saved",
                              kClass, GetFileName(), GetFileName(), static_cast<long>(lId));
    if (!Desc(lId).IsInMemory()) NotInUse(lId);
    AllocateDiskSpace(lId);
    // Inside an edit's journal the numbers it stood for are kept until the
    // edit publishes: undone, the blob is held again.
    if (m_placed.count(lId) == 0) ForgetRenumbering(lId);
  }
  ++d.m_lCountOrNext;
  m_bModified = m_bDiskDirty = true;
  ++m_ulChanges;
}
XQ_CATCH("IncrementReferenceCount()", kClass)

void XqBlobFile::IncrementReferenceCounts(const XqBlobFieldMap& map) try {
  for (size_t i = 0; i < map.GetCount(); ++i)
    if (map.GetBlobID(i) >= 1) IncrementReferenceCount(map.GetBlobID(i));
}
XQ_CATCH("IncrementReferenceCounts()", kClass)

void XqBlobFile::DecrementReferenceCounts(int32_t lId) try {
  if (lId < 1) return;
  XqBlobDescriptor& d = Desc(lId);
  if (!d.IsInUse()) XqGenerateException("Cannot reference an unused BLOB.", kClass);
  if (d.m_lCountOrNext > std::numeric_limits<int32_t>::min()) --d.m_lCountOrNext;
  m_bModified = m_bDiskDirty = true;
  ++m_ulChanges;
  if (d.m_lCountOrNext < 1 && !m_bDelayedFree && !d.m_bCountUnsure) FreeDescriptor(lId);
}
XQ_CATCH("DecrementReferenceCounts()", kClass)

void XqBlobFile::DecrementReferenceCounts(const XqBlobFieldMap& map) try {
  for (size_t i = 0; i < map.GetCount(); ++i)
    if (map.GetBlobID(i) >= 1) DecrementReferenceCounts(map.GetBlobID(i));
}
XQ_CATCH("DecrementReferenceCounts()", kClass)

void XqBlobFile::Empty() try {
  ClearDescriptors();
  Init();
  m_renumbered.clear();
  // Emptied with its records: no record names a blob now.
  m_lost.clear();
  m_bNamesChecked = true;
  if (m_file.IsOpen()) XqJournalSession::BeforeWrite(m_file, 0, m_file.GetFileSize64());
  m_file.Truncate(0);
  NoteSeen();
  m_llCommittedStart = m_llCommittedEnd = 0;
  m_llCommittedTrailer = -1;
  m_freedCommitted.clear();
  ++m_ulGeneration;
}
XQ_CATCH("Empty()", kClass)

void XqBlobFile::ClearDelayedFree() try {
  if (m_bDelayedFree) {
    // Nothing is written here, outside an edit or after the last edit that
    // published (a commit's end within the caller's batch, whose journal
    // may still hold the store): the file keeps these blobs with count 0
    // until any store's next publish frees them. They are no change of this
    // store's own that a close could refuse.
    const bool bDirty = m_bDiskDirty;
    m_bDelayedFree = false;
    FreeAbandonedBlobs();
    if (m_bEverJournaled && m_bDiskDirty != bDirty) {
      m_bDiskDirty = bDirty;
      m_bFreesPending = true;
      ++m_ulChanges;
    }
  }
  m_bDelayedFree = false;
}
XQ_CATCH("ClearDelayedFree()", kClass)

void XqBlobFile::FreeAbandonedBlobs() try {
  for (int32_t lId = 1; lId <= GetNumberOfDescriptors(); ++lId) {
    const XqBlobDescriptor& d = Desc(lId);
    if (d.IsInUse() && d.m_lCountOrNext < 1 && !d.m_bCountUnsure) FreeDescriptor(lId);
  }
}
XQ_CATCH("FreeAbandonedBlobs()", kClass)

bool XqBlobFile::HasUnsureCounts() const {
  return std::any_of(m_table.begin(), m_table.end(),
                     [](const XqBlobDescriptor* p) { return p->IsInUse() && !p->IsInMemory() && p->m_bCountUnsure; });
}

void XqBlobFile::SettleCounts() try {
  if (!m_countNames || !IsWritable()) return;
  // A count above what the records could hold is damaged too.
  int64_t llMost = std::numeric_limits<int64_t>::max();
  try {
    if (m_mostNames) llMost = m_mostNames();
  } catch (XqException&) {
  }
  for (XqBlobDescriptor* p : m_table)
    if (p->IsInUse() && !p->IsInMemory() && p->m_lCountOrNext > llMost) p->m_bCountUnsure = true;
  if (!HasUnsureCounts() && !m_bDoubted) return;
  std::vector<int32_t> names;
  try {
    if (!m_countNames(names)) return;
  } catch (XqException&) {
    return;  // not counted: nothing is freed, and the next edit tries again
  }
  const bool bDoubted = m_bDoubted;
  if (bDoubted) {
    // A table that does not agree with its checksums, or has none, or a
    // missing or empty store: a blob a record names that it does not hold
    // is lost, and its number is never given to another blob (nor is one
    // held in memory served to that record); every count comes from the
    // records.
    TakeNames(names);
    for (XqBlobDescriptor* p : m_table)
      if (p->IsInUse() && !p->IsInMemory()) p->m_bCountUnsure = true;
  }
  for (int32_t lId = 1; lId <= GetNumberOfDescriptors(); ++lId) {
    XqBlobDescriptor& d = Desc(lId);
    if (!d.IsInUse() || d.IsInMemory() || !d.m_bCountUnsure) continue;
    d.m_bCountUnsure = false;
    const int32_t lNamed = static_cast<size_t>(lId) < names.size() ? names[lId] : 0;
    if (lNamed < 1 && !m_bDelayedFree) {
      FreeDescriptor(lId);
      continue;
    }
    if (d.m_lCountOrNext != lNamed) {
      d.m_lCountOrNext = lNamed;
      m_bModified = m_bDiskDirty = true;
      ++m_ulChanges;
    }
  }
  if (!bDoubted) return;
  if (!m_lost.empty()) {
    // Stays in doubt: a table the file gives with its checksums is written
    // without them, so that every open counts the records again.
    if (m_llCommittedTrailer >= 0) {
      m_bModified = m_bDiskDirty = true;
      ++m_ulChanges;
    }
    return;
  }
  // Settled: the edit writes the table with its checksums (an empty store
  // that no record names anything of stays as it is: new).
  m_bDoubted = false;
  if (m_bEmptyStore && !HoldsBlobsOnDisk()) return;
  m_bModified = m_bDiskDirty = true;
  ++m_ulChanges;
}
XQ_CATCH("SettleCounts()", kClass)

bool XqBlobFile::HoldsBlobsOnDisk() const {
  return std::any_of(m_table.begin(), m_table.end(), [](const XqBlobDescriptor* p) { return !p->IsUnused() && !p->IsInMemory(); });
}

bool XqBlobFile::CheckNames() {
  if (!m_countNames) {
    // A store used alone: no records name its blobs.
    TakeNames({});
    return true;
  }
  std::vector<int32_t> names;
  try {
    if (!m_countNames(names)) return false;
  } catch (XqException&) {
    return false;
  }
  TakeNames(names);
  return true;
}

void XqBlobFile::TakeNames(const std::vector<int32_t>& names) {
  m_lost.clear();
  std::vector<std::pair<int32_t, XqBlob*>> moving;
  try {
    for (size_t i = 1; i < names.size(); ++i) {
      if (names[i] < 1 || i > static_cast<size_t>(std::numeric_limits<int32_t>::max())) continue;
      const int32_t lId = static_cast<int32_t>(i);
      if (IsInUse(lId) && !Desc(lId).IsInMemory()) continue;
      m_lost.insert(lId);
      if (!IsInUse(lId)) continue;
      // Held in memory under a number a record of the file names: the
      // record's blob is lost, and the held one is not the record's.
      XqBlobDescriptor& d = Desc(lId);
      moving.emplace_back(lId, d.m_pHeld);
      d.m_pHeld = nullptr;
      AddUnusedDescriptor(lId);
      m_bModified = true;
      ++m_ulChanges;
    }
    for (auto& entry : moving) HoldUnderNewNumber(entry);
  } catch (...) {
    for (auto& entry : moving) delete entry.second;
    throw;
  }
  if (!m_lost.empty()) {
    m_bDoubted = true;
    // A header word of 0 with bytes past it: they may be the lost blobs,
    // which new ones are not written over.
    if (m_llCommittedEnd == 0 && m_file.IsOpen() && !HoldsBlobsOnDisk())
      m_lTableOffset = static_cast<int32_t>(std::clamp<int64_t>(FileEnd(), m_lTableOffset, kLargestOffset));
  }
  // A missing or empty store that no record names anything of is new.
  if (m_lost.empty() && m_bEmptyStore && !HoldsBlobsOnDisk()) m_bDoubted = m_bEmptyStore = false;
  m_bNamesChecked = true;
}

void XqBlobFile::SetCountsFromRecords(const std::vector<int32_t>& names) try {
  for (int32_t lId = 1; lId <= GetNumberOfDescriptors(); ++lId) {
    XqBlobDescriptor& d = Desc(lId);
    if (!d.IsInUse() || d.IsInMemory()) continue;
    d.m_bCountUnsure = false;
    const int32_t lNamed = static_cast<size_t>(lId) < names.size() ? names[lId] : 0;
    if (lNamed < 1 && !m_bDelayedFree) {
      FreeDescriptor(lId);
    } else if (d.m_lCountOrNext != lNamed) {
      d.m_lCountOrNext = lNamed;
      m_bModified = m_bDiskDirty = true;
      ++m_ulChanges;
    }
  }
}
XQ_CATCH("SetCountsFromRecords()", kClass)

void XqBlobFile::FreeBlob(int32_t lId) try {
  if (IsInUse(lId)) FreeDescriptor(lId);
}
XQ_CATCH("FreeBlob()", kClass)

void XqBlobFile::FreeDescriptor(int32_t lId) try {
  XqBlobDescriptor& d = Desc(lId);
  if (!d.IsInUse()) NotInUse(lId);
  m_bModified = true;
  ++m_ulChanges;
  if (d.IsInMemory()) {
    ForgetRenumbering(lId);
    AddUnusedDescriptor(lId);
    return;
  }
  m_bDiskDirty = true;
  NoteFreedArea(d);
  d.m_bCountUnsure = false;
  d.m_lLength = -1;
  d.m_lCountOrNext = -1;
  int32_t lPrevious = -1;
  int32_t lNext = -1;
  FindFreeDescriptorInsertionPoint(lId, lPrevious, lNext);
  ConsolidateWithNext(lId, lNext);
  InsertFreeDescriptor(lId, lPrevious);
}
XQ_CATCH("FreeDescriptor()", kClass)

// ---- The unused list ----------------------------------------------------------------------

void XqBlobFile::HoldUnderNewNumber(std::pair<int32_t, XqBlob*>& entry) {
  const int32_t lNew = GetUnusedDescriptor();
  XqBlobDescriptor& d = Desc(lNew);
  d.m_lCountOrNext = 0;
  d.m_lDiskOffset = -1;
  d.m_lLength = static_cast<int32_t>(entry.second->GetSize());
  d.m_lDiskSize = -1;
  d.m_pHeld = entry.second;
  entry.second = nullptr;
  for (auto& renumbered : m_renumbered)
    if (renumbered.second == entry.first) renumbered.second = lNew;
  m_renumbered[entry.first] = lNew;
}

int32_t XqBlobFile::GetUnusedDescriptor() try {
  if (!m_lost.empty()) {
    // A lost number stays taken while a record names it: the first unused
    // one that none names, or a new one past every lost one.
    int32_t lPrevious = -1;
    int32_t lLast = -1;
    for (int32_t lId = m_lUnusedHead, lSteps = 0; lId > 0; lId = Desc(lId).m_lCountOrNext) {
      XqBlobDescriptor& d = Desc(lId);
      if (!d.IsUnused() || ++lSteps > GetNumberOfDescriptors()) ListError();
      if (m_lost.count(lId) == 0) {
        const int32_t lNext = d.m_lCountOrNext < 1 ? -1 : d.m_lCountOrNext;
        if (lPrevious > 0)
          Desc(lPrevious).m_lCountOrNext = lNext;
        else
          m_lUnusedHead = lNext;
        return lId;
      }
      lPrevious = lLast = lId;
    }
    for (;;) {
      if (GetNumberOfDescriptors() == std::numeric_limits<int32_t>::max())
        XqGenerateException("The blob file \"%s\" holds as many blobs as it can", kClass, GetFileName());
      std::unique_ptr<XqBlobDescriptor> p(new XqBlobDescriptor(-1, -1, -1, -1));
      m_table.push_back(p.get());
      p.release();
      const int32_t lNew = GetNumberOfDescriptors();
      if (m_lost.count(lNew) == 0) return lNew;
      // Listed last (the list ascends), kept out of use.
      if (lLast > 0)
        Desc(lLast).m_lCountOrNext = lNew;
      else
        m_lUnusedHead = lNew;
      lLast = lNew;
    }
  }
  if (m_lUnusedHead < 1) {
    if (GetNumberOfDescriptors() == std::numeric_limits<int32_t>::max())
      XqGenerateException("The blob file \"%s\" holds as many blobs as it can", kClass, m_file.GetFileName());
    std::unique_ptr<XqBlobDescriptor> p(new XqBlobDescriptor(-1, -1, -1, -1));
    m_table.push_back(p.get());
    p.release();
    return GetNumberOfDescriptors();
  }
  const int32_t lId = m_lUnusedHead;
  XqBlobDescriptor& d = Desc(lId);
  if (!d.IsUnused()) ListError();
  m_lUnusedHead = d.m_lCountOrNext < 1 ? -1 : d.m_lCountOrNext;
  return lId;
}
XQ_CATCH("GetUnusedDescriptor()", kClass)

void XqBlobFile::AddUnusedDescriptor(int32_t lId) try {
  XqBlobDescriptor& d = Desc(lId);
  d.SetUnused();
  if (lId == GetNumberOfDescriptors()) {
    TrimUnusedDescriptors();
    return;
  }
  int32_t lPrevious = -1;
  int32_t lNext = -1;
  FindUnusedDescriptorInsertionPoint(lId, lPrevious, lNext);
  if (lNext == lId) return;  // listed already
  d.m_lCountOrNext = lNext;
  if (lPrevious > 0)
    Desc(lPrevious).m_lCountOrNext = lId;
  else
    m_lUnusedHead = lId;
}
XQ_CATCH("AddUnusedDescriptor()", kClass)

void XqBlobFile::FindUnusedDescriptorInsertionPoint(int32_t lId, int32_t& lPrevious, int32_t& lNext) try {
  lPrevious = -1;
  int32_t lCurrent = m_lUnusedHead;
  for (int32_t lSteps = 0; lCurrent > 0 && lCurrent < lId; ++lSteps) {
    const XqBlobDescriptor& c = Desc(lCurrent);
    if (c.IsInUse() || lSteps > GetNumberOfDescriptors()) ListError();
    lPrevious = lCurrent;
    lCurrent = c.m_lCountOrNext;
  }
  lNext = lCurrent > 0 ? lCurrent : -1;
}
XQ_CATCH("FindUnusedDescriptorInsertionPoint()", kClass)

// Drops unused descriptors from the end of the table and cuts them out of
// the unused list. The list is ascending, so everything after its first
// member beyond the new end was dropped; the walk stops at the list's end
// whether or not it meets such a member.
void XqBlobFile::TrimUnusedDescriptors() try {
  while (!m_table.empty() && m_table.back()->IsUnused()) {
    delete m_table.back();
    m_table.pop_back();
  }
  const int32_t lCount = GetNumberOfDescriptors();
  if (m_lUnusedHead < 1 || m_lUnusedHead > lCount) {
    m_lUnusedHead = -1;
    return;
  }
  int32_t lCurrent = m_lUnusedHead;
  for (int32_t lSteps = 0;; ++lSteps) {
    XqBlobDescriptor& c = Desc(lCurrent);
    const int32_t lNext = c.m_lCountOrNext;
    if (lNext < 1) break;
    if (lNext > lCount || lSteps > lCount) {
      c.m_lCountOrNext = -1;
      break;
    }
    lCurrent = lNext;
  }
}
XQ_CATCH("TrimUnusedDescriptors()", kClass)

// ---- The free-space list ------------------------------------------------------------------

void XqBlobFile::FindFreeDescriptorInsertionPoint(int32_t lId, int32_t& lPrevious, int32_t& lNext) try {
  const int32_t lOffset = Desc(lId).m_lDiskOffset;
  lPrevious = -1;
  int32_t lCurrent = m_lFreeHead;
  for (int32_t lSteps = 0; lCurrent > 0; ++lSteps) {
    const XqBlobDescriptor& c = Desc(lCurrent);
    if (c.IsInUse() || lSteps > GetNumberOfDescriptors()) ListError();
    if (c.m_lDiskOffset < 0) NoOffsetError();
    if (c.m_lDiskOffset >= lOffset) break;
    lPrevious = lCurrent;
    lCurrent = c.m_lCountOrNext;
  }
  lNext = lCurrent > 0 ? lCurrent : -1;
}
XQ_CATCH("FindFreeDescriptorInsertionPoint()", kClass)

void XqBlobFile::ConsolidateWithNext(int32_t lId, int32_t lNext) try {
  XqBlobDescriptor& d = Desc(lId);
  if (lNext < 1) {
    d.m_lCountOrNext = -1;
    return;
  }
  XqBlobDescriptor& n = Desc(lNext);
  if (n.m_lDiskOffset < 0) NoOffsetError();
  if (d.End() == n.m_lDiskOffset) {
    d.m_lDiskSize += n.m_lDiskSize;
    d.m_lCountOrNext = n.m_lCountOrNext;
    AddUnusedDescriptor(lNext);
  } else {
    d.m_lCountOrNext = lNext;
  }
}
XQ_CATCH("ConsolidateWithNext()", kClass)

void XqBlobFile::InsertFreeDescriptor(int32_t lId, int32_t lPrevious) try {
  XqBlobDescriptor& d = Desc(lId);
  if (d.End() < m_lTableOffset) {
    if (lPrevious < 1) {
      m_lFreeHead = lId;
      return;
    }
    XqBlobDescriptor& p = Desc(lPrevious);
    if (p.End() == d.m_lDiskOffset) {
      p.m_lDiskSize += d.m_lDiskSize;
      p.m_lCountOrNext = d.m_lCountOrNext;
      AddUnusedDescriptor(lId);
    } else {
      p.m_lCountOrNext = lId;
    }
    return;
  }
  // The area reaches the table: the data area ends where it starts.
  m_lTableOffset = d.m_lDiskOffset;
  AddUnusedDescriptor(lId);
  if (lPrevious < 1)
    m_lFreeHead = -1;
  else
    AdjustLastFreeSpaceDescriptor(lPrevious);
}
XQ_CATCH("InsertFreeDescriptor()", kClass)

void XqBlobFile::AdjustLastFreeSpaceDescriptor(int32_t lId) try {
  XqBlobDescriptor& a = Desc(lId);
  if (a.End() < m_lTableOffset) {
    a.m_lCountOrNext = -1;
    return;
  }
  m_lTableOffset = a.m_lDiskOffset;
  if (m_lFreeHead == lId) {
    m_lFreeHead = -1;
  } else {
    int32_t lCurrent = m_lFreeHead;
    for (int32_t lSteps = 0; lCurrent > 0 && lSteps <= GetNumberOfDescriptors(); ++lSteps) {
      XqBlobDescriptor& c = Desc(lCurrent);
      if (c.m_lCountOrNext == lId) {
        c.m_lCountOrNext = -1;
        break;
      }
      lCurrent = c.m_lCountOrNext;
    }
  }
  AddUnusedDescriptor(lId);
}
XQ_CATCH("AdjustLastFreeSpaceDescriptor()", kClass)

// ---- Disk space ------------------------------------------------------------------------------

void XqBlobFile::AllocateDiskSpace(int32_t lId) try {
  XqBlobDescriptor& d = Desc(lId);
  const int32_t lLength = d.m_lLength;
  const int32_t lNeed = std::max(lLength, kMinimumReservation);
  // The space that a blob takes of an area: all of it when too little would
  // be left over.
  auto reserve = [lNeed](const XqBlobDescriptor& c) -> int64_t {
    return static_cast<int64_t>(c.m_lDiskSize) - lNeed < kSplitThreshold ? c.m_lDiskSize : lNeed;
  };
  // First fit, passing over space that the table on disk still gives to a
  // blob freed since it was written: that space is taken once the table has
  // been written again, which the file's growth brings about soon enough, so
  // that a session of frees and additions writes the table rarely.
  int32_t lPrevious = -1;
  int32_t lArea = m_lFreeHead;
  for (int32_t lSteps = 0; lArea > 0; ++lSteps) {
    const XqBlobDescriptor& c = Desc(lArea);
    if (c.IsInUse() || lSteps > GetNumberOfDescriptors()) ListError();
    if (c.m_lDiskOffset < 0) NoOffsetError();
    if (c.m_lDiskSize >= lLength && !TouchesCommitted(c.m_lDiskOffset, c.m_lDiskOffset + reserve(c))) break;
    lPrevious = lArea;
    lArea = c.m_lCountOrNext;
  }
  int64_t llAt = m_lTableOffset;
  int64_t llReserve = lNeed;
  if (lArea > 0) {
    const XqBlobDescriptor& c = Desc(lArea);
    llAt = c.m_lDiskOffset;
    llReserve = reserve(c);
  } else if (llAt + lNeed + kTableHeadSize > kLargestOffset) {
    XqGenerateException("The blob file \"%s\" cannot grow past 2 GB", kClass, m_file.GetFileName());
  }
  // Bytes that the valid table on disk still needs are moved out of harm's
  // way first.
  if (TouchesCommitted(llAt, llAt + llReserve)) Checkpoint(llAt + llReserve);
  WriteBytes(llAt, d.m_pHeld->GetData(), static_cast<uint32_t>(lLength));

  if (Journaled()) {
    // Until the edit publishes: undone, the blob is held in memory again.
    m_placed[lId].reset(d.m_pHeld);
    d.m_pHeld = nullptr;
  } else {
    d.DeleteHeldBlob();
  }
  d.m_lDiskOffset = static_cast<int32_t>(llAt);
  d.m_ulGeneration = m_ulGeneration;
  m_bModified = m_bDiskDirty = true;
  ++m_ulChanges;
  if (lArea > 0) {
    AllocateSpaceFromDescriptor(lId, lArea, lPrevious, lNeed);
  } else {
    d.m_lDiskSize = lNeed;
    m_lTableOffset += lNeed;
  }
}
XQ_CATCH("AllocateDiskSpace()", kClass)

void XqBlobFile::AllocateSpaceFromDescriptor(int32_t lId, int32_t lArea, int32_t lPrevious, int32_t lNeed) try {
  XqBlobDescriptor& d = Desc(lId);
  XqBlobDescriptor& c = Desc(lArea);
  if (static_cast<int64_t>(c.m_lDiskSize) - lNeed < kSplitThreshold) {
    d.m_lDiskSize = c.m_lDiskSize;
    if (lPrevious > 0)
      Desc(lPrevious).m_lCountOrNext = c.m_lCountOrNext;
    else
      m_lFreeHead = c.m_lCountOrNext;
    AddUnusedDescriptor(lArea);
  } else {
    d.m_lDiskSize = lNeed;
    c.m_lDiskOffset += lNeed;
    c.m_lDiskSize -= lNeed;
  }
}
XQ_CATCH("AllocateSpaceFromDescriptor()", kClass)

// ---- XqBlobFieldMap ----------------------------------------------------------------------

void XqBlobFieldMap::RebindMap(const vecXqFields& fields) try {
  m_fieldNumbers.clear();
  m_blobIDs.clear();
  uint16_t usNumber = 0;
  for (const XqField* pField : fields) {
    if (pField->GetType() == XQ_BLOB_FLD) {
      m_fieldNumbers.push_back(usNumber);
      m_blobIDs.push_back(0);
    }
    ++usNumber;
  }
}
XQ_CATCH("RebindMap()", "XqBlobFieldMap")

void XqBlobFieldMap::SetBlobIDs(const XqFileRecord& record) try {
  for (size_t i = 0; i < m_fieldNumbers.size(); ++i) m_blobIDs.at(i) = record.GetBLOBIndex(m_fieldNumbers.at(i));
}
XQ_CATCH("SetBlobIDs()", "XqBlobFieldMap")

bool XqHasBlobFields(const vecXqFields& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const XqField* p) { return p->GetType() == XQ_BLOB_FLD; });
}
