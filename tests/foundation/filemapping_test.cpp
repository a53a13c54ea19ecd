/*
 * Tests file mappings and their views on a POSIX system. A mapping opens or creates a file and
 * keeps a list of registered views. Each view maps its byte range from an address rounded down to
 * the allocation granularity. Length changes of the mapping remap, keep or unmap those views.
 * Every test works in its own temporary directory. Writes are compared across views, a second
 * mapping, a forked process and plain file I/O through XqIOUnbuffered; fork is also used where a
 * child must change process-wide limits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "xqfilemapping.h"
#include "xqiounbuffered.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kShared = 0x303;     // read, write, share read, share write
constexpr int32_t kSharedNew = 0x31b;  // ... create, truncate
constexpr int32_t kRW = XqIOInterface::kRead | XqIOInterface::kWrite;

using xqtest::FailureDetails;
using xqtest::MessageOf;

// Printable bytes from '!' in a cycle of 90, shifted by seed, so positions and seeds can be told
// apart.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
  return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// GetAddress already includes the delta, so from is relative to the requested offset.
std::string Bytes(const XqFileView& v, uint32_t from, uint32_t n) { return std::string(v.GetAddress() + from, n); }

class MappingTest : public testing::Test {
 protected:
  // 0 puts the granularity back to the page size, so a test that changes it cannot affect the next
  // one.
  void TearDown() override { XqFileMapping::SetAllocationGranularity(0); }
  std::string Path(const char* name) const { return tmp_.Path(name); }
  std::string MakeFile(const char* name, size_t n, int seed = 0) const {
    std::string bytes = Pattern(n, seed);
    xqtest::WriteFile(Path(name), bytes);
    return bytes;
  }

  xqtest::TempDir tmp_{"velmora-map-"};
};

// The name is XQMAP( + the absolute, normalized path + ), even when the file was opened through a
// relative path.
TEST_F(MappingTest, TheNameIsTheFullPathWithSlashes) {
  MakeFile("a.xqf", 10);
  fs::path relative = fs::relative(Path("a.xqf"), fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  XqFileMapping m(relative.c_str(), kShared, 0);
  EXPECT_EQ(std::string(m.GetName()), "XQMAP(" + fs::path(Path("a.xqf")).lexically_normal().string() + ")");

  MakeFile("back\\slash.xqf", 10);  // a legal name character here, a separator in the mapping's name
  XqFileMapping b(Path("back\\slash.xqf").c_str(), kShared, 0);
  EXPECT_EQ(std::string(b.GetName()), "XQMAP(" + Path("back/slash.xqf") + ")");
}

// The delta is the offset minus the offset rounded down to the granularity, and the mapped length
// adds it in front. With 65536, offset 70000 starts at 65536 (delta 4464) and 131071 gives 65535.
// With the page size, page + 5 gives 5. The mapped address is page aligned, and GetAddress lies
// delta bytes into it.
TEST_F(MappingTest, ViewsAreAlignedToTheGranularity) {
  std::string model = MakeFile("g", 140000);
  const uint32_t page = XqFileMapping::GetAllocationGranularity();
  EXPECT_EQ(page, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
  struct {
    uint32_t granularity;  // 0: the page size
    uint32_t offset, length, delta;
  } cases[] = {{65536, 70000, 100, 4464}, {65536, 65536, 10, 0}, {65536, 131071, 1, 65535},
               {0, 0, 140000, 0},         {0, page + 5, 7, 5},   {0, page - 1, 2, page - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.granularity << ":" << c.offset);
    XqFileMapping::SetAllocationGranularity(c.granularity);
    XqFileMapping m(Path("g").c_str(), kShared, 0);
    XqFileView v(&m, c.offset, c.length, true);
    EXPECT_EQ(v.GetDelta(), c.delta);
    EXPECT_EQ(v.GetMappedLength(), c.length + c.delta);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.GetMappedAddress()) % page, 0u);
    EXPECT_EQ(v.GetAddress(), static_cast<char*>(v.GetMappedAddress()) + c.delta);
    EXPECT_EQ(Bytes(v, 0, c.length), model.substr(c.offset, c.length));
  }
  // Only multiples of the page size are accepted as granularity.
  EXPECT_EQ(MessageOf([] { XqFileMapping::SetAllocationGranularity(1000); }),
            "allocation granularity (value=1000) is not a multiple of the page size " + std::to_string(page));
}

// A create with only read access is refused before the file is opened or changed.
TEST_F(MappingTest, OpeningAndCreating) {
  std::string model = MakeFile("c", 300);
  EXPECT_EQ(MessageOf([&] { XqFileMapping m(Path("c").c_str(), XqIOInterface::kRead | XqIOInterface::kCreate, 10); }),
            "Constructor needs to be able to write the file for a create");
  EXPECT_EQ(xqtest::ReadFile(Path("c")), model);  // refused before anything was touched

  // Opened before the file is made anew, so the old contents can be read through it afterwards.
  XqIOUnbuffered old(Path("c").c_str(), XqIOInterface::kRead);
  {
    // Created at the given length of 8192 bytes, and the new bytes read as zero.
    XqFileMapping m(Path("c").c_str(), kSharedNew, 8192);
    EXPECT_EQ(m.GetFileLength(), 8192u);
    EXPECT_FALSE(m.IsReadOnly());
    XqFileView v(&m, 8000, 192, false);
    EXPECT_EQ(Bytes(v, 0, 192), std::string(192, '\0'));
  }
  EXPECT_EQ(fs::file_size(Path("c")), 8192u);
  char buf[5];
  old.ReadFrom(0, buf, 5, true);  // an opener of the old file keeps it whole
  EXPECT_EQ(std::string(buf, 5), model.substr(0, 5));

  // Truncate without create empties the existing file to 0 bytes.
  XqFileMapping emptied(Path("c").c_str(), kShared | XqIOInterface::kTruncate, 0);
  EXPECT_EQ(emptied.GetFileLength(), 0u);

  // Open failures carry the quoted path and the system's error text.
  std::string message = MessageOf([&] { XqFileMapping m(Path("missing").c_str(), kShared, 0); });
  EXPECT_TRUE(StartsWith(message, "Could not open file \"" + Path("missing") + "\" -- No such file or directory"))
      << message;
  // FailureDetails joins message, class and call path with |.
  EXPECT_EQ(FailureDetails([&] { XqFileMapping m(nullptr, kShared, 0); }),
            "Null pointer to filename|XqFileMapping|Constructor of XqFileMapping");
}

// A mapping made at a name where a link dangles (an index created beside a
// table) makes nothing where the link leads: the name gets a file of its own.
TEST_F(MappingTest, ACreateMakesNothingThroughALinkAtTheName) {
  // The link points at a file that does not exist; the create must put a regular file at the
  // link's name.
  fs::create_directories(Path("outside"));
  fs::create_symlink(Path("outside/made"), Path("n.xqx"));
  { XqFileMapping m(Path("n.xqx").c_str(), kSharedNew, 8192); }
  EXPECT_FALSE(fs::exists(Path("outside/made")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("n.xqx"))));
  EXPECT_EQ(fs::file_size(Path("n.xqx")), 8192u);
}

// A file made anew under the name of one that is no temporary of the
// library's (the path files aside take where the file system keeps no
// marks) takes the old file's permission bits exactly, whatever the umask:
// no more users may read it, and no fewer write it.
TEST_F(MappingTest, AFileMadeAnewTakesTheOldFilesBits) {
  // Under umask 022, mode 0666 can survive only if the new file's bits are set from the old file
  // explicitly.
  const mode_t previous = ::umask(022);
  for (const unsigned uMode : {0600u, 0640u, 0666u}) {
    SCOPED_TRACE(uMode);
    MakeFile("m", 300);
    fs::permissions(Path("m"), static_cast<fs::perms>(uMode), fs::perm_options::replace);
    { XqFileMapping m(Path("m").c_str(), kSharedNew, 8192); }
    EXPECT_EQ(static_cast<unsigned>(fs::status(Path("m")).permissions() & fs::perms::all), uMode);
    fs::remove(Path("m"));
  }
  ::umask(previous);
}

// The view's last argument selects read-only. A writable view of a read-only mapping fails with
// permission denied and is not added to the list. A length change fails as well, and the file
// stays at 5000 bytes.
TEST_F(MappingTest, ReadOnlyMappingsGiveReadOnlyViews) {
  std::string model = MakeFile("r", 5000);
  XqFileMapping m(Path("r").c_str(), XqIOInterface::kRead | 0x300, 0);
  EXPECT_TRUE(m.IsReadOnly());
  XqFileView v(&m, 10, 20, true);
  EXPECT_EQ(Bytes(v, 0, 20), model.substr(10, 20));
  std::string message = MessageOf([&] { XqFileView w(&m, 0, 10, false); });
  EXPECT_TRUE(StartsWith(message, "Unable to map 10 bytes starting at 0 -- Permission denied")) << message;
  EXPECT_EQ(m.GetViews().size(), 1u);  // the refused view never registered
  EXPECT_EQ(MessageOf([&] { m.AdjustFileLength(10); }),
            "Could not set end of file pointer -- XQMAP(" + Path("r") + ") is open for reading only");
  EXPECT_EQ(fs::file_size(Path("r")), 5000u);
}

// The view starts at 100, so file offset 150 is view offset 50, and view offset 200 is file offset
// 300.
TEST_F(MappingTest, ViewsAndTheFileSeeEachOthersWrites) {
  std::string model = MakeFile("f", 10000);
  XqFileMapping m(Path("f").c_str(), kShared, 0);
  XqFileView v(&m, 100, 5000, false);
  XqIOUnbuffered file(Path("f").c_str(), kRW);

  file.WriteTo(150, "through the file", 16);
  EXPECT_EQ(Bytes(v, 50, 16), "through the file");

  std::memcpy(v.GetAddress() + 200, "through the view", 16);
  char buf[16];
  file.ReadFrom(300, buf, 16, true);
  EXPECT_EQ(std::string(buf, 16), "through the view");
  // Flush writes the view's pages back, so the whole-file read matches the model.
  v.Flush();
  model.replace(150, 16, "through the file");
  model.replace(300, 16, "through the view");
  EXPECT_EQ(xqtest::ReadFile(Path("f")), model);

  // A second mapping of the file, and a mapping in another process, share the pages.
  XqFileMapping other(Path("f").c_str(), kShared, 0);
  // w starts at 0, so its offset 110 is file offset 110, which is 10 bytes into v.
  XqFileView w(&other, 0, 1000, false);
  EXPECT_EQ(Bytes(w, 300, 16), "through the view");
  std::memcpy(w.GetAddress() + 110, "second", 6);
  EXPECT_EQ(Bytes(v, 10, 6), "second");

  // The child makes its own mapping and writes at file offset 4000. It exits 0 only if that
  // worked, and _exit skips the framework's cleanup in the child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int status = 1;
    try {
      XqFileMapping child(Path("f").c_str(), kShared, 0);
      XqFileView cv(&child, 4000, 100, false);
      std::memcpy(cv.GetAddress(), "child", 5);
      status = 0;
    } catch (...) {
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // File offset 4000 is 3900 bytes into v.
  EXPECT_EQ(Bytes(v, 3900, 5), "child");  // seen without any call
}

// A view must lie wholly inside the 5000-byte file with a length above zero. 0xFFFFFFFF + 2
// overflows 32 bits and must still be refused. No refused view stays registered.
TEST_F(MappingTest, ViewsNeverReachPastTheEnd) {
  MakeFile("e", 5000);
  XqFileMapping m(Path("e").c_str(), kShared, 0);
  struct {
    uint32_t offset, length;
    bool fits;
  } cases[] = {{0, 5000, true},  {4999, 1, true},  {4096, 904, true}, {4999, 2, false},
               {5000, 1, false}, {0, 5001, false}, {0, 0, false},     {0xFFFFFFFF, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    std::string message = MessageOf([&] { XqFileView v(&m, c.offset, c.length, false); });
    if (c.fits) {
      EXPECT_EQ(message, xqtest::kNoException);
    } else {
      EXPECT_TRUE(StartsWith(message, "Unable to map " + std::to_string(c.length) + " bytes starting at " +
                                          std::to_string(c.offset) + " -- "))
          << message;
    }
  }
  EXPECT_TRUE(m.GetViews().empty());

  // A Reset to a range that does not fit unmaps the view but keeps the new offset and length.
  // GetAddress is then null, GetData throws and Flush does nothing. SetOffset to 4980 with the
  // same 20 bytes fits again and maps read-only.
  XqFileView v(&m, 0, 100, false);
  EXPECT_EQ(FailureDetails([&] { v.Reset(4990, 20); }),
            "Unable to map 20 bytes starting at 4990 -- the file is 5000 bytes long|XqFileView|"
            "Map() of XqFileView\r\nReset() of XqFileView");
  EXPECT_FALSE(v.IsMapped());
  EXPECT_EQ(v.GetAddress(), nullptr);
  EXPECT_EQ(MessageOf([&] { v.GetData(); }), "The view of 20 bytes at 4990 is not mapped");
  EXPECT_NO_THROW(v.Flush());
  v.SetOffset(4980, true);
  EXPECT_TRUE(v.IsMapped());
  EXPECT_TRUE(v.IsReadOnly());
  EXPECT_EQ(v.GetLength(), 20u);
}

// A zero-length file has no room for any view until 100 bytes are added; the bytes not written
// read back as zeros.
TEST_F(MappingTest, AZeroLengthFileGrowsIntoViews) {
  xqtest::WriteFile(Path("z"), "");
  XqFileMapping m(Path("z").c_str(), kShared, 0);
  EXPECT_EQ(m.GetFileLength(), 0u);
  EXPECT_TRUE(StartsWith(MessageOf([&] { XqFileView v(&m, 0, 1, false); }), "Unable to map 1 bytes starting at 0"));
  m.AdjustFileLength(100);
  XqFileView v(&m, 0, 100, false);
  std::memcpy(v.GetAddress(), "grown", 5);
  v.Flush();
  EXPECT_EQ(xqtest::ReadFile(Path("z")), "grown" + std::string(95, '\0'));
}

// AdjustFileLength takes a change, not a new length: +4096 on 8192 gives 12288. Growing keeps
// every view mapped with its bytes, and a change of 0 leaves the head view's address as it was.
TEST_F(MappingTest, GrowingKeepsEveryViewAndItsBytes) {
  XqFileMapping m(Path("d").c_str(), kSharedNew, 8192);
  XqFileView head(&m, 0, 100, false);
  XqFileView tail(&m, 8000, 192, false);
  std::memcpy(head.GetAddress(), "header", 6);
  std::memcpy(tail.GetAddress() + 100, "tail", 4);
  m.AdjustFileLength(4096);
  EXPECT_EQ(m.GetFileLength(), 12288u);
  ASSERT_TRUE(head.IsMapped() && tail.IsMapped());
  EXPECT_EQ(Bytes(head, 0, 6), "header");
  EXPECT_EQ(Bytes(tail, 100, 4), "tail");
  char* before = head.GetAddress();
  m.AdjustFileLength(0);
  EXPECT_EQ(head.GetAddress(), before);

  // Appending records, the way a data file grows: one view follows the end.
  std::string model(12288, '\0');
  model.replace(0, 6, "header");
  model.replace(8100, 4, "tail");
  XqFileView record(&m, 12288 - 100, 100, false);
  // Each round grows the file by 1000 bytes and moves the record view onto the new end, so the
  // file ends at 12288 + 40 * 1000 = 52288 bytes.
  for (int i = 0; i < 40; ++i) {
    uint32_t end = m.GetFileLength();
    m.AdjustFileLength(1000);
    record.Reset(end, 1000);
    std::string bytes = Pattern(1000, i);
    std::memcpy(record.GetAddress(), bytes.data(), bytes.size());
    model += bytes;
  }
  EXPECT_EQ(Bytes(head, 0, 6), "header");
  // Flushing the mapping writes back the pages of its views, after which the file must equal the
  // model.
  m.Flush();
  EXPECT_EQ(xqtest::ReadFile(Path("d")), model);
}

// A negative change shrinks the file: 8192 - 4096 = 4096. The head still fits, but the tail at
// 8000 does not and is unmapped; a Reset inside the shorter file maps it again. Shrinking past the
// start is refused with nothing changed, and shrinking the remaining 4096 unmaps both views.
TEST_F(MappingTest, ShrinkingLeavesViewsPastTheEndUnmapped) {
  MakeFile("s", 8192);
  XqFileMapping m(Path("s").c_str(), kShared, 0);
  XqFileView head(&m, 0, 100, false);
  XqFileView tail(&m, 8000, 192, false);
  m.AdjustFileLength(-4096);
  EXPECT_EQ(m.GetFileLength(), 4096u);
  EXPECT_TRUE(head.IsMapped());
  EXPECT_FALSE(tail.IsMapped());
  EXPECT_EQ(tail.GetAddress(), nullptr);
  tail.Reset(4000, 96);
  EXPECT_EQ(Bytes(tail, 0, 96), Pattern(8192).substr(4000, 96));

  char* before = head.GetAddress();
  EXPECT_EQ(MessageOf([&] { m.AdjustFileLength(-9000); }),
            "Could not adjust file pointer to -9000 bytes past EOF -- the file is 4096 bytes long");
  EXPECT_EQ(m.GetFileLength(), 4096u);  // nothing changed
  EXPECT_EQ(head.GetAddress(), before);
  EXPECT_TRUE(tail.IsMapped());
  m.AdjustFileLength(-4096);
  EXPECT_FALSE(head.IsMapped());
  EXPECT_FALSE(tail.IsMapped());
}

// Invalidate rereads the length after another object changed the file. The truncation to 4192
// unmaps the view at 6000. The write at 8191 brings the file back to 8192 bytes, so the view maps
// again, with zeros after "again".
TEST_F(MappingTest, InvalidateFollowsAnotherObjectsLengthChanges) {
  MakeFile("i", 8192);
  XqFileMapping m(Path("i").c_str(), kShared, 0);
  XqFileView v(&m, 6000, 100, false);
  XqIOUnbuffered other(Path("i").c_str(), kRW);
  other.Truncate(4192);
  m.Invalidate();
  EXPECT_FALSE(v.IsMapped());
  other.WriteTo(8191, "!", 1);
  other.WriteTo(6000, "again", 5);
  m.Invalidate();
  ASSERT_TRUE(v.IsMapped());
  EXPECT_EQ(Bytes(v, 0, 5), "again");
  EXPECT_EQ(Bytes(v, 5, 95), std::string(95, '\0'));
}

// A file size limit stands in for a full disk: the growth fails at once and
// the mapping, its views and the file stay as they were.
TEST_F(MappingTest, AFailedGrowthChangesNothing) {
  std::string model = MakeFile("l", 8192);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ ignored, passing the 16384-byte limit makes the growth fail with File too large
    // instead of ending the child.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16384, 16384};
    setrlimit(RLIMIT_FSIZE, &limit);
    int failures = 0;
    try {
      XqFileMapping m(Path("l").c_str(), kShared, 0);
      XqFileView v(&m, 4000, 192, false);
      char* before = v.GetAddress();
      // 8192 + 65536 passes the limit, so the growth must fail and leave the length, the view's
      // address and its bytes as they were. A growth of 4096 within the limit must still work.
      // Each failed check sets its own bit of the exit status.
      std::string message = MessageOf([&] { m.AdjustFileLength(65536); });
      if (!StartsWith(message, "Could not set end of file pointer of \"" + Path("l") + "\" -- File too large"))
        failures |= 1;
      if (m.GetFileLength() != 8192) failures |= 2;
      if (v.GetAddress() != before || Bytes(v, 0, 192) != model.substr(4000, 192)) failures |= 4;
      m.AdjustFileLength(4096);  // within the limit
      if (m.GetFileLength() != 12288 || !v.IsMapped()) failures |= 8;
    } catch (...) {
      failures |= 16;
    }
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Destroying the mapping detaches each view: it is unmapped, its mapping pointer is null, and
// mapping it again fails. A view constructor refuses a null mapping.
TEST_F(MappingTest, AViewThatOutlivesItsMappingIsDetached) {
  MakeFile("o", 5000);
  auto m = std::make_unique<XqFileMapping>(Path("o").c_str(), kShared, 0);
  XqFileView v(m.get(), 0, 10, false);
  XqFileView w(m.get(), 10, 10, false);
  EXPECT_EQ(m->GetViews().size(), 2u);
  m.reset();
  EXPECT_FALSE(v.IsMapped());
  EXPECT_EQ(v.GetMapping(), nullptr);
  EXPECT_EQ(MessageOf([&] { v.Map(false); }), "Unable to map 10 bytes starting at 0 -- the view's mapping is gone");
  EXPECT_EQ(FailureDetails([] { XqFileView bad(nullptr, 0, 1, true); }),
            "null pointer: pMapping|XqFileView|Constructor of XqFileView");
}

}  // namespace
