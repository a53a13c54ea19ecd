// Field indexes of an object that edits its own file, the same cases for
// every driver: after a plain edit (append, insert, modify, delete, empty,
// no index upkeep called) a search on the same object answers what its
// records hold, as a new object's does; an edit whose upkeep follows (what
// a record action does) after such a plain edit keeps them right, and the
// index files the object leaves answer the same. An index file on disk that
// is damaged (a record count beyond its length, cut short, empty) costs an
// edit nothing but its removal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "edit_discipline.h"
#include "xqindex.h"

namespace {

using namespace editdiscipline;

// A field's raw value as the indexes take it (zero-padded).
using Raw = std::string;

// A raw value shown in a message: its bytes up to the trailing NULs.
std::string Shown(const Raw& v) {
  std::string s;
  const size_t n = v.find_last_not_of('\0') + 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    char sByte[8];
    std::snprintf(sByte, sizeof sByte, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
    s += sByte;
  }
  return s;
}

Raw RawOf(XqFileRecord& r, uint16_t usField) {
  std::string s(512, '\0');
  r.GetField(usField, s.data(), static_cast<uint32_t>(s.size()));
  return s;
}

std::unique_ptr<XqFile> OpenIndexed(const Driver& d, const std::string& sPath, int32_t lFlags) {
  std::unique_ptr<XqFile> f = d.open(sPath, lFlags);
  for (uint16_t i = 0; i < f->GetNumFields(); ++i) f->FieldGetInfo(i)->SetIndexCount(1);
  return f;
}

// Every field's values with the records that hold them, read record by record.
using Values = std::vector<std::map<Raw, std::vector<int32_t>>>;

Values Scan(XqFile& f) {
  Values values(f.GetNumFields());
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  for (uint32_t n = 1; n <= f.GetNumRecords(); ++n) {
    f.GotoRecord(n, r.get());
    for (uint16_t i = 0; i < f.GetNumFields(); ++i) values[i][RawOf(*r, i)].push_back(static_cast<int32_t>(n));
  }
  return values;
}

std::vector<int32_t> Found(XqFile& f, uint16_t usField, const Raw& value) {
  XqSet result(static_cast<int32_t>(f.GetNumRecords()), false);
  f.Search(usField, value.data(), nullptr, &result, false, false);
  std::vector<int32_t> found;
  for (int32_t r = result.GetNextInSet(0); r != 0; r = result.GetNextInSet(r)) found.push_back(r);
  return found;
}

// Searches for every value the file held before (asked) or holds now (read
// by an object of its own, so that the searching one reads nothing first)
// answer the records that hold it now.
void ExpectSearchesAnswerTheRecords(const Driver& d, const std::string& sPath, XqFile& f, const Values& asked,
                                    const std::string& sWho) {
  const Values now = Scan(*d.open(sPath, 1));
  for (uint16_t i = 0; i < f.GetNumFields(); ++i) {
    std::set<Raw> values;
    for (const auto& [v, records] : asked[i]) values.insert(v);
    for (const auto& [v, records] : now[i]) values.insert(v);
    for (const Raw& v : values) {
      const auto it = now[i].find(v);
      const std::vector<int32_t> expected = it == now[i].end() ? std::vector<int32_t>{} : it->second;
      std::string sFound;
      try {
        for (int32_t r : Found(f, i, v)) sFound += " " + std::to_string(r);
      } catch (XqException& e) {
        sFound = std::string(" refused: ") + e.GetErrorMessage();
      }
      std::string sExpected;
      for (int32_t r : expected) sExpected += " " + std::to_string(r);
      EXPECT_EQ(sFound, sExpected) << sWho << ", field " << i << ", value \"" << Shown(v) << "\"";
    }
  }
}

// The plain edits of the table, and an insert at the first record.
std::vector<Edit> PlainEdits() {
  std::vector<Edit> edits = Edits();
  edits.push_back({"insert",
                   [](const Driver& d, XqFile& f) {
                     std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
                     d.put(*r, 0);
                     f.DataInsert(1, r.get());
                   },
                   nullptr, false});
  return edits;
}

TEST_F(EditDisciplineTest, AnObjectsIndexesFollowItsOwnEdits) {
  for (const Driver& d : Drivers()) {
    for (const Edit& e : PlainEdits()) {
      if (!Applies(d, e)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 4);
        // A gzip file open for writing only appends: its records are read,
        // and searched, by an object open for reading.
        const bool bReads = std::string(d.sName) != "gzip";
        const Values asked = Scan(*d.open(sPath, 1));
        {
          std::unique_ptr<XqFile> f = OpenIndexed(d, sPath, 3);
          // The indexes are loaded by a first search.
          if (bReads) ExpectSearchesAnswerTheRecords(d, sPath, *f, asked, "before the edit");
          e.run(d, *f);
          if (bReads) ExpectSearchesAnswerTheRecords(d, sPath, *f, asked, "the same object after the edit");
          // Another plain edit, and straight after it an edit with its
          // upkeep, as a record action makes it (after a refresh, which the
          // record set needs).
          std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
          d.put(*r, 92);
          f->DataAppend(r.get());
          f->Refresh();
          d.put(*r, 91);
          const int32_t n = f->DataAppend(r.get());
          f->FileMaintenanceAdd(n, r.get());
          if (bReads) ExpectSearchesAnswerTheRecords(d, sPath, *f, asked, "the same object after an upkept append");
        }
        // What the object left, index files included, answers the same.
        std::unique_ptr<XqFile> g = OpenIndexed(d, sPath, 1);
        ExpectSearchesAnswerTheRecords(d, sPath, *g, asked, "a new object");
      });
    }
  }
}

// An index file on disk that is damaged costs an edit of its table nothing
// but the file: the edit's upkeep reads it for the count before the edit,
// refuses it at once and removes it, and searches answer from the records.
// The damage: a record count beyond what the file can hold (one and a half
// billion records in the 18 bytes of a file of no keys), one record more
// than the table had, the file cut in half, 0 bytes.
TEST_F(EditDisciplineTest, AnEditsUpkeepRemovesADamagedIndexFile) {
  struct Damage {
    const char* sName;
    std::function<std::string(const std::string& whole)> damage;
  };
  const std::vector<Damage> damages = {
      {"one and a half billion records in 18 bytes",
       [](const std::string& whole) {
         // Tag 3, version 420, the field's type and key length (behind the
         // current version's header and data file state), no keys, no
         // inverse index.
         std::string s = whole.substr(0, 4) + std::string("\xa4\x01", 2) + whole.substr(62, 3);
         const int32_t lRecords = 1500000000, lKeys = 0;
         s.append(reinterpret_cast<const char*>(&lRecords), 4).append(reinterpret_cast<const char*>(&lKeys), 4);
         return s + '\0';
       }},
      {"one record more",
       [](const std::string& whole) {
         std::string s = whole;
         int32_t lRecords = 0;
         std::memcpy(&lRecords, s.data() + 65, 4);
         ++lRecords;
         std::memcpy(s.data() + 65, &lRecords, 4);
         return s;
       }},
      {"cut in half", [](const std::string& whole) { return whole.substr(0, whole.size() / 2); }},
      {"0 bytes", [](const std::string&) { return std::string(); }},
  };
  // The edits with the upkeep a record action gives them.
  struct Upkept {
    const char* sName;
    bool bByNumber;
    std::function<void(const Driver&, XqFile&)> run;
  };
  const std::vector<Upkept> edits = {
      {"append", false,
       [](const Driver& d, XqFile& f) {
         std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
         d.put(*r, 90);
         f.FileMaintenanceAdd(f.DataAppend(r.get()), r.get());
       }},
      {"modify", true,
       [](const Driver& d, XqFile& f) {
         std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
         std::unique_ptr<XqFileRecord> old(f.GetNewRecord());
         f.GotoRecord(2, r.get());
         if (std::string(d.sName) == "clustered")
           r->PutAlpha(1, "changed");
         else
           d.put(*r, 77);
         f.FileMaintenanceModify(f.DataModify(2, r.get(), old.get()), old.get(), r.get());
       }},
      {"delete", true,
       [](const Driver&, XqFile& f) {
         f.DataDelete(1, nullptr);
         f.FileMaintenanceDelete(1);
       }},
  };
  for (const Driver& d : Drivers()) {
    for (const Upkept& e : edits) {
      if (e.bByNumber && !d.bEditsByNumber) continue;
      for (const Damage& damage : damages) {
        // Each damage with an append, each edit with the first damage: the
        // edits differ in their upkeep, the damages in what the read finds.
        if (&e != &edits.front() && &damage != &damages.front()) continue;
        SCOPED_TRACE(std::string(d.sName) + ", " + e.sName + ", " + damage.sName);
        Case([&] {
          const std::string sPath = Fresh(d, 4);
          const Values asked = Scan(*d.open(sPath, 1));
          std::string sIndex;
          {
            // The index file the table had, written by a search's build.
            std::unique_ptr<XqFile> f = OpenIndexed(d, sPath, 1);
            sIndex = f->GetIndexFileName(0).GetCString();
            Found(*f, 0, asked[0].begin()->first);
          }
          ASSERT_TRUE(fs::exists(sIndex));
          xqtest::WriteFile(sIndex, damage.damage(xqtest::ReadFile(sIndex)));
          {
            std::unique_ptr<XqFile> f = OpenIndexed(d, sPath, 3);
            e.run(d, *f);
            EXPECT_FALSE(fs::exists(sIndex));
            if (std::string(d.sName) != "gzip") ExpectSearchesAnswerTheRecords(d, sPath, *f, asked, "the editing object");
          }
          ExpectSearchesAnswerTheRecords(d, sPath, *OpenIndexed(d, sPath, 1), asked, "a new object");
        });
      }
    }
  }
}

// An index file with one byte changed, anywhere in it (the keys may well
// stay in order, and its data file's state still matches): the object
// searches as a scan reads, building the index again or refusing the
// search; never answering from the changed bytes.
TEST_F(EditDisciplineTest, IndexFilesWithAByteChangedAnywhereAnswerAsAScan) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    Case([&] {
      const std::string sPath = Fresh(d, 3);
      const Values asked = Scan(*d.open(sPath, 1));
      std::vector<std::pair<std::string, std::string>> files;  // name, bytes
      {
        std::unique_ptr<XqFile> f = OpenIndexed(d, sPath, 1);
        for (uint16_t i = 0; i < f->GetNumFields(); ++i) {
          Found(*f, i, asked[i].begin()->first);
          files.emplace_back(f->GetIndexFileName(i).GetCString(), "");
        }
      }
      for (auto& [sIndex, bytes] : files) bytes = xqtest::ReadFile(sIndex);
      // The first field's file is changed; the others stay as written.
      {
        const auto& [sIndex, whole] = files.front();
        ASSERT_FALSE(whole.empty()) << sIndex;
        for (size_t at = 0; at < whole.size(); ++at) {
          SCOPED_TRACE(sIndex + ", byte " + std::to_string(at));
          for (const auto& [sOther, otherBytes] : files) xqtest::WriteFile(sOther, otherBytes);
          std::string changed = whole;
          changed[at] = static_cast<char>(changed[at] ^ 0x42);  // "A" becomes 0x03
          xqtest::WriteFile(sIndex, changed);
          std::unique_ptr<XqFile> f = OpenIndexed(d, sPath, 1);
          for (uint16_t i = 0; i < f->GetNumFields(); ++i)
            for (const auto& [v, records] : asked[i]) {
              std::string sFound;
              try {
                for (int32_t r : Found(*f, i, v)) sFound += " " + std::to_string(r);
              } catch (XqException&) {
                continue;  // refused: never answered from the changed bytes
              }
              std::string sExpected;
              for (int32_t r : records) sExpected += " " + std::to_string(r);
              EXPECT_EQ(sFound, sExpected) << "field " << i << ", value \"" << Shown(v) << "\"";
            }
          if (HasFailure()) return;
        }
      }
    });
  }
}

// ---- The blob store read while committers write it ----

class StoreReadTest : public BlobDriverTest {};

int g_iPauseAt = 0;
int g_iCallsSeen = 0;
std::string g_sStore;
// Pauses at the chosen call on the store; let go, the process is killed there.
bool PauseAtStoreCall(xqport::IoCall call, int iFile, const char* sPath) {
  if (call == xqport::IoCall::kOpenForWriting) return true;
  if ((iFile >= 0 ? xqtest::PathOfDescriptor(iFile) : std::string(sPath ? sPath : "")) != g_sStore) return true;
  if (++g_iCallsSeen != g_iPauseAt) return true;
  xqtest::PausingChild::PauseHere();
  kill(getpid(), SIGKILL);
  return true;
}

// A committer adds a record with a blob and is stopped at each of its calls
// that change the store in turn, then killed there. Whenever the store holds bytes of the
// edit not yet whole, a reader's lock is refused (a reader open before
// would take the store's table under it), and an open that waits for no
// lock is refused as busy, naming the file, or reads the table as it was.
// After the kill such an open never calls the store damaged, and the table
// is the old one or the new one.
TEST_P(StoreReadTest, NoReaderSeesTheStoreWhileAKilledCommitterWritesIt) {
  const BlobDriver& d = TheDriver();
  const std::string sMade = m_tmp.Path("made");
  fs::create_directories(sMade);
  const std::string sMadePath = d.make(sMade + "/t");
  {
    std::unique_ptr<XqFile> f = d.open(sMadePath, 3);
    AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("1")));
    AddRecord(*f, *BlobRecord(*f, d, 2, BlobText("2")));
  }
  const std::vector<BlobRow> before = BlobRows(d, sMadePath);
  const std::string sDir = m_tmp.Path("pause");
  const std::string sPath = sDir + "/" + fs::path(sMadePath).filename().string();
  const std::string sStore = fs::path(sPath).replace_extension(".xqb").string();
  std::vector<BlobRow> after;
  bool bFinished = false;
  for (int iCall = 1; !bFinished && iCall < 200; ++iCall) {
    SCOPED_TRACE(iCall);
    fs::remove_all(sDir);
    fs::copy(sMade, sDir);
    const std::string sBefore = xqtest::ReadFile(sStore);
    std::unique_ptr<XqFile> reader = d.open(sPath, 1);
    xqtest::PausingChild child([&] {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      g_iCallsSeen = 0;
      g_iPauseAt = iCall;
      g_sStore = fs::absolute(sStore).lexically_normal().string();
      xqport::SetIoHook(&PauseAtStoreCall);
      AddRecord(*f, *BlobRecord(*f, d, 3, BlobText("3")));
      f.reset();
      xqport::SetIoHook(nullptr);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    bFinished = !child.Paused();
    XqLockWait::SetTimeout(0);
    if (!bFinished && fs::exists(XqRollbackJournal::JournalName(sPath.c_str())) &&
        xqtest::ReadFile(sStore) != sBefore) {
      const bool bLocked = reader->TryLock(XqFile::kLockRead);
      if (bLocked) reader->Unlock(XqFile::kLockRead);
      EXPECT_FALSE(bLocked) << "a reader's lock while the store holds bytes of an edit under way";
      std::unique_ptr<XqFile> other;
      const std::string sMessage = MessageOf([&] { other = d.open(sPath, 1); });
      if (other)
        EXPECT_EQ(BlobRows(d, *other), before);
      else
        EXPECT_NE(sMessage.find(fs::path(sPath).filename().string()), std::string::npos) << sMessage;
      EXPECT_EQ(sMessage.find("damaged"), std::string::npos) << sMessage;
    }
    if (!bFinished) child.Resume();
    const xqtest::ChildEnd end = xqtest::EndOf(child.Wait());
    EXPECT_EQ(end, bFinished ? xqtest::ChildEnd::kFinished : xqtest::ChildEnd::kKilled);
    reader.reset();
    const std::string sMessage = MessageOf([&] { d.open(sPath, 1).reset(); });
    EXPECT_EQ(sMessage.find("damaged"), std::string::npos) << sMessage;
    XqLockWait::SetTimeout(m_iWait);
    Case([&] {
      const std::vector<BlobRow> rows = BlobRows(d, *d.open(sPath, 3));
      if (rows == before && !bFinished) return;
      ASSERT_EQ(rows.size(), before.size() + 1);
      EXPECT_EQ(std::vector<BlobRow>(rows.begin(), rows.end() - 1), before);
      EXPECT_EQ(rows.back().id, 3);
      EXPECT_EQ(rows.back().sBlob, BlobText("3"));
    });
  }
  EXPECT_TRUE(bFinished);
}

INSTANTIATE_TEST_SUITE_P(EveryBlobDriver, StoreReadTest, ::testing::ValuesIn(BlobDriverNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return TestName(info.param); });

}  // namespace
