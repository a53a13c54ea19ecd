/*
 * Exercises the file input and output classes. A parameterized suite runs the same checks on XqIO,
 * on XqIOUnbuffered and on an XqIOProxy over each of them. Fixtures then test XqIOUnbuffered and
 * XqIOProxy on their own. Each test writes a patterned file into a temporary directory and opens
 * it through Open or a constructor. It then reads, writes, seeks, truncates, copies blocks or
 * locks, and compares the file's bytes with a std::string model updated alongside. Expected
 * failures are compared with the strings MessageOf or FailureDetails return for the thrown
 * exception.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "xqio.h"
#include "xqiounbuffered.h"
#include "xqprogress.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

// kR opens read-only, kRW read-write, and kNew read-write with create and truncate. READ and WRITE
// are the lock kinds for Lock, TryLock and UnLock.
constexpr int32_t kR = XqIOInterface::kRead;
constexpr int32_t kRW = XqIOInterface::kRead | XqIOInterface::kWrite;
constexpr int32_t kNew = kRW | XqIOInterface::kCreate | XqIOInterface::kTruncate;
constexpr int32_t READ = XqIOInterface::kLockRead;
constexpr int32_t WRITE = XqIOInterface::kLockWrite;

using xqtest::MessageOf;

// Byte i is '!' plus (i*7+seed) mod 90, so no byte is zero and seeds that differ mod 90 differ at
// each offset. Example: seed 0 gives '!', '(' and '/' for i = 0, 1 and 2.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return s;
}

// Reads without demanding all n bytes, then shrinks the string to the count Read returns. A short
// read at the end therefore yields only the bytes present.
std::string ReadAll(XqIOInterface& io, uint32_t n) {
  std::string s(n, '\0');
  s.resize(io.Read(s.data(), n, false));
  return s;
}

// rfind starting at position 0 can only match at the start of s.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// ---- The same input/output behaviour from every file class ---------------------------

enum class Kind { kBuffered, kUnbuffered, kProxyOnUnbuffered, kProxyOnBuffered };

// Gives each instantiated test a readable suffix.
std::string KindName(const testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kBuffered:
      return "Buffered";
    case Kind::kUnbuffered:
      return "Unbuffered";
    case Kind::kProxyOnUnbuffered:
      return "ProxyOnUnbuffered";
    case Kind::kProxyOnBuffered:
      return "ProxyOnBuffered";
  }
  return "?";
}

// One object under test: a file object, or a proxy on one (the proxy at the
// file's own position, so that both start alike).
struct Opened {
  std::unique_ptr<XqIOInterface> file;
  std::unique_ptr<XqIOProxy> proxy;
  // The tests act on the proxy when there is one, else on the file. The proxy is declared after
  // the file, so it is destroyed first, while its target still exists.
  XqIOInterface& io() { return proxy ? static_cast<XqIOInterface&>(*proxy) : *file; }
};

class AnyFileTest : public testing::TestWithParam<Kind> {
 protected:
  std::string Path(const char* name) const { return tmp_.Path(name); }
  // Writes a fresh patterned file and returns its bytes as the model.
  std::string MakeFile(const char* name, size_t n, int seed = 0) const {
    std::string bytes = Pattern(n, seed);
    xqtest::WriteFile(Path(name), bytes);
    return bytes;
  }
  bool IsProxy() const { return GetParam() == Kind::kProxyOnUnbuffered || GetParam() == Kind::kProxyOnBuffered; }
  // Also used as the class name in the 32-bit offset message checked below.
  const char* FileClass() const {
    return GetParam() == Kind::kBuffered || GetParam() == Kind::kProxyOnBuffered ? "XqIO" : "XqIOUnbuffered";
  }
  // Picks the file class for the kind. Proxy kinds wrap the file in a proxy started at the file's
  // Tell64, so both start at the same position.
  Opened Open(const char* name, int32_t flags) const {
    Opened o;
    if (FileClass() == std::string("XqIO"))
      o.file = std::make_unique<XqIO>(Path(name).c_str(), flags);
    else
      o.file = std::make_unique<XqIOUnbuffered>(Path(name).c_str(), flags);
    if (IsProxy()) o.proxy = std::make_unique<XqIOProxy>(o.file.get(), o.file->Tell64());
    return o;
  }

  // Each test gets its own temporary directory.
  xqtest::TempDir tmp_{"velmora-unbuf-"};
};

// Runs every AnyFileTest once per Kind, named by KindName.
INSTANTIATE_TEST_SUITE_P(Classes, AnyFileTest,
                         testing::Values(Kind::kBuffered, Kind::kUnbuffered, Kind::kProxyOnUnbuffered,
                                         Kind::kProxyOnBuffered),
                         KindName);

// Truncate(count) removes count bytes from the end, and more than the file holds is refused with
// the size unchanged. Afterwards the file's own position is 0, but a proxy keeps its own position
// of 3. Example: a 10-byte file with Truncate(4) leaves the model's first 6 bytes. Note that
// Truncate(0) empties the file.
TEST_P(AnyFileTest, TruncateRemovesBytesFromTheEnd) {
  struct {
    uint32_t count;
    size_t left;  // bytes left; npos: refused
  } cases[] = {{4, 6}, {0, 0}, {10, 0}, {1, 9}, {11, std::string::npos}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    std::string model = MakeFile("t", 10);
    Opened o = Open("t", kRW);
    XqIOInterface& io = o.io();
    io.Seek(3, 0);
    if (c.left == std::string::npos) {
      EXPECT_EQ(MessageOf([&] { io.Truncate(c.count); }),
                "Attempt to truncate 11 bytes from a file which is 10 bytes long");
      EXPECT_EQ(io.GetFileSize(), 10u);
      continue;
    }
    io.Truncate(c.count);
    EXPECT_EQ(o.file->Tell(), 0u);
    EXPECT_EQ(io.Tell(), IsProxy() ? 3u : 0u);  // a proxy's own position stays
    EXPECT_EQ(io.GetFileSize(), c.left);
    io.Seek(0, 0);
    EXPECT_EQ(ReadAll(io, 100), model.substr(0, c.left));
  }
}

// Unlike Truncate(0), Truncate64(0) removes nothing, so 10 bytes stay 10. Truncate64(3) then
// leaves 7, Truncate64(8) is refused, and Truncate64() with no argument empties the file. A
// read-only file refuses both forms.
TEST_P(AnyFileTest, Truncate64AndReadOnlyTruncate) {
  MakeFile("t", 10);
  {
    Opened o = Open("t", kRW);
    o.io().Truncate64(0);
    EXPECT_EQ(o.io().GetFileSize(), 10u);
    o.io().Truncate64(3);
    EXPECT_EQ(o.io().GetFileSize(), 7u);
    EXPECT_EQ(MessageOf([&] { o.io().Truncate64(8); }),
              "Attempt to truncate 8 bytes from a file which is 7 bytes long");
    o.io().Truncate64();
    EXPECT_EQ(o.io().GetFileSize(), 0u);
  }
  Opened ro = Open("t", kR);
  EXPECT_EQ(MessageOf([&] { ro.io().Truncate(0); }),
            "Attempt to truncate file \"" + Path("t") + "\" without write permission.");
  EXPECT_EQ(MessageOf([&] { ro.io().Truncate64(); }),
            "Attempt to truncate file \"" + Path("t") + "\" without write permission.");
}

// Each case starts from a fresh 20000-byte file and reads 5 bytes to move off 0, then seeks and
// writes. After Close the file must equal the model with exactly those bytes replaced, including
// writes that run past the end (19990+30) or start past it (25000).
TEST_P(AnyFileTest, WritesChangeExactlyTheirBytes) {
  struct {
    uint32_t offset;
    uint32_t count;
  } cases[] = {{10000, 10}, {7990, 20}, {0, 20000}, {19990, 30}, {3, 9000}, {25000, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string model = MakeFile("w", 20000);
    std::string bytes = Pattern(c.count, 5);
    {
      Opened o = Open("w", kRW);
      ReadAll(o.io(), 5);
      EXPECT_EQ(o.io().Seek(static_cast<int32_t>(c.offset), 0), static_cast<int32_t>(c.offset));
      o.io().Write(bytes.data(), c.count);
      EXPECT_EQ(o.io().Tell(), c.offset + c.count);
      o.io().Close();
    }
    if (model.size() < c.offset + c.count) model.resize(c.offset + c.count);  // a gap reads as zeros
    model.replace(c.offset, c.count, bytes);
    EXPECT_EQ(xqtest::ReadFile(Path("w")), model);
  }
}

// With exact=false, Read returns what is available: 20 of 100 at offset 19980, then 0 at the end.
// With exact=true the same short read throws, naming the file.
TEST_P(AnyFileTest, ShortReadsAndExactReads) {
  std::string model = MakeFile("r", 20000);
  Opened o = Open("r", kR);
  XqIOInterface& io = o.io();
  char buf[100];
  io.Seek(19980, 0);
  EXPECT_EQ(io.Read(buf, 100, false), 20u);
  EXPECT_EQ(std::string(buf, 20), model.substr(19980));
  EXPECT_EQ(io.Read(buf, 1, false), 0u);
  io.Seek(19980, 0);
  std::string message = MessageOf([&] { io.Read(buf, 100, true); });
  EXPECT_NE(message, xqtest::kNoException);
  EXPECT_NE(message.find(Path("r")), std::string::npos) << message;
}

// Whence 0, 1 and 2 count from the start, the current position and the end. Each case's 4-byte
// read moves the position, so after seeking to 10 and reading, the position is 14 and +5 gives 19.
// Likewise, 9013 - 9000 gives 13.
TEST_P(AnyFileTest, SeeksFromEachOrigin) {
  std::string model = MakeFile("s", 20000);
  Opened o = Open("s", kR);
  XqIOInterface& io = o.io();
  struct {
    int32_t offset;
    int whence;
    int32_t expected;
  } cases[] = {{10, 0, 10},    {5, 1, 19},    {9000, 0, 9000}, {5, 1, 9009},
               {-9000, 1, 13}, {0, 2, 20000}, {-8, 2, 19992},  {0, 0, 0}};  // each case reads 4 bytes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(io.Seek(c.offset, c.whence), c.expected);
    EXPECT_EQ(ReadAll(io, 4), model.substr(static_cast<size_t>(c.expected), 4));
  }
  // The 64-bit seeks take unsigned offsets, so a backward step is passed as a converted negative.
  // For example, -8 from the end of 20000 gives 19992.
  EXPECT_EQ(io.Seek64FromEnd(static_cast<uint64_t>(-8)), 19992u);
  EXPECT_EQ(io.Seek64FromCurrent(static_cast<uint64_t>(-2)), 19990u);
  EXPECT_EQ(io.Tell64(), 19990u);
  io.Seek64Absolute(7);
  EXPECT_EQ(ReadAll(io, 3), model.substr(7, 3));
}

// ReadFrom and WriteTo address absolute offsets and leave the position where Write left it, at
// 9005. WriteTo at 25000 extends the 20000-byte file to 25003 with zeros in the gap, so the model
// is resized before "xyz" is appended.
TEST_P(AnyFileTest, PositionedReadsAndWritesLeaveThePosition) {
  std::string model = MakeFile("f", 20000);
  Opened o = Open("f", kRW);
  XqIOInterface& io = o.io();
  io.Seek(9000, 0);
  io.Write("HELLO", 5);
  model.replace(9000, 5, "HELLO");
  io.WriteTo(25000, "xyz", 3);
  model.resize(25000);
  model += "xyz";
  struct {
    uint64_t offset;
    uint32_t count;
  } cases[] = {{9000, 5}, {8990, 30}, {100, 17000}, {19990, 20}, {24990, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string got(c.count, '\0');
    // Exact reads return the full count, including the case at 24990 that spans the zero gap and
    // "xyz".
    EXPECT_EQ(io.ReadFrom(c.offset, got.data(), c.count, true), c.count);
    EXPECT_EQ(got, model.substr(c.offset, c.count));
  }
  EXPECT_EQ(io.Tell(), 9005u);
  char buf[20];
  // Only 25003 - 24995 = 8 bytes remain. A non-exact read returns 8, and an exact one throws with
  // the file length.
  EXPECT_EQ(io.ReadFrom(24995, buf, 20, false), 8u);
  EXPECT_EQ(MessageOf([&] { io.ReadFrom(24995, buf, 20, true); }),
            "Unable to read 20 bytes from position 24995 of file \"" + Path("f") + "\"; file length is 25003");
  // Every class refuses offsets from 4 GiB on in ReadFrom and WriteTo. Proxies report the file
  // class beneath them, hence FileClass().
  const std::string sBeyond =
      std::string(FileClass()) + " only supports 32-bit offsets: byte 4294967296 of \"" + Path("f") + "\" lies past 4 GiB";
  EXPECT_EQ(MessageOf([&] { io.ReadFrom(1ull << 32, buf, 1, false); }), sBeyond);
  EXPECT_EQ(MessageOf([&] { io.WriteTo(1ull << 32, buf, 1); }), sBeyond);
  io.Close();
  EXPECT_EQ(xqtest::ReadFile(Path("f")), model);
}

// A new file is at EOF before and after writing at its end. Seeking back clears EOF, and reading
// to the end sets it again.
TEST_P(AnyFileTest, IsEOFFollowsTheEnd) {
  Opened o = Open("e", kNew);
  XqIOInterface& io = o.io();
  EXPECT_TRUE(io.IsEOF());
  io.Write("abc", 3);
  EXPECT_TRUE(io.IsEOF());
  io.Seek(0, 0);
  EXPECT_FALSE(io.IsEOF());
  EXPECT_EQ(ReadAll(io, 3), "abc");
  EXPECT_TRUE(io.IsEOF());
}

// A clone starts at the source's position (4) and reads without moving the source. A file's clone
// shows kRW, without create or truncate, so destroying it and flushing keeps the 10 bytes. A
// proxy's clone shows the target's kNew flags. Clone with a name opens another file with the
// file's own class, never a proxy.
TEST_P(AnyFileTest, ClonesStandAtTheSamePlaceAndNeverEmptyTheFile) {
  Opened o = Open("c", kNew);
  o.io().Write("0123456789", 10);
  o.io().Seek(4, 0);
  std::unique_ptr<XqIOInterface> clone(o.io().Clone());
  EXPECT_EQ(clone->Tell(), 4u);
  EXPECT_EQ(clone->GetFlags(), IsProxy() ? kNew : kRW);  // a proxy shows its target's flags
  char buf[6];
  EXPECT_EQ(clone->Read(buf, 6, true), 6u);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_EQ(o.io().Tell(), 4u);
  clone.reset();
  o.io().Flush();
  EXPECT_EQ(xqtest::ReadFile(Path("c")), "0123456789");
  std::unique_ptr<XqIOInterface> other(o.io().Clone(Path("d").c_str(), kNew));
  EXPECT_STREQ(other->GetFileName(), Path("d").c_str());
  EXPECT_EQ(dynamic_cast<XqIOProxy*>(other.get()), nullptr);  // the file's own class
}

// CopyBlock(to, from, count) must give the result of reading the whole source range before
// writing, for overlap in either direction. A destination past the end (19000+3000) extends the
// file.
TEST_P(AnyFileTest, BlockCopiesMoveOverlappingRangesIntact) {
  struct {
    uint32_t to, from, count;
  } cases[] = {{0, 10, 100}, {10, 0, 100}, {0, 5000, 12000}, {5000, 0, 12000}, {19000, 0, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.to << " <- " << c.from << " x " << c.count);
    std::string model = MakeFile("m", 20000);
    {
      Opened o = Open("m", kRW);
      o.io().CopyBlock(c.to, c.from, c.count);
      o.io().Close();
    }
    // Taking the source bytes before replacing gives the overlap-free result the file must match.
    std::string moved = model.substr(c.from, c.count);
    if (model.size() < c.to + c.count) model.resize(c.to + c.count);
    model.replace(c.to, c.count, moved);
    EXPECT_EQ(xqtest::ReadFile(Path("m")), model);
  }
  // CopyBlockToFile copies 17000 bytes from offset 1000 of one file to offset 50 of another,
  // keeping the other's first 50 bytes.
  std::string source = MakeFile("src", 20000, 3);
  MakeFile("dst", 100);
  Opened from = Open("src", kR);
  Opened to = Open("dst", kRW);
  from.io().CopyBlockToFile(to.io(), 50, 1000, 17000, gXqNullProgress);
  to.io().Close();
  EXPECT_EQ(xqtest::ReadFile(Path("dst")), Pattern(50) + source.substr(1000, 17000));
}

// A WRITE lock at offset 10 of length 20 blocks a second opener's READ lock at 15, but not its
// WRITE lock at 30..34. The holder's own READ request on the same range is refused, naming the
// held lock. After UnLock the other opener can lock at 15.
TEST_P(AnyFileTest, LocksConflictWithAnotherOpenerOfTheFile) {
  XqIOSystem::SetOSCapabilities();
  MakeFile("l", 100);
  Opened o = Open("l", kRW);
  XqIOUnbuffered other(Path("l").c_str(), kRW);
  o.io().Lock(WRITE, 10, 20);
  EXPECT_FALSE(other.TryLock(READ, 15, 1));
  EXPECT_TRUE(other.TryLock(WRITE, 30, 5));
  EXPECT_EQ(MessageOf([&] { o.io().Lock(READ, 10, 20); }),
            "Could not establish a READ lock of length 20 at offset 10; WRITE lock already held! (" + Path("l") + ")");
  EXPECT_TRUE(o.io().UnLock(WRITE, 10, 20));
  EXPECT_TRUE(other.TryLock(READ, 15, 1));
}

// ---- XqIOUnbuffered ---------------------------------------------------------------

class UnbufferedTest : public testing::Test {
 protected:
  std::string Path(const char* name) const { return tmp_.Path(name); }
  xqtest::TempDir tmp_{"velmora-unbuf-"};
};

// Writes reach the file at once. A second opener reads them immediately, and it sees a positioned
// write into the middle through ReadFrom and on disk. b's ReadFrom leaves its position at 5, where
// its Read stopped.
TEST_F(UnbufferedTest, EveryWriteIsSeenByOtherOpenersAtOnce) {
  XqIOUnbuffered a(Path("f").c_str(), kNew);
  XqIOUnbuffered b(Path("f").c_str(), kR);
  a.Write("first", 5);
  EXPECT_EQ(ReadAll(b, 10), "first");
  a.WriteTo(2, "RS", 2);
  char buf[5];
  b.ReadFrom(0, buf, 5, true);
  EXPECT_EQ(std::string(buf, 5), "fiRSt");
  EXPECT_EQ(xqtest::ReadFile(Path("f")), "fiRSt");
  EXPECT_EQ(b.Tell(), 5u);
}

// A default object is closed at position 0. A failed Open throws XqFileOpenFailedException with
// the system's error text and leaves the object closed, though GetFlags now reports kR. Invalid
// flags, a null name and IsEOF on a closed object are refused.
TEST_F(UnbufferedTest, OpenCloseAndRefusals) {
  XqIOUnbuffered io;
  EXPECT_FALSE(io.IsOpen());
  EXPECT_EQ(io.Tell(), 0u);
  try {
    io.Open(Path("missing").c_str(), kR);
    FAIL();
  } catch (XqFileOpenFailedException& e) {
    EXPECT_EQ(std::string(e.GetErrorMessage()),
              "Error in opening file '" + Path("missing") + "'.  No such file or directory.");
    EXPECT_STREQ(e.GetCallpath(), "Open of XqIOUnbuffered");
  }
  EXPECT_FALSE(io.IsOpen());
  EXPECT_EQ(io.GetFlags(), kR);
  EXPECT_EQ(MessageOf([&] { io.Open(Path("x").c_str(), XqIOInterface::kText); }), "Invalid file flags");
  EXPECT_EQ(MessageOf([&] { io.Open(nullptr, kR); }), "Null pointer to filename");
  EXPECT_EQ(MessageOf([&] { (void)io.IsEOF(); }), "Cannot check for EOF on unopened file.");

  // Calling Open again on the open object reopens "made" with kAppend, which starts at the end.
  io.Open(Path("made").c_str(), kNew | XqIOInterface::kAppend);
  io.Write("abc", 3);
  io.Open(Path("made").c_str(), kRW | XqIOInterface::kAppend);
  EXPECT_EQ(io.Tell(), 3u);  // append starts at the end
  io.Close();
  EXPECT_FALSE(io.IsOpen());
  EXPECT_STREQ(io.GetFileName(), Path("made").c_str());  // the name stays

  XqIOUnbuffered ro(Path("made").c_str(), kR);
  EXPECT_TRUE(StartsWith(MessageOf([&] { ro.Write("xy", 2); }), "Could not write 2 bytes to \"" + Path("made") + "\""));
  // Whence 3 and a negative absolute offset are refused. Seek(-2, 2) then leaves 1 byte, too few
  // for an exact 10-byte read.
  EXPECT_EQ(MessageOf([&] { ro.Seek(1, 3); }).rfind("Could not seek", 0), 0u);
  EXPECT_EQ(MessageOf([&] { ro.Seek(-1, 0); }).rfind("Could not seek", 0), 0u);
  char buf[10];
  ro.Seek(-2, 2);
  EXPECT_EQ(MessageOf([&] { ro.Read(buf, 10, true); }), "Unable to read 10 bytes from \"" + Path("made") + "\"");
  // A write-only object refuses reads. The file still holds "abc" because the write through ro was
  // refused.
  XqIOUnbuffered wo(Path("made").c_str(), XqIOInterface::kWrite);
  EXPECT_EQ(MessageOf([&] { wo.Read(buf, 1, false); }), "Attempt to read from a write-only file");
  EXPECT_EQ(xqtest::ReadFile(Path("made")), "abc");
}

// The copy reopens the same file at the source's position with create and truncate dropped from
// the flags, so the 10 bytes survive. A closed source gives a closed copy that keeps the name.
TEST_F(UnbufferedTest, CopiesReopenAtThePositionWithoutCreateOrTruncate) {
  XqIOUnbuffered io(Path("c").c_str(), kNew);
  io.Write("0123456789", 10);
  io.Seek(6, 0);
  XqIOUnbuffered copy(io);
  EXPECT_EQ(copy.Tell(), 6u);
  EXPECT_EQ(copy.GetFlags(), kRW);
  EXPECT_EQ(ReadAll(copy, 10), "6789");
  EXPECT_EQ(xqtest::ReadFile(Path("c")), "0123456789");

  io.Close();
  XqIOUnbuffered closed(io);  // a closed object copies closed
  EXPECT_FALSE(closed.IsOpen());
  EXPECT_STREQ(closed.GetFileName(), Path("c").c_str());
}

// All cases start from position 3. Truncate moves the position to 0 in both its cases, and
// Truncate64() empties the file at 0. Truncate64(n) removes n bytes and leaves the position at the
// new end: with 0 nothing is removed and the position is 10.
TEST_F(UnbufferedTest, TruncatePositions) {
  struct {
    const char* op;
    size_t left;
    uint64_t tell;
  } cases[] = {{"Truncate(0)", 0, 0},
               {"Truncate(4)", 6, 0},
               {"Truncate64()", 0, 0},
               {"Truncate64(0)", 10, 10},
               {"Truncate64(4)", 6, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    xqtest::WriteFile(Path("t"), Pattern(10));
    XqIOUnbuffered io(Path("t").c_str(), kRW);
    io.Seek(3, 0);
    std::string op = c.op;
    if (op == "Truncate(0)") io.Truncate(0);
    if (op == "Truncate(4)") io.Truncate(4);
    if (op == "Truncate64()") io.Truncate64();
    if (op == "Truncate64(0)") io.Truncate64(0);
    if (op == "Truncate64(4)") io.Truncate64(4);
    EXPECT_EQ(io.GetFileSize64(), c.left);
    EXPECT_EQ(io.Tell64(), c.tell);
  }
}

// A sparse file of 5 GiB and a few bytes: every position past 2 and 4 GiB.
TEST_F(UnbufferedTest, PositionsBeyondFourGigabytes) {
  // resize_file makes a file of 5 GiB + 16 bytes. The test is skipped where the file system
  // refuses.
  const uint64_t size = (5ull << 30) + 16;
  xqtest::WriteFile(Path("big"), "head");
  std::error_code ec;
  fs::resize_file(Path("big"), size, ec);
  if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();

  XqIOUnbuffered io(Path("big").c_str(), kRW);
  EXPECT_EQ(io.GetFileSize64(), size);
  EXPECT_EQ(io.GetFileSize(), 0xFFFFFFFFu);  // saturated, never wrapped
  // The 32-bit Tell gives the low 32 bits of the position here, 1 GiB + 8, while GetFileSize above
  // saturates.
  EXPECT_EQ(io.Seek64FromEnd(static_cast<uint64_t>(-8)), size - 8);
  EXPECT_EQ(io.Tell64(), size - 8);
  EXPECT_EQ(io.Tell(), static_cast<uint32_t>(size - 8));
  // Overwriting the last 8 bytes keeps the size and leaves the position at the end.
  io.Write("ABCDEFGH", 8);
  EXPECT_TRUE(io.IsEOF());
  EXPECT_EQ(io.GetFileSize64(), size);
  EXPECT_EQ(io.Seek64FromCurrent(static_cast<uint64_t>(-6)), size - 6);
  EXPECT_EQ(ReadAll(io, 10), "CDEFGH");

  io.Seek64Absolute(3ull << 30);  // past 2 GiB: Tell is the whole position
  EXPECT_EQ(io.Tell(), 3u << 30);
  EXPECT_EQ(io.Tell64(), 3ull << 30);
  EXPECT_FALSE(io.IsEOF());
  // The sparse region reads as zeros.
  EXPECT_EQ(ReadAll(io, 4), std::string(4, '\0'));

  char buf[4];
  // ReadFrom and WriteTo refuse offsets past 4 GiB even on a file this large, while offset 0 still
  // reads "head".
  const std::string sBeyond = "XqIOUnbuffered only supports 32-bit offsets: byte ";
  EXPECT_EQ(MessageOf([&] { io.WriteTo(4ull << 30, "x", 1); }),
            sBeyond + std::to_string(4ull << 30) + " of \"" + Path("big") + "\" lies past 4 GiB");
  EXPECT_EQ(MessageOf([&] { io.ReadFrom(size - 8, buf, 4, true); }),
            sBeyond + std::to_string(size - 8) + " of \"" + Path("big") + "\" lies past 4 GiB");
  EXPECT_EQ(io.ReadFrom(0, buf, 4, true), 4u);
  EXPECT_EQ(std::string(buf, 4), "head");
  // Stepping back 4 GiB from 3 GiB + 4 would pass the start, so the seek is refused.
  EXPECT_EQ(MessageOf([&] {
              io.Seek64FromCurrent(static_cast<uint64_t>(-(4ll << 30)));
            }).rfind("Unable to position file pointer of \"" + Path("big") + "\" to byte 0", 0),
            0u);
  EXPECT_EQ(io.Tell64(), (3ull << 30) + 4);  // a refused seek does not move

  // A proxy over this file seeks in 64 bits as well and is not at EOF 8 bytes before the end.
  XqIOProxy proxy(&io);
  EXPECT_EQ(proxy.Seek64FromEnd(static_cast<uint64_t>(-8)), size - 8);
  EXPECT_FALSE(proxy.IsEOF());

  // One byte more than the size is refused. Removing size - 100 bytes leaves 100 and puts the
  // position at the new end.
  EXPECT_EQ(MessageOf([&] { io.Truncate64(size + 1); }),
            "Attempt to truncate 5368709137 bytes from a file which is 5368709136 bytes long");
  io.Truncate64(size - 100);
  EXPECT_EQ(io.GetFileSize64(), 100u);
  EXPECT_EQ(io.Tell64(), 100u);
}

// A file size limit makes the system write part of a block and then fail:
// the rest of the bytes must not be dropped in silence.
TEST_F(UnbufferedTest, ShortWritesAreErrors) {
  // The limit is set in a forked child so it stays out of the test process. SIGXFSZ is ignored so
  // that an oversized write returns an error instead of ending the child. Each failed check sets
  // its own bit in the exit status.
  std::string name = Path("limited");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    int failures = 0;
    try {
      XqIOUnbuffered io(name.c_str(), kNew);
      std::string bytes = Pattern(200);
      // Under the 100-byte limit, a 200-byte write stores part and must throw with the system's
      // "File too large" text. WriteTo of 100 bytes at 50 can store only 50 and must say so, and
      // the file ends at 100.
      std::string message = MessageOf([&] { io.Write(bytes.data(), 200); });
      if (!StartsWith(message, "Could not write 200 bytes to \"" + name + "\"") ||
          message.find("File too large") == std::string::npos)
        failures |= 1;
      message = MessageOf([&] { io.WriteTo(50, bytes.data(), 100); });
      if (!StartsWith(message, "Only wrote 50 bytes out of 100 to file \"" + name + "\"")) failures |= 2;
      if (io.GetFileSize() != 100) failures |= 4;
    } catch (...) {
      failures |= 8;
    }
    // _exit leaves the child without running exit handlers or flushing the parent's copied stdio
    // buffers.
    _exit(failures);
  }
  int status = 0;
  // The parent requires a normal exit with status 0, meaning no check bit was set.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- XqIOProxy --------------------------------------------------------------------

class ProxyTest : public UnbufferedTest {
 protected:
  // Each test gets a 1000-byte patterned file whose own position is 50, which the proxies must
  // leave untouched.
  void SetUp() override {
    model_ = Pattern(1000);
    xqtest::WriteFile(Path("p"), model_);
    file_.Open(Path("p").c_str(), kRW);
    file_.Seek(50, 0);
  }
  std::string model_;
  XqIOUnbuffered file_;
};

TEST_F(ProxyTest, ProxiesWalkOneFileIndependently) {
  // a starts at 0 and b at 100, and each reads and writes the one file at its own position. b's
  // write lands at 110.
  XqIOProxy a(&file_), b(&file_, 100);
  EXPECT_EQ(ReadAll(a, 10), model_.substr(0, 10));
  EXPECT_EQ(ReadAll(b, 10), model_.substr(100, 10));
  EXPECT_EQ(ReadAll(a, 5), model_.substr(10, 5));
  b.Write("WXYZ", 4);
  EXPECT_EQ(ReadAll(b, 2), model_.substr(114, 2));
  EXPECT_EQ(a.Tell(), 15u);
  EXPECT_EQ(b.Tell64(), 116u);
  EXPECT_EQ(file_.Tell(), 50u);  // the target's own position never moves
  model_.replace(110, 4, "WXYZ");
  EXPECT_EQ(xqtest::ReadFile(Path("p")), model_);

  // 8-byte words written through interleaved proxies, as a list file keeps them.
  XqIOProxy words(&file_, 800), links(&file_, 808);
  // Each proxy writes a word and skips the next 8 bytes, so the two alternate: 1000 at 800, 2000
  // at 808, 1001 at 816, and so on. One reader then sees them in turn.
  for (uint64_t i = 0; i < 4; ++i) {
    words.WriteUnsignedNative(1000 + i);
    words.Seek64FromCurrent(8);
    links.WriteUnsignedNative(2000 + i);
    links.Seek64FromCurrent(8);
  }
  XqIOProxy reader(&file_, 800);
  for (uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reader.ReadUnsignedNative(), 1000 + i);
    EXPECT_EQ(reader.ReadUnsignedNative(), 2000 + i);
  }
  XqIOUnbuffered second(Path("p").c_str(), kR);
  XqIOProxy other(&second, 7);
  // Swap exchanges target and position. reader stood at 864 after eight 8-byte reads from 800.
  other.Swap(reader);
  EXPECT_EQ(other.GetTarget(), &file_);
  EXPECT_EQ(other.Tell64(), 864u);
  EXPECT_EQ(reader.GetTarget(), &second);
  EXPECT_EQ(reader.Tell64(), 7u);
}

// This proxy starts at 3, and refused seeks keep its position. -8 from the end gives 992, and -992
// from there gives 0. Seeking past the end to 1200 is allowed and leaves the proxy at EOF.
// Seek64Absolute accepts 2^40, which the 32-bit Tell reports as 0.
TEST_F(ProxyTest, SeeksNeverGoBeforeTheBeginning) {
  XqIOProxy p(&file_, 3);
  struct {
    int32_t offset;
    int whence;
    const char* message;  // null: allowed
    uint64_t position;
  } cases[] = {{-1, 0, "Cannot seek prior to beginning of file", 3},
               {4, 3, "Unknown type of seek", 3},
               {-8, 2, nullptr, 992},
               {-992, 1, nullptr, 0},
               {-1, 1, "Cannot seek prior to beginning of file", 0},
               {-1001, 2, "Cannot seek prior to beginning of file", 0},
               {1200, 0, nullptr, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "," << c.whence);
    EXPECT_EQ(MessageOf([&] { p.Seek(c.offset, c.whence); }), c.message ? c.message : xqtest::kNoException);
    EXPECT_EQ(p.Tell64(), c.position);
  }
  EXPECT_TRUE(p.IsEOF());
  EXPECT_EQ(MessageOf([&] { p.Seek64FromCurrent(static_cast<uint64_t>(-1201)); }),
            "Cannot seek prior to beginning of file");
  EXPECT_EQ(p.Seek64FromEnd(static_cast<uint64_t>(-8)), 992u);
  p.Seek64Absolute(1ull << 40);
  EXPECT_EQ(p.Tell64(), 1ull << 40);
  EXPECT_EQ(p.Tell(), 0u);
}

// EOF is judged against the target's current size, so bytes appended through another opener clear
// it.
TEST_F(ProxyTest, EndOfFileFollowsTheTarget) {
  XqIOProxy p(&file_);
  p.Seek(0, 2);
  EXPECT_TRUE(p.IsEOF());
  XqIOUnbuffered writer(Path("p").c_str(), kRW | XqIOInterface::kAppend);
  writer.Write("more", 4);
  EXPECT_FALSE(p.IsEOF());
  EXPECT_EQ(ReadAll(p, 10), "more");
  EXPECT_TRUE(p.IsEOF());
}

// A failed proxy read carries the target's ReadFrom message and call path with the proxy's Read
// added, and the proxy's position stays at 995. A null target is refused in the constructor.
TEST_F(ProxyTest, FailuresCarryBothCallPathLines) {
  XqIOProxy p(&file_, 995);
  char buf[10];
  EXPECT_EQ(xqtest::FailureDetails([&] { p.Read(buf, 10, true); }),
            "Unable to read 10 bytes from position 995 of file \"" + Path("p") +
                "\"; file length is 1000|XqIOUnbuffered|ReadFrom() of XqIOUnbuffered\r\nRead() of XqIOProxy");
  EXPECT_EQ(p.Tell64(), 995u);
  EXPECT_EQ(xqtest::FailureDetails([] { XqIOProxy bad(nullptr); }),
            "null pointer: pTarget|XqIOProxy|Constructor of XqIOProxy");
}

// Open and Close act on the shared target. p's Open switches file_ to another file and puts p at
// 0. q keeps 40, past the new 10-byte end, so it reads nothing. Closing through q closes file_ for
// p as well.
TEST_F(ProxyTest, OpenAndCloseActOnTheTarget) {
  XqIOProxy p(&file_, 30);
  XqIOProxy q(&file_, 40);
  xqtest::WriteFile(Path("q"), "other file");
  p.Open(Path("q").c_str(), kR);
  EXPECT_EQ(p.Tell64(), 0u);
  EXPECT_STREQ(q.GetFileName(), Path("q").c_str());
  EXPECT_EQ(q.GetFlags(), kR);
  EXPECT_EQ(q.GetFileSize64(), 10u);
  EXPECT_EQ(ReadAll(q, 100), "");  // 40 is past the new target's end
  EXPECT_EQ(ReadAll(p, 5), "other");
  q.Close();
  EXPECT_FALSE(p.IsOpen());
  EXPECT_FALSE(file_.IsOpen());
}

}  // namespace
