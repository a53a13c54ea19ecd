// The files a logged commit keeps beside its table, and the inverse file's
// layout. Every name of these files is made here, so that whatever must find
// them (the recovery of the next open, a rename of the table) asks one place.
//
// For a transaction T of the data file D, in D's folder:
//   "Yv_<name of D>.<T>"      the inverse file: what undoes the commit's edits
//   "<inverse>.n"             the inverse file while it is made; locked, then
//                             renamed to the inverse file, so that the inverse
//                             file is never seen unlocked while its commit runs
//   "<inverse>.j"             made before the commit's journal: edits were made
//   "<inverse>.c"             the commit's journal, renamed once its edits were
//                             durable: the commit point of the table's edits
//   "<inverse>.u"             the recovery's own journal, renamed once its
//                             undo was durable
//
// Inverse file layout (integers little-endian):
//   header, 64 bytes: "XQINV001", the transaction's 17 digits, a byte "L"
//     where the commit's edits are whole exactly when its journal concludes
//     (below; 0 in files of earlier commits), a byte "B" where a batch note
//     follows the trailer (below) and then a CRC-32 of the 17 digits that
//     note names (4) and a zero byte (5 zero bytes without a note; always
//     in files of earlier commits), the table's device (8), inode (8) and
//     length before the commit (8), a CRC-32 of the 56 bytes before it (4),
//     4 zero bytes;
//   records, each: its length (4), a CRC-32 of its bytes (4), its bytes (a
//     serialised action-list element whose action undoes one edit);
//   trailer, 24 bytes, written with the last records before the commit's
//     edits can become durable: 0xFFFFFFFF (4), a CRC-32 of the 16 bytes after
//     it (4), the count of records (8) and the trailer's own offset (8).
//   once the edits are durable, a mark of 16 bytes after the trailer:
//     0xFFFFFFFE (4), a CRC-32 of the 8 bytes after it (4), the trailer's
//     offset (8). It stands in for the commit point should that be lost.
//   or, written with the trailer by a later commit of a batch under a write
//     lock of the caller's, a note of 32 bytes after it: 0xFFFFFFFD (4), a
//     CRC-32 of the 24 bytes after it (4), the 17 digits of the batch's
//     first commit and 7 zero bytes. That batch concludes its journal as
//     the first commit's ".c", which then says whether this commit's edits
//     stand too. Where the header says "B", a note that is not there whole,
//     fails its checksum or names another first commit than the header's
//     checksum of it is damage: nothing else tells whether the commit's
//     edits stand. (Files of earlier commits carry the note without the
//     header's word: there, a note that does not read is taken for none.)
// A file with a whole trailer is complete: it undoes the whole commit. Other
// bytes after the trailer are not looked at (an undone commit's file is
// written over as a whole one that undoes nothing, not cut: its old bytes
// follow its trailer).
//
// A commit of the outermost write lock whose header says "L" writes the
// log's "committed" record, forced to disk, while it holds the table's
// write lock and its journal still holds the old bytes; the journal renamed
// to ".c" right after makes the edits whole. So for such a file the edits
// are in the table exactly when ".c" exists: without it, a kill or a failure
// left the journal to put the table back (or there was nothing to put
// back), whatever the log says. A commit under a write lock of the caller's
// marks its file "L" too: the caller's unlock concludes its journal, and the
// log's record settles after that (with ".c" and the log still committing,
// the edits stand and the next writable open records it committed; the
// inverses are never applied over edits made since). (Earlier commits
// concluded the journal
// first and wrote the log's record after the lock went; a ".c" beside a log
// still committing then asks for the inverses.)
//
// Inverse files of earlier releases have no header: records only, each a
// serialised action-list element followed by the offset of its own start
// (8 bytes, the writer's byte order: little-endian on every machine the
// library runs on). They are written whole before their commit's journal is
// concluded; they start with an element's state byte, never with "XQINV".
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace xqinverse {

struct Names {
  std::string sInverse;
  std::string sMaking;     // ".n"
  std::string sMadeFirst;  // ".j"
  std::string sConcluded;  // ".c"
  std::string sRecovered;  // ".u"
  // Every one of them, the inverse file first.
  std::vector<std::string> All() const { return {sInverse, sMaking, sMadeFirst, sConcluded, sRecovered}; }
};

// The names for the transaction with the 17 digits sId of the data file.
Names For(const std::string& sDataFile, const std::string& sId);

// The identifiers (17 digits) of the transactions whose files lie beside the
// data file.
std::set<std::string> FindTransactions(const std::string& sDataFile);

constexpr uint64_t kHeaderSize = 64;
constexpr uint64_t kTrailerSize = 24;
constexpr uint32_t kTrailerMark = 0xFFFFFFFFu;
constexpr uint32_t kDurableMark = 0xFFFFFFFEu;
constexpr uint64_t kDurableSize = 16;
constexpr uint32_t kBatchMark = 0xFFFFFFFDu;
constexpr uint64_t kBatchNoteSize = 32;

// What the inverse file records of the table as the commit found it.
struct TableState {
  uint64_t ullDevice = 0;
  uint64_t ullInode = 0;
  uint64_t ullLength = 0;
};

// Appends the header to s; bLogFirst marks a commit whose edits are whole
// exactly when its journal concludes as ".c".
// sBatchOf, the 17 digits of the batch's first commit, marks a commit whose
// trailer the note naming it follows.
constexpr char kLogFirstMark = 'L';
constexpr char kBatchNoteMark = 'B';
void PutHeader(std::string& s, const std::string& sId, const TableState& before, bool bLogFirst = false,
               const std::string& sBatchOf = std::string());
// Fills in the frame (8 bytes at uStart) of the record whose bytes follow it
// to the end of s.
void FrameRecord(std::string& s, size_t uStart);
// Appends the trailer to s; uOffset is where it will lie in the file.
void PutTrailer(std::string& s, uint64_t ullCount, uint64_t ullOffset);
// Appends the mark that the edits are durable, for the trailer at ullOffset.
void PutDurable(std::string& s, uint64_t ullTrailer);
// Appends the note that the commit's batch concludes as the ".c" of the
// transaction with the 17 digits sFirstId.
void PutBatchNote(std::string& s, const std::string& sFirstId);

// An inverse file read through and checked.
struct Contents {
  uint64_t ullSize = 0;      // the file's length
  bool bHeader = false;      // a whole header with a good checksum
  std::string sId;           // from the header
  bool bLogFirst = false;    // from the header: the edits are whole once ".c" is
  TableState before;         // from the header
  bool bComplete = false;    // a whole trailer that counts every record
  bool bDurable = false;     // the mark after it
  std::string sBatchOf;      // the note after it: the batch's first commit
  bool bBatchNote = false;   // from the header: the note must follow the trailer
  bool bNoteDamaged = false; // such a note that does not read (sDamage says why)
  uint32_t ulBatchOfCrc = 0; // from the header: the check of the first commit the note names
  // A file of the earlier form (no header): Read leaves its records to the
  // caller, who alone can read an element (ReadEarlierForm).
  bool bEarlierForm = false;
  uint64_t ullEnd = 0;       // where the trailer ends
  // Where each whole record's bytes start, and their lengths.
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> lengths;
  // Why the file cannot be trusted (empty when it can): a checksum that
  // fails, a length past the end, a header of another transaction. A file
  // that only stops short of its trailer is not damaged, only incomplete.
  std::string sDamage;

  // Whether the file reads whole: its header (or, of the earlier form, its
  // records to its end), every record, its trailer, and the note where the
  // header says one follows. A file that does not is damaged, or cut short
  // (by a kill while it was written, or by damage: the bytes cannot tell).
  bool Whole() const { return ullSize > 0 && bComplete && sDamage.empty() && !bNoteDamaged; }
  // Why it does not read whole, for a message.
  std::string WhyNotWhole() const;
};

// Reads the open inverse file from its start.
Contents Read(int iFile, const std::string& sExpectedId);

// Whether the header of a file that says a batch note follows names the
// transaction with the 17 digits sFirstId as its batch's first commit (by
// the header's check of it: the note itself may not read).
bool HeaderNamesFirst(const Contents& c, const std::string& sFirstId);

}  // namespace xqinverse
