// List files: the header, allocation with splitting, freeing that merges,
// serialised objects, list edits, and damaged files refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xqiolist.h"
#include "xqiounbuffered.h"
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
  EXPECT_EQ(MessageOf([&] { XqIOList<Text>(&m_file, 16, Text{}); }), "List file is of an unsupported version");
  m_file.WriteTo(0, "NotAList", 8);
  EXPECT_EQ(MessageOf([&] { XqIOList<Text>(&m_file, 16, Text{}); }), "Bound-to file is not a list file");
}

}  // namespace
