// The inverse file that undoes an interrupted commit, as the next open reads
// it: files of the form before headers, left by an earlier release's killed
// commits and recoveries (checked in as that release wrote them), are
// applied as their writer meant, and so are the files of a batch left by the
// release before a header named its batch; files of the present form
// written here byte by byte, whole or damaged, are applied whole or refused.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commit_support.h"
#include "driver_rows.h"
#include "xqinit.h"
#include "xqinversefile.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using committest::CopyFiles;
using committest::LeftOvers;
using committest::NewestState;
using committest::OpenCsv;

class InverseFileTest : public ::testing::Test {
 protected:
  void SetUp() override { XqInitialize(); }
  void TearDown() override { XqShutdown(); }
};

const fs::path kEarlier = fs::path(__FILE__).parent_path() / "fixtures" / "inverse_before_headers";

// The inverse file in dir (the name without a marker's ending); empty when none.
std::string InverseFileIn(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string s = e.path().filename().string();
    if (s.rfind("Yv_", 0) == 0 && s.find_last_not_of("0123456789") == s.size() - 18) return e.path().string();
  }
  return "";
}

// Every file in dir with its bytes, to show that a refusal changed nothing.
std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    files.insert(e.path().filename().string() + "=" + xqtest::ReadFile(e.path().string()));
  return files;
}

// The open refuses, again and again, naming the table and the inverse file,
// and leaves every file as it was.
void ExpectRefused(const fs::path& dir, const std::string& sPath) {
  const std::string sInverse = InverseFileIn(dir);
  for (int32_t lFlags : {3, 1}) {
    const std::set<std::string> before = FilesIn(dir);
    const std::string sMessage = xqtest::MessageOf([&] {
      auto p = std::make_unique<CSVFile>();
      p->GuessOpen(sPath.c_str(), lFlags, true);
    });
    EXPECT_NE(sMessage.find("cannot be undone"), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find("registry"), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find(sInverse), std::string::npos) << sMessage;
    EXPECT_EQ(FilesIn(dir), before);
  }
}

// The commit undone whole: the table as before, the log saying failed, no
// file of the commit left; a read-only open first (which undoes it too).
void ExpectUndone(const fs::path& dir, const std::string& sPath, const std::string& sBefore) {
  ASSERT_EQ(xqtest::MessageOf([&] {
              auto p = std::make_unique<CSVFile>();
              p->GuessOpen(sPath.c_str(), 1, true);
            }),
            xqtest::kNoException);
  EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
  EXPECT_EQ(NewestState(*OpenCsv(sPath)), 'F');
  EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
  EXPECT_EQ(LeftOvers(dir), "");
}

// Files an earlier release left: a commit killed once its edits were whole
// ("concluded"), the recovery of that killed once its undo was whole
// ("undone"), and the recovery of a commit killed while its journal held the
// table, killed in turn after the journal put the table back and its marker
// went, with the inverse file still there ("marker_gone"). Each ends as the
// table was before the commit.
TEST_F(InverseFileTest, FilesOfTheFormBeforeHeadersEndAsTheTableWasBeforeTheCommit) {
  const std::string sBefore = xqtest::ReadFile((kEarlier / "before.csv").string());
  for (const char* sCase : {"concluded", "undone", "marker_gone"}) {
    SCOPED_TRACE(sCase);
    xqtest::TempDir tmp("velmora_earlier_inverse_");
    CopyFiles(kEarlier / sCase, tmp.path());
    const std::string sPath = (tmp.path() / "registry.csv").string();
    ExpectUndone(tmp.path(), sPath, sBefore);
  }
}

const fs::path kBeforeRecord = fs::path(__FILE__).parent_path() / "fixtures" / "concluded_before_record";

// Files the release before the log's record moved under the commit's lock
// left: a commit killed once its journal was concluded (".c"), its log still
// committing. The inverses are applied: the table ends as it was before the
// commit, the log saying failed.
TEST_F(InverseFileTest, AConcludedCommitOfTheReleaseBeforeIsUndone) {
  const std::string sBefore = xqtest::ReadFile((kBeforeRecord / "before.csv").string());
  xqtest::TempDir tmp("velmora_before_record_");
  CopyFiles(kBeforeRecord / "concluded", tmp.path());
  const std::string sPath = (tmp.path() / "registry.csv").string();
  ASSERT_NE(xqtest::ReadFile(sPath), sBefore);
  ExpectUndone(tmp.path(), sPath, sBefore);
}

const fs::path kBatchBeforeHeader = fs::path(__FILE__).parent_path() / "fixtures" / "batch_note_before_header";

// The tables of that fixture: the folder, the data file and its driver.
struct EarlierBatch {
  const char* sFolder;
  const char* sData;
  std::unique_ptr<XqFile> (*open)(const std::string& sPath, int32_t lFlags);
};
const EarlierBatch kEarlierBatches[] = {
    {"csv", "registry.csv", &driverrows::OpenCsv},
    {"txd", "registry.txd", &driverrows::OpenTxd},
};

// The batch's two commits (first, later) beside the table, and their states
// in its log.
std::vector<std::string> BatchIds(const std::string& sPath) {
  const std::set<std::string> ids = xqinverse::FindTransactions(sPath);
  return std::vector<std::string>(ids.begin(), ids.end());
}
std::string StatesOf(const EarlierBatch& b, const std::string& sPath, const std::vector<std::string>& ids) {
  std::unique_ptr<XqFile> p = b.open(sPath, 3);
  std::string sStates;
  for (const std::string& sDigits : ids) {
    XqTimestamp id;
    id.SetDigits(0, sDigits.c_str(), 17);
    sStates += p->GetTransactionLog()->GetStatus(id).GetStatus();
  }
  return sStates;
}

// Files the release before a later commit's header said that a batch note
// follows left: a batch of two logged commits under the caller's write lock,
// killed once the caller's unlock concluded it as the first commit's ".c",
// the log still committing both. The later commit's note, which its header
// does not announce, names the first commit, whose ".c" says that both
// commits' edits stand: the next writable open records both committed and
// changes nothing in the table.
TEST_F(InverseFileTest, ABatchOfTheReleaseBeforeKilledOnceConcludedIsRecordedCommittedWhole) {
  for (const EarlierBatch& b : kEarlierBatches) {
    SCOPED_TRACE(b.sFolder);
    xqtest::TempDir tmp("velmora_batch_before_header_");
    CopyFiles(kBatchBeforeHeader / b.sFolder, tmp.path());
    const std::string sPath = (tmp.path() / b.sData).string();
    const std::vector<std::string> ids = BatchIds(sPath);
    ASSERT_EQ(ids.size(), 2u);
    const std::string sKilled = xqtest::ReadFile(sPath);
    const fs::path before = tmp.path() / ("before" + fs::path(b.sData).extension().string());
    ASSERT_NE(sKilled, xqtest::ReadFile(before.string()));
    ASSERT_EQ(xqtest::MessageOf([&] { b.open(sPath, 3).reset(); }), xqtest::kNoException);
    EXPECT_EQ(xqtest::ReadFile(sPath), sKilled);
    EXPECT_EQ(StatesOf(b, sPath, ids), "CC");
    EXPECT_EQ(LeftOvers(tmp.path()), "");
  }
}

// The same files with one byte of the later commit's note flipped, at every
// byte of it. A header of that release does not say that a note follows,
// and the bytes after a trailer may be anything (an undone commit's file is
// written over, not cut), so a note that does not read cannot be told from
// no note: the later commit is settled as one without a batch, by its own
// ".c", which it never had. The next writable open therefore records it
// failed although its edits stand in the table (nothing undoes them: without
// its own ".c" the journal is taken to have put the table back), and the
// first commit committed. This is the outcome the form allows, not the
// truth; files of the present form name the batch in their header and are
// refused instead.
TEST_F(InverseFileTest, ABatchOfTheReleaseBeforeWithItsNoteDamagedRecordsTheLaterCommitFailedOverItsEdits) {
  for (const EarlierBatch& b : kEarlierBatches) {
    SCOPED_TRACE(b.sFolder);
    xqtest::TempDir tmp("velmora_batch_before_header_note_");
    const fs::path work = tmp.path() / "work";
    const std::string sPath = (work / b.sData).string();
    CopyFiles(kBatchBeforeHeader / b.sFolder, work);
    const std::vector<std::string> ids = BatchIds(sPath);
    ASSERT_EQ(ids.size(), 2u);
    const std::string sLater = xqinverse::For(sPath, ids[1]).sInverse;
    const std::string sNoted = xqtest::ReadFile(sLater);
    ASSERT_GT(sNoted.size(), xqinverse::kBatchNoteSize);
    const size_t uNote = sNoted.size() - xqinverse::kBatchNoteSize;
    ASSERT_EQ(sNoted.substr(uNote, 4), "\xfd\xff\xff\xff");
    for (size_t u = uNote; u < sNoted.size(); ++u) {
      SCOPED_TRACE("byte " + std::to_string(u - uNote) + " of the note flipped");
      CopyFiles(kBatchBeforeHeader / b.sFolder, work);
      const std::string sKilled = xqtest::ReadFile(sPath);
      std::string s = sNoted;
      s[u] = static_cast<char>(s[u] ^ 1);
      xqtest::WriteFile(sLater, s);
      ASSERT_EQ(xqtest::MessageOf([&] { b.open(sPath, 3).reset(); }), xqtest::kNoException);
      EXPECT_EQ(xqtest::ReadFile(sPath), sKilled);
      EXPECT_EQ(StatesOf(b, sPath, ids), "CF");
      EXPECT_EQ(LeftOvers(work), "");
    }
  }
}

// An earlier release wrote its inverse file whole before the commit point:
// one whose records do not run whole to its end beside that point is not
// what it wrote, and is refused rather than undone in part.
TEST_F(InverseFileTest, AnEarlierFormFileThatIsNotWholeIsRefused) {
  struct Case {
    const char* sName;
    void (*damage)(std::string& s);
  } cases[] = {
      {"last record cut", [](std::string& s) { s.resize(s.size() - 3); }},
      {"a record's offset changed", [](std::string& s) { s[s.size() - 8] ^= 1; }},
      {"bytes after the last record", [](std::string& s) { s += "KD"; }},
      {"a record's action unknown", [](std::string& s) { s[1] = 'Z'; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::TempDir tmp("velmora_earlier_inverse_damage_");
    CopyFiles(kEarlier / "concluded", tmp.path());
    const std::string sInverse = InverseFileIn(tmp.path());
    std::string sBytes = xqtest::ReadFile(sInverse);
    c.damage(sBytes);
    xqtest::WriteFile(sInverse, sBytes);
    ExpectRefused(tmp.path(), (tmp.path() / "registry.csv").string());
  }
}

// A commit of appends, a change and a delete, killed once its edits were
// whole, its log still committing, as an earlier release left it.
void KillCommitLate(const std::string& sPath) {
  committest::LeaveEarlierConcludedCommit(sPath, [&] {
    auto pFile = OpenCsv(sPath);
    XqTransactionNew* pTransaction = pFile->StartTransaction(1, "several records");
    std::unique_ptr<XqFileRecord> pRecord(pFile->GetNewRecord());
    for (int i = 0; i < 3; ++i) {
      pRecord->PutField(0, std::to_string(100 + i).c_str(), 0);
      pRecord->PutField(1, "2024", 0);
      pRecord->PutField(2, std::to_string(i * 11).c_str(), 0);
      pFile->AppendRecord(pTransaction, pRecord.get());
    }
    pFile->SaveRecord(pTransaction, 5, pRecord.get());
    XqDeleteAction remove(2);
    pTransaction->AddAction(*pFile, remove);
    pTransaction->Commit();
  });
}

// The parts of an inverse file of the present form.
struct Parts {
  std::string sHeader;
  std::vector<std::string> records;  // each with its frame
};
Parts PartsOf(const std::string& sInverse) {
  const std::string sBytes = xqtest::ReadFile(sInverse);
  const int iFile = xqport::OpenFile(sInverse.c_str(), xqport::kOpenRead, false);
  const std::string sName = fs::path(sInverse).filename().string();
  const xqinverse::Contents c = xqinverse::Read(iFile, sName.substr(sName.size() - 17));
  xqport::CloseFile(iFile);
  EXPECT_TRUE(c.bComplete && c.sDamage.empty()) << c.sDamage;
  Parts parts;
  parts.sHeader = sBytes.substr(0, xqinverse::kHeaderSize);
  for (size_t i = 0; i < c.offsets.size(); ++i) parts.records.push_back(sBytes.substr(c.offsets[i] - 8, c.lengths[i] + 8));
  return parts;
}

// The header and the records given, then a trailer of the count and offset
// given (by default the right ones).
std::string Write(const std::string& sHeader, const std::vector<std::string>& records, int64_t llCount = -1,
                  int64_t llOffset = -1) {
  std::string s = sHeader;
  for (const std::string& r : records) s += r;
  xqinverse::PutTrailer(s, llCount < 0 ? records.size() : static_cast<uint64_t>(llCount),
                        llOffset < 0 ? s.size() : static_cast<uint64_t>(llOffset));
  return s;
}

// Inverse files of the present form written here: beside the commit point,
// beside the journal's marker alone (the table as the killed commit left it,
// so the journal did not put it back), or with neither beside them (the
// marker removed, as a recovery killed before it removed the inverse file
// leaves it). Whole files are applied; a trailer that does not match the
// records, a torn last record and damage anywhere are refused.
TEST_F(InverseFileTest, FilesOfThePresentFormAreAppliedWholeOrRefused) {
  xqtest::TempDir tmp("velmora_inverse_written_");
  const fs::path work = tmp.path() / "work";
  const fs::path saved = tmp.path() / "saved";
  fs::create_directories(work);
  const std::string sPath = committest::MakeRegistryCsv(work, 30);
  const std::string sBefore = xqtest::ReadFile(sPath);
  ASSERT_NO_FATAL_FAILURE(KillCommitLate(sPath));
  ASSERT_NE(xqtest::ReadFile(sPath), sBefore);
  CopyFiles(work, saved);
  const Parts parts = PartsOf(InverseFileIn(saved));
  ASSERT_EQ(parts.records.size(), 5u);
  const std::vector<std::string> allButLast(parts.records.begin(), parts.records.end() - 1);
  std::string sTornLast = parts.records.back();
  sTornLast.resize(sTornLast.size() - 4);

  struct Case {
    const char* sName;
    std::string sInverse;
    bool bUndone;
  };
  std::string sHeaderChanged = parts.sHeader;
  sHeaderChanged[20] ^= 1;
  std::vector<std::string> firstChanged = parts.records;
  firstChanged.front()[10] ^= 1;
  std::string sAllButLast;
  for (const std::string& r : allButLast) sAllButLast += r;
  const Case cases[] = {
      {"whole", Write(parts.sHeader, parts.records), true},
      {"trailer counting a record more", Write(parts.sHeader, allButLast, 5), false},
      {"trailer counting a record less", Write(parts.sHeader, parts.records, 4), false},
      {"trailer at another offset", Write(parts.sHeader, parts.records, 5, 64), false},
      {"last record torn", parts.sHeader + sAllButLast + sTornLast, false},
      {"header changed", Write(sHeaderChanged, parts.records), false},
      {"first record changed", Write(parts.sHeader, firstChanged), false},
  };
  for (const char* sBeside : {"commit point", "journal marker", "nothing"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.sName) + " beside " + sBeside);
      CopyFiles(saved, work);
      const std::string sInverse = InverseFileIn(work);
      xqtest::WriteFile(sInverse, c.sInverse);
      if (std::string(sBeside) != "commit point") fs::remove(sInverse + ".c");
      if (std::string(sBeside) == "nothing") fs::remove(sInverse + ".j");
      if (c.bUndone)
        ExpectUndone(work, sPath, sBefore);
      else
        ExpectRefused(work, sPath);
    }
  }
}

// An inverse file alone, with neither the commit point nor the journal's
// marker beside it, beside a table of the length its header says the commit
// found, the log still committing: what a commit's or a recovery's tidying
// leaves when a kill takes it after the marker went (the journal had put
// the table back). Whole or with its last record or its trailer torn, of
// the earlier commits' header or of one that writes its record first, it
// undoes nothing: the table stays as it is, the log says failed, and the
// file goes.
TEST_F(InverseFileTest, AnInverseFileAloneBesideTheTableItFoundUndoesNothing) {
  xqtest::TempDir tmp("velmora_inverse_alone_");
  const fs::path work = tmp.path() / "work";
  const fs::path saved = tmp.path() / "saved";
  fs::create_directories(work);
  const std::string sPath = committest::MakeRegistryCsv(work, 30);
  const std::string sBefore = xqtest::ReadFile(sPath);
  ASSERT_NO_FATAL_FAILURE(KillCommitLate(sPath));
  // The table as the journal put it back; the markers gone.
  xqtest::WriteFile(sPath, sBefore);
  const std::string sInverse = InverseFileIn(work);
  fs::remove(sInverse + ".c");
  fs::remove(sInverse + ".j");
  CopyFiles(work, saved);
  const Parts parts = PartsOf(InverseFileIn(saved));
  const std::string sName = fs::path(sInverse).filename().string();
  const std::string sFlagged = [&] {
    const int iFile = xqport::OpenFile(sInverse.c_str(), xqport::kOpenRead, false);
    const xqinverse::Contents c = xqinverse::Read(iFile, sName.substr(sName.size() - 17));
    xqport::CloseFile(iFile);
    std::string s;
    xqinverse::PutHeader(s, c.sId, c.before, true);
    return s;
  }();
  std::string sRecords;
  for (const std::string& r : parts.records) sRecords += r;
  for (const std::string* pHeader : {&parts.sHeader, &sFlagged}) {
    const struct {
      const char* sName;
      std::string sBytes;
    } cases[] = {
        {"whole", Write(*pHeader, parts.records)},
        {"last record torn", *pHeader + sRecords.substr(0, sRecords.size() - 4)},
        {"trailer torn", Write(*pHeader, parts.records).substr(0, pHeader->size() + sRecords.size() + 10)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.sName) + (pHeader == &sFlagged ? ", its record first" : ", an earlier commit's"));
      CopyFiles(saved, work);
      xqtest::WriteFile(InverseFileIn(work), c.sBytes);
      ExpectUndone(work, sPath, sBefore);
    }
  }
}

// A later commit's note, naming its batch's first commit, as the next open
// reads it: whole, it names that commit; where the header says a note
// follows, a note with any byte changed, cut short, or of another batch (its
// own checksum good) is damage, never taken for no note; a file of the
// earlier commits, whose header does not say so, takes a note that reads
// and otherwise none, without damage; an undone commit's file, written over
// as one that undoes nothing, is not damaged by the old bytes after its
// trailer.
TEST_F(InverseFileTest, ABatchNoteReadsWholeOrIsDamage) {
  xqtest::TempDir tmp("velmora_inverse_note_");
  const std::string sFile = (tmp.path() / "note").string();
  const std::string sId = "20261217063000123", sFirst = "20261217062959001", sOther = "20261217062959002";
  const xqinverse::TableState before{1, 2, 300};
  const auto read = [&](const std::string& sBytes) {
    xqtest::WriteFile(sFile, sBytes);
    const int iFile = xqport::OpenFile(sFile.c_str(), xqport::kOpenRead, false);
    const xqinverse::Contents c = xqinverse::Read(iFile, sId);
    xqport::CloseFile(iFile);
    return c;
  };
  const auto file = [&](const std::string& sHeaderOf, const std::string& sNoteOf) {
    std::string s;
    xqinverse::PutHeader(s, sId, before, true, sHeaderOf);
    xqinverse::PutTrailer(s, 0, xqinverse::kHeaderSize);
    if (!sNoteOf.empty()) xqinverse::PutBatchNote(s, sNoteOf);
    return s;
  };
  const uint64_t ullEnd = xqinverse::kHeaderSize + xqinverse::kTrailerSize;
  const std::string sWhole = file(sFirst, sFirst);
  ASSERT_EQ(sWhole.size(), ullEnd + xqinverse::kBatchNoteSize);
  {
    const xqinverse::Contents c = read(sWhole);
    EXPECT_TRUE(c.bComplete);
    EXPECT_TRUE(c.bBatchNote);
    EXPECT_EQ(c.sBatchOf, sFirst);
    EXPECT_FALSE(c.bNoteDamaged);
    EXPECT_EQ(c.sDamage, "");
  }
  const auto expectDamaged = [&](const std::string& sBytes, const std::string& sHow) {
    SCOPED_TRACE(sHow);
    const xqinverse::Contents c = read(sBytes);
    EXPECT_TRUE(c.bComplete);
    EXPECT_TRUE(c.bNoteDamaged);
    EXPECT_NE(c.sDamage.find("batch note"), std::string::npos) << c.sDamage;
    EXPECT_EQ(c.sBatchOf, "");
  };
  for (uint64_t u = ullEnd; u < sWhole.size(); ++u) {
    for (const char cFlip : {'\x01', '\xff'}) {
      std::string s = sWhole;
      s[u] = static_cast<char>(s[u] ^ cFlip);
      expectDamaged(s, "byte " + std::to_string(u - ullEnd) + " of the note, flipped by " +
                           std::to_string(cFlip & 0xff));
    }
  }
  for (uint64_t u = ullEnd; u < sWhole.size(); ++u)
    expectDamaged(sWhole.substr(0, u), "the note cut to " + std::to_string(u - ullEnd) + " bytes");
  expectDamaged(file(sFirst, sOther), "a note of another batch");

  // Of the earlier commits: a note that reads, or none.
  const std::string sEarlier = file("", sFirst);
  EXPECT_EQ(read(sEarlier).sBatchOf, sFirst);
  for (uint64_t u = ullEnd; u < sEarlier.size(); ++u) {
    std::string s = sEarlier;
    s[u] = static_cast<char>(s[u] ^ 1);
    const xqinverse::Contents c = read(s);
    EXPECT_FALSE(c.bNoteDamaged) << u;
    EXPECT_EQ(c.sDamage, "") << u;
  }
  EXPECT_EQ(read(sEarlier.substr(0, ullEnd + 5)).sDamage, "");

  // Undone: written over from its start as a whole file that undoes nothing.
  std::string sLong;
  xqinverse::PutHeader(sLong, sId, before, true, sFirst);
  sLong += std::string(40, '\x07');
  xqinverse::PutTrailer(sLong, 0, sLong.size());
  xqinverse::PutBatchNote(sLong, sFirst);
  const std::string sUndone = file("", "") + sLong.substr(ullEnd);
  const xqinverse::Contents c = read(sUndone);
  EXPECT_TRUE(c.bComplete);
  EXPECT_FALSE(c.bNoteDamaged);
  EXPECT_EQ(c.sDamage, "");
  EXPECT_EQ(c.sBatchOf, "");
}

// ---- Present-form files that do not read whole ----

namespace damaged {

std::filesystem::path g_dir;
// Kills this process at the first write of the log once a commit's journal
// was concluded (".c"): the log still says committing.
bool KillAtTheSettling(xqport::IoCall call, int iFile, const char*) {
  if (call == xqport::IoCall::kWrite && iFile >= 0 && xqtest::PathOfDescriptor(iFile).ends_with(".xlg") &&
      committest::HasConcludedCommit(g_dir))
    kill(getpid(), SIGKILL);
  return true;
}

// A batch of two logged commits under the caller's write lock (the first
// appends two records and changes record 5, the later one appends one and
// deletes record 2), killed once the caller's unlock concluded it as the
// first commit's ".c", before the log settled either.
void KillConcludedBatch(const std::string& sPath) {
  g_dir = fs::path(sPath).parent_path();
  const int iStatus = xqtest::InChild([&] {
    auto pFile = OpenCsv(sPath);
    std::unique_ptr<XqFileRecord> pRecord(pFile->GetNewRecord());
    const auto fill = [&](int i) {
      pRecord->PutField(0, std::to_string(i).c_str(), 0);
      pRecord->PutField(1, "2024", 0);
      pRecord->PutField(2, std::to_string(i * 11).c_str(), 0);
    };
    pFile->Lock(XqFile::kLockWrite);
    XqTransactionNew* pFirst = pFile->StartTransaction(1, "first of a batch");
    for (int i = 0; i < 2; ++i) {
      fill(100 + i);
      pFile->AppendRecord(pFirst, pRecord.get());
    }
    pFile->SaveRecord(pFirst, 5, pRecord.get());
    pFirst->Commit();
    pFile->EndTransaction(pFirst);
    XqTransactionNew* pLater = pFile->StartTransaction(2, "later of a batch");
    fill(102);
    pFile->AppendRecord(pLater, pRecord.get());
    XqDeleteAction remove(2);
    pLater->AddAction(*pFile, remove);
    pLater->Commit();
    pFile->EndTransaction(pLater);
    xqport::SetIoHook(&KillAtTheSettling);
    pFile->Unlock(XqFile::kLockWrite);
    return 3;
  });
  ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kKilled) << "wait status " << iStatus;
}

// The open refuses, naming the table and the inverse file; with bUnchanged
// it leaves every file as it was (a first open may have applied a leftover
// journal before it looked at the commit's files).
void ExpectRefusedNaming(const fs::path& dir, const std::string& sPath, const std::string& sInverse,
                         bool bUnchanged) {
  const std::set<std::string> before = FilesIn(dir);
  const std::string sMessage = xqtest::MessageOf([&] { OpenCsv(sPath); });
  EXPECT_NE(sMessage.find("cannot be undone"), std::string::npos) << sMessage;
  EXPECT_NE(sMessage.find(sInverse), std::string::npos) << sMessage;
  if (bUnchanged) {
    EXPECT_EQ(FilesIn(dir), before);
  }
}

// The ways a file of n bytes is damaged: each byte flipped, and cut to
// each length shorter than it. The header's last four bytes are written as
// zeros and read by no one: flipped, the file still reads whole.
struct Damage {
  std::string sName;
  std::string sBytes;
  bool bReadsWhole;
};
std::vector<Damage> DamagesOf(const std::string& sWhole, size_t uUpTo) {
  std::vector<Damage> damages;
  for (size_t u = 0; u < uUpTo; ++u) {
    std::string s = sWhole;
    s[u] = static_cast<char>(s[u] ^ 1);
    damages.push_back({"byte " + std::to_string(u) + " flipped", s, u >= 60 && u < xqinverse::kHeaderSize});
  }
  for (size_t u = 0; u < uUpTo; ++u) damages.push_back({"cut to " + std::to_string(u), sWhole.substr(0, u), false});
  return damages;
}

}  // namespace damaged

// A batch of two commits under the caller's write lock killed once
// concluded, the later commit's inverse file (its header saying that a note
// naming the first commit follows) damaged anywhere before that note: a
// byte of its header, records or trailer changed, or the file cut short at
// any length. Only the note could say that the later commit's edits are
// among those the first commit's ".c" made whole, so the writable open
// refuses naming the file, changes nothing and settles no commit (the
// first commit's ".c" stays); with the file put back whole, the next open
// records both committed over the table as the kill left it.
TEST_F(InverseFileTest, ABatchsLaterFileDamagedBeforeItsNoteIsRefusedUntilPutBack) {
  xqtest::TempDir tmp("velmora_inverse_batch_damaged_");
  const fs::path work = tmp.path() / "work";
  const fs::path saved = tmp.path() / "saved";
  fs::create_directories(work);
  const std::string sPath = committest::MakeRegistryCsv(work, 12);
  const std::string sBefore = xqtest::ReadFile(sPath);
  ASSERT_NO_FATAL_FAILURE(damaged::KillConcludedBatch(sPath));
  const std::vector<std::string> ids = BatchIds(sPath);
  ASSERT_EQ(ids.size(), 2u);
  const std::string sLater = xqinverse::For(sPath, ids[1]).sInverse;
  const std::string sWhole = xqtest::ReadFile(sLater);
  {
    const int iFile = xqport::OpenFile(sLater.c_str(), xqport::kOpenRead, false);
    const xqinverse::Contents c = xqinverse::Read(iFile, ids[1]);
    xqport::CloseFile(iFile);
    ASSERT_TRUE(c.bComplete && c.sDamage.empty()) << c.sDamage;
    ASSERT_TRUE(c.bBatchNote);
    ASSERT_EQ(c.sBatchOf, ids[0]);
    ASSERT_EQ(c.ullEnd + xqinverse::kBatchNoteSize, sWhole.size());
  }
  ASSERT_TRUE(fs::exists(xqinverse::For(sPath, ids[0]).sConcluded));
  const std::string sKilled = xqtest::ReadFile(sPath);
  ASSERT_NE(sKilled, sBefore);
  CopyFiles(work, saved);
  const EarlierBatch csv = kEarlierBatches[0];
  for (const damaged::Damage& d : damaged::DamagesOf(sWhole, sWhole.size() - xqinverse::kBatchNoteSize)) {
    SCOPED_TRACE(d.sName);
    committest::RestoreFiles(saved, work);
    xqtest::WriteFile(sLater, d.sBytes);
    if (d.bReadsWhole) {
      ASSERT_EQ(xqtest::MessageOf([&] { OpenCsv(sPath); }), xqtest::kNoException);
      EXPECT_EQ(StatesOf(csv, sPath, ids), "CC");
      EXPECT_EQ(xqtest::ReadFile(sPath), sKilled);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(damaged::ExpectRefusedNaming(work, sPath, sLater, true));
    EXPECT_EQ(xqtest::ReadFile(sPath), sKilled);
  }
  committest::RestoreFiles(saved, work);
  ASSERT_EQ(xqtest::MessageOf([&] { OpenCsv(sPath); }), xqtest::kNoException);
  EXPECT_EQ(xqtest::ReadFile(sPath), sKilled);
  EXPECT_EQ(StatesOf(csv, sPath, ids), "CC");
  EXPECT_EQ(LeftOvers(work), "");
}

// A commit killed once its log's record said committed, before its journal
// concluded, its inverse file damaged: a byte of its header, records or
// trailer changed, or the file cut short at any length. The journal puts
// the table back, and only the file's header says that the log's record
// then no longer holds: the writable open refuses naming the file and
// keeps the log as it is; with the file put back whole, the next open
// records the commit rolled back over the table as it was before it.
TEST_F(InverseFileTest, ACommittedCommitsDamagedFileIsRefusedUntilPutBack) {
  xqtest::TempDir tmp("velmora_inverse_committed_damaged_");
  const fs::path work = tmp.path() / "work";
  const fs::path saved = tmp.path() / "saved";
  fs::create_directories(work);
  const std::string sPath = committest::MakeRegistryCsv(work, 12);
  const std::string sBefore = xqtest::ReadFile(sPath);
  ASSERT_NO_FATAL_FAILURE(committest::KillCommitAfterItsRecord([&] {
    auto pFile = OpenCsv(sPath);
    XqTransactionNew* pTransaction = pFile->StartTransaction(1, "two records");
    std::unique_ptr<XqFileRecord> pRecord(pFile->GetNewRecord());
    pRecord->PutField(0, "100", 0);
    pRecord->PutField(1, "2024", 0);
    pRecord->PutField(2, "7", 0);
    pFile->AppendRecord(pTransaction, pRecord.get());
    XqDeleteAction remove(2);
    pTransaction->AddAction(*pFile, remove);
    pTransaction->Commit();
  }));
  const std::string sInverse = InverseFileIn(work);
  ASSERT_FALSE(fs::exists(sInverse + ".c"));
  ASSERT_TRUE(fs::exists(sInverse + ".j"));
  const std::string sWhole = xqtest::ReadFile(sInverse);
  CopyFiles(work, saved);
  for (const damaged::Damage& d : damaged::DamagesOf(sWhole, sWhole.size())) {
    SCOPED_TRACE(d.sName);
    committest::RestoreFiles(saved, work);
    xqtest::WriteFile(sInverse, d.sBytes);
    if (d.bReadsWhole) {
      ASSERT_EQ(xqtest::MessageOf([&] { OpenCsv(sPath); }), xqtest::kNoException);
      EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
      EXPECT_EQ(NewestState(*OpenCsv(sPath)), 'R');
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(damaged::ExpectRefusedNaming(work, sPath, sInverse, false));
    ASSERT_NO_FATAL_FAILURE(damaged::ExpectRefusedNaming(work, sPath, sInverse, true));
  }
  committest::RestoreFiles(saved, work);
  ASSERT_EQ(xqtest::MessageOf([&] { OpenCsv(sPath); }), xqtest::kNoException);
  EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
  EXPECT_EQ(NewestState(*OpenCsv(sPath)), 'R');
  EXPECT_EQ(LeftOvers(work), "");
}

namespace making {

std::string g_sNoteFile;
// Pauses the commit before it makes its inverse file, once, noting the name.
bool PauseBeforeMaking(xqport::IoCall call, int, const char* sPath) {
  if (call == xqport::IoCall::kCreate && sPath != nullptr && std::string(sPath).ends_with(".n")) {
    xqtest::WriteFile(g_sNoteFile, sPath);
    xqtest::PausingChild::PauseHere();
  }
  return true;
}

void CommitAppends(XqFile& file, int iFirst, int iCount) {
  XqTransactionNew* pTransaction = file.StartTransaction(1, "appends");
  std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
  try {
    for (int i = 0; i < iCount; ++i) {
      pRecord->PutField(0, std::to_string(iFirst + i).c_str(), 0);
      pRecord->PutField(1, "2024", 0);
      pRecord->PutField(2, "1", 0);
      file.AppendRecord(pTransaction, pRecord.get());
    }
    pTransaction->Commit();
  } catch (...) {
    file.EndTransaction(pTransaction);
    throw;
  }
  file.EndTransaction(pTransaction);
}

// A child that commits three appends from 100 to the table at sPath,
// paused as it comes to make its inverse file (whose name it notes in
// g_sNoteFile, beside the table).
std::function<int()> PausedCommitter(const xqtest::TempDir& tmp, const std::string& sPath) {
  g_sNoteFile = (tmp.path() / "making.note").string();
  return [sPath] {
    auto pFile = OpenCsv(sPath);
    xqport::SetIoHook(&PauseBeforeMaking);
    CommitAppends(*pFile, 100, 3);
    xqport::SetIoHook(nullptr);
    return 0;
  };
}

// The three appends stand, logged committed, and nothing is left beside
// the table.
void ExpectTheCommitStands(const xqtest::TempDir& tmp, const std::string& sPath) {
  auto pFile = OpenCsv(sPath);
  EXPECT_EQ(pFile->GetNumRecords(), 13u);
  EXPECT_EQ(NewestState(*pFile), 'C');
  pFile.reset();
  EXPECT_EQ(LeftOvers(tmp.path()), "");
}

}  // namespace making

// Another process's open may take the file a commit is making for one a
// kill left, in the moment before the commit locks it, and remove it: here
// that open holds the file when the commit comes to make it, and removes it
// a moment later. The commit makes its file once that one is gone, and
// succeeds.
TEST_F(InverseFileTest, ACommitWhoseInverseFileAnotherOpenTakesMakesItAgain) {
  xqtest::TempDir tmp("velmora_inverse_making_");
  const std::string sPath = committest::MakeRegistryCsv(tmp.path(), 10);
  xqtest::PausingChild child(making::PausedCommitter(tmp, sPath));
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Paused());
  const std::string sMaking = xqtest::ReadFile(making::g_sNoteFile);
  const int iTaken = xqport::CreateNewFile(sMaking.c_str());
  ASSERT_GE(iTaken, 0);
  ASSERT_EQ(xqport::TryLockRange(iTaken, true, 0, 0), xqport::LockResult::kGranted);
  ASSERT_TRUE(child.Resume());
  usleep(100 * 1000);
  xqport::RemoveFile(sMaking.c_str());
  xqport::CloseFile(iTaken);
  EXPECT_EQ(xqtest::EndOf(child.Wait()), xqtest::ChildEnd::kFinished);
  fs::remove(making::g_sNoteFile);
  making::ExpectTheCommitStands(tmp, sPath);
}

namespace vanishing {
bool g_bAnswered = false;
// The first make of the file answers as the system does when another open
// holds a file at the name and removes it before the commit looks again:
// the name is taken, and then nothing is there.
bool TakenThenGone(xqport::IoCall call, int, const char* sPath) {
  if (g_bAnswered || call != xqport::IoCall::kCreate || sPath == nullptr || !std::string(sPath).ends_with(".n"))
    return true;
  g_bAnswered = true;
  errno = EEXIST;
  return false;
}
}  // namespace vanishing

// The file another open took and removes may be gone between the commit's
// try to make its own and its look at the name: the commit tries again and
// succeeds, as it does while that file is still there.
TEST_F(InverseFileTest, ACommitWhoseTakenInverseFileIsGoneAtItsLookMakesItAgain) {
  xqtest::TempDir tmp("velmora_inverse_vanishing_");
  const std::string sPath = committest::MakeRegistryCsv(tmp.path(), 10);
  {
    auto pFile = OpenCsv(sPath);
    vanishing::g_bAnswered = false;
    xqport::SetIoHook(&vanishing::TakenThenGone);
    EXPECT_EQ(xqtest::MessageOf([&] { making::CommitAppends(*pFile, 100, 3); }), xqtest::kNoException);
    xqport::SetIoHook(nullptr);
    EXPECT_TRUE(vanishing::g_bAnswered);
  }
  making::ExpectTheCommitStands(tmp, sPath);
}

namespace taken {
std::string g_sMaking;
std::atomic<bool> g_bTaken{false};
std::atomic<bool> g_bPassed{false};
// This open's look at the file a commit is making, once its listing found
// it: another open takes the file there (one that finds it unlocked removes
// it), so that nothing of the commit is left when this open looks. Any
// later call of this open's shows that it has gone past that look.
bool TakenAtTheLook(xqport::IoCall call, int, const char* sPath) {
  if (g_bTaken) {
    g_bPassed = true;
  } else if (call == xqport::IoCall::kOpenForWriting && sPath != nullptr &&
             fs::path(sPath).filename() == fs::path(g_sMaking).filename()) {
    fs::remove(g_sMaking);
    g_bTaken = true;
  }
  return true;
}
}  // namespace taken

// A writable open lists a commit by the file it is making, in the moment
// before the commit locks it, and another open takes that file before this
// one looks at it: nothing of the commit is left. The commit, paused before
// it made its file, goes on once this open has gone past that look (or,
// should the open wait there, after a while): it makes its file again, and
// its record says committing. The open leaves the commit alone (it marks
// nothing failed, removes nothing and makes no file for it), and the commit
// succeeds.
TEST_F(InverseFileTest, AnOpenThatFindsNothingLeftOfAListedCommitLeavesItAlone) {
  xqtest::TempDir tmp("velmora_inverse_nothing_left_");
  const std::string sPath = committest::MakeRegistryCsv(tmp.path(), 10);
  xqtest::PausingChild child(making::PausedCommitter(tmp, sPath));
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.Paused());
  taken::g_sMaking = xqtest::ReadFile(making::g_sNoteFile);
  fs::remove(making::g_sNoteFile);
  // The file as the commit makes it, before its lock.
  xqtest::WriteFile(taken::g_sMaking, "");
  taken::g_bTaken = taken::g_bPassed = false;
  std::atomic<bool> bOpened{false};
  std::thread letGo([&] {
    for (int i = 0; i < 400 && !(taken::g_bTaken && (taken::g_bPassed || bOpened)); ++i) usleep(5 * 1000);
    child.Resume();
  });
  xqport::SetIoHook(&taken::TakenAtTheLook);
  EXPECT_EQ(xqtest::MessageOf([&] { OpenCsv(sPath); }), xqtest::kNoException);
  xqport::SetIoHook(nullptr);
  bOpened = true;
  letGo.join();
  EXPECT_TRUE(taken::g_bTaken);
  EXPECT_EQ(xqtest::EndOf(child.Wait()), xqtest::ChildEnd::kFinished);
  making::ExpectTheCommitStands(tmp, sPath);
}

// A committer beside processes that open the table for writing over and
// over: every open looks for interrupted commits, and none of them makes a
// commit fail.
TEST_F(InverseFileTest, OpensForWritingBesideACommitterNeverFailItsCommits) {
  xqtest::TempDir tmp("velmora_inverse_opens_");
  const std::string sPath = committest::MakeRegistryCsv(tmp.path(), 10);
  const std::string sDone = (tmp.path() / "done").string();
  constexpr int kCommits = 40;
  const std::vector<int> statuses = xqtest::InChildrenTogether(3, [&](int p, const std::function<void()>& start) {
    start();
    if (p == 0) {
      int iFailed = 0;
      for (int t = 0; t < kCommits; ++t) {
        try {
          auto pFile = OpenCsv(sPath);
          making::CommitAppends(*pFile, 1000 + 10 * t, 2);
        } catch (XqException& e) {
          std::fprintf(stderr, "commit %d: %s\n", t, e.GetErrorMessage());
          ++iFailed;
        }
      }
      xqtest::WriteFile(sDone, "done");
      return iFailed == 0 ? 0 : 9;
    }
    while (!fs::exists(sDone)) {
      try {
        OpenCsv(sPath);
      } catch (XqException&) {
        // Waiting for the committer's lock may end in a refusal: that is
        // the opener's, not the commit's.
      }
    }
    return 0;
  });
  for (int iStatus : statuses) EXPECT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished) << iStatus;
  auto pFile = OpenCsv(sPath);
  EXPECT_EQ(pFile->GetNumRecords(), 10u + 2 * kCommits);
  pFile.reset();
  fs::remove(sDone);
  EXPECT_EQ(LeftOvers(tmp.path()), "");
}

}  // namespace
