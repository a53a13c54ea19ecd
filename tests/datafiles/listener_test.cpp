/*
 * Tests that each XqFileListener notification left to its default ends in ActionHandler with a
 * code and a value, and that XqMultiFileListener forwards the same calls to its members. The list
 * counts a member once however often it is added and tells the newest member first. It copes with
 * members leaving or joining while it speaks, stays silent while deactivated, and stops at the
 * first member that throws, adding its own line to the call path. Checkpoints join a file's
 * listener list, expire at the first notification that changes the file, and otherwise restore the
 * file's record selection. The checkpoint tests use a file subclass with no storage whose record
 * count the test sets.
 */
#include "xqlistener.h"

#include <gtest/gtest.h>

#include "xqfile.h"

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The listeners never look into the file: an opaque address stands for it.
long gFileTag;
// The pointer is only compared, never dereferenced: the address of a long is cast to XqFile* so
// notifications carry a distinct non-null file pointer.
XqFile* const kFile = reinterpret_cast<XqFile*>(&gFileTag);

// Hears only what reaches the common handler.
class HandlerLog : public XqFileListener {
 public:
  // Checks that the file pointer came through unchanged, then keeps the code and value; the char
  // code is stored as an int, so the expected tables can use plain numbers.
  void ActionHandler(XqFile* pFile, char cAction, int32_t lValue) override {
    EXPECT_EQ(pFile, kFile);
    calls.push_back({cAction, lValue});
  }
  std::vector<std::pair<int, int32_t>> calls;
};

// Records its name in a shared log for every notification it gets and runs
// an optional action while it is told.
class Named : public XqFileListener {
 public:
  // The log is held by reference, so every Named listener in a test appends to one vector, and the
  // vector's order shows the order of delivery.
  Named(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
  void FLRefresh(XqFile*) override {
    m_log.push_back(m_name);
    // onRefresh runs in the middle of delivery, which lets a test change the list while the list
    // is being walked.
    if (onRefresh) onRefresh();
  }
  void FLActivate(XqFile*) override { m_log.push_back(m_name + " activate"); }
  void FLDeactivate(XqFile*) override { m_log.push_back(m_name + " deactivate"); }
  std::function<void()> onRefresh;

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
};

// A data file without storage: its record count is whatever the test says.
class CountOnlyFile : public XqFile {
 public:
  // Starts with every record selected, so a fresh file of 10 records has 10 members.
  explicit CountOnlyFile(uint32_t ulRecords) : m_ulRecords(ulRecords) { GetRecordSet().Reset(ulRecords, true); }
  int32_t DataAppend(XqFileRecord*) override { return 0; }
  void DataDelete(int32_t, XqFileRecord*) override {}
  int32_t DataModify(int32_t, XqFileRecord*, XqFileRecord*) override { return 0; }
  void Read(XqInputStreamInterface&) override {}
  void Write(XqOutputStreamInterface&) override {}
  void Flush() override {}
  uint32_t GetCurrentRecordNumber() override { return 0; }
  XqFileRecord* GetNewRecord() override { return nullptr; }
  // Returns the public m_ulRecords, which a test can change later to make the file appear to have
  // grown.
  uint32_t GetNumRecords() override { return m_ulRecords; }
  void GotoRecord(uint32_t, XqFileRecord*) override {}
  void Open(const char*, int32_t, const char*, const char*, XqIniFile*) override {}
  void PackFields(vecXqFieldVector&) override {}
  bool TryLock(int32_t) override { return true; }
  XqFileType* GetFileType() const override { return nullptr; }
  uint32_t m_ulRecords;
};

// Returns the exception's message, or an empty string when Restore succeeds.
std::string RestoreFailure(XqFileCheckPoint& cp) {
  try {
    cp.Restore();
  } catch (XqException& e) {
    return e.GetErrorMessage();
  }
  return "";
}

}  // namespace

TEST(XqFileListenerTest, DefaultsEndInTheActionHandlerWithTheirCodes) {
  const struct {
    const char* sName;
    std::function<void(XqFileListener&)> send;
    std::vector<std::pair<int, int32_t>> expected;
  } cases[] = {
      {"destroy", [](XqFileListener& l) { l.FLDestroy(kFile); }, {{2, -1}}},
      {"open", [](XqFileListener& l) { l.FLOpen(kFile); }, {{5, -1}}},
      {"deleted", [](XqFileListener& l) { l.FLRecordDeleted(kFile, 7); }, {{1, 7}}},
      {"inserted", [](XqFileListener& l) { l.FLRecordInserted(kFile, 8); }, {{0, 8}}},
      {"modified", [](XqFileListener& l) { l.FLRecordModified(kFile, 9); }, {{3, 9}}},
      {"refresh", [](XqFileListener& l) { l.FLRefresh(kFile); }, {{4, -1}}},
      {"begun", [](XqFileListener& l) { l.FLTransactionBegun(kFile); }, {{6, -1}}},
      {"ended", [](XqFileListener& l) { l.FLTransactionEnded(kFile); }, {{7, -1}}},
      {"removed", [](XqFileListener& l) { l.FLRecordRemoved(kFile, 4, nullptr); }, {{1, 4}}},
      {"added", [](XqFileListener& l) { l.FLRecordAdded(kFile, 5, nullptr); }, {{0, 5}}},
      {"changed", [](XqFileListener& l) { l.FLRecordChanged(kFile, 11, nullptr, 12, nullptr); }, {{3, 12}}},
      {"replaced", [](XqFileListener& l) { l.FLRecordReplaced(kFile, 11, nullptr, 13, nullptr, true, false); },
       {{8, 13}}},
      {"silent ones",
       [](XqFileListener& l) {
         l.FLActivate(kFile);
         l.FLDeactivate(kFile);
         l.FLClose(kFile);
         l.FLCheckSystemSet(kFile);
         l.FLLock(kFile, 0x200);
         l.FLUnlock(kFile, 0x100);
       },
       {}},
  };
  // Each case goes once to a bare HandlerLog and once through a list that holds another; both must
  // log the same calls. Removed and added share codes with deleted and inserted, changed and
  // replaced report the new record number (12 and 13), and the silent ones reach no handler.
  for (const auto& c : cases) {
    // Straight to the listener, and through a list that forwards the same call.
    HandlerLog direct, forwarded;
    c.send(direct);
    XqMultiFileListener list;
    list.Add(&forwarded);
    c.send(list);
    // Taken out while both logs still live, so the list holds no pointer to a destroyed listener.
    list.Remove(&forwarded);
    EXPECT_EQ(direct.calls, c.expected) << c.sName;
    EXPECT_EQ(forwarded.calls, c.expected) << c.sName;
  }
}

TEST(XqFileListenerTest, ListCountsReferencesOnceAndRefusesItself) {
  XqMultiFileListener list, other;
  HandlerLog a, b;
  // Adding a twice puts it in the list only once; the reference count counts lists, not calls, so
  // with other it becomes 2.
  list.Add(&a);
  list.Add(&a);
  list.Add(&b);
  other.Add(&a);
  EXPECT_EQ(list.GetListeners().size(), 2u);
  EXPECT_EQ(a.GetReferenceCount(), 2);
  list.Remove(&a);
  list.Remove(&a);  // no longer there: nothing happens
  EXPECT_EQ(a.GetReferenceCount(), 1);
  other.Remove(&a);
  // The count reaches 0 only after every list holding a has let it go.
  EXPECT_EQ(a.GetReferenceCount(), 0);
  ASSERT_EQ(list.GetListeners().size(), 1u);
  EXPECT_EQ(list.GetListeners()[0], &b);

  try {
    // Adding a list to itself throws and adds nothing, so the list's own count stays 0.
    list.Add(&list);
    ADD_FAILURE() << "added to itself";
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Cannot add XqMultiFileListener to itself");
    EXPECT_STREQ(e.GetClassName(), "XqMultiFileListener");
  }
  EXPECT_EQ(list.GetReferenceCount(), 0);
  list.Remove(&b);
}

TEST(XqFileListenerTest, NewestHearsFirstAndTheListMayChangeWhileItSpeaks) {
  std::vector<std::string> log;
  XqMultiFileListener list;
  Named a("a", log), b("b", log), c("c", log), d("d", log);
  for (Named* p : {&a, &b, &c}) list.Add(p);
  // Delivery runs from the newest member to the oldest: added as a, b, c, they are told c, b, a.
  list.FLRefresh(kFile);
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a"}));

  // c leaves during its own notification and adds d, which is not told now;
  // b takes a out, which is then not told either.
  log.clear();
  c.onRefresh = [&] {
    list.Remove(&c);
    list.Add(&d);
  };
  b.onRefresh = [&] { list.Remove(&a); };
  // Trace: c is told, leaves and adds d; d is now newest but is skipped in this pass; b is told
  // and removes a, so a is skipped as well.
  list.FLRefresh(kFile);
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(a.GetReferenceCount(), 0);
  EXPECT_EQ(c.GetReferenceCount(), 0);

  log.clear();
  b.onRefresh = nullptr;
  list.FLRefresh(kFile);
  // The list now holds b and d, with d newest, so d is told first.
  EXPECT_EQ(log, (std::vector<std::string>{"d", "b"}));
  list.Remove(&b);
  list.Remove(&d);
}

// A record action told to the list reaches each member's own handler with
// its code and record number, newest first.
TEST(XqFileListenerTest, ListPassesActionsToEveryMemberWithTheirValues) {
  XqMultiFileListener list;
  HandlerLog first, second;
  list.Add(&first);
  list.Add(&second);
  // Values pass through as given, -1 included.
  list.ActionHandler(kFile, 'M', 7);
  list.ActionHandler(kFile, 'D', -1);
  const std::vector<std::pair<int, int32_t>> expected{{'M', 7}, {'D', -1}};
  EXPECT_EQ(first.calls, expected);
  EXPECT_EQ(second.calls, expected);
  list.Remove(&first);
  list.ActionHandler(kFile, 'A', 3);
  // first has been removed, so it receives nothing more.
  EXPECT_EQ(first.calls.size(), 2u);
  EXPECT_EQ(second.calls.back(), (std::pair<int, int32_t>{'A', 3}));
  list.Remove(&second);
}

TEST(XqFileListenerTest, DeactivatedListDeliversNothing) {
  std::vector<std::string> log;
  XqMultiFileListener list;
  Named a("a", log);
  list.Add(&a);
  // While the list is deactivated, even FLActivate and FLDeactivate reach no member.
  list.SetDeactivated(true);
  list.FLRefresh(kFile);
  list.FLActivate(kFile);
  list.FLDeactivate(kFile);
  EXPECT_TRUE(log.empty());
  list.SetDeactivated(false);
  list.FLActivate(kFile);
  EXPECT_EQ(log, (std::vector<std::string>{"a activate"}));
  list.Remove(&a);
}

TEST(XqFileListenerTest, FailingListenerStopsDeliveryAndNamesThePath) {
  std::vector<std::string> log;
  XqMultiFileListener list;
  Named first("first", log), failing("failing", log);
  list.Add(&first);
  list.Add(&failing);
  // failing is the newest member, so it is told first, and its throw keeps first from being told
  // at all.
  failing.onRefresh = [] { XqGenerateException("listener broke", "Test"); };
  try {
    list.FLRefresh(kFile);
    ADD_FAILURE() << "no failure";
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "listener broke");
    // The list adds its own method to the exception's call path as the exception passes through.
    EXPECT_STREQ(e.GetCallpath(), "FLRefresh() of XqMultiFileListener");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"failing"}));

  // A default that calls further adds its own line.
  class Throws : public XqFileListener {
   public:
    // Every default routes to this handler, which throws.
    void ActionHandler(XqFile*, char, int32_t) override { XqGenerateException("handler broke", "Test"); }
  } throws;
  try {
    throws.FLRecordAdded(kFile, 1, nullptr);
    ADD_FAILURE() << "no failure";
  } catch (XqException& e) {
    // FLRecordAdded's default calls FLRecordInserted, which calls ActionHandler; each default adds
    // a line, the inner one first, separated by \r\n.
    EXPECT_STREQ(e.GetCallpath(),
                 "FLRecordInserted() of XqFileListener\r\nFLRecordAdded() of XqFileListener");
  }
  list.Remove(&first);
  list.Remove(&failing);
}

TEST(XqFileListenerTest, DestroyingAListenerStillHeldNeverThrows) {
  // A destructor never throws (under std::unique_ptr or in a container that
  // would end the program): the caller's fault goes unsaid.
  static_assert(std::is_nothrow_destructible_v<HandlerLog>);
  XqMultiFileListener list;
  auto* held = new HandlerLog;
  list.Add(held);
  // Deleting a listener that a list still holds does not throw.
  EXPECT_NO_THROW(delete held);
  // The list keeps the stale pointer and never touches it again.

  // While another failure unwinds, the destructor stays quiet: the first
  // failure arrives and the program goes on.
  XqMultiFileListener other;
  try {
    HandlerLog still;
    other.Add(&still);
    // still is destroyed during unwinding while other holds it; its destructor must stay quiet or
    // the program would end, and the catch below still sees the first failure.
    XqGenerateException("first failure", "Test");
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "first failure");
  }
}

TEST(XqFileCheckPointTest, ExpiresAtTheFirstChangeAndRestoresOtherwise) {
  const struct {
    const char* sName;
    std::function<void(XqFile&)> send;
    bool bExpires;
  } events[] = {
      {"close", [](XqFile& f) { f.GetListeners().FLClose(&f); }, true},
      {"open", [](XqFile& f) { f.GetListeners().FLOpen(&f); }, true},
      {"refresh", [](XqFile& f) { f.GetListeners().FLRefresh(&f); }, true},
      {"added", [](XqFile& f) { f.GetListeners().FLRecordAdded(&f, 2, nullptr); }, true},
      {"removed", [](XqFile& f) { f.GetListeners().FLRecordRemoved(&f, 2, nullptr); }, true},
      {"changed", [](XqFile& f) { f.GetListeners().FLRecordChanged(&f, 2, nullptr, 2, nullptr); }, true},
      {"locks",
       [](XqFile& f) {
         f.GetListeners().FLLock(&f, 0x200);
         f.GetListeners().FLUnlock(&f, 0x200);
       },
       false},
      {"transaction",
       [](XqFile& f) {
         f.GetListeners().FLTransactionBegun(&f);
         f.GetListeners().FLTransactionEnded(&f);
       },
       false},
      {"activation",
       [](XqFile& f) {
         f.DeactivateListeners(true);
         f.ActivateListeners(true);
       },
       false},
      {"replaced", [](XqFile& f) { f.GetListeners().FLRecordReplaced(&f, 2, nullptr, 5, nullptr, true, true); }, false},
  };
  for (const auto& e : events) {
    SCOPED_TRACE(e.sName);
    CountOnlyFile file(10);
    // Record 3 is cleared before the checkpoints are taken, so they capture 9 of 10 records
    // selected.
    file.GetRecordSet().SelectRecord(3, false);
    // Two checkpoints: both must hear the event although each may leave.
    std::unique_ptr<XqFileCheckPoint> first(file.GetCheckPoint()), second(file.GetCheckPoint());
    EXPECT_EQ(file.GetListeners().GetListeners().size(), 2u);
    // Selecting every record again gives a restore something to undo.
    file.GetRecordSet().AllRecords();

    e.send(file);
    for (XqFileCheckPoint* cp : {first.get(), second.get()}) EXPECT_EQ(cp->IsExpired(), e.bExpires);
    // An event that expires the checkpoints also detaches both of them from the file's listener
    // list.
    EXPECT_EQ(file.GetListeners().GetListeners().size(), e.bExpires ? 0u : 2u);

    std::unique_ptr<XqFileCheckPoint> clone(first->Clone());
    EXPECT_EQ(clone->IsExpired(), e.bExpires);
    EXPECT_EQ(first->GetFile(), clone->GetFile());
    // A clone of a live checkpoint joins the list as a third member; a clone of an expired one
    // stays out.
    EXPECT_EQ(file.GetListeners().GetListeners().size(), e.bExpires ? 0u : 3u);
    if (e.bExpires) {
      EXPECT_EQ(RestoreFailure(*clone), "Cannot restore file state from an expired checkpoint.");
      // The failed restore leaves all 10 records selected.
      EXPECT_EQ(file.GetRecordSet().GetNumberOfMembers(), 10);
    } else {
      EXPECT_EQ(RestoreFailure(*clone), "");
      EXPECT_FALSE(file.GetRecordSet().GetIsSelected(3));
      EXPECT_EQ(file.GetRecordSet().GetNumberOfMembers(), 9);
    }
    // Destroying attached checkpoints detaches them without failure.
    clone.reset();
    first.reset();
    second.reset();
    EXPECT_TRUE(file.GetListeners().GetListeners().empty());
  }
}

TEST(XqFileCheckPointTest, FileThatGrewOrWentAwayCannotBeRestored) {
  std::unique_ptr<XqFileCheckPoint> cp;
  {
    CountOnlyFile file(10);
    cp.reset(file.GetCheckPoint());
    // The file now reports 12 records, while the checkpoint captured 10.
    file.m_ulRecords = 12;
    EXPECT_EQ(RestoreFailure(*cp), "Checkpoint had 10 records in set, but file contains 12 records");
    // The failed restore still resizes the file's record set to 12 with no record selected, and
    // the checkpoint is not expired.
    EXPECT_EQ(file.GetRecordSet().GetSize(), 12);
    EXPECT_EQ(file.GetRecordSet().GetNumberOfMembers(), 0);
    EXPECT_FALSE(cp->IsExpired());
  }
  // The file's destruction expired and detached it.
  EXPECT_TRUE(cp->IsExpired());
}
