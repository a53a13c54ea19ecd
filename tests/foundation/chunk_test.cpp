/*
 * Tests XqResizableChunk, a resizable byte buffer. The tests cover construction empty, zero-filled
 * or with a given fill, and resizing that fills only new bytes unless told to refill all. They
 * also check that copies and clones get their own buffers, CopyFrom with clipping, growth and
 * self-overlap, and bounds-checked pointer access. Failures must throw with nested call paths and
 * leave the chunk unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "xqchunk.h"

namespace {

std::string Bytes(const XqResizableChunk& c) { return std::string(c.AsPtr(), c.GetSize()); }

// Runs f, which must throw; returns message and call path.
std::pair<std::string, std::string> Failure(const std::function<void()>& f) {
  // Also checks the exception's class name; if f does not throw, it records a test failure and
  // returns two empty strings.
  try {
    f();
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetClassName(), "XqResizableChunk");
    return {e.GetErrorMessage(), e.GetCallpath()};
  }
  ADD_FAILURE() << "no exception";
  return {};
}

TEST(Chunk, ConstructorsFill) {
  XqResizableChunk empty;
  EXPECT_EQ(empty.GetSize(), 0u);
  // A default chunk owns no buffer, so its pointer is null.
  EXPECT_EQ(empty.AsPtr(), nullptr);
  EXPECT_EQ(Bytes(XqResizableChunk(3)), std::string(3, '\0'));
  EXPECT_EQ(Bytes(XqResizableChunk(4, 'q')), "qqqq");
}

TEST(Chunk, ResizeChunkFillsOnlyWhatItMustAndKeepsBytes) {
  XqResizableChunk c(4, 'a');
  std::memcpy(c.AsPtr(), "abcd", 4);
  // Growing from 4 to 10 keeps "abcd" and fills only the 6 new bytes with 'x'; shrinking keeps the
  // prefix.
  c.ResizeChunk(10, false, 'x');
  EXPECT_EQ(Bytes(c), "abcdxxxxxx");
  c.ResizeChunk(2, false, 'y');
  EXPECT_EQ(Bytes(c), "ab");
  c.ResizeChunk(2, false, 'z');  // unchanged size touches nothing
  EXPECT_EQ(Bytes(c), "ab");
  // With fillAll set every byte is overwritten, so growing "ab" to 3 gives "kkk".
  c.ResizeChunk(3, true, 'k');
  EXPECT_EQ(Bytes(c), "kkk");
  c.Resize(0);
  EXPECT_EQ(c.GetSize(), 0u);
}

TEST(Chunk, ResizeToSameSizeKeepsBuffer) {
  XqResizableChunk c(16, 'a');
  const char* p = c.AsPtr();
  // Resizing to the current size keeps the same buffer address.
  c.Resize(16);
  EXPECT_EQ(c.AsPtr(), p);
}

TEST(Chunk, CopyAndValueSemantics) {
  XqResizableChunk a(3, 'a');
  XqResizableChunk b(a);
  b.AsPtr()[0] = 'b';
  EXPECT_EQ(Bytes(a), "aaa");
  EXPECT_EQ(Bytes(b), "baa");
  a = b;
  EXPECT_EQ(Bytes(a), "baa");
  // Copying a chunk onto itself keeps its bytes.
  a.Copy(a);
  EXPECT_EQ(Bytes(a), "baa");
  XqResizableChunk* pClone = b.Clone();
  EXPECT_EQ(Bytes(*pClone), "baa");
  EXPECT_NE(pClone->AsPtr(), b.AsPtr());
  delete pClone;
  b = XqResizableChunk();
  EXPECT_EQ(b.GetSize(), 0u);
}

TEST(Chunk, CopyFrom) {
  struct Row {
    const char* dest;
    const char* source;
    uint32_t count, sourceOffset, destOffset;
    const char* expected;
  } rows[] = {
      {"......", "abcdef", 3, 1, 2, "..bcd."},     // within the chunk
      {"....", "abcdef", 100, 4, 3, "...ef"},      // count clipped, chunk grows
      {"..", "abc", 5, 9, 1, ".."},                // source offset past the end copies nothing
      {"", "abc", 3, 0, 0, "abc"},                 // empty destination grows
  };
  // CopyFrom copies count bytes from sourceOffset to destOffset, clipping count to what the source
  // holds after its offset and growing dest to fit. In the second row only "ef" remains after
  // offset 4, and it lands at 3, so "...." becomes "...ef".
  for (const Row& r : rows) {
    XqResizableChunk dest(static_cast<int32_t>(std::strlen(r.dest)));
    if (*r.dest) std::memcpy(dest.AsPtr(), r.dest, std::strlen(r.dest));
    XqResizableChunk source(static_cast<int32_t>(std::strlen(r.source)));
    std::memcpy(source.AsPtr(), r.source, std::strlen(r.source));
    dest.CopyFrom(source, r.count, r.sourceOffset, r.destOffset);
    EXPECT_EQ(Bytes(dest), r.expected) << r.dest << " <- " << r.source;
  }
}

TEST(Chunk, CopyFromItselfOverlapsAndGrows) {
  XqResizableChunk c(6);
  std::memcpy(c.AsPtr(), "abcdef", 6);
  // Copying "abcd" onto offset 2 of itself gives "ababcd": the source is read as it was before the
  // copy, not as it is being overwritten, which would give "ababab".
  c.CopyFrom(c, 4, 0, 2);
  EXPECT_EQ(Bytes(c), "ababcd");
  // Copying 6 bytes from 0 to offset 4 grows the chunk to 10 and still copies the original
  // "ababcd".
  c.CopyFrom(c, 6, 0, 4);  // grows while reading from itself
  EXPECT_EQ(Bytes(c), "ababababcd");
}

TEST(Chunk, AsPtrAtOffsetRange) {
  XqResizableChunk c(5, 'z');
  EXPECT_EQ(c.AsPtrAtOffset<char>(4), c.AsPtr() + 4);
  EXPECT_EQ(*c.AsPtrAtOffset<unsigned char>(0), 'z');
  const XqResizableChunk& constant = c;
  EXPECT_EQ(constant.AsPtrAtOffset(2), constant.AsPtr(2));
  struct Row {
    int32_t index;
    const char* message;
  } rows[] = {
      {5, "index (value=5) is out of range [0, 5]"},
      {-1, "index (value=-1) is out of range [0, 5]"},
  };
  // Valid indices are 0 to 4; the message shows the range as [0, 5] with 5 the size, and both 5
  // and -1 are refused.
  for (const Row& r : rows) {
    auto [message, callpath] = Failure([&] { c.AsPtrAtOffset<char>(r.index); });
    EXPECT_EQ(message, r.message);
    EXPECT_EQ(callpath, "AsPtrAtOffset(long i) of XqResizableChunk");
  }
}

TEST(Chunk, FailuresLeaveChunkUnchanged) {
  XqResizableChunk c(3, 'a');
  auto [message, callpath] = Failure([&] { c.Resize(-7); });
  EXPECT_EQ(message, "lNewSize, value -7, must be non-negative.");
  EXPECT_EQ(callpath, "Resize(long lNewSize) of XqResizableChunk");
  EXPECT_EQ(Bytes(c), "aaa");

  // A failing constructor reports the nested call path innermost first, joined by CR LF.
  auto [negative, ctorPath] = Failure([] { XqResizableChunk bad(-2, 'x'); });
  EXPECT_EQ(negative, "lNewSize, value -2, must be non-negative.");
  EXPECT_EQ(ctorPath,
            "Resize(long lNewSize) of XqResizableChunk\r\n"
            "ResizeChunk(unsigned long n, bool fillAll, char c) of XqResizableChunk\r\n"
            "Constructor(long n, char c) of XqResizableChunk");

  // AssertEmpty(true) requires an empty chunk, and AssertEmpty(false) requires a non-empty one.
  EXPECT_EQ(Failure([&] { c.AssertEmpty(true); }).first, "chunk must be empty");
  EXPECT_EQ(Failure([] { XqResizableChunk().AssertEmpty(false); }).first, "chunk must not be empty");
  EXPECT_NO_THROW(c.AssertEmpty(false));
  EXPECT_NO_THROW(XqResizableChunk().AssertEmpty(true));
}

}  // namespace
