/*
 * Tests the progress helpers: the fixed answers of gXqNullProgress, the order in which SetRange
 * and SetSubrange call the two end setters, XqSubProgress forwarding each operation to a child it
 * obtains from its parent, and the length cap of the printf-style message helpers.
 * RecordingProgress plays both ends of an XqSubProgress. As parent it hands out pHandOut and logs
 * the disposal, and as child it logs each forwarded call. Logs are compared as whole vectors, so
 * both the set of calls and their order are checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "xqprogress.h"

namespace {

// A stateful progress that logs every call it receives, with distinct answers
// so that a call forwarded to the wrong operation shows.
class RecordingProgress : public XqProgressInterface {
 public:
  // Each logged call is appended here as text, in call order.
  std::vector<std::string> log;
  // Both the range and the subrange start at 0..10, and the range-ordering cases depend on these
  // ends. The setters update them, so later calls see the new ends.
  int iMinimum = 0, iMaximum = 10, iSubMinimum = 0, iSubMaximum = 10;
  // GenerateNewSubProgressInterface returns this pointer, and disposal compares against it. Set it
  // to null to model a parent that hands out no interface.
  XqProgressInterface* pHandOut = this;
  // When set, disposal throws after it has been logged, so the log still shows that the hand-back
  // happened.
  bool bThrowOnDispose = false;

  void Note(const std::string& s) { log.push_back(s); }

  void Reserved3() override { Note("Reserved3"); }
  XqProgressInterface* GenerateNewSubProgressInterface() override {
    Note("Generate");
    return pHandOut;
  }
  void Reserved5(uint16_t v) override { Note("Reserved5 " + std::to_string(v)); }
  void Reserved6(int32_t v) override { Note("Reserved6 " + std::to_string(v)); }
  int32_t Reserved7() override { return 7; }
  bool CancelRequested() override { return true; }
  bool ShouldContinue() override { return false; }
  int GetMaximum() override { return iMaximum; }
  int GetMinimum() override { return iMinimum; }
  int Reserved12() override { return 12; }
  int Reserved13() override { return 13; }
  int Reserved14() override { return 14; }
  int GetSubrangeMaximum() override { return iSubMaximum; }
  int GetSubrangeMinimum() override { return iSubMinimum; }
  int Reserved17() override { return 17; }
  void Reserved18() override { Note("Reserved18"); }
  void Finish() override { Note("Finish"); }
  void Reserved20() override { Note("Reserved20"); }
  // Logs "Dispose child" only for the pointer this object handed out, so a hand-back of the wrong
  // interface shows as "Dispose other".
  void DisposeOfOldSubProgressInterface(XqProgressInterface* p) override {
    Note(p == pHandOut ? "Dispose child" : "Dispose other");
    if (bThrowOnDispose) XqGenerateException("dispose failed", "RecordingProgress");
  }
  void Start() override { Note("Start"); }
  void Reserved23(int32_t a, int32_t b, int32_t c, char d) override {
    Note("Reserved23 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + d);
  }
  void SetMessage(const char* s, uint16_t n) override {
    Note(std::string("SetMessage ") + s + " " + std::to_string(n));
  }
  void SetPrimaryMessage(const char* s) override { Note(std::string("Primary ") + s); }
  void SetMaximum(int v) override {
    Note("SetMaximum " + std::to_string(v));
    iMaximum = v;
  }
  void SetMinimum(int v) override {
    Note("SetMinimum " + std::to_string(v));
    iMinimum = v;
  }
  void SetSecondaryMessage(const char* s) override { Note(std::string("Secondary ") + s); }
  // Returns false, the opposite of the null progress, so the answer can be traced to the child.
  bool SetPercentage(uint16_t v) override {
    Note("SetPercentage " + std::to_string(v));
    return false;
  }
  void SetPosition(int v) override { Note("SetPosition " + std::to_string(v)); }
  void Reserved32(int32_t v) override { Note("Reserved32 " + std::to_string(v)); }
  void Reserved34(bool v) override { Note(std::string("Reserved34 ") + (v ? "true" : "false")); }
  void SetSubrangeMaximum(int v) override {
    Note("SetSubrangeMaximum " + std::to_string(v));
    iSubMaximum = v;
  }
  void SetSubrangeMinimum(int v) override {
    Note("SetSubrangeMinimum " + std::to_string(v));
    iSubMinimum = v;
  }
  void Reserved37(int32_t v) override { Note("Reserved37 " + std::to_string(v)); }
  void StepBy(int32_t v) override { Note("StepBy " + std::to_string(v)); }
  void StepIt() override { Note("StepIt"); }
};

// The null progress has fixed ends 0..1 for both range and subrange and never asks to stop. It is
// its own interface, its own base interface and its own child.
TEST(NullProgress, AnswersAndHandsOutItself) {
  XqProgressInterface& p = gXqNullProgress;
  EXPECT_EQ(p.GetMinimum(), 0);
  EXPECT_EQ(p.GetMaximum(), 1);
  EXPECT_EQ(p.GetSubrangeMinimum(), 0);
  EXPECT_EQ(p.GetSubrangeMaximum(), 1);
  EXPECT_EQ(p.Reserved7(), 0);
  EXPECT_EQ(p.Reserved13(), 0);
  EXPECT_EQ(p.Reserved14(), 1);
  EXPECT_TRUE(p.ShouldContinue());
  EXPECT_FALSE(p.CancelRequested());
  EXPECT_TRUE(p.SetPercentage(50));
  EXPECT_EQ(&p.GetInterface(), &p);
  EXPECT_EQ(&p.GetBaseInterface(), &p);
  XqProgressInterface* child = p.GenerateNewSubProgressInterface();
  EXPECT_EQ(child, &p);
  p.DisposeOfOldSubProgressInterface(child);
  p.SetRange(5, 2);  // no state: nothing to check but that it does not fail
}

TEST(ProgressRange, EndsAreSetInTheOrderThatKeepsTheRangeOrdered) {
  struct Case {
    int iMinimum, iMaximum;
    std::vector<std::string> expected;
  };
  // Each case starts from the range 0..10. For 20..30 the new minimum lies above the old maximum,
  // so the maximum is set first; otherwise the range would pass through 20..10. For -5..5 the
  // minimum is set first. For 10..12 the minimum equals the old maximum, and the maximum still
  // goes first.
  const Case cases[] = {
      {20, 30, {"SetMaximum 30", "SetMinimum 20"}},
      {-5, 5, {"SetMinimum -5", "SetMaximum 5"}},
      {10, 12, {"SetMaximum 12", "SetMinimum 10"}},  // minimum equal to the old maximum
  };
  for (const Case& c : cases) {
    RecordingProgress p;  // range 0..10, subrange 0..10
    p.SetRange(c.iMinimum, c.iMaximum);
    EXPECT_EQ(p.log, c.expected) << c.iMinimum << ".." << c.iMaximum;
    // Cleared so the next comparison sees only the SetSubrange calls.
    p.log.clear();
    p.SetSubrange(c.iMinimum, c.iMaximum);
    std::vector<std::string> sub;
    // Derives the expected subrange log from the range log. substr(3) drops "Set", so "SetMaximum
    // 30" becomes "SetSubrangeMaximum 30".
    for (const std::string& s : c.expected) sub.push_back("SetSubrange" + s.substr(3));
    EXPECT_EQ(p.log, sub);
  }
}

TEST(SubProgress, ReservesTheSubrangeForwardsAndHandsTheChildBack) {
  RecordingProgress parent, child;
  parent.pHandOut = &child;
  {
    XqSubProgress sub(parent, 25, 75);
    // Construction reserves 25..75 in the parent's subrange, then asks the parent for a child, and
    // does nothing more. The maximum is set first because 25 lies above the old subrange maximum
    // of 10.
    EXPECT_EQ(parent.log, (std::vector<std::string>{"SetSubrangeMaximum 75", "SetSubrangeMinimum 25", "Generate"}));
    EXPECT_EQ(&sub.GetInterface(), &sub);
    EXPECT_EQ(&sub.GetBaseInterface(), &sub);

    // Answers come from the child, each from its own operation.
    EXPECT_EQ(sub.Reserved7(), 7);
    EXPECT_TRUE(sub.CancelRequested());
    EXPECT_FALSE(sub.ShouldContinue());
    EXPECT_EQ(sub.GetMaximum(), 10);
    EXPECT_EQ(sub.GetMinimum(), 0);
    EXPECT_EQ(sub.Reserved12(), 12);
    EXPECT_EQ(sub.Reserved13(), 13);
    EXPECT_EQ(sub.Reserved14(), 14);
    EXPECT_EQ(sub.GetSubrangeMaximum(), 10);
    EXPECT_EQ(sub.GetSubrangeMinimum(), 0);
    EXPECT_EQ(sub.Reserved17(), 17);
    EXPECT_FALSE(sub.SetPercentage(100));
    // This forwards to the child's GenerateNewSubProgressInterface, whose pHandOut defaults to the
    // child itself.
    EXPECT_EQ(sub.GenerateNewSubProgressInterface(), &child);

    sub.Reserved3();
    sub.Reserved5(5);
    sub.Reserved6(6);
    sub.Reserved18();
    sub.Finish();
    sub.Reserved20();
    sub.DisposeOfOldSubProgressInterface(&child);
    sub.Start();
    sub.Reserved23(1, 2, 3, 'x');
    sub.SetMessage("Outputting sorted file...", 0);
    sub.SetPrimaryMessage("p");
    sub.SetSecondaryMessage("s");
    sub.SetPosition(40);
    sub.Reserved32(32);
    sub.Reserved34(true);
    sub.Reserved37(37);
    sub.StepBy(3);
    sub.StepIt();
    // The range setters run the base logic over the forwarded ends.
    sub.SetRange(1, 50);
    sub.SetSubrange(20, 30);
  }
  // The child's range starts at 0..10, so SetRange(1, 50) sets the minimum first and
  // SetSubrange(20, 30) sets the maximum first, matching the ordering test.
  const std::vector<std::string> expectedChild = {
      "SetPercentage 100",
      "Generate",
      "Reserved3",
      "Reserved5 5",
      "Reserved6 6",
      "Reserved18",
      "Finish",
      "Reserved20",
      "Dispose child",
      "Start",
      "Reserved23 1 2 3 x",
      "SetMessage Outputting sorted file... 0",
      "Primary p",
      "Secondary s",
      "SetPosition 40",
      "Reserved32 32",
      "Reserved34 true",
      "Reserved37 37",
      "StepBy 3",
      "StepIt",
      "SetMinimum 1",
      "SetMaximum 50",
      "SetSubrangeMaximum 30",
      "SetSubrangeMinimum 20",
  };
  EXPECT_EQ(child.log, expectedChild);
  // The parent saw only its three construction calls, plus the disposal of its child when the
  // scope closed.
  ASSERT_EQ(parent.log.size(), 4u);
  EXPECT_EQ(parent.log.back(), "Dispose child");
}

TEST(SubProgress, OverTheNullProgressAnswersLikeIt) {
  // Over the null progress, every answer is the null progress's own, and a requested child is the
  // null progress itself.
  XqSubProgress sub(gXqNullProgress, 5, 99);
  EXPECT_EQ(sub.GetMaximum(), 1);
  EXPECT_EQ(sub.GetSubrangeMaximum(), 1);
  EXPECT_TRUE(sub.ShouldContinue());
  EXPECT_EQ(sub.GenerateNewSubProgressInterface(), &gXqNullProgress);
}

TEST(SubProgress, CancellationPassesThroughAndTheChildIsStillHandedBack) {
  RecordingProgress parent;
  parent.bThrowOnDispose = true;  // a failing hand-back must not replace the cancellation
  try {
    // The exception is thrown inside the scope, so the sub progress is destroyed during unwinding
    // and its disposal throws. The catch must still receive the cancellation type with its
    // message.
    XqSubProgress sub(parent, 0, 10);
    XqGenerateException<XqIndexBuildCanceled>("Build of inverse index interrupted by user.", "XqIndex");
  } catch (XqIndexBuildCanceled& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Build of inverse index interrupted by user.");
  }
  // Disposal was reached even though it threw during unwinding.
  EXPECT_EQ(parent.log.back(), "Dispose child");
}

TEST(SubProgress, FailuresCarryTheirCallPathLines) {
  // A failing hand-back is dropped: a destructor never throws (it would end
  // the program under std::unique_ptr), and the child is handed back.
  static_assert(std::is_nothrow_destructible_v<XqSubProgress>);
  RecordingProgress parent;
  parent.bThrowOnDispose = true;
  EXPECT_NO_THROW({ XqSubProgress sub(parent, 0, 10); });
  EXPECT_EQ(parent.log.back(), "Dispose child");

  RecordingProgress broken;
  broken.pHandOut = nullptr;
  try {
    // The parent's GenerateNewSubProgressInterface returns null, so the constructor must throw.
    // The call path names the constructor's signature.
    XqSubProgress sub(broken, 0, 10);
    ADD_FAILURE() << "a parent that hands out no interface was accepted";
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetCallpath(), "constructor(XqProgressInterface &, int, int) of XqSubProgress");
  }
}

TEST(ProgressPrintf, MessagesAreCutAtTheLimit) {
  const std::string sLong(2000, 'x');
  struct Case {
    int iLimit;
    size_t uExpected;
  };
  // Each case pairs a limit with the expected text length. Text is cut at the limit, never beyond
  // 1023 characters, and a negative limit counts as zero. The 2000-character source is longer than
  // every cut.
  for (Case c : {Case{64, 64}, Case{0, 0}, Case{1023, 1023}, Case{5000, 1023}, Case{-3, 0}}) {
    RecordingProgress p;
    XqProgressPrintfPrimary(p, c.iLimit, "%s", sLong.c_str());
    XqProgressPrintfSecondary(p, c.iLimit, "%s", sLong.c_str());
    // A limit of zero still sends a message, just an empty one.
    ASSERT_EQ(p.log.size(), 2u);
    EXPECT_EQ(p.log[0], "Primary " + sLong.substr(0, c.uExpected)) << c.iLimit;
    EXPECT_EQ(p.log[1], "Secondary " + sLong.substr(0, c.uExpected)) << c.iLimit;
  }
  RecordingProgress p;
  // The helpers format as printf does before cutting.
  XqProgressPrintfSecondary(p, 64, "Indexing %s: %d", "age", 42);
  EXPECT_EQ(p.log.back(), "Secondary Indexing age: 42");
}

}  // namespace
