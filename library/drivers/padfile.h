// Clustered files: records kept whole, in primary-key order, in the leaves
// of a B+-tree primary index.
//
// Files of one clustered file "name.xqf":
//   name.xqf  the leaves (padleaf.h, padprovider.h)
//   name.xqs  the structure (PrimaryKeyFields: the first p fields are the key)
//   name.xqx  the primary index (xqbtreeindex.h); rebuilt from the leaves
//             when it is missing
//   name.xqb  the blob store, when a field is of type Blob
// A record number is the 1-based position of a record in key order; adding
// or removing a record renumbers those after it. Keys are unique.
//
// Every data operation (DataAdd, DataDelete, ...) goes through the primary
// index and then brings the blob reference counts up to date; a failure
// after the index changed undoes that change, so the file holds what it
// held before. A file opened without the write flag writes nothing: every
// edit is refused, and a missing index is built in a temporary file.
//
// Files that others write too (padshare.cpp): an edit holds the file's edit
// lock, finds the file as this object counted it (size, times, inode) or
// follows the change (an edit by key) or refuses (an edit by number, until
// Refresh), changes copies of the pages in memory and, when it is over,
// journals the old pages of the data and index files and writes the new
// ones: a kill at any moment leaves the old or the new file, and the next
// opening or lock puts back what a killed edit left. A run of edits under
// Lock(write), which a write transaction takes, is written once, when the
// lock goes. Readers share a commit lock that a writer takes alone while it
// writes, and follow what others wrote.
//
// Records are laid out by PackFields, one field after another from offset 0
// (padrecord.h). PackData builds the new data and index files aside, in one
// pass over the leaves in key order that fills each new leaf whole, keeping
// every record byte for byte, and then writes them into the table's own
// files as one edit through the journal (xqwholefile.h). It holds the edit
// lock from its first read and the commit lock over the writing
// (WholeFileHold), so that no other object's edit is lost; its freeing of
// blobs no record names is an edit.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "padprovider.h"
#include "port/xqport.h"
#include "padrecord.h"
#include "xqbtreeindex.h"
#include "xqdriverfiletype.h"
#include "xqfile.h"
#include "xqfileedit.h"
#include "xqjournal.h"

class XqIOInterface;
class XqProgressInterface;

// Holds a primary index's update bracket: BeginUpdates on construction,
// CommitUpdates on Commit (or destruction).
class XqPIndexLock {
 public:
  explicit XqPIndexLock(XqPrimaryIndex& index);
  XqPIndexLock(const XqPIndexLock&) = delete;
  XqPIndexLock& operator=(const XqPIndexLock&) = delete;
  // Commits unless Commit ran; never throws (Commit reports).
  ~XqPIndexLock();
  void Commit();

 private:
  XqPrimaryIndex& m_index;
  bool m_bCommitted = false;
};

class PADFileBase : public XqFile {
 public:
  PADFileBase();
  ~PADFileBase() override;

  int32_t DataAppend(XqFileRecord* pRecord) override;
  void DataDelete(int32_t lRecNum, XqFileRecord* pDeleted) override;
  int32_t DataInsert(int32_t lRecNum, XqFileRecord* pRecord) override;
  int32_t DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) override;
  int32_t DataAdd(XqFileRecord* pRecord) override;
  int32_t DataRemove(XqFileRecord* pKeyRecord, XqFileRecord* pRemoved) override;
  int32_t DataUpdate(XqFileRecord* pRecord, XqFileRecord* pOldRecord) override;
  XqTransaction* BeginTransaction(bool bWriteLock) override;
  void Close() override;
  // Copies the structure file byte for byte and the data, index, blob and
  // field index files; the third argument is not used.
  void Copy(const char* sDestination, const char* sSource, const char* sPassword, bool bCopyStructure,
            bool bCopyData) override;
  // Moves the whole set, the key index ".xqx" among it (XqFile::Rename).
  void Rename(const char* sNewName, const char* sOldName, const char* sPassword) override;
  // Removes the whole set, the key index ".xqx" among it (XqFile::DeleteFile).
  void DeleteFile(const char* sName, const char* sPassword, bool bDeleteStructure, bool bDeleteData) override;
  // Writes the structure file and an empty data and index file; the fields'
  // offsets must be set (PackFields). Nothing is left when it fails.
  void Create(const char* sName, vecXqFieldVector& fields, uint16_t usPrimaryKeyCount, bool bBuildIndexes) override;
  void EndTransaction(XqTransaction* pTransaction) override;
  int32_t GotoRecordByPrimaryKeys(XqFileRecord* pKeyRecord, XqFileRecord* pRecord) override;
  // Through the primary index; the position is not changed.
  int32_t GetRecordNumberByKey(XqFileRecord* pKeyRecord) override;
  // No locks here; the clustered file takes them (PADFileClustered).
  void Lock(int32_t) override {}
  void RegisterTransaction(XqTransaction* pTransaction) override;
  bool Unlock(int32_t) override { return true; }
  uint32_t GetCurrentRecordNumber() override { return static_cast<uint32_t>(m_lCurrentRecord); }
  XqFileRecord* GetNewRecord() override;
  void GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) override;
  bool CountBlobNames(std::vector<int32_t>& names) override;
  // A non-empty password is refused: the format keeps no scrambled data.
  void Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
            XqIniFile* pAlternateStructure) override;
  void PackFields(vecXqFieldVector& fields) override;
  bool TryLock(int32_t) override { return true; }

  virtual void DerivedClose() = 0;
  virtual void DerivedCreateEmpty(uint16_t usKeyFieldCount, const char* sFileName, vecXqFieldVector& fields) = 0;
  // Opens the data file and the index; returns the record length.
  virtual uint32_t DerivedOpen(uint16_t usKeyFieldCount, const char* sFileName, int32_t lMode) = 0;
  virtual XqPrimaryIndex* GetPrimaryIndex() = 0;
  virtual uint32_t GetRecordLength() const = 0;
  virtual void SetRecordLength(uint32_t ulLength) = 0;

  bool HoldsIndexLock() const { return m_pIndexLock != nullptr; }

  // Brackets of every data operation and every read through the index
  // (nested brackets are the outer one's). BeginEdit runs after the
  // operation's checks of its arguments; bByNumber: the edit names a record
  // by its number. EndEdit(false) ends an edit that failed. The base does
  // nothing.
  virtual void BeginEdit(bool bByNumber) { (void)bByNumber; }
  virtual void EndEdit(bool bSucceeded) { (void)bSucceeded; }
  virtual void BeginRead() {}
  virtual void EndRead() {}
  // Runs before anything of the file is read at opening; AbandonOpen runs
  // when the opening fails after it, to let go what it holds.
  virtual void PrepareOpen(const char* sFileName, int32_t lOpenFlags) {
    (void)sFileName;
    (void)lOpenFlags;
  }
  virtual void AbandonOpen() noexcept {}

 protected:
  // False when the open file may not be changed.
  virtual bool IsWritable() const { return true; }
  // A whole-file operation that closed the object could not open the table
  // again (sWhy): until an open succeeds, every new record and every edit
  // is refused, naming the table and saying to open it again.
  void SetMustReopen(const char* sFileName, const std::string& sWhy);
  void CheckNotLost() const;
  // Commits and drops a held index bracket.
  void ReleaseIndexLock();
  XqPrimaryIndex& Index();

 private:
  PADRecord& CheckRecord(XqFileRecord* pRecord) const;
  // A modify (by number) or an update (by the new record's key) through the
  // index, with undo; the old image goes to pOldRecord.
  int32_t ReplaceRecord(bool bByNumber, int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord);
  void CheckRecordNumber(int32_t lRecNum);
  void CheckWritable() const;
  void ReplaceIndexLock();

  std::unique_ptr<XqPIndexLock> m_pIndexLock;
  int32_t m_lCurrentRecord = 0;
  std::string m_sLostName;  // the table this object could not open again
  std::string m_sLostWhy;
};

class PADFileClustered : public PADFileBase {
 public:
  static constexpr uint32_t kLeafLength = 8192;

  // With a name, opens the file: its structure file must exist.
  explicit PADFileClustered(const char* sFileName = nullptr, int32_t lMode = 1);
  ~PADFileClustered() override;

  // Copies any file into a new clustered file, odd record numbers first and
  // even ones after, so that the leaves end up full.
  void CreateFrom(const char* sNewName, XqFile* pSource, XqProgressInterface& progress,
                  vecXqFieldVector* pFields) override;
  // The share of the data file that full leaves would need, at most 1.
  double GetFractionUsed() override;
  void PackData() override;
  void PackData(XqProgressInterface& progress);
  void Read(XqInputStreamInterface& in) override;
  void Write(XqOutputStreamInterface& out) override;
  void Flush() override;
  uint32_t GetNumRecords() override;
  XqFileType* GetFileType() const override;
  void DerivedClose() override;
  void DerivedCreateEmpty(uint16_t usKeyFieldCount, const char* sFileName, vecXqFieldVector& fields) override;
  uint32_t DerivedOpen(uint16_t usKeyFieldCount, const char* sFileName, int32_t lMode) override;
  XqPrimaryIndex* GetPrimaryIndex() override { return m_pIndex.get(); }
  uint32_t GetRecordLength() const override { return m_ulRecordLength; }
  void SetRecordLength(uint32_t ulLength) override { m_ulRecordLength = ulLength; }
  virtual void RebuildPrimaryIndex(XqProgressInterface& progress);

  // Copies every record of source into index: odd numbers first, then even
  // ones. A clustered source of the same fields gives its record images
  // byte for byte; any other goes through LoadFieldsFrom. With bCountBlobs
  // the blob references of every copied record are raised.
  void CopyIntoIndex(XqFile& source, XqFileRecord& sourceRecord, XqBTreeIndex& index, PADRecord& record,
                     XqProgressInterface& progress, bool bCountBlobs = true);

  XqBTreeIndex* GetBTreeIndex() { return m_pIndex.get(); }
  PADClusteredProvider* GetProvider() { return m_pProvider.get(); }

  // Locks and edits shared with other objects and processes (padshare.cpp).
  // Lock(write) holds the file for a run of edits: they are written and
  // journaled once, when the last write lock goes (or at Flush); an edit of
  // the run that fails leaves nothing of itself. Lock(read) keeps others
  // from writing. XqFile counts both and tells its listeners, as it does for
  // every driver's locks.
  void Lock(int32_t lLockType) override;
  bool TryLock(int32_t lLockType) override;
  bool Unlock(int32_t lLockType) override;
  // Reads the file again as it is now; edits by number are accepted again.
  void Refresh() override;
  void BeginEdit(bool bByNumber) override;
  void EndEdit(bool bSucceeded) override;
  void BeginRead() override;
  void EndRead() override;
  // Puts back what a killed edit left, the data and index files together
  // (unless another object is editing the file now: it is waited for), and
  // holds the files whole until DerivedOpen has read them.
  void PrepareOpen(const char* sFileName, int32_t lOpenFlags) override;
  void AbandonOpen() noexcept override;
  // Nothing more once PrepareOpen holds the files: it put back what a kill
  // left, and a journal there now is an edit's under way, whose writer waits
  // for this open's shared lock.
  void RecoverKilledEdit(const char* sDataFile) override;
  // How long this object's edits and reads wait for another holder of the
  // file (negative taken as 0); until set, the library's one wait
  // (XqLockWait). Other objects and the library keep their own.
  void SetLockTimeout(int iMilliseconds);
  int GetLockTimeout() const;
  // A run's pages held in memory beyond this (22 MiB unless set) are
  // written out before the run ends (under the same lock). A part of pages
  // mostly past the files' ends is written whole; otherwise, and always for
  // a logged transaction, the parts go under one journal kept to the run's
  // end, which then makes the run whole. A part that fails to be written
  // gives the run up: its edits since the last part written whole (under
  // the kept journal, the whole run) are undone, the edit that met the
  // failure and every further edit are refused, saying so, and the lock's
  // end (Unlock, Close) reports it undone with the failure, never as made.
  // Pages written in such a part stay held, as the files' own, until the
  // room is needed.
  static constexpr uint64_t kDefaultRunBudget = 22ull << 20;
  static void SetRunBudget(uint64_t ullBytes) { s_ullRunBudget = ullBytes; }
  static uint64_t GetRunBudget() { return s_ullRunBudget; }
  // The bytes of the data file that the edit lock and the commit lock hold.
  static constexpr uint64_t kEditLockByte = 1ull << 46;
  static constexpr uint64_t kCommitLockByte = kEditLockByte + 1;

  // Holds a clustered file whole for an operation that replaces or moves its
  // files (a pack, a rename, a copy): on a descriptor of its own, so that
  // the object may close and open meanwhile, the edit lock from before the
  // first read (what a killed edit left is put back first) and, once the
  // files are about to change, the commit lock alone. Both wait by the
  // object's wait and refuse naming the file. The edit lock is held on the
  // file the name leads to once it is granted (XqFile::FileHold::HoldByName).
  class WholeFileHold {
   public:
    // file: whose wait applies (it may be closed); sFileName: the data file.
    WholeFileHold(PADFileClustered& file, const char* sFileName);
    WholeFileHold(const WholeFileHold&) = delete;
    WholeFileHold& operator=(const WholeFileHold&) = delete;
    ~WholeFileHold() { Release(); }
    // Readers of the files finish first; none starts until the release.
    void HoldCommit();
    // Lets both locks go (the descriptor closes).
    void Release() noexcept;
    // Gives the descriptor, with the locks it holds, to the caller (the
    // object's own opening): the hold holds nothing afterwards.
    int HandOver() noexcept { return std::exchange(m_iFile, -1); }

   private:
    PADFileClustered& m_file;
    std::string m_sFileName;
    int m_iFile = -1;
  };

 protected:
  bool IsWritable() const override { return (m_lOpenMode & XqFile::kOpenWrite) != 0; }
  // A whole-file operation's hold by the clustered file's own locks: a
  // write hold takes the edit lock and then the commit lock alone (what a
  // killed edit left is put back between the two); a read hold is what an
  // opening holds, the commit lock shared over files no edit is writing.
  std::unique_ptr<FileHold> HoldFile(const char* sDataFile, bool bWrite) override;

 private:
  // The edit lock (one writer at a time) and the commit lock (readers share
  // it; a writer takes it alone while it writes the files): two bytes far
  // beyond any data, on a descriptor of the data file that this object owns.
  static int OpenDescriptor(const char* sFileName, bool bWritable);
  void OpenShare(const char* sFileName, bool bWritable);
  void CloseShare() noexcept;
  bool TakeLock(uint64_t ullByte, bool bExclusive, bool bWait, int iTimeout);
  bool TakeLockOn(int iFile, const char* sFileName, uint64_t ullByte, bool bExclusive, bool bWait, int iTimeout);
  void DropLock(uint64_t ullByte) noexcept;
  void TakeEditLock(bool bWait);
  void EndEditLockAfterOpen() noexcept;
  void TakeStamp();
  bool ChangedOnDisk(bool& bReplaced) const;
  // Under the edit lock: puts back what a killed edit left, follows a change
  // made by another object (refused for edits by number) and starts a run.
  void Freshen(bool bByNumber);
  // Puts back what a killed edit left, holding the edit lock (taken on
  // iFile unless held there already; skipped when another holds it) and the
  // commit lock alone: a data file's journal puts both files back; an index
  // file's journal alone belongs to a whole run and is removed.
  static bool HasLeftovers(const char* sFileName);
  void RecoverLeftovers(int iFile, const char* sFileName, bool bHoldsEditLock);
  void RecoverWithOwnDescriptor(const char* sFileName);
  // A reader's look (padshare.cpp): the commit lock shared over whole files,
  // a killed edit put back first (false without bWait when busy); the index
  // and the blob table then read again where the files changed.
  bool PutBackKilledEdit();
  bool HoldFilesForReading(bool bWait);
  void LoadAgainWhereChanged();
  // At opening, on the descriptor iFile: puts back what a killed edit left
  // (taking the edit lock when writable and free; bEditLocked says whether
  // it is held) and holds the commit lock, shared, over files that no edit
  // is writing and no killed edit left half written, so that the index's
  // checks see whole files. Waits at most iTimeoutMs.
  void HoldWholeForOpen(int iFile, const char* sFileName, bool bWritable, bool& bEditLocked, int iTimeoutMs);
  // Builds the index file from the leaves beside it and renames it into
  // place when whole; then opens it.
  void BuildIndexInPlace(const char* sIndex);
  // A pack's copy: every record of this file, read leaf by leaf in key
  // order, into the empty new file of target and index, whose leaves are
  // filled whole one after another and entered in the index as they are
  // made (so that the new file is written once, in order). The progress
  // sees what CopyIntoIndex shows it, and a cancel is asked at the same
  // points.
  void CopyInKeyOrder(PADClusteredProvider& target, XqBTreeIndex& index, PADRecord& record,
                      XqProgressInterface& progress);
  // A pack's last step: frees the blobs that no record names, as an edit.
  void SweepBlobs(XqProgressInterface& progress);
  // Opens the table on the files the pack's hold holds, the hold and its
  // locks handed over to the open, which lets them go once it has read the
  // files: the table is never looked up by name after the hold went. The
  // hold holds nothing afterwards, whether the open succeeds or fails.
  void OpenOnHold(WholeFileHold& hold, const char* sFileName, int32_t lMode);
  void StartRun();
  // Journals and writes the run's pages (data and index), then maps the
  // files again; the run ends either way.
  void WriteRun();
  // Writes the pages the run changed under the run's own journal, kept to
  // the run's end, and goes on holding them as the files' own.
  void SpillRun();
  void WriteRunPart(bool bSpill);
  // A part of the run under Lock(write) (bSpill as WriteRunPart's; a part
  // written whole starts a new run): one that cannot be written gives the
  // run up, and the failure says so.
  void WriteBatchPart(bool bSpill, bool bGoesOn = true);
  // The run under Lock(write) lost edits told made (sWhy: the failure that
  // lost them): it takes no more edits, and its end says so.
  void GiveRunUp(const std::string& sWhy) noexcept;
  [[noreturn]] void ThrowRunLost() const;
  // The files of a run written in parts go back; the run is lost.
  void AbandonSpilledRun() noexcept;
  void ReleaseCommitLock() noexcept;
  void HoldCommitForStore();
  void EndCommitHoldForStore() noexcept;
  // Throws the run away and reads the files again.
  void DiscardRun() noexcept;
  void Reload();
  void EndEditLock() noexcept;
  // Whether the run held is a committing logged transaction's, which is
  // written only whole, at its commit.
  bool RunIsACommit() const;
  // Whether the run held in memory is written now, as a part of its own.
  bool RunWantsWriting() const;
  // Whether most of the pages the run changed lie inside the files (not
  // past their ends).
  bool RunChangesMostlyInPlace() const;
  // Under the edit lock: the blob store reads what other objects wrote;
  // after the edit, puts its own changes on disk for them.
  void RefreshBlobs(bool bDropOwnChanges = false);
  // Counts of the store the records must confirm, at the start of an edit.
  void SettleBlobCounts();
  void PublishBlobs() noexcept;
  // A single edit of a file with a blob store: the data, index and blob
  // files under one journal from the edit's start to its end.
  void OpenRunFiles();
  // A journal of the data, index and blob files for edits with blobs.
  std::unique_ptr<XqJournalSession> NewBlobSession(XqBlobFile& store);
  void OpenBlobSession();
  // Publishes the store's changes and concludes the journal (bWritten: the
  // run was written, and a failure to conclude passes on), or, when the
  // run's writing failed and the journal put the files back, reads the
  // store again.
  void FinishBlobSession(bool bWritten);
  // In a run under Lock(write) of a file with a blob store: the journal the
  // run's next part is written under holds the store from the edit on.
  void OpenRunBlobSession(const std::string& sConcludedAs);
  [[noreturn]] void ThrowChanged() const;
  // Lock's and TryLock's own part: the file's lock, without waiting unless
  // bWait (false: it is held elsewhere).
  bool HoldLock(int32_t lLockType, bool bWait);
  // The base counts a lock that HoldLock took; when it fails, the lock goes.
  void CountLock(int32_t lLockType);
  // The last lock of the kind went: a run is written (its failure returned)
  // and the file's lock let go.
  std::exception_ptr ReleaseLock(bool bWrite) noexcept;
  // Writes a run still held under Lock(write); its failure is returned.
  std::exception_ptr WriteHeldRun() noexcept;
  // Drops the run of a batch that was abandoned (a logged commit refused
  // before its end): nothing of it is written, and parts written before go
  // back.
  void DropHeldRun() noexcept;

  std::unique_ptr<XqBTreeIndex> m_pIndex;
  std::unique_ptr<PADClusteredProvider> m_pProvider;
  int32_t m_lOpenMode = 0;
  uint32_t m_ulRecordLength = 0;
  // The index built for a file opened read-only without one.
  XqString m_sTemporaryIndex;

  int m_iShare = -1;
  // The descriptor that PrepareOpen holds the files on, until DerivedOpen
  // takes it as m_iShare; and whether it holds the edit lock.
  int m_iOpening = -1;
  bool m_bOpeningEditLocked = false;
  // m_iOpening is a whole-file operation's hold, handed over for the open
  // that follows it (OpenOnHold).
  bool m_bOpeningHandedOver = false;
  XqString m_sIndexName;
  // The files a run is written to, opened at the first run.
  std::unique_ptr<XqIOInterface> m_pDataIO;
  std::unique_ptr<XqIOInterface> m_pIndexIO;
  std::unique_ptr<XqJournalSession> m_pSession;
  std::string m_sSessionConcludedAs;
  std::unique_ptr<XqJournalSession> m_pRunSession;  // a run written in parts
  std::string m_sRunConcludedAs;
  bool m_bCommitHeldForRun = false;  // the commit lock, alone, from a run's first part to its end
  // The commit lock, alone, for an edit that may write the blob store:
  // readers take the store's table under the shared lock, and the store
  // moves its table while it places blobs.
  bool m_bCommitHeldForStore = false;
  bool m_bRunLost = false;
  std::string m_sRunLostWhy;  // the failure that gave the run up
  bool m_bPartMade = false;   // WriteRunPart wrote its part whole
  bool m_bPartsKept = false;  // a part of the run under Lock(write) was written whole
  int m_iLockTimeout = -1;  // this object's wait; the library's while negative
  bool m_bRunSpilled = false;  // the run's journal holds parts written already
  bool m_bBlobsUndone = false;  // the journal put the files back: the store reads them again
  uint64_t m_ullStoreChangesAtStep = 0;  // the store's change count as an edit of a run began
  uint64_t m_ullCountedSize = 0;
  // Another object changed the file since this one counted its records.
  bool m_bChanged = false;
  int m_iEditDepth = 0;
  int m_iReadDepth = 0;
  bool m_bEditLockedHere = false;  // the edit lock belongs to one edit
  bool m_bReadLockedHere = false;  // the commit lock, shared, to one read
  bool m_bBatch = false;           // a run under Lock(write)
  std::string m_sEvidenceMade;     // a committing transaction's first evidence, made
  int m_iWriteLocks = 0;           // Lock(write) and Lock(read) held
  int m_iReadLocks = 0;
  static uint64_t s_ullRunBudget;
};

class PADFileClusteredType : public XqDriverFileType<PADFileClusteredType, PADFileClustered> {
 public:
  static constexpr const char* kClassName = "PADFileClusteredType";

  void GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const override;
  const char* GetDescription() const override { return "PAD File - Clustered"; }
  const char* GetDefaultExtension() const override { return ".xqf"; }
  bool FirstTypeFlag() const override { return true; }
  bool SecondTypeFlag() const override { return false; }
};
