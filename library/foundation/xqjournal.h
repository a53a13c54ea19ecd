// A rollback journal for data files that are edited in place, as SQLite keeps
// one, shared by every driver that overwrites bytes of its file.
//
// An edit runs:
//   XqRollbackJournal journal(io, {{start, oldSize - start}});  // begin
//   ... overwrite, move, grow or shorten the file through io ...
//   journal.Commit();            // on failure: journal.Rollback(), rethrow
// Begin copies every byte the edit will overwrite or cut off, the data file's
// name and its present length into a new file without a name (or, where the
// file system cannot make one, a locked copy beside the journal), forces it
// to disk, gives it the name "<data file>-journal" only while no journal is
// under that name, and forces the name to disk, all before the caller
// writes anything. A journal under its name is thus always whole as its
// writer made it; an edit killed while its journal is written leaves no
// journal (at most a copy nobody holds, which the next journal or recovery
// of the file removes) and the file untouched. Commit forces the edited file
// to disk and then removes the journal: that removal is the moment the edit
// becomes whole. Rollback (and the destructor, for an edit neither committed
// nor rolled back) writes the bytes back through the same file object,
// restores the length and removes the journal.
//
// A process killed at any moment after that leaves the journal behind.
// Every open of a data file first calls Recover, which puts the old content
// back from a whole journal. One rule for a journal that cannot be read
// whole (cut anywhere, its head included, to no bytes at all; a byte changed
// anywhere, a count or a length included): it was whole when its edit began,
// so it has been damaged since and the file may be half-edited; it is kept
// as it is and every open refused with a message naming the journal and the
// files. Older versions wrote the journal in place, so one of theirs cut
// short may also be an edit killed before it wrote; nothing on disk tells
// the two apart, and it is refused the same way. The one exception is a
// journal that restores nothing: a one-file journal whose head checks and
// holds every journaled byte, beside a file that holds those bytes and the
// length to restore, goes. A reader thus sees the file as it was before an
// edit or after it, never in between.
//
// A journal restores only the file it was made for, told by what the
// journal needs of it: a length that only the journaled ranges can have
// cut; samples of the bytes the edit leaves alone, spread over the whole
// file (every one of them where they are at most 256 KiB in at most 64
// runs, otherwise 64 runs of 4 KiB evenly spaced from the first to the
// last, so that a huge file costs no more), which must all be as they were
// (bytes the edit reached after they were sampled are taken from the
// journal's copy); and the very file (the same device, kept as st_dev by
// earlier versions or as major and minor now, and inode, born at the same
// time where the file system keeps birth times) or a copy of it that the
// samples do check. So a copy of the files (a folder copied with "cp -rp",
// a blob store put back from an identical backup) is restored as the files
// themselves are, where the journal holds something of each to check it
// by; beside a copy of a file it holds whole, nothing tells the copy from
// another file. A file another program has put under the name or written
// since where the edit never wrote is left as it is (where the samples do
// not reach a change, as in a huge file changed in one place, nothing tells
// it); the journal is renamed "<journal>-unapplied" (with "-2", "-3", ...
// when taken) and Recover fails with a message that names both. While a
// journal set aside lies beside the file, every open and every edit is
// refused, naming it: only a person who has dealt with the files removes
// it. So is a journal of the first form, which cannot tell its file. The
// journals of the second to fourth forms, which earlier versions wrote,
// keep two samples, of at most 64 KiB each: the bytes before the first
// range and those at the end of the old length. They are checked by those
// two alone, as their writers meant: a file that differs from their own
// only between them is taken for it. Every range and the length are
// checked against what the file layer can write before the first byte is
// written back.
//
// While an edit runs its journal carries an exclusive byte-range lock; Recover
// waits for that lock, so it never rolls back an edit that another process is
// still making. An edit leaves the data file a modification time later than
// the one it found, so that other objects notice even an edit that keeps the
// size within the clock's tick.
//
// A journal also keeps how long its edit can make the file, where the edit
// says (XqRollbackJournal::kKeepsLength or a length below). Recover cuts
// the file back to the old length only where it is no longer than that;
// bytes past it were added by another program after the edit died. Behind
// an edit that kept the length they begin where the old file ended: the
// old bytes are put back in place and theirs stay. Behind an edit that
// could grow the file they begin somewhere in its growth, after bytes
// that may be the edit's half-written ones, so neither cutting nor keeping
// is right: the journal is set aside as above. Bytes another program adds
// within the edit's own growth cannot be told from the edit's and are cut.
//
// Journal layout (integers little-endian): "XQJRNL07", the length to restore
// (8 bytes), how long the edit can make the file (8; all ones: no bound),
// the length of the data file's full name (4) and the name, the
// file's device, inode, size, modification, change and birth time and
// whether there is a birth time (8 each), the number of samples (4) and per
// sample its offset (8), length (8) and the CRC-32 of its bytes (4), the
// number of ranges (4), per range its offset (8) and length (8), a CRC-32
// of the head so far (4), then every range's bytes in order, and last a
// CRC-32 of everything before it (4). A journal of the fifth form
// ("XQJRNL05": no bound), the third ("XQJRNL03": two samples and no count) or the second ("XQJRNL02":
// device, inode and two samples after the name, each range's offset and
// length before its bytes, no head checksum) left by an older version is
// applied as before.
//
// One edit across several files (a data file with its blob store, index
// files) is journaled by an XqJournalSession in one journal, named after
// the first file: "XQJRNL08", the number of files (4), per file the length
// of its full name (4) and the name, the length to restore (8), how long
// the edit can make it (8), its identity and samples as above, then a
// CRC-32 of the head so far (4), then
// where the records end (8) with a CRC-32 of that (4); then records
// appended as the edit goes, each the file's place in the head (4), offset
// (8) and length (8), the bytes, and a CRC-32 of the record (4); a record
// whose file's place has its top bit set holds no bytes and raises that
// file's bound to its offset (a write past the bound leaves it none). Each
// append writes its records where the last whole one ends, rewrites where
// the records end and forces the journal to disk before any byte it holds
// is overwritten. The journal's end is what was written whole: a record
// that a failed write left unfinished is written over by the next one; an
// edit whose journal write failed is not made, and a record written whole
// but not yet counted is counted before the next byte of any file is
// written. Bytes past that end are records a kill or a failure cut short,
// whose bytes the files still hold, and are left alone; a journal shorter
// than that end, or a record before it that does not check, is damaged.
// Recover restores every file or none: each must be the file the journal
// was made for (the samples checked with the journal's bytes in place), or
// the journal is set aside. Files after the first are looked for beside
// it, under their own names. The sixth form ("XQJRNL06") keeps no bounds;
// the fourth ("XQJRNL04", two samples per
// file) came in two versions; the first (written for a while before the
// head said where the records end) has its records right after the head,
// up to the journal's end; its last record, cut or failing its checksum,
// was being written when the edit died, and the files must still hold what
// it has of their bytes. One cut in its first record's place holds no
// bytes yet and restores the lengths alone; cut at the very end of its
// head, it cannot be told from the second version cut there, and is
// refused as damaged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xqexcept.h"

class XqIOInterface;

class XqRollbackJournal {
 public:
  struct Range {
    uint64_t ullOffset;
    uint64_t ullLength;
  };

  // The journal's name for a data file: the name followed by "-journal".
  static std::string JournalName(const char* sDataFile);

  // Restores the data file from a leftover journal and removes the journal;
  // true when a journal was applied. Nothing to do (no journal, or a journal
  // of an edit this process is making) answers false. Fails with an
  // XqException, leaving the journal, when it cannot be applied: this
  // process may not write the data file or the journal, or the journal names
  // another file or is damaged. A journal made for another file than the one
  // now under the name is set aside (see above) and Recover fails; so does
  // every later Recover while a journal set aside lies beside the file.
  // The data file is then half-edited and must not be read; the message says so.
  static bool Recover(const char* sDataFile);
  // Whether a journal, or a journal set aside, lies beside the file: then
  // Recover has a journal to apply or refuses the file.
  static bool HasLeftover(const char* sDataFile);
  // Whether what lies beside the file is left by an edit that no longer
  // runs (killed, or set aside): no edit of this process has it, and no
  // other process holds it. A live edit's journal is not: the file is then
  // in use, not half-edited.
  static bool HasKilledLeftover(const char* sDataFile);
  // The name of a journal of the file set aside, or empty.
  static std::string SetAsideJournal(const char* sDataFile);

  // How long an edit can make its file, for the journal to keep: a
  // recovery cuts the file back only where it is no longer than that, and
  // leaves the bytes past it to the program that wrote them (see above).
  // kUnknownLength: the edit may make it any length, or cut it (a journal
  // without a bound cuts the file back to its old length whatever it holds);
  // kKeepsLength: the edit only overwrites bytes inside the file. A length
  // given is the longest the file can be at any moment of an edit that
  // cuts nothing off.
  static constexpr uint64_t kUnknownLength = ~uint64_t{0};
  static constexpr uint64_t kKeepsLength = ~uint64_t{0} - 1;

  // Begin: journals the given ranges of the open file (every byte the edit
  // will overwrite or cut off, within the file's present length) with the
  // file's present length and how long the edit can make it (above).
  // Refuses an edit while another one's journal is in use, and while a
  // leftover journal waits for recovery.
  XqRollbackJournal(XqIOInterface& data, const std::vector<Range>& ranges, uint64_t ullLongest = kUnknownLength);
  XqRollbackJournal(const XqRollbackJournal&) = delete;
  XqRollbackJournal& operator=(const XqRollbackJournal&) = delete;
  // Rolls back an edit neither committed nor rolled back; never throws (a
  // failed rollback leaves the journal for the next open).
  ~XqRollbackJournal();

  // Makes the edit whole. On failure the journal stays; call Rollback.
  void Commit();
  // Commit, with the journal renamed instead of removed when sKeepAs is given.
  void CommitAs(const std::string& sKeepAs);
  // Puts the old bytes and length back. On failure the journal stays for the
  // next open to apply.
  void Rollback();

  const std::string& GetJournalName() const { return m_sJournal; }

  // Runs an edit under a journal of the given ranges: Commit when the edit
  // returns; when it throws an XqException, Rollback (a failed rollback leaves
  // the journal for the next open) and the exception passes on. Inside a
  // batch of the file the edit joins the batch's journal instead.
  // ullLength, when the caller knows it, is the file's present length; an
  // edit inside a batch then needs no look at the file for it. ullLongest:
  // how long the edit can make the file (above).
  template <class Edit>
  static void Run(XqIOInterface& data, const std::vector<Range>& ranges, Edit&& edit,
                  uint64_t ullLength = kUnknownLength, uint64_t ullLongest = kUnknownLength) {
    if (RunInSession(data, ranges, std::function<void()>(std::ref(edit)), ullLongest)) return;
    if (RunInBatch(data, ranges, std::function<void()>(std::ref(edit)), ullLength, ullLongest)) return;
    XqRollbackJournal journal(data, ranges, ullLongest);
    try {
      edit();
      journal.Commit();
    } catch (XqException&) {
      try {
        journal.Rollback();
      } catch (XqException&) {
      }
      throw;
    }
  }

  // ---- Batches ----
  // Between BeginBatch and the matching EndBatch, the edits that Run makes on
  // the named data file share one journal, made at the first edit: it holds
  // the file's length before that edit and every byte overwritten since, and
  // grows (replaced whole, by rename) when an edit reaches bytes it does not
  // hold yet; appends add nothing to it. It keeps no bound (see above), so
  // a kill cuts the file back to its length before the batch whatever
  // another program added. EndBatch forces the file to disk and
  // removes the journal once for the whole batch, so a kill anywhere in the
  // batch leaves the file as it was before the batch. An edit that fails
  // inside a batch is put back alone, from a copy of its ranges in memory.
  // Batches nest; only the outermost EndBatch concludes. The batch belongs to
  // the file object of its first edit: another object's edit of the same file
  // meanwhile is refused as the journal is in use.
  static void BeginBatch(const char* sDataFile);
  // When the batch cannot be made durable it is rolled back whole and the
  // failure passes on. A batch given up (AbandonBatch, or an edit whose own
  // put-back failed) is undone and EndBatch fails saying so, with the first
  // reason given: it is never reported made.
  static void EndBatch(const char* sDataFile);
  // Makes the outermost EndBatch of the file undo the batch's edits from its
  // journal instead of making them durable (a failed undo leaves the journal
  // for the next open). For a run of edits that failed part-way and must not
  // stay. sWhy: what failed, for EndBatch's message.
  static void AbandonBatch(const char* sDataFile, const char* sWhy = nullptr);
  // Whether the open batch of the file was abandoned: for a driver that
  // holds a batch's edits itself until the batch ends, and drops them then.
  static bool BatchAbandoned(const char* sDataFile);
  // Whether the file object's edits hold a batch's journal: until the batch
  // ends, every other edit of the file is refused, so the file cannot change
  // under the object.
  static bool HoldsBatchJournal(const XqIOInterface& data);
  // Whether the batch of the named file has made its journal (and with it
  // the evidence file named first), from this process's own record.
  static bool BatchHasJournal(const char* sDataFile);
  // Evidence for a caller that must tell after a kill whether the batch's
  // edits were undone by the journal: sMadeFirst is created (empty, 0600)
  // before the batch's journal, and when the batch concludes its journal is
  // renamed to sConcludedAs instead of being removed; the rename is the
  // moment the batch becomes whole. Empty names drop the evidence. Without a
  // batch of the file, nothing happens.
  static void SetBatchEvidence(const char* sDataFile, const std::string& sMadeFirst, const std::string& sConcludedAs);
  // For a driver that journals a batch's edits itself: the evidence names set
  // for the data file's open batch (false without a batch). It makes
  // sMadeFirst with MakeBatchEvidence before its journal, and concludes the
  // journal that makes its edits whole with CommitAs(sConcludedAs).
  static bool GetBatchEvidence(const char* sDataFile, std::string& sMadeFirst, std::string& sConcludedAs);
  static void MakeBatchEvidence(const std::string& sMadeFirst);
  // Inside a batch of the data file whose journal is not made yet: the
  // batch's journal is made as one of the data file and another file (its
  // blob store, whose ranges otherRanges are journaled at once, the rest as
  // its writer reaches them), so that the batch's edits of both are undone
  // or made whole together. True when the other file is in the batch's
  // journal; false without a batch, or when its journal holds the data
  // file alone already.
  static bool JoinBatch(XqIOInterface& data, XqIOInterface& other, const std::vector<Range>& otherRanges);
  // Removes the copies of a growing journal that a kill left beside the file
  // (copies being written are locked and stay).
  static void RemoveLeftoverCopies(const char* sDataFile);

 private:
  static bool RunInBatch(XqIOInterface& data, const std::vector<Range>& ranges, const std::function<void()>& edit,
                         uint64_t ullKnownLength, uint64_t ullLongest);
  static bool RunInSession(XqIOInterface& data, const std::vector<Range>& ranges, const std::function<void()>& edit,
                           uint64_t ullLongest);
  // Adds ranges (inside the journalled length, not journalled yet) to the
  // journal, replacing it whole.
  void Extend(const std::vector<Range>& more);
  // Writes the whole journal to iFile: the head with the file's identity,
  // every range with its bytes (the first uKept from the present journal,
  // the rest from the data file) and the checksum. Answers where each
  // range's bytes lie in it.
  std::vector<uint64_t> WriteBody(int iFile, const std::vector<Range>& all, size_t uKept);
  // The data file's identity and the samples of its bytes (m_sSamples).
  void PutIdentity(std::string& sHead);
  // Forces the data file to disk, marks it changed and removes the journal
  // (or renames it to sKeepAs).
  void Conclude(const std::string& sKeepAs = std::string());
  void Finish();  // removes the journal and closes what is open

  XqIOInterface& m_data;
  std::string m_sDataFile;
  std::string m_sJournal;
  int m_iJournal = -1;
  int m_iData = -1;  // a second descriptor of the data file, to force it to disk
  uint64_t m_ullLength = 0;
  uint64_t m_ullLongest = kUnknownLength;  // how long the edits can make the file
  int64_t m_llModifiedNs = 0;
  // The samples of the file's bytes as the head keeps them, taken before
  // the first edit and kept as the journal grows.
  std::string m_sSamples;
  // Where each range's bytes lie in the journal.
  std::vector<Range> m_ranges;
  std::vector<uint64_t> m_journalOffsets;
  bool m_bDone = false;
};

// One edit of several files under one journal (see above). While it lasts,
// XqRollbackJournal::Run on any of its files joins it: the ranges are
// journaled and the edit runs; an edit that fails is put back alone from a
// copy in memory. Writers of the other files call BeforeWrite. Commit makes
// every file durable and then removes the journal: the moment the edit of
// all the files becomes whole. The destructor of a session neither
// committed nor rolled back rolls back every file.
class XqJournalSession {
 public:
  struct File {
    XqIOInterface* pIO;
    std::vector<XqRollbackJournal::Range> ranges;  // journaled at once
    // How long the edit can make the file (see XqRollbackJournal); a write
    // that reaches past it (BeforeWrite, an edit that joins) leaves the
    // file without a bound.
    uint64_t ullLongest = XqRollbackJournal::kUnknownLength;
  };
  // Refuses an edit while another one's journal of the first file is in
  // use, and while a leftover journal waits for recovery. The files must
  // stay open until the session ends.
  explicit XqJournalSession(const std::vector<File>& files);
  XqJournalSession(const XqJournalSession&) = delete;
  XqJournalSession& operator=(const XqJournalSession&) = delete;
  ~XqJournalSession();

  // Journals the bytes of the ranges within the file's length at the start
  // that the journal does not hold yet, and forces them to disk.
  void Add(const XqIOInterface& io, const std::vector<XqRollbackJournal::Range>& ranges);
  // For a writer of a file: the session holding it, if any, journals the
  // bytes about to be overwritten. Cheap when no session is open.
  static void BeforeWrite(const XqIOInterface& io, uint64_t ullOffset, uint64_t ullLength);
  // The session holding the file object, or null.
  static XqJournalSession* Holding(const XqIOInterface& io);

  // After a large write of the file: the system begins to write the range
  // to the disk, so that the commit's force waits for little (a hint).
  void StartWriteBack(const XqIOInterface& io, uint64_t ullOffset, uint64_t ullLength);
  // After a write of the file: its modification time is made later than
  // the one the session found, so that other objects notice the edit even
  // within one tick of the clock.
  void NoteWritten(const XqIOInterface& io);
  void Commit() { CommitAs(std::string()); }
  // Commit, with the journal renamed instead of removed when sKeepAs is given.
  void CommitAs(const std::string& sKeepAs);
  void Rollback();
  // An edit's own put-back failed: only the journal can restore the files,
  // so the session is rolled back, never committed.
  // sWhy: what failed, for the message of whoever ends the session. A
  // session spoiled takes no more edits.
  void MarkSpoiled(const std::string& sWhy = std::string()) {
    if (!m_bSpoiled) m_sSpoiledWhy = sWhy;
    m_bSpoiled = true;
  }
  bool IsSpoiled() const { return m_bSpoiled; }
  const std::string& SpoiledWhy() const { return m_sSpoiledWhy; }
  bool IsDone() const { return m_bDone; }
  const std::string& GetJournalName() const { return m_sJournal; }

 private:
  friend class XqRollbackJournal;  // an edit that joins may drop a bound
  struct Member {
    XqIOInterface* pIO = nullptr;
    std::string sName;
    uint64_t ullLength = 0;
    uint64_t ullLongest = XqRollbackJournal::kUnknownLength;
    int64_t llModifiedNs = 0;
    int iData = -1;  // a descriptor of its own, to force it to disk
    std::vector<XqRollbackJournal::Range> covered;  // sorted, disjoint
  };
  struct Held {
    uint32_t ulFile;
    uint64_t ullOffset;
    uint64_t ullLength;
    uint64_t ullAt;  // where its bytes lie in the journal
  };
  size_t IndexOf(const XqIOInterface& io) const;
  // Writes records of the bytes of the ranges the journal does not hold
  // yet after the last whole one; ForceEnd then makes them count.
  void AddRecords(size_t uFile, const std::vector<XqRollbackJournal::Range>& ranges);
  // Leaves the file without a bound, by a record that ForceEnd puts on
  // disk before the write that reaches past the bound it had.
  void DropBound(size_t uFile);
  // Writes where the whole records end into the head.
  void WriteSlot();
  // Writes where the whole records end and forces the journal to disk,
  // unless that is on disk already.
  void ForceEnd();
  void Finish() noexcept;

  std::vector<Member> m_files;
  std::vector<Held> m_held;
  std::string m_sJournal;
  int m_iJournal = -1;
  uint64_t m_ullEnd = 0;     // where the last whole record ends
  uint64_t m_ullForced = 0;  // where the records end as the head on disk says
  uint64_t m_ullSlot = 0;    // where the head says the records end
  bool m_bDone = false;
  bool m_bSpoiled = false;
  std::string m_sSpoiledWhy;
};
