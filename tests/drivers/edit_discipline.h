// The table of drivers that edit in place and what every case of the
// edit-discipline suite shares: a driver's data set of ids, its edits, the
// blob drivers, kills and failures injected at every file call, snapshots of
// a data set's folder. The cases live in edit_discipline*_test.cpp.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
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
#include "xqcsvnotes.h"
#include "gzipfile.h"
#include "padfile.h"
#include "xqclusteredtable.h"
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

namespace editdiscipline {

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
inline void ChangeByteInPlace(const std::string& sPath, size_t ulAt, char c) {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::fstream f(sPath, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(ulAt));
  f.put(c);
}

inline void CutBytes(const std::string& sPath, size_t ulAt, size_t ulCount) {
  std::string s = xqtest::ReadFile(sPath);
  s.erase(ulAt, ulCount);
  xqtest::WriteFile(sPath, s);
}

inline XqField* Field(const char* sName, char cType, int16_t sLength) {
  auto* p = new XqField();
  p->SetName(sName);
  p->SetType(cType);
  p->SetLength(sLength);
  return p;
}

inline std::string Padded(int32_t id, size_t n) {
  std::string s = std::to_string(id);
  return std::string(n - s.size(), ' ') + s;
}

inline std::vector<Driver> Drivers() {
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
         xqtest::CreateKeyTextClustered(sPath, 40);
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

inline std::vector<BlobDriver> BlobDrivers() {
  return {
      {"comma-separated",
       [](const std::string& sBase) {
         xqtest::WriteFile(sBase + ".csv", "");
         return sBase + ".csv";
       },
       [](const std::string& sPath, int32_t lFlags) -> std::unique_ptr<XqFile> {
         return xqtest::OpenIdsAndNotes(sPath, lFlags);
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
inline std::string BlobText(const std::string& sWhose) { return "the blob of " + sWhose + std::string(200, '.') + '\0' + sWhose; }

inline std::unique_ptr<XqFileRecord> BlobRecord(XqFile& f, const BlobDriver& d, int32_t id, const std::string& sBlob) {
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  r->Clear();
  r->PutLong(0, id);
  r->PutBLOB(d.usBlobField, XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
  return r;
}

inline void AddRecord(XqFile& f, XqFileRecord& r) {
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
inline std::ostream& operator<<(std::ostream& out, const BlobRow& r) {
  return out << "(" << r.id << ", BLOB " << r.lBlob << ", " << r.sBlob.substr(0, 16) << ")";
}
inline std::vector<BlobRow> BlobRows(const BlobDriver& d, XqFile& f) {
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
inline std::vector<BlobRow> BlobRows(const BlobDriver& d, const std::string& sPath) {
  std::unique_ptr<XqFile> f = d.open(sPath, 1);
  return BlobRows(d, *f);
}

// The ids of an open table's records, in record order.
inline Ids IdsIn(const Driver& d, XqFile& f) {
  Ids ids;
  std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
  for (uint32_t n = 1; n <= f.GetNumRecords(); ++n) {
    f.GotoRecord(n, r.get());
    ids.push_back(d.get(*r));
  }
  return ids;
}

inline Ids Read(const Driver& d, const std::string& sPath) { return IdsIn(d, *d.open(sPath, 1)); }

// The edits every case makes, by name; each answers nothing and throws
// what the driver throws.
struct Edit {
  const char* sName;
  std::function<void(const Driver&, XqFile&)> run;
  std::function<Ids(Ids)> after;  // the ids the edit leaves
  bool bByNumber;
  bool bEmpty = false;
};

inline std::vector<Edit> Edits() {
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
inline void Case(const std::function<void()>& body) {
  try {
    body();
  } catch (XqException& e) {
    ADD_FAILURE() << "unexpected failure: " << e.GetErrorMessage();
  }
}

// Runs an edit in a child killed at its first, second, ... file call (after
// the open), each time on a fresh file, until a run ends whole; check sees
// every file a kill left, and whether that run ended whole.
inline void KillAtEveryFileCall(const std::function<std::string()>& fresh,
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

inline bool Applies(const Driver& d, const Edit& e) { return (!e.bByNumber || d.bEditsByNumber) && (!e.bEmpty || d.bEmpty); }

inline Ids OneToN(int n) {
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
inline Ids Expected(const Driver& d, const Edit& e, const Ids& before) {
  if (std::string(e.sName) == "modify" && std::string(d.sName) == "clustered") return before;
  return e.after(before);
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
inline ReadDuringEdit g_during;

inline bool ReadAtFirstCallOnData(xqport::IoCall call, int iFile, const char* sPath) {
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

// A child killed part-way through a modify (delete for the appending
// driver: an append) leaves its journal, which is then damaged or finds a
// file made anew under the name.
inline std::string LeaveAJournal(const Driver& d, const std::string& sPath) {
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

// The records and the blob store agree: every blob a record names is in
// use, with as many references as records name it, and no other blob is
// (with bZeroStays, one no record names may stay in use counted 0, for the
// store's next publish to free: a blob saved over or deleted).
inline void ExpectStoreAgrees(const BlobDriver& d, XqFile& f, bool bZeroStays = false) {
  std::map<int32_t, int32_t> named;
  for (const BlobRow& row : BlobRows(d, f))
    if (row.lBlob > 0) ++named[row.lBlob];
  XqBlobFile& store = *f.GetBlobFile();
  for (int32_t lId = 1; lId <= store.GetNumberOfDescriptors(); ++lId) {
    const auto it = named.find(lId);
    if (it == named.end()) {
      if (bZeroStays && store.IsInUse(lId)) {
        EXPECT_EQ(store.GetDescriptor(lId).GetReferenceCount(), 0) << "BLOB " << lId << " is counted without its record";
        continue;
      }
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
inline int g_iSteps = 0;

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

inline std::vector<BlobEdit> BlobEdits() {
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
inline bool Applies(const BlobDriver& d, const BlobEdit& e) { return !e.bEmpty || std::string(d.sName) == "fixed-width"; }

inline bool g_bMakeTarget = false;
inline std::string g_sTarget;
// Makes the rename's target just before the first rename call, as another
// program would between the check and the move.
inline bool MakeTargetAtRename(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kRename && g_bMakeTarget) {
    g_bMakeTarget = false;
    xqtest::WriteFile(g_sTarget, "another program's file");
  }
  return true;
}

// The pause of a child at the end of its batch: at the call that removes or
// renames the data file's rollback journal, it tells the parent and waits.
inline bool PauseAtJournalEnd(xqport::IoCall call, int, const char* sPath) {
  if (xqtest::PausingChild::HasPaused() || (call != xqport::IoCall::kRemove && call != xqport::IoCall::kRename) ||
      sPath == nullptr)
    return true;
  const std::string sName = fs::path(sPath).filename().string();
  const std::string sEnd = "-journal";
  if (sName.size() < sEnd.size() || sName.compare(sName.size() - sEnd.size(), sEnd.size(), sEnd) != 0) return true;
  xqtest::PausingChild::PauseHere();
  return true;
}

// ---- Another process at every file call ----

// Where a child doing the operation pauses: at its iAt-th call that changes
// a file (opening one for writing does not count), until the parent lets it
// go on; it is then killed there when the file sKill exists.
struct PausePoint {
  int iAt = 0;
  int iCalls = 0;
  std::string sKill;
};
inline PausePoint g_pause;

inline bool PauseAtCall(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kOpenForWriting || ++g_pause.iCalls != g_pause.iAt) return true;
  xqtest::PausingChild::PauseHere();
  if (fs::exists(g_pause.sKill)) kill(getpid(), SIGKILL);
  return true;
}

// An object that may refuse at its close (a stale one) goes quietly.
inline void Dispose(std::unique_ptr<XqFile>& f) {
  XqFile* p = f.release();
  try {
    delete p;
  } catch (XqException&) {
  }
}

// ---- Failures injected at every file call ----

// The files of a data set's folder by name, with their bytes. The
// transaction log is left out: it notes a commit that failed as well as one
// that was made.
using Snapshot = std::map<std::string, std::string>;
inline Snapshot SnapshotOf(const std::string& sDataFile) {
  Snapshot files;
  for (const auto& entry : fs::directory_iterator(fs::path(sDataFile).parent_path())) {
    const std::string sName = entry.path().filename().string();
    if (entry.path().extension() == ".xlg") continue;
    files[sName] = xqtest::ReadFile(entry.path());
  }
  return files;
}
// The names that differ between two snapshots, for a failure's message.
inline std::string Differences(const Snapshot& a, const Snapshot& b) {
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
inline bool OldFilesAfterARefusedBlobEdit(const Snapshot& before, const Snapshot& now) {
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
inline Injection g_inject;

inline const char* CallName(xqport::IoCall call) {
  switch (call) {
    case xqport::IoCall::kOpenForWriting: return "open for writing";
    case xqport::IoCall::kCreate: return "create";
    case xqport::IoCall::kWrite: return "write";
    case xqport::IoCall::kSetLength: return "set length";
    case xqport::IoCall::kSync: return "sync";
    case xqport::IoCall::kSetTimes: return "set times";
    case xqport::IoCall::kRename: return "rename";
    case xqport::IoCall::kRemove: return "remove";
    case xqport::IoCall::kUnlock: return "unlock";
    case xqport::IoCall::kRead: return "read";
  }
  return "?";
}

// Every call that changes a file counts, opening one for writing included.
inline bool FailAtCall(xqport::IoCall call, int iFile, const char* sPath) {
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
inline std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.bCrashed) return out << "crashed, wait status " << o.iStatus;
  out << (o.bMade ? "made" : "refused");
  if (o.bFired) out << " with the " << o.sCall << " failed";
  if (!o.bMade) out << " after " << o.iSteps << " steps: " << o.sMessage;
  return out;
}

// Runs the edit in a child, opened before the failure is set: call number
// iCall fails as failure says. The object goes after the edit as a
// program's would, by its owner's reset: a destructor that threw would end
// the child, and the case reports it crashed.
// hook, when given, stands in for FailAtCall (and calls it for the calls
// it counts); with bUnlocks it sees the unlocks of byte ranges too.
inline Outcome EditFailingAt(const std::string& sOutcome, int iCall, const Failure& failure,
                      const std::function<std::unique_ptr<XqFile>()>& open, const std::function<void(XqFile&)>& edit,
                      xqport::IoHook hook = &FailAtCall, bool bUnlocks = false) {
  fs::remove(sOutcome);
  const int iStatus = xqtest::InChild([&] {
    std::unique_ptr<XqFile> f = open();
    g_iSteps = 0;
    g_inject = Injection{iCall, 0, failure, false, ""};
    xqport::SetIoHook(hook, bUnlocks);
    std::string sMessage;
    bool bMade = true;
    try {
      edit(*f);
    } catch (XqException& e) {
      bMade = false;
      sMessage = e.GetErrorMessage();
    }
    f.reset();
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
// hook and bUnlocks as EditFailingAt's.
inline void FailAtEveryFileCall(const std::string& sOutcome, const std::function<std::string()>& fresh,
                         const std::function<std::unique_ptr<XqFile>(const std::string&)>& open,
                         const std::function<void(XqFile&)>& edit,
                         const std::function<void(const std::string&, const Outcome&)>& check, bool bInTurn = false,
                         xqport::IoHook hook = &FailAtCall, bool bUnlocks = false) {
  bool bPast = false;
  for (int iCall = 1; !bPast && iCall < 1000; ++iCall) {
    for (size_t k = 0; k < std::size(kFailures); ++k) {
      if (bInTurn && k != static_cast<size_t>(iCall - 1) % std::size(kFailures)) continue;
      const Failure& failure = kFailures[k];
      SCOPED_TRACE("call " + std::to_string(iCall) + ", " + failure.sName);
      const std::string sPath = fresh();
      const Outcome o = EditFailingAt(
          sOutcome, iCall, failure, [&] { return open(sPath); }, edit, hook, bUnlocks);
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

// A refusal names a file: a path inside the folder sFolder is in its message.
inline bool NamesAFileIn(const std::string& sMessage, const std::string& sFolder) {
  return sMessage.find((fs::path(sFolder) / "").string()) != std::string::npos;
}

// A failed edit says why, and of which file: the system's reason is in its
// message with the name of a file of the test's folders (the parent of the
// folder of sPath, a data file of the edit's).
inline void ExpectTheReason(const Outcome& o, const std::string& sPath) {
  if (o.bMade || !o.bFired) return;
  EXPECT_TRUE(o.sMessage.find("Input/output error") != std::string::npos ||
              o.sMessage.find("No space left on device") != std::string::npos)
      << o;
  EXPECT_TRUE(NamesAFileIn(o.sMessage, fs::path(sPath).parent_path().parent_path().string())) << o;
}

// An edit of the drivers' table of ids: one or more steps of Edits(), a
// run of them under one write lock, or a logged transaction's commit.
struct InjectedEdit {
  std::string sName;
  std::vector<Edit> steps;
  bool bUnderLock = false;
  bool bLogged = false;
};

// A logged transaction of the actions add puts in, committed and ended
// (ended too when refused: the refusal is the commit's); ulNumber is its
// number in the log.
inline void CommitLogged(XqFile& f, const char* sDescription, const std::function<void(XqTransactionNew&)>& add,
                         uint32_t ulNumber = 1) {
  XqTransactionNew* pTransaction = f.StartTransaction(ulNumber, sDescription);
  try {
    add(*pTransaction);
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

// A logged transaction that appends 90 and deletes the first record.
inline void LoggedCommit(const Driver& d, XqFile& f) {
  CommitLogged(f, "append and delete", [&](XqTransactionNew& t) {
    std::unique_ptr<XqFileRecord> r(f.GetNewRecord());
    d.put(*r, 90);
    f.AppendRecord(&t, r.get());
    XqDeleteAction remove(1);
    t.AddAction(f, remove);
  });
}

inline std::vector<InjectedEdit> InjectedEdits(const Driver& d) {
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
inline Ids IdsAfter(const Driver& d, const InjectedEdit& e, Ids ids, int iSteps = -1) {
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

inline void RunInjected(const Driver& d, const InjectedEdit& e, XqFile& f) {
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

inline std::string TestName(std::string s) {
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
inline const char* KnownFailure(const std::vector<Known>& known, const std::string& sDriver, const std::string& sEdit) {
  for (const Known& k : known)
    if (sDriver == k.sDriver && (std::string(k.sEdit).empty() || sEdit == k.sEdit)) return k.sWhy;
  return nullptr;
}

using DriverAndEdit = std::pair<std::string, std::string>;

inline std::vector<DriverAndEdit> DriversAndEdits() {
  std::vector<DriverAndEdit> rows;
  for (const Driver& d : Drivers())
    for (const InjectedEdit& e : InjectedEdits(d)) rows.emplace_back(d.sName, e.sName);
  return rows;
}

inline std::vector<DriverAndEdit> BlobDriversAndEdits() {
  std::vector<DriverAndEdit> rows;
  for (const BlobDriver& d : BlobDrivers())
    for (const BlobEdit& e : BlobEdits())
      if (Applies(d, e)) rows.emplace_back(d.sName, e.sName);
  return rows;
}

inline std::string RowName(const ::testing::TestParamInfo<DriverAndEdit>& info) {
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
  // The row's edit with a failure injected at every file call (the calls
  // wrap lets fail, bInTurn as FailAtEveryFileCall's): refused with the
  // reason and the old files back (once the next open has put back what the
  // failure left), or made with the new files; a run's steps that returned
  // kept in order, or none of them.
  void ExpectOldOrNewAtEveryFailure(
      const std::function<std::function<void(XqFile&)>(const std::function<void(XqFile&)>&)>& wrap,
      bool bInTurn) {
    const Driver& d = TheDriver();
    const InjectedEdit e = TheEdit(d);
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
        wrap([&](XqFile& f) { RunInjected(d, e, f); }),
        [&](const std::string& sPath, const Outcome& o) {
          ExpectTheReason(o, sPath);
          Case([&] {
            d.open(sPath, 3).reset();  // puts back what the failure left
            const Ids now = Read(d, sPath);
            const Snapshot files = SnapshotOf(sPath);
            if (o.bMade) {
              EXPECT_EQ(now, after) << o;
              EXPECT_TRUE(files == newFiles) << o << "; " << Differences(newFiles, files);
            } else if (o.iSteps == 0) {
              EXPECT_EQ(now, before) << o;
              EXPECT_TRUE(files == oldFiles) << o << "; " << Differences(oldFiles, files);
            } else {
              bool bPrefix = false;
              for (int i = 0; i <= o.iSteps; ++i) bPrefix = bPrefix || now == IdsAfter(d, e, before, i);
              EXPECT_TRUE(bPrefix) << o << "; " << ::testing::PrintToString(now);
            }
          });
        },
        bInTurn);
  }

  std::vector<Driver> m_drivers = Drivers();
  std::vector<BlobDriver> m_blobDrivers = BlobDrivers();
  std::vector<BlobEdit> m_blobEdits = BlobEdits();
};

class InjectedBlobFailureTest : public InjectedFailureTest {};

// ---- Cases run once for each driver that holds blobs ----

class BlobDriverTest : public EditDisciplineTest, public ::testing::WithParamInterface<std::string> {
 protected:
  const BlobDriver& TheDriver() {
    for (const BlobDriver& d : m_drivers)
      if (GetParam() == d.sName) return d;
    throw std::logic_error("no driver " + GetParam());
  }
  std::vector<BlobDriver> m_drivers = BlobDrivers();
};

inline std::vector<std::string> BlobDriverNames() {
  std::vector<std::string> rows;
  for (const BlobDriver& d : BlobDrivers()) rows.push_back(d.sName);
  return rows;
}

// ---- An object holding only its read lock ----

inline std::vector<DriverAndEdit> DriversAndPlainEdits() {
  std::vector<DriverAndEdit> rows;
  for (const Driver& d : Drivers())
    for (const Edit& e : Edits())
      if (Applies(d, e)) rows.emplace_back(d.sName, e.sName);
  return rows;
}

class ReadLockOnlyTest : public InjectedFailureTest {};

// ---- A recovery killed at every file call ----

// The first call at which a child killed in the edit leaves a journal (or
// a logged commit's inverse file) beside files it already changed (0 when
// none does), on sets made by fresh.
inline int FirstKillLeavingAJournal(const std::function<std::string()>& fresh,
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
inline void KillTheRecoveryAtEveryFileCall(const std::function<std::string()>& fresh,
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

inline std::vector<DriverAndEdit> DriversAndJournaledEdits() {
  std::vector<DriverAndEdit> rows;
  for (const Driver& d : Drivers()) {
    rows.emplace_back(d.sName, d.bEditsByNumber ? "delete" : "append");
    rows.emplace_back(d.sName, "run");
    if (d.bEditsByNumber) rows.emplace_back(d.sName, "logged commit");
  }
  return rows;
}

class KilledBlobRecoveryTest : public InjectedFailureTest {};

inline std::vector<DriverAndEdit> BlobDriversAndJournaledEdits() {
  std::vector<DriverAndEdit> rows;
  for (const BlobDriver& d : BlobDrivers()) rows.emplace_back(d.sName, "an add with a blob");
  return rows;
}


}  // namespace editdiscipline
