/*
 * Tests a buffered file object against a plain string model of the file, covering reads, writes,
 * seeks, truncation and block copies, along with the static file helpers and the port layer's file
 * making. Most tests write pattern bytes into a fresh temporary folder, drive an XqIO opened on
 * them, apply the same edit to the model, and compare the file's bytes after Close. Failures are
 * checked by the exception message text that MessageOf captures. Later groups, some run only as
 * root, check two things. Files made beside a table take its permission bits and owners, and no
 * file is opened or made through a symbolic link another user could have put there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "port/xqport.h"
#include "xqini.h"
#include "xqio.h"
#include "xqkilltest.h"
#include "xqprogress.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kR = XqIOInterface::kRead;
constexpr int32_t kRW = XqIOInterface::kRead | XqIOInterface::kWrite;
// kNew adds create and truncate to read-write; tests use it for files that must start empty.
constexpr int32_t kNew = XqIOInterface::kRead | XqIOInterface::kWrite | XqIOInterface::kCreate | XqIOInterface::kTruncate;

// Bytes step by 7 through 90 printable characters from '!', so the sequence repeats every 90 bytes
// and holds no zero byte. For example, seed 0 gives '!' (33) and then '(' (40); another seed
// shifts the sequence so written bytes differ from the file's.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return s;
}

using xqtest::MessageOf;

class IoTest : public ::testing::Test {
 protected:
  // Every name resolves inside this test's own temporary folder.
  std::string Path(const char* name) const { return tmp_.Path(name); }
  static void Put(const std::string& path, const std::string& bytes) { xqtest::WriteFile(path, bytes); }
  static std::string Get(const std::string& path) { return xqtest::ReadFile(path); }
  // A file of n pattern bytes, returned as the model of its contents.
  std::string MakeFile(const char* name, size_t n, int seed = 0) const {
    std::string bytes = Pattern(n, seed);
    Put(Path(name), bytes);
    return bytes;
  }
  // Reads with the exact flag off and shrinks the string to the count Read returns, so running
  // into the end of the file yields a shorter string instead of an exception.
  static std::string ReadAll(XqIO& io, uint32_t n) {
    std::string s(n, '\0');
    s.resize(io.Read(s.data(), n, false));
    return s;
  }

  xqtest::TempDir tmp_{"velmora-io-"};
  // Must stay declared after tmp_, because members initialize in declaration order and this reads
  // tmp_'s path.
  const fs::path dir_ = tmp_.path();
};

// Records what a block copy reports and can ask it to stop.
class RecordingProgress : public XqNullProgress {
 public:
  void SetMaximum(int i) override { maximum = i; }
  void SetPosition(int i) override { positions.push_back(i); }
  void SetSecondaryMessage(const char* s) override { secondary = s; }
  // A negative stopAfter never stops the copy. Otherwise it answers false once that many positions
  // have been recorded; with stopAfter 1, that is right after the first SetPosition.
  bool ShouldContinue() override { return stopAfter < 0 || static_cast<int>(positions.size()) < stopAfter; }
  int maximum = -1;
  int stopAfter = -1;
  std::vector<int> positions;
  std::string secondary;
};

// The default is 8000, a request below it leaves 8000, and a request above 1024000 is capped
// there.
TEST_F(IoTest, BufferSizeIsClamped) {
  XqIO io;
  EXPECT_EQ(io.GetBufferSize(), 8000u);
  io.SetBufferSize(100);
  EXPECT_EQ(io.GetBufferSize(), 8000u);
  io.SetBufferSize(2000000);
  EXPECT_EQ(io.GetBufferSize(), 1024000u);
}

// The write at 12000 is only buffered when the buffer shrinks. It must reach the file, the
// position must stay at 12004, and reading must go on from there.
TEST_F(IoTest, ShrinkingAndGrowingTheBufferKeepsPositionAndData) {
  std::string model = MakeFile("f", 30000);
  XqIO io(Path("f").c_str(), kRW);
  io.SetBufferSize(20000);
  io.Seek(12000, 0);
  io.Write("WXYZ", 4);
  io.SetBufferSize(8000);  // starts the buffer at the position
  EXPECT_EQ(io.Tell(), 12004u);
  EXPECT_EQ(ReadAll(io, 10), model.substr(12004, 10));
  io.Close();
  model.replace(12000, 4, "WXYZ");
  EXPECT_EQ(Get(Path("f")), model);
}

TEST_F(IoTest, TruncateRemovesBytesFromTheEnd) {
  struct {
    uint32_t count;
    size_t left;  // bytes left; npos: refused
  } cases[] = {{4, 6}, {0, 0}, {10, 0}, {1, 9}, {11, std::string::npos}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::string model = MakeFile("t", 10);
    XqIO io(Path("t").c_str(), kRW);
    io.Seek(3, 0);
    if (c.left == std::string::npos) {
      EXPECT_EQ(MessageOf([&] { io.Truncate(c.count); }), "Attempt to truncate 11 bytes from a file which is 10 bytes long");
      EXPECT_EQ(io.GetFileSize(), 10u);
      continue;
    }
    io.Truncate(c.count);
    // Truncate moves the position back to 0 whatever it was before; here it was 3.
    EXPECT_EQ(io.Tell(), 0u);
    EXPECT_EQ(io.GetFileSize(), c.left);
    EXPECT_EQ(ReadAll(io, 100), model.substr(0, c.left));
  }
}

TEST_F(IoTest, Truncate64AndReadOnlyTruncate) {
  MakeFile("t", 10);
  XqIO io(Path("t").c_str(), kRW);
  // Unlike Truncate, Truncate64 with 0 removes nothing; only the call with no argument empties the
  // file.
  io.Truncate64(0);
  EXPECT_EQ(io.GetFileSize(), 10u);
  io.Truncate64(3);
  EXPECT_EQ(io.GetFileSize(), 7u);
  io.Truncate64();
  EXPECT_EQ(io.GetFileSize(), 0u);
  // A count of 2^31 is refused before any check against the 7-byte size.
  EXPECT_EQ(MessageOf([&] { io.Truncate64(0x80000000ull); }), "This IO object does not support 64-bit files");

  XqIO ro(Path("t").c_str(), kR);
  EXPECT_EQ(MessageOf([&] { ro.Truncate(0); }),
            "Attempt to truncate file \"" + Path("t") + "\" without write permission.");
}

TEST_F(IoTest, ReadingAfterTruncateContinuesThroughTheWholeFile) {
  std::string model = MakeFile("t", 20000);
  XqIO io(Path("t").c_str(), kRW);
  // Reading loads the buffer so that the following write leaves it dirty at offset 100.
  ReadAll(io, 100);
  io.Write("ab", 2);  // dirty buffer at 100
  io.Truncate(4);
  model.replace(100, 2, "ab");
  // After truncating 4 bytes the position is 0. The read must show the buffered "ab" and reach all
  // 19996 remaining bytes, so the dirty buffer is written back before the file is shortened.
  EXPECT_EQ(ReadAll(io, 30000), model.substr(0, 19996));
}

// With the default 8000-byte buffer, 7999 bytes stay in memory and the byte that fills it sends
// the whole buffer to the file at once.
TEST_F(IoTest, WritingAFullBufferWritesItBackAtOnce) {
  XqIO io(Path("n").c_str(), kNew);
  std::string bytes = Pattern(8000);
  io.Write(bytes.data(), 7999);
  EXPECT_EQ(io.GetFileSize(), 0u);  // still only in the buffer
  io.Write(bytes.data() + 7999, 1);
  EXPECT_EQ(io.GetFileSize(), 8000u);
  EXPECT_EQ(Get(Path("n")), bytes);
}

TEST_F(IoTest, WritesChangeExactlyTheirBytes) {
  struct {
    uint32_t offset;
    uint32_t count;
  } cases[] = {{10000, 10}, {7990, 20}, {15995, 10}, {0, 20000}, {19990, 30}, {3, 9000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string model = MakeFile("w", 20000);
    std::string bytes = Pattern(c.count, 5);
    XqIO io(Path("w").c_str(), kRW);
    // The first read puts the start of the file in the buffer, so each later write meets a loaded
    // buffer.
    ReadAll(io, 5);
    EXPECT_EQ(io.Seek(static_cast<int32_t>(c.offset), 0), static_cast<int32_t>(c.offset));
    io.Write(bytes.data(), c.count);
    EXPECT_EQ(io.Tell(), c.offset + c.count);
    io.Close();
    // Writes that run past the end grow the model just as they grow the file.
    if (model.size() < c.offset + c.count) model.resize(c.offset + c.count);
    model.replace(c.offset, c.count, bytes);
    EXPECT_EQ(Get(Path("w")), model);
  }
}

TEST_F(IoTest, ShortReadsAndExactReads) {
  std::string model = MakeFile("r", 20000);
  XqIO io(Path("r").c_str(), kR);
  char buf[100];
  io.Seek(19980, 0);
  // A non-exact read of 100 bytes at 19980 returns only the 20 that exist, and a further read
  // returns 0.
  EXPECT_EQ(io.Read(buf, 100, false), 20u);
  EXPECT_EQ(std::string(buf, 20), model.substr(19980));
  EXPECT_EQ(io.Read(buf, 1, false), 0u);
  io.Seek(19980, 0);
  try {
    io.Read(buf, 100, true);
    FAIL();
  } catch (XqException& e) {
    // The exact read reports offset 20000, where the data ran out, not 19980 where it began.
    EXPECT_EQ(std::string(e.GetErrorMessage()),
              "Unable to perform a required read at offset 20000 of \"" + Path("r") + "\"");
    EXPECT_STREQ(e.GetCallpath(), "Read of XqIO");
  }
}

TEST_F(IoTest, SeeksInsideAndOutsideTheBuffer) {
  std::string model = MakeFile("s", 20000);
  XqIO io(Path("s").c_str(), kR);
  struct {
    int32_t offset;
    int whence;
    int32_t expected;
  } cases[] = {{10, 0, 10}, {5, 1, 19}, {9000, 0, 9000}, {5, 1, 9009}, {-9000, 1, 13},
               {0, 2, 20000}, {-8, 2, 19992}, {0, 0, 0}};  // each case reads 4 bytes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(io.Seek(c.offset, c.whence), c.expected);
    EXPECT_EQ(ReadAll(io, 4), model.substr(static_cast<size_t>(c.expected), 4));
  }
  // The 64-bit seeks take negative moves as two's-complement values: 8 before the end of 20000 is
  // 19992, and 2 back from there is 19990.
  EXPECT_EQ(io.Seek64FromEnd(static_cast<uint64_t>(-8)), 19992u);
  EXPECT_EQ(io.Seek64FromCurrent(static_cast<uint64_t>(-2)), 19990u);
  // Any target outside the 32-bit range is refused, whether it comes from a large negative move or
  // an absolute 2^32.
  EXPECT_EQ(MessageOf([&] { io.Seek64FromEnd(static_cast<uint64_t>(-2147483649LL)); }),
            "This IO object does not support 64-bit files");
  EXPECT_EQ(MessageOf([&] { io.Seek64Absolute(1ull << 32); }), "This IO object does not support 64-bit files");
  EXPECT_EQ(MessageOf([&] { io.Seek(1, 3); }), "Invalid seek operation");
  // A negative absolute offset reaches the system call and comes back as its error text.
  EXPECT_EQ(MessageOf([&] { io.Seek(-5, 0); }),
            "Error: Invalid argument, in repositioning file \"" + Path("s") + "\" to byte -5 ");
}

TEST_F(IoTest, SeekPastTheDataOfADirtyBufferSeesTheFileNotOldBufferBytes) {
  // The pattern holds no zero byte, so any stale buffer byte written into the gap would show.
  MakeFile("g", 8000);  // fills the buffer memory with non-zero bytes
  XqIO io(Path("g").c_str(), kRW);
  io.Truncate(0);
  io.Write("0123456789", 10);
  io.Seek(50, 0);
  char buf[10];
  // After Truncate(0) the file holds only the 10 buffered bytes, so seeking to 50 is past its end.
  EXPECT_EQ(io.Read(buf, 10, false), 0u);  // the end of the file, as on disk
  io.Seek(100, 0);
  io.Write("ABCDE", 5);
  io.Close();
  // Bytes 10 to 99 were never written and must read back as zeros.
  std::string expected = "0123456789" + std::string(90, '\0') + "ABCDE";
  EXPECT_EQ(Get(Path("g")), expected);
}

TEST_F(IoTest, ReadFromSeesUnflushedWritesWithoutMoving) {
  std::string model = MakeFile("f", 20000);
  XqIO io(Path("f").c_str(), kRW);
  io.Seek(9000, 0);
  io.Write("HELLO", 5);
  model.replace(9000, 5, "HELLO");
  struct {
    uint64_t offset;
    uint32_t count;
  } cases[] = {{9000, 5}, {8990, 30}, {100, 10}, {100, 17000}, {16990, 20}, {19990, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string got(c.count, '\0');
    EXPECT_EQ(io.ReadFrom(c.offset, got.data(), c.count, true), c.count);
    EXPECT_EQ(got, model.substr(c.offset, c.count));
  }
  // ReadFrom leaves the current position where the write left it.
  EXPECT_EQ(io.Tell(), 9005u);
  char buf[20];
  // Without the exact flag, a read running off the end returns what exists, 10 of 20; with it, the
  // call throws and reports the file length.
  EXPECT_EQ(io.ReadFrom(19990, buf, 20, false), 10u);
  EXPECT_EQ(MessageOf([&] { io.ReadFrom(19990, buf, 20, true); }),
            "Unable to read 20 bytes from position 19990 of file \"" + Path("f") + "\"; file length is 20000");
  EXPECT_EQ(MessageOf([&] { io.ReadFrom(1ull << 32, buf, 1, false); }),
            "XqIO only supports 32-bit offsets: byte 4294967296 of \"" + Path("f") + "\" lies past 4 GiB");
}

TEST_F(IoTest, WriteToBeforeInsideAndAfterTheBuffer) {
  struct {
    uint64_t offset;
    uint32_t count;
  } cases[] = {{100, 10}, {7990, 20}, {9000, 10}, {15990, 20}, {18000, 10}, {7000, 10000}, {19995, 10}, {25000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string model = MakeFile("f", 20000);
    std::string bytes = Pattern(c.count, 3);
    XqIO io(Path("f").c_str(), kRW);
    io.Seek(8000, 0);  // the buffer holds [8000, 16000)
    ReadAll(io, 1);
    io.WriteTo(c.offset, bytes.data(), c.count);
    // WriteTo does not move the position; it stays one past the byte read at 8000.
    EXPECT_EQ(io.Tell(), 8001u);
    if (model.size() < c.offset + c.count) model.resize(c.offset + c.count);
    model.replace(c.offset, c.count, bytes);
    // Bytes already in the buffer must reflect what WriteTo put in the file.
    EXPECT_EQ(ReadAll(io, 7999), model.substr(8001, 7999));  // the buffer sees the new middle
    io.Close();
    EXPECT_EQ(Get(Path("f")), model);
  }
}

TEST_F(IoTest, RefusedWritesLeaveTheObjectUsable) {
  std::string model = MakeFile("ro", 100);
  XqIO io(Path("ro").c_str(), kR);
  // Both refusals come before any change, so the object can still read and close, and the file is
  // untouched.
  EXPECT_EQ(MessageOf([&] { io.WriteTo(10, "xx", 2); }), "Attempt to write to a read-only file");
  EXPECT_EQ(MessageOf([&] { io.Write("xx", 2); }), "Attempt to write to a read-only file");
  EXPECT_EQ(ReadAll(io, 5), model.substr(0, 5));
  EXPECT_NO_THROW(io.Close());
  EXPECT_EQ(Get(Path("ro")), model);

  XqIO wo(Path("ro").c_str(), XqIOInterface::kWrite);
  char c;
  EXPECT_EQ(MessageOf([&] { wo.Read(&c, 1, false); }), "Attempt to read from a write-only file");
}

TEST_F(IoTest, OpenFailuresAndFlags) {
  XqIO io;
  try {
    io.Open(Path("missing").c_str(), kR);
    FAIL();
  } catch (XqFileOpenFailedException& e) {
    EXPECT_EQ(std::string(e.GetErrorMessage()),
              "Error in opening file '" + Path("missing") + "'.  No such file or directory.");
    EXPECT_STREQ(e.GetClassName(), "XqIO");
    EXPECT_STREQ(e.GetCallpath(), "Open of XqIO");
  }
  // A failed open leaves the object closed but keeps the requested flags.
  EXPECT_FALSE(io.IsOpen());
  EXPECT_EQ(io.GetFlags(), kR);
  // The text flag alone, with neither read nor write, is rejected as invalid.
  EXPECT_EQ(MessageOf([&] { io.Open(Path("x").c_str(), XqIOInterface::kText); }), "Invalid file flags");
  EXPECT_EQ(MessageOf([&] { io.Open(dir_.c_str(), kRW); }), "Error in opening file '" + dir_.string() + "'.  It is a folder, not a file.");
  EXPECT_EQ(MessageOf([&] { io.Open(Path("no/such/dir").c_str(), kNew); }),
            "Error in opening file '" + Path("no/such/dir") + "'.  No such file or directory.");
  EXPECT_EQ(MessageOf([&] { io.Open(nullptr, kR); }), "Null pointer to filename");
  EXPECT_EQ(MessageOf([&] { (void)io.IsEOF(); }), "Cannot check for EOF on unopened file.");
  // Asking an unopened object for its size fails with an empty file name in the message.
  EXPECT_EQ(MessageOf([&] { (void)io.GetFileSize64(); }).rfind("Unable to get file size of file \"\" --", 0), 0u);
  EXPECT_EQ(MessageOf([&] { XqIO bad(Path("missing").c_str(), kR); }).rfind("Error in opening file", 0), 0u);

  XqIO created(Path("made").c_str(), XqIOInterface::kWrite | XqIOInterface::kCreate | XqIOInterface::kTruncate);
  EXPECT_TRUE(created.IsOpen());
  EXPECT_STREQ(created.GetFileName(), Path("made").c_str());
  created.Close();
  EXPECT_FALSE(created.IsOpen());
  // Close clears the stored name as well as closing the file.
  EXPECT_STREQ(created.GetFileName(), "");
  EXPECT_TRUE(fs::exists(Path("made")));
}

TEST_F(IoTest, AFailedWriteBackIsReportedAndKeepsTheData) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  XqIO io("/dev/full", kRW);  // reads as endless zeros: the buffer holds 8000 of them
  io.Write("0123456789", 10);
  const std::string sFull = "Unable to write 8000 bytes at offset 0 of file \"/dev/full\" -- No space left on device\r\n";
  EXPECT_EQ(MessageOf([&] { io.Close(); }), sFull);
  EXPECT_TRUE(io.IsOpen());  // the buffer is still dirty: nothing was dropped silently
  EXPECT_EQ(MessageOf([&] { io.Flush(); }), sFull);
  std::string block = Pattern(8000);
  // Writing a full block first needs the dirty buffer written back, which fails the same way, so
  // no call gets past the stuck data.
  EXPECT_EQ(MessageOf([&] { io.Write(block.data(), 8000); }), sFull);
}

TEST_F(IoTest, AppendStartsAtTheEnd) {
  MakeFile("a", 10);
  XqIO io(Path("a").c_str(), kRW | XqIOInterface::kAppend);
  // Opening with the append flag puts the position at the current size, here 10.
  EXPECT_EQ(io.Tell(), 10u);
  io.Write("xy", 2);
  io.Close();
  EXPECT_EQ(Get(Path("a")), Pattern(10) + "xy");
}

TEST_F(IoTest, IsEOFCountsBufferedBytes) {
  XqIO io(Path("e").c_str(), kNew);
  EXPECT_TRUE(io.IsEOF());
  io.Write("abc", 3);
  // Bytes only in the buffer count as file length: after writing 3 at the start, the position is
  // at the end although the file on disk is empty.
  EXPECT_TRUE(io.IsEOF());
  io.Seek(0, 0);
  EXPECT_FALSE(io.IsEOF());
  EXPECT_EQ(ReadAll(io, 3), "abc");
  EXPECT_TRUE(io.IsEOF());
}

TEST_F(IoTest, ClonesSeeBufferedBytesAndNeverEmptyTheFile) {
  XqIO io(Path("c").c_str(), kNew);
  io.Write("0123456789", 10);
  io.Seek(4, 0);
  std::unique_ptr<XqIOInterface> clone(io.Clone());
  XqIO copy(io);
  for (XqIOInterface* p : {clone.get(), static_cast<XqIOInterface*>(&copy)}) {
    // Both the clone and the copy start at the source's position and report read-write without the
    // create and truncate flags, so opening them cannot empty the file.
    EXPECT_EQ(p->Tell(), 4u);
    EXPECT_EQ(p->GetFlags(), XqIOInterface::kRead | XqIOInterface::kWrite);
    char buf[6];
    EXPECT_EQ(p->Read(buf, 6, true), 6u);
    EXPECT_EQ(std::string(buf, 6), "456789");
  }
  // The file already holds the ten written bytes while io is still open.
  EXPECT_EQ(Get(Path("c")), "0123456789");
  // Clone with a name and flags opens a different file instead of the same one.
  std::unique_ptr<XqIOInterface> other(io.Clone(Path("d").c_str(), kNew));
  EXPECT_STREQ(other->GetFileName(), Path("d").c_str());
}

TEST_F(IoTest, CopyReportsPassesAndReplacesTheDestination) {
  struct {
    size_t size;
    int maximum;
  } cases[] = {{20000, 3}, {16384, 3}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string model = MakeFile("src", c.size);
    MakeFile("dst", 30000, 9);  // longer than the source
    RecordingProgress progress;
    XqIOInterface::Copy(Path("dst").c_str(), Path("src").c_str(), progress);
    // The destination was 30000 bytes and must end up exactly the source, with no old tail left.
    EXPECT_EQ(Get(Path("dst")), model);
    EXPECT_EQ(progress.maximum, c.maximum);
    std::vector<int> expected;
    for (int i = 0; i <= c.maximum; ++i) expected.push_back(i);
    EXPECT_EQ(progress.positions, expected);
    EXPECT_EQ(progress.secondary, "\"" + Path("src") + "\" --> \"" + Path("dst") + "\"");
  }
}

TEST_F(IoTest, CancelledCopyStopsWithTheRemainingCount) {
  MakeFile("src", 20000);
  RecordingProgress progress;
  progress.stopAfter = 1;
  try {
    XqIOInterface::Copy(Path("dst").c_str(), Path("src").c_str(), progress);
    FAIL();
  } catch (XqIOCanceledException& e) {
    // One 8192-byte block was copied before the stop, leaving 20000 - 8192 = 11808.
    EXPECT_STREQ(e.GetErrorMessage(), "Block copy canceled; 11808 bytes remained to be copied");
    EXPECT_EQ(e.GetLevel(), 3);
    EXPECT_STREQ(e.GetCallpath(), "CopyBlockToFile() of XqIOInterface\r\nCopy() of XqIOInterface");
  }
  EXPECT_EQ(Get(Path("dst")), Pattern(8192));  // what was copied stays written
}

TEST_F(IoTest, CopyRefusesItselfAndOversizedFiles) {
  std::string model = MakeFile("self", 100);
  EXPECT_EQ(MessageOf([&] { XqIOInterface::Copy(Path("self").c_str(), Path("self").c_str(), gXqNullProgress); }),
            "Cannot copy \"" + Path("self") + "\" onto itself");
  // The hard link has a different name but is the same file, and the copy must still be refused
  // without harming the source.
  fs::create_hard_link(Path("self"), Path("link"));
  EXPECT_NE(MessageOf([&] { XqIOInterface::Copy(Path("link").c_str(), Path("self").c_str(), gXqNullProgress); }),
            xqtest::kNoException);
  EXPECT_EQ(Get(Path("self")), model);

  std::string destination = MakeFile("dst", 50);
  Put(Path("big"), "");
  std::error_code ec;
  // The file is made sparse so that 2^32 + 10 bytes need no real disk space; where that fails, the
  // test is skipped.
  fs::resize_file(Path("big"), (1ull << 32) + 10, ec);  // sparse
  if (ec) GTEST_SKIP() << "no sparse files here";
  EXPECT_EQ(MessageOf([&] { XqIOInterface::Copy(Path("dst").c_str(), Path("big").c_str(), gXqNullProgress); }),
            "Cannot copy \"" + Path("big") + "\": 4294967306 bytes is more than a 32-bit size");
  // The oversize refusal happens before the destination is opened for writing, so its 50 bytes
  // stay.
  EXPECT_EQ(Get(Path("dst")), destination);
}

TEST_F(IoTest, BlockCopiesNeverWriteBytesTheyDidNotRead) {
  MakeFile("src", 100);
  std::string destination = MakeFile("dst", 10, 4);
  {
    XqIO src(Path("src").c_str(), kR);
    XqIO dst(Path("dst").c_str(), kRW);
    // Each copy must throw, and the destination's 10 bytes must come through unchanged afterward,
    // so a refused block copy writes nothing at all.
    EXPECT_NE(MessageOf([&] { src.CopyBlockToFile(dst, 0, 50, 100, gXqNullProgress); }), xqtest::kNoException);
    EXPECT_NE(MessageOf([&] { src.CopyBlockToFile(dst, 0, 0, 9000, gXqNullProgress); }), xqtest::kNoException);
    dst.Close();
  }
  EXPECT_EQ(Get(Path("dst")), destination);

  std::string model = MakeFile("f", 50);
  XqIO io(Path("f").c_str(), kRW);
  EXPECT_NE(MessageOf([&] { io.CopyBlock(0, 10, 100); }), xqtest::kNoException);
  io.Close();
  EXPECT_EQ(Get(Path("f")), model);
}

TEST_F(IoTest, CopyBlockMovesOverlappingRangesIntact) {
  struct {
    uint32_t to, from, count;
  } cases[] = {{0, 10, 100}, {10, 0, 100}, {0, 5000, 12000}, {5000, 0, 12000}, {3, 3, 10}, {20, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.to << " <- " << c.from << " x " << c.count);
    std::string model = MakeFile("m", 20000);
    XqIO io(Path("m").c_str(), kRW);
    io.CopyBlock(c.to, c.from, c.count);
    io.Close();
    // Taking the source bytes before replacing gives the model memmove meaning, which the
    // overlapping cases need.
    std::string moved = model.substr(c.from, c.count);
    model.replace(c.to, c.count, moved);
    EXPECT_EQ(Get(Path("m")), model);
  }
}

TEST_F(IoTest, CreateDeleteExistsAndSizeByName) {
  std::string name = Path("u");
  XqIOInterface::Create(name.c_str());
  EXPECT_TRUE(XqIOInterface::Exists(name.c_str()));
  EXPECT_EQ(XqIOInterface::GetFileSize(name.c_str()), 0u);
  MakeFile("u", 123);
  EXPECT_EQ(XqIOInterface::GetFileSize(name.c_str()), 123u);
  // Create on an existing file leaves it empty.
  XqIOInterface::Create(name.c_str());  // empties it
  EXPECT_EQ(XqIOInterface::GetFileSize(name.c_str()), 0u);
  XqIOInterface::Delete(name.c_str());
  EXPECT_FALSE(XqIOInterface::Exists(name.c_str()));
  // Size by name of a missing file is 0, not an error, and deleting it again does not throw.
  EXPECT_EQ(XqIOInterface::GetFileSize(name.c_str()), 0u);
  EXPECT_NO_THROW(XqIOInterface::Delete(name.c_str()));

  fs::create_directory(Path("sub"));
  try {
    XqIOInterface::Delete(Path("sub").c_str());
    FAIL();
  } catch (XqFileOpenFailedException& e) {
    EXPECT_EQ(std::string(e.GetErrorMessage()), "Error in deleting file '" + Path("sub") + "'.  It is a folder, not a file.");
  }
}

TEST_F(IoTest, RenameMovesAndFallsBackToCopyAcrossFileSystems) {
  std::string model = MakeFile("a", 300);
  MakeFile("b", 5);
  // The destination comes first and the source second; the existing 5-byte destination is replaced
  // by the 300-byte source.
  XqIOInterface::Rename(Path("b").c_str(), Path("a").c_str());
  EXPECT_FALSE(fs::exists(Path("a")));
  EXPECT_EQ(Get(Path("b")), model);
  EXPECT_NE(MessageOf([&] { XqIOInterface::Rename(Path("c").c_str(), Path("missing").c_str()); }), xqtest::kNoException);

  std::error_code ec;
  // The file in /dev/shm lies on a different file system from the test folder, so a plain rename
  // cannot move it. Its name carries the folder's unique name so parallel runs do not collide.
  fs::path shm = fs::path("/dev/shm") / ("velmora-io-" + dir_.filename().string());
  std::ofstream(shm, std::ios::binary) << model;
  if (!fs::exists(shm, ec) || fs::status(shm).type() != fs::file_type::regular) GTEST_SKIP() << "no /dev/shm";
  XqIOInterface::Rename(Path("moved").c_str(), shm.c_str());
  EXPECT_FALSE(fs::exists(shm));
  EXPECT_EQ(Get(Path("moved")), model);
}

TEST_F(IoTest, TemporaryNamesAreNewEmptyFiles) {
  XqString a, b;
  XqIOInterface::GetTempFileName(a, dir_.c_str(), "abc");
  XqIOInterface::GetTempFileName(b, dir_.c_str(), "abc");
  EXPECT_NE(std::string(a.GetCString()), b.GetCString());
  EXPECT_EQ(std::string(a.GetCString()).rfind(Path("abc"), 0), 0u);
  EXPECT_TRUE(fs::exists(a.GetCString()));
  EXPECT_EQ(fs::file_size(a.GetCString()), 0u);
  // Temporary files are made with owner read and write only.
  EXPECT_EQ(fs::status(a.GetCString()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  XqString c;
  const char* s = XqIOInterface::GetTempFileName(c, nullptr, nullptr);
  // Null folder and prefix put the file in the system temporary directory.
  EXPECT_TRUE(fs::equivalent(fs::path(s).parent_path(), fs::temp_directory_path()));
  EXPECT_TRUE(fs::exists(s));
  fs::remove(s);
  EXPECT_EQ(MessageOf([&] { XqIOInterface::GetTempFileName(c, Path("none").c_str(), "x"); })
                .rfind("Could not get temporary file name -- WIN32 : ", 0),
            0u);
}

TEST_F(IoTest, ReplacingAFileIsAllOrNothing) {
  MakeFile("ini", 40);
  fs::permissions(Path("ini"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Replacing the contents must keep the file's existing 0640 mode, not one from the umask.
  ASSERT_TRUE(xqport::ReplaceFileContents(Path("ini").c_str(), "new", 3));
  EXPECT_EQ(Get(Path("ini")), "new");
  EXPECT_EQ(fs::status(Path("ini")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::create_directory(Path("busy"));
  MakeFile("busy/inside", 5);
  // Both failures report false instead of throwing, and must leave the directory's contents and
  // its neighbours as they were.
  EXPECT_FALSE(xqport::ReplaceFileContents(Path("busy").c_str(), "x", 1));  // rename over a directory fails
  EXPECT_FALSE(xqport::ReplaceFileContents(Path("gone/f").c_str(), "x", 1));
  EXPECT_EQ(Get(Path("busy/inside")), Pattern(5));
  size_t entries = 0;
  // Temporaries begin with a dot, as the ".t.000." prefix below shows, so counting dot names finds
  // any left behind.
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename().string()[0] == '.';
  EXPECT_EQ(entries, 0u);  // no temporary file left behind
}

TEST(Port, CurrentUtcTimeIsNow) {
  auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  xqport::UtcTime t = xqport::CurrentUtcTime();
  std::tm tm{};
  // The tm fields count years from 1900 and months from 0, while the port's UtcTime counts them
  // from 0 and 1.
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // timegm reads the fields as UTC, so a correct clock lands within two seconds of the time taken
  // just before.
  EXPECT_LE(std::abs(static_cast<long>(timegm(&tm) - before)), 2L);
  EXPECT_GE(t.millisecond, 0);
  EXPECT_LE(t.millisecond, 999);
}

}  // namespace

// ---- Files made beside a table --------------------------------------------------

namespace {

unsigned ModeOf(const std::string& sPath) {
  struct stat st{};
  // lstat gives a link's own mode, not its target's. 07777 keeps the permission bits together with
  // the setuid, setgid and sticky bits, and 01000 is returned when stat fails.
  return ::lstat(sPath.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 01000u;
}
// Used for files that have no name or whose descriptor is at hand.
unsigned ModeOf(int iFile) {
  struct stat st{};
  return ::fstat(iFile, &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 01000u;
}

}  // namespace

// Every way the port makes a file beside a table gives it the data file's
// permission bits from its making, whatever the umask: never more users
// may read it, never fewer write it. Without a model, the old modes.
TEST_F(IoTest, FilesMadeBesideATableTakeTheDataFilesBitsWhateverTheUmask) {
  const std::string sData = Path("t.txd");
  Put(sData, "records");
  // The umask is saved here and restored at the end of each pass so later tests keep the process's
  // own.
  for (const mode_t umaskNow : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    const mode_t previous = ::umask(umaskNow);
    for (const unsigned uMode : {0600u, 0640u, 0666u, 0604u}) {
      SCOPED_TRACE(std::to_string(umaskNow) + " / " + std::to_string(uMode));
      ASSERT_EQ(::chmod(sData.c_str(), uMode), 0);
      const std::string sCompanion = Path("t.xlg");
      xqport::ScopedFile made(xqport::CreateCompanionFile(sCompanion.c_str(), sData.c_str()));
      ASSERT_GE(made.Get(), 0);
      EXPECT_EQ(ModeOf(sCompanion), uMode);
      made.Close();
      fs::remove(sCompanion);
      made.Reset(xqport::CreateNewFile(sCompanion.c_str(), sData.c_str()));
      EXPECT_EQ(ModeOf(made.Get()), uMode);
      made.Close();
      fs::remove(sCompanion);
      // An unnamed file may not be available here, so its mode is checked only when a descriptor
      // came back.
      made.Reset(xqport::CreateUnnamedFileBeside(sCompanion.c_str(), sData.c_str()));
      if (made.Get() >= 0) {
        EXPECT_EQ(ModeOf(made.Get()), uMode);
      }
      std::string sTemp;
      // The temporary's chosen name is returned through sTemp so its mode can be checked and the
      // file removed.
      made.Reset(xqport::CreateOwnTempFile(sData.c_str(), "aside.", sTemp, sData.c_str()));
      ASSERT_GE(made.Get(), 0);
      EXPECT_EQ(ModeOf(sTemp), uMode);
      made.Close();
      fs::remove(sTemp);
      ASSERT_TRUE(xqport::ReplaceFileContents(Path("t.000").c_str(), "keys", 4, sData.c_str()));
      EXPECT_EQ(ModeOf(Path("t.000")), uMode);
      fs::remove(Path("t.000"));
    }
    xqport::ScopedFile plain(xqport::CreateCompanionFile(Path("alone.xqb").c_str(), nullptr));
    // With no data file as a model, the companion gets 0666 less the umask; for example, umask 022
    // gives 0644.
    EXPECT_EQ(ModeOf(plain.Get()), 0666u & ~umaskNow);
    plain.Close();
    fs::remove(Path("alone.xqb"));
    plain.Reset(xqport::CreateNewFile(Path("alone.xqb").c_str()));
    // CreateNewFile without a model gives 0600 under every umask tried.
    EXPECT_EQ(ModeOf(plain.Get()), 0600u);
    plain.Close();
    fs::remove(Path("alone.xqb"));
    ::umask(previous);
  }
}

// Made by root beside a table of another user, a file is that user's, of
// the table's group: whoever may write the table may use it.
TEST_F(IoTest, FilesMadeByRootBesideATableAreTheTablesOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string sData = Path("t.txd");
  Put(sData, "records");
  // 65534 is used as another user's id and group; only root may hand the file to them.
  ASSERT_EQ(::chown(sData.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(sData.c_str(), 0660), 0);
  auto owners = [](const std::string& sPath) {
    struct stat st{};
    ::lstat(sPath.c_str(), &st);
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  };
  xqport::ScopedFile made(xqport::CreateCompanionFile(Path("t.xlg").c_str(), sData.c_str()));
  ASSERT_GE(made.Get(), 0);
  EXPECT_EQ(owners(Path("t.xlg")), "65534:65534");
  std::string sTemp;
  made.Reset(xqport::CreateOwnTempFile(sData.c_str(), "aside.", sTemp, sData.c_str()));
  EXPECT_EQ(owners(sTemp), "65534:65534");
  ASSERT_TRUE(xqport::ReplaceFileContents(Path("t.000").c_str(), "keys", 4, sData.c_str()));
  EXPECT_EQ(owners(Path("t.000")), "65534:65534");
  // The replaced file takes the table's owners and also its 0660 mode.
  EXPECT_EQ(ModeOf(Path("t.000")), 0660u);
}

// Nothing is made through a link at the name, dangling or not: the name is
// taken, and the link's target is neither made nor written.
TEST_F(IoTest, NoFileIsMadeThroughALink) {
  const std::string sData = Path("t.txd");
  Put(sData, "records");
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  Put((outside / "kept").string(), "theirs");
  // t.xlg leads to an existing file and t.xqb to one that does not exist, covering both the
  // dangling and non-dangling cases.
  fs::create_symlink(outside / "kept", Path("t.xlg"));
  fs::create_symlink(outside / "made", Path("t.xqb"));
  for (const char* sName : {"t.xlg", "t.xqb"}) {
    SCOPED_TRACE(sName);
    errno = 0;
    EXPECT_LT(xqport::CreateCompanionFile(Path(sName).c_str(), sData.c_str()), 0);
    // The link counts as an existing name, so making a new file there fails with EEXIST instead of
    // following it.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_LT(xqport::CreateNewFile(Path(sName).c_str(), sData.c_str()), 0);
    EXPECT_TRUE(xqport::NameTaken(Path(sName).c_str()));
    EXPECT_TRUE(xqport::IsLink(Path(sName).c_str()));
    EXPECT_LT(xqport::OpenFile(Path(sName).c_str(), xqport::kOpenWrite | xqport::kOpenNoFollow, false), 0);
  }
  EXPECT_FALSE(fs::exists(outside / "made"));
  EXPECT_EQ(Get((outside / "kept").string()), "theirs");
  // A link the table's owner put there to a store that holds something
  // may be followed (a store on another disk); a dangling one may not.
  EXPECT_TRUE(xqport::MayFollowLinkAt(Path("t.xlg").c_str(), sData.c_str()));
  EXPECT_FALSE(xqport::MayFollowLinkAt(Path("t.xqb").c_str(), sData.c_str()));
  // The data file itself is no link, so there is nothing to follow.
  EXPECT_FALSE(xqport::MayFollowLinkAt(sData.c_str(), sData.c_str()));
}

// ---- Run as root in a folder another user owns ----------------------------------

namespace {

constexpr uid_t kOther = 65534;  // nobody

// Runs f as the other user in a child process; true when it answered 0.
bool AsOther(const std::function<int()>& f) {
  const int iStatus = xqtest::InChild([&] {
    // The group must be dropped before the user, since after setuid the child no longer has the
    // right to change its group; exit code 7 marks that failure.
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) return 7;
    return f();
  });
  // Any exit other than a normal exit with 0, including a signal, counts as false.
  return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

// All that must stay of a file of root's: owner, group, mode, bytes and times.
std::string Kept(const std::string& sPath) {
  struct stat st{};
  if (::lstat(sPath.c_str(), &st) != 0) return "gone";
  // The change time moves on any write, chmod or chown, so comparing it catches changes to
  // metadata as well as to bytes.
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + " " +
         xqtest::ReadFile(sPath);
}

// A folder the other user owns, and files of root's outside it of every mode.
class OtherUsersFolderTest : public IoTest {
 protected:
  void SetUp() override {
    // The folder belongs to the other user, so that user may put links and files in it, while
    // roots_ stays root's.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, and another user to put the links";
    fs::create_directories(theirs_);
    ASSERT_EQ(::chown(theirs_.c_str(), kOther, kOther), 0);
    fs::create_directories(roots_);
    for (const unsigned uMode : {0600u, 0644u, 0444u}) {
      const std::string s = Root(uMode);
      Put(s, "root's own " + std::to_string(uMode));
      ASSERT_EQ(::chmod(s.c_str(), uMode), 0);
      // The state is recorded after chmod, so later comparisons start from the final mode and
      // change time.
      kept_.push_back(Kept(s));
    }
  }
  std::string Root(unsigned uMode) const { return (roots_ / ("file" + std::to_string(uMode))).string(); }
  std::string Theirs(const std::string& sName) const { return (theirs_ / sName).string(); }
  // The other user's link at sName to sTarget.
  bool LinkAs(const std::string& sTarget, const std::string& sName) const {
    return AsOther([&] { return ::symlink(sTarget.c_str(), Theirs(sName).c_str()) == 0 ? 0 : 8; });
  }
  void ExpectRootsFilesKept() const {
    size_t i = 0;
    for (const unsigned uMode : {0600u, 0644u, 0444u}) EXPECT_EQ(Kept(Root(uMode)), kept_[i++]) << uMode;
    // Exactly three entries must remain, so nothing new was made in root's folder either.
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(roots_), {})), 3u);
  }

  const fs::path theirs_ = dir_ / "theirs";
  const fs::path roots_ = dir_ / "roots";
  std::vector<std::string> kept_;
};

// A link the other user put is followed only into that user's own files;
// root's links are followed. Who owns the data file proves nothing: the
// other user may put a file of their own under its name.
TEST_F(OtherUsersFolderTest, ALinkIsFollowedOnlyWhereItCouldNotHaveBeenPlantedWithLessRight) {
  ASSERT_TRUE(AsOther([&] {
    // The data file in the folder is the other user's own, so its owner cannot vouch for links
    // beside it.
    xqtest::WriteFile(Theirs("t.txd"), "their own data file");
    xqtest::WriteFile(Theirs("own"), "their own file");
    return 0;
  }));
  const std::string sData = Theirs("t.txd");
  for (const unsigned uMode : {0600u, 0644u, 0444u}) {
    SCOPED_TRACE(uMode);
    const std::string sLink = "link" + std::to_string(uMode);
    ASSERT_TRUE(LinkAs(Root(uMode), sLink));
    // Every mode of opening is refused with ELOOP: read, write, create-and-truncate, and append.
    for (const unsigned uOpen : {unsigned{xqport::kOpenRead}, unsigned{xqport::kOpenWrite},
                                 unsigned{xqport::kOpenWrite | xqport::kOpenCreate | xqport::kOpenTruncate},
                                 unsigned{xqport::kOpenWrite | xqport::kOpenAppend}}) {
      errno = 0;
      const xqport::ScopedFile file(xqport::OpenFile(Theirs(sLink).c_str(), uOpen, true));
      EXPECT_LT(file.Get(), 0) << uOpen;
      EXPECT_EQ(errno, ELOOP) << uOpen;
    }
    EXPECT_FALSE(xqport::MayFollowLinkAt(Theirs(sLink).c_str(), sData.c_str()));
  }
  // Nothing made through a dangling link.
  ASSERT_TRUE(LinkAs((roots_ / "made").string(), "dangling"));
  // Root must not create root's file at the dangling target through the other user's link.
  EXPECT_LT(xqport::OpenFile(Theirs("dangling").c_str(), xqport::kOpenWrite | xqport::kOpenCreate, true), 0);
  ExpectRootsFilesKept();

  // The other user's link to their own file, and root's to root's.
  ASSERT_TRUE(LinkAs(Theirs("own"), "mine"));
  // The other user's link to that user's own file opens, even with false as the last argument.
  xqport::ScopedFile file(xqport::OpenFile(Theirs("mine").c_str(), xqport::kOpenWrite, false));
  EXPECT_GE(file.Get(), 0);
  EXPECT_TRUE(xqport::MayFollowLinkAt(Theirs("mine").c_str(), sData.c_str()));
  // A link made by root to root's own file is also followed.
  fs::create_symlink(Root(0600), Theirs("roots"));
  file.Reset(xqport::OpenFile(Theirs("roots").c_str(), xqport::kOpenRead, false));
  EXPECT_GE(file.Get(), 0);
  EXPECT_TRUE(xqport::MayFollowLinkAt(Theirs("roots").c_str(), sData.c_str()));
}

// The other user, at a chosen file call of the library's, renames a link to
// one of root's files over the temporary the library is making.
struct SwapAtCall {
  // Which kind of file call triggers the swap.
  xqport::IoCall call = xqport::IoCall::kWrite;
  fs::path folder;
  std::string sPrefix;  // the temporary's name begins so
  std::string sTarget;  // what the link leads to
  bool bDone = false;
};
// SetIoHook takes a plain function, so the hook reads its settings from this global.
SwapAtCall g_swap;

bool SwapTemporaryForLink(xqport::IoCall call, int, const char*) {
  // The swap is done only once, at the first call of the chosen kind that finds the temporary.
  if (g_swap.bDone || call != g_swap.call) return true;
  std::string sTemp;
  for (const auto& e : fs::directory_iterator(g_swap.folder))
    if (e.path().filename().string().rfind(g_swap.sPrefix, 0) == 0) sTemp = e.path().string();
  // If the temporary does not exist yet, the hook waits for a later call of the same kind.
  if (sTemp.empty()) return true;
  g_swap.bDone = true;
  const std::string sPlanted = (g_swap.folder / "planted").string();
  const bool bSwapped = AsOther([&] {
    // The link is made under another name and then renamed over the temporary, so the temporary's
    // name jumps straight from file to link.
    return ::symlink(g_swap.sTarget.c_str(), sPlanted.c_str()) == 0 && ::rename(sPlanted.c_str(), sTemp.c_str()) == 0
               ? 0
               : 8;
  });
  EXPECT_TRUE(bSwapped);
  return true;
}

// A file replaced beside a table (a field index, a structure, an ini
// file) never gives the owner, bits or bytes of a file a link leads to:
// neither through a link renamed over its temporary while it is made, nor
// through a link at its own name; the name gets a file of its own.
TEST_F(OtherUsersFolderTest, AReplacedFileActsThroughNoLinkAtItsTemporaryOrItsName) {
  ASSERT_TRUE(AsOther([&] {
    xqtest::WriteFile(Theirs("t.txd"), "their table");
    // The chmod result becomes the child's exit code, so 0 means both the write and the mode
    // change worked.
    return ::chmod(Theirs("t.txd").c_str(), 0660);
  }));
  const std::string sData = Theirs("t.txd");
  for (const unsigned uMode : {0600u, 0644u, 0444u}) {
    for (const xqport::IoCall call : {xqport::IoCall::kWrite, xqport::IoCall::kSync}) {
      SCOPED_TRACE(std::to_string(uMode) + " at call " + std::to_string(static_cast<int>(call)));
      // Temporaries for t.000 are named with a leading dot, then the target's name, then a dot.
      g_swap = SwapAtCall{call, theirs_, ".t.000.", Root(uMode), false};
      xqport::SetIoHook(&SwapTemporaryForLink);
      const bool bReplaced = xqport::ReplaceFileContents(Theirs("t.000").c_str(), "keys", 4, sData.c_str());
      xqport::SetIoHook(nullptr);
      EXPECT_TRUE(g_swap.bDone);
      // After the swap the replacement must report failure and leave no link at the target name.
      EXPECT_FALSE(bReplaced);
      EXPECT_FALSE(xqport::IsLink(Theirs("t.000").c_str()));
      ExpectRootsFilesKept();
      // Everything but the data file is removed so each pass starts from the same folder.
      for (const auto& e : fs::directory_iterator(theirs_))
        if (e.path().filename() != "t.txd") fs::remove(e.path());
    }
    // A link at the structure's own name is replaced, its file untouched.
    ASSERT_TRUE(LinkAs(Root(uMode), "t.xqs"));
    // A link at the target name is replaced by a file of its own holding the new text, while
    // root's file it led to stays as recorded.
    XqIniFile::ReplaceFileText(Theirs("t.xqs").c_str(), "[FileInfo]\r\n", 12, "structure file");
    EXPECT_FALSE(xqport::IsLink(Theirs("t.xqs").c_str()));
    EXPECT_EQ(Get(Theirs("t.xqs")), "[FileInfo]\r\n");
    ExpectRootsFilesKept();
    fs::remove(Theirs("t.xqs"));
  }
}

}  // namespace
