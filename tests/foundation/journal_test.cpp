// The rollback journal: a journal left by a killed edit restores the file at
// the next recovery; an unfinished one is dropped; one that cannot be applied
// says the file must not be read; a rollback in process puts the bytes back.
// And the atomic replace forces the new file to disk before the rename.
#include <gtest/gtest.h>
#include <zlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

TEST_F(JournalTest, AnUnfinishedJournalIsDroppedAndADamagedOneKept) {
  // Unfinished: the edit died while its journal was being written, so the
  // file was never touched; the journal, cut anywhere, goes.
  struct Cut {
    const char* sName;
    std::function<uintmax_t(uintmax_t)> size;
  } cuts[] = {{"inside the head", [](uintmax_t) { return 30; }},
              {"inside the journaled bytes", [](uintmax_t n) { return n - 10; }},
              {"before the checksum's last byte", [](uintmax_t n) { return n - 1; }}};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.sName);
    xqtest::WriteFile(m_sData, kOld);
    const int iStatus = xqtest::InChild([&]() -> int {
      XqIO io(m_sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
      new XqRollbackJournal(io, {{5, 15}});
      _exit(0);  // killed before the first byte of the file changed
    });
    ASSERT_TRUE(WIFEXITED(iStatus));
    fs::resize_file(m_sJournal, c.size(fs::file_size(m_sJournal)));
    EXPECT_FALSE(XqRollbackJournal::Recover(m_sData.c_str()));
    EXPECT_FALSE(fs::exists(m_sJournal));
    EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);
  }

  // Damaged after the edit began: the file differs from the journal where
  // it journaled, so the journal is kept and every open refused, naming
  // both, with the half-written file left as it is.
  struct Damage {
    const char* sName;
    std::function<void(std::string&)> spoil;
  } damages[] = {
      {"one journaled byte changed", [](std::string& s) { s[s.size() - 4 - 15] ^= 1; }},
      {"one byte of the head changed", [](std::string& s) { s[10] ^= 1; }},
      {"four bytes appended", [](std::string& s) { s += "abcd"; }},
      {"its last byte cut", [](std::string& s) { s.pop_back(); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.sName);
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
    // The next open finds nothing to do.
    EXPECT_FALSE(XqRollbackJournal::Recover(m_sData.c_str()));
    EXPECT_EQ(xqtest::ReadFile(m_sData), sNew);
    fs::remove(sKept);
  }
  // A second journal set aside takes a name of its own.
  LeaveAKilledEdit();
  xqtest::WriteFile(m_sData + ".tmp", "x");
  fs::rename(m_sData + ".tmp", m_sData);
  xqtest::WriteFile(m_sJournal + "-unapplied", "taken");
  EXPECT_NE(MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); }).find("-unapplied-2\""), std::string::npos);
  EXPECT_EQ(xqtest::ReadFile(m_sJournal + "-unapplied"), "taken");
}

// The journal as the last version wrote it ("XQJRNL02": device, inode and
// samples, no head checksum) with the given ranges and length to restore.
std::string SecondFormJournal(const std::string& sData, uint64_t ullLength,
                              const std::vector<std::pair<uint64_t, std::string>>& ranges) {
  std::string s = "XQJRNL02";
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  xqport::FileIdentity id;
  xqport::StatPath(sData.c_str(), id);
  put(ullLength, 8);
  put(sData.size(), 4);
  s += sData;
  put(id.ullDevice, 8);
  put(id.ullInode, 8);
  s += std::string(40, '\0');  // no samples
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

  // The last version's form is still applied to its own file...
  xqtest::WriteFile(m_sJournal, SecondFormJournal(m_sData, 20, {{5, std::string(kOld).substr(5)}}));
  EXPECT_TRUE(XqRollbackJournal::Recover(m_sData.c_str()));
  EXPECT_EQ(xqtest::ReadFile(m_sData), kOld);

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

// A file deleted after the edit died and made anew with the same bytes,
// which the file system gives the old inode: the journal is not applied.
TEST_F(JournalTest, AJournalBesideAFileMadeAnewUnderTheOldInodeIsNotApplied) {
  LeaveAKilledEdit();
  const std::string sBytes = xqtest::ReadFile(m_sData);
  xqport::FileIdentity before;
  ASSERT_TRUE(xqport::StatPath(m_sData.c_str(), before));
  // Made anew until the file system hands out the old inode again.
  xqport::FileIdentity after;
  for (int i = 0; i < 50; ++i) {
    fs::remove(m_sData);
    xqtest::WriteFile(m_sData, sBytes);
    ASSERT_TRUE(xqport::StatPath(m_sData.c_str(), after));
    if (after.ullInode == before.ullInode) break;
    xqtest::WriteFile(m_tmp.Path("spare" + std::to_string(i)), "");  // takes the inode it got
  }
  if (after.ullInode != before.ullInode || !after.bHasBirth)
    GTEST_SKIP() << "the file system gave no old inode back, or keeps no birth time";
  const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
  EXPECT_NE(sMessage.find("made for another file"), std::string::npos) << sMessage;
  EXPECT_EQ(xqtest::ReadFile(m_sData), sBytes);
  EXPECT_TRUE(fs::exists(m_sJournal + "-unapplied"));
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
      {"the head cut", [](std::string& j) { j.resize(40); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    leave();
    std::string sJournal = xqtest::ReadFile(m_sJournal);
    ASSERT_EQ(sJournal.compare(0, 8, "XQJRNL04"), 0);
    c.touch(sJournal);
    xqtest::WriteFile(m_sJournal, sJournal);
    const std::string sData = xqtest::ReadFile(m_sData), sStoreNow = xqtest::ReadFile(sStore);
    const std::string sMessage = MessageOf([&] { XqRollbackJournal::Recover(m_sData.c_str()); });
    if (std::string(c.sName) == "the head cut") {
      // Unfinished: no file was written before the head was whole.
      EXPECT_EQ(sMessage, "(no exception)");
      EXPECT_FALSE(fs::exists(m_sJournal));
      EXPECT_EQ(xqtest::ReadFile(m_sData), sData);
    } else if (*c.sExpected == '\0') {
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

  // The second file made anew by another program: neither file is touched
  // and the journal is set aside.
  leave();
  const std::string sHalf = xqtest::ReadFile(sStore);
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
