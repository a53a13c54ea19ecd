// List files: the header, allocation with splitting, freeing that merges,
// serialised objects, list edits, and damaged files refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "xqiolist.h"
#include "xqiounbuffered.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// A value that serialises as its text and a NUL.
struct Text {
  std::string s;
  void Read(XqInputStreamInterface& in) {
    XqString t;
    in.ReadString(t, '\0');
    s = t.GetCString();
  }
  void Write(XqOutputStreamInterface& out) const { out.WriteString(s.c_str(), true); }
};

// List 0's texts, bound with the file's number of lists (0: not known).
std::vector<std::string> Walk(XqIOInterface& file, int32_t lLists) {
  XqIOList<Text> list(&file, XqIOListBase::ListBlock(0), Text{}, lLists);
  std::vector<std::string> out;
  for (auto it = list.begin(); !it->AtEnd(); ++*it) out.push_back((**it).s);
  return out;
}

class ListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_file.Open(m_tmp.Path("l.lst").c_str(), 0x1b);
    XqIOListBase::PrepareFile(m_file, 1);
  }
  void TearDown() override { m_file.Close(); }
  std::string Bytes() { return xqtest::ReadFile(m_tmp.Path("l.lst")); }
  // The free list as (position, size) pairs.
  std::vector<std::pair<uint64_t, uint64_t>> FreeList(XqIOListBase& list) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    XqIOListBase::void_iterator it(list, XqIOListBase::kFreeListBlock);
    for (; !it.AtEnd(); ++it) out.emplace_back(it.GetPosition(), list.ReadWord(it.GetPosition()));
    return out;
  }
  // A free list holding one block of uSize bytes at uAt.
  void OneFreeBlock(XqIOListBase& list, uint64_t uAt, uint64_t uSize) {
    list.AllocateFromEnd(uAt + uSize - m_file.GetFileSize64());
    list.WriteWord(uAt, uSize);
    list.WriteWord(uAt + 8, 0);
    list.WriteWord(16, uAt);
  }

  xqtest::TempDir m_tmp{"velmora_list_"};
  XqIOUnbuffered m_file;
};

TEST_F(ListFileTest, ANewFileIsItsHeader) {
  EXPECT_EQ(Bytes(), std::string("ListFile\x1c\x02", 10) + std::string(22, '\0'));
  XqIOListBase list(&m_file);
  EXPECT_EQ(list.Allocate(16), 32u);
  EXPECT_EQ(MessageOf([&] { XqIOListBase::PrepareFile(m_file, 0); }), "List files require at least one list");
}

TEST_F(ListFileTest, AllocationSplitsAndFreeingMerges) {
  XqIOListBase list(&m_file);
  OneFreeBlock(list, 100, 48);
  EXPECT_EQ(list.Allocate(16), 100u);
  EXPECT_EQ(FreeList(list), (std::vector<std::pair<uint64_t, uint64_t>>{{116, 32}}));
  list.Free(100, 16);  // touches the free block above it
  EXPECT_EQ(FreeList(list), (std::vector<std::pair<uint64_t, uint64_t>>{{100, 48}}));
  EXPECT_EQ(list.Allocate(48), 100u);
  EXPECT_TRUE(FreeList(list).empty());

  // Three blocks; freeing the outer two and then the middle one leaves one.
  const uint64_t a = list.Allocate(32), b = list.Allocate(16), c = list.Allocate(48);
  list.Free(a, 32);
  list.Free(c, 48);
  EXPECT_EQ(FreeList(list).size(), 2u);
  list.Free(b, 16);
  EXPECT_EQ(FreeList(list), (std::vector<std::pair<uint64_t, uint64_t>>{{a, 96}}));
  EXPECT_EQ(MessageOf([&] { list.Free(a + 16, 16); }), "Block of 16 bytes at " + std::to_string(a + 16) + " is already free");

  EXPECT_EQ(MessageOf([&] { list.Allocate(24); }), "Must allocate a multiple of 16 bytes from list");
  EXPECT_EQ(MessageOf([&] { list.Free(a, 40); }), "Cannot free blocks unless they are a multiple of 16 bytes");
}

TEST_F(ListFileTest, ObjectsTakeTheirCapacityAndMoveOnlyWhenTheyGrow) {
  for (const auto& [ulLength, ulCapacity] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 16}, {12, 16}, {13, 32}, {28, 32}, {29, 48}, {44, 48}})
    EXPECT_EQ(XqIOListBase::CapacityFor(ulLength), ulCapacity) << ulLength;
  XqIOListBase list(&m_file);
  const std::string big(40, 'x');
  const uint64_t p = list.AppendSerializedObject(big.data(), 40);
  EXPECT_EQ(list.ReadObjectCapacity(p), 48u);
  EXPECT_EQ(list.RewriteSerializedObject(p, "ten bytes.", 10), p);
  EXPECT_EQ(FreeList(list), (std::vector<std::pair<uint64_t, uint64_t>>{{p + 16, 32}}));
  // Growing back fits where the freed tail follows.
  EXPECT_EQ(list.RewriteSerializedObject(p, big.data(), 40), p);
  EXPECT_TRUE(FreeList(list).empty());
}

TEST_F(ListFileTest, TypedListsInsertWalkAndDrop) {
  XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{});
  {
    auto it = list.begin();
    list.insert(*it, Text{"b"});  // at the end: appends
    list.insert(*it, Text{"c"});
  }
  {
    auto it = list.begin();
    list.insert(*it, Text{"a"});  // on the first node: becomes the first
  }
  std::vector<std::string> seen;
  for (auto it = list.begin(); !it->AtEnd(); ++*it) seen.push_back((**it).s);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  {
    auto it = list.begin();
    (*it).Modify().s = "a value long enough to move its object block";
    it->End();
  }
  {
    auto it = list.begin();
    EXPECT_EQ((**it).s, "a value long enough to move its object block");
    it->Drop();
    it->Drop();
    it->Drop();
    EXPECT_TRUE(it->AtEnd());
    EXPECT_EQ(MessageOf([&] { it->Drop(); }), "Cannot drop the end() iterator");
  }
  EXPECT_EQ(list.ReadWord(24), 0u);
}

TEST_F(ListFileTest, DamagedFilesAreRefused) {
  XqIOListBase raw(&m_file);
  // A node that links to itself: the walk stops with a message.
  const uint64_t node = raw.Allocate(16);
  raw.WriteWord(node, 0);
  raw.WriteWord(node + 8, node);
  raw.WriteWord(24, node);
  EXPECT_NE(MessageOf([&] {
              XqIOListBase::void_iterator it(raw, XqIOListBase::ListBlock(0));
              for (;;) ++it;
            }).find("form a cycle"),
            std::string::npos);
  raw.WriteWord(node + 8, 1 << 30);  // outside the file
  EXPECT_NE(MessageOf([&] {
              XqIOListBase::void_iterator it(raw, XqIOListBase::ListBlock(0));
              ++it;
            }).find("outside the file"),
            std::string::npos);

  // A free list that links into the header: taken for a block, it would
  // overwrite the heads.
  raw.WriteWord(24, 0);
  raw.WriteWord(16, 24);
  EXPECT_NE(MessageOf([&] { raw.Allocate(16); }).find("a block of 16 bytes at 24 lies outside the file"),
            std::string::npos);
  EXPECT_EQ(raw.ReadWord(24), 0u);
  raw.WriteWord(16, 0);

  m_file.WriteTo(8, "\x1d\x02", 2);
  EXPECT_EQ(MessageOf([&] { XqIOList<Text>(&m_file, 16, Text{}); }),
            "List file \"" + std::string(m_file.GetFileName()) + "\" is of an unsupported version");
  m_file.WriteTo(0, "NotAList", 8);
  EXPECT_EQ(MessageOf([&] { XqIOList<Text>(&m_file, 16, Text{}); }),
            "Bound-to file \"" + std::string(m_file.GetFileName()) + "\" is not a list file");
}

// Files whose free list hands out bytes that a list still uses. An
// allocation writes over the block it takes, so such a file is refused before
// anything is handed out, and is left as it was.
TEST_F(ListFileTest, FreeBlocksOverBlocksInUseAreRefused) {
  // List 0: nodes at 32, 80, 128 with their 32-byte objects at 48, 96, 144.
  {
    XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{});
    auto it = list.begin();
    for (const char* s : {"element number one", "element number two", "element number six"})
      list.insert(*it, Text{s});
  }
  ASSERT_EQ(m_file.GetFileSize64(), 176u);
  const std::string sSound = Bytes();
  const std::string sFile = m_tmp.Path("l.lst");
  // Each case: the free blocks as (position, size), chained in this order.
  const struct {
    const char* sName;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    const char* sMessage;
  } cases[] = {
      {"on an object", {{96, 32}}, "the free block of 32 bytes at 96 lies over a block in use at 96"},
      {"across an object and a node", {{56, 32}}, "the free block of 32 bytes at 56 lies over a block in use at 48"},
      {"off the granularity", {{176, 24}}, "a free block at 176 has 24 bytes, not a multiple of 16"},
      {"over each other", {{176, 32}, {192, 16}}, "the free block at 192 overlaps or comes before the one at 176"},
      {"out of order", {{192, 16}, {176, 16}}, "the free block at 176 overlaps or comes before the one at 192"},
      {"past the end", {{192, 32}}, "a block of 32 bytes at 192 lies outside the file"},
  };
  for (const auto& c : cases) {
    m_file.Truncate64();
    m_file.WriteTo(0, sSound.data(), static_cast<uint32_t>(sSound.size()));
    XqIOListBase raw(&m_file);
    raw.AllocateFromEnd(32);  // room for free blocks at 176 and 192
    uint64_t uLink = 16;
    for (const auto& [uAt, uSize] : c.blocks) {
      if (uAt + 16 <= m_file.GetFileSize64()) {
        raw.WriteWord(uAt, uSize);
        raw.WriteWord(uAt + 8, 0);
      }
      raw.WriteWord(uLink, uAt);
      uLink = uAt + 8;
    }
    const std::string sDamaged = Bytes();
    const std::string sExpected = "Damaged list file \"" + sFile + "\": " + c.sMessage;
    EXPECT_EQ(MessageOf([&] { XqIOList<Text>(&m_file, XqIOListBase::ListBlock(0), Text{}); }), sExpected) << c.sName;
    // A bare list file checks before its first allocation.
    EXPECT_EQ(MessageOf([&] { XqIOListBase(&m_file).Allocate(16); }), sExpected) << c.sName;
    EXPECT_EQ(Bytes(), sDamaged) << c.sName;
  }

  // An object whose capacity reaches over the next node: shrinking it would
  // free part of that node.
  m_file.Truncate64();
  m_file.WriteTo(0, sSound.data(), static_cast<uint32_t>(sSound.size()));
  m_file.WriteTo(48, "\x40\0\0\0", 4);
  EXPECT_EQ(MessageOf([&] { XqIOList<Text>(&m_file, XqIOListBase::ListBlock(0), Text{}); }),
            "Damaged list file \"" + sFile + "\": the block of 64 bytes at 48 overlaps the block at 80");

  // A sound free block (the tail that a shrinking object gives back) is taken.
  m_file.Truncate64();
  m_file.WriteTo(0, sSound.data(), static_cast<uint32_t>(sSound.size()));
  {
    XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{});
    auto it = list.begin();
    (*it).Modify().s = "a value of thirty-odd characters";
    it->End();
  }
  XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{});
  ASSERT_EQ(FreeList(list).size(), 1u);
  auto it = list.begin();
  list.insert(*it, Text{"new"});
  it->End();
  std::vector<std::string> seen;
  for (auto walk = list.begin(); !walk->AtEnd(); ++*walk) seen.push_back((**walk).s);
  EXPECT_EQ(seen, (std::vector<std::string>{"new", "a value of thirty-odd characters", "element number two",
                                            "element number six"}));
  EXPECT_TRUE(FreeList(list).empty());
}

// The blocks of every list that the header holds count, and so do the value
// blocks, objects and inner lists of a list of lists.
TEST_F(ListFileTest, FreeBlocksAreCheckedAgainstEveryListOfTheFile) {
  const std::string sFile = m_tmp.Path("l.lst");
  using Outer = XqIOListOfLists<Text, XqIOList<Text>>;
  int32_t lLists = 0;
  const std::function<uint64_t()> builds[] = {
      // A second list: its node and object are the last 32 bytes.
      [&] {
        lLists = 2;
        XqIOListBase::PrepareFile(m_file, 2);
        XqIOList<Text> second(&m_file, XqIOListBase::ListBlock(1), Text{});
        second.insert(*second.begin(), Text{"x"});
        return m_file.GetFileSize64() - 16;
      },
      // A list of lists whose element's inner list holds one element: the
      // inner object is the last 16 bytes.
      [&] {
        lLists = 1;
        XqIOListBase::PrepareFile(m_file, 1);
        Outer outer(&m_file, XqIOListBase::ListBlock(0), Text{});
        outer.insert(*outer.begin(), Text{"transaction"});
        auto it = outer.begin();
        XqIOList<Text> inner(&m_file, it->GetValueBlock(), Text{});
        it->End();
        inner.insert(*inner.begin(), Text{"action"});
        return m_file.GetFileSize64() - 16;
      },
  };
  for (const auto& build : builds) {
    uint64_t uObject = 0;
    ASSERT_EQ(xqtest::FailureDetails([&] { uObject = build(); }), "no exception");
    XqIOListBase raw(&m_file);
    raw.WriteWord(uObject, 16);
    raw.WriteWord(uObject + 8, 0);
    raw.WriteWord(16, uObject);
    const std::string sExpected = "Damaged list file \"" + sFile + "\": the free block of 16 bytes at " +
                                  std::to_string(uObject) + " lies over a block in use at " + std::to_string(uObject);
    EXPECT_EQ(MessageOf([&] { Outer(&m_file, XqIOListBase::ListBlock(0), Text{}, lLists); }), sExpected);
  }

  // A block that a kill left unlinked at the start is no list, though its
  // words lie where the head of list 1 would: the file is taken.
  XqIOListBase::PrepareFile(m_file, 1);
  XqIOListBase raw(&m_file);
  raw.WriteWord(raw.AllocateFromEnd(32), 1 << 20);
  XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{});
  list.insert(*list.begin(), Text{"a"});
  raw.Free(raw.AllocateFromEnd(16), 16);
  EXPECT_EQ(MessageOf([&] { XqIOList<Text>(&m_file, XqIOListBase::ListBlock(0), Text{}); }), xqtest::kNoException);
}

// A block in use over a free block is what another process leaves for a moment
// while it rewrites an object that grows: the old block is freed before the
// node links the new one, under the node's lock. The check waits for that lock
// rather than refuse the file.
TEST_F(ListFileTest, AnObjectBeingRewrittenElsewhereIsWaitedFor) {
  {
    XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{});
    list.insert(*list.begin(), Text{"one"});  // node 32, object 48
  }
  XqIOListBase raw(&m_file);
  const uint64_t uNew = raw.AppendSerializedObject("a longer value\0", 15);
  raw.Free(48, 16);
  XqIOUnbuffered other;  // another holder: its locks exclude this object's
  other.Open(m_tmp.Path("l.lst").c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
  other.Lock(XqIOInterface::kLockWrite, 32, 8);
  std::thread rewriter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XqIOListBase(&other).WriteWord(32, uNew);
    other.UnLock(XqIOInterface::kLockWrite, 32, 8);
  });
  std::string sMessage = MessageOf([&] { XqIOList<Text>(&m_file, XqIOListBase::ListBlock(0), Text{}); });
  rewriter.join();
  EXPECT_EQ(sMessage, xqtest::kNoException);
  // With no holder the same state is damage.
  raw.WriteWord(32, 48);
  EXPECT_NE(MessageOf([&] { XqIOList<Text>(&m_file, XqIOListBase::ListBlock(0), Text{}); })
                .find("lies over a block in use at 48"),
            std::string::npos);
  other.Close();
}

// The check waits for the holder of the node by the library's one wait,
// however long that is set to last, and refuses, naming the file, once it
// ends with the node still held: never judged damage while a holder may
// yet link the new block.
TEST_F(ListFileTest, AnObjectHeldElsewhereIsWaitedForByTheLibrarysWaitThenRefused) {
  {
    XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{});
    list.insert(*list.begin(), Text{"one"});  // node 32, object 48
  }
  XqIOListBase raw(&m_file);
  const uint64_t uNew = raw.AppendSerializedObject("a longer value\0", 15);
  raw.Free(48, 16);
  const std::string sHeld = Bytes();
  XqIOUnbuffered other;
  other.Open(m_tmp.Path("l.lst").c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
  other.Lock(XqIOInterface::kLockWrite, 32, 8);
  const int iWait = XqLockWait::GetTimeout();
  // A short wait ends in a refusal naming the file; nothing is written.
  XqLockWait::SetTimeout(150);
  EXPECT_EQ(MessageOf([&] { XqIOList<Text>(&m_file, XqIOListBase::ListBlock(0), Text{}); }),
            "The list file \"" + m_tmp.Path("l.lst") + "\" is held by another process; try again later");
  EXPECT_EQ(Bytes(), sHeld);
  // A long one outlasts a holder that takes seconds.
  XqLockWait::SetTimeout(60000);
  std::thread rewriter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    XqIOListBase(&other).WriteWord(32, uNew);
    other.UnLock(XqIOInterface::kLockWrite, 32, 8);
  });
  const std::string sMessage = MessageOf([&] { XqIOList<Text>(&m_file, XqIOListBase::ListBlock(0), Text{}); });
  rewriter.join();
  XqLockWait::SetTimeout(iWait);
  EXPECT_EQ(sMessage, xqtest::kNoException);
  EXPECT_EQ(Walk(m_file, 1), std::vector<std::string>{"a longer value"});
  other.Close();
}

}  // namespace

namespace {

// Words beyond the heads that a binding checks are judged the same way
// whatever the file's size: a word a kill left just past the end of the
// file is not taken for a list once the file grows over where it points.
TEST_F(ListFileTest, WhatFollowsTheCheckedHeadsIsJudgedAlikeAtEverySize) {
  const std::string sFile = m_tmp.Path("l.lst");
  XqIOListBase raw(&m_file);
  const uint64_t uLeftover = raw.AllocateFromEnd(32);
  raw.WriteWord(uLeftover, m_file.GetFileSize64() + 5);  // 5 bytes past the end
  for (const int32_t lLists : {0, 1}) {
    XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{}, lLists);
    auto it = list.begin();
    for (int i = 0; i < 4; ++i) list.insert(*it, Text{"grows the file by a block " + std::to_string(i)});
  }
  ASSERT_GT(m_file.GetFileSize64(), 200u);
  for (const int32_t lLists : {0, 1})
    EXPECT_EQ(xqtest::FailureDetails([&] { EXPECT_EQ(Walk(m_file, lLists).size(), 8u); }), "no exception") << lLists;

  // Told the number, a binding walks every list of the header: a head past
  // the end of the file or a block over a head is damage.
  XqIOListBase::PrepareFile(m_file, 2);
  raw.WriteWord(32, 4096);
  EXPECT_EQ(MessageOf([&] { Walk(m_file, 2); }),
            "Damaged list file \"" + sFile + "\": a block of 16 bytes at 4096 lies outside the file");
  EXPECT_EQ(MessageOf([&] { Walk(m_file, 0); }), xqtest::kNoException);
  XqIOListBase::PrepareFile(m_file, 2);
  OneFreeBlock(raw, 32, 32);
  EXPECT_EQ(MessageOf([&] { Walk(m_file, 2); }),
            "Damaged list file \"" + sFile + "\": a block at 32 lies over the head of the list at 24");
}

// An object that grows is written whole and linked before its old block is
// freed: a kill at any file call of the rewrite leaves a file that opens,
// with the old or the new value, and whose free list still hands out space.
TEST_F(ListFileTest, AKilledRewriteOfAGrowingObjectLeavesTheOldOrTheNewValue) {
  const std::string sPath = m_tmp.Path("l.lst");
  const std::string sLong = "a value long enough to need a larger block";
  // Where the larger block comes from: the end of the file, or free space
  // right after the object (the next element's, dropped and freed).
  for (const bool bFreeAfter : {false, true}) {
    XqIOListBase::PrepareFile(m_file, 1);
    {
      XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{}, 1);
      auto it = list.begin();
      for (const char* s : {"one", "two", "six"}) list.insert(*it, Text{s});
    }
    std::vector<std::string> old = {"one", "two", "six"};
    if (bFreeAfter) {
      // Nodes at 32, 64, 96, each followed by its 16-byte object.
      XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{}, 1);
      auto it = list.begin();
      ++*it;
      it->Drop();
      it->Release();
      list.Free(64, 32);
      old = {"one", "six"};
    }
    const std::string sBefore = Bytes();
    int iKills = 0;
    for (int iCall = 1;; ++iCall) {
      m_file.Truncate64();
      m_file.WriteTo(0, sBefore.data(), static_cast<uint32_t>(sBefore.size()));
      const int iStatus = xqtest::InChild([&] {
        XqIOUnbuffered file;
        file.Open(sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
        XqIOList<Text> list(&file, XqIOListBase::ListBlock(0), Text{}, 1);
        auto it = list.begin();
        xqtest::KillAtFileCall(iCall);
        it->Modify().s = sLong;
        it->End();
        xqtest::StopKilling();
        return 0;
      });
      const xqtest::ChildEnd end = xqtest::EndOf(iStatus);
      ASSERT_NE(end, xqtest::ChildEnd::kFailed) << iCall;
      std::vector<std::string> now;
      ASSERT_EQ(xqtest::FailureDetails([&] {
                  now = Walk(m_file, 1);
                  XqIOList<Text> list(&m_file, XqIOListBase::ListBlock(0), Text{}, 1);
                  list.insert(*list.begin(), Text{"after"});
                }),
                "no exception")
          << "free space after: " << bFreeAfter << ", killed at call " << iCall;
      std::vector<std::string> fresh = old;
      fresh[0] = sLong;
      EXPECT_TRUE(now == old || now == fresh) << bFreeAfter << " " << iCall << ": " << now[0];
      if (end == xqtest::ChildEnd::kFinished) {
        EXPECT_EQ(now, fresh);
        break;
      }
      ++iKills;
    }
    EXPECT_GE(iKills, 2) << bFreeAfter;
  }
}

}  // namespace

namespace {

// Several processes that allocate and free blocks of one list file at once,
// each through its own open file, as committers share a transaction log. A
// block handed out is the allocator's alone until it frees it: each process
// fills its blocks with its own byte and finds them so before it frees
// them, and at the end the free list is sound and covers what was freed.
TEST(ListFileSharing, ProcessesAllocatingAndFreeingAtOnceNeverWriteIntoEachOthersBlocks) {
  xqtest::TempDir tmp("velmora_list_shared_");
  const std::string sPath = tmp.Path("shared.lst");
  {
    XqIOUnbuffered file(sPath.c_str(), 0x1b);
    XqIOListBase::PrepareFile(file, 1);
  }
  constexpr int kProcesses = 4;
  constexpr int kRounds = 400;
  const std::vector<int> statuses =
      xqtest::InChildrenTogether(kProcesses, [&](int p, const std::function<void()>& start) {
        int iCode = 0;
        try {
          XqIOUnbuffered file(sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
          start();
          XqIOListBase list(&file);
          const char cMine = static_cast<char>('a' + p);
          std::vector<std::pair<uint64_t, uint64_t>> held;
          uint32_t ulSeed = 2654435761u * static_cast<uint32_t>(p + 1);
          auto next = [&] { return ulSeed = ulSeed * 1103515245u + 12345u; };
          for (int r = 0; r < kRounds && iCode == 0; ++r) {
            // Sizes from 16 to 128 bytes, so that blocks split and merge.
            if (held.size() < 6 || next() % 3 != 0) {
              const uint64_t uSize = 16 * (1 + (next() >> 8) % 8);
              const uint64_t uAt = list.Allocate(uSize);
              const std::string sFill(static_cast<size_t>(uSize), cMine);
              file.WriteTo(uAt, sFill.data(), static_cast<uint32_t>(uSize));
              held.emplace_back(uAt, uSize);
            } else {
              const size_t i = (next() >> 8) % held.size();
              std::string sNow(static_cast<size_t>(held[i].second), '\0');
              file.ReadFrom(held[i].first, sNow.data(), static_cast<uint32_t>(sNow.size()), true);
              if (sNow != std::string(sNow.size(), cMine)) iCode = 10;
              list.Free(held[i].first, held[i].second);
              held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            }
          }
          for (const auto& [uAt, uSize] : held) {
            std::string sNow(static_cast<size_t>(uSize), '\0');
            file.ReadFrom(uAt, sNow.data(), static_cast<uint32_t>(uSize), true);
            if (iCode == 0 && sNow != std::string(sNow.size(), cMine)) iCode = 10;
            list.Free(uAt, uSize);
          }
        } catch (XqException& e) {
          std::fprintf(stderr, "process %d: %s\n", p, e.GetErrorMessage());
          iCode = 11;
        } catch (...) {
          iCode = 12;
        }
        return iCode;
      });
  // 10: a block of the process's own was written by another.
  for (int iStatus : statuses)
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "wait status " << iStatus;
  // Everything was freed: the free list is sound (the binding checks it) and
  // covers the whole body of the file.
  XqIOUnbuffered file(sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
  uint64_t ullFree = 0;
  ASSERT_EQ(MessageOf([&] {
              XqIOList<Text> list(&file, XqIOListBase::ListBlock(0), Text{}, 1);
              XqIOListBase::void_iterator it(list, XqIOListBase::kFreeListBlock);
              for (; !it.AtEnd(); ++it) ullFree += list.ReadWord(it.GetPosition());
            }),
            xqtest::kNoException);
  EXPECT_EQ(ullFree, file.GetFileSize64() - 32);
}

}  // namespace
