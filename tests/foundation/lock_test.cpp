#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "port/xqport.h"
#include "xqio.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t READ = XqIOInterface::kLockRead;
constexpr int32_t WRITE = XqIOInterface::kLockWrite;
constexpr int32_t kRW = XqIOInterface::kRead | XqIOInterface::kWrite;

using xqtest::MessageOf;

// Two objects on one file: open-file-description locks conflict between
// them even inside one process, as they do between processes.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    XqIOSystem::SetOSCapabilities();
    name_ = (dir_ / "data.bin").string();
    xqtest::WriteFile(name_, std::string(1000, 'x'));
    a_.Open(name_.c_str(), kRW);
    b_.Open(name_.c_str(), kRW);
  }
  void TearDown() override {
    a_.Close();
    b_.Close();
    XqIOSystem::SetOSCapabilities();
  }
  // Whether the other object could take the range now (released at once).
  bool Free(int32_t type, uint64_t offset, uint64_t length) {
    bool b = b_.TryLock(type, offset, length);
    b_.UnLock(type, offset, length);
    return b;
  }

  xqtest::TempDir tmp_{"velmora-lock-"};
  const fs::path dir_ = tmp_.path();
  std::string name_;
  XqIO a_, b_;
};

TEST_F(LockTest, RepeatedHoldsAreCountedAndReleasedOnce) {
  a_.Lock(READ, 0, 10);
  a_.Lock(READ, 0, 10);
  EXPECT_FALSE(Free(WRITE, 0, 10));
  EXPECT_TRUE(Free(READ, 0, 10));  // shared
  EXPECT_FALSE(a_.UnLock(READ, 0, 10));
  EXPECT_FALSE(Free(WRITE, 5, 1));
  EXPECT_TRUE(a_.UnLock(READ, 0, 10));
  EXPECT_TRUE(Free(WRITE, 0, 10));
  EXPECT_TRUE(a_.UnLock(READ, 0, 10));  // never held: true, nothing changes
  EXPECT_TRUE(a_.GetLockTable().empty());
}

TEST_F(LockTest, RefusedTryLeavesTheRangeWithCountZero) {
  ASSERT_TRUE(a_.TryLock(WRITE, 0, 0));
  EXPECT_FALSE(b_.TryLock(READ, 100, 10));
  ASSERT_EQ(b_.GetLockTable().size(), 1u);
  EXPECT_EQ(b_.GetLockTable()[0]->GetCount(), 0);
  a_.UnLock(WRITE, 0, 0);
  EXPECT_TRUE(b_.TryLock(READ, 100, 10));  // the same entry is reused
  EXPECT_EQ(b_.GetLockTable().size(), 1u);
  EXPECT_TRUE(b_.UnLock(READ, 100, 10));
  EXPECT_TRUE(b_.GetLockTable().empty());
}

TEST_F(LockTest, TheOtherTypeOnAHeldRangeIsRefused) {
  a_.Lock(READ, 0, 10);
  try {
    a_.Lock(WRITE, 0, 10);
    FAIL();
  } catch (XqException& e) {
    EXPECT_EQ(std::string(e.GetErrorMessage()),
              "Could not establish a WRITE lock of length 10 at offset 0; READ lock already held! (" + name_ + ")");
    EXPECT_STREQ(e.GetClassName(), "XqIOInterfaceWithLocking");
    EXPECT_EQ(std::string(e.GetCallpath()), "FindOrAddLock() of XqIOInterfaceWithLocking\r\nLock() of XqIOInterfaceWithLocking");
  }
  EXPECT_EQ(a_.GetLockTable()[0]->GetCount(), 1);
  // UnLock does not compare the type.
  EXPECT_TRUE(a_.UnLock(WRITE, 0, 10));
  EXPECT_TRUE(Free(WRITE, 0, 10));
}

TEST_F(LockTest, OverlappingRangesOfOneObjectStayIndependent) {
  a_.Lock(READ, 0, 10);
  a_.Lock(WRITE, 0, 11);  // another range: goes to the system
  EXPECT_FALSE(Free(READ, 0, 10));
  a_.UnLock(WRITE, 0, 11);
  EXPECT_TRUE(Free(READ, 0, 10));
  EXPECT_FALSE(Free(WRITE, 9, 1));  // the READ range is still held
  EXPECT_TRUE(Free(WRITE, 10, 1));
  a_.UnLock(READ, 0, 10);

  a_.Lock(WRITE, 0, 100);
  a_.Lock(READ, 50, 100);  // must not weaken the WRITE range under it
  EXPECT_FALSE(Free(READ, 60, 10));
  EXPECT_TRUE(a_.UnLock(WRITE, 0, 100));
  EXPECT_TRUE(Free(READ, 60, 10));
  EXPECT_FALSE(Free(WRITE, 120, 5));
  EXPECT_TRUE(Free(WRITE, 0, 50));
}

TEST_F(LockTest, LengthZeroCoversBytesAppendedLater) {
  a_.Lock(WRITE, 100, 0);
  a_.Seek(0, 2);
  a_.Write(std::string(5000, 'y').data(), 5000);
  a_.Flush();
  EXPECT_FALSE(Free(READ, 4000, 10));
  EXPECT_FALSE(Free(READ, 1ull << 40, 1));
  EXPECT_TRUE(Free(WRITE, 0, 100));
}

TEST_F(LockTest, CloseReleasesEveryLock) {
  a_.Lock(WRITE, 0, 10);
  a_.Lock(READ, 20, 10);
  a_.Lock(READ, 20, 10);
  a_.Lock(WRITE, 500, 0);
  a_.Close();
  EXPECT_TRUE(Free(WRITE, 0, 0));
  EXPECT_EQ(MessageOf([&] { a_.Lock(READ, 0, 1); }), "Base lock not setup ()");
  EXPECT_EQ(MessageOf([&] { a_.UnLock(READ, 0, 1); }), "Base lock not setup ()");
}

TEST_F(LockTest, SystemFailuresNameTheFile) {
  XqIO ro(name_.c_str(), XqIOInterface::kRead);
  std::string message = MessageOf([&] { ro.Lock(WRITE, 0, 0); });  // POSIX: exclusive needs write access
  EXPECT_EQ(message.rfind("Could not lock file -- ", 0), 0u) << message;
  EXPECT_EQ(message.substr(message.size() - name_.size() - 2), "(" + name_ + ")");
  EXPECT_EQ(ro.GetLockTable()[0]->GetCount(), 0);
  EXPECT_TRUE(ro.UnLock(WRITE, 0, 0));
  EXPECT_TRUE(ro.TryLock(READ, 0, 0));
}

TEST_F(LockTest, WithoutTheExtendedCapabilityReadLocksAreExclusive) {
  XqIOSystem::SetOSCapabilityWord(1);
  a_.Lock(READ, 0, 10);
  EXPECT_FALSE(Free(READ, 5, 1));
  EXPECT_TRUE(Free(READ, 10, 1));
  a_.UnLock(READ, 0, 10);
  EXPECT_TRUE(Free(WRITE, 0, 10));
  XqIOSystem::SetOSCapabilities();
  EXPECT_EQ(XqIOSystem::GetOSCapabilities(), 7);
}

TEST_F(LockTest, AWaitingLockGetsTheRangeWhenTheHolderLetsGo) {
  for (int32_t word : {7, 0}) {
    SCOPED_TRACE(word);
    XqIOSystem::SetOSCapabilityWord(word);
    a_.Lock(WRITE, 0, 0);
    std::atomic<bool> released{false}, early{false}, done{false};
    std::thread waiter([&] {
      b_.Lock(READ, 10, 10);
      early = !released;
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    released = true;
    a_.UnLock(WRITE, 0, 0);
    waiter.join();
    EXPECT_FALSE(early);
    EXPECT_TRUE(b_.UnLock(READ, 10, 10));
  }
}

TEST_F(LockTest, LocksHoldAgainstAnotherProcess) {
  a_.Lock(WRITE, 0, 0);
  std::string released = (dir_ / "released").string();
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child's own open file; the inherited objects are never touched.
    int code = 0;
    try {
      XqIO mine(name_.c_str(), kRW);
      if (mine.TryLock(READ, 0, 10)) code = 1;
      mine.Lock(READ, 0, 10);  // waits for the parent
      if (!fs::exists(released)) code = 2;
      mine.Close();
    } catch (...) {
      code = 3;
    }
    _exit(code);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ofstream(released) << "1";
  a_.UnLock(WRITE, 0, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The one wait of the library: a lock still held when the wait ends is
// refused, and the refused range is not left behind to stand in the way of
// a lock of the other type; a lock let go during the wait is granted.
TEST_F(LockTest, TheBoundedWaitRefusesAndLeavesNothingBehind) {
  const int iOld = XqLockWait::GetTimeout();
  XqLockWait::SetTimeout(0);
  a_.Lock(WRITE, 0, 0);
  EXPECT_FALSE(b_.WaitLock(READ, 0, 0));
  EXPECT_EQ(b_.GetLockTable().size(), 0u);
  a_.UnLock(WRITE, 0, 0);
  EXPECT_TRUE(b_.WaitLock(WRITE, 0, 0));  // no stale READ entry refuses it
  EXPECT_TRUE(b_.UnLock(WRITE, 0, 0));

  // Without limit, the waiter gets the range once the holder lets go.
  XqLockWait::SetTimeout(-1);
  a_.Lock(WRITE, 0, 0);
  std::atomic<bool> started{false}, released{false}, early{false};
  std::thread waiter([&] {
    started = true;
    early = !b_.WaitLock(READ, 0, 0) || !released;
  });
  while (!started) std::this_thread::yield();
  released = true;
  a_.UnLock(WRITE, 0, 0);
  waiter.join();
  EXPECT_FALSE(early);
  EXPECT_TRUE(b_.UnLock(READ, 0, 0));
  XqLockWait::SetTimeout(iOld);
}

// The identity tells a file deleted and made anew under the same name from
// the old one, even when the file system gives it the old inode and the
// same size and modification time.
TEST(FileIdentity, TellsARecreatedFileApart) {
  xqtest::TempDir tmp{"velmora-identity-"};
  const std::string sName = tmp.Path("f");
  xqtest::WriteFile(sName, "same bytes");
  xqport::FileIdentity before;
  ASSERT_TRUE(xqport::StatPath(sName.c_str(), before));
  xqport::FileIdentity again;
  ASSERT_TRUE(xqport::StatPath(sName.c_str(), again));
  EXPECT_EQ(before, again);
  EXPECT_TRUE(before.SameFileAs(again));
  fs::remove(sName);
  xqtest::WriteFile(sName, "same bytes");
  fs::last_write_time(sName, fs::last_write_time(sName) - std::chrono::hours(1));
  xqport::FileIdentity after;
  ASSERT_TRUE(xqport::StatPath(sName.c_str(), after));
  EXPECT_FALSE(after == before);  // the change time at least moves on
  if (after.bHasBirth && after.ullInode == before.ullInode) {
    EXPECT_FALSE(after.SameFileAs(before));
  }
}

// A rename that refuses an existing target leaves both files as they were.
TEST(FileIdentity, ARenameWithoutReplaceRefusesAnExistingTarget) {
  xqtest::TempDir tmp{"velmora-rename-"};
  const std::string a = tmp.Path("a"), b = tmp.Path("b"), c = tmp.Path("c");
  xqtest::WriteFile(a, "a");
  xqtest::WriteFile(b, "b");
  EXPECT_FALSE(xqport::RenameFileNoReplace(a.c_str(), b.c_str()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(xqtest::ReadFile(a), "a");
  EXPECT_EQ(xqtest::ReadFile(b), "b");
  EXPECT_TRUE(xqport::RenameFileNoReplace(a.c_str(), c.c_str()));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(xqtest::ReadFile(c), "a");
}

}  // namespace
