// The blob store: its file layout byte for byte, allocation, merging and
// trimming of the descriptor table, delayed freeing, damaged files, a writer
// killed at every write, and a long random run against a model.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory_record.h"
#include "port/xqport.h"
#include "xqblobfile.h"
#include "xqjournal.h"
#include "xqkilltest.h"
#include "xqtestsupport.h"

namespace {

using xqtest::FailureDetails;
using xqtest::MessageOf;

std::string Text(const XqBlob& blob) { return std::string(blob.GetData(), blob.GetSize()); }
XqBlob* NewBlob(const std::string& s) { return new XqBlob(s.data(), static_cast<uint32_t>(s.size())); }

int32_t LongAt(const std::string& bytes, size_t at) {
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return static_cast<int32_t>(u);
}

// The header word of a table written with its checksums: the table's offset
// with the top bit set.
int32_t Checked(int32_t lTable) { return static_cast<int32_t>(static_cast<uint32_t>(lTable) | 0x80000000u); }
int32_t TableOffsetOf(const std::string& bytes) { return LongAt(bytes, 0) & 0x7FFFFFFF; }

void PutLong(std::string& bytes, size_t at, int32_t l) {
  if (bytes.size() < at + 4) bytes.resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(static_cast<uint32_t>(l) >> (8 * i));
}

// The four fields of a descriptor, as the file holds them.
struct Row {
  int32_t next, offset, length, size;
  bool operator==(const Row&) const = default;
};

Row RowOf(const XqBlobFile& store, int32_t lId) {
  const XqBlobDescriptor& d = store.GetDescriptor(lId);
  return {d.GetNext(), d.GetDiskOffset(), d.GetLength(), d.GetDiskSize()};
}

// A blob file of the given table: header, zeroed data area, table.
std::string TableFile(int32_t lTable, int32_t lFree, int32_t lUnused, const std::vector<Row>& rows) {
  std::string s;
  PutLong(s, 0, lTable);
  s.resize(static_cast<size_t>(lTable), '\0');
  PutLong(s, s.size(), lFree);
  PutLong(s, s.size(), lUnused);
  PutLong(s, s.size(), static_cast<int32_t>(rows.size()));
  for (const Row& r : rows)
    for (int32_t l : {r.next, r.offset, r.length, r.size}) PutLong(s, s.size(), l);
  return s;
}

// Everything a table written by the store promises: the areas cover the data
// area without gap or overlap, each at least 64 bytes; the free list ascends
// by offset with no two areas touching and none reaching the table; the
// unused list ascends and holds every unused descriptor; the table does not
// end with an unused descriptor.
void ExpectConsistent(const XqBlobFile& store) {
  const int32_t n = store.GetNumberOfDescriptors();
  std::map<int64_t, int64_t> areas;
  int32_t lUnused = 0;
  for (int32_t id = 1; id <= n; ++id) {
    const XqBlobDescriptor& d = store.GetDescriptor(id);
    if (d.IsUnused()) ++lUnused;
    if (d.IsInMemory() || d.IsUnused()) continue;
    EXPECT_GE(d.GetDiskSize(), XqBlobFile::kMinimumReservation) << "descriptor " << id;
    if (d.IsInUse()) {
      EXPECT_GE(d.GetDiskSize(), d.GetLength()) << "descriptor " << id;
    }
    areas[d.GetDiskOffset()] = static_cast<int64_t>(d.GetDiskOffset()) + d.GetDiskSize();
  }
  int64_t llEnd = 4;
  for (const auto& [start, end] : areas) {
    EXPECT_EQ(start, llEnd) << "gap or overlap";
    llEnd = end;
  }
  EXPECT_EQ(llEnd, store.GetTableOffset());
  int64_t llLast = -1;
  for (int32_t id = store.GetFreeListHead(); id != -1; id = store.GetDescriptor(id).GetNext()) {
    const XqBlobDescriptor& d = store.GetDescriptor(id);
    ASSERT_TRUE(d.IsFreeSpace());
    EXPECT_GT(d.GetDiskOffset(), llLast);
    EXPECT_LT(static_cast<int64_t>(d.GetDiskOffset()) + d.GetDiskSize(), store.GetTableOffset());
    llLast = static_cast<int64_t>(d.GetDiskOffset()) + d.GetDiskSize();  // touching would fail the next test
  }
  int32_t lListed = 0;
  int32_t lPrevious = 0;
  for (int32_t id = store.GetUnusedListHead(); id != -1; id = store.GetDescriptor(id).GetNext()) {
    ASSERT_TRUE(store.GetDescriptor(id).IsUnused());
    EXPECT_GT(id, lPrevious);
    lPrevious = id;
    ++lListed;
  }
  EXPECT_EQ(lListed, lUnused);
  if (n > 0) {
    EXPECT_FALSE(store.GetDescriptor(n).IsUnused());
  }
}

class BlobFileTest : public ::testing::Test {
 protected:
  std::string Bytes() const { return xqtest::ReadFile(m_sBlobPath); }
  // Adds a blob and references it once: it gets its disk space.
  static int32_t Store(XqBlobFile& store, const std::string& s) {
    const int32_t id = store.AddBlob(NewBlob(s));
    store.IncrementReferenceCount(id);
    return id;
  }
  static std::string Get(XqBlobFile& store, int32_t id) {
    XqBlob blob;
    store.GetBlob(id, blob);
    return Text(blob);
  }

  xqtest::TempDir m_tmp{"velmora_blob_"};
  const std::string m_sData = m_tmp.Path("cases.dat");
  const std::string m_sBlobPath = m_tmp.Path("cases.xqb");
};

TEST_F(BlobFileTest, NewStoreStaysEmptyUntilABlobIsReferenced) {
  {
    XqBlobFile store(m_sData.c_str(), 1);  // read only: no file is made
    EXPECT_FALSE(std::filesystem::exists(m_sBlobPath));
    EXPECT_EQ(store.GetNumberOfDescriptors(), 0);
  }
  {
    XqBlobFile store(m_sData.c_str(), 3);  // one that may write makes it, empty
    EXPECT_TRUE(std::filesystem::exists(m_sBlobPath));
    EXPECT_EQ(store.GetNumberOfDescriptors(), 0);
  }
  EXPECT_EQ(Bytes(), "");
  XqBlobFile again(m_sData.c_str(), 3);
  EXPECT_EQ(again.GetTableOffset(), 4);
  EXPECT_EQ(again.GetNumberOfDescriptors(), 0);
}

TEST_F(BlobFileTest, OneSmallBlobGivesTheDocumentedFile) {
  // Also when the data file was opened for appending.
  for (int32_t lFlags : {0x23, 3}) {
    xqtest::WriteFile(m_sBlobPath, "");
    XqBlobFile store(m_sData.c_str(), lFlags);
    EXPECT_EQ(Store(store, "0123456789"), 1);
    EXPECT_EQ(store.GetTableOffset(), 68);
    store.Close();
    EXPECT_EQ(Bytes().size(), 104u) << lFlags;
  }
  const std::string b = Bytes();
  ASSERT_EQ(b.size(), 104u);
  EXPECT_EQ(LongAt(b, 0), Checked(68));
  EXPECT_EQ(b.substr(4, 10), "0123456789");
  // Heads, count, then the descriptor: count 1, offset 4, length 10, size
  // 64; then the two checksums.
  for (auto [at, value] : std::vector<std::pair<size_t, int32_t>>{
           {68, -1}, {72, -1}, {76, 1}, {80, 1}, {84, 4}, {88, 10}, {92, 64}})
    EXPECT_EQ(LongAt(b, at), value) << "at " << at;

  XqBlobFile reopened(m_sData.c_str(), 1);
  EXPECT_EQ(Get(reopened, 1), "0123456789");
  EXPECT_EQ(reopened.GetDescriptor(1).GetReferenceCount(), 1);
}

TEST_F(BlobFileTest, FirstFitTakesOrSplitsAFreeArea) {
  struct Case {
    int32_t lArea;
    Row blob;           // the 30-byte blob's descriptor
    int32_t lFreeHead;  // what is left of the area
    Row area;
  } cases[] = {
      {100, {1, 4, 30, 100}, -1, {-1, -1, -1, -1}},  // 100 - 64 < 64: all of it
      {200, {1, 4, 30, 64}, 1, {-1, 68, -1, 136}},   // the front 64, 136 left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lArea);
    std::filesystem::remove(m_sBlobPath);
    XqBlobFile store(m_sData.c_str(), 3);
    const int32_t a = Store(store, std::string(static_cast<size_t>(c.lArea), 'a'));
    Store(store, "after");  // keeps the freed area away from the table
    store.DecrementReferenceCounts(a);
    ASSERT_EQ(store.GetFreeListHead(), a);
    const int32_t id = Store(store, std::string(30, 'c'));
    EXPECT_EQ(id, 3);
    EXPECT_EQ(RowOf(store, id), c.blob);
    EXPECT_EQ(store.GetFreeListHead(), c.lFreeHead);
    if (c.lFreeHead == -1) {
      EXPECT_EQ(store.GetUnusedListHead(), 1);
      EXPECT_TRUE(store.GetDescriptor(1).IsUnused());
    } else {
      EXPECT_EQ(RowOf(store, 1), c.area);
    }
    EXPECT_EQ(Get(store, id), std::string(30, 'c'));
    ExpectConsistent(store);
  }
}

TEST_F(BlobFileTest, FreedNeighboursMergeAndTheEndShrinks) {
  XqBlobFile store(m_sData.c_str(), 3);
  for (const char* s : {"A", "B", "C", "D"}) Store(store, s);  // 64 bytes each from 4
  store.DecrementReferenceCounts(1);
  store.DecrementReferenceCounts(3);
  EXPECT_EQ(store.GetFreeListHead(), 1);
  EXPECT_EQ(RowOf(store, 1), (Row{3, 4, -1, 64}));
  // B between two free areas: one area of all three, B and C unused.
  store.DecrementReferenceCounts(2);
  EXPECT_EQ(RowOf(store, 1), (Row{-1, 4, -1, 192}));
  EXPECT_EQ(store.GetUnusedListHead(), 2);
  EXPECT_EQ(RowOf(store, 2), (Row{3, -1, -1, -1}));
  EXPECT_EQ(store.GetTableOffset(), 260);
  ExpectConsistent(store);

  // The lowest unused identifier is handed out first.
  const int32_t e = store.AddBlob(NewBlob("E"));
  EXPECT_EQ(e, 2);
  store.FreeDescriptor(e);  // never referenced: back to the unused list
  EXPECT_EQ(store.GetUnusedListHead(), 2);

  // D reaches the table: the table moves to D, then to the free area before it.
  store.DecrementReferenceCounts(4);
  EXPECT_EQ(store.GetTableOffset(), 4);
  EXPECT_EQ(store.GetNumberOfDescriptors(), 0);
  EXPECT_EQ(store.GetFreeListHead(), -1);
  EXPECT_EQ(store.GetUnusedListHead(), -1);
  store.Close();
  const std::string b = Bytes();
  EXPECT_EQ(b.size(), 24u);
  EXPECT_EQ(LongAt(b, 0), Checked(4));
}

TEST_F(BlobFileTest, SpaceThatTheFileStillNeedsIsReusedAfterTheTableIsWritten) {
  {
    XqBlobFile store(m_sData.c_str(), 3);
    for (const char* s : {"A", "B", "C"}) Store(store, s);
  }
  {
    XqBlobFile store(m_sData.c_str(), 3);
    store.DecrementReferenceCounts(2);  // B's bytes are still B in the table on disk
    const int32_t id = Store(store, "D");
    EXPECT_EQ(store.GetDescriptor(id).GetDiskOffset(), 196);  // appended, not over B
    EXPECT_EQ(store.GetFreeListHead(), 2);
  }
  XqBlobFile store(m_sData.c_str(), 3);
  const int32_t id = Store(store, "E");
  EXPECT_EQ(store.GetDescriptor(id).GetDiskOffset(), 68);  // B's old place
  ExpectConsistent(store);
}

TEST_F(BlobFileTest, TrimStopsAtADescriptorInUse) {
  // 2 unused (merged into 1), 3 in use, 4 freed at the end of the table.
  XqBlobFile store(m_sData.c_str(), 3);
  for (const char* s : {"1", "2", "3", "4"}) Store(store, s);
  store.DecrementReferenceCounts(1);
  store.DecrementReferenceCounts(2);
  ASSERT_EQ(store.GetUnusedListHead(), 2);
  store.DecrementReferenceCounts(4);
  EXPECT_EQ(store.GetNumberOfDescriptors(), 3);
  EXPECT_EQ(store.GetUnusedListHead(), 2);
  EXPECT_EQ(store.GetDescriptor(2).GetNext(), -1);
  EXPECT_EQ(store.GetTableOffset(), 196);
  ExpectConsistent(store);
  // Releasing 3 now takes 2 with it, and the free area 1 with the table.
  store.DecrementReferenceCounts(3);
  EXPECT_EQ(store.GetNumberOfDescriptors(), 0);
  EXPECT_EQ(store.GetUnusedListHead(), -1);
  EXPECT_EQ(store.GetTableOffset(), 4);
}

TEST_F(BlobFileTest, CountsIdentifiersAndContentsSurviveReopening) {
  const std::vector<std::string> contents = {"", std::string(1000, 'x'), std::string("tail\0with zero", 14), "short"};
  {
    XqBlobFile store(m_sData.c_str(), 3);
    for (const std::string& s : contents) Store(store, s);
    store.IncrementReferenceCount(2);
    store.DecrementReferenceCounts(4);  // freed: its area goes with the table
  }
  XqBlobFile store(m_sData.c_str(), 3);
  ASSERT_EQ(store.GetNumberOfDescriptors(), 3);
  for (int32_t id = 1; id <= 3; ++id) EXPECT_EQ(Get(store, id), contents[static_cast<size_t>(id - 1)]);
  EXPECT_EQ(store.GetDescriptor(2).GetReferenceCount(), 2);
  EXPECT_EQ(RowOf(store, 1), (Row{1, 4, 0, 64}));  // an empty blob still reserves 64 bytes
  ExpectConsistent(store);
}

TEST_F(BlobFileTest, DelayedFreeKeepsAbandonedBlobsUntilCleared) {
  XqBlobFile store(m_sData.c_str(), 3);
  const int32_t a = Store(store, "abandoned");
  Store(store, "kept");
  store.SetDelayedFree();
  store.DecrementReferenceCounts(a);
  EXPECT_EQ(store.GetDescriptor(a).GetReferenceCount(), 0);
  EXPECT_EQ(Get(store, a), "abandoned");
  store.ClearDelayedFree();
  EXPECT_EQ(MessageOf([&] { Get(store, a); }), "BLOB 1 is not in use in the blob file \"" + m_sBlobPath + "\"");

  // Close frees what is still abandoned.
  store.SetDelayedFree();
  store.DecrementReferenceCounts(2);
  store.Close();
  XqBlobFile reopened(m_sData.c_str(), 1);
  EXPECT_EQ(reopened.GetNumberOfDescriptors(), 0);
}

TEST_F(BlobFileTest, BlobsNeverReferencedNeverReachTheFile) {
  {
    XqBlobFile store(m_sData.c_str(), 3);
    const int32_t id = store.AddBlob(NewBlob("held in memory"));
    EXPECT_TRUE(store.GetDescriptor(id).IsInMemory());
    EXPECT_EQ(Get(store, id), "held in memory");  // a copy of the held bytes
  }
  // Nothing of it reaches the file, which stays the empty store it was made.
  EXPECT_EQ(Bytes(), "");
}

TEST_F(BlobFileTest, BadIdentifiersAreRefused) {
  XqBlobFile store(m_sData.c_str(), 3);
  Store(store, "one");
  Store(store, "two");
  store.DecrementReferenceCounts(1);
  XqBlob blob;
  EXPECT_EQ(MessageOf([&] { store.GetBlob(1, blob); }), "BLOB 1 is not in use in the blob file \"" + m_sBlobPath + "\"");
  EXPECT_EQ(MessageOf([&] { store.IncrementReferenceCount(1); }), "Cannot reference an unused BLOB.");
  EXPECT_EQ(MessageOf([&] { store.DecrementReferenceCounts(1); }), "Cannot reference an unused BLOB.");
  // Outside the table, every entry point answers with the library's own
  // failure, naming the store and the number.
  const std::pair<int32_t, std::function<void(int32_t)>> outside[] = {
      {0, [&](int32_t id) { store.GetBlob(id, blob); }},
      {3, [&](int32_t id) { store.GetBlob(id, blob); }},
      {-7, [&](int32_t id) { store.GetDescriptor(id); }},
      {9, [&](int32_t id) { store.IncrementReferenceCount(id); }},
      {9, [&](int32_t id) { store.DecrementReferenceCounts(id); }},
      {9, [&](int32_t id) { store.FreeDescriptor(id); }}};
  for (const auto& [id, call] : outside) {
    const std::string sMessage = MessageOf([&] { call(id); });
    EXPECT_EQ(sMessage.find("BLOB " + std::to_string(id) + " is not in the blob file \""), 0u) << sMessage;
    EXPECT_NE(sMessage.find(".xqb\", whose table holds 2"), std::string::npos) << sMessage;
  }
  store.FreeBlob(9);  // nothing to free
  // Identifiers below 1 mean "no blob" to the counts.
  store.IncrementReferenceCount(0);
  store.DecrementReferenceCounts(-5);
  EXPECT_EQ(FailureDetails([&] { store.AddBlob(nullptr); }).substr(0, 25), "Invalid (null) parameter|");
}

std::vector<xqport::IoCall> g_calls;
bool RecordCall(xqport::IoCall call, int, const char*) {
  g_calls.push_back(call);
  return true;
}
// The same with the path of each call (the descriptor's when it has none).
std::vector<std::string> g_paths;
bool RecordCallAndPath(xqport::IoCall call, int iFile, const char* sPath) {
  g_calls.push_back(call);
  std::error_code ec;
  g_paths.push_back(sPath != nullptr && *sPath ? std::string(sPath)
                                               : std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(iFile), ec).string());
  return true;
}

// A crash between the table's write and the header's must leave the header
// on a table that is whole: the table is forced to disk first, every time.
TEST_F(BlobFileTest, TheTableIsOnDiskBeforeTheHeaderPointsAtIt) {
  using C = xqport::IoCall;
  XqBlobFile store(m_sData.c_str(), 3);
  Store(store, "one");
  g_calls.clear();
  xqport::SetIoHook(&RecordCall);
  store.Flush();
  xqport::SetIoHook(nullptr);
  EXPECT_EQ(g_calls, (std::vector<C>{C::kWrite, C::kSync, C::kWrite, C::kSync}));

  Store(store, std::string(300, 'x'));
  g_calls.clear();
  g_paths.clear();
  xqport::SetIoHook(&RecordCallAndPath);
  store.Close();
  xqport::SetIoHook(nullptr);
  // (The blob's bytes reached the file when it was stored, so that another
  // object of the file sees the store as it is.) The close of a store used
  // alone writes its table in place under a journal of its own: the
  // journal is forced before the store's first byte changes, the store is
  // forced before the journal goes, and the file ends at its table.
  const std::string sStore = m_tmp.Path("cases.xqb");
  const auto at = [&](C call, bool bJournal, bool bLast) {
    ptrdiff_t i = -1;
    for (size_t k = 0; k < g_calls.size(); ++k)
      if (g_calls[k] == call && (g_paths[k] != sStore) == bJournal && (bLast || i < 0)) i = static_cast<ptrdiff_t>(k);
    return i;
  };
  ASSERT_GE(at(C::kWrite, false, false), 0);
  ASSERT_GE(at(C::kSync, true, false), 0);
  EXPECT_LT(at(C::kSync, true, false), at(C::kWrite, false, false));
  EXPECT_LT(at(C::kWrite, false, true), at(C::kSync, false, true));
  EXPECT_EQ(g_calls.back(), C::kRemove);
  EXPECT_LT(at(C::kSync, false, true), static_cast<ptrdiff_t>(g_calls.size()) - 1);
  EXPECT_FALSE(std::filesystem::exists(sStore + "-journal"));
  XqBlobFile again(m_sData.c_str(), 3);
  EXPECT_EQ(Get(again, 1), "one");
  EXPECT_EQ(Get(again, 2), std::string(300, 'x'));
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(sStore)), again.GetTableOffset() + 12 + 2 * 16 + 8);
}

// A store's close never drops changes of its own in silence: when another
// store of the file wrote it meanwhile, or when the store belongs to the
// edits of a data file (which write it inside their journal), the close
// refuses, naming the file, and the file stays as the other writer left it.
TEST_F(BlobFileTest, ACloseRefusesOwnChangesItMayNotWrite) {
  {
    XqBlobFile store(m_sData.c_str(), 3);
    Store(store, "one");
  }
  XqBlobFile mine(m_sData.c_str(), 3);
  mine.IncrementReferenceCount(1);
  {
    XqBlobFile other(m_sData.c_str(), 3);
    Store(other, "two");
  }
  const std::string sBefore = Bytes();
  const std::string sMessage = MessageOf([&] { mine.Close(); });
  EXPECT_NE(sMessage.find("The blob file \"" + m_sBlobPath + "\" was changed by another user"), std::string::npos)
      << sMessage;
  EXPECT_NE(sMessage.find("were not written"), std::string::npos) << sMessage;
  EXPECT_EQ(Bytes(), sBefore);
  XqBlobFile again(m_sData.c_str(), 3);
  EXPECT_EQ(again.GetDescriptor(1).GetReferenceCount(), 1);
  EXPECT_EQ(Get(again, 2), "two");
  again.Close();

  // A store that an edit's journal held writes nothing at its close.
  XqBlobFile edited(m_sData.c_str(), 3);
  {
    XqJournalSession session(std::vector<XqJournalSession::File>{{&edited.GetFileIO(), {}}});
    Store(edited, "three");
    edited.Publish();
    session.Commit();
  }
  const std::string sPublished = Bytes();
  edited.IncrementReferenceCount(1);
  const std::string sRefused = MessageOf([&] { edited.Close(); });
  EXPECT_NE(sRefused.find("The blob file \"" + m_sBlobPath + "\" holds changes that no edit"), std::string::npos)
      << sRefused;
  EXPECT_EQ(Bytes(), sPublished);
  XqBlobFile last(m_sData.c_str(), 1);
  EXPECT_EQ(Get(last, 3), "three");
  EXPECT_EQ(last.GetDescriptor(1).GetReferenceCount(), 1);
}

TEST_F(BlobFileTest, EmptyLeavesAZeroByteFile) {
  XqBlobFile store(m_sData.c_str(), 3);
  Store(store, "gone");
  store.Close();
  store.Open(m_sData.c_str(), 3);
  store.Empty();
  EXPECT_EQ(Bytes(), "");
  store.Close();
  EXPECT_EQ(Bytes(), "");
  // And writing starts over.
  store.Open(m_sData.c_str(), 3);
  EXPECT_EQ(Store(store, "new"), 1);
  store.Close();
  EXPECT_EQ(Bytes().size(), 104u);
}

TEST_F(BlobFileTest, DescriptorRecordsRoundTrip) {
  XqBlob stream;
  XqBlobDescriptor(7, 1024, 100, 128).Write(stream);
  stream.Seek(0, 0);
  XqBlobDescriptor read;
  read.Read(stream);
  EXPECT_EQ(read.GetNext(), 7);
  EXPECT_EQ(read.GetDiskOffset(), 1024);
  EXPECT_EQ(read.GetLength(), 100);
  EXPECT_EQ(read.GetDiskSize(), 128);
  EXPECT_EQ(FailureDetails([] {
              XqBlob out;
              XqBlobDescriptor(0, -1, 5, -1).Write(out);
            }),
            "Memory blobs must be allocated disk space before they can be saved|XqBlobDescriptor|Write() of "
            "XqBlobDescriptor");
}

TEST_F(BlobFileTest, DamagedFilesAreRefusedAndRecoverableOnesMended) {
  const Row blob{1, 4, 10, 64};
  struct Case {
    const char* sName;
    std::string sBytes;
    bool bDamaged;
  } cases[] = {
      {"sound", TableFile(68, -1, -1, {blob}), false},
      {"short header", std::string("\x04\x00", 2), true},
      {"table past the end", TableFile(68, -1, -1, {blob}).substr(0, 70), true},
      {"header past the end", [] { std::string s = TableFile(68, -1, -1, {}); PutLong(s, 0, 5000); return s; }(), true},
      {"count too large", [&] { std::string s = TableFile(68, -1, -1, {blob}); PutLong(s, 76, 1000000); return s; }(),
       true},
      {"blob longer than its area", TableFile(68, -1, -1, {{1, 4, 100, 64}}), true},
      {"area past the table", TableFile(68, -1, -1, {{1, 40, 10, 64}}), true},
      {"areas overlap", TableFile(132, -1, -1, {{1, 4, 10, 64}, {1, 50, 10, 64}}), true},
      {"memory blob on disk", TableFile(4, -1, -1, {{0, -1, 10, -1}}), true},
      {"free list to a blob", TableFile(68, 1, -1, {blob}), true},
      {"free list circular", TableFile(132, 1, -1, {{2, 4, -1, 64}, {1, 68, -1, 64}}), true},
      {"unused list out of range", TableFile(68, -1, 9, {blob}), true},
      {"unused list descending", TableFile(68, -1, 3, {blob, {-1, -1, -1, -1}, {2, -1, -1, -1}, blob}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::WriteFile(m_sBlobPath, c.sBytes);
    const std::string sMessage = MessageOf([&] { XqBlobFile store(m_sData.c_str(), 1); });
    if (c.bDamaged)
      EXPECT_NE(sMessage.find("is damaged"), std::string::npos) << sMessage;
    else
      EXPECT_EQ(sMessage, xqtest::kNoException);
    EXPECT_EQ(xqtest::ReadFile(m_sBlobPath), c.sBytes);  // nothing written
  }
  // A store refused by Open holds nothing of the file and closes quietly.
  XqBlobFile store(m_tmp.Path("other.dat").c_str(), 3);
  Store(store, "other");
  xqtest::WriteFile(m_sBlobPath, TableFile(68, 1, -1, {blob}));
  EXPECT_NE(MessageOf([&] { store.Open(m_sData.c_str(), 3); }), xqtest::kNoException);
  EXPECT_EQ(store.GetNumberOfDescriptors(), 0);
  EXPECT_EQ(MessageOf([&] { store.Close(); }), xqtest::kNoException);
  EXPECT_EQ(xqtest::ReadFile(m_tmp.Path("other.xqb")).size(), 104u);  // the first file was closed properly
}

// A table written with its checksums: a changed place or length of a blob,
// descriptor count or header word is refused naming the file; a changed
// count opens, but frees nothing until the records are counted; a lost mark
// of the form reads as before. A table the header pointed to before is no
// table any more.
TEST_F(BlobFileTest, ATablesChecksumsFindWhatChanged) {
  int32_t lBefore = 0;
  {
    XqBlobFile store(m_sData.c_str(), 3);
    Store(store, "first");
    store.Flush();
    lBefore = LongAt(Bytes(), 0);
    Store(store, std::string(100, 's'));
  }
  const std::string good = Bytes();
  const size_t t = static_cast<size_t>(TableOffsetOf(good));
  ASSERT_NE(TableOffsetOf(good), lBefore & 0x7FFFFFFF);
  const struct {
    const char* sName;
    std::function<void(std::string&)> change;
    bool bRefused;
  } cases[] = {
      {"a length lowered", [&](std::string& b) { PutLong(b, t + 12 + 8, 4); }, true},
      {"a length set to 0", [&](std::string& b) { PutLong(b, t + 12 + 16 + 8, 0); }, true},
      {"an offset moved", [&](std::string& b) { PutLong(b, t + 12 + 16 + 4, LongAt(b, t + 12 + 16 + 4) + 1); }, true},
      {"the descriptor count lowered", [&](std::string& b) { PutLong(b, t + 8, 1); }, true},
      {"the header word at the table before", [&](std::string& b) { PutLong(b, 0, lBefore); }, true},
      {"a checksum changed", [&](std::string& b) { b[b.size() - 8] ^= 1; }, true},
      {"a count changed", [&](std::string& b) { PutLong(b, t + 12, 2); }, false},
      {"the mark of the form cleared", [&](std::string& b) { PutLong(b, 0, static_cast<int32_t>(t)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    std::string bytes = good;
    c.change(bytes);
    xqtest::WriteFile(m_sBlobPath, bytes);
    std::unique_ptr<XqBlobFile> store;
    const std::string sMessage = MessageOf([&] { store = std::make_unique<XqBlobFile>(m_sData.c_str(), 3); });
    if (c.bRefused) {
      EXPECT_NE(sMessage.find("is damaged"), std::string::npos) << sMessage;
      EXPECT_NE(sMessage.find(m_sBlobPath), std::string::npos) << sMessage;
      continue;
    }
    ASSERT_EQ(sMessage, xqtest::kNoException);
    EXPECT_EQ(Get(*store, 1), "first");
    EXPECT_EQ(Get(*store, 2), std::string(100, 's'));
    // A count its checksum doubts frees nothing without the records.
    for (int32_t i = store->GetDescriptor(1).GetReferenceCount(); i > 0; --i) store->DecrementReferenceCounts(1);
    EXPECT_EQ(store->IsInUse(1), std::string(c.sName) == "a count changed");
    store->Abandon();
  }
}

TEST_F(BlobFileTest, LeftoversOfAnInterruptedWriteAreMended) {
  // A table left past the data area, with a free area before the gap: both go.
  std::string s = TableFile(300, 2, -1, {{1, 4, 10, 64}, {-1, 68, -1, 64}});
  xqtest::WriteFile(m_sBlobPath, s);
  {
    XqBlobFile store(m_sData.c_str(), 3);
    EXPECT_EQ(store.GetTableOffset(), 68);
    EXPECT_EQ(store.GetNumberOfDescriptors(), 1);
    ExpectConsistent(store);
  }
  // Mended in memory only: another object may be writing the file.
  EXPECT_EQ(Bytes(), s);
  {
    XqBlobFile store(m_sData.c_str(), 3);
    EXPECT_EQ(store.GetTableOffset(), 68);
    // The first change of its own puts the table in its place at close.
    store.IncrementReferenceCount(1);
  }
  EXPECT_EQ(Bytes().size(), 104u);
  // A header word never written: the blobs written before it are not there.
  xqtest::WriteFile(m_sBlobPath, std::string(4, '\0') + "orphan bytes");
  XqBlobFile store(m_sData.c_str(), 3);
  EXPECT_EQ(store.GetNumberOfDescriptors(), 0);
  EXPECT_EQ(Store(store, "first"), 1);
  EXPECT_EQ(store.GetDescriptor(1).GetDiskOffset(), 4);
}

TEST_F(BlobFileTest, FieldMapFollowsTheLayout) {
  vecXqFields fields = MakeFields({{"name", 'A', 10, 0}, {"note", 'B', 8, 0}, {"scan", 'B', 8, 0}});
  XqBlobFieldMap map;
  map.RebindMap(fields);
  ASSERT_EQ(map.GetCount(), 2u);
  EXPECT_EQ(map.GetFieldNumber(0), 1);
  EXPECT_EQ(map.GetFieldNumber(1), 2);
  EXPECT_EQ(map.GetBlobID(0), 0);

  MemoryRecord record(&fields);
  record.PutLong(1, 2);
  record.PutLong(2, 1);
  map.SetBlobIDs(record);
  EXPECT_EQ(map.GetBlobID(0), 2);
  EXPECT_EQ(map.GetBlobID(1), 1);

  XqBlobFile store(m_sData.c_str(), 3);
  Store(store, "one");
  Store(store, "two");
  store.IncrementReferenceCounts(map);
  EXPECT_EQ(store.GetDescriptor(1).GetReferenceCount(), 2);
  store.DecrementReferenceCounts(map);
  store.DecrementReferenceCounts(map);
  EXPECT_FALSE(store.IsInUse(1));
  EXPECT_FALSE(store.IsInUse(2));

  XqBlobFieldMap none;
  vecXqFields plain = MakeFields({{"name", 'A', 10, 0}});
  none.RebindMap(plain);
  EXPECT_EQ(none.GetCount(), 0u);
  store.IncrementReferenceCounts(none);  // nothing to do
  EXPECT_FALSE(XqHasBlobFields(plain));
  EXPECT_TRUE(XqHasBlobFields(fields));
}

TEST_F(BlobFileTest, RecordsKeepTheCountsOfTheirBlobFields) {
  vecXqFields fields = MakeFields({{"name", 'A', 10, 0}, {"note", 'B', 8, 0}, {"scan", 'B', 8, 0}});
  XqBlobFile store(m_sData.c_str(), 3);
  const int32_t a = Store(store, "first");
  const int32_t b = Store(store, "second");
  auto count = [&](int32_t id) { return store.IsInUse(id) ? store.GetDescriptor(id).GetReferenceCount() : 0; };

  MemoryRecord record(&fields, &store);
  record.PutLong(1, a);  // field 2 stays blank
  record.IncrementBlobReferences();
  EXPECT_EQ(count(a), 2);
  record.DecrementBlobReferences();
  EXPECT_EQ(count(a), 1);

  // Old version (a, blank) replaced by each new version: only what changed moves.
  struct Case {
    const char* sName;
    int32_t lNote, lScan;  // 0: blank
    int32_t lCountA, lCountB;
  } cases[] = {
      {"same", a, 0, 1, 1},
      {"other blob", b, 0, 0, 2},
      {"added", a, b, 1, 2},
      {"removed", 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    store.IncrementReferenceCount(a);  // held by the test, so a freed blob stays readable
    store.IncrementReferenceCount(b);
    store.SetDelayedFree();
    MemoryRecord oldVersion(&fields, &store), newVersion(&fields, &store);
    oldVersion.PutLong(1, a);
    if (c.lNote) newVersion.PutLong(1, c.lNote);
    if (c.lScan) newVersion.PutLong(2, c.lScan);
    oldVersion.UpdateBlobReferences(newVersion);
    EXPECT_EQ(count(a) - 1, c.lCountA);
    EXPECT_EQ(count(b) - 1, c.lCountB);
    // Back to a count of 1 each for the next case.
    for (int32_t i = count(a); i > 1; --i) store.DecrementReferenceCounts(a);
    for (int32_t i = count(a); i < 1; ++i) store.IncrementReferenceCount(a);
    for (int32_t i = count(b); i > 1; --i) store.DecrementReferenceCounts(b);
    store.ClearDelayedFree();
  }
}

TEST_F(BlobFileTest, TruncatedAndScrambledFilesFailCleanlyOrWork) {
  // A store with blobs, free space and unused descriptors.
  {
    XqBlobFile store(m_sData.c_str(), 3);
    for (int i = 0; i < 8; ++i) Store(store, std::string(static_cast<size_t>(20 + 30 * i), static_cast<char>('a' + i)));
    for (int32_t id : {2, 3, 6}) store.DecrementReferenceCounts(id);
  }
  const std::string sGood = Bytes();
  std::mt19937 random(7);
  std::vector<std::string> variants;
  for (size_t n = 0; n < sGood.size(); n += 3) variants.push_back(sGood.substr(0, n));
  for (int i = 0; i < 400; ++i) {
    std::string s = sGood;
    const int iFlips = 1 + static_cast<int>(random() % 3);
    for (int f = 0; f < iFlips; ++f) {
      // Mostly the table, where damage matters most.
      const size_t at = (random() % 4 != 0) ? s.size() - 1 - random() % 150 : random() % s.size();
      s[at] = static_cast<char>(random() % 4 == 0 ? 0xFF : random());
    }
    variants.push_back(s);
  }
  int iOpened = 0;
  for (const std::string& s : variants) {
    xqtest::WriteFile(m_sBlobPath, s);
    // Either a clear refusal or a store that works: nothing else.
    const std::string sMessage = MessageOf([&] {
      XqBlobFile store(m_sData.c_str(), 3);
      ++iOpened;
      for (int32_t id = 1; id <= store.GetNumberOfDescriptors(); ++id)
        if (store.IsInUse(id)) Get(store, id);
      for (int32_t id = 1; id <= store.GetNumberOfDescriptors(); ++id)
        if (store.IsInUse(id) && id % 2 == 0) store.FreeDescriptor(id);
      const int32_t id = Store(store, "after damage");
      store.Close();
      // What the store wrote over an accepted file opens again.
      store.Open(m_sData.c_str(), 1);
      EXPECT_EQ(Get(store, id), "after damage");
    });
    if (sMessage != xqtest::kNoException) {
      EXPECT_NE(sMessage.find("damaged"), std::string::npos) << sMessage;
      EXPECT_EQ(xqtest::ReadFile(m_sBlobPath), s);  // a refused file is left as it was
    }
  }
  EXPECT_GT(iOpened, 0);
}

// ---- A writer killed at every file call --------------------------------------------------------

TEST_F(BlobFileTest, AWriterKilledAtAnyFileCallLeavesAReadableFile) {
  // The state before: six blobs, some small, some large.
  std::map<int32_t, std::string> before;
  {
    XqBlobFile store(m_sData.c_str(), 3);
    for (int i = 1; i <= 6; ++i) {
      std::string s(static_cast<size_t>(i * 37), static_cast<char>('a' + i));
      before[Store(store, s)] = s;
    }
  }
  const std::string sStart = Bytes();
  // The writer frees a blob inside and the last one, appends beyond the
  // table, reuses freed space, and closes.
  const std::string sBig(700, 'B'), sSmall = "small", sMore(90, 'M');
  auto work = [&](std::map<int32_t, std::string>* pIds) {
    XqBlobFile store(m_sData.c_str(), 3);
    store.DecrementReferenceCounts(2);
    const int32_t big = Store(store, sBig);
    const int32_t small = Store(store, sSmall);
    store.DecrementReferenceCounts(6);
    const int32_t more = Store(store, sMore);
    store.IncrementReferenceCount(3);
    if (pIds) *pIds = {{big, sBig}, {small, sSmall}, {more, sMore}};
  };
  std::map<int32_t, std::string> added;
  work(&added);
  const std::string sEnd = Bytes();

  bool bFinished = false;
  for (int k = 1; k < 500 && !bFinished; ++k) {
    SCOPED_TRACE("killed at file call " + std::to_string(k));
    xqtest::WriteFile(m_sBlobPath, sStart);
    const int iStatus = xqtest::InChild([&] {
      xqtest::KillAtFileCall(k);
      work(nullptr);
      return 0;
    });
    if (WIFEXITED(iStatus)) {
      ASSERT_EQ(WEXITSTATUS(iStatus), 0);
      bFinished = true;
      EXPECT_EQ(Bytes(), sEnd);
    } else {
      ASSERT_TRUE(WIFSIGNALED(iStatus));
    }
    // Whatever moment it stopped at, the file opens; blobs that the writer
    // left alone are whole, and every blob in use holds bytes it was given.
    ASSERT_EQ(MessageOf([&] { XqBlobFile probe(m_sData.c_str(), 1); }), xqtest::kNoException);
    XqBlobFile store(m_sData.c_str(), 3);
    ExpectConsistent(store);
    for (int32_t id : {1, 3, 4, 5}) EXPECT_EQ(Get(store, id), before[id]) << "blob " << id;
    for (int32_t id = 1; id <= store.GetNumberOfDescriptors(); ++id) {
      if (!store.IsInUse(id)) continue;
      const std::string s = Get(store, id);
      EXPECT_TRUE(s == before[id] || s == added[id]) << "blob " << id;
    }
    // And it keeps working.
    const int32_t id = Store(store, "after the crash");
    store.Close();
    store.Open(m_sData.c_str(), 1);
    EXPECT_EQ(Get(store, id), "after the crash");
  }
  EXPECT_TRUE(bFinished);
}

int g_iFailAt = 0;
int g_iFailCalls = 0;
bool FailAtCall(xqport::IoCall call, int, const char*) {
  return call == xqport::IoCall::kOpenForWriting || ++g_iFailCalls != g_iFailAt;
}

// A checkpoint's table goes to the lowest room past the data area that
// spares the valid table and the areas that table still gives to blobs:
// the bytes an earlier table left, not the end of the file, and not the
// area of blob 2 (CCCCC), freed since the valid table was written, where
// the data area now ends or just past a gap where it ends. Killed or
// failing at any of its calls, the checkpoint leaves that blob whole while
// the valid table still gives it out; a failed one leaves the store usable.
TEST_F(BlobFileTest, ACheckpointsTableSparesTheAreasOfBlobsFreedBeforeIt) {
  const struct {
    const char* sName;
    std::vector<Row> rows;
    int32_t lFreeHead;
    int32_t lDataEnd;  // once blob 2 is freed
    int32_t lTable;    // where the checkpoint puts the table
  } cases[] = {
      {"the freed blob ends the data area", {{1, 4, 5, 64}, {1, 68, 5, 64}}, -1, 68, 132},
      // The data area ends in a free area of the valid table (132..196),
      // too small for the table, below the freed blob's area (196..260).
      {"a free area too small for the table lies below the freed blob",
       {{1, 4, 5, 64}, {1, 196, 5, 64}, {-1, 132, -1, 64}, {1, 68, 5, 64}},
       3,
       132,
       260},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sName);
    std::string start = TableFile(400, c.lFreeHead, -1, c.rows);
    start.replace(4, 5, "AAAAA");
    start.replace(static_cast<size_t>(c.rows[1].offset), 5, "CCCCC");
    const size_t garbage = static_cast<size_t>(c.rows[1].offset + 64);
    start.replace(garbage, 400 - garbage, std::string(400 - garbage, 'g'));
    auto freeTheLast = [&](XqBlobFile& store) {
      store.DecrementReferenceCounts(2);
      EXPECT_EQ(store.GetTableOffset(), c.lDataEnd);
    };
    {
      xqtest::WriteFile(m_sBlobPath, start);
      XqBlobFile store(m_sData.c_str(), 3);
      freeTheLast(store);
      store.Flush();
      EXPECT_EQ(TableOffsetOf(Bytes()), c.lTable);
    }
    for (const bool bKill : {true, false}) {
      bool bFinished = false;
      for (int k = 1; k < 50 && !bFinished; ++k) {
        SCOPED_TRACE(std::string(bKill ? "killed" : "failed") + " at file call " + std::to_string(k));
        xqtest::WriteFile(m_sBlobPath, start);
        if (bKill) {
          const int iStatus = xqtest::InChild([&] {
            XqBlobFile store(m_sData.c_str(), 3);
            freeTheLast(store);
            xqtest::KillAtFileCall(k);
            store.Flush();
            xqtest::StopKilling();
            store.Abandon();
            return 0;
          });
          ASSERT_NE(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFailed);
          bFinished = xqtest::EndOf(iStatus) == xqtest::ChildEnd::kFinished;
        } else {
          XqBlobFile store(m_sData.c_str(), 3);
          freeTheLast(store);
          g_iFailCalls = 0;
          g_iFailAt = k;
          xqport::SetIoHook(&FailAtCall);
          bFinished = MessageOf([&] { store.Flush(); }) == xqtest::kNoException;
          xqport::SetIoHook(nullptr);
          // Going on after the failure: a new blob takes no byte the valid
          // table may still need.
          const int32_t id = Store(store, "DDDDD");
          EXPECT_EQ(Get(store, id), "DDDDD");
          store.Abandon();
        }
        XqBlobFile store(m_sData.c_str(), 1);
        EXPECT_EQ(Get(store, 1), "AAAAA");
        // While the header points at the table it had, that table's blobs are
        // whole.
        if (TableOffsetOf(Bytes()) == 400) {
          EXPECT_EQ(Get(store, 2), "CCCCC");
        }
        ExpectConsistent(store);
      }
      EXPECT_TRUE(bFinished);
    }
  }
}

// The moment after a store has read its table: another process publishes
// there, and the store goes on once it has. The store's reads of a file as
// small as this one all end at its end: its look at the size, the read from
// the header word on, then the one from the table on, the last.
struct AfterTheRead {
  uint64_t ullInode = 0;  // the store's file
  int iGo = -1, iDone = -1;
  int iAtEnd = 0;
  bool bMet = false;
  int32_t ids[2] = {0, 0};  // the other process's blobs
};
AfterTheRead g_afterTheRead;
bool PublishAfterTheRead(xqport::IoCall call, int iFile, const char*) {
  struct stat st{};
  if (call != xqport::IoCall::kRead || g_afterTheRead.bMet || fstat(iFile, &st) != 0 ||
      st.st_ino != g_afterTheRead.ullInode || lseek(iFile, 0, SEEK_CUR) != st.st_size || ++g_afterTheRead.iAtEnd < 3)
    return true;
  g_afterTheRead.bMet = true;
  char c = 0;
  const auto n = static_cast<ssize_t>(sizeof g_afterTheRead.ids);
  return write(g_afterTheRead.iGo, &c, 1) == 1 && read(g_afterTheRead.iDone, g_afterTheRead.ids, n) == n;
}

// Another process publishes a table while a store refreshes, right after
// the store has read the table: the store's next refresh reads the new
// table, so that a blob held in memory never keeps a number the new table
// gives to the other process's blob.
TEST_F(BlobFileTest, ARefreshNeverTakesATablePublishedWhileItReadsForTheOneItRead) {
  {
    XqBlobFile store(m_sData.c_str(), 3);
    Store(store, "A");
    Store(store, std::string(2000, 'B'));
  }
  {
    XqBlobFile store(m_sData.c_str(), 3);
    store.DecrementReferenceCounts(2);  // room for the other process's blobs
  }
  XqBlobFile store(m_sData.c_str(), 3);
  std::vector<int32_t> held;
  for (int i = 0; i < 20; ++i) held.push_back(store.AddBlob(NewBlob("held " + std::to_string(i))));
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    int32_t ids[2] = {0, 0};
    try {
      XqBlobFile other(m_sData.c_str(), 3);
      ids[0] = Store(other, "first of the other");
      other.Flush();
      char c = 0;
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
      ids[1] = Store(other, "second of the other");
      other.Flush();
      other.Abandon();
    } catch (...) {
      _exit(2);
    }
    _exit(write(ready[1], ids, sizeof ids) == sizeof ids ? 0 : 4);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  struct stat st{};
  ASSERT_EQ(stat(m_sBlobPath.c_str(), &st), 0);
  // The refresh reads the table of the first publication; the second lands
  // between that read and anything the refresh does after it.
  g_afterTheRead = {static_cast<uint64_t>(st.st_ino), go[1], ready[0], 0, false, {0, 0}};
  xqport::SetIoHook(&PublishAfterTheRead, false, true);
  store.Refresh();
  xqport::SetIoHook(nullptr);
  ASSERT_TRUE(g_afterTheRead.bMet);
  const int32_t* ids = g_afterTheRead.ids;
  int iStatus = 0;
  waitpid(pid, &iStatus, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  ASSERT_EQ(xqtest::EndOf(iStatus), xqtest::ChildEnd::kFinished);
  store.Refresh();
  EXPECT_EQ(Get(store, ids[0]), "first of the other");
  EXPECT_EQ(Get(store, ids[1]), "second of the other");
  for (size_t i = 0; i < held.size(); ++i) {
    const int32_t lNow = store.HeldNumberNow(held[i]);
    ASSERT_EQ(Get(store, lNow), "held " + std::to_string(i)) << "blob " << held[i] << ", now " << lNow;
  }
  store.Abandon();
}

// ---- A long random run against a model ---------------------------------------------------------

TEST_F(BlobFileTest, RandomUseMatchesAModel) {
  std::mt19937 random(20261214);
  struct Entry {
    std::string bytes;
    int32_t count;
  };
  std::map<int32_t, Entry> model;
  auto store = std::make_unique<XqBlobFile>(m_sData.c_str(), 3);
  auto pick = [&]() {
    auto it = model.begin();
    std::advance(it, static_cast<long>(random() % model.size()));
    return it->first;
  };
  for (int step = 0; step < 3000; ++step) {
    const unsigned op = random() % 10;
    if (model.empty() || op < 4) {
      const size_t n = (random() % 4 == 0) ? random() % 2000 : random() % 120;
      std::string s(n, '\0');
      for (char& ch : s) ch = static_cast<char>(random());
      const int32_t id = Store(*store, s);
      ASSERT_EQ(model.count(id), 0u) << "identifier handed out twice";
      model[id] = {s, 1};
    } else if (op < 6) {
      const int32_t id = pick();
      store->IncrementReferenceCount(id);
      ++model[id].count;
    } else {
      const int32_t id = pick();
      store->DecrementReferenceCounts(id);
      if (--model[id].count == 0) model.erase(id);
    }
    if (step % 250 == 249) {
      store.reset();  // close and open again
      store = std::make_unique<XqBlobFile>(m_sData.c_str(), 3);
    }
    if (step % 50 == 0 || step % 250 == 249) {
      ExpectConsistent(*store);
      for (const auto& [id, e] : model) {
        ASSERT_EQ(Get(*store, id), e.bytes) << "step " << step << " blob " << id;
        ASSERT_EQ(store->GetDescriptor(id).GetReferenceCount(), e.count);
      }
      int32_t inUse = 0;
      for (int32_t id = 1; id <= store->GetNumberOfDescriptors(); ++id) inUse += store->IsInUse(id);
      ASSERT_EQ(static_cast<size_t>(inUse), model.size());
    }
  }
  // Releasing everything gives back an empty store of 24 bytes.
  for (const auto& [id, e] : model)
    for (int32_t i = 0; i < e.count; ++i) store->DecrementReferenceCounts(id);
  EXPECT_EQ(store->GetNumberOfDescriptors(), 0);
  store.reset();
  EXPECT_EQ(Bytes().size(), 24u);
}

}  // namespace
