// Appending to gzip files loses nothing: an append killed at any call that
// changes a file leaves, once reopened, the old records or the old and the
// new ones; two processes appending at once keep every record, each where
// its number says; an object whose file another process or program changed
// or replaced appends nothing until refreshed; appends under a write lock
// still held when the object goes stay; a damaged member at the end, or one
// whose header sets a reserved flag, is refused with the file's name; a blob
// field, which the driver cannot hold, is refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gzipfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqjournal.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

constexpr const char* kRefused = "has changed since its records were counted; refresh it before editing";

class GZipSafeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }

  // The structure of one 10-column Alpha field, and the data file holding
  // the lines (CR LF) compressed in one member.
  void Make(const std::vector<std::string>& lines) {
    fs::remove(m_sBase + ".xqs");
    fs::remove(m_sPath);
    vecXqFieldVector fields;
    auto* p = new XqField();
    p->SetName("a");
    p->SetType('A');
    p->SetLength(10);
    fields.push_back(p);
    GZipFile().Create(m_sBase.c_str(), fields, 0, false);
    xqtest::WriteFile(m_sPath, Compressed(lines));
  }
  static std::string Compressed(const std::vector<std::string>& lines) {
    std::string sText;
    for (const std::string& s : lines) sText += Padded(s) + "\r\n";
    return CompressedText(sText);
  }
  static std::string CompressedText(std::string sText) {
    uLongf ulSize = compressBound(static_cast<uLong>(sText.size())) + 32;
    std::string sOut(ulSize, '\0');
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(sText.data());
    z.avail_in = static_cast<uInt>(sText.size());
    z.next_out = reinterpret_cast<Bytef*>(sOut.data());
    z.avail_out = static_cast<uInt>(sOut.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    sOut.resize(z.total_out);
    deflateEnd(&z);
    return sOut;
  }
  static std::string Padded(std::string s) {
    s.resize(10, ' ');
    return s;
  }
  static std::vector<std::string> Lines(const char* sPrefix, int iCount) {
    std::vector<std::string> lines;
    for (int i = 0; i < iCount; ++i) lines.push_back(sPrefix + std::to_string(1000 + i));
    return lines;
  }
  static std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static int32_t Append(GZipFile& file, const std::string& sText) {
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    r->Clear();
    r->PutAlpha(0, sText.c_str());
    return file.DataAppend(r.get());
  }
  // Every record of the file as a fresh open reads it, trimmed.
  std::vector<std::string> Records() const {
    GZipFile file(m_sPath.c_str());
    std::vector<std::string> out;
    for (uint32_t n = 1; n <= file.GetNumRecords(); ++n) {
      file.GotoRecord(n, nullptr);
      auto& r = static_cast<TXDRec&>(*file.GetCurrentRecord());
      std::string s(r.GetLine(), r.TextLength());
      s.erase(s.find_last_not_of(' ') + 1);
      out.push_back(s);
    }
    return out;
  }
  // The content as zlib's own reader gives it.
  std::string Unzipped() const {
    gzFile p = gzopen(m_sPath.c_str(), "rb");
    std::string s;
    char buffer[4096];
    int n;
    while ((n = gzread(p, buffer, sizeof buffer)) > 0) s.append(buffer, static_cast<size_t>(n));
    int iError = Z_OK;
    gzerror(p, &iError);
    EXPECT_EQ(iError, Z_OK);
    gzclose(p);
    return s;
  }
  static std::string Text(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& line : lines) s += Padded(line) + "\r\n";
    return s;
  }

  xqtest::TempDir m_tmp{"velmora_gzip_safe_"};
  const std::string m_sBase = m_tmp.Path("z");
  const std::string m_sPath = m_sBase + ".gz";
};

TEST_F(GZipSafeTest, AnAppendKilledAtAnyFileCallLeavesTheOldRecordsOrTheNew) {
  const std::vector<std::string> old = Lines("old ", 300);
  struct Case {
    const char* sName;
    std::vector<std::string> before;  // appended before the kills are armed
    std::vector<std::string> added;
    bool bUnderLock;
  } cases[] = {
      {"the first append of an open", {}, {"new 1"}, false},
      {"an append that goes on with the object's member", {"pre 1", "pre 2"}, {"new 1"}, false},
      {"three appends under one write lock", {"pre 1"}, {"new 1", "new 2", "new 3"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::vector<std::string> before = Join(old, c.before);
    const std::vector<std::string> after = Join(before, c.added);
    bool bFinished = false;
    for (int iKillAt = 1; !bFinished; ++iKillAt) {
      SCOPED_TRACE(iKillAt);
      ASSERT_LT(iKillAt, 200);
      Make(old);
      const int iStatus = xqtest::InChild([&] {
        // Never closed: what an append returned must be on disk without it.
        auto* pFile = new GZipFile(m_sPath.c_str(), 3);
        for (const std::string& s : c.before) Append(*pFile, s);
        xqtest::KillAtFileCall(iKillAt);
        if (c.bUnderLock) pFile->Lock(XqFile::kLockWrite);
        for (const std::string& s : c.added) Append(*pFile, s);
        if (c.bUnderLock) pFile->Unlock(XqFile::kLockWrite);
        xqtest::StopKilling();
        return 0;
      });
      const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
      ASSERT_NE(end, xqtest::ChildEnd::kFailed) << "wait status " << iStatus;
      bFinished = end == xqtest::ChildEnd::kFinished;
      std::vector<std::string> now;
      ASSERT_EQ(MessageOf([&] { now = Records(); }), xqtest::kNoException);
      ASSERT_TRUE(now == before || now == after) << now.size() << " records";
      EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(m_sPath.c_str())));
      if (bFinished) {
        EXPECT_EQ(now, after);
      }
      // A whole gzip file, as zlib reads it, that takes appends again.
      EXPECT_EQ(Unzipped(), Text(now));
      GZipFile writer(m_sPath.c_str(), 3);
      EXPECT_EQ(Append(writer, "again"), static_cast<int32_t>(now.size() + 1));
    }
  }
}

TEST_F(GZipSafeTest, TwoProcessesAppendingAtOnceKeepEveryRecordWhereItsNumberSays) {
  constexpr int kEach = 60;
  struct Way {
    const char* sName;
    // Appends the text and answers its record number.
    std::function<int32_t(GZipFile&, const std::string&)> append;
  } ways[] = {
      {"under a write lock after a refresh",
       [](GZipFile& f, const std::string& s) {
         f.Lock(XqFile::kLockWrite);
         f.Refresh();
         const int32_t n = Append(f, s);
         f.Unlock(XqFile::kLockWrite);
         return n;
       }},
      {"refused after the other's append, refreshed and tried again",
       [](GZipFile& f, const std::string& s) {
         for (;;) {
           try {
             return Append(f, s);
           } catch (XqException& e) {
             if (std::string(e.GetErrorMessage()).find(kRefused) == std::string::npos) throw;
           }
           f.Refresh();
         }
       }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.sName);
    Make(Lines("old ", 5));
    const std::vector<int> statuses =
        xqtest::InChildrenTogether(2, [&](int k, const std::function<void()>& start) {
          // However busy the machine, the other's appends are waited for.
          XqLockWait::SetTimeout(-1);
          GZipFile file(m_sPath.c_str(), 3);
          start();
          std::ofstream log(m_tmp.Path("log" + std::to_string(k)));
          for (int i = 0; i < kEach; ++i) {
            const std::string s = "p" + std::to_string(k) + "-" + std::to_string(i);
            log << w.append(file, s) << ' ' << s << '\n';
          }
          file.Close();
          return 0;
        });
    for (int iStatus : statuses) ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
    const std::vector<std::string> now = Records();
    ASSERT_EQ(now.size(), 5u + 2 * kEach);
    for (int k = 0; k < 2; ++k) {
      std::ifstream log(m_tmp.Path("log" + std::to_string(k)));
      int32_t n = 0;
      std::string s;
      int iLines = 0;
      while (log >> n >> s) {
        ++iLines;
        ASSERT_GE(n, 6);
        ASSERT_LE(n, static_cast<int32_t>(now.size()));
        EXPECT_EQ(now[static_cast<size_t>(n - 1)], s);
      }
      EXPECT_EQ(iLines, kEach);
    }
    EXPECT_EQ(Unzipped(), Text(now));
  }
}

TEST_F(GZipSafeTest, AnObjectWhoseFileChangedAppendsNothingUntilRefreshed) {
  const std::vector<std::string> old = Lines("old ", 20);
  const std::string sOldLink = m_tmp.Path("old-inode.gz");
  struct Change {
    const char* sName;
    std::function<void()> change;
    std::vector<std::string> records;  // what the file holds after it
  } changes[] = {
      {"another process appended",
       [&] {
         const int iStatus = xqtest::InChild([&] {
           GZipFile other(m_sPath.c_str(), 3);
           Append(other, "other");
           return 0;
         });
         ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
       },
       Join(Join(old, {"mine 1"}), {"other"})},
      {"another program renamed a new file over it",
       [&] {
         fs::remove(sOldLink);
         fs::create_hard_link(m_sPath, sOldLink);
         xqtest::WriteFile(m_sPath + ".new", Compressed(Lines("new ", 7)));
         fs::rename(m_sPath + ".new", m_sPath);
       },
       Lines("new ", 7)},
      {"another program wrote it again in place",
       [&] { xqtest::WriteFile(m_sPath, Compressed(Lines("again ", 3))); },
       Lines("again ", 3)},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.sName);
    Make(old);
    GZipFile file(m_sPath.c_str(), 3);
    Append(file, "mine 1");  // the object's member is open at the end
    c.change();
    const std::string sChanged = xqtest::ReadFile(m_sPath);
    const std::string sOldInode = fs::exists(sOldLink) ? xqtest::ReadFile(sOldLink) : std::string();
    std::string sMessage = MessageOf([&] { Append(file, "mine 2"); });
    EXPECT_NE(sMessage.find(kRefused), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find(m_sPath), std::string::npos) << sMessage;
    // The lock sees the change too, and the refusal holds under it.
    file.Lock(XqFile::kLockWrite);
    EXPECT_NE(MessageOf([&] { Append(file, "mine 2"); }).find(kRefused), std::string::npos);
    if (fs::exists(sOldLink)) {
      // A replaced file is opened again by name, which the lock must not outlive.
      EXPECT_NE(MessageOf([&] { file.Refresh(); }).find("unlock it and refresh it again"), std::string::npos);
    }
    file.Unlock(XqFile::kLockWrite);
    if (fs::exists(sOldLink)) {
      // Nothing went to the old file, which nobody reads any more.
      EXPECT_EQ(xqtest::ReadFile(sOldLink), sOldInode);
      fs::remove(sOldLink);
    }
    EXPECT_EQ(xqtest::ReadFile(m_sPath), sChanged);
    EXPECT_EQ(Records(), c.records);
    // Counted again, the object appends to the file as it now is.
    file.Refresh();
    EXPECT_EQ(file.GetNumRecords(), c.records.size());
    EXPECT_EQ(Append(file, "mine 2"), static_cast<int32_t>(c.records.size() + 1));
    EXPECT_EQ(Append(file, "mine 3"), static_cast<int32_t>(c.records.size() + 2));
    file.Close();
    EXPECT_EQ(Records(), Join(c.records, {"mine 2", "mine 3"}));
  }
}

// A second object of the same thread cannot wait for the first one's lock
// to go: its append is refused after a while, never hung.
// Fixed-length records whose last one lost its line end (or part of it):
// the file is reported damaged, for reading and for writing, never read as
// whole.
TEST_F(GZipSafeTest, AFileCutInsideARecordIsReportedDamaged) {
  std::string sWhole;
  for (const std::string& s : Lines("rec ", 3)) sWhole += Padded(s) + "\r\n";
  for (size_t ulCut : {sWhole.size() - 1, sWhole.size() - 2}) {
    SCOPED_TRACE(ulCut);
    Make({});
    xqtest::WriteFile(m_sPath, CompressedText(sWhole.substr(0, ulCut)));
    for (int32_t lFlags : {1, 3}) {
      const std::string sMessage = MessageOf([&] { GZipFile file(m_sPath.c_str(), lFlags); });
      EXPECT_TRUE(sMessage.find("end-of-line indicator is missing") != std::string::npos ||
                  sMessage.find("part of a line") != std::string::npos)
          << sMessage;
    }
  }
}

TEST_F(GZipSafeTest, AnAppendWhileAnotherObjectHoldsTheWriteLockIsRefusedNotHung) {
  Make(Lines("old ", 3));
  GZipFile holder(m_sPath.c_str(), 3);
  holder.Lock(XqFile::kLockWrite);
  Append(holder, "held");
  GZipFile other(m_sPath.c_str(), 3);
  const std::string sMessage = MessageOf([&] { Append(other, "other"); });
  EXPECT_NE(sMessage.find("is in use by another user; try again later"), std::string::npos) << sMessage;
  holder.Unlock(XqFile::kLockWrite);
  EXPECT_EQ(Records(), Join(Lines("old ", 3), {"held"}));
}

TEST_F(GZipSafeTest, AppendsUnderAWriteLockStillHeldAtCloseOrDestructionStay) {
  const std::vector<std::string> old = Lines("old ", 4);
  for (bool bClose : {true, false}) {
    SCOPED_TRACE(bClose ? "closed" : "destroyed");
    Make(old);
    {
      GZipFile file(m_sPath.c_str(), 3);
      file.Lock(XqFile::kLockWrite);
      file.Lock(XqFile::kLockWrite);
      Append(file, "new 1");
      Append(file, "new 2");
      if (bClose) file.Close();
    }
    EXPECT_FALSE(fs::exists(XqRollbackJournal::JournalName(m_sPath.c_str())));
    EXPECT_EQ(Records(), Join(old, {"new 1", "new 2"}));
    EXPECT_EQ(Unzipped(), Text(Records()));
  }
}

// An empty data file opened for writing gets its empty member. Where the
// structure file says a table is and its data file is missing (a copy or a
// rename stopped part-way), an open makes none: it is refused, naming it.
// With a structure the caller gives, a missing data file is made.
TEST_F(GZipSafeTest, AFileMadeByAnOpenForWritingReadsBackWithoutAppends) {
  Make({});
  fs::remove(m_sPath);
  const std::string sRefused = MessageOf([&] { GZipFile(m_sPath.c_str(), 3); });
  EXPECT_NE(sRefused.find(m_sPath), std::string::npos) << sRefused;
  EXPECT_FALSE(fs::exists(m_sPath));
  for (bool bExisted : {false, true}) {
    SCOPED_TRACE(bExisted ? "an empty file" : "no file, the structure given");
    if (bExisted) {
      xqtest::WriteFile(m_sPath, "");
      GZipFile(m_sPath.c_str(), 3).Close();
    } else {
      GZipFile(m_sPath.c_str(), 3, nullptr, (m_sBase + ".xqs").c_str()).Close();
    }
    EXPECT_EQ(GZipFile(m_sPath.c_str()).GetNumRecords(), 0u);
    EXPECT_EQ(Unzipped(), "");
    GZipFile writer(m_sPath.c_str(), 3);
    EXPECT_EQ(Append(writer, "one"), 1);
    writer.Close();
    EXPECT_EQ(Records(), std::vector<std::string>{"one"});
  }
}

TEST_F(GZipSafeTest, ADamagedMemberAtTheEndIsRefusedWithTheFileNamed) {
  const std::vector<std::string> old = Lines("old ", 3);
  const std::string sFirst = Compressed(old);
  const std::string sSecond = Compressed(Lines("more ", 40));
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  for (size_t n = 1; n < sSecond.size(); ++n)
    files.push_back({"cut after " + std::to_string(n) + " bytes", sFirst + sSecond.substr(0, n)});
  for (size_t at : {size_t{3}, size_t{12}, sSecond.size() / 2, sSecond.size() - 6, sSecond.size() - 2}) {
    std::string s = sSecond;
    s[at] = static_cast<char>(s[at] ^ 0x5A);
    files.push_back({"byte " + std::to_string(at) + " changed", sFirst + s});
  }
  Make(old);
  for (const auto& [sName, sBytes] : files) {
    SCOPED_TRACE(sName);
    for (int32_t lFlags : {1, 3}) {
      SCOPED_TRACE(lFlags);
      xqtest::WriteFile(m_sPath, sBytes);
      GZipFile file;
      const std::string sMessage = MessageOf([&] { file.Open(m_sPath.c_str(), lFlags, nullptr, nullptr, nullptr); });
      if (sMessage == xqtest::kNoException) {
        // Only a stray byte that is no member start reads as ignored junk.
        EXPECT_EQ(lFlags, 1);
        EXPECT_EQ(file.GetNumRecords(), old.size());
      } else {
        EXPECT_NE(sMessage.find(m_sPath), std::string::npos) << sMessage;
        EXPECT_FALSE(file.IsOpen());
      }
      EXPECT_EQ(xqtest::ReadFile(m_sPath), sBytes);
    }
  }
}

}  // namespace

namespace {

// A member whose header sets a reserved flag bit (5, 6 or 7) is refused as
// zlib and gzip refuse it, whether it is the file's first member or a later
// one, for reading and for appending; the file is left as it was.
TEST_F(GZipSafeTest, AMemberWithAReservedHeaderFlagIsRefused) {
  const std::string sFirst = Compressed(Lines("one ", 3));
  const std::string sSecond = Compressed(Lines("two ", 2));
  for (unsigned char cBit : {0x20, 0x40, 0x80}) {
    for (bool bLater : {false, true}) {
      SCOPED_TRACE(std::to_string(cBit) + (bLater ? " in the second member" : " in the first member"));
      std::string sBytes = sFirst + sSecond;
      sBytes[(bLater ? sFirst.size() : 0) + 3] = static_cast<char>(sBytes[(bLater ? sFirst.size() : 0) + 3] | cBit);
      Make({});
      xqtest::WriteFile(m_sPath, sBytes);
      for (int32_t lFlags : {1, 3}) {
        EXPECT_EQ(MessageOf([&] { GZipFile file(m_sPath.c_str(), lFlags); }),
                  "The gzip file \"" + m_sPath + "\" is damaged: unknown header flags set")
            << lFlags;
      }
      EXPECT_EQ(xqtest::ReadFile(m_sPath), sBytes);
    }
  }
  // The same members with sound headers read whole.
  Make({});
  xqtest::WriteFile(m_sPath, sFirst + sSecond);
  EXPECT_EQ(Records(), Join(Lines("one ", 3), Lines("two ", 2)));
}

// The driver keeps no blob store: a blob field is refused when a structure
// declares it, for a new table and for one opened, and nothing is made.
TEST_F(GZipSafeTest, ABlobFieldIsRefused) {
  auto blobFields = [] {
    vecXqFieldVector fields;
    fields.push_back(new XqField("a", 0, 'A', 10, 0, 0));
    auto* p = new XqField("note", 1, 'B', 8, 0, 0);
    p->SetByteOffset(10);
    fields.push_back(p);
    return fields;
  };
  const std::string sNew = m_tmp.Path("b");
  {
    vecXqFieldVector fields = blobFields();
    EXPECT_EQ(MessageOf([&] { GZipFile().Create(sNew.c_str(), fields, 0, false); }),
              "Field \"note\" of \"" + sNew + ".gz\" is a blob field; a gzip file can hold no blobs");
  }
  EXPECT_TRUE(fs::is_empty(m_tmp.path()));
  // A structure written by another driver's hand names a blob field.
  Make(Lines("old ", 2));
  {
    vecXqFieldVector fields = blobFields();
    GZipFile writer;
    XqIniFile structure;
    writer.PackFields(fields);
    writer.WriteStructure(&structure, &fields);
    for (int32_t lFlags : {1, 3}) {
      GZipFile file;
      EXPECT_EQ(MessageOf([&] { file.Open(m_sPath.c_str(), lFlags, nullptr, nullptr, &structure); }),
                "Field \"note\" of \"" + m_sPath + "\" is a blob field; a gzip file can hold no blobs");
    }
  }
  EXPECT_FALSE(fs::exists(m_sBase + ".xqb"));
  EXPECT_EQ(Records(), Lines("old ", 2));
  // Not among the types the driver offers.
  XqVector<const XqFieldType*> types;
  GZipFileType::GetStaticInstance().GetSupportedFieldTypes(types);
  for (const XqFieldType* p : types) EXPECT_NE(p, XqFieldType::Find('B'));
}

}  // namespace
