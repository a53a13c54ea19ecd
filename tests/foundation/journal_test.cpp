// The rollback journal: a journal left by a killed edit restores the file at
// the next recovery, also beside a copy of the files and when an earlier
// version wrote it; an edit killed while its journal is written leaves no
// journal; one that cannot be read whole or applied is kept and every open
// refused, naming the files; a rollback in process puts the bytes back.
// And the atomic replace forces the new file to disk before the rename.
#include <gtest/gtest.h>
#include <zlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "port/xqport.h"
#include "xqio.h"
#include "xqjournal.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

constexpr const char* kOld = "0123456789abcdefghij";

class JournalTest : public ::testing::Test {
 protected:
  // A child begins an edit, overwrites and shortens the file, and dies
  // without finishing: the journal stays behind.
  void LeaveAKilledEdit() {
    xqtest::WriteFile(m_sData, kOld);
    const pid_t pid = fork();
    if (pid == 0) {
      XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      auto* pJournal = new XqRollbackJournal(io, {{5, 15}});
      io.WriteTo(5, "XXXXX", 5);
      io.Truncate(5);
      io.Flush();
      (void)pJournal;
      _exit(0);  // no destructor, no commit: as a kill
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    ASSERT_TRUE(WIFEXITED(iStatus));
    ASSERT_EQ(xqtest::ReadFile(m_sData), "01234XXXXXabcde");
    ASSERT_TRUE(fs::exists(m_sJournal));
  }

  xqtest::TempDir m_tmp{"velmora_journal_"};
  const std::string m_sData = m_tmp.Path("data.txt");
  const std::string m_sJournal = XqRollbackJournal::JournalName(m_sData.c_str());
};

bool g_bRefuseWrites = false;
bool RefuseOpeningForWriting(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kOpenForWriting && g_bRefuseWrites) {
    errno = EACCES;
    return false;
  }
  return true;
}

TEST_F(JournalTest, ALeftoverJournalRestoresTheFile) {
  EXPECT_EQ(m_sJournal, m_sData + "-journal");
  LeaveAKilledEdit();
  // Another process may not write: the file is refused, the journal kept.
  g_bRefuseWrites = true;
  xqport::SetIoHook(&RefuseOpeningForWriting);
  const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
  xqport::SetIoHook(nullptr);
  EXPECT_NE(sMessage.find("\"" + m_sData + "\" was left half-edited and must not be read"), std::string::npos)
      << sMessage;
  EXPECT_NE(sMessage.find("Permission denied"), std::string::npos);
  EXPECT_TRUE(fs::exists(m_sJournal));
  // Starting another edit over the leftover is refused.
  {
    XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    EXPECT_NE(MessageOf([&] { XqRollbackJournal journal(io, {}); }).find("left by an unfinished edit"),
              std::string::npos);
  }
  EXPECT_TRUE(XqRollbackJournal::Recover(m_sData.c_str()));
  EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
  EXPECT_FALSE(fs::exists(m_sJournal));
  EXPECT_FALSE(XqRollbackJournal::Recover(m_sData.c_str()));
}

// An edit killed at any file call while its journal is written: the file
// was not touched, no journal is under the name, the next open goes ahead
// and nothing of the journal is left beside the file.
TEST_F(JournalTest, AnEditKilledWhileItsJournalIsWrittenLeavesNoJournal) {
  const std::string sStore = m_tmp.Path("data.xqb");
  for (const bool bSession : {false, true}) {
    SCOPED_TRACE(bSession ? "several files" : "one file");
    bool bFinished = false;
    for (int iKillAt = 1; !bFinished && iKillAt < 40; ++iKillAt) {
      SCOPED_TRACE(iKillAt);
      xqtest::WriteFile(m_sData, kOld);
      xqtest::WriteFile(sStore, "ABCDEFGHIJ");
      const int iStatus = xqtest::InChild([&] {
        XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
        XqIO store(sStore.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
        xqtest::KillAtFileCall(iKillAt);
        if (bSession)
          new XqJournalSession({{&io, {{5, 15}}}, {&store, {{0, 4}}}});
        else
          new XqRollbackJournal(io, {{5, 15}});
        _exit(0);  // the journal is whole: killed before the first byte of a file changed
        return 0;
      });
      bFinished = xqtest::EndOf(iStatus) == xqtest::ChildEnd::kFinished;
      ASSERT_NE(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFailed);
      EXPECT_EQ(MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); }), xqtest::kNoException);
      EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
      EXPECT_EQ(xqtest::ReadFile(sStore), "ABCDEFGHIJ");
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(m_tmp.path())) left.push_back(e.path().filename().string());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"data.txt", "data.xqb"}));
    }
    EXPECT_TRUE(bFinished);
  }
}

// A journal that cannot be read whole was damaged after its edit began (a
// journal is whole under its name before the first byte of its file
// changes): it is kept as it is and every open refused, naming the journal
// and the file, with the half-written files left as they are. Cut at every
// byte of its head, or a bit changed in a count or a length, for the
// one-file and the several-file journal.
TEST_F(JournalTest, AJournalDamagedInItsHeadIsKeptAndEveryOpenRefused) {
  const std::string sStore = m_tmp.Path("data.xqb");
  // One-file: magic, length to restore (8), how long the edit can make the
  // file (8), name length (4), name, identity (56), sample count (4) and
  // samples (20 each), range count (4), the ranges (16 each), head checksum.
  LeaveAKilledEdit();
  const std::string sOneFile = xqtest::ReadFile(m_sJournal);
  const std::string sOneFileData = xqtest::ReadFile(m_sData);
  fs::remove(m_sJournal);
  ASSERT_EQ(sOneFile.compare(0, 8, "XQJRNL07"), 0);
  auto samplesAt = [](const std::string& s, size_t uAt) {
    size_t u = 0;
    for (int i = 3; i >= 0; --i) u = u << 8 | static_cast<unsigned char>(s[uAt + static_cast<size_t>(i)]);
    return 4 + 20 * u;
  };
  const size_t uName = m_sData.size();
  const size_t uOneSamples = 28 + uName + 56;
  const size_t uCount = uOneSamples + samplesAt(sOneFile, uOneSamples);
  const size_t uOneHead = uCount + 4 + 16 + 4;
  ASSERT_EQ(sOneFile.size(), uOneHead + 15 + 4);
  // Several files: magic, file count (4), per file its name length (4), name,
  // length to restore (8), how long the edit can make it (8), identity (56)
  // and samples (a count and 20 bytes each); head checksum; where the
  // records end (8) and its checksum.
  xqtest::WriteFile(m_sData, kOld);
  xqtest::WriteFile(sStore, "ABCDEFGHIJKLMNOPQRST");
  const int iStatus = xqtest::InChild([&] {
    XqIO data(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    XqIO store(sStore.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    new XqJournalSession({{&data, {{2, 3}}}, {&store, {}}});
    data.WriteTo(2, "xyz", 3);
    XqJournalSession::BeforeWrite(store, 10, 4);
    store.WriteTo(10, "wxyz", 4);
    store.WriteTo(20, "grown", 5);
    data.Flush();
    store.Flush();
    _exit(0);  // as a kill
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(iStatus));
  const std::string sSet = xqtest::ReadFile(m_sJournal);
  const std::string sSetData = xqtest::ReadFile(m_sData), sSetStore = xqtest::ReadFile(sStore);
  fs::remove(m_sJournal);
  ASSERT_EQ(sSet.compare(0, 8, "XQJRNL08"), 0);
  const size_t uFirstSamples = 12 + 4 + uName + 16 + 56;
  const size_t uSecond = uFirstSamples + samplesAt(sSet, uFirstSamples);
  const size_t uSecondSamples = uSecond + 4 + sStore.size() + 16 + 56;
  const size_t uSlot = uSecondSamples + samplesAt(sSet, uSecondSamples) + 4;

  struct Field {
    size_t uAt, uBytes;
  };
  struct Form {
    const char* sName;
    const std::string& sJournal;
    size_t uHeadEnd;  // cuts from 0 to here
    std::vector<Field> fields;
    const std::string& sData;
    const std::string* pStore;
  } forms[] = {
      {"one file",
       sOneFile,
       uOneHead,
       {{8, 8}, {16, 8}, {24, 4}, {uOneSamples, 4}, {uCount, 4}, {uCount + 4, 16}},
       sOneFileData,
       nullptr},
      {"several files",
       sSet,
       uSlot + 12,
       {{8, 4},
        {12, 4},
        {16 + uName, 8},
        {24 + uName, 8},
        {uFirstSamples, 4},
        {uSecond, 4},
        {uSecond + 4 + sStore.size(), 8},
        {uSecond + 4 + sStore.size() + 8, 8},
        {uSecondSamples, 4},
        {uSlot, 8}},
       sSetData,
       &sSetStore},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.sName);
    std::vector<std::pair<std::string, std::string>> damages;
    for (size_t u = 0; u <= f.uHeadEnd; ++u) damages.emplace_back("cut to " + std::to_string(u), f.sJournal.substr(0, u));
    for (const Field& field : f.fields)
      for (size_t uBit = 0; uBit < 8 * field.uBytes; ++uBit) {
        std::string s = f.sJournal;
        s[field.uAt + uBit / 8] = static_cast<char>(s[field.uAt + uBit / 8] ^ (1 << (uBit % 8)));
        damages.emplace_back("bit " + std::to_string(uBit) + " at " + std::to_string(field.uAt), s);
      }
    size_t uCase = 0;
    for (const auto& [sWhat, sDamaged] : damages) {
      SCOPED_TRACE(sWhat);
      ++uCase;
      xqtest::WriteFile(m_sData, f.sData);
      if (f.pStore) xqtest::WriteFile(sStore, *f.pStore);
      xqtest::WriteFile(m_sJournal, sDamaged);
      for (int iOpen = 0; iOpen < 2; ++iOpen) {
        const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
        EXPECT_NE(sMessage.find("\"" + m_sJournal + "\" is damaged"), std::string::npos) << sMessage;
        EXPECT_NE(sMessage.find("\"" + m_sData + "\""), std::string::npos) << sMessage;
        ASSERT_EQ(xqtest::ReadFile(m_sJournal), sDamaged) << "kept as it is";
        ASSERT_EQ(xqtest::ReadFile(m_sData), f.sData);
        if (f.pStore) {
          ASSERT_EQ(xqtest::ReadFile(sStore), *f.pStore);
        }
      }
      // An edit is refused too (looked at for some of the cases).
      if (uCase % 16 != 1) continue;
      XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      EXPECT_NE(MessageOf([&] { XqRollbackJournal journal(io, {}); }).find("left by an unfinished edit"),
                std::string::npos);
    }
  }
  fs::remove(m_sJournal);
}

// The rest of a one-file journal: damaged anywhere after its head it is
// kept too, unless it restores nothing (the edit died before writing, and
// the file holds every byte the journal holds and its length): that one goes.
TEST_F(JournalTest, ADamagedJournalGoesOnlyWhenItRestoresNothing) {
  struct Damage {
    const char* sName;
    std::function<void(std::string&)> spoil;
  } damages[] = {
      {"one journaled byte changed", [](std::string& s) { s[s.size() - 4 - 15] ^= 1; }},
      {"one byte of the head changed", [](std::string& s) { s[10] ^= 1; }},
      {"four bytes appended", [](std::string& s) { s += "abcd"; }},
      {"its last byte cut", [](std::string& s) { s.pop_back(); }},
      {"cut inside the journaled bytes", [](std::string& s) { s.resize(s.size() - 10); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.sName);
    // The file written: kept, and every open refused.
    LeaveAKilledEdit();
    std::string s = xqtest::ReadFile(m_sJournal);
    d.spoil(s);
    xqtest::WriteFile(m_sJournal, s);
    for (int iOpen = 0; iOpen < 2; ++iOpen) {
      const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
      EXPECT_NE(sMessage.find("\"" + m_sJournal + "\" is damaged"), std::string::npos) << sMessage;
      EXPECT_NE(sMessage.find("\"" + m_sData + "\""), std::string::npos) << sMessage;
      EXPECT_EQ(xqtest::ReadFile(m_sJournal), s);
      EXPECT_EQ(xqtest::ReadFile(m_sData), "01234XXXXXabcde");
    }
    fs::remove(m_sJournal);
    // The file not written yet: the journal goes where it can be read far
    // enough to tell (its head checks and holds every journaled byte).
    xqtest::WriteFile(m_sData, kOld);
    const int iStatus = xqtest::InChild([&]() -> int {
      XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      new XqRollbackJournal(io, {{5, 15}});
      _exit(0);  // killed before the first byte of the file changed
    });
    ASSERT_TRUE(WIFEXITED(iStatus));
    s = xqtest::ReadFile(m_sJournal);
    d.spoil(s);
    xqtest::WriteFile(m_sJournal, s);
    const bool bTells = std::string(d.sName) != "one byte of the head changed" &&
                        std::string(d.sName) != "cut inside the journaled bytes" &&
                        std::string(d.sName) != "one journaled byte changed";
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
    EXPECT_EQ(sMessage == xqtest::kNoException, bTells) << sMessage;
    EXPECT_EQ(fs::exists(m_sJournal), !bTells);
    EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
    fs::remove(m_sJournal);
  }

  // A whole journal moved beside another file is not applied to it.
  LeaveAKilledEdit();
  const std::string sOther = m_tmp.Path("other.txt");
  xqtest::WriteFile(sOther, "other");
  fs::rename(m_sJournal, sOther + "-journal");
  EXPECT_NE(MessageOf([&] { XqRollbackJournal::Recover(sOther.c_str()); }).find("belongs to"), std::string::npos);
  EXPECT_EQ(xqtest::ReadFile(sOther), "other");
}

TEST_F(JournalTest, AJournalRestoresOnlyTheFileItWasMadeFor) {
  // Another program puts a new file under the name after the edit died: by
  // a rename (another inode), or by writing the same file anew (the same
  // inode, other bytes where the edit never wrote).
  struct Case {
    const char* sName;
    bool bRename;
  } cases[] = {{"replaced by a rename", true}, {"written anew in place", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    LeaveAKilledEdit();
    const std::string sNew = "a new file of another program";
    if (c.bRename) {
      xqtest::WriteFile(m_sData + ".tmp", sNew);
      fs::rename(m_sData + ".tmp", m_sData);
    } else {
      xqtest::WriteFile(m_sData, sNew);
    }
    const std::string sKept = m_sJournal + "-unapplied";
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
    EXPECT_NE(sMessage.find("\"" + m_sData + "\" is left as it is"), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find("kept as \"" + sKept + "\""), std::string::npos) << sMessage;
    EXPECT_EQ(xqtest::ReadFile(m_sData), sNew);
    EXPECT_FALSE(fs::exists(m_sJournal));
    EXPECT_TRUE(fs::exists(sKept));
    // While the journal set aside lies there, every open and every edit is
    // refused, naming it: nothing tells that the file is whole.
    for (int iOpen = 0; iOpen < 2; ++iOpen) {
      const std::string sAgain = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
      EXPECT_NE(sAgain.find("\"" + m_sData + "\" may be half-edited"), std::string::npos) << sAgain;
      EXPECT_NE(sAgain.find("set aside as \"" + sKept + "\""), std::string::npos) << sAgain;
    }
    EXPECT_TRUE(XqRollbackJournal::HasLeftover(m_sData.c_str()));
    EXPECT_EQ(XqRollbackJournal::SetAsideJournal(m_sData.c_str()), sKept);
    {
      XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      EXPECT_NE(MessageOf([&] { XqRollbackJournal journal(io, {}); }).find("set aside as"), std::string::npos);
      EXPECT_NE(MessageOf([&] { XqJournalSession session(std::vector<XqJournalSession::File>{{&io, {}}}); }).find("set aside as"), std::string::npos);
    }
    EXPECT_EQ(xqtest::ReadFile(m_sData), sNew);
    // Removed by a person who dealt with the files: the next open goes ahead.
    fs::remove(sKept);
    EXPECT_FALSE(XqRollbackJournal::HasLeftover(m_sData.c_str()));
    EXPECT_FALSE(XqRollbackJournal::Recover(m_sData.c_str()));
    EXPECT_EQ(xqtest::ReadFile(m_sData), sNew);
  }
  // A second journal set aside takes a name of its own.
  LeaveAKilledEdit();
  xqtest::WriteFile(m_sData + ".tmp", "x");
  fs::rename(m_sData + ".tmp", m_sData);
  xqtest::WriteFile(m_sJournal + "-unapplied", "taken");
  EXPECT_NE(MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); }).find("-unapplied\""), std::string::npos);
  EXPECT_TRUE(fs::exists(m_sJournal)) << "not applied while another lies aside";
  fs::remove(m_sJournal + "-unapplied");
  EXPECT_NE(MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); }).find("-unapplied\""), std::string::npos);
  fs::remove(m_sJournal + "-unapplied");
  // The first set aside removed, the second still refuses.
  LeaveAKilledEdit();
  xqtest::WriteFile(m_sData + ".tmp", "x");
  fs::rename(m_sData + ".tmp", m_sData);
  xqtest::WriteFile(m_sJournal + "-unapplied", "taken");
  fs::rename(m_sJournal, m_sJournal + "-unapplied-2");
  fs::remove(m_sJournal + "-unapplied");
  EXPECT_NE(MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); }).find("-unapplied-2\""), std::string::npos);
  fs::remove(m_sJournal + "-unapplied-2");
}

// The journal as the last version wrote it ("XQJRNL02": device, inode and
// samples, no head checksum) with the given ranges and length to restore.
std::string SecondFormJournal(const std::string& sData, uint64_t ullLength,
                              const std::vector<std::pair<uint64_t, std::string>>& ranges, bool bStatDevice = false) {
  std::string s = "XQJRNL02";
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  xqport::FileIdentity id;
  xqport::StatPath(sData.c_str(), id);
  put(ullLength, 8);
  put(sData.size(), 4);
  s += sData;
  // The device as the port gives it (major and minor), or as stat gave it,
  // which the version that wrote this form kept.
  struct stat st {};
  ::stat(sData.c_str(), &st);
  put(bStatDevice ? static_cast<uint64_t>(st.st_dev) : id.ullDevice, 8);
  put(id.ullInode, 8);
  s += std::string(40, '\0');  // no samples: only the file's identity tells it
  put(ranges.size(), 4);
  for (const auto& [ullOffset, sBytes] : ranges) {
    put(ullOffset, 8);
    put(sBytes.size(), 8);
    s += sBytes;
  }
  put(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())), 4);
  return s;
}

TEST_F(JournalTest, JournalsOfOlderFormsAndBeyondTheFileLayerAreRefusedBeforeAnyWrite) {
  // "XQJRNL01": length, name, ranges, CRC; nothing tells which file it was
  // made for, so it is set aside as a mismatched journal is.
  xqtest::WriteFile(m_sData, "01234XXXXXabcde");
  std::string s = "XQJRNL01";
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(20, 8);
  put(m_sData.size(), 4);
  s += m_sData;
  put(1, 4);
  put(5, 8);
  put(15, 8);
  s += std::string(kOld).substr(5);
  put(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())), 4);
  xqtest::WriteFile(m_sJournal, s);
  std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
  EXPECT_NE(sMessage.find("made for another file than the present \"" + m_sData + "\""), std::string::npos)
      << sMessage;
  EXPECT_EQ(xqtest::ReadFile(m_sData), "01234XXXXXabcde");
  EXPECT_EQ(xqtest::ReadFile(m_sJournal + "-unapplied"), s);
  fs::remove(m_sJournal + "-unapplied");

  // The second form is still applied to its own file, its device number
  // kept either way...
  for (const bool bStatDevice : {false, true}) {
    SCOPED_TRACE(bStatDevice ? "st_dev" : "major and minor");
    xqtest::WriteFile(m_sData, "01234XXXXXabcde");
    xqtest::WriteFile(m_sJournal, SecondFormJournal(m_sData, 20, {{5, std::string(kOld).substr(5)}}, bStatDevice));
    EXPECT_EQ(MessageOf([&] { EXPECT_TRUE(XqRollbackJournal::Recover(m_sData.c_str())); }), xqtest::kNoException);
    EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
  }

  // ...but a whole journal whose length or a range lies beyond what the
  // file layer can write is refused before its first range is written, at
  // every open.
  xqtest::WriteFile(m_sData, "01234XXXXXabcde");
  xqtest::WriteFile(m_sJournal, SecondFormJournal(m_sData, 5000000001ull, {{0, "ABCDE"}, {5000000000ull, "x"}}));
  for (int iOpen = 0; iOpen < 2; ++iOpen) {
    sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
    EXPECT_NE(sMessage.find("\"" + m_sJournal + "\""), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find("\"" + m_sData + "\""), std::string::npos) << sMessage;
    EXPECT_EQ(xqtest::ReadFile(m_sData), "01234XXXXXabcde");
    EXPECT_TRUE(fs::exists(m_sJournal));
  }
}

// A set of files is the one a journal was made for by what the journal
// needs of it (its length and the bytes the edit never touched), not by
// device and inode alone: a folder copied with "cp -rp", a file made anew
// with the same bytes, or a blob store put back from an identical copy is
// restored as the files themselves are. A file with other bytes where the
// edit never wrote is not, nor a copy that the journal holds whole (nothing
// of it to check): the journal is set aside and the file refused.
TEST_F(JournalTest, ACopyOfTheFilesIsRestoredAsTheFilesThemselves) {
  const std::string sStore = m_tmp.Path("data.xqb");
  auto leaveSet = [&] {
    xqtest::WriteFile(m_sData, kOld);
    xqtest::WriteFile(sStore, "ABCDEFGHIJKLMNOPQRST");
    const int iStatus = xqtest::InChild([&] {
      XqIO data(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      XqIO store(sStore.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      new XqJournalSession({{&data, {{2, 3}}}, {&store, {}}});
      data.WriteTo(2, "xyz", 3);
      XqJournalSession::BeforeWrite(store, 10, 4);
      store.WriteTo(10, "wxyz", 4);
      store.WriteTo(20, "grown", 5);
      data.Flush();
      store.Flush();
      _exit(0);  // as a kill
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(iStatus));
  };
  auto replaceBy = [&](const std::string& sPath, const std::string& sBytes) {
    xqtest::WriteFile(sPath + ".copy", sBytes);
    fs::rename(sPath + ".copy", sPath);
  };
  const xqtest::TempDir copyRoot("velmora_journal_copy_");
  const std::string sCopy = copyRoot.Path("copy");
  struct Case {
    const char* sName;
    bool bSet;
    std::function<std::string()> change;  // answers the folder to recover in
    bool bRestored;
  } cases[] = {
      {"one file, its folder copied", false,
       [&] {
         EXPECT_EQ(std::system(("cp -rp '" + m_tmp.path().string() + "' '" + sCopy + "'").c_str()), 0);
         return sCopy;
       },
       true},
      {"one file, made anew with the same bytes", false,
       [&] {
         const std::string sBytes = xqtest::ReadFile(m_sData);
         fs::remove(m_sData);
         xqtest::WriteFile(m_sData, sBytes);
         return m_tmp.path().string();
       },
       true},
      {"one file, made anew with a byte changed where the edit never wrote", false,
       [&] {
         std::string sBytes = xqtest::ReadFile(m_sData);
         sBytes[1] = '!';
         replaceBy(m_sData, sBytes);
         return m_tmp.path().string();
       },
       false},
      {"one file journaled whole, its folder copied: nothing tells the copy from another file", false,
       [&] {
         // The journal made anew of the whole file, as an edit that rewrites it all.
         fs::remove(m_sJournal);
         xqtest::WriteFile(m_sData, kOld);
         const int iStatus = xqtest::InChild([&] {
           XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
           new XqRollbackJournal(io, {{0, 20}});
           io.WriteTo(0, "rewritten", 9);
           io.Flush();
           _exit(0);
           return 0;
         });
         EXPECT_TRUE(WIFEXITED(iStatus));
         EXPECT_EQ(std::system(("cp -rp '" + m_tmp.path().string() + "' '" + sCopy + "'").c_str()), 0);
         return sCopy;
       },
       false},
      {"several files, their folder copied", true,
       [&] {
         EXPECT_EQ(std::system(("cp -rp '" + m_tmp.path().string() + "' '" + sCopy + "'").c_str()), 0);
         return sCopy;
       },
       true},
      {"several files, the blob store put back from an identical copy", true,
       [&] {
         replaceBy(sStore, xqtest::ReadFile(sStore));
         return m_tmp.path().string();
       },
       true},
      {"several files, the blob store put back with a byte changed where the edit never wrote", true,
       [&] {
         std::string sBytes = xqtest::ReadFile(sStore);
         sBytes[0] = 'a';
         replaceBy(sStore, sBytes);
         return m_tmp.path().string();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    fs::remove_all(sCopy);
    fs::remove(sStore);
    if (c.bSet) {
      leaveSet();
    } else {
      LeaveAKilledEdit();
    }
    const std::string sDir = c.change();
    const std::string sData = sDir + "/data.txt", sStoreThere = sDir + "/data.xqb";
    const std::string sJournal = XqRollbackJournal::JournalName(sData.c_str());
    const std::string sHalf = xqtest::ReadFile(sData);
    const std::string sHalfStore = c.bSet ? xqtest::ReadFile(sStoreThere) : std::string();
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(sData.c_str()); });
    if (c.bRestored) {
      EXPECT_EQ(sMessage, xqtest::kNoException);
      EXPECT_EQ(xqtest::ReadFile(sData), kOld);
      if (c.bSet) {
        EXPECT_EQ(xqtest::ReadFile(sStoreThere), "ABCDEFGHIJKLMNOPQRST");
      }
      EXPECT_FALSE(fs::exists(sJournal));
    } else {
      EXPECT_NE(sMessage.find("made for another file"), std::string::npos) << sMessage;
      EXPECT_EQ(xqtest::ReadFile(sData), sHalf);
      if (c.bSet) {
        EXPECT_EQ(xqtest::ReadFile(sStoreThere), sHalfStore);
      }
      EXPECT_TRUE(fs::exists(sJournal + "-unapplied"));
      // Every later open refused, until the journal set aside is removed.
      EXPECT_NE(MessageOf([&] { XqRollbackJournal::Recover(sData.c_str()); }).find("set aside as"),
                std::string::npos);
      fs::remove(sJournal + "-unapplied");
    }
    if (sDir == sCopy) {
      // The files copied from are restored the same way.
      EXPECT_TRUE(XqRollbackJournal::Recover(m_sData.c_str()));
      EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
    }
  }
}

TEST_F(JournalTest, RollbackAndCommitInProcess) {
  xqtest::WriteFile(m_sData, kOld);
  XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
  {
    XqRollbackJournal journal(io, {{2, 18}});
    io.WriteTo(2, "grown past the old end", 22);
    EXPECT_TRUE(fs::exists(m_sJournal));
    journal.Rollback();
  }
  EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
  {
    XqRollbackJournal journal(io, {{2, 3}});
    io.WriteTo(2, "---", 3);
  }  // neither committed nor rolled back: the destructor rolls back
  EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
  {
    XqRollbackJournal journal(io, {});
    io.WriteTo(20, "+", 1);
    journal.Commit();
  }
  EXPECT_EQ(xqtest::ReadFile(m_sData), std::string(kOld) + "+");
  EXPECT_FALSE(fs::exists(m_sJournal));
  EXPECT_NE(MessageOf([&] { XqRollbackJournal journal(io, {{10, 20}}); }).find("lies outside"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_sJournal));
}

TEST_F(JournalTest, RecoveryWaitsForAnEditUnderWay) {
  xqtest::WriteFile(m_sData, kOld);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    XqRollbackJournal journal(io, {{0, 5}});
    io.WriteTo(0, "ABCDE", 5);
    io.Flush();
    (void)!write(fds[1], "x", 1);  // the edit is half done
    usleep(300 * 1000);
    journal.Commit();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  // The journal is there and whole, but its edit is alive: no rollback.
  EXPECT_FALSE(XqRollbackJournal::Recover(m_sData.c_str()));
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
  EXPECT_EQ(xqtest::ReadFile(m_sData), "ABCDE56789abcdefghij");
  EXPECT_FALSE(fs::exists(m_sJournal));
  close(fds[0]);
  close(fds[1]);
}

// An edit that stays under way longer than the library waits for any lock:
// the recovery is refused, naming the journal, and never waits without end.
TEST_F(JournalTest, RecoveryWaitsForAnEditUnderWayNoLongerThanTheLockWait) {
  xqtest::WriteFile(m_sData, kOld);
  int toParent[2], fromParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(fromParent), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    XqRollbackJournal journal(io, {{0, 5}});
    io.WriteTo(0, "ABCDE", 5);
    io.Flush();
    char c = 'h';
    (void)!write(toParent[1], &c, 1);  // the edit is half done
    (void)!read(fromParent[0], &c, 1);  // and stays so until the parent was refused
    journal.Commit();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  const int iWait = XqLockWait::GetTimeout();
  XqLockWait::SetTimeout(50);
  const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
  XqLockWait::SetTimeout(iWait);
  EXPECT_EQ(sMessage, "The rollback journal \"" + m_sJournal + "\" is in use by an edit of another process; try again later");
  EXPECT_EQ(xqtest::ReadFile(m_sData).substr(0, 5), "ABCDE");
  (void)!write(fromParent[1], "g", 1);
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
  EXPECT_FALSE(XqRollbackJournal::Recover(m_sData.c_str()));
  EXPECT_EQ(xqtest::ReadFile(m_sData), "ABCDE56789abcdefghij");
  for (int fd : {toParent[0], toParent[1], fromParent[0], fromParent[1]}) close(fd);
}

std::vector<std::pair<xqport::IoCall, bool>> g_calls;  // the call, and whether by descriptor
bool RecordCall(xqport::IoCall call, int iFile, const char*) {
  g_calls.emplace_back(call, iFile >= 0);
  return true;
}

// A journal cuts off only what its edit could have written. A child
// journals an edit of the data file (alone, or beside a store that grows),
// writes it and dies; another program then appends to the data file. No
// longer than the edit could make it, the file is cut back to its old
// length (the appended bytes cannot be told from the edit's); longer, an
// edit that kept the length has its old bytes put back before the other
// program's, and one that could grow the file has its journal set aside,
// the files left as they are and every open refused. A bound is dropped,
// on disk before the write, where an edit reaches past it.
TEST_F(JournalTest, AJournalCutsOffOnlyWhatItsEditCouldHaveWritten) {
  const std::string sStore = m_tmp.Path("data.xqb");
  constexpr const char* kStore = "ABCDEFGHIJ";
  constexpr uint64_t kKeeps = XqRollbackJournal::kKeepsLength;
  using Edit = std::function<void(XqIO& data, XqIO& store)>;
  // The edit of one file, or of two under one journal.
  auto one = [](uint64_t ullLongest, std::function<void(XqIO&)> write) -> Edit {
    return [=](XqIO& data, XqIO&) {
      new XqRollbackJournal(data, {{5, 5}}, ullLongest);
      write(data);
    };
  };
  auto two = [](uint64_t ullLongest, std::function<void(XqIO&)> write) -> Edit {
    return [=](XqIO& data, XqIO& store) {
      new XqJournalSession({{&data, {{5, 5}}, ullLongest}, {&store, {}}});
      write(data);
      XqJournalSession::BeforeWrite(store, 2, 4);
      store.WriteTo(2, "wxyz", 4);
      store.WriteTo(10, "grown", 5);
    };
  };
  auto overwrite = [](XqIO& data) { data.WriteTo(5, "XXXXX", 5); };
  auto grow = [](XqIO& data) {
    data.WriteTo(5, "XXXXX", 5);
    data.WriteTo(20, "grown", 5);
  };
  const struct {
    const char* sName;
    Edit edit;
    const char* sAppended;  // by another program after the kill
    const char* sExpected;  // the data file after the next open; null: the journal set aside
  } cases[] = {
      {"one file, the length kept", one(kKeeps, overwrite), "+tail", "0123456789abcdefghij+tail"},
      {"one file, grown, appended within its growth", one(30, grow), "+tail", kOld},
      {"one file, grown, appended past its growth", one(30, grow), "+tail+more", nullptr},
      {"one file, no bound", one(XqRollbackJournal::kUnknownLength, overwrite), "+tail", kOld},
      {"two files, the length kept", two(kKeeps, overwrite), "+tail", "0123456789abcdefghij+tail"},
      {"two files, grown, appended within its growth", two(30, grow), "+tail", kOld},
      {"two files, grown, appended past its growth", two(30, grow), "+tail+more", nullptr},
      {"two files, the length kept, then a write past it",
       two(kKeeps,
           [](XqIO& data) {
             data.WriteTo(5, "XXXXX", 5);
             XqJournalSession::BeforeWrite(data, 18, 5);
             data.WriteTo(18, "YYYYY", 5);
           }),
       "+tail", kOld},
      {"two files, the length kept, then an append joins",
       two(kKeeps,
           [](XqIO& data) {
             data.WriteTo(5, "XXXXX", 5);
             XqRollbackJournal::Run(
                 data, {}, [&] { data.WriteTo(20, "grown", 5); }, XqRollbackJournal::kUnknownLength, 25);
           }),
       "+tail", kOld},
      {"one file, a run under one write lock, which keeps no bound",
       [](XqIO& data, XqIO&) {
         XqRollbackJournal::BeginBatch(data.GetFileName());
         XqRollbackJournal::Run(data, {{5, 5}}, [&] { data.WriteTo(5, "XXXXX", 5); }, 20, kKeeps);
         XqRollbackJournal::Run(data, {}, [&] { data.WriteTo(20, "grown", 5); }, 20, 25);
       },
       "+tail", kOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::WriteFile(m_sData, kOld);
    xqtest::WriteFile(sStore, kStore);
    const int iStatus = xqtest::InChild([&] {
      XqIO data(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      XqIO store(sStore.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      c.edit(data, store);
      data.Flush();
      store.Flush();
      _exit(0);  // as a kill
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(iStatus));
    ASSERT_TRUE(fs::exists(m_sJournal));
    xqtest::WriteFile(m_sData, xqtest::ReadFile(m_sData) + c.sAppended);
    const std::string sLeft = xqtest::ReadFile(m_sData), sStoreLeft = xqtest::ReadFile(sStore);
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
    if (c.sExpected != nullptr) {
      EXPECT_EQ(sMessage, xqtest::kNoException);
      EXPECT_EQ(xqtest::ReadFile(m_sData), c.sExpected);
      EXPECT_EQ(xqtest::ReadFile(sStore), kStore);
      EXPECT_FALSE(XqRollbackJournal::HasLeftover(m_sData.c_str()));
      continue;
    }
    EXPECT_NE(sMessage.find("is longer than its edit could make it"), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find("kept as \"" + m_sJournal + "-unapplied\""), std::string::npos) << sMessage;
    EXPECT_EQ(xqtest::ReadFile(m_sData), sLeft);
    EXPECT_EQ(xqtest::ReadFile(sStore), sStoreLeft);
    const std::string sAgain = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
    EXPECT_NE(sAgain.find("set aside as \"" + m_sJournal + "-unapplied\""), std::string::npos) << sAgain;
    fs::remove(m_sJournal + "-unapplied");
  }
}

// One edit of two files under one journal, as a data file and its blob
// store: a child journals a range of each (the second later, as its writer
// reaches it), overwrites both, grows the second and dies. The journal,
// whole or touched as the table says, restores both files or neither.
TEST_F(JournalTest, AJournalOfSeveralFilesRestoresAllOrNone) {
  const std::string sStore = m_tmp.Path("data.xqb");
  constexpr const char* kStore = "ABCDEFGHIJKLMNOPQRST";
  auto leave = [&] {
    xqtest::WriteFile(m_sData, kOld);
    xqtest::WriteFile(sStore, kStore);
    const pid_t pid = fork();
    if (pid == 0) {
      XqIO data(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      XqIO store(sStore.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      auto* pSession = new XqJournalSession({{&data, {{2, 3}}}, {&store, {}}});
      data.WriteTo(2, "xyz", 3);
      XqJournalSession::BeforeWrite(store, 10, 4);
      store.WriteTo(10, "wxyz", 4);
      store.WriteTo(20, "grown", 5);
      data.Flush();
      store.Flush();
      (void)pSession;
      _exit(0);  // as a kill
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    ASSERT_TRUE(WIFEXITED(iStatus));
    ASSERT_EQ(xqtest::ReadFile(m_sData), "01xyz56789abcdefghij");
    ASSERT_EQ(xqtest::ReadFile(sStore), "ABCDEFGHIJwxyzOPQRSTgrown");
  };
  // The journal: head, then the first file's record (3 bytes), then the
  // second's (4 bytes); each record is 20 bytes of place, its bytes and 4
  // of checksum.
  const struct {
    const char* sName;
    std::function<void(std::string& sJournal)> touch;
    const char* sExpected;  // in the message; empty: both files restored
    bool bNamesStore = true;  // a head that does not check cannot name the second file
  } cases[] = {
      {"whole", [](std::string&) {}, ""},
      {"a record being appended when the edit died",
       [](std::string& j) { j += std::string("\x01\0\0\0\x10\0\0\0\0\0\0\0\x04\0\0", 15); }, ""},
      {"cut short of the records it says it holds", [](std::string& j) { j.resize(j.size() - 6); }, "is damaged"},
      {"a byte of the first record changed", [](std::string& j) { j[j.size() - 4 - 4 - 20 - 4 - 2] ^= 1; },
       "is damaged"},
      {"a byte of the head changed", [](std::string& j) { j[12] ^= 1; }, "is damaged", false},
      {"the head cut", [](std::string& j) { j.resize(40); }, "is damaged", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    leave();
    std::string sJournal = xqtest::ReadFile(m_sJournal);
    ASSERT_EQ(sJournal.compare(0, 8, "XQJRNL08"), 0);
    c.touch(sJournal);
    xqtest::WriteFile(m_sJournal, sJournal);
    const std::string sData = xqtest::ReadFile(m_sData), sStoreNow = xqtest::ReadFile(sStore);
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
    if (*c.sExpected == '\0') {
      EXPECT_EQ(sMessage, "(no exception)");
      EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
      EXPECT_EQ(xqtest::ReadFile(sStore), kStore);
      EXPECT_FALSE(fs::exists(m_sJournal));
    } else {
      EXPECT_NE(sMessage.find(c.sExpected), std::string::npos) << sMessage;
      EXPECT_NE(sMessage.find("\"" + m_sData + "\""), std::string::npos) << sMessage;
      if (c.bNamesStore) {
        EXPECT_NE(sMessage.find("\"" + sStore + "\""), std::string::npos) << sMessage;
      }
      EXPECT_EQ(xqtest::ReadFile(m_sJournal), sJournal) << "kept as it is";
      EXPECT_EQ(xqtest::ReadFile(m_sData), sData);
      EXPECT_EQ(xqtest::ReadFile(sStore), sStoreNow);
    }
    fs::remove(m_sJournal);
  }

  // The second file made anew by another program with a byte changed where
  // the edit never wrote: neither file is touched and the journal is set
  // aside.
  leave();
  std::string sHalf = xqtest::ReadFile(sStore);
  sHalf[1] = '?';
  fs::remove(sStore);
  xqtest::WriteFile(sStore, sHalf);
  std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
  EXPECT_NE(sMessage.find("made for another file than the present \"" + sStore + "\""), std::string::npos) << sMessage;
  EXPECT_EQ(xqtest::ReadFile(m_sData), "01xyz56789abcdefghij");
  EXPECT_EQ(xqtest::ReadFile(sStore), sHalf);
  EXPECT_FALSE(fs::exists(m_sJournal));
  EXPECT_TRUE(fs::exists(m_sJournal + "-unapplied"));
  fs::remove(m_sJournal + "-unapplied");

  // The whole set moved to another directory: the second file is found
  // beside the first.
  leave();
  const std::string sMoved = m_tmp.Path("moved");
  fs::create_directories(sMoved);
  for (const std::string& s : {m_sData, sStore, m_sJournal})
    fs::rename(s, sMoved + "/" + fs::path(s).filename().string());
  EXPECT_TRUE(XqRollbackJournal::Recover((sMoved + "/data.txt").c_str()));
  EXPECT_EQ(xqtest::ReadFile(sMoved + "/data.txt"), kOld);
  EXPECT_EQ(xqtest::ReadFile(sMoved + "/data.xqb"), kStore);
}

// Journals that earlier versions of the library left when their edit was
// killed (tests/foundation/fixtures/journals, made by make_fixture.cpp
// there): the second form with the device number as stat gave it, the third
// and fifth forms, the journal of several files with its records to its end
// and with where they end in its head. Copied here (another device and
// inode than they were made on), each restores its files as its writer
// meant: without a bound, cut back to the old length.
TEST_F(JournalTest, JournalsThatEarlierVersionsLeftRestoreTheirFiles) {
  const fs::path fixtures = fs::path(__FILE__).parent_path() / "fixtures" / "journals";
  const struct {
    const char* sDir;
    const char* sMagic;
  } cases[] = {{"02-cut", "XQJRNL02"},  {"02-grown", "XQJRNL02"},
               {"03-cut", "XQJRNL03"},  {"03-grown", "XQJRNL03"},
               {"04-records-to-the-end", "XQJRNL04"}, {"04-blobs", "XQJRNL04"},
               {"05-cut", "XQJRNL05"},  {"05-grown", "XQJRNL05"},
               {"06-blobs", "XQJRNL06"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sDir);
    const fs::path from = fixtures / c.sDir;
    ASSERT_TRUE(fs::exists(from / "data.csv-journal")) << from;
    const fs::path dir = m_tmp.path() / c.sDir;
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(from))
      if (e.path().filename().string().rfind("expected-", 0) != 0) fs::copy_file(e.path(), dir / e.path().filename());
    const std::string sData = (dir / "data.csv").string();
    ASSERT_EQ(xqtest::ReadFile(sData + "-journal").substr(0, 8), c.sMagic);
    ASSERT_NE(xqtest::ReadFile(sData), xqtest::ReadFile(from / "expected-data.csv"));
    EXPECT_EQ(MessageOf([&] { EXPECT_TRUE(XqRollbackJournal::Recover(sData.c_str())); }), xqtest::kNoException);
    EXPECT_EQ(xqtest::ReadFile(sData), xqtest::ReadFile(from / "expected-data.csv"));
    if (fs::exists(from / "expected-data.xqb")) {
      EXPECT_EQ(xqtest::ReadFile(dir / "data.xqb"), xqtest::ReadFile(from / "expected-data.xqb"));
    }
    EXPECT_FALSE(fs::exists(sData + "-journal"));
    EXPECT_FALSE(XqRollbackJournal::HasLeftover(sData.c_str()));
  }

  // The first form of the several-file journal, its last record cut as a
  // kill while it was written left it: the store still holds what the
  // record has of its bytes, and the journal restores both files; a cut
  // record whose bytes the store no longer holds makes it damaged.
  for (const bool bHeld : {true, false}) {
    SCOPED_TRACE(bHeld ? "the cut record's bytes held" : "the cut record's bytes overwritten");
    const fs::path from = fixtures / "04-records-to-the-end";
    const fs::path dir = m_tmp.path() / (bHeld ? "cut-held" : "cut-overwritten");
    fs::create_directories(dir);
    for (const char* sName : {"data.csv", "data.xqb", "data.csv-journal"}) fs::copy_file(from / sName, dir / sName);
    const std::string sData = (dir / "data.csv").string();
    std::string sRecord("\x01\0\0\0\0\0\0\0\0\0\0\0\x0A\0\0\0\0\0\0\0", 20);  // the store, 10 bytes at 0
    sRecord += bHeld ? xqtest::ReadFile(dir / "data.xqb").substr(0, 3) : std::string("XYZ");
    xqtest::WriteFile(sData + "-journal", xqtest::ReadFile(sData + "-journal") + sRecord);
    const std::string sHalf = xqtest::ReadFile(sData), sHalfStore = xqtest::ReadFile(dir / "data.xqb");
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(sData.c_str()); });
    if (bHeld) {
      EXPECT_EQ(sMessage, xqtest::kNoException);
      EXPECT_EQ(xqtest::ReadFile(sData), xqtest::ReadFile(from / "expected-data.csv"));
      EXPECT_EQ(xqtest::ReadFile(dir / "data.xqb"), xqtest::ReadFile(from / "expected-data.xqb"));
    } else {
      EXPECT_NE(sMessage.find("is damaged"), std::string::npos) << sMessage;
      EXPECT_NE(sMessage.find("\"" + (dir / "data.xqb").string() + "\""), std::string::npos) << sMessage;
      EXPECT_EQ(xqtest::ReadFile(sData), sHalf);
      EXPECT_EQ(xqtest::ReadFile(dir / "data.xqb"), sHalfStore);
      EXPECT_TRUE(fs::exists(sData + "-journal"));
    }
  }
}

// The first form of the journal of several files (its records running to
// its end, written in place one after another): one whose last record was
// cut in its place (file, offset, length) was killed before any byte of
// that record was written, and restores its files as the records before
// say; one cut in its first record's place, beside files the edit never
// wrote, was killed before its first record and opens either way, the
// files as they are. Cut at the very end of its head, it cannot be told
// from a later journal cut there, and is refused as damaged.
TEST_F(JournalTest, AFirstFormJournalCutInARecordsPlaceIsAppliedAsItsWriterMeant) {
  const fs::path from = fs::path(__FILE__).parent_path() / "fixtures" / "journals" / "04-records-to-the-end";
  const std::string sJournal = xqtest::ReadFile(from / "data.csv-journal");
  auto u32 = [&](size_t uAt) {
    uint32_t ul = 0;
    for (int i = 3; i >= 0; --i) ul = ul << 8 | static_cast<unsigned char>(sJournal[uAt + static_cast<size_t>(i)]);
    return ul;
  };
  // Magic and count, per file its name's length, name, length to restore,
  // identity and two samples (96), and the head's checksum.
  size_t uHead = 12;
  for (uint32_t i = 0; i < u32(8); ++i) uHead += 4 + u32(uHead) + 8 + 96;
  uHead += 4;
  ASSERT_LT(uHead + 20, sJournal.size());
  const std::string sPlace("\x01\0\0\0\0\0\0\0\0\0\0\0\x0A\0\0\0\0\0\0\0", 20);  // the store, 10 bytes at 0
  struct Case {
    std::string sName;
    std::string sJournal;
    bool bHalfEdited;  // beside the files as the kill left them, else as before the edit
    bool bOpens;
  };
  std::vector<Case> cases;
  for (size_t k = 1; k < 20; ++k) {
    cases.push_back({"the last record's place cut to " + std::to_string(k) + " bytes", sJournal + sPlace.substr(0, k),
                     true, true});
    cases.push_back({"the first record's place cut to " + std::to_string(k) + " bytes", sJournal.substr(0, uHead + k),
                     false, true});
  }
  cases.push_back({"cut at the end of its head", sJournal.substr(0, uHead), false, false});
  int iCase = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const fs::path dir = m_tmp.path() / ("first-form-" + std::to_string(++iCase));
    fs::create_directories(dir);
    for (const char* sName : {"data.csv", "data.xqb"})
      fs::copy_file(from / (c.bHalfEdited ? std::string(sName) : "expected-" + std::string(sName)), dir / sName);
    const std::string sData = (dir / "data.csv").string();
    xqtest::WriteFile(sData + "-journal", c.sJournal);
    const std::string sBefore = xqtest::ReadFile(sData), sStoreBefore = xqtest::ReadFile(dir / "data.xqb");
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(sData.c_str()); });
    if (c.bOpens) {
      EXPECT_EQ(sMessage, xqtest::kNoException);
      EXPECT_EQ(xqtest::ReadFile(sData), xqtest::ReadFile(from / "expected-data.csv"));
      EXPECT_EQ(xqtest::ReadFile(dir / "data.xqb"), xqtest::ReadFile(from / "expected-data.xqb"));
      EXPECT_FALSE(fs::exists(sData + "-journal"));
    } else {
      EXPECT_NE(sMessage.find("is damaged"), std::string::npos) << sMessage;
      EXPECT_EQ(xqtest::ReadFile(sData), sBefore);
      EXPECT_EQ(xqtest::ReadFile(dir / "data.xqb"), sStoreBefore);
      EXPECT_EQ(xqtest::ReadFile(sData + "-journal"), c.sJournal);
    }
  }
}

// A session rolled back in process, or ended without a commit, gives every
// file its bytes and its exact old length back, appended bytes cut off.
TEST_F(JournalTest, ASessionRolledBackGivesEveryFileItsOldLength) {
  const std::string sStore = m_tmp.Path("data.xqb");
  for (const bool bRollback : {true, false}) {
    SCOPED_TRACE(bRollback ? "rolled back" : "ended without a commit");
    xqtest::WriteFile(m_sData, kOld);
    xqtest::WriteFile(sStore, "ABCDEFGHIJ");
    {
      XqIO data(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      XqIO store(sStore.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      XqJournalSession session({{&data, {{0, 2}}}, {&store, {}}});
      data.WriteTo(0, "xy", 2);
      data.WriteTo(20, "appended", 8);
      XqJournalSession::BeforeWrite(store, 3, 2);
      store.WriteTo(3, "zz", 2);
      store.WriteTo(10, "appended too", 12);
      data.Flush();
      store.Flush();
      ASSERT_EQ(xqtest::ReadFile(sStore), "ABCzzFGHIJappended too");
      if (bRollback) session.Rollback();
    }
    EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
    EXPECT_EQ(xqtest::ReadFile(sStore), "ABCDEFGHIJ");
    EXPECT_FALSE(fs::exists(m_sJournal));
  }
}

// A journal that keeps being replaced under its name (each replacement
// locked while it is written): the recovery waits for each, but for no
// longer in all than the library waits for a lock, and then refuses,
// naming the journal, while the other process still goes on.
TEST_F(JournalTest, RecoveryDoesNotWaitWithoutEndForAJournalThatKeepsChanging) {
  xqtest::WriteFile(m_sData, kOld);
  int toParent[2], fromParent[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(fromParent), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    fcntl(fromParent[0], F_SETFL, O_NONBLOCK);
    int iHeld = -1;
    // At most 30 s; the parent says when to stop.
    for (int i = 0; i < 3000; ++i) {
      std::string sTemp;
      const int iNew = xqport::CreateTempFileBeside(m_sJournal.c_str(), sTemp);
      if (iNew < 0 || !xqport::LockRange(iNew, true, 0, 0)) _exit(3);
      (void)!write(iNew, "XQJRNL03", 8);
      if (!xqport::RenameFile(sTemp.c_str(), m_sJournal.c_str())) _exit(3);
      if (iHeld >= 0) close(iHeld);
      iHeld = iNew;
      if (i == 0) (void)!write(toParent[1], "s", 1);
      usleep(10 * 1000);
      char c;
      if (read(fromParent[0], &c, 1) == 1) _exit(0);
    }
    _exit(4);  // never told to stop: the recovery waited as long as this
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  const int iWait = XqLockWait::GetTimeout();
  XqLockWait::SetTimeout(200);
  const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
  XqLockWait::SetTimeout(iWait);
  (void)!write(fromParent[1], "g", 1);
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "the recovery waited until the other process ended";
  EXPECT_NE(sMessage.find("\"" + m_sJournal + "\""), std::string::npos) << sMessage;
  EXPECT_TRUE(sMessage.find("keeps changing") != std::string::npos || sMessage.find("in use") != std::string::npos)
      << sMessage;
  EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
  for (int fd : {toParent[0], toParent[1], fromParent[0], fromParent[1]}) close(fd);
  fs::remove(m_sJournal);
}

// ---- Failed writes of the journal itself ----

// A journal being written without a name yet, one under its name, or a
// copy of one.
bool IsJournal(int iFile, const char* sPath) {
  const std::string sFile = iFile >= 0 ? xqtest::PathOfDescriptor(iFile) : std::string(sPath ? sPath : "");
  const std::string sLeaf = fs::path(sFile).filename().string();
  return sLeaf.find("-journal") != std::string::npos || sLeaf.rfind('#', 0) == 0;
}

int g_iJournalCall = 0;   // the journal's calls so far
int g_iFailJournalAt = 0;  // the one to fail
bool g_bJournalFailed = false;
bool FailOneJournalCall(xqport::IoCall, int iFile, const char* sPath) {
  if (!IsJournal(iFile, sPath) || ++g_iJournalCall != g_iFailJournalAt) return true;
  g_bJournalFailed = true;
  errno = EIO;
  return false;
}

// An edit of a data file and its store whose journal write fails once as
// the store's bytes are journaled: that write of the store is not made; the
// edit goes on, journals the same bytes again (and writes them), then
// others. The journal's end is what was written whole: killed right after
// the bytes journaled again are written, killed at the end, or rolled back
// in process, both files are exactly as before, at every call of the
// journal that fails.
TEST_F(JournalTest, AFailedWriteOfAJournalOfSeveralFilesMisplacesNothing) {
  const std::string sStore = m_tmp.Path("data.xqb");
  constexpr const char* kStore = "ABCDEFGHIJKLMNOPQRST";
  enum class End { kRolledBack, kKilledAfterTheSameBytes, kKilledAtTheEnd };
  for (const End end : {End::kRolledBack, End::kKilledAfterTheSameBytes, End::kKilledAtTheEnd}) {
    const bool bKilled = end != End::kRolledBack;
    bool bFired = true;
    for (int iCall = 1; bFired && iCall < 100; ++iCall) {
      SCOPED_TRACE(std::string(end == End::kRolledBack ? "rolled back" : end == End::kKilledAtTheEnd ? "killed at the end" : "killed after the same bytes") +
                   ", journal call " + std::to_string(iCall));
      xqtest::WriteFile(m_sData, kOld);
      xqtest::WriteFile(sStore, kStore);
      const int iStatus = xqtest::InChild([&] {
        XqIO data(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
        XqIO store(sStore.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
        auto* pSession = new XqJournalSession({{&data, {{2, 3}}}, {&store, {}}});
        data.WriteTo(2, "xyz", 3);
        data.Flush();
        g_iJournalCall = 0;
        g_iFailJournalAt = iCall;
        g_bJournalFailed = false;
        xqport::SetIoHook(&FailOneJournalCall);
        try {
          XqJournalSession::BeforeWrite(store, 10, 4);
          store.WriteTo(10, "wxyz", 4);
        } catch (XqException&) {
        }
        xqport::SetIoHook(nullptr);
        const int iFired = g_bJournalFailed ? 10 : 0;
        XqJournalSession::BeforeWrite(store, 10, 4);
        store.WriteTo(10, "WXYZ", 4);
        store.Flush();
        if (end == End::kKilledAfterTheSameBytes) _exit(iFired);  // as a kill
        XqJournalSession::BeforeWrite(store, 0, 3);
        store.WriteTo(0, "abc", 3);
        XqJournalSession::BeforeWrite(data, 15, 5);
        data.WriteTo(15, "+++++", 5);
        store.WriteTo(20, "grown", 5);
        data.Flush();
        store.Flush();
        if (bKilled) _exit(iFired);
        pSession->Rollback();
        delete pSession;
        return iFired;
      });
      ASSERT_TRUE(WIFEXITED(iStatus)) << "wait status " << iStatus;
      bFired = WEXITSTATUS(iStatus) == 10;
      ASSERT_TRUE(WEXITSTATUS(iStatus) == 10 || WEXITSTATUS(iStatus) == 0) << "exit " << WEXITSTATUS(iStatus);
      if (bKilled) {
        EXPECT_EQ(MessageOf([&] { EXPECT_TRUE(XqRollbackJournal::Recover(m_sData.c_str())); }), xqtest::kNoException);
      }
      EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
      EXPECT_EQ(xqtest::ReadFile(sStore), kStore);
      EXPECT_FALSE(fs::exists(m_sJournal));
      fs::remove(m_sJournal);
    }
    EXPECT_FALSE(bFired) << "the journal's calls never ran out";
  }
}

// A journal damaged after it was made goes only where it restores nothing:
// beside a file of another length than the one it restores (bytes
// appended by the edit, or cut off), it is kept and every open refused,
// though every byte it holds is still in the file.
TEST_F(JournalTest, ADamagedJournalIsKeptBesideAFileOfAnotherLength) {
  const struct {
    const char* sName;
    std::function<void(std::string&)> spoil;
  } damages[] = {
      {"four bytes appended", [](std::string& s) { s += "abcd"; }},
      {"its last byte cut", [](std::string& s) { s.pop_back(); }},
  };
  const struct {
    const char* sName;
    const char* sFile;
  } files[] = {{"bytes appended", "0123456789abcdefghij+++"}, {"bytes cut off", "0123456789abcdefghi"}};
  for (const auto& d : damages) {
    for (const auto& f : files) {
      SCOPED_TRACE(std::string(d.sName) + ", " + f.sName);
      xqtest::WriteFile(m_sData, kOld);
      const int iStatus = xqtest::InChild([&]() -> int {
        XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
        new XqRollbackJournal(io, {{5, 10}});  // the last bytes are not journaled
        _exit(0);
      });
      ASSERT_TRUE(WIFEXITED(iStatus));
      xqtest::WriteFile(m_sData, f.sFile);
      std::string s = xqtest::ReadFile(m_sJournal);
      d.spoil(s);
      xqtest::WriteFile(m_sJournal, s);
      for (int iOpen = 0; iOpen < 2; ++iOpen) {
        const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
        EXPECT_NE(sMessage.find("\"" + m_sJournal + "\" is damaged"), std::string::npos) << sMessage;
        EXPECT_EQ(xqtest::ReadFile(m_sJournal), s);
        EXPECT_EQ(xqtest::ReadFile(m_sData), f.sFile);
      }
      fs::remove(m_sJournal);
    }
  }
}

// A file of a journal of several files cut shorter than the journal
// restores, by bytes no record holds (here where the samples of a large
// file do not reach): the edit never cut them, so another program did, and
// the journal is set aside. Cut by bytes the records hold, it is restored.
TEST_F(JournalTest, AMemberCutByBytesNoRecordHoldsIsAnotherFile) {
  const std::string sStore = m_tmp.Path("data.xqb");
  std::string sStoreBytes(2 * 1024 * 1024, '\0');
  for (size_t u = 0; u < sStoreBytes.size(); ++u) sStoreBytes[u] = static_cast<char>('a' + u % 23);
  const size_t uHeld = sStoreBytes.size() - 8 * 1024;  // the records hold the store from here on
  for (const size_t uCut : {uHeld, uHeld + 1, uHeld - 1, uHeld - 1000}) {
    SCOPED_TRACE("cut to " + std::to_string(uCut));
    xqtest::WriteFile(m_sData, kOld);
    xqtest::WriteFile(sStore, sStoreBytes);
    const int iStatus = xqtest::InChild([&] {
      XqIO data(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      XqIO store(sStore.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      new XqJournalSession({{&data, {{2, 3}}}, {&store, {}}});
      data.WriteTo(2, "xyz", 3);
      XqJournalSession::BeforeWrite(store, uHeld, sStoreBytes.size() - uHeld);
      store.Truncate(static_cast<uint32_t>(sStoreBytes.size() - uHeld));
      data.Flush();
      store.Flush();
      _exit(0);  // as a kill
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(iStatus));
    fs::resize_file(sStore, uCut);
    const std::string sHalf = xqtest::ReadFile(m_sData), sHalfStore = xqtest::ReadFile(sStore);
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
    if (uCut >= uHeld) {
      EXPECT_EQ(sMessage, xqtest::kNoException);
      EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
      EXPECT_TRUE(xqtest::ReadFile(sStore) == sStoreBytes);
    } else {
      EXPECT_NE(sMessage.find("made for another file than the present \"" + sStore + "\""), std::string::npos)
          << sMessage;
      EXPECT_EQ(xqtest::ReadFile(m_sData), sHalf);
      EXPECT_TRUE(xqtest::ReadFile(sStore) == sHalfStore);
      EXPECT_TRUE(fs::exists(m_sJournal + "-unapplied"));
      fs::remove(m_sJournal + "-unapplied");
    }
    EXPECT_FALSE(fs::exists(m_sJournal));
  }
}

// Another program's version of a large file (4 MiB) whose journal holds its
// last MiB, with a stretch of 128 KiB anywhere before rewritten: the
// samples, spread over the whole file, reach it, and the journal is set
// aside. The file itself, untouched there, is restored.
TEST_F(JournalTest, SamplesSpreadOverTheWholeFileTellAnotherProgramsVersion) {
  std::string sBytes(4 * 1024 * 1024, '\0');
  for (size_t u = 0; u < sBytes.size(); ++u) sBytes[u] = static_cast<char>('a' + u % 19);
  const size_t uRange = 3 * 1024 * 1024;
  for (const size_t uAt : {size_t{0}, size_t{64 * 1024}, size_t{1536 * 1024}, uRange - 128 * 1024, size_t{~0ull}}) {
    const bool bChanged = uAt != ~size_t{0};
    SCOPED_TRACE(bChanged ? "rewritten at " + std::to_string(uAt) : std::string("the file itself"));
    xqtest::WriteFile(m_sData, sBytes);
    const int iStatus = xqtest::InChild([&] {
      XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      new XqRollbackJournal(io, {{uRange, sBytes.size() - uRange}});
      io.WriteTo(uRange, "rewritten", 9);
      io.Flush();
      _exit(0);
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(iStatus));
    std::string sOther = xqtest::ReadFile(m_sData);
    if (bChanged)
      for (size_t u = uAt; u < uAt + 128 * 1024; ++u) sOther[u] = static_cast<char>(std::toupper(sOther[u]));
    xqtest::WriteFile(m_sData + ".other", sOther);
    fs::rename(m_sData + ".other", m_sData);
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
    if (bChanged) {
      EXPECT_NE(sMessage.find("made for another file"), std::string::npos) << sMessage;
      EXPECT_TRUE(xqtest::ReadFile(m_sData) == sOther);
      EXPECT_TRUE(fs::exists(m_sJournal + "-unapplied"));
      fs::remove(m_sJournal + "-unapplied");
    } else {
      EXPECT_EQ(sMessage, xqtest::kNoException);
      EXPECT_TRUE(xqtest::ReadFile(m_sData) == sBytes);
    }
  }
}

// A new journal takes its name only while no journal is under it: one that
// another edit put there between the look and the naming is kept as it is,
// and the edit is refused without touching the file, for a journal of one
// file and one of several.
std::string g_sOthersJournal;
bool g_bPutOthers = false;
bool PutOthersJournalFirst(xqport::IoCall, int, const char* sPath) {
  if (g_bPutOthers && sPath != nullptr && g_sOthersJournal == sPath) {
    g_bPutOthers = false;
    xqtest::WriteFile(g_sOthersJournal, "another edit's journal");
  }
  return true;
}

TEST_F(JournalTest, ANewJournalNeverReplacesOneUnderItsName) {
  for (const bool bSession : {false, true}) {
    SCOPED_TRACE(bSession ? "several files" : "one file");
    xqtest::WriteFile(m_sData, kOld);
    g_sOthersJournal = m_sJournal;
    g_bPutOthers = true;
    xqport::SetIoHook(&PutOthersJournalFirst);
    const std::string sMessage = MessageOf([&] {
      XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      if (bSession) {
        XqJournalSession session({{&io, {{0, 5}}}});
        session.Commit();
      } else {
        XqRollbackJournal journal(io, {{0, 5}});
        journal.Commit();
      }
    });
    xqport::SetIoHook(nullptr);
    EXPECT_FALSE(g_bPutOthers) << "the journal was never named";
    EXPECT_NE(sMessage.find("\"" + m_sJournal + "\""), std::string::npos) << sMessage;
    EXPECT_EQ(xqtest::ReadFile(m_sJournal), "another edit's journal");
    EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
    fs::remove(m_sJournal);
  }
}

TEST(AtomicReplace, ForcesTheNewFileToDiskBeforeTheRename) {
  xqtest::TempDir tmp("velmora_replace_");
  const std::string sTarget = tmp.Path("target.ini");
  xqtest::WriteFile(sTarget, "old");
  g_calls.clear();
  xqport::SetIoHook(&RecordCall);
  const bool bReplaced = xqport::ReplaceFileContents(sTarget.c_str(), "new", 3);
  xqport::SetIoHook(nullptr);
  ASSERT_TRUE(bReplaced);
  EXPECT_EQ(xqtest::ReadFile(sTarget), "new");
  using C = xqport::IoCall;
  const std::vector<std::pair<C, bool>> expected{
      {C::kCreate, false}, {C::kWrite, true}, {C::kSync, true}, {C::kRename, false}, {C::kSync, false}};
  EXPECT_EQ(g_calls, expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

}  // namespace
