// The blob store of a data file, its descriptors and the blob field map.
//
// A record's blob field (type B) holds only a blob identifier; the bytes live
// in the blob file, named like the data file with the extension ".xqb".
// Little-endian signed 32-bit numbers throughout:
//
//   0                 table offset T (4 while the data area is empty), its
//                     top bit set: the table carries its checksums
//   4 .. T            data area: blob areas and free areas, each >= 64 bytes
//   T                 free-space list head (identifier, -1 none)
//   T + 4             unused list head (identifier, -1 none)
//   T + 8             descriptor count N
//   T + 12            N descriptors of 16 bytes, identifier 1 first
//   T + 12 + 16N      CRC-32 of the header word and the table with the
//                     counts of blobs in use as 0 (where each blob lies, how
//                     long it is, the lists), then CRC-32 of the header word
//                     and the whole table
//
// A table whose first checksum fails is refused naming the file; one whose
// second alone fails has damaged counts, which free nothing until the
// records are counted. Stores written before the checksums (the top bit
// clear, no valid checksum after the table) open as before and get them at
// their next write; their table, a header word of 0 and damaged counts are
// checked against the records at the next edit (SettleCounts). A store is
// damage, not new, where records name blobs it does not hold (a missing or
// empty file included): such numbers are lost, and never given out again
// while a record names them (a record naming one is refused naming the
// store); the table is written without its checksums, in doubt, until no
// record names a lost blob, so that every later open checks it again. Before
// a store gives out its first number, and before it serves a blob held in
// memory while in doubt, it counts the records once (CheckNames). A table
// that the header no longer points to has its checksums overwritten, so
// that a header word changed to point at it again is refused.
//
// A descriptor is (reference count or next, disk offset, length, disk size).
// In use: length >= 0. Free space: length -1, offset >= 0, in the free-space
// list (ascending offsets). Unused: length and offset -1, in the unused list
// (ascending identifiers). A blob just added is held in memory until its first
// reference gives it disk space; that state never reaches the file.
//
// The table lives in memory between open and close; several objects of one
// file keep theirs in step through Refresh and Publish, which the drivers'
// edits call under the data file's write lock (and a refresh of the data
// file calls Refresh). A blob held in memory whose number another object
// gave out meanwhile takes a free number at the next Refresh, and the
// record that holds it follows (XqFileRecord::RenumberHeldBlobs).
//
// Crash safety. While an edit's journal of several files holds the store
// (XqJournalSession, with its data file), every byte the store overwrites
// is journaled first, and Publish writes the table and the header inside
// that edit, without forcing anything: the journal's removal makes the edit
// of all the files whole, and a failure undoes them all. Readers open the
// store without the data file's lock, so the table the header points to is
// never overwritten there either: the new one goes to the end of the data
// area when that spares it, past the valid one otherwise (into room that
// earlier tables left where it fits), and the file is not cut back. Such a store writes nothing at close; a change
// of its own that no edit wrote is refused there, never dropped in silence.
// A store used alone (no journal holds it) keeps the table that the header
// word points to unharmed, as are the areas it describes as blobs: before a
// write would touch such bytes, the current table is first written past the
// data area where it spares them and the header switched to it (a
// checkpoint); its close writes the table at its proper place under a
// journal of its own. A
// process killed at any moment therefore leaves a file that opens as an
// earlier consistent state. First fit passes over space freed since the
// table was last written while other space will do, so that a session of
// frees and additions seldom needs a checkpoint. Open applies a journal of
// the store's own left by a killed close, checks every count, offset and
// list it reads and mends the one leftover a checkpoint can leave: unused
// space between the last area and the table. A count is a summary of the
// records: one the file gives below 1 or above what the records could hold
// frees nothing until the data file's records are counted (SettleCounts).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "port/xqport.h"
#include "xqblob.h"
#include "xqfield.h"
#include "xqio.h"
#include "xqvector.h"

class XqBlobFieldMap;
class XqFileRecord;
class XqInputStreamInterface;
class XqOutputStreamInterface;

class XqBlobDescriptor {
 public:
  XqBlobDescriptor() = default;
  XqBlobDescriptor(int32_t lNext, int32_t lDiskOffset, int32_t lLength, int32_t lDiskSize);
  XqBlobDescriptor(const XqBlobDescriptor&) = delete;
  XqBlobDescriptor& operator=(const XqBlobDescriptor&) = delete;
  // Deletes a blob held in memory.
  virtual ~XqBlobDescriptor();

  // The four fields in file order; Read checks nothing.
  void Read(XqInputStreamInterface& in);
  // Refuses a blob that is still held in memory.
  void Write(XqOutputStreamInterface& out) const;

  bool IsInUse() const { return m_lLength >= 0; }
  bool IsInMemory() const { return m_lLength >= 0 && m_lDiskOffset < 0; }
  bool IsFreeSpace() const { return m_lLength < 0 && m_lDiskOffset >= 0; }
  bool IsUnused() const { return m_lLength < 0 && m_lDiskOffset < 0; }

  // Reference count while in use, next list member otherwise.
  int32_t GetReferenceCount() const { return m_lCountOrNext; }
  int32_t GetNext() const { return m_lCountOrNext; }
  int32_t GetDiskOffset() const { return m_lDiskOffset; }
  int32_t GetLength() const { return m_lLength; }
  int32_t GetDiskSize() const { return m_lDiskSize; }
  // The blob held in memory; null on disk.
  const XqBlob* GetHeldBlob() const { return m_pHeld; }

 private:
  friend class XqBlobFile;

  // All four fields -1; a held blob is deleted.
  void SetUnused();
  void DeleteHeldBlob();
  int64_t End() const { return static_cast<int64_t>(m_lDiskOffset) + m_lDiskSize; }

  int32_t m_lCountOrNext = 0;
  int32_t m_lDiskOffset = 0;
  int32_t m_lLength = 0;
  int32_t m_lDiskSize = 0;
  XqBlob* m_pHeld = nullptr;  // owned while in use in memory
  // The checkpoint generation in which the blob got its area: an area given
  // out since the last checkpoint is no blob of the table on disk.
  uint32_t m_ulGeneration = 0;
  // The file gave the blob a count below 1: waiting to be freed, or a
  // damaged count. Either way a record may still name it, so it is freed
  // only once the records are counted.
  bool m_bCountUnsure = false;
};

class XqBlobFile {
 public:
  // The smallest area given to a blob, and the least remainder for which a
  // free area is split.
  static constexpr int32_t kMinimumReservation = 64;
  static constexpr int32_t kSplitThreshold = 64;

  // Opens (or creates) the blob file of sFileName: its extension becomes ".xqb".
  XqBlobFile(const char* sFileName, int32_t lOpenFlags);
  XqBlobFile(const XqBlobFile&) = delete;
  XqBlobFile& operator=(const XqBlobFile&) = delete;
  // Closes the store; never throws (a close that must report calls Close).
  virtual ~XqBlobFile();

  // A missing file is created (read, write, create) whatever the flags say.
  void Open(const char* sFileName, int32_t lOpenFlags);
  // Frees held-back blobs and closes the file. A store that an edit's
  // journal ever held writes nothing here: a change of its own that no edit
  // wrote is refused (an XqException naming the file), as is any change of
  // a store whose file another store wrote meanwhile. A store used alone
  // writes its table in place under a journal of its own.
  void Close();
  // Closes without writing anything, after a Close that failed: the store
  // is left closed and empty, ready for another Open.
  void Abandon() noexcept;
  // Makes the file on disk show the present state, so that another store
  // opened on it (an index build) sees every referenced blob; blobs not yet
  // referenced are left out and nothing is freed. The table goes past the
  // data area until the close puts it in its place. A store whose
  // edits published everything writes nothing here.
  void Flush();

  // Takes ownership of a blob allocated by the caller (deleted on failure
  // too) and returns its new identifier. It reaches the file at its first
  // reference; a blob never referenced is freed at the next table write.
  int32_t AddBlob(XqBlob* pBlob);
  // The blob's bytes into blob (position 0). Fails for a blob not in use.
  // Every operation that takes an identifier refuses one outside 1..N with
  // an XqException naming the store and the identifier.
  void GetBlob(int32_t lId, XqBlob& blob);
  // Identifiers below 1 are ignored.
  void IncrementReferenceCount(int32_t lId);
  void IncrementReferenceCounts(const XqBlobFieldMap& map);
  // A count falling below 1 frees the blob unless delayed freeing is on.
  void DecrementReferenceCounts(int32_t lId);
  void DecrementReferenceCounts(const XqBlobFieldMap& map);
  // Forgets every blob; the file becomes zero bytes long.
  void Empty();

  // ---- Counts checked against the records ----
  // A count is only a summary of the records: one the file gives below 1
  // (a blob left for the next edit to free, or a damaged count) frees the
  // blob only once the records are counted. The data file gives the store
  // a counter: names[lId] records name blob lId (names may be shorter than
  // the table; missing entries are 0). It answers false, or fails, when it
  // cannot count now; nothing is freed then.
  // A count above mostNames() (the records times their blob fields) is
  // damaged as well, and counted the same way.
  using NameCounter = std::function<bool(std::vector<int32_t>& names)>;
  using NameBound = std::function<int64_t()>;
  void SetNameCounter(NameCounter counter, NameBound mostNames) {
    m_countNames = std::move(counter);
    m_mostNames = std::move(mostNames);
  }
  // The numbers records name that the store does not hold (after the
  // records were last counted): lost blobs, kept from being given out.
  const std::set<int32_t>& GetLostBlobs() const { return m_lost; }
  // Whether the table read is yet to be checked against the records.
  bool IsInDoubt() const { return m_bDoubted; }
  // Every blob on disk takes the count of the records that name it, and
  // the ones that no record names are freed (a pack's sweep).
  void SetCountsFromRecords(const std::vector<int32_t>& names);
  // Whether a blob on disk has a count that the records must confirm.
  bool HasUnsureCounts() const;
  // At the start of an edit, under the data file's write lock, with the
  // records as the file holds them: a count the records must confirm (below
  // 1, or above mostNames()) takes the number of records that name the blob,
  // and a blob none names is freed (kept with count 0 while frees are
  // delayed). Where the records cannot be counted nothing changes. A table
  // read without valid checksums (or whose counts fail theirs) has every
  // count set so; numbers records name that it does not hold are lost
  // (never given out, their records refused naming the store), and the
  // edit writes the table with its checksums once none is named.
  void SettleCounts();

  // ---- Stores of one file in several objects ----
  // The edits of a data file call these under its write lock, so that one
  // object's store sees what another object's store of the same file wrote.
  // Refresh reads the table again when the file changed since this store
  // last read or wrote it; blobs held in memory keep their numbers where the
  // table on disk leaves them free, and take a free number of that table
  // where another store gave theirs out meanwhile. A store with changes of
  // its own not yet on disk refuses instead of losing them. Publish puts
  // this store's changes on disk: inside an edit's journal, the table and
  // the header (nothing forced: the journal's removal commits);
  // a store used alone, a checkpoint of the table. A failure passes on; the
  // edit must then be undone whole.
  // bDropOwnChanges: after the edit's journal put the file back, the table
  // is read again whatever this store changed (blobs held in memory stay,
  // and so do the ones an undone edit had written: they are held again).
  void Refresh(bool bDropOwnChanges = false);
  void Publish();
  // A write of the store failed inside a batch of edits, which is undone
  // when its write lock goes: until then every Refresh refuses, then the
  // table is read again. TakeLost answers whether it was so, and forgets it.
  void MarkLost() { m_bLost = true; }
  bool TakeLost() {
    const bool b = m_bLost;
    m_bLost = false;
    return b;
  }
  // The number a blob held in memory goes by now, for a record that still
  // holds the number it was given (lId itself when it kept it). Once the
  // blob reaches the file, numbers mean what the table says.
  int32_t HeldNumberNow(int32_t lId) const {
    const auto it = m_renumbered.find(lId);
    return it == m_renumbered.end() ? lId : it->second;
  }
  void SetDelayedFree() { m_bDelayedFree = true; }
  // Frees the blobs abandoned while delayed freeing was on, then ends it.
  void ClearDelayedFree();
  // Frees a blob in use now, whatever its count.
  void FreeDescriptor(int32_t lId);
  // FreeDescriptor for a blob in use; any other identifier is left alone.
  void FreeBlob(int32_t lId);
  int32_t GetNumberOfDescriptors() const { return static_cast<int32_t>(m_table.size()); }

  // True for an identifier in 1..N whose blob is in use.
  bool IsInUse(int32_t lId) const;
  // Read access to the table (range-tested like GetBlob).
  const XqBlobDescriptor& GetDescriptor(int32_t lId) const;
  int32_t GetTableOffset() const { return m_lTableOffset; }
  int32_t GetFreeListHead() const { return m_lFreeHead; }
  int32_t GetUnusedListHead() const { return m_lUnusedHead; }
  bool IsModified() const { return m_bModified; }
  // Counts every change of the table in memory and every write of the file:
  // an edit that failed sees whether it left the store as it found it.
  uint64_t GetChangeCount() const { return m_ulChanges; }
  // The store's name; while a read-only open found none, the name it looks for.
  const char* GetFileName() const {
    return m_file.IsOpen() || m_sAbsent.empty() ? m_file.GetFileName() : m_sAbsent.c_str();
  }
  // The store's file, for an edit that journals it with its data file.
  XqIOInterface& GetFileIO() { return m_file; }
  bool IsWritable() const { return m_file.IsOpen() && (m_file.GetFlags() & XqIOInterface::kWrite) != 0; }

 private:
  using Table = XqPointerVector<XqBlobDescriptor, XqVector<XqBlobDescriptor*>>;

  XqBlobDescriptor& Desc(int32_t lId);
  [[noreturn]] void OutsideTable(int32_t lId) const;

  void Init();
  void ClearDescriptors();
  void ReadTable(int64_t llFileSize);
  void ReadTableSettled();
  void WriteDescriptors();
  void FreeAbandonedBlobs();
  int32_t GetUnusedDescriptor();
  void AddUnusedDescriptor(int32_t lId);
  // A held blob (its first number, its bytes) goes under a number free in
  // the table; the record that holds it follows (m_renumbered), whether it
  // holds the first number or one given at an earlier move. The blob is the
  // store's from then on (entry.second is cleared).
  void HoldUnderNewNumber(std::pair<int32_t, XqBlob*>& entry);
  void FindUnusedDescriptorInsertionPoint(int32_t lId, int32_t& lPrevious, int32_t& lNext);
  void TrimUnusedDescriptors();
  void FindFreeDescriptorInsertionPoint(int32_t lId, int32_t& lPrevious, int32_t& lNext);
  void ConsolidateWithNext(int32_t lId, int32_t lNext);
  void InsertFreeDescriptor(int32_t lId, int32_t lPrevious);
  void AdjustLastFreeSpaceDescriptor(int32_t lId);
  void AllocateDiskSpace(int32_t lId);
  void AllocateSpaceFromDescriptor(int32_t lId, int32_t lArea, int32_t lPrevious, int32_t lNeed);

  // Crash safety.
  // Whether an edit's journal holds the store now.
  bool Journaled() const;
  // The table in place, the header and the file's end, for Publish inside
  // an edit's journal and for the close of a store used alone.
  void WriteInPlace();
  // Whether the file differs from what the store holds in memory.
  bool NeedsWriting();
  bool TouchesCommitted(int64_t llStart, int64_t llEnd) const;
  // The lowest offset from llFrom on where llLength bytes touch nothing
  // that TouchesCommitted spares.
  int64_t FirstSpareFrom(int64_t llFrom, int64_t llLength) const;
  void NoteFreedArea(const XqBlobDescriptor& d);
  void AddCommittedArea(int64_t llStart, int64_t llEnd);
  void Checkpoint(int64_t llAtLeast);
  void CommitAt(int64_t llStart, int64_t llEnd);
  int64_t WriteTableAt(int64_t llOffset, bool bCheckpoint);
  void BodyChecksKept(std::vector<char>& image, size_t uBody, uint32_t& ulLayout, uint32_t& ulAll);
  void WriteHeader(int32_t lTableOffset);
  void RetireCommittedTable(int64_t llNewStart, int64_t llNewEnd);
  void Sync();
  void WriteBytes(int64_t llOffset, const void* pData, uint32_t ulCount);
  int64_t FileEnd();
  [[noreturn]] void Damaged(const char* sWhat) const;

  // Counts the records and takes what they name (TakeNames); false when
  // they cannot be counted now.
  bool CheckNames();
  // Whether any descriptor gives a blob or free space on disk.
  bool HoldsBlobsOnDisk() const;
  // Numbers the records name: a blob held in memory under one of them is
  // not theirs and takes a number no record names (its record follows,
  // RenumberHeldBlobs); named numbers the table does not hold are lost.
  void TakeNames(const std::vector<int32_t>& names);
  // Refuses a number that is not in use, naming the store.
  [[noreturn]] void NotInUse(int32_t lId) const;
  // The table stays in doubt on disk: written without its checksums.
  // (A store used alone, with no records to settle it by, gets them as before.)
  bool WritesUnchecked() const { return m_bDoubted && (m_countNames || !m_lost.empty()); }

  // Stores of one file in several objects (Refresh, Publish).
  bool ChangedOnDisk();
  void NoteSeen();
  // False when the number is taken in the table (the blob is not placed).
  bool PlaceHeld(int32_t lId, XqBlob*& pBlob);
  // The blob left memory: a number that stood for it means the table's again.
  void ForgetRenumbering(int32_t lId);

  NameCounter m_countNames;
  NameBound m_mostNames;
  bool m_bDelayedFree = false;
  // The table read has no valid checksums, or its counts fail theirs, or the
  // header word is 0: the next edit checks it against the records.
  bool m_bDoubted = false;
  // The file was missing or empty when the table was read.
  bool m_bEmptyStore = false;
  // The records were counted against the table as read (CheckNames).
  bool m_bNamesChecked = false;
  std::set<int32_t> m_lost;
  bool m_bModified = false;
  // Changes that must reach the file (anything but blobs held in memory).
  bool m_bDiskDirty = false;
  // Blobs freed at the end of delayed freeing outside an edit: the file
  // holds them with count 0, which any store's next publish frees.
  bool m_bFreesPending = false;
  uint64_t m_ulChanges = 0;
  // An edit's journal held this store once: its close writes nothing.
  bool m_bEverJournaled = false;
  bool m_bLost = false;
  // A checkpoint of this store outside any edit's journal put the table
  // past the end of the file: a store used alone puts it in place at close.
  bool m_bOwnCheckpoint = false;
  // Blobs that reached the file inside the present edit's journal, kept
  // until it publishes, so that an edit undone holds them in memory again;
  // and the renumberings they end then.
  std::map<int32_t, std::unique_ptr<XqBlob>> m_placed;
  // The file as this store last read or wrote it.
  xqport::FileIdentity m_seen;
  // Blobs held in memory whose numbers another store gave out meanwhile:
  // the number they were given, and the one they go by now.
  std::map<int32_t, int32_t> m_renumbered;
  int32_t m_lTableOffset = 4;
  int32_t m_lFreeHead = -1;
  int32_t m_lUnusedHead = -1;
  Table m_table;
  XqIO m_file;
  // The store a read-only open did not find (it makes none), looked for
  // again at a refresh.
  std::string m_sAbsent;
  // Opens the store found at sPath and reads its table; a refused file is
  // left closed.
  void OpenFound(const std::string& sPath, int32_t lFlags);

  // The table that the header word points to on disk ([start, end); empty
  // when the file holds no table), other bytes that it may still need (areas
  // of its blobs that the store has freed since, disjoint), and the
  // generation of that table.
  int64_t m_llCommittedStart = 0;
  int64_t m_llCommittedEnd = 0;
  // Where that table's checksums lie (-1: it has none), and those of the
  // table written last.
  int64_t m_llCommittedTrailer = -1;
  int64_t m_llWrittenTrailer = -1;
  std::map<int64_t, int64_t> m_freedCommitted;
  uint32_t m_ulGeneration = 1;
  // The next table write's bytes (a buffer kept from write to write); the
  // table (head and descriptors) last checksummed, read or written, and its
  // two checksums without the header word: a write checksums only the rows
  // that changed since.
  std::vector<char> m_image;
  std::vector<char> m_lastImage;
  uint32_t m_ulLastLayout = 0;
  uint32_t m_ulLastAll = 0;
  bool m_bLastImage = false;
};

// The blob fields of a record layout with the identifiers of the record at
// hand, for raising or lowering all of a record's counts at once.
class XqBlobFieldMap {
 public:
  // The positions (from 0) of the fields of type B, each with identifier 0.
  void RebindMap(const vecXqFields& fields);
  // The record's identifier of each mapped field; the layout must be the one bound.
  void SetBlobIDs(const XqFileRecord& record);

  size_t GetCount() const { return m_fieldNumbers.size(); }
  uint16_t GetFieldNumber(size_t i) const { return m_fieldNumbers.at(i); }
  int32_t GetBlobID(size_t i) const { return m_blobIDs.at(i); }

 private:
  XqVector<uint16_t> m_fieldNumbers;
  XqVector<int32_t> m_blobIDs;
};

// True when any field of the layout is of type B.
bool XqHasBlobFields(const vecXqFields& fields);
