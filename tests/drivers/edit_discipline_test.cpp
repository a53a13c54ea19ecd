// Files that others write too, the same cases for every driver that edits
// in place: a reader holding its lock stops every writer; a reader holding
// none reads nothing while another object's edit is written; a write lock held
// by another process refuses a second writer until it goes; a file changed
// behind an open object (by another object, process or program, before a
// lock or by a replacement) is not edited by number until refreshed; a child
// killed at every file call of an append, a modify, a delete and an empty
// leaves the old file or the new one; a damaged journal is kept and the open
// refused, naming both files; a journal beside a file made anew is not
// applied; a rename refuses a commit's leftovers and a target made meanwhile,
// and one killed at every file call leaves the set whole under one name; a
// failure (I/O error, full disk) injected at every file call of every edit
// leaves the old files or the new; an object holding only its read lock may
// not write; a recovery killed at every file call leaves the old files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cbffile.h"
#include "csvfile.h"
#include "gzipfile.h"
#include "padfile.h"
#include "port/xqport.h"
#include "txdfile.h"
#include "xqblobfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqjournal.h"
#include "xqkilltest.h"
#include "xqrecordaction.h"
#include "xqtestsupport.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;
using Ids = std::vector<int32_t>;

// One driver as every case sees it: a data set of the ids 1..n, an open,
// how an id goes into and comes out of a record, and which edits it makes.
struct Driver {
  const char* sName;
  std::function<std::string(const std::string& sBase, int n)> make;  // answers the data file
  std::function<std::unique_ptr<XqFile>(const std::string& sPath, int32_t lFlags)> open;
  std::function<void(XqFileRecord&, int32_t)> put;
  std::function<int32_t(XqFileRecord&)> get;
  bool bEditsByNumber;  // modify and delete (gzip only appends)
  bool bEmpty;
  // Another program's edits, where the format lets a test make them by
  // hand (null otherwise): the first record cut out of the file, and the
  // second record's id turned into 7 in place.
  std::function<void(const std::string& sPath)> cutFirst = nullptr;
  std::function<void(const std::string& sPath)> sevenInSecond = nullptr;
  // An append needs the count to hold (it writes where the count ends).
  bool bAppendNeedsCount = false;
  // Records enough that the last lies beyond what a reader's open loads.
  int iBeyondFirstLoad = 3;
};

// Bytes of a file changed in place by another program, later than the
// clock tick of any count of it.
void ChangeByteInPlace(const std::string& sPath, size_t ulAt, char c) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::fstream f(sPath, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(ulAt));
  f.put(c);
}

void CutBytes(const std::string& sPath, size_t ulAt, size_t ulCount) {
  std::string s = xqtest::ReadFile(sPath);
  s.erase(ulAt, ulCount);
  xqtest::WriteFile(sPath, s);
}

XqField* Field(const char* sName, char cType, int16_t sLength) {
  auto* p = new XqField();
  p->SetName(sName);
  p->SetType(cType);
  p->SetLength(sLength);
  return p;
}

std::string Padded(int32_t id, size_t n) {
  std::string s = std::to_string(id);
  return std::string(n - s.size(), ' ') + s;
}

std::vector<Driver> Drivers() {
  auto putLong = [](XqFileRecord& r, int32_t id) { r.PutLong(0, id); };
  auto getLong = [](XqFileRecord& r) { return r.GetLong(0); };
  auto getText = [](XqFileRecord& r) {
    char s[64];
    return static_cast<int32_t>(std::stol(r.GetAlpha(0, s, sizeof s, true)));
  };
  return {
      {"comma-separated",
       [](const std::string& sBase, int n) {
         std::string s = "id,note\r\n";
         for (int i = 1; i <= n; ++i) s += std::to_string(i) + ",x\r\n";
         xqtest::WriteFile(sBase + ".csv", s);
         return sBase + ".csv";
       },
       [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
         auto p = std::make_unique<CSVFile>();
         p->GuessOpen(sPath.c_str(), lFlags, true);
         return p;
       },
       [](XqFileRecord& r, int32_t id) {
         r.PutAlpha(0, std::to_string(id).c_str());
         r.PutAlpha(1, "x");
       },
       getText, true, false, [](const std::string& sPath) { CutBytes(sPath, 9, 5); },  // after the names; "1,x\r\n"
       [](const std::string& sPath) { ChangeByteInPlace(sPath, 14, '7'); }, false, 60000},
      {"fixed-width",
       [](const std::string& sBase, int n) {
         vecXqFieldVector fields;
         fields.push_back(Field("id", 'I', 6));
         TXDFile().Create(sBase.c_str(), fields, 0, false);
         std::string s;
         for (int i = 1; i <= n; ++i) s += Padded(i, 6) + "\r\n";
         xqtest::WriteFile(sBase + ".txd", s);
         return sBase + ".txd";
       },
       [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
         return std::make_unique<TXDFile>(sPath.c_str(), lFlags);
       },
       putLong, getLong, true, true, [](const std::string& sPath) { CutBytes(sPath, 0, 8); },  // "     1\r\n"
       [](const std::string& sPath) { ChangeByteInPlace(sPath, 8 + 5, '7'); }, true, 1100},
      {"compressed-binary",
       [](const std::string& sBase, int n) {
         const std::string sPath = sBase + ".cbf";
         CBFFile maker(nullptr, 1, nullptr, nullptr, 4);
         vecXqFieldVector fields;
         auto* p = new CBFField();
         p->SetName("id");
         p->SetType('I');
         fields.push_back(p);
         maker.PackFields(fields);
         maker.Create(sPath.c_str(), fields, 0, false);
         CBFFile file(sPath.c_str(), 3);
         std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
         for (int i = 1; i <= n; ++i) {
           r->PutLong(0, i);
           file.DataAppend(r.get());
         }
         return sPath;
       },
       [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
         return std::make_unique<CBFFile>(sPath.c_str(), lFlags);
       },
       putLong, getLong, true, true,
       [](const std::string& sPath) { CutBytes(sPath, 4, 4); },  // a 4-byte header, 4-byte records
       [](const std::string& sPath) { ChangeByteInPlace(sPath, 4 + 4 + 3, '\x07'); }, true, 2100},
      {"gzip",
       [](const std::string& sBase, int n) {
         vecXqFieldVector fields;
         fields.push_back(Field("id", 'A', 8));
         GZipFile().Create(sBase.c_str(), fields, 0, false);
         GZipFile file((sBase + ".gz").c_str(), 3);
         std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
         for (int i = 1; i <= n; ++i) {
           r->PutAlpha(0, std::to_string(i).c_str());
           file.DataAppend(r.get());
         }
         return sBase + ".gz";
       },
       [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
         return std::make_unique<GZipFile>(sPath.c_str(), lFlags);
       },
       [](XqFileRecord& r, int32_t id) { r.PutAlpha(0, std::to_string(id).c_str()); }, getText, false, false},
      {"clustered",
       [](const std::string& sBase, int n) {
         const std::string sPath = sBase + ".xqf";
         vecXqFieldVector fields;
         fields.push_back(new XqField("Key", 0, 'I', 4, 0, 0));
         fields.push_back(new XqField("Text", 1, 'A', 40, 0, 0));
         PADFileClustered maker;
         maker.PackFields(fields);
         maker.Create(sPath.c_str(), fields, 1, false);
         PADFileClustered file(sPath.c_str(), 3);
         std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
         for (int i = 1; i <= n; ++i) {
           r->PutLong(0, i);
           r->PutAlpha(1, "x");
           file.DataAdd(r.get());
         }
         return sPath;
       },
       [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
         return std::make_unique<PADFileClustered>(sPath.c_str(), lFlags);
       },
       [](XqFileRecord& r, int32_t id) {
         r.PutLong(0, id);
         r.PutAlpha(1, "x");
       },
       getLong, true, false},
  };
}

// A driver whose records hold blob numbers: its data set has an id field
// and a blob field whose blobs go to the store beside the file.
struct BlobDriver {
  const char* sName;
  std::function<std::string(const std::string& sBase)> make;  // an empty data set; answers the data file
  std::function<std::unique_ptr<XqFile>(const std::string& sPath, int32_t lFlags)> open;
  uint16_t usBlobField = 1;
};

std::vector<BlobDriver> BlobDrivers() {
  return {
      {"comma-separated",
       [](const std::string& sBase) {
         xqtest::WriteFile(sBase + ".csv", "");
         return sBase + ".csv";
       },
       [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
         auto p = std::make_unique<CSVFile>();
         vecXqFieldVector fields;
         fields.push_back(new CSVField("id", 0, 'I', 8, 0, 0));
         fields.push_back(new CSVField("note", 1, 'B', 11, 0, 0));
         p->PackFields(fields);
         XqIniFile structure;
         p->WriteStructure(&structure, &fields);
         p->Open(sPath.c_str(), lFlags, nullptr, nullptr, &structure);
         return p;
       }},
      {"fixed-width",
       [](const std::string& sBase) {
         vecXqFieldVector fields;
         fields.push_back(Field("id", 'I', 6));
         fields.push_back(Field("note", 'B', 20));
         fields[1]->SetByteOffset(6);
         TXDFile().Create(sBase.c_str(), fields, 0, false);
         xqtest::WriteFile(sBase + ".txd", "");
         return sBase + ".txd";
       },
       [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
         return std::make_unique<TXDFile>(sPath.c_str(), lFlags);
       }},
      {"clustered",
       [](const std::string& sBase) {
         const std::string sPath = sBase + ".xqf";
         vecXqFieldVector fields;
         fields.push_back(new XqField("Key", 0, 'I', 4, 0, 0));
         fields.push_back(new XqField("Note", 1, 'B', 8, 0, 0));
         PADFileClustered maker;
         maker.PackFields(fields);
         maker.Create(sPath.c_str(), fields, 1, false);
         return sPath;
       },
       [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
         return std::make_unique<PADFileClustered>(sPath.c_str(), lFlags);
       }},
  };
}

// A blob too large, and not plain enough, to be kept in the record itself.
std::string BlobText(const std::string& sWhose) { return "the blob of " + sWhose + std::string(200, '.') + '\0' + sWhose; }

std::unique_ptr<XqFileRecord> BlobRecord(XqFile& f, const BlobDriver& d, int32_t id, const std::string& sBlob) {
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  r->Clear();
  r->PutLong(0, id);
  r->PutBLOB(d.usBlobField, XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
  return r;
}

void AddRecord(XqFile& f, XqFileRecord& r) {
  if (dynamic_cast<PADFileClustered*>(&f) != nullptr)
    f.DataAdd(&r);
  else
    f.DataAppend(&r);
}

// Every record as (id, blob number, blob), in file order.
struct BlobRow {
  int32_t id;
  int32_t lBlob;
  std::string sBlob;
  bool operator==(const BlobRow& o) const { return id == o.id && lBlob == o.lBlob && sBlob == o.sBlob; }
};
std::ostream& operator<<(std::ostream& out, const BlobRow& r) {
  return out << "(" << r.id << ", BLOB " << r.lBlob << ", " << r.sBlob.substr(0, 16) << ")";
}
std::vector<BlobRow> BlobRows(const BlobDriver& d, XqFile& f) {
  std::vector<BlobRow> rows;
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  for (uint32_t n = 1; n <= f.GetNumRecords(); ++n) {
    f.GotoRecord(n, r.get());
    XqBlob blob;
    r->GetBLOB(d.usBlobField, blob);
    rows.push_back({r->GetLong(0), r->GetBLOBIndex(d.usBlobField), std::string(blob.GetData(), blob.GetSize())});
  }
  return rows;
}
std::vector<BlobRow> BlobRows(const BlobDriver& d, const std::string& sPath) {
  std::unique_ptr<XqFile> f = d.open(sPath, 1);
  return BlobRows(d, *f);
}

Ids Read(const Driver& d, const std::string& sPath) {
  std::unique_ptr<XqFile> f = d.open(sPath, 1);
  Ids ids;
  std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
  for (uint32_t n = 1; n <= f->GetNumRecords(); ++n) {
    f->GotoRecord(n, r.get());
    ids.push_back(d.get(*r));
  }
  return ids;
}

// The edits every case makes, by name; each answers nothing and throws
// what the driver throws.
struct Edit {
  const char* sName;
  std::function<void(const Driver&, XqFile&)> run;
  std::function<Ids(Ids)> after;  // the ids the edit leaves
  bool bByNumber;
  bool bEmpty = false;
};

std::vector<Edit> Edits() {
  return {
      {"append",
       [](const Driver& d, XqFile& f) {
         std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
         d.put(*r, 90);
         if (dynamic_cast<PADFileClustered*>(&f) != nullptr)
           f.DataAdd(r.get());
         else
           f.DataAppend(r.get());
       },
       [](Ids ids) {
         ids.push_back(90);
         return ids;
       },
       false},
      {"modify",
       [](const Driver& d, XqFile& f) {
         std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
         f.GotoRecord(2, r.get());
         // The clustered driver keeps its records in key order: the key
         // stays and the text changes; elsewhere the id changes.
         if (dynamic_cast<PADFileClustered*>(&f) != nullptr) {
           r->PutAlpha(1, "changed");
         } else {
           d.put(*r, 77);
         }
         f.DataModify(2, r.get(), nullptr);
       },
       [](Ids ids) {
         if (ids.size() > 1 && ids[1] == 2) ids[1] = 77;
         return ids;
       },
       true},
      {"delete", [](const Driver&, XqFile& f) { f.DataDelete(1, nullptr); },
       [](Ids ids) {
         ids.erase(ids.begin());
         return ids;
       },
       true},
      {"empty", [](const Driver&, XqFile& f) { f.Empty(); }, [](Ids) { return Ids{}; }, false, true},
  };
}

// Runs one case; a failure the case did not expect fails it with its message.
void Case(const std::function<void()>& body) {
  try {
    body();
  } catch (XqException& e) {
    ADD_FAILURE() << "unexpected failure: " << e.GetErrorMessage();
  }
}

// Runs an edit in a child killed at its first, second, ... file call (after
// the open), each time on a fresh file, until a run ends whole; check sees
// every file a kill left, and whether that run ended whole.
void KillAtEveryFileCall(const std::function<std::string()>& fresh,
                         const std::function<std::unique_ptr<XqFile>(const std::string&)>& open,
                         const std::function<void(XqFile&)>& edit,
                         const std::function<void(const std::string&, bool)>& check) {
  bool bFinished = false;
  for (int iCall = 1; !bFinished && iCall < 400; ++iCall) {
    SCOPED_TRACE(iCall);
    const std::string sPath = fresh();
    const int iStatus = xqtest::InChild([&] {
      std::unique_ptr<XqFile> f = open(sPath);
      xqtest::KillAtFileCall(iCall);
      edit(*f);
      f.reset();
      xqtest::StopKilling();
      return 0;
    });
    const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
    ASSERT_NE(end, xqtest::ChildEnd::kFailed);
    bFinished = end == xqtest::ChildEnd::kFinished;
    check(sPath, bFinished);
  }
  EXPECT_TRUE(bFinished);
}

bool Applies(const Driver& d, const Edit& e) { return (!e.bByNumber || d.bEditsByNumber) && (!e.bEmpty || d.bEmpty); }

Ids OneToN(int n) {
  Ids ids;
  for (int i = 1; i <= n; ++i) ids.push_back(i);
  return ids;
}

class EditDisciplineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }
  void SetUp() override { m_iWait = XqLockWait::GetTimeout(); }
  void TearDown() override {
    xqtest::StopKilling();
    XqLockWait::SetTimeout(m_iWait);
  }
  // A fresh data set of the ids 1..n for the driver.
  std::string Fresh(const Driver& d, int n) {
    const std::string sDir = m_tmp.Path(std::string("set") + std::to_string(++m_iSet));
    fs::create_directories(sDir);
    return d.make(sDir + "/t", n);
  }
  xqtest::TempDir m_tmp{"velmora_discipline_"};
  int m_iSet = 0;
  int m_iWait = 0;
};

// The clustered driver keeps a modify's key: its ids stay.
Ids Expected(const Driver& d, const Edit& e, const Ids& before) {
  if (std::string(e.sName) == "modify" && std::string(d.sName) == "clustered") return before;
  return e.after(before);
}

TEST_F(EditDisciplineTest, AReaderHoldingItsLockStopsEveryWriter) {
  XqLockWait::SetTimeout(0);  // refused at once: the reader keeps its lock throughout
  for (const Driver& d : Drivers()) {
    for (const Edit& e : Edits()) {
      if (!Applies(d, e)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 3);
        std::unique_ptr<XqFile> reader = d.open(sPath, 1);
        std::unique_ptr<XqFile> writer = d.open(sPath, 3);
        reader->Lock(XqFile::kLockRead);
        const std::string sMessage = MessageOf([&] { e.run(d, *writer); });
        EXPECT_NE(sMessage.find("by another user"), std::string::npos) << sMessage;
        EXPECT_EQ(Read(d, sPath), OneToN(3));
        // The reader still reads every record it counted.
        std::unique_ptr<XqFileRecord> r(reader->GetNewRecord());
        for (uint32_t n = 1; n <= 3; ++n) {
          reader->GotoRecord(n, r.get());
          EXPECT_EQ(d.get(*r), static_cast<int32_t>(n));
        }
        reader->Unlock(XqFile::kLockRead);
        writer->Refresh();
        e.run(d, *writer);
        writer.reset();
        EXPECT_EQ(Read(d, sPath), Expected(d, e, OneToN(3)));
      });
    }
  }
}

TEST_F(EditDisciplineTest, AWriteLockHeldByAnotherProcessRefusesASecondWriter) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = Fresh(d, 3);
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      int iCode = 0;
      try {
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        f->Lock(XqFile::kLockWrite);
        (void)!write(held[1], "h", 1);
        char c;
        (void)!read(go[0], &c, 1);  // held until the parent has been refused
        f->Unlock(XqFile::kLockWrite);
      } catch (...) {
        iCode = 2;
      }
      _exit(iCode);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      XqLockWait::SetTimeout(0);
      const std::string sMessage = MessageOf([&] { Edits()[0].run(d, *f); });
      EXPECT_NE(sMessage.find("by another user"), std::string::npos) << sMessage;
      // Let go, the lock is waited for as long as it takes.
      XqLockWait::SetTimeout(-1);
      (void)!write(go[1], "g", 1);
      f->Refresh();
      Edits()[0].run(d, *f);
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
    EXPECT_EQ(Read(d, sPath), (Ids{1, 2, 3, 90}));
  }
}

TEST_F(EditDisciplineTest, AFileChangedBehindAnOpenObjectIsNotEditedUntilRefreshed) {
  for (const Driver& d : Drivers()) {
    for (const Edit& e : Edits()) {
      if (!Applies(d, e)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 4);
        std::unique_ptr<XqFile> a = d.open(sPath, 3);
        // Another process appends: the object's count no longer holds.
        const int iStatus = xqtest::InChild([&] {
          std::unique_ptr<XqFile> b = d.open(sPath, 3);
          std::unique_ptr<XqFileRecord> r(b->GetNewRecord());
          d.put(*r, 80);
          if (std::string(d.sName) == "clustered")
            b->DataAdd(r.get());
          else
            b->DataAppend(r.get());
          return 0;
        });
        ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
        const Ids changed = Read(d, sPath);
        ASSERT_EQ(changed, (Ids{1, 2, 3, 4, 80}));
        if (e.bByNumber || e.bEmpty) {
          const std::string sMessage = MessageOf([&] { e.run(d, *a); });
          EXPECT_NE(sMessage.find("refresh it before editing"), std::string::npos) << sMessage;
          EXPECT_EQ(Read(d, sPath), changed);
        }
        a->Refresh();
        e.run(d, *a);
        a.reset();
        Ids expected = Expected(d, e, changed);
        EXPECT_EQ(Read(d, sPath), expected);
      });
    }
  }
}

TEST_F(EditDisciplineTest, AnEditKilledAtEveryFileCallLeavesTheOldFileOrTheNew) {
  for (const Driver& d : Drivers()) {
    for (const Edit& e : Edits()) {
      if (!Applies(d, e)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      const Ids before = OneToN(3);
      const Ids after = Expected(d, e, before);
      KillAtEveryFileCall(
          [&] { return Fresh(d, 3); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
          [&](XqFile& f) { e.run(d, f); },
          [&](const std::string& sPath, bool bFinished) {
            // The next open (for writing, as an editor's) puts back what the
            // kill left; a reader then sees one whole state.
            d.open(sPath, 3).reset();
            const Ids now = Read(d, sPath);
            if (bFinished)
              EXPECT_EQ(now, after);
            else
              EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
          });
    }
  }
}

// What a reader without a lock of its own does while another object's edit
// is being written, asked at the edit's first call on the data file.
struct ReadDuringEdit {
  const Driver* pDriver = nullptr;
  XqFile* pReader = nullptr;
  std::string sData;
  uint32_t ulRecord = 0;
  bool bAsked = false;
  std::string sMessage;  // the read's refusal, if it was refused
  int32_t lRead = 0;     // else the id it read
};
ReadDuringEdit g_during;

bool ReadAtFirstCallOnData(xqport::IoCall call, int iFile, const char* sPath) {
  if (call == xqport::IoCall::kOpenForWriting || g_during.bAsked) return true;
  const std::string sFile = iFile >= 0 ? xqtest::PathOfDescriptor(iFile) : std::string(sPath ? sPath : "");
  if (sFile != g_during.sData) return true;
  g_during.bAsked = true;
  try {
    std::unique_ptr<XqFileRecord> r(g_during.pReader->GetNewRecord());
    g_during.pReader->GotoRecord(g_during.ulRecord, r.get());
    g_during.lRead = g_during.pDriver->get(*r);
  } catch (XqException& e) {
    g_during.sMessage = e.GetErrorMessage();
  }
  return true;
}

// A reader that holds no lock reads nothing while another object's edit is
// being written (its read waits for the edit, and is refused here at once),
// and reads the record whole once the edit is made.
TEST_F(EditDisciplineTest, AReaderWithoutALockReadsNothingWhileAnEditIsWritten) {
  XqLockWait::SetTimeout(0);
  for (const Driver& d : Drivers()) {
    // The gzip driver only appends, after every record a reader counted.
    if (!d.bEditsByNumber) continue;
    SCOPED_TRACE(d.sName);
    Case([&] {
      const int n = d.iBeyondFirstLoad;
      const std::string sPath = Fresh(d, n);
      std::unique_ptr<XqFile> reader = d.open(sPath, 1);
      std::unique_ptr<XqFile> writer = d.open(sPath, 3);
      std::unique_ptr<XqFileRecord> r(writer->GetNewRecord());
      writer->GotoRecord(static_cast<uint32_t>(n), r.get());
      if (std::string(d.sName) == "clustered")
        r->PutAlpha(1, "changed");
      else
        d.put(*r, 77);
      g_during = ReadDuringEdit{};
      g_during.pDriver = &d;
      g_during.pReader = reader.get();
      g_during.sData = fs::canonical(sPath).string();
      g_during.ulRecord = static_cast<uint32_t>(n);
      xqport::SetIoHook(&ReadAtFirstCallOnData);
      writer->DataModify(n, r.get(), nullptr);
      xqport::SetIoHook(nullptr);
      EXPECT_TRUE(g_during.bAsked);
      EXPECT_NE(g_during.sMessage.find("by another user"), std::string::npos)
          << "read " << g_during.lRead << ", " << g_during.sMessage;
      writer.reset();
      reader->Refresh();
      std::unique_ptr<XqFileRecord> after(reader->GetNewRecord());
      reader->GotoRecord(static_cast<uint32_t>(n), after.get());
      EXPECT_EQ(d.get(*after), std::string(d.sName) == "clustered" ? n : 77);
    });
  }
}

// A child killed part-way through a modify (delete for the appending
// driver: an append) leaves its journal, which is then damaged or finds a
// file made anew under the name.
std::string LeaveAJournal(const Driver& d, const std::string& sPath) {
  const std::string sJournal = XqRollbackJournal::JournalName(sPath.c_str());
  for (int iCall = 1; iCall < 100; ++iCall) {
    const std::string sBefore = xqtest::ReadFile(sPath);
    const int iStatus = xqtest::InChild([&] {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      xqtest::KillAtFileCall(iCall);
      Edits()[d.bEditsByNumber ? 2 : 0].run(d, *f);
      return 0;
    });
    // Killed with the journal whole and the file already changed.
    if (xqtest::EndOf(iStatus) == xqtest::ChildEnd::kKilled && fs::exists(sJournal) &&
        xqtest::ReadFile(sPath) != sBefore)
      return sJournal;
    if (fs::exists(sJournal)) XqRollbackJournal::Recover(sPath.c_str());
    if (xqtest::ReadFile(sPath) != sBefore) xqtest::WriteFile(sPath, sBefore);
  }
  return std::string();
}

TEST_F(EditDisciplineTest, ADamagedOrForeignJournalIsNeverApplied) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    // Damaged: kept, and every open refused naming both files.
    {
      const std::string sPath = Fresh(d, 3);
      const std::string sJournal = LeaveAJournal(d, sPath);
      ASSERT_FALSE(sJournal.empty());
      std::string s = xqtest::ReadFile(sJournal);
      s[s.size() / 2] ^= 0x20;
      xqtest::WriteFile(sJournal, s);
      const std::string sHalf = xqtest::ReadFile(sPath);
      for (int32_t lFlags : {1, 3}) {
        const std::string sMessage = MessageOf([&] { d.open(sPath, lFlags); });
        EXPECT_NE(sMessage.find("\"" + sJournal + "\" is damaged"), std::string::npos) << sMessage;
        EXPECT_NE(sMessage.find("\"" + sPath + "\""), std::string::npos) << sMessage;
        EXPECT_EQ(xqtest::ReadFile(sJournal), s);
        EXPECT_EQ(xqtest::ReadFile(sPath), sHalf);
      }
    }
    // Beside a file made anew under the name with other bytes (the file
    // system may give it the old inode): the journal is set aside, the new
    // file left as it is, and every open refused until the journal set aside
    // is removed.
    {
      const std::string sPath = Fresh(d, 3);
      const std::string sJournal = LeaveAJournal(d, sPath);
      ASSERT_FALSE(sJournal.empty());
      const std::string sNew = std::string(fs::file_size(sPath) + 7, 'Z');
      fs::remove(sPath);
      xqtest::WriteFile(sPath, sNew);
      const std::string sMessage = MessageOf([&] { d.open(sPath, 3); });
      EXPECT_FALSE(fs::exists(sJournal));
      EXPECT_NE(sMessage.find("made for another file"), std::string::npos) << sMessage;
      EXPECT_EQ(xqtest::ReadFile(sPath), sNew);
      EXPECT_TRUE(fs::exists(sJournal + "-unapplied"));
      for (int32_t lFlags : {1, 3}) {
        const std::string sAgain = MessageOf([&] { d.open(sPath, lFlags); });
        EXPECT_NE(sAgain.find("set aside as \"" + sJournal + "-unapplied\""), std::string::npos) << sAgain;
      }
      EXPECT_EQ(xqtest::ReadFile(sPath), sNew);
    }
  }
}

// A clustered file and its index, each with a whole journal (one per file,
// as an older version left them) that was made for another data set: one
// open sets both aside and names both, every later open is refused naming
// both, and once they are removed the next open goes ahead.
TEST_F(EditDisciplineTest, EveryLeftoverJournalIsReportedByOneOpen) {
  const std::vector<Driver> drivers = Drivers();
  const Driver& d = drivers.back();
  ASSERT_EQ(std::string(d.sName), "clustered");
  const std::string sOther = Fresh(d, 3);
  const std::string sOtherIndex = fs::path(sOther).replace_extension(".xqx").string();
  // Both files journalled and overwritten, and the process gone.
  const int iStatus = xqtest::InChild([&] {
    XqIO data(sOther.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    XqIO index(sOtherIndex.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    const uint64_t ullData = data.GetFileSize64(), ullIndex = index.GetFileSize64();
    (void)new XqRollbackJournal(data, {{0, ullData}});
    (void)new XqRollbackJournal(index, {{0, ullIndex}});
    data.WriteTo(0, std::string(static_cast<size_t>(ullData), 'x').data(), static_cast<uint32_t>(ullData));
    index.WriteTo(0, std::string(static_cast<size_t>(ullIndex), 'y').data(), static_cast<uint32_t>(ullIndex));
    data.Flush();
    index.Flush();
    _exit(0);  // as a kill
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(iStatus));
  const std::string sPath = Fresh(d, 3);
  const std::string sIndex = fs::path(sPath).replace_extension(".xqx").string();
  const std::string sDataJournal = XqRollbackJournal::JournalName(sPath.c_str());
  const std::string sIndexJournal = XqRollbackJournal::JournalName(sIndex.c_str());
  fs::copy_file(XqRollbackJournal::JournalName(sOther.c_str()), sDataJournal);
  fs::copy_file(XqRollbackJournal::JournalName(sOtherIndex.c_str()), sIndexJournal);
  const std::string sData = xqtest::ReadFile(sPath), sIndexBytes = xqtest::ReadFile(sIndex);
  const std::string sMessage = MessageOf([&] { d.open(sPath, 3); });
  EXPECT_NE(sMessage.find("\"" + sDataJournal + "\""), std::string::npos) << sMessage;
  EXPECT_NE(sMessage.find("\"" + sIndexJournal + "\""), std::string::npos) << sMessage;
  EXPECT_TRUE(fs::exists(sDataJournal + "-unapplied"));
  EXPECT_TRUE(fs::exists(sIndexJournal + "-unapplied"));
  EXPECT_EQ(xqtest::ReadFile(sPath), sData);
  EXPECT_EQ(xqtest::ReadFile(sIndex), sIndexBytes);
  // Every later open is refused, naming both journals set aside, until a
  // person removes them.
  for (int32_t lFlags : {1, 3}) {
    const std::string sAgain = MessageOf([&] { d.open(sPath, lFlags); });
    EXPECT_NE(sAgain.find("\"" + sDataJournal + "-unapplied\""), std::string::npos) << sAgain;
    EXPECT_NE(sAgain.find("\"" + sIndexJournal + "-unapplied\""), std::string::npos) << sAgain;
  }
  EXPECT_EQ(xqtest::ReadFile(sPath), sData);
  fs::remove(sDataJournal + "-unapplied");
  fs::remove(sIndexJournal + "-unapplied");
  EXPECT_EQ(MessageOf([&] { EXPECT_EQ(Read(d, sPath), OneToN(3)); }), xqtest::kNoException);
}

// Two objects of one file each add a record with a blob of its own, the
// blob put into the record before the other object's add: both adds are
// made, each record keeps its own blob under a number of its own, and
// deleting either record frees only its blob. The other object's add comes
// from an object still open, one closed before, or another process.
TEST_F(EditDisciplineTest, TwoObjectsAddingBlobsEachKeepTheirOwn) {
  enum class First { kOpen, kClosed, kOtherProcess };
  const struct {
    const char* sName;
    First first;
  } cases[] = {{"the first object open", First::kOpen},
               {"the first object closed before the second adds", First::kClosed},
               {"the first object in another process", First::kOtherProcess}};
  for (const BlobDriver& d : BlobDrivers()) {
    for (const auto& c : cases) {
      for (int iDeleted : {1, 2}) {
        SCOPED_TRACE(std::string(d.sName) + ", " + c.sName + ", record " + std::to_string(iDeleted) + " deleted");
        Case([&] {
          const std::string sDir = m_tmp.Path(std::string("blobs") + std::to_string(++m_iSet));
          fs::create_directories(sDir);
          const std::string sPath = d.make(sDir + "/t");
          const std::string sA = BlobText("a"), sB = BlobText("b");
          std::unique_ptr<XqFile> b = d.open(sPath, 3);
          std::unique_ptr<XqFileRecord> rb = BlobRecord(*b, d, 2, sB);  // the store's first free number
          if (c.first == First::kOtherProcess) {
            const int iStatus = xqtest::InChild([&] {
              std::unique_ptr<XqFile> a = d.open(sPath, 3);
              AddRecord(*a, *BlobRecord(*a, d, 1, sA));
              return 0;
            });
            ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
          } else {
            std::unique_ptr<XqFile> a = d.open(sPath, 3);
            std::unique_ptr<XqFileRecord> ra = BlobRecord(*a, d, 1, sA);
            ASSERT_EQ(ra->GetBLOBIndex(d.usBlobField), rb->GetBLOBIndex(d.usBlobField));
            a->Lock(XqFile::kLockWrite);
            AddRecord(*a, *ra);
            a->Unlock(XqFile::kLockWrite);
            if (c.first == First::kOpen) {
              b->Refresh();
              b->Lock(XqFile::kLockWrite);
              AddRecord(*b, *rb);
              b->Unlock(XqFile::kLockWrite);
              // The first object, counted again, reads both blobs.
              a->Refresh();
              std::vector<BlobRow> seen = BlobRows(d, *a);
              ASSERT_EQ(seen.size(), 2u);
              EXPECT_EQ(seen[0].sBlob, sA);
              EXPECT_EQ(seen[1].sBlob, sB);
            }
          }
          if (c.first != First::kOpen) {
            b->Refresh();
            AddRecord(*b, *rb);
          }
          const int32_t lGot = rb->GetBLOBIndex(d.usBlobField);
          rb.reset();
          b.reset();
          std::vector<BlobRow> rows = BlobRows(d, sPath);
          ASSERT_EQ(rows.size(), 2u);
          EXPECT_EQ(rows[0].sBlob, sA);
          EXPECT_EQ(rows[1].sBlob, sB);
          EXPECT_NE(rows[0].lBlob, rows[1].lBlob);
          EXPECT_EQ(lGot, rows[1].lBlob) << "the record added holds the number it got";
          {
            std::unique_ptr<XqFile> f = d.open(sPath, 3);
            f->DataDelete(iDeleted, nullptr);
            EXPECT_FALSE(f->GetBlobFile()->IsInUse(rows[static_cast<size_t>(iDeleted - 1)].lBlob));
          }
          const BlobRow kept = rows[static_cast<size_t>(2 - iDeleted)];
          EXPECT_EQ(BlobRows(d, sPath), std::vector<BlobRow>{kept});
          std::unique_ptr<XqFile> f = d.open(sPath, 1);
          EXPECT_EQ(f->GetBlobFile()->GetDescriptor(kept.lBlob).GetReferenceCount(), 1);
        });
      }
    }
  }
}

// The records and the blob store agree: every blob a record names is in
// use, with as many references as records name it, and no other blob is.
void ExpectStoreAgrees(const BlobDriver& d, XqFile& f) {
  std::map<int32_t, int32_t> named;
  for (const BlobRow& row : BlobRows(d, f))
    if (row.lBlob > 0) ++named[row.lBlob];
  XqBlobFile& store = *f.GetBlobFile();
  for (int32_t lId = 1; lId <= store.GetNumberOfDescriptors(); ++lId) {
    const auto it = named.find(lId);
    if (it == named.end()) {
      EXPECT_FALSE(store.IsInUse(lId)) << "BLOB " << lId << " is in use without its record";
    } else {
      EXPECT_TRUE(store.IsInUse(lId)) << "BLOB " << lId << " of a record is not in use";
      if (store.IsInUse(lId)) {
        EXPECT_EQ(store.GetDescriptor(lId).GetReferenceCount(), it->second) << "BLOB " << lId;
      }
    }
  }
  for (const auto& [lId, iCount] : named) EXPECT_LE(lId, store.GetNumberOfDescriptors()) << "BLOB " << lId;
}

// The steps of a run of edits that returned, for a run that failed part-way.
int g_iSteps = 0;

// An edit of a data set with blobs: one step, or a run of steps under one
// write lock.
struct BlobEdit {
  const char* sName;
  std::vector<std::function<void(const BlobDriver&, XqFile&)>> steps;
  bool bUnderLock = false;
  bool bEmpty = false;  // only drivers that empty a file
  // Runs the first iSteps steps (all when negative).
  void Run(const BlobDriver& d, XqFile& f, int iSteps = -1) const {
    if (bUnderLock) f.Lock(XqFile::kLockWrite);
    for (size_t i = 0; i < steps.size() && (iSteps < 0 || static_cast<int>(i) < iSteps); ++i) {
      steps[i](d, f);
      ++g_iSteps;
    }
    if (bUnderLock) f.Unlock(XqFile::kLockWrite);
  }
};

std::vector<BlobEdit> BlobEdits() {
  auto add = [](int32_t id, const char* sWhose) {
    return [=](const BlobDriver& d, XqFile& f) { AddRecord(f, *BlobRecord(f, d, id, BlobText(sWhose))); };
  };
  auto modifySecond = [](const BlobDriver& d, XqFile& f) {
    f.DataModify(2, BlobRecord(f, d, 2, BlobText("TWO")).get(), nullptr);
  };
  auto deleteFirst = [](const BlobDriver&, XqFile& f) { f.DataDelete(1, nullptr); };
  return {
      {"an add with a blob", {add(3, "three")}},
      {"a modify with a new blob", {modifySecond}},
      {"a delete of a record with a blob", {deleteFirst}},
      {"an empty", {[](const BlobDriver&, XqFile& f) { f.Empty(); }}, false, true},
      {"a run of edits with blobs under one write lock", {add(3, "three"), modifySecond, deleteFirst, add(4, "four")},
       true},
  };
}

// The fixed-width driver alone empties a file with blobs.
bool Applies(const BlobDriver& d, const BlobEdit& e) { return !e.bEmpty || std::string(d.sName) == "fixed-width"; }

// A child killed at every file call of an add with a blob, a modify that
// puts a new blob in place of the old, and a delete of a record with a
// blob: the next open finds the old records or the new, each with its blob,
// and the store agreeing with them.
TEST_F(EditDisciplineTest, ABlobEditKilledAtEveryFileCallLeavesTheOldFilesOrTheNew) {
  const std::string sOne = BlobText("one"), sTwo = BlobText("two");
  const std::vector<BlobEdit> edits = BlobEdits();
  for (const BlobDriver& d : BlobDrivers()) {
    for (const auto& e : edits) {
      if (!Applies(d, e)) continue;
      SCOPED_TRACE(std::string(d.sName) + ", " + e.sName);
      auto fresh = [&] {
        const std::string sDir = m_tmp.Path(std::string("blobs") + std::to_string(++m_iSet));
        fs::create_directories(sDir);
        const std::string sPath = d.make(sDir + "/t");
        std::unique_ptr<XqFile> f = d.open(sPath, 3);
        AddRecord(*f, *BlobRecord(*f, d, 1, sOne));
        AddRecord(*f, *BlobRecord(*f, d, 2, sTwo));
        return sPath;
      };
      std::vector<BlobRow> before, after;
      {
        const std::string sPath = fresh();
        before = BlobRows(d, sPath);
        e.Run(d, *d.open(sPath, 3));
        after = BlobRows(d, sPath);
        ASSERT_NE(before, after);
      }
      KillAtEveryFileCall(
          fresh, [&](const std::string& sPath) { return d.open(sPath, 3); }, [&](XqFile& f) { e.Run(d, f); },
          [&](const std::string& sPath, bool bFinished) {
            Case([&] {
              std::unique_ptr<XqFile> f = d.open(sPath, 3);  // puts back what the kill left
              const std::vector<BlobRow> now = BlobRows(d, *f);
              if (bFinished)
                EXPECT_EQ(now, after);
              else
                EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
              ExpectStoreAgrees(d, *f);
            });
          });
    }
  }
}

bool g_bMakeTarget = false;
std::string g_sTarget;
// Makes the rename's target just before the first rename call, as another
// program would between the check and the move.
bool MakeTargetAtRename(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kRename && g_bMakeTarget) {
    g_bMakeTarget = false;
    xqtest::WriteFile(g_sTarget, "another program's file");
  }
  return true;
}

TEST_F(EditDisciplineTest, ARenameRefusesACommitsLeftoversAndATargetMadeMeanwhile) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = Fresh(d, 3);
    const fs::path data(sPath);
    const std::string sExtension = data.extension().string();
    const std::string sOld = (data.parent_path() / data.stem()).string();
    const std::string sNew = (data.parent_path() / "renamed").string();
    std::unique_ptr<XqFile> f = d.open(sPath, 1);
    f->Close();
    // An inverse file of an interrupted commit, named after the table.
    const std::string sInverse =
        (data.parent_path() / ("Yv_" + data.filename().string() + ".20240101120000000")).string();
    xqtest::WriteFile(sInverse, "");
    std::string sMessage = MessageOf([&] { f->Rename(sNew.c_str(), sOld.c_str(), nullptr); });
    EXPECT_NE(sMessage.find("was interrupted"), std::string::npos) << sMessage;
    EXPECT_TRUE(fs::exists(sPath));
    EXPECT_FALSE(fs::exists(sNew + sExtension));
    fs::remove(sInverse);
    // A target made between the check and the move is kept, and the set
    // stays whole under its old name.
    g_sTarget = sNew + sExtension;
    g_bMakeTarget = true;
    xqport::SetIoHook(&MakeTargetAtRename);
    sMessage = MessageOf([&] { f->Rename(sNew.c_str(), sOld.c_str(), nullptr); });
    xqport::SetIoHook(nullptr);
    EXPECT_NE(sMessage.find("already exists"), std::string::npos) << sMessage;
    EXPECT_EQ(xqtest::ReadFile(g_sTarget), "another program's file");
    EXPECT_EQ(Read(d, sPath), OneToN(3));
    fs::remove(g_sTarget);
    f->Rename(sNew.c_str(), sOld.c_str(), nullptr);
    EXPECT_EQ(Read(d, sNew + sExtension), OneToN(3));
  }
}

// The pause of a child at the end of its batch: at the call that removes or
// renames the data file's rollback journal, it tells the parent and waits.
bool PauseAtJournalEnd(xqport::IoCall call, int, const char* sPath) {
  if (xqtest::PausingChild::HasPaused() || (call != xqport::IoCall::kRemove && call != xqport::IoCall::kRename) ||
      sPath == nullptr)
    return true;
  const std::string sName = fs::path(sPath).filename().string();
  const std::string sEnd = "-journal";
  if (sName.size() < sEnd.size() || sName.compare(sName.size() - sEnd.size(), sEnd.size(), sEnd) != 0) return true;
  xqtest::PausingChild::PauseHere();
  return true;
}

// A batch of edits is made whole (its journal concluded) while its write
// lock still keeps others out: a writer that took the lock before would
// find the journal in use and be refused.
TEST_F(EditDisciplineTest, ABatchIsConcludedBeforeItsLockGoes) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = Fresh(d, 3);
    // Opened first: an open waits for an edit under way to end.
    std::unique_ptr<XqFile> other = d.open(sPath, 3);
    // A driver that keeps no whole-file journal never pauses.
    xqtest::PausingChild child([&] {
      std::unique_ptr<XqFile> f = d.open(sPath, 3);
      f->Lock(XqFile::kLockWrite);
      Edits()[0].run(d, *f);
      xqport::SetIoHook(&PauseAtJournalEnd);
      f->Unlock(XqFile::kLockWrite);
      xqport::SetIoHook(nullptr);
      return 0;
    });
    ASSERT_TRUE(child.Started());
    if (child.Paused()) {
      EXPECT_FALSE(other->TryLock(XqFile::kLockWrite)) << "the batch of " << d.sName << " is still open";
      EXPECT_TRUE(child.Resume());
    }
    const int iStatus = child.Wait();
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
    Case([&] {
      other->Refresh();
      std::unique_ptr<XqFileRecord> r(other->GetNewRecord());
      d.put(*r, 91);
      if (std::string(d.sName) == "clustered")
        other->DataAdd(r.get());
      else
        other->DataAppend(r.get());
      other.reset();
      EXPECT_EQ(Read(d, sPath), (Ids{1, 2, 3, 90, 91}));
    });
  }
}

// A rename killed at every file call leaves the whole set under one name:
// the data file opens with every record under the old name or the new one,
// and never under both; under the old name, the rename tried again moves
// the whole set.
TEST_F(EditDisciplineTest, ARenameKilledAtEveryFileCallLeavesTheSetUnderOneName) {
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    bool bFinished = false;
    for (int iCall = 1; !bFinished && iCall < 200; ++iCall) {
      SCOPED_TRACE(iCall);
      const std::string sPath = Fresh(d, 3);
      const fs::path data(sPath);
      const std::string sOld = (data.parent_path() / data.stem()).string();
      const std::string sNew = (data.parent_path() / "renamed").string();
      const std::string sNewPath = sNew + data.extension().string();
      const int iStatus = xqtest::InChild([&] {
        std::unique_ptr<XqFile> f = d.open(sPath, 1);
        f->Close();
        xqtest::KillAtFileCall(iCall);
        f->Rename(sNew.c_str(), sOld.c_str(), nullptr);
        xqtest::StopKilling();
        return 0;
      });
      const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
      ASSERT_NE(end, xqtest::ChildEnd::kFailed);
      bFinished = end == xqtest::ChildEnd::kFinished;
      const bool bOld = fs::exists(sPath);
      const bool bNew = fs::exists(sNewPath);
      EXPECT_NE(bOld, bNew);
      if (bFinished) {
        EXPECT_TRUE(bNew);
      }
      Case([&] {
        EXPECT_EQ(Read(d, bNew ? sNewPath : sPath), OneToN(3));
        if (bNew) {
          // Old names a kill left keep the structure among them, so that no
          // table is made anew under the old name over the renamed one's files.
          bool bLeft = false;
          for (const auto& entry : fs::directory_iterator(data.parent_path()))
            bLeft = bLeft || entry.path().stem() == data.stem();
          if (bLeft && fs::exists(sNew + ".xqs")) {
            EXPECT_TRUE(fs::exists(sOld + ".xqs"));
          }
          return;
        }
        // What the killed rename made under the new name does not stand in
        // the way of the rename tried again.
        std::unique_ptr<XqFile> f = d.open(sPath, 1);
        f->Close();
        f->Rename(sNew.c_str(), sOld.c_str(), nullptr);
        EXPECT_EQ(Read(d, sNewPath), OneToN(3));
        for (const auto& entry : fs::directory_iterator(data.parent_path()))
          EXPECT_NE(entry.path().stem(), data.stem()) << entry.path();
      });
    }
    EXPECT_TRUE(bFinished);
  }
}

// Two processes append, one open per append, retrying what is refused,
// while a third modifies: no record is lost or doubled, whichever try
// succeeded.
TEST_F(EditDisciplineTest, AppendersAndAModifierInOtherProcessesLoseNothing) {
  constexpr int kEach = 25;
  for (const Driver& d : Drivers()) {
    SCOPED_TRACE(d.sName);
    const std::string sPath = Fresh(d, 3);
    // Retries an edit, each try with a fresh open, until it is made.
    auto retried = [&](const std::function<void(XqFile&)>& edit) {
      for (;;) {
        try {
          std::unique_ptr<XqFile> f = d.open(sPath, 3);
          edit(*f);
          return;
        } catch (XqException& e) {
          const std::string s = e.GetErrorMessage();
          if (s.find("refresh it") == std::string::npos && s.find("by another user") == std::string::npos &&
              s.find("in use") == std::string::npos)
            throw;
        }
      }
    };
    const std::vector<int> statuses =
        xqtest::InChildrenTogether(3, [&](int k, const std::function<void()>& start) {
          XqLockWait::SetTimeout(-1);  // however busy the machine
          start();
          for (int i = 0; i < kEach; ++i) {
            if (k < 2) {
              retried([&](XqFile& f) {
                std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
                d.put(*r, 100 + 200 * k + i);
                if (std::string(d.sName) == "clustered")
                  f.DataAdd(r.get());
                else
                  f.DataAppend(r.get());
              });
            } else if (d.bEditsByNumber) {
              retried([&](XqFile& f) {
                std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
                f.GotoRecord(1, r.get());
                if (std::string(d.sName) == "clustered")
                  r->PutAlpha(1, ("m" + std::to_string(i)).c_str());
                else
                  d.put(*r, 900 + i);
                f.DataModify(1, r.get(), nullptr);
              });
            }
          }
          return 0;
        });
    for (int iStatus : statuses) EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    Ids ids = Read(d, sPath);
    std::sort(ids.begin(), ids.end());
    Ids expected{2, 3};
    expected.push_back(d.bEditsByNumber && std::string(d.sName) != "clustered" ? 900 + kEach - 1 : 1);
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < kEach; ++i) expected.push_back(100 + 200 * k + i);
    std::sort(expected.begin(), expected.end());
    Ids missing, extra;
    std::set_difference(expected.begin(), expected.end(), ids.begin(), ids.end(), std::back_inserter(missing));
    std::set_difference(ids.begin(), ids.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty())
        << "missing " << ::testing::PrintToString(missing) << ", extra " << ::testing::PrintToString(extra);
  }
}

// A stale object never reverts another writer's change: once the file
// differs from the one it counted (another object, process or program
// deleted a record or changed a byte in place), an edit by record number is
// refused, also under a lock taken after the change, and the object edits
// again after a refresh.
TEST_F(EditDisciplineTest, AStaleObjectIsRefusedWhateverChangedTheFile) {
  const Ids all = OneToN(10);
  Ids withoutFirst = all;
  withoutFirst.erase(withoutFirst.begin());
  for (const Driver& d : Drivers()) {
    if (!d.cutFirst) continue;  // formats another program can edit by hand
    SCOPED_TRACE(d.sName);
    struct Change {
      const char* sName;
      std::function<void(const std::string& sPath)> change;
      Ids ids;
    } changes[] = {
        {"another object deletes record 1", [&](const std::string& sPath) { d.open(sPath, 3)->DataDelete(1, nullptr); },
         withoutFirst},
        {"another process deletes record 1",
         [&](const std::string& sPath) {
           const int iStatus = xqtest::InChild([&] {
             d.open(sPath, 3)->DataDelete(1, nullptr);
             return 0;
           });
           ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
         },
         withoutFirst},
        {"another program cuts the first record out", d.cutFirst, withoutFirst},
        {"another program changes one byte in place", d.sevenInSecond, {1, 7, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const Change& c : changes) {
      SCOPED_TRACE(c.sName);
      Case([&] {
        const std::string sPath = Fresh(d, 10);
        {
          std::unique_ptr<XqFile> a = d.open(sPath, 3);
          std::unique_ptr<XqFileRecord> r(a->GetNewRecord());
          d.put(*r, 33);
          a->GotoRecord(1, nullptr);  // its buffer holds the old first block
          c.change(sPath);
          ASSERT_EQ(Read(d, sPath), c.ids);
          constexpr const char* kRefused = "refresh it before editing";
          EXPECT_NE(MessageOf([&] { a->DataModify(3, r.get(), nullptr); }).find(kRefused), std::string::npos);
          EXPECT_NE(MessageOf([&] { a->DataDelete(2, nullptr); }).find(kRefused), std::string::npos);
          EXPECT_NE(MessageOf([&] { a->DataInsert(1, r.get()); }).find(kRefused), std::string::npos);
          if (d.bAppendNeedsCount) {
            EXPECT_NE(MessageOf([&] { a->DataAppend(r.get()); }).find(kRefused), std::string::npos);
          }
          // The lock sees the change as well, and the refusal holds under it.
          a->Lock(XqFile::kLockWrite);
          EXPECT_NE(MessageOf([&] { a->DataModify(3, r.get(), nullptr); }).find(kRefused), std::string::npos);
          a->Unlock(XqFile::kLockWrite);
          EXPECT_EQ(Read(d, sPath), c.ids);
          // Counted again, the object edits the file as it now is.
          a->Refresh();
          a->DataModify(3, r.get(), nullptr);
        }
        Ids expected = c.ids;
        expected[2] = 33;
        EXPECT_EQ(Read(d, sPath), expected);
      });
    }
  }
}

TEST_F(EditDisciplineTest, AChangeBeforeTheLockIsSeenOnceTheLockIsHeld) {
  XqLockWait::SetTimeout(-1);  // the waiter waits for B, however long
  for (const Driver& d : Drivers()) {
    if (!d.cutFirst) continue;
    SCOPED_TRACE(d.sName);
    Case([&] {
      const std::string sPath = Fresh(d, 10);
      std::unique_ptr<XqFile> a = d.open(sPath, 3);
      std::unique_ptr<XqFile> b = d.open(sPath, 3);
      // B holds the lock and deletes while A waits for it in another thread.
      b->Lock(XqFile::kLockWrite);
      std::thread waiter([&] { a->Lock(XqFile::kLockWrite); });
      b->DataDelete(1, nullptr);
      b->Unlock(XqFile::kLockWrite);
      waiter.join();
      std::unique_ptr<XqFileRecord> r(a->GetNewRecord());
      d.put(*r, 44);
      EXPECT_NE(MessageOf([&] { a->DataModify(3, r.get(), nullptr); }).find("refresh it before editing"),
                std::string::npos);
      a->Unlock(XqFile::kLockWrite);
      // B's own edits go on: it counted what it wrote.
      b->DataModify(1, r.get(), nullptr);
      a.reset();
      b.reset();
      EXPECT_EQ(Read(d, sPath), (Ids{44, 3, 4, 5, 6, 7, 8, 9, 10}));
    });
  }
}

TEST_F(EditDisciplineTest, AFileReplacedUnderItsNameIsReadAfreshOnRefresh) {
  for (const Driver& d : Drivers()) {
    if (!d.cutFirst) continue;
    SCOPED_TRACE(d.sName);
    Case([&] {
      const std::string sPath = Fresh(d, 10);
      std::unique_ptr<XqFile> a = d.open(sPath, 3);
      const std::string sOther = sPath + ".new";
      fs::copy_file(sPath, sOther);
      d.cutFirst(sOther);
      fs::rename(sOther, sPath);
      std::unique_ptr<XqFileRecord> r(a->GetNewRecord());
      d.put(*r, 55);
      EXPECT_NE(MessageOf([&] { a->DataAppend(r.get()); }).find("refresh it before editing"), std::string::npos);
      a->Refresh();
      EXPECT_EQ(a->GetNumRecords(), 9u);
      a->DataAppend(r.get());
      a.reset();
      EXPECT_EQ(Read(d, sPath), (Ids{2, 3, 4, 5, 6, 7, 8, 9, 10, 55}));
    });
  }
}

// ---- Failures injected at every file call ----

// The files of a data set's folder by name, with their bytes. The
// transaction log is left out: it notes a commit that failed as well as one
// that was made.
using Snapshot = std::map<std::string, std::string>;
Snapshot SnapshotOf(const std::string& sDataFile) {
  Snapshot files;
  for (const auto& entry : fs::directory_iterator(fs::path(sDataFile).parent_path())) {
    const std::string sName = entry.path().filename().string();
    if (entry.path().extension() == ".xlg") continue;
    files[sName] = xqtest::ReadFile(entry.path());
  }
  return files;
}
// The names that differ between two snapshots, for a failure's message.
std::string Differences(const Snapshot& a, const Snapshot& b) {
  std::string s;
  for (const auto& [sName, sBytes] : a) {
    const auto it = b.find(sName);
    if (it == b.end())
      s += sName + " gone; ";
    else if (it->second != sBytes)
      s += sName + " changed (" + std::to_string(sBytes.size()) + " -> " + std::to_string(it->second.size()) + " bytes); ";
  }
  for (const auto& [sName, sBytes] : b)
    if (a.find(sName) == a.end()) s += sName + " new; ";
  return s;
}

// The files a refused blob edit may leave: the old ones, except the blob
// store, whose new blob's bytes are written before the edit's journal begins
// and stay in room the store's table does not give to any blob; the store
// is checked through what it holds (the records' blobs and its counts).
bool OldFilesAfterARefusedBlobEdit(const Snapshot& before, const Snapshot& now) {
  if (before.size() != now.size()) return false;
  for (const auto& [sName, sBytes] : before) {
    const auto it = now.find(sName);
    if (it == now.end()) return false;
    const bool bStore = sName.size() > 4 && sName.compare(sName.size() - 4, 4, ".xqb") == 0;
    if (!bStore && it->second != sBytes) return false;
  }
  return true;
}

// How an injected failure behaves: one call fails with an I/O error that
// does not come back, or every call from it on fails, as on a disk that
// stays full (so that the failed edit cannot put back the old bytes either,
// and the next open must).
struct Failure {
  const char* sName;
  int iErrno;
  bool bOnward;
};
constexpr Failure kFailures[] = {{"one call fails with EIO", EIO, false},
                                 {"every call fails with ENOSPC from one on", ENOSPC, true}};

struct Injection {
  int iAt = 0;
  int iCalls = 0;
  Failure failure{};
  bool bFired = false;
  std::string sCall;  // the first call made to fail, for messages
};
Injection g_inject;

const char* CallName(xqport::IoCall call) {
  switch (call) {
    case xqport::IoCall::kOpenForWriting: return "open for writing";
    case xqport::IoCall::kCreate: return "create";
    case xqport::IoCall::kWrite: return "write";
    case xqport::IoCall::kSetLength: return "set length";
    case xqport::IoCall::kSync: return "sync";
    case xqport::IoCall::kSetTimes: return "set times";
    case xqport::IoCall::kRename: return "rename";
    case xqport::IoCall::kRemove: return "remove";
  }
  return "?";
}

// Every call that changes a file counts, opening one for writing included.
bool FailAtCall(xqport::IoCall call, int iFile, const char* sPath) {
  ++g_inject.iCalls;
  if (g_inject.iCalls < g_inject.iAt || (g_inject.iCalls > g_inject.iAt && !g_inject.failure.bOnward)) return true;
  if (!g_inject.bFired) {
    const std::string sFile = iFile >= 0 ? xqtest::PathOfDescriptor(iFile) : std::string(sPath ? sPath : "");
    g_inject.sCall = std::string(CallName(call)) + " of " + fs::path(sFile).filename().string();
  }
  g_inject.bFired = true;
  errno = g_inject.failure.iErrno;
  return false;
}

// What an edit with a failure injected at one call said.
struct Outcome {
  bool bCrashed = false;  // the child ended otherwise than by returning from the edit
  int iStatus = 0;
  bool bMade = false;  // the edit returned
  bool bFired = false;
  int iSteps = 0;  // the steps of a run that returned
  std::string sCall;
  std::string sMessage;
};
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.bCrashed) return out << "crashed, wait status " << o.iStatus;
  out << (o.bMade ? "made" : "refused");
  if (o.bFired) out << " with the " << o.sCall << " failed";
  if (!o.bMade) out << " after " << o.iSteps << " steps: " << o.sMessage;
  return out;
}

// Runs the edit in a child, opened before the failure is set: call number
// iCall fails as failure says. The object goes after the edit as a
// program's would; what its close says is left aside (the edit's outcome is
// what the program was told).
Outcome EditFailingAt(const std::string& sOutcome, int iCall, const Failure& failure,
                      const std::function<std::unique_ptr<XqFile>()>& open, const std::function<void(XqFile&)>& edit) {
  fs::remove(sOutcome);
  const int iStatus = xqtest::InChild([&] {
    XqFile* f = open().release();
    g_iSteps = 0;
    g_inject = Injection{iCall, 0, failure, false, ""};
    xqport::SetIoHook(&FailAtCall);
    std::string sMessage;
    bool bMade = true;
    try {
      edit(*f);
    } catch (XqException& e) {
      bMade = false;
      sMessage = e.GetErrorMessage();
    }
    try {
      delete f;
    } catch (XqException&) {
    }
    xqport::SetIoHook(nullptr);
    std::ofstream out(sOutcome, std::ios::binary);
    out << (bMade ? 1 : 0) << ' ' << (g_inject.bFired ? 1 : 0) << ' ' << g_iSteps << '\n'
        << g_inject.sCall << '\n'
        << sMessage;
    return 0;
  });
  Outcome o;
  o.iStatus = iStatus;
  if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0 || !fs::exists(sOutcome)) {
    o.bCrashed = true;
    return o;
  }
  std::ifstream in(sOutcome, std::ios::binary);
  int iMade = 0, iFired = 0;
  in >> iMade >> iFired >> o.iSteps;
  in.ignore(1);
  std::getline(in, o.sCall);
  o.sMessage.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  o.bMade = iMade != 0;
  o.bFired = iFired != 0;
  return o;
}

// Injects a failure at the first, second, ... file call of the edit, each
// time on a fresh data set, until the edit runs past its last call; each
// kind of failure at every call, or (bInTurn, for edits of many calls) the
// calls taking the two kinds in turn. check sees every set a failure left.
void FailAtEveryFileCall(const std::string& sOutcome, const std::function<std::string()>& fresh,
                         const std::function<std::unique_ptr<XqFile>(const std::string&)>& open,
                         const std::function<void(XqFile&)>& edit,
                         const std::function<void(const std::string&, const Outcome&)>& check, bool bInTurn = false) {
  bool bPast = false;
  for (int iCall = 1; !bPast && iCall < 1000; ++iCall) {
    for (size_t k = 0; k < std::size(kFailures); ++k) {
      if (bInTurn && k != static_cast<size_t>(iCall - 1) % std::size(kFailures)) continue;
      const Failure& failure = kFailures[k];
      SCOPED_TRACE("call " + std::to_string(iCall) + ", " + failure.sName);
      const std::string sPath = fresh();
      const Outcome o = EditFailingAt(
          sOutcome, iCall, failure, [&] { return open(sPath); }, edit);
      if (o.bCrashed) {
        ADD_FAILURE() << o;
        continue;
      }
      bPast = !o.bFired;
      if (!o.bFired) {
        EXPECT_TRUE(o.bMade) << o;
      }
      check(sPath, o);
      if (bPast) break;
    }
  }
  EXPECT_TRUE(bPast);
}

// A failed edit says why: the system's reason is in its message.
void ExpectTheReason(const Outcome& o) {
  if (o.bMade || !o.bFired) return;
  EXPECT_TRUE(o.sMessage.find("Input/output error") != std::string::npos ||
              o.sMessage.find("No space left on device") != std::string::npos)
      << o;
}

// An edit of the drivers' table of ids: one or more steps of Edits(), a
// run of them under one write lock, or a logged transaction's commit.
struct InjectedEdit {
  std::string sName;
  std::vector<Edit> steps;
  bool bUnderLock = false;
  bool bLogged = false;
};

// A logged transaction that appends 90 and deletes the first record.
void LoggedCommit(const Driver& d, XqFile& f) {
  XqTransactionNew* pTransaction = f.StartTransaction(1, "append and delete");
  try {
    std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
    d.put(*r, 90);
    f.AppendRecord(pTransaction, r.get());
    XqDeleteAction remove(1);
    pTransaction->AddAction(f, remove);
    pTransaction->Commit();
  } catch (XqException&) {
    try {
      f.EndTransaction(pTransaction);
    } catch (XqException&) {
    }
    throw;
  }
  f.EndTransaction(pTransaction);
}

std::vector<InjectedEdit> InjectedEdits(const Driver& d) {
  std::vector<InjectedEdit> edits;
  std::vector<Edit> run;
  for (const Edit& e : Edits()) {
    if (!Applies(d, e)) continue;
    edits.push_back({e.sName, {e}});
    if (!e.bEmpty) run.push_back(e);
  }
  // A second append, of a key of its own.
  run.push_back({"append 91",
                 [](const Driver& d, XqFile& f) {
                   std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
                   d.put(*r, 91);
                   AddRecord(f, *r);
                 },
                 [](Ids ids) {
                   ids.push_back(91);
                   return ids;
                 },
                 false});
  edits.push_back({"run", run, true});
  if (d.bEditsByNumber) edits.push_back({"logged commit", {}, false, true});
  return edits;
}

// The ids after the first iSteps steps (all when negative).
Ids IdsAfter(const Driver& d, const InjectedEdit& e, Ids ids, int iSteps = -1) {
  if (e.bLogged) {
    if (iSteps == 0) return ids;
    ids.push_back(90);
    ids.erase(ids.begin());
    return ids;
  }
  for (size_t i = 0; i < e.steps.size() && (iSteps < 0 || static_cast<int>(i) < iSteps); ++i)
    ids = Expected(d, e.steps[i], ids);
  return ids;
}

void RunInjected(const Driver& d, const InjectedEdit& e, XqFile& f) {
  if (e.bLogged) {
    LoggedCommit(d, f);
    ++g_iSteps;
    return;
  }
  if (e.bUnderLock) f.Lock(XqFile::kLockWrite);
  for (const Edit& step : e.steps) {
    step.run(d, f);
    ++g_iSteps;
  }
  if (e.bUnderLock) f.Unlock(XqFile::kLockWrite);
}

std::string TestName(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// Cases that fail for faults being mended elsewhere: driver, edit, why.
struct Known {
  const char* sDriver;
  const char* sEdit;
  const char* sWhy;
};
const char* KnownFailure(const std::vector<Known>& known, const std::string& sDriver, const std::string& sEdit) {
  for (const Known& k : known)
    if (sDriver == k.sDriver && (std::string(k.sEdit).empty() || sEdit == k.sEdit)) return k.sWhy;
  return nullptr;
}

using DriverAndEdit = std::pair<std::string, std::string>;

std::vector<DriverAndEdit> DriversAndEdits() {
  std::vector<DriverAndEdit> rows;
  for (const Driver& d : Drivers())
    for (const InjectedEdit& e : InjectedEdits(d)) rows.emplace_back(d.sName, e.sName);
  return rows;
}

std::vector<DriverAndEdit> BlobDriversAndEdits() {
  std::vector<DriverAndEdit> rows;
  for (const BlobDriver& d : BlobDrivers())
    for (const BlobEdit& e : BlobEdits())
      if (Applies(d, e)) rows.emplace_back(d.sName, e.sName);
  return rows;
}

std::string RowName(const ::testing::TestParamInfo<DriverAndEdit>& info) {
  return TestName(info.param.first + "_" + info.param.second);
}

class InjectedFailureTest : public EditDisciplineTest, public ::testing::WithParamInterface<DriverAndEdit> {
 protected:
  const Driver& TheDriver() {
    for (const Driver& d : m_drivers)
      if (GetParam().first == d.sName) return d;
    throw std::logic_error("no driver " + GetParam().first);
  }
  InjectedEdit TheEdit(const Driver& d) {
    for (const InjectedEdit& e : InjectedEdits(d))
      if (GetParam().second == e.sName) return e;
    throw std::logic_error("no edit " + GetParam().second);
  }
  const BlobDriver& TheBlobDriver() {
    for (const BlobDriver& d : m_blobDrivers)
      if (GetParam().first == d.sName) return d;
    throw std::logic_error("no driver " + GetParam().first);
  }
  const BlobEdit& TheBlobEdit() {
    for (const BlobEdit& e : m_blobEdits)
      if (GetParam().second == e.sName) return e;
    throw std::logic_error("no edit " + GetParam().second);
  }
  // A data set of two records with a blob each, opened and closed once.
  std::string FreshBlobs(const BlobDriver& d) {
    const std::string sDir = m_tmp.Path(std::string("blobs") + std::to_string(++m_iSet));
    fs::create_directories(sDir);
    const std::string sPath = d.make(sDir + "/t");
    std::unique_ptr<XqFile> f = d.open(sPath, 3);
    AddRecord(*f, *BlobRecord(*f, d, 1, BlobText("one")));
    AddRecord(*f, *BlobRecord(*f, d, 2, BlobText("two")));
    return sPath;
  }
  // A data set of the ids 1..3, opened and closed once, so that what an open
  // makes beside it is there before.
  std::string FreshOpened(const Driver& d) {
    const std::string sPath = Fresh(d, 3);
    d.open(sPath, 3).reset();
    return sPath;
  }
  std::string OutcomeFile() { return m_tmp.Path("outcome"); }

  std::vector<Driver> m_drivers = Drivers();
  std::vector<BlobDriver> m_blobDrivers = BlobDrivers();
  std::vector<BlobEdit> m_blobEdits = BlobEdits();
};

// A failure injected at every file call of every edit: the edit is refused
// with a message that says why and leaves the old files byte for byte (once
// the next open has put back what the failure left), or it is made and
// leaves the new ones; never a crash, never an edit made with data missing,
// never a set that no longer opens.
TEST_P(InjectedFailureTest, AFailureAtEveryFileCallLeavesTheOldFilesOrTheNew) {
  const Driver& d = TheDriver();
  const InjectedEdit e = TheEdit(d);
  if (const char* sWhy = KnownFailure(
          {{"fixed-width", "logged commit",
            "a failed write of the log's record after the edits became durable is undone by the inverse actions, "
            "which write a record as the driver lays it out (left-justified), not the bytes the file held"}},
          d.sName, e.sName))
    GTEST_SKIP() << sWhy;
  const Ids before = OneToN(3);
  const Ids after = IdsAfter(d, e, before);
  Snapshot oldFiles, newFiles;
  {
    const std::string sPath = FreshOpened(d);
    oldFiles = SnapshotOf(sPath);
    RunInjected(d, e, *d.open(sPath, 3));
    d.open(sPath, 3).reset();
    ASSERT_EQ(Read(d, sPath), after);
    newFiles = SnapshotOf(sPath);
  }
  FailAtEveryFileCall(
      OutcomeFile(), [&] { return FreshOpened(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
      [&](XqFile& f) { RunInjected(d, e, f); },
      [&](const std::string& sPath, const Outcome& o) {
        ExpectTheReason(o);
        Case([&] {
          d.open(sPath, 3).reset();  // puts back what the failure left
          const Ids now = Read(d, sPath);
          const Snapshot files = SnapshotOf(sPath);
          if (o.bMade) {
            EXPECT_EQ(now, after) << o;
            EXPECT_TRUE(files == newFiles) << o << "; " << Differences(newFiles, files);
            return;
          }
          if (o.iSteps == 0) {
            EXPECT_EQ(now, before) << o;
            EXPECT_TRUE(files == oldFiles) << o << "; " << Differences(oldFiles, files);
            return;
          }
          // A run refused part-way keeps the steps that returned, or some
          // of them, in order, or none.
          bool bPrefix = false;
          for (int i = 0; i <= o.iSteps; ++i) bPrefix = bPrefix || now == IdsAfter(d, e, before, i);
          EXPECT_TRUE(bPrefix) << o << "; " << ::testing::PrintToString(now);
        });
      });
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, InjectedFailureTest, ::testing::ValuesIn(DriversAndEdits()), RowName);

class InjectedBlobFailureTest : public InjectedFailureTest {};

TEST_P(InjectedBlobFailureTest, AFailureAtEveryFileCallOfABlobEditLeavesTheOldFilesOrTheNew) {
  const BlobDriver& d = TheBlobDriver();
  const BlobEdit& e = TheBlobEdit();
  // The records after each number of steps, and the files before and after.
  std::vector<std::vector<BlobRow>> states;
  Snapshot oldFiles, newFiles;
  for (int i = 0; i <= static_cast<int>(e.steps.size()); ++i) {
    const std::string sPath = FreshBlobs(d);
    if (i == 0) oldFiles = SnapshotOf(sPath);
    e.Run(d, *d.open(sPath, 3), i);
    d.open(sPath, 3).reset();
    states.push_back(BlobRows(d, sPath));
    if (i == static_cast<int>(e.steps.size())) newFiles = SnapshotOf(sPath);
  }
  ASSERT_NE(states.front(), states.back());
  FailAtEveryFileCall(
      OutcomeFile(), [&] { return FreshBlobs(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
      [&](XqFile& f) { e.Run(d, f); },
      [&](const std::string& sPath, const Outcome& o) {
        ExpectTheReason(o);
        Case([&] {
          d.open(sPath, 3).reset();  // puts back what the failure left
          std::unique_ptr<XqFile> f = d.open(sPath, 1);
          const std::vector<BlobRow> now = BlobRows(d, *f);
          ExpectStoreAgrees(d, *f);
          f.reset();
          const Snapshot files = SnapshotOf(sPath);
          if (o.bMade) {
            EXPECT_EQ(now, states.back()) << o;
            EXPECT_TRUE(files == newFiles) << o << "; " << Differences(newFiles, files);
            return;
          }
          if (o.iSteps == 0) {
            EXPECT_EQ(now, states.front()) << o;
            EXPECT_TRUE(OldFilesAfterARefusedBlobEdit(oldFiles, files)) << o << "; " << Differences(oldFiles, files);
            return;
          }
          bool bPrefix = false;
          for (int i = 0; i <= o.iSteps; ++i) bPrefix = bPrefix || now == states[static_cast<size_t>(i)];
          EXPECT_TRUE(bPrefix) << o << "; " << ::testing::PrintToString(now);
        });
      },
      true);
}

INSTANTIATE_TEST_SUITE_P(EveryBlobDriver, InjectedBlobFailureTest, ::testing::ValuesIn(BlobDriversAndEdits()), RowName);

// ---- An object holding only its read lock ----

std::vector<DriverAndEdit> DriversAndPlainEdits() {
  std::vector<DriverAndEdit> rows;
  for (const Driver& d : Drivers())
    for (const Edit& e : Edits())
      if (Applies(d, e)) rows.emplace_back(d.sName, e.sName);
  return rows;
}

class ReadLockOnlyTest : public InjectedFailureTest {};

// An object that holds only its read lock asks to write: refused with the
// guard's message, the files untouched; once it lets the lock go, it edits.
TEST_P(ReadLockOnlyTest, AnObjectHoldingOnlyItsReadLockMayNotWrite) {
  const Driver& d = TheDriver();
  const Edit* pEdit = nullptr;
  const std::vector<Edit> edits = Edits();
  for (const Edit& e : edits)
    if (GetParam().second == e.sName) pEdit = &e;
  ASSERT_NE(pEdit, nullptr);
  Case([&] {
    const std::string sPath = FreshOpened(d);
    const Snapshot oldFiles = SnapshotOf(sPath);
    std::unique_ptr<XqFile> f = d.open(sPath, 3);
    f->Lock(XqFile::kLockRead);
    const std::string sMessage = MessageOf([&] { pEdit->run(d, *f); });
    EXPECT_NE(sMessage.find("is under a shared lock; no writes are allowed"), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find("\"" + sPath + "\""), std::string::npos) << sMessage;
    const Snapshot files = SnapshotOf(sPath);
    EXPECT_TRUE(files == oldFiles) << Differences(oldFiles, files);
    f->Unlock(XqFile::kLockRead);
    EXPECT_EQ(Read(d, sPath), OneToN(3));
    f->Refresh();
    pEdit->run(d, *f);
    f.reset();
    EXPECT_EQ(Read(d, sPath), Expected(d, *pEdit, OneToN(3)));
  });
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, ReadLockOnlyTest, ::testing::ValuesIn(DriversAndPlainEdits()), RowName);

// ---- A recovery killed at every file call ----

// The first call at which a child killed in the edit leaves a journal (or
// a logged commit's inverse file) beside files it already changed (0 when
// none does), on sets made by fresh.
int FirstKillLeavingAJournal(const std::function<std::string()>& fresh,
                             const std::function<std::unique_ptr<XqFile>(const std::string&)>& open,
                             const std::function<void(XqFile&)>& edit) {
  for (int iCall = 1; iCall < 400; ++iCall) {
    const std::string sPath = fresh();
    const Snapshot before = SnapshotOf(sPath);
    const int iStatus = xqtest::InChild([&] {
      std::unique_ptr<XqFile> f = open(sPath);
      xqtest::KillAtFileCall(iCall);
      edit(*f);
      return 0;
    });
    if (xqtest::EndOf(iStatus) != xqtest::ChildEnd::kKilled) return 0;
    const Snapshot now = SnapshotOf(sPath);
    bool bJournal = false, bChanged = false;
    for (const auto& [sName, sBytes] : now) {
      if (sName.find("journal") != std::string::npos || sName.rfind("Yv_", 0) == 0) {
        bJournal = true;
        continue;
      }
      const auto it = before.find(sName);
      bChanged = bChanged || it == before.end() || it->second != sBytes;
    }
    if (bJournal && bChanged) return iCall;
  }
  return 0;
}

// The edit killed at iKill; then the open that recovers killed at each of
// its calls; then the next open gives the old files exactly.
void KillTheRecoveryAtEveryFileCall(const std::function<std::string()>& fresh,
                                    const std::function<std::unique_ptr<XqFile>(const std::string&)>& open,
                                    const std::function<void(XqFile&)>& edit,
                                    const std::function<void(const std::string&)>& checkOld) {
  const int iKill = FirstKillLeavingAJournal(fresh, open, edit);
  ASSERT_NE(iKill, 0) << "no kill leaves a journal beside changed files";
  bool bFinished = false;
  for (int iCall = 1; !bFinished && iCall < 400; ++iCall) {
    SCOPED_TRACE("recovery killed at call " + std::to_string(iCall));
    const std::string sPath = fresh();
    const Snapshot oldFiles = SnapshotOf(sPath);
    int iStatus = xqtest::InChild([&] {
      std::unique_ptr<XqFile> f = open(sPath);
      xqtest::KillAtFileCall(iKill);
      edit(*f);
      return 0;
    });
    ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kKilled);
    iStatus = xqtest::InChild([&] {
      xqtest::KillAtFileCall(iCall);
      open(sPath).reset();
      xqtest::StopKilling();
      return 0;
    });
    const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
    EXPECT_NE(end, xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
    bFinished = end != xqtest::ChildEnd::kKilled;
    Case([&] {
      open(sPath).reset();
      const Snapshot files = SnapshotOf(sPath);
      EXPECT_TRUE(files == oldFiles) << Differences(oldFiles, files);
      checkOld(sPath);
    });
  }
  EXPECT_TRUE(bFinished);
}

class KilledRecoveryTest : public InjectedFailureTest {};

TEST_P(KilledRecoveryTest, ARecoveryKilledAtEveryFileCallLeavesTheOldFiles) {
  const Driver& d = TheDriver();
  const InjectedEdit e = TheEdit(d);
  KillTheRecoveryAtEveryFileCall(
      [&] { return FreshOpened(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
      [&](XqFile& f) { RunInjected(d, e, f); },
      [&](const std::string& sPath) { EXPECT_EQ(Read(d, sPath), OneToN(3)); });
}

std::vector<DriverAndEdit> DriversAndJournaledEdits() {
  std::vector<DriverAndEdit> rows;
  for (const Driver& d : Drivers()) {
    rows.emplace_back(d.sName, d.bEditsByNumber ? "delete" : "append");
    rows.emplace_back(d.sName, "run");
    if (d.bEditsByNumber) rows.emplace_back(d.sName, "logged commit");
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, KilledRecoveryTest, ::testing::ValuesIn(DriversAndJournaledEdits()), RowName);

class KilledBlobRecoveryTest : public InjectedFailureTest {};

TEST_P(KilledBlobRecoveryTest, ARecoveryKilledAtEveryFileCallLeavesTheOldFilesAndBlobs) {
  const BlobDriver& d = TheBlobDriver();
  const BlobEdit& e = TheBlobEdit();
  std::vector<BlobRow> before;
  {
    const std::string sPath = FreshBlobs(d);
    before = BlobRows(d, sPath);
  }
  KillTheRecoveryAtEveryFileCall(
      [&] { return FreshBlobs(d); }, [&](const std::string& sPath) { return d.open(sPath, 3); },
      [&](XqFile& f) { e.Run(d, f); },
      [&](const std::string& sPath) {
        std::unique_ptr<XqFile> f = d.open(sPath, 1);
        EXPECT_EQ(BlobRows(d, *f), before);
        ExpectStoreAgrees(d, *f);
      });
}

std::vector<DriverAndEdit> BlobDriversAndJournaledEdits() {
  std::vector<DriverAndEdit> rows;
  for (const BlobDriver& d : BlobDrivers()) rows.emplace_back(d.sName, "an add with a blob");
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryBlobDriver, KilledBlobRecoveryTest, ::testing::ValuesIn(BlobDriversAndJournaledEdits()),
                         RowName);

}  // namespace
