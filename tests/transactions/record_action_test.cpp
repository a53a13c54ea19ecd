// Record actions: serialised forms and the registry, descriptions, commits
// whose inverses undo them, and failed index upkeep rolled back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keyed_test_file.h"
#include "xqblob.h"
#include "xqinit.h"
#include "xqrecordaction.h"
#include "xqstring.h"
#include "xqtransactionlog.h"
#include "xqtestsupport.h"

namespace {

using velmora_test::KeyedTestFile;
using velmora_test::TestRecord;
using xqtest::MessageOf;

// Each test starts from the same three rows in this order: ann|31, bob|42 and cid|53. Record
// numbers count from 1, so bob is record 2 and an append becomes record 4, as the positional cases
// below assume.
class RecordActionTest : public ::testing::Test {
 protected:
  // The library is initialised before the table is opened, and TearDown undoes these steps in
  // reverse order.
  void SetUp() override {
    XqInitialize();
    m_table.OpenWith(m_tmp.Path("t.tst"), {"ann|31", "bob|42", "cid|53"});
  }
  // The table is closed before m_pTable frees it, which leaves m_table dangling until the fixture
  // ends. XqShutdown comes last, so the library outlives the table.
  void TearDown() override {
    m_table.Close();
    m_pTable.reset();
    XqShutdown();
  }
  // Builds an unsaved record of the table's own record type, owned by the caller. The age becomes
  // text, so Row("dan", 64) holds the fields "dan" and "64".
  std::unique_ptr<XqFileRecord> Row(const std::string& sName, int age) {
    std::unique_ptr<XqFileRecord> p(m_table.GetNewRecord());
    static_cast<TestRecord&>(*p).SetValues({sName, std::to_string(age)});
    return p;
  }
  // Gives an action's serialised form as a string so that forms can be compared byte for byte.
  std::string Bytes(const XqRecordAction& action) {
    XqBlob blob;
    action.Write(blob);
    return std::string(blob.GetData(), blob.GetSize());
  }
  // The blob is rewound before Read; without the Seek, reading would begin past the bytes just
  // written. Read chooses the action class from the leading type byte and binds it to m_table.
  std::unique_ptr<XqRecordAction> RoundTrip(const XqRecordAction& action) {
    XqBlob blob;
    action.Write(blob);
    blob.Seek(0, 0);
    return std::unique_ptr<XqRecordAction>(XqRecordAction::Read(m_table, blob));
  }

  // Declared first, so it is destroyed last and the directory outlives the table's files.
  xqtest::TempDir m_tmp{"velmora_action_"};
  // m_pTable must stay declared before m_table, because members are initialised in declaration
  // order and the reference binds to the object this pointer owns.
  std::unique_ptr<KeyedTestFile> m_pTable = std::make_unique<KeyedTestFile>();
  KeyedTestFile& m_table = *m_pTable;
};

// For each of nine action kinds, three things must agree: the first written byte is the type code,
// reading back gives the same type and the same bytes, and a clone writes those bytes too.
TEST_F(RecordActionTest, EveryActionReadsBackAsWritten) {
  auto r = Row("dan", 64);
  auto s = Row("eve", 75);
  std::vector<std::unique_ptr<XqRecordAction>> actions;
  actions.emplace_back(new XqAddAction(*r));
  actions.emplace_back(new XqAppendAction(*r));
  actions.emplace_back(new XqDeleteAction(7));
  actions.emplace_back(new XqInsertAction(2, *r));
  actions.emplace_back(new XqModifyAction(3, *r));
  actions.emplace_back(new XqNullAction());
  actions.emplace_back(new XqRemoveAction(*r));
  actions.emplace_back(new XqUpdateAction(*r));
  actions.emplace_back(new XqReplaceAction(*r, *s));
  for (const auto& p : actions) {
    const std::string sBytes = Bytes(*p);
    ASSERT_FALSE(sBytes.empty());
    // The type code always leads the form, and Read dispatches on it.
    EXPECT_EQ(sBytes[0], p->GetType());
    auto back = RoundTrip(*p);
    EXPECT_EQ(back->GetType(), p->GetType());
    EXPECT_EQ(Bytes(*back), sBytes) << p->GetType();
    std::unique_ptr<XqRecordAction> clone(p->Clone());
    EXPECT_EQ(Bytes(*clone), sBytes);
  }
  // A null action is its type byte alone, which is zero, with no data after it.
  EXPECT_EQ(Bytes(XqNullAction()), std::string(1, '\0'));
  // A delete is 'D' followed by the record number 7 in four bytes, lowest byte first.
  EXPECT_EQ(Bytes(XqDeleteAction(7)), std::string("D\x07\x00\x00\x00", 5));
}

TEST_F(RecordActionTest, AStoredAppendIsTheStoredAppendAction) {
  // A logged transaction stores an append from the record itself: the bytes
  // are those of the append action's list element, blank fields included.
  for (auto& p : {Row("dan", 64), Row("", 75), Row("eve", 0), Row("", 0)}) {
    XqBlob fromAction;
    XqBlob fromRecord;
    XqRecordActionListWrapper::WriteStored(fromAction, XqAppendAction(*p));
    XqRecordActionListWrapper::WriteStoredAppend(fromRecord, *p);
    EXPECT_EQ(std::string(fromRecord.GetData(), fromRecord.GetSize()),
              std::string(fromAction.GetData(), fromAction.GetSize()));
  }
}

// An unknown code is reported both as a character and as its char value. 0xC8 shows as -56 because
// char is signed here.
TEST_F(RecordActionTest, RegistryRefusesUnknownAndRepeatedCodes) {
  for (const auto& [cCode, sMessage] : std::vector<std::pair<char, std::string>>{
           {'0', "Cannot use file action of type '0' (48)"}, {static_cast<char>(0xC8), "Cannot use file action of type '\xC8' (-56)"}}) {
    XqBlob blob(&cCode, 1);
    EXPECT_EQ(MessageOf([&] { XqRecordAction::Read(m_table, blob); }), sMessage);
  }
  // A second reader for a code that is already registered is refused.
  EXPECT_EQ(MessageOf([] { XqRecordAction::RegisterAction('A', &XqNullAction::ReadData); }),
            "File action for type 'A' (65) already exists");
  auto r = Row("x", 1);
  // The refused registration changed nothing: 'A' still reads back as an add action.
  EXPECT_EQ(RoundTrip(XqAddAction(*r))->GetType(), 'A');  // the first reader stays
}

TEST_F(RecordActionTest, DescriptionsAndApplicability) {
  auto r = Row("dan", 64);
  XqString s;
  XqDeleteAction(7).Describe(s);
  EXPECT_STREQ(s.GetCString(), "delete the record at 7");
  XqString m;
  XqModifyAction(7, *r).Describe(m);
  EXPECT_EQ(std::string(m.GetCString()).rfind("modify the record at 7 to be (", 0), 0u) << m.GetCString();
  XqString n;
  EXPECT_STREQ(XqNullAction().Describe(n).GetCString(), "do nothing");

  // This test file is never opened and has no primary keys. The add and replace actions do not
  // apply to it, while the append and delete actions do.
  auto pPlain = std::make_unique<KeyedTestFile>();  // no primary keys
  KeyedTestFile& plain = *pPlain;
  EXPECT_TRUE(XqAddAction(*r).IsApplicableTo(m_table));
  EXPECT_FALSE(XqAddAction(*r).IsApplicableTo(plain));
  EXPECT_FALSE(XqReplaceAction(*r, *r).IsApplicableTo(plain));
  EXPECT_TRUE(XqAppendAction(*r).IsApplicableTo(plain));
  EXPECT_TRUE(XqDeleteAction(1).IsApplicableTo(plain));
}

// Each commit must change the table, and committing the inverse it returns must put the table
// back. Because each round restores the table, every action starts from ann/bob/cid.
TEST_F(RecordActionTest, InversesUndoEveryCommit) {
  const std::vector<std::string> original = m_table.Keys();
  auto dan = Row("dan", 64);
  auto bob2 = Row("bob", 99);
  auto eve = Row("eve", 75);
  std::vector<std::unique_ptr<XqRecordAction>> actions;
  actions.emplace_back(new XqAppendAction(*dan));
  actions.emplace_back(new XqInsertAction(1, *dan));
  actions.emplace_back(new XqDeleteAction(2));
  actions.emplace_back(new XqModifyAction(2, *dan));
  actions.emplace_back(new XqAddAction(*dan));
  // Only the key matters here: the age of 0 is not bob's stored 42, yet bob is still found and
  // removed.
  actions.emplace_back(new XqRemoveAction(*Row("bob", 0)));
  actions.emplace_back(new XqUpdateAction(*bob2));
  actions.emplace_back(new XqReplaceAction(*Row("cid", 0), *eve));
  // Keyed edits add at the end of this unordered table, so they are compared
  // as sets; the positional ones in order.
  const auto sorted = [](std::vector<std::vector<std::string>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (const auto& p : actions) {
    const auto before = m_table.Records();
    // Commit returns the inverse action, which the caller owns.
    std::unique_ptr<XqRecordAction> pInverse(p->Commit(m_table));
    // An action that left the table unchanged would make the undo check below prove nothing.
    EXPECT_NE(m_table.Records(), before) << p->GetType();
    std::unique_ptr<XqRecordAction> pBack(pInverse->Commit(m_table));
    // Deleting record 2 of ann/bob/cid and undoing gives ann/bob/cid back,
    // not a copy of the neighbour that the upkeep moved to; replacing by a
    // key and undoing gives the full old record back.
    if (std::string("PIDM").find(p->GetType()) != std::string::npos)
      EXPECT_EQ(m_table.Records(), before) << p->GetType();
    else
      EXPECT_EQ(sorted(m_table.Records()), sorted(before)) << p->GetType();
  }
  // After all eight rounds the same three rows remain.
  EXPECT_EQ(sorted(m_table.Records()), sorted({{"ann", "31"}, {"bob", "42"}, {"cid", "53"}}));
  (void)original;
}

// Removing by key fills the action's record from the table. After the commit it holds age "42",
// not the 0 it was given, and undoing appends bob|42 at the end.
TEST_F(RecordActionTest, RemoveHoldsTheFullRecordAfterCommit) {
  XqRemoveAction remove(*Row("bob", 0));
  std::unique_ptr<XqRecordAction> pInverse(remove.Commit(m_table));
  EXPECT_EQ(static_cast<const TestRecord&>(remove.GetRecord()).Value(1), "42");
  std::unique_ptr<XqRecordAction>(pInverse->Commit(m_table));
  EXPECT_EQ(m_table.Records().back(), (std::vector<std::string>{"bob", "42"}));
}

// GenerateInverse reads the table's current state without committing. Deleting record 2 yields an
// insert carrying bob, and updating cid yields an update carrying cid's stored age of 53.
TEST_F(RecordActionTest, GeneratedInverses) {
  auto dan = Row("dan", 64);
  EXPECT_EQ(std::unique_ptr<XqRecordAction>(XqAppendAction(*dan).GenerateInverse(m_table))->GetType(), 'R');
  std::unique_ptr<XqRecordAction> pInsert(XqDeleteAction(2).GenerateInverse(m_table));
  ASSERT_EQ(pInsert->GetType(), 'I');
  EXPECT_EQ(static_cast<const TestRecord&>(static_cast<XqInsertAction&>(*pInsert).GetRecord()).Value(0), "bob");
  // A modify by position keeps no old value, so no inverse can be generated for it.
  EXPECT_EQ(MessageOf([&] { XqModifyAction(1, *dan).GenerateInverse(m_table); }),
            "Cannot perform delayed rollbacks on modifications; do not know the original value");
  std::unique_ptr<XqRecordAction> pUpdate(XqUpdateAction(*Row("cid", 1)).GenerateInverse(m_table));
  EXPECT_EQ(static_cast<const TestRecord&>(static_cast<XqUpdateAction&>(*pUpdate).GetRecord()).Value(1), "53");
}

// The armed index-add step fails after the record is appended. The record step is rolled back, and
// the commit failure wraps the upkeep's message.
TEST_F(RecordActionTest, FailedUpkeepRollsTheRecordStepBack) {
  const auto before = m_table.Records();
  m_table.failUpkeep = {"add"};
  auto dan = Row("dan", 64);
  try {
    XqAppendAction(*dan).PermanentCommit(m_table);
    FAIL() << "no failure";
  } catch (XqCommitFailure& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "The appending of a record failed with message \"index add failed\"");
    EXPECT_STREQ(e.GetClassName(), "XqRecordAction");
  }
  EXPECT_EQ(m_table.Records(), before);

  // Index upkeep fails and so does the rollback: both messages are told.
  m_table.failDelete = true;
  // With deletes also refused, the rollback itself fails, and the rollback failure reports both
  // its own message and the original one.
  try {
    XqAppendAction(*dan).PermanentCommit(m_table);
    FAIL() << "no failure";
  } catch (XqRollbackFailure& e) {
    EXPECT_STREQ(e.GetErrorMessage(),
                 "AtomicAppend() rollback failed with message \"delete refused\" for an original exception of "
                 "\"index add failed\"");
  }
}

// A failed index upkeep puts the table back exactly: the record step is
// rolled back at the number it touched, not after the last record.
TEST_F(RecordActionTest, FailedUpkeepPutsEveryEditBackWhereItWas) {
  // sUpkeep names the upkeep step that is made to fail, and make builds a fresh action for each
  // case.
  struct Case {
    const char* sUpkeep;
    std::function<XqRecordAction*()> make;
    const char* sMessage;
  };
  const Case cases[] = {
      {"delete", [&] { return new XqDeleteAction(2); }, "The deletion of a record failed with message \"index delete failed\""},
      {"add", [&] { return new XqInsertAction(2, *Row("dan", 64)); },
       "The insertion of a record failed with message \"index add failed\""},
      {"delete", [&] { return new XqRemoveAction(*Row("bob", 0)); },
       "The removal of a record failed with message \"index delete failed\""},
      {"modify", [&] { return new XqUpdateAction(*Row("bob", 99)); },
       "The updating of a record failed with message \"index modify failed\""},
      {"replace", [&] { return new XqReplaceAction(*Row("bob", 0), *Row("eve", 75)); },
       "The replacement of a record failed with message \"index replace failed\""},
      {"add", [&] { return new XqAddAction(*Row("dan", 64)); }, "The addition of a record failed with message \"index add failed\""},
      {"modify", [&] { return new XqModifyAction(2, *Row("bob", 99)); },
       "The modification of a record failed with message \"index modify failed\""},
  };
  // Taken once: every case must leave the table exactly as it found it, so each case starts from
  // the same rows.
  const auto before = m_table.Records();
  for (const Case& c : cases) {
    std::unique_ptr<XqRecordAction> pAction(c.make());
    SCOPED_TRACE(pAction->GetType());
    m_table.failUpkeep = {c.sUpkeep};
    try {
      // A plain Commit rolls back on failure just as PermanentCommit does, and its inverse is
      // discarded at once.
      std::unique_ptr<XqRecordAction>(pAction->Commit(m_table));
      ADD_FAILURE() << "no failure";
    } catch (XqCommitFailure& e) {
      EXPECT_STREQ(e.GetErrorMessage(), c.sMessage);
    }
    // Disarmed before the check, so later cases and TearDown run with working upkeep.
    m_table.failUpkeep.clear();
    EXPECT_EQ(m_table.Records(), before);
  }
}

// With failUnknown set, the failure carries no message. The commit reports an unknown reason, and
// the rollback failure reports an unknown original exception.
TEST_F(RecordActionTest, UnknownFailuresOfTheUpkeepAndOfItsRollback) {
  const auto before = m_table.Records();
  auto dan = Row("dan", 64);
  m_table.failUpkeep = {"add"};
  m_table.failUnknown = true;
  EXPECT_EQ(MessageOf([&] { XqInsertAction(1, *dan).PermanentCommit(m_table); }),
            "The insertion of a record failed for an unknown reason");
  EXPECT_EQ(m_table.Records(), before);
  m_table.failDelete = true;
  try {
    XqInsertAction(1, *dan).PermanentCommit(m_table);
    FAIL() << "no failure";
  } catch (XqRollbackFailure& e) {
    EXPECT_STREQ(e.GetErrorMessage(),
                 "AtomicInsert() rollback failed with message \"delete refused\" for an unknown original exception");
  }
}

// The undo steps of a commit whose inverse could not be built.
struct Undoer : XqRecordAction {
  using XqRecordAction::UndoAdd;
  using XqRecordAction::UndoAppend;
  using XqRecordAction::UndoDelete;
  using XqRecordAction::UndoInsert;
  using XqRecordAction::UndoModify;
  using XqRecordAction::UndoRemove;
  using XqRecordAction::UndoReplace;
  using XqRecordAction::UndoUpdate;
};

// Each case commits forward, then calls the protected undo step directly with the numbers and
// records that the commit used. For example, an append to three rows made record 4, so UndoAppend
// is given 4.
TEST_F(RecordActionTest, EveryUndoPutsTheTableBack) {
  auto dan = Row("dan", 64);
  auto bob = Row("bob", 42);
  auto bob99 = Row("bob", 99);
  auto eve = Row("eve", 75);
  struct Case {
    const char* sName;
    std::function<void()> forward;
    std::function<void(XqException&)> undo;
  };
  KeyedTestFile& t = m_table;
  const Case cases[] = {
      {"UndoAdd", [&] { XqAddAction(*dan).PermanentCommit(t); }, [&](XqException& e) { Undoer::UndoAdd(t, e, *dan); }},
      {"UndoAppend", [&] { XqAppendAction(*dan).PermanentCommit(t); },
       [&](XqException& e) { Undoer::UndoAppend(t, e, 4); }},
      {"UndoDelete", [&] { XqDeleteAction(2).PermanentCommit(t); },
       [&](XqException& e) { Undoer::UndoDelete(t, e, 2, *bob); }},
      {"UndoInsert", [&] { XqInsertAction(1, *dan).PermanentCommit(t); },
       [&](XqException& e) { Undoer::UndoInsert(t, e, 1); }},
      {"UndoModify", [&] { XqModifyAction(2, *bob99).PermanentCommit(t); },
       [&](XqException& e) { Undoer::UndoModify(t, e, *bob, 2, *bob99); }},
      {"UndoRemove", [&] { XqRemoveAction(*bob).PermanentCommit(t); },
       [&](XqException& e) { Undoer::UndoRemove(t, e, 2, *bob); }},
      {"UndoUpdate", [&] { XqUpdateAction(*bob99).PermanentCommit(t); },
       [&](XqException& e) { Undoer::UndoUpdate(t, e, *bob, *bob99); }},
      {"UndoReplace", [&] { XqReplaceAction(*bob, *eve).PermanentCommit(t); },
       [&](XqException& e) { Undoer::UndoReplace(t, e, 2, 3, *bob, *eve); }},
  };
  const auto before = t.Records();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    c.forward();
    ASSERT_NE(t.Records(), before);
    // This exception carries the cause that the undo answers. A successful undo must leave its
    // message untouched.
    XqException e(nullptr, "Test", 0);
    e.SetMessage("cause");
    c.undo(e);
    EXPECT_STREQ(e.GetErrorMessage(), "cause");
    // The table must match the starting rows exactly, row order included, before the next case
    // runs.
    EXPECT_EQ(t.Records(), before);
  }
}

// A failing undo step never throws. It appends "(Could not <step>() of record|indexes : ...)" to
// the cause's message, and the index step still runs after a failed record step unless that step
// gave no record number.
TEST_F(RecordActionTest, UndoFailuresAreToldAndNeverThrown) {
  auto dan = Row("dan", 64);
  KeyedTestFile& t = m_table;
  struct Case {
    const char* sName;
    std::function<void()> arrange;
    std::function<void(XqException&)> undo;
    const char* sAppended;
  };
  const Case cases[] = {
      // The record step fails; the index step runs all the same.
      {"record", [&] { t.failDelete = true; }, [&](XqException& e) { Undoer::UndoAppend(t, e, 3); },
       "(Could not UndoAppend() of record : \"delete refused\")"},
      {"record, unknown", [&] { t.failDelete = t.deleteUnknown = true; },
       [&](XqException& e) { Undoer::UndoInsert(t, e, 3); }, "(Could not UndoInsert() of record : \"unknown error\")"},
      {"indexes", [&] { t.failUpkeep = {"delete"}; }, [&](XqException& e) { Undoer::UndoAppend(t, e, 3); },
       "(Could not UndoAppend() of indexes : \"index delete failed\")"},
      {"indexes, unknown", [&] { t.failUpkeep = {"add"}, t.failUnknown = true; },
       [&](XqException& e) { Undoer::UndoDelete(t, e, 1, *dan); },
       "(Could not UndoDelete() of indexes : \"unknown error\")"},
      // Without the record step's number the index step cannot run.
      {"skipped", [&] {}, [&](XqException& e) { Undoer::UndoAdd(t, e, *dan); },
       "(Could not UndoAdd() of record : \"Keys not found in file\")(Could not UndoAdd() of indexes : \"skipped: the "
       "record step gave no record number\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    // The table is reopened with the three rows before each case, because a failed undo may leave
    // it partly changed.
    t.OpenWith(m_tmp.Path("t.tst"), {"ann|31", "bob|42", "cid|53"});
    c.arrange();
    XqException e(nullptr, "Test", 0);
    e.SetMessage("cause");
    // Undo failures are reported only through the message, never by throwing.
    EXPECT_NO_THROW(c.undo(e));
    EXPECT_EQ(std::string(e.GetErrorMessage()), std::string("cause") + c.sAppended);
    // Every failure flag is reset so that the next case starts with a table that works.
    t.failDelete = t.failUnknown = t.deleteUnknown = false;
    t.failUpkeep.clear();
  }
}

}  // namespace
