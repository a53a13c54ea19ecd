/*
 * Tests the exception family and the allocation helpers. It covers call-path lines added as an
 * exception travels outward, XQ_CATCH keeping the thrown dynamic type, severity levels, copying,
 * wrapping standard and OS errors, and the emergency reserve that XqAlloc keeps. The program
 * replaces global array new and delete so that one request size can be made to fail and one block
 * can be watched until it is freed. The allocation tests set and clear those globals around each
 * call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "xqexcept.h"
#include "xqutil.h"

// Array allocation of this test program, so that a test can make one request
// size fail and see whether a block of another size is still live.
namespace {
std::size_t gFailingSize = 0;  // a new[] of exactly this size throws; 0: none
std::size_t gWatchedSize = 0;  // the last block of this size is watched
void* gWatchedBlock = nullptr;  // null again once it is released
}  // namespace

// The throw comes before any allocation when the size matches gFailingSize; a zero size still gets
// its own block through malloc(1).
void* operator new[](std::size_t n) {
  if (gFailingSize && n == gFailingSize) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (gWatchedSize && n == gWatchedSize) gWatchedBlock = p;
  return p;
}

// Clearing the watch here lets a test tell a freed block from a leaked one.
void operator delete[](void* p) noexcept {
  if (p && p == gWatchedBlock) gWatchedBlock = nullptr;
  std::free(p);
}

// The sized form forwards here, so both delete routes clear the watch.
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

namespace {

// A line reads "function of class (extra)". Lines are joined by CR LF with the innermost first,
// and a null part is left out. So two nulls give an empty line, and a null function gives " of
// XqFile".
TEST(Callpath, LinesJoinInnermostFirstWithCrLfOnlyBetween) {
  XqException e;
  e.AddCallpath("Read()", "XqIO", "extra");
  EXPECT_STREQ(e.GetCallpath(), "Read() of XqIO (extra)");
  e.AddCallpath("Open(char *sName)", nullptr);
  e.AddCallpath(nullptr, nullptr);
  e.AddCallpath(nullptr, "XqFile");
  EXPECT_STREQ(e.GetCallpath(), "Read() of XqIO (extra)\r\nOpen(char *sName)\r\n\r\n of XqFile");
}

// The %s inside the argument stays literal, both in the formatted message and in the stored file
// name.
void Inner() try {
  XqGenerateFileException("Cannot open \"%s\"", "XqIO", "a%sb.txt", "a%sb.txt");
} XQ_CATCH("Inner()", "Unit")

void Outer() try { Inner(); } XQ_CATCH("Outer(long lValue)", "Unit")

TEST(Callpath, HelperKeepsDynamicTypeAndFields) {
  // Each XQ_CATCH appends its own line and rethrows so that the dynamic type stays
  // XqFileException; Inner's line comes first.
  try {
    Outer();
    FAIL();
  } catch (XqException& e) {
    auto* pFile = dynamic_cast<XqFileException*>(&e);
    ASSERT_NE(pFile, nullptr);
    EXPECT_STREQ(pFile->GetFileName(), "a%sb.txt");
    EXPECT_STREQ(e.GetMessage(), "Cannot open \"a%sb.txt\"");
    EXPECT_STREQ(e.GetClassName(), "XqIO");
    EXPECT_STREQ(e.GetCallpath(), "Inner() of Unit\r\nOuter(long lValue) of Unit");
  }
}

// Expected levels are 3 for not-implemented, canceled and streaming, 2 for a rollback failure, and
// 0 for the other two listed.
TEST(Exception, LevelsOfTheFamily) {
  struct Row {
    char level;
    char expected;
  } rows[] = {
      {XqNotImplementedError().GetLevel(), 3}, {XqFileCanceledException().GetLevel(), 3},
      {XqIOStreamingException().GetLevel(), 3}, {XqRollbackFailure().GetLevel(), 2},
      {XqCommitFailure().GetLevel(), 0},        {XqFilterRegistryException().GetLevel(), 0},
  };
  for (const Row& r : rows) EXPECT_EQ(r.level, r.expected);
  try {
    // The template throws the named class with printf-style formatting, caught here through its
    // base class.
    XqGenerateException<XqRecordActionUnknown>("Cannot use file action of type '%c' (%d)", "XqRecordAction", 'Q', 81);
  } catch (XqRecordActionException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Cannot use file action of type 'Q' (81)");
    EXPECT_EQ(e.GetLevel(), 0);
  }
  try {
    XqGenerateNotImplementedError("no %s", "XqIOProxy", "Lock");
  } catch (XqException& e) {
    EXPECT_NE(dynamic_cast<XqNotImplementedError*>(&e), nullptr);
    EXPECT_EQ(e.GetLevel(), 3);
  }
}

TEST(Exception, CopyAndAssignKeepAllFields) {
  // Arguments are format, class name, level, then format values, so a holds "value 7" at level 2.
  XqException a("value %d", "Cls", 2, 7);
  a.AddCallpath("F()", "Cls");
  XqException b(a);
  XqException c;
  c = a;
  for (const XqException* p : {&b, &c}) {
    EXPECT_STREQ(p->GetMessage(), "value 7");
    EXPECT_STREQ(p->GetClassName(), "Cls");
    EXPECT_STREQ(p->GetCallpath(), "F() of Cls");
    EXPECT_EQ(p->GetLevel(), 2);
  }
  // A longer message after a shorter one gets a buffer that fits.
  c.SetMessage("%s", std::string(500, 'x').c_str());
  EXPECT_EQ(std::strlen(c.GetMessage()), 500u);
  // A null message reads back as the empty string.
  c.SetMessage(nullptr);
  EXPECT_STREQ(c.GetMessage(), "");
}

// what() becomes the message, and the given function and class become the first call-path line.
TEST(Exception, FromStandardException) {
  std::out_of_range std("vector::at");
  XqException e(std, "Read(XqInputStreamInterface& in)", "XqVector");
  EXPECT_STREQ(e.GetMessage(), "vector::at");
  EXPECT_STREQ(e.GetCallpath(), "Read(XqInputStreamInterface& in) of XqVector");
}

// The bool picks the order: true puts the strerror text for errno first and the formatted text
// last, while false starts with the formatted text. errno is set again before the second call
// because the first may change it.
TEST(Exception, OSErrorTextBeforeOrBehind) {
  errno = ENOENT;
  try {
    XqGenerateOSException("open %s", true, "XqIO", "x");
  } catch (XqException& e) {
    std::string m = e.GetMessage();
    EXPECT_EQ(m.rfind(std::strerror(ENOENT), 0), 0u) << m;
    EXPECT_EQ(m.substr(m.size() - 6), "open x");
  }
  errno = ENOENT;
  try {
    XqGenerateOSException("open %s", false, "XqIO", "x");
  } catch (XqException& e) {
    EXPECT_EQ(std::string(e.GetMessage()).rfind("open x", 0), 0u);
  }
}

// A size of 0 still returns a block that can be freed. A negative size throws XqMemoryException,
// which is also a std::bad_alloc, and gives up the reserve. The next success, whose first byte
// reads 0, makes the reserve again.
TEST(Alloc, ReserveProtocol) {
  char* p = XqAlloc(0);
  ASSERT_NE(p, nullptr);
  XqFree(p);
  EXPECT_TRUE(XqHasEmergencyReserve());
  try {
    XqAlloc(-5);
    FAIL();
  } catch (std::bad_alloc& e) {
    auto* x = dynamic_cast<XqMemoryException*>(&e);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->GetMessage(), "Bad memory allocation request - tried to allocate -5 bytes.");
  }
  EXPECT_FALSE(XqHasEmergencyReserve());
  p = XqAlloc(10);
  EXPECT_EQ(p[0], '\0');
  EXPECT_TRUE(XqHasEmergencyReserve());
  XqFree(p);
  XqReleaseEmergencyReserve();
}

// Each row fails one allocation inside XqAlloc: either the block itself, or a 32000-byte request
// that comes after the block was made. In both cases the message names the requested size, the
// class name is empty, the block is freed or never made, and no reserve is left.
TEST(Alloc, FailureReleasesTheReserveAndLeaksNoBlock) {
  constexpr int32_t kBlock = 4321;
  struct Row {
    const char* what;
    std::size_t failingSize;
  } rows[] = {
      {"the block itself", kBlock},
      {"the reserve, after the block was made", 32000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The reserve is released first, so XqAlloc has to remake it during the call.
    XqReleaseEmergencyReserve();
    gWatchedSize = kBlock;
    gFailingSize = r.failingSize;
    try {
      XqAlloc(kBlock);
      ADD_FAILURE() << "no exception";
    } catch (XqMemoryException& e) {
      EXPECT_STREQ(e.GetErrorMessage(), "Out of memory - tried to allocate 4321 bytes.");
      EXPECT_STREQ(e.GetClassName(), "");
    }
    gFailingSize = 0;
    EXPECT_EQ(gWatchedBlock, nullptr);  // never made, or released again
    gWatchedSize = 0;
    gWatchedBlock = nullptr;
    EXPECT_FALSE(XqHasEmergencyReserve());
  }
  XqFree(XqAlloc(1));  // the next success makes the reserve again
  EXPECT_TRUE(XqHasEmergencyReserve());
  XqReleaseEmergencyReserve();
}

}  // namespace
