/*
 * Tests the in-memory stream XqBlob against the XqIOInterface contract. One script of writes,
 * reads, seeks and truncations runs on a file-backed XqIO and on a blob, and the two traces must
 * match step for step. Further tests pin the blob's exact error messages and check that a refused
 * call leaves position and bytes untouched. They also cover zero-filled growth, SetBlob and Clone
 * copies, typed values and whole-blob transfer between streams, and Open, which loads a file into
 * memory while another holder's lock is respected.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "xqblob.h"
#include "xqexcept.h"
#include "xqio.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

// Copies the blob's whole contents into a string, embedded zero bytes included, so tests can
// compare them with EXPECT_EQ.
std::string Bytes(const XqBlob& blob) { return std::string(blob.GetData(), blob.GetSize()); }

// One script of input/output steps, run against a file and against a memory
// stream: both must tell the same story (what was read, positions, sizes,
// which steps were refused).
TEST(Blob, BehavesLikeTheBufferedFile) {
  using Step = std::function<std::string(XqIOInterface&)>;
  // Gets the size by seeking to the end (origin 2) and using the value Seek returns, then seeks
  // back so the position later steps rely on is restored.
  auto size = [](XqIOInterface& io) {
    const uint32_t ulHere = io.Tell();
    const int32_t lSize = io.Seek(0, 2);
    io.Seek(static_cast<int32_t>(ulHere), 0);
    return std::to_string(lSize);
  };
  // With bExact a short read throws, and the trace records "refused" instead of data; otherwise
  // the string is cut down to the count actually read.
  auto read = [](XqIOInterface& io, uint32_t n, bool bExact) {
    std::string s(n, '?');
    try {
      s.resize(io.Read(s.data(), n, bExact));
    } catch (XqException&) {
      return std::string("refused");
    }
    return s;
  };
  // For steps that return nothing: records only whether the call threw an XqException.
  auto refused = [](const std::function<void()>& f) {
    try {
      f();
    } catch (XqException&) {
      return std::string("refused");
    }
    return std::string("done");
  };
  // Worked start of the trace for both streams: writing 10 bytes leaves position 10, the size step
  // gives 10, seeking back 4 gives 6, an exact read of 2 gives "67", a loose read of 100 gives
  // "89@10", and an exact read of 1 at the end is refused.
  const std::vector<Step> steps = {
      [](XqIOInterface& io) { io.Write("0123456789", 10); return std::to_string(io.Tell()); },
      size,
      [](XqIOInterface& io) { return std::to_string(io.Seek(-4, 1)); },
      [&](XqIOInterface& io) { return read(io, 2, true); },
      [&](XqIOInterface& io) { return read(io, 100, false) + "@" + std::to_string(io.Tell()); },
      [&](XqIOInterface& io) { return read(io, 1, true) + "@" + std::to_string(io.Tell()); },
      [](XqIOInterface& io) { return std::to_string(io.IsEOF()); },
      [](XqIOInterface& io) { return std::to_string(io.Seek(-2, 2)); },
      [](XqIOInterface& io) {
        // WriteTo writes at an absolute offset without moving the position, so Tell still reports
        // 8 while the size grows to 18.
        io.WriteTo(14, "WXYZ", 4);  // leaves a gap of 4 bytes
        return std::to_string(io.Tell());
      },
      size,
      [](XqIOInterface& io) {
        // Reads bytes 8 to 15: "89", four zero bytes from the gap, then "WX"; the position stays
        // 8, which the check on trace entry 10 pins.
        std::string s(8, '?');
        s.resize(io.ReadFrom(8, s.data(), 8, false));
        return s + "@" + std::to_string(io.Tell());
      },
      [&](XqIOInterface& io) { return refused([&] { std::string s(9, '?'); io.ReadFrom(10, s.data(), 9, true); }); },
      [&](XqIOInterface& io) { io.Truncate(8); return size(io) + "@" + std::to_string(io.Tell()); },
      [&](XqIOInterface& io) { return read(io, 100, false); },
      [&](XqIOInterface& io) { return refused([&] { io.Truncate(11); }) + size(io); },
      [&](XqIOInterface& io) { io.Truncate64(0); return size(io); },
      [&](XqIOInterface& io) { io.Seek(3, 0); io.Truncate64(); return size(io) + "@" + std::to_string(io.Tell()); },
      [&](XqIOInterface& io) { io.Write("ab", 2); io.Truncate(0); return size(io); },
      [&](XqIOInterface& io) { return refused([&] { io.Seek(-1, 0); }) + std::to_string(io.Tell()); },
      [&](XqIOInterface& io) { return refused([&] { io.Seek64FromCurrent(static_cast<uint64_t>(-3)); }); },
      [&](XqIOInterface& io) { return std::to_string(io.Seek64FromEnd(0)) + "," + std::to_string(io.Tell64()); },
  };
  // Runs every step in order on one stream and collects each step's string, so the two streams are
  // compared as whole traces.
  auto run = [&](XqIOInterface& io) {
    std::vector<std::string> trace;
    for (const Step& step : steps) trace.push_back(step(io));
    return trace;
  };

  xqtest::TempDir dir("velmora_blob_");
  const std::string sPath = dir.Path("script.bin");
  XqIO file(sPath.c_str(), 0x31b);
  XqBlob blob;
  const std::vector<std::string> fileTrace = run(file);
  const std::vector<std::string> blobTrace = run(blob);
  // Both traces must agree entry by entry, refusals included.
  EXPECT_EQ(blobTrace, fileTrace);
  EXPECT_EQ(fileTrace.at(10), std::string("89\0\0\0\0WX", 8) + "@8");  // the gap reads as zeros
}

TEST(Blob, MessagesAndPositions) {
  XqBlob blob("0123456789", 10);
  // In a 10-byte blob at position 8, a non-exact read of 5 returns the 2 bytes that remain and
  // moves the position to 10.
  blob.Seek(8, 0);
  char sBuffer[16];
  EXPECT_EQ(blob.Read(sBuffer, 5, false), 2u);
  EXPECT_EQ(blob.Tell(), 10u);
  blob.Seek(8, 0);
  // The exact read of 5 from position 8 throws, and unlike the partial read it leaves the position
  // at 8.
  EXPECT_EQ(MessageOf([&] { blob.Read(sBuffer, 5, true); }),
            "Could not read 5 bytes at position 8; only 2 bytes in the buffer at that point");
  EXPECT_EQ(blob.Tell(), 8u);

  // ReadFrom reads at an absolute offset without moving the position: 4 bytes remain from offset
  // 6, and offset 10, the end itself, gives 0 bytes without an error.
  EXPECT_EQ(blob.ReadFrom(6, sBuffer, 10, false), 4u);
  EXPECT_EQ(blob.ReadFrom(10, sBuffer, 1, false), 0u);
  EXPECT_EQ(blob.Tell(), 8u);
  struct Row {
    std::function<void()> f;
    const char* sMessage;
  } rows[] = {
      {[&] { blob.ReadFrom(11, sBuffer, 1, false); }, "Offset is past the end of allocated memory"},
      {[&] { blob.ReadFrom(1ull << 32, sBuffer, 1, false); }, "Offset is past the end of allocated memory"},
      {[&] { blob.ReadFrom(6, sBuffer, 10, true); },
       "Could not read 10 bytes at position 6; only 4 bytes in the buffer at that point"},
      {[&] { blob.WriteTo(1ull << 32, "x", 1); }, "XqResizableChunk only supports 32-bit offsets"},
      {[&] { blob.Seek(-1, 0); }, "Cannot seek to -1 from the beginning of the chunk"},
      {[&] { blob.Seek(-9, 1); }, "Cannot seek to -9 from offset 8, before beginning of the chunk"},
      {[&] { blob.Seek(-11, 2); }, "Cannot seek to -11 from end of the chunk, only 10 bytes available"},
      {[&] { blob.Seek(0, 3); }, "Unknown offset type : 3"},
      {[&] { blob.Truncate(11); }, "Attempt to truncate 11 bytes from a memory stream which is 10 bytes long"},
  };
  // Every refused call must leave both the position and the bytes untouched. Offset 11 is past the
  // end of the 10-byte blob, and an offset of 2^32 or more hits the chunk's 32-bit limit.
  for (const Row& r : rows) {
    EXPECT_EQ(MessageOf(r.f), r.sMessage);
    EXPECT_EQ(blob.Tell(), 8u);
    EXPECT_EQ(Bytes(blob), "0123456789");
  }
  // The exception names XqBlob as its class and the failing method in its call path.
  try {
    blob.Seek(0, 3);
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetClassName(), "XqBlob");
    EXPECT_STREQ(e.GetCallpath(), "Seek() of XqBlob");
  }
  // A position never wraps around the 32-bit range.
  blob.Seek(0x7FFFFFFF, 0);
  // 0x7FFFFFFF plus 0x7FFFFFFF is 0xFFFFFFFE, which still fits in 32 bits; adding it once more
  // would pass 2^32, and that is reported as an error instead of wrapping.
  EXPECT_EQ(MessageOf([&] { blob.Seek(0x7FFFFFFF, 1); blob.Seek(0x7FFFFFFF, 1); }),
            "XqResizableChunk only supports 32-bit offsets");
}

TEST(Blob, WritesBeyondTheEndGrowWithZeros) {
  XqBlob blob;
  // Seeking past the end of an empty blob is allowed and counts as end of file; the write then
  // fills offsets 0 to 4 with zeros before "ab".
  blob.Seek(5, 0);
  EXPECT_TRUE(blob.IsEOF());
  blob.Write("ab", 2);
  EXPECT_EQ(Bytes(blob), std::string("\0\0\0\0\0ab", 7));

  XqBlob ten("0123456789", 10);
  ten.Seek(3, 0);
  // Offset 20 plus 4 bytes gives size 24; bytes 10 to 19 become zeros, and the position stays at
  // 3.
  ten.WriteTo(20, "WXYZ", 4);
  EXPECT_EQ(ten.GetSize(), 24u);
  EXPECT_EQ(ten.Tell(), 3u);
  EXPECT_EQ(Bytes(ten), std::string("0123456789") + std::string(10, '\0') + "WXYZ");
  // A zero-length write neither grows nor changes the blob.
  ten.Write("", 0);
  EXPECT_EQ(ten.GetSize(), 24u);
}

TEST(Blob, SetBlobCloneAndStreams) {
  XqBlob blob;
  // With a null source, SetBlob gives a blob of that many zero bytes.
  blob.SetBlob(nullptr, 3);
  EXPECT_EQ(Bytes(blob), std::string(3, '\0'));
  blob.SetBlob("xyz", 3);
  blob.Seek(2, 0);
  EXPECT_EQ(blob.Tell(), 2u);
  // Replacing the contents resets the position to 0.
  blob.SetBlob("hello", 5);
  EXPECT_EQ(blob.Tell(), 0u);
  blob.Seek(3, 0);

  // Clone copies both the bytes and the position into a separate buffer, so writing to the copy
  // leaves the original "hello".
  std::unique_ptr<XqIOInterface> copy(blob.Clone());
  auto* pCopy = dynamic_cast<XqBlob*>(copy.get());
  ASSERT_NE(pCopy, nullptr);
  EXPECT_EQ(Bytes(*pCopy), "hello");
  EXPECT_EQ(pCopy->Tell(), 3u);
  EXPECT_STREQ(pCopy->GetFileName(), "BLOB()");
  pCopy->WriteTo(0, "J", 1);
  EXPECT_EQ(Bytes(blob), "hello");

  // The named Clone gives an empty blob still called "BLOB()", whose flags read 3 for the flags
  // passed here; it reports itself open and lets the write lock be taken and released.
  std::unique_ptr<XqIOInterface> fresh(blob.Clone("other.bin", 0x1b));
  EXPECT_EQ(fresh->GetFileSize(), 0u);
  EXPECT_STREQ(fresh->GetFileName(), "BLOB()");
  EXPECT_EQ(fresh->GetFlags(), 3);
  EXPECT_TRUE(fresh->IsOpen());
  EXPECT_TRUE(fresh->TryLock(XqIOInterface::kLockWrite, 0, 0));
  EXPECT_TRUE(fresh->UnLock(XqIOInterface::kLockWrite, 0, 0));

  // Typed values through the stream interface, then whole blobs through
  // another stream.
  XqBlob typed;
  // Typed writes append to the blob; Write(target) then copies the whole blob into the other
  // stream.
  typed.WriteLong(-5);
  typed.WriteCString("ab");
  typed.WriteLine("line");
  XqBlob target;
  typed.Write(target);
  EXPECT_EQ(Bytes(target), Bytes(typed));
  target.Seek(0, 0);
  XqBlob part;
  // part.Read(target, 4) fills part with the next 4 bytes of target, which hold the long written
  // first.
  EXPECT_EQ(part.Read(target, 4), 4u);
  EXPECT_EQ(part.ReadLong(), -5);
  // Asking for more than target still holds throws.
  EXPECT_NE(MessageOf([&] { part.Read(target, 100); }), xqtest::kNoException);
  EXPECT_EQ(part.GetSize(), 4u);  // a short read leaves the blob as it was
  // ReadCString allocates the string it returns, and the caller frees it with XqFree.
  char* sText = nullptr;
  target.ReadCString(sText);
  EXPECT_STREQ(sText, "ab");
  XqFree(sText);
  XqString sLine;
  target.ReadLine(sLine);
  EXPECT_STREQ(sLine.GetCString(), "line");
}

TEST(Blob, OpenLoadsAWholeFileUnderAReadLock) {
  xqtest::TempDir dir("velmora_blob_");
  const std::string sPath = dir.Path("data.bin");
  {
    std::ofstream out(sPath, std::ios::binary);
    out << std::string("abc\0def", 7);
  }
  XqIOSystem::SetOSCapabilities();
  // Open replaces the contents with the file's 7 bytes but keeps the current position, 1 here, and
  // takes the name "BLOB(path)".
  XqBlob blob("xy", 2);
  blob.Seek(1, 0);
  blob.Open(sPath.c_str(), 0);
  EXPECT_EQ(Bytes(blob), std::string("abc\0def", 7));
  EXPECT_EQ(blob.Tell(), 1u);
  EXPECT_EQ(std::string(blob.GetFileName()), "BLOB(" + sPath + ")");
  // The lock is gone and the file closed: another holder may write-lock it.
  XqIO other(sPath.c_str(), 0x303);
  EXPECT_TRUE(other.TryLock(XqIOInterface::kLockWrite, 0, 0));
  // A memory copy: writes never reach the file.
  blob.WriteTo(0, "Z", 1);
  EXPECT_EQ(other.GetFileSize(), 7u);
  other.UnLock(XqIOInterface::kLockWrite, 0, 0);

  std::unique_ptr<XqIOInterface> copy(blob.Clone());
  EXPECT_EQ(std::string(copy->GetFileName()), "BLOB(" + sPath + ")");

  // While another holder keeps a WRITE lock the load waits, then reads what
  // that holder wrote, not what the file held when it was opened.
  XqIO writer(sPath.c_str(), 0x303);
  writer.Lock(XqIOInterface::kLockWrite, 0, 0);
  // The holder writes and unlocks only after a delay, so the Open on this thread must wait on the
  // write lock; reading "NEW" proves that it waited.
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.WriteTo(0, "NEW", 3);
    writer.Flush();
    writer.UnLock(XqIOInterface::kLockWrite, 0, 0);
  });
  blob.Open(sPath.c_str(), 0);
  holder.join();
  EXPECT_EQ(Bytes(blob), std::string("NEW\0def", 7));

  const std::string sMissing = dir.Path("missing.bin");
  // A missing file throws an open failure whose call path includes Open() of XqBlob, and the blob
  // keeps its earlier contents and name.
  try {
    blob.Open(sMissing.c_str(), 0);
    FAIL();
  } catch (XqFileOpenFailedException& e) {
    EXPECT_NE(std::string(e.GetCallpath()).find("Open() of XqBlob"), std::string::npos);
  }
  EXPECT_EQ(blob.GetSize(), 7u);
  EXPECT_EQ(std::string(blob.GetFileName()), "BLOB(" + sPath + ")");
}

}  // namespace
