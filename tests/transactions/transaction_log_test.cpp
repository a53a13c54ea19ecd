// Transaction status records and the transaction log: byte forms, the state
// machine, ordering by identifier with an injected clock, failures, and two
// processes sharing one log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>
#include <set>
#include <string>
#include <vector>

#include "csvfile.h"
#include "port/xqport.h"
#include "keyed_test_file.h"
#include "xqblob.h"
#include "xqinit.h"
#include "xqtestsupport.h"
#include "xqtransactionlog.h"

namespace {

using xqtest::MessageOf;

XqTimestamp At(const char* sDigits) {
  XqTimestamp t;
  t.SetDigits(0, sDigits, 17);
  return t;
}

// ---- Status records ----------------------------------------------------------------------

TEST(TransactionStatusTest, SerialisedFormAndRoundTrip) {
  // A status record written with no text serialises to exactly 24 bytes; the checks pin its
  // leading three bytes, the zero change time and the trailing five bytes.
  XqFileTransactionStatus s(7, nullptr, At("20261214101112123"));
  XqBlob blob;
  s.Write(blob);
  ASSERT_EQ(blob.GetSize(), 24u);
  const std::string bytes(blob.GetData(), blob.GetSize());
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x1c\x02K", 3));
  EXPECT_EQ(bytes.substr(11, 8), std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8));  // the zero change time
  EXPECT_EQ(bytes.substr(19, 5), std::string("\x07\x00\x00\x00\x00", 5));

  // A record moved through Committing and Stabilize must come back from its bytes with status 'C',
  // both times and its text, even when read into a record constructed with other values.
  XqFileTransactionStatus t(0, "a note", At("20200101000000000"));
  t.Committing();
  t.Stabilize(At("20261214101112999"));
  XqBlob round;
  t.Write(round);
  // Rewinds the blob so Read starts at the first written byte, not at the end where Write left the
  // position.
  round.Seek(0, 0);
  XqFileTransactionStatus back(1, nullptr, XqTimestamp());
  back.Read(round);
  EXPECT_EQ(back.GetStatus(), 'C');
  EXPECT_STREQ(back.GetCreationTime().GetCString(), "20200101000000000");
  EXPECT_STREQ(back.GetChangeTime().GetCString(), "20261214101112999");
  EXPECT_STREQ(back.GetText(), "a note");
}

TEST(TransactionStatusTest, DamagedRecordsAreRefused) {
  XqFileTransactionStatus s(0, nullptr, At("20261214101112123"));
  XqBlob blob;
  s.Write(blob);
  std::string bytes(blob.GetData(), blob.GetSize());
  // Each case overwrites one byte of a valid record, either the first or the status byte at offset
  // 2, and expects the exact message; a NUL status is reported as '?' with code 0.
  for (const auto& [iAt, c, sMessage] : std::vector<std::tuple<int, char, std::string>>{
           {0, '\x1d', "Unknown version"},
           {2, 'X', "Status character 'X' (88) is not recognized"},
           {2, '\0', "Status character '?' (0) is not recognized"}}) {
    std::string damaged = bytes;
    damaged[static_cast<size_t>(iAt)] = c;
    XqBlob in(damaged.data(), static_cast<uint32_t>(damaged.size()));
    XqFileTransactionStatus r(0, nullptr, XqTimestamp());
    EXPECT_EQ(MessageOf([&] { r.Read(in); }), sMessage);
    // A refused read leaves the target at its initial status 'K', so nothing from the damaged
    // bytes is taken over.
    EXPECT_EQ(r.GetStatus(), 'K');
  }
}

TEST(TransactionStatusTest, Transitions) {
  const XqTimestamp when = At("20261214101112123");
  XqFileTransactionStatus s(0, nullptr, XqTimestamp());
  // Building may only be entered once; the second call is refused, with the current state named in
  // the message.
  s.Building();
  EXPECT_EQ(MessageOf([&] { s.Building(); }), "Cannot begin building when in \"Building\" state");
  // Committing directly from Building is allowed and yields '?', which Stabilize then turns into
  // 'C' and stamps with the given change time.
  s.Committing();  // straight from Building
  EXPECT_EQ(s.GetStatus(), '?');
  s.Stabilize(when);
  EXPECT_EQ(s.GetStatus(), 'C');
  EXPECT_STREQ(s.GetChangeTime().GetCString(), when.GetCString());
  // A committed record can be rolled back once; a second rollback throws, while the same call with
  // true as second argument returns quietly.
  s.Rolledback(when, false);
  EXPECT_EQ(MessageOf([&] { s.Rolledback(when, false); }), "Cannot rollback a transaction which is \"Rolled Back\"");
  s.Rolledback(At("20300101000000000"), true);  // quietly unchanged
  EXPECT_STREQ(s.GetChangeTime().GetCString(), when.GetCString());

  // A fresh record in the "Ready" state can neither start failing nor be stabilized.
  XqFileTransactionStatus r(0, nullptr, XqTimestamp());
  EXPECT_EQ(MessageOf([&] { r.Failing(when); }), "Cannot begin failing when in \"Ready\" state");
  EXPECT_EQ(MessageOf([&] { r.Stabilize(when); }), "Unable to examine transaction in state \"Ready\"");
}

// ---- The log ---------------------------------------------------------------------------------

// A clock the test sets; every reading is the time it was set to.
XqTimestamp g_now;
// Installed as the log's clock in SetUp, so each new identifier derives from g_now; TearDown
// restores the default with SetClock(nullptr).
XqTimestamp TestClock() { return g_now; }

class TransactionLogTest : public ::testing::Test {
 protected:
  // The fixed clock is installed before the table opens; the log lives beside the table as t.xlg
  // and already exists after OpenWith, as ByteExactFiles reads it before any call.
  void SetUp() override {
    XqInitialize();
    XqFileTransactionLog::SetClock(&TestClock);
    g_now = At("20261214120000000");
    m_pTable->OpenWith(m_tmp.Path("t.tst"), {"ann|1"});
  }
  void TearDown() override {
    // Teardown runs in reverse of SetUp: the table first, then the clock, then the library.
    m_pTable->Close();
    m_pTable.reset();
    XqFileTransactionLog::SetClock(nullptr);
    XqShutdown();
  }
  XqFileTransactionLog& Log() { return *m_pTable->GetTransactionLog(); }
  std::string LogBytes() { return xqtest::ReadFile(m_tmp.Path("t.xlg")); }
  // Identifiers in list order.
  std::vector<std::string> Order() {
    std::vector<std::string> ids;
    // begin() yields a handle used through a pointer: ++*it advances and AtEnd() stops, and each
    // entry's creation time serves as its identifier.
    for (auto it = Log().GetTransactions().begin(); !it->AtEnd(); ++*it) ids.push_back((**it).GetCreationTime().GetCString());
    return ids;
  }

  xqtest::TempDir m_tmp{"velmora_log_"};
  std::unique_ptr<velmora_test::KeyedTestFile> m_pTable = std::make_unique<velmora_test::KeyedTestFile>();
};

TEST_F(TransactionLogTest, ByteExactFiles) {
  // A freshly opened log holds only its 10-byte header and 22 zero bytes, 32 bytes in all.
  EXPECT_EQ(LogBytes(), std::string("ListFile\x1c\x02", 10) + std::string(22, '\0'));
  const XqTimestamp id = Log().CreateTransaction(0, nullptr);
  EXPECT_STREQ(id.GetCString(), "20261214120000000");
  const std::string bytes = LogBytes();
  ASSERT_EQ(bytes.size(), 96u);
  // Reads an 8-byte little-endian word: bytes at+7 down to at are shifted in, so the byte at the
  // lowest offset ends up least significant.
  auto word = [&](size_t at) {
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return u;
  };
  // After one transaction the file has grown from 32 to 96 bytes; offset 24 is the head word that
  // AWalkThatMeetsAHeldWordIsRefusedAfterTheWait locks, and the bytes at 64 end with the same
  // three bytes that begin a status record.
  EXPECT_EQ(word(24), 32u);
  EXPECT_EQ(word(32), 48u);
  EXPECT_EQ(word(40), 0u);
  EXPECT_EQ(word(48), 64u);
  EXPECT_EQ(word(56), 0u);
  EXPECT_EQ(bytes.substr(64, 7), std::string("\x20\x00\x00\x00\x1c\x02K", 7));
}

TEST_F(TransactionLogTest, IdentifiersAreUniqueAndDescending) {
  const XqTimestamp a = Log().CreateTransaction(1, "first");
  // On the same clock reading the log does not repeat an identifier but takes the next
  // millisecond, so b and c are a plus 1 and a plus 2.
  const XqTimestamp b = Log().CreateTransaction(2, "second");  // same millisecond
  const XqTimestamp c = Log().CreateTransaction(3, "third");
  EXPECT_STREQ(b.GetCString(), "20261214120000001");
  EXPECT_STREQ(c.GetCString(), "20261214120000002");
  // With the clock behind the newest identifier, d still sorts below a; the list runs in
  // descending identifier order, so e, the latest, comes first and d last.
  g_now = At("20261214115959999");  // the clock runs backwards
  const XqTimestamp d = Log().CreateTransaction(4, nullptr);
  g_now = At("20261214130000000");
  const XqTimestamp e = Log().CreateTransaction(5, nullptr);
  EXPECT_EQ(Order(), (std::vector<std::string>{e.GetCString(), c.GetCString(), b.GetCString(), a.GetCString(),
                                                d.GetCString()}));
  // Every new transaction starts in 'K', and its text is kept.
  for (const XqTimestamp* p : {&a, &b, &c, &d, &e}) EXPECT_EQ(Log().GetStatus(*p).GetStatus(), 'K');
  EXPECT_STREQ(Log().GetStatus(b).GetText(), "second");
}

TEST_F(TransactionLogTest, OperationsMoveTheStateAndRefuseWhatItForbids) {
  const XqTimestamp id = Log().CreateTransaction(0, nullptr);
  {
    // While the inserter lives the status is '.'; dropping it does not leave Building, so a second
    // BeginInsertion is refused until Stabilize returns the record to 'K'.
    auto pInserter = Log().BeginInsertion(id);
    EXPECT_EQ(Log().GetStatus(id).GetStatus(), '.');
  }
  EXPECT_EQ(MessageOf([&] { Log().BeginInsertion(id); }), "Cannot begin building when in \"Building\" state");
  Log().Stabilize(id);
  EXPECT_EQ(Log().GetStatus(id).GetStatus(), 'K');

  // Operations on an unknown identifier throw "Transaction not found" and must leave the log file
  // byte for byte unchanged.
  const std::string sBefore = LogBytes();
  for (auto op : {std::function<void()>([&] { Log().Rollback(At("20000101000000000")); }),
                  std::function<void()>([&] { Log().Stabilize(At("20000101000000000")); }),
                  std::function<void()>([&] { Log().BeginInsertion(At("20000101000000000")); })})
    EXPECT_EQ(MessageOf(op), "Transaction not found");
  EXPECT_EQ(LogBytes(), sBefore);

  // A transaction already committing is refused and marked failed.
  Log().BeginCommission(id).reset();
  // Beginning a commission and releasing the committer at once leaves the record in '?'.
  EXPECT_EQ(Log().GetStatus(id).GetStatus(), '?');
  // Advances the clock so the failure's change time differs from the creation time.
  g_now = At("20261214120500000");
  // A second BeginCommission on a '?' record both throws and marks it 'F', stamping the current
  // clock reading.
  EXPECT_EQ(MessageOf([&] { Log().BeginCommission(id); }), "Cannot begin committing when in \"Committing\" state");
  EXPECT_EQ(Log().GetStatus(id).GetStatus(), 'F');
  EXPECT_STREQ(Log().GetStatus(id).GetChangeTime().GetCString(), "20261214120500000");
  Log().UncommittedRollback(id);  // F allows no rollback: quietly unchanged
  EXPECT_EQ(Log().GetStatus(id).GetStatus(), 'F');
  EXPECT_EQ(MessageOf([&] { Log().Rollback(id); }), "Cannot rollback a transaction which is \"Failed\"");

  // A record still in 'K', by contrast, is moved to 'R' by UncommittedRollback.
  const XqTimestamp other = Log().CreateTransaction(0, nullptr);
  Log().UncommittedRollback(other);
  EXPECT_EQ(Log().GetStatus(other).GetStatus(), 'R');
}

TEST_F(TransactionLogTest, InsertedActionsReadBack) {
  const XqTimestamp id = Log().CreateTransaction(0, nullptr);
  std::unique_ptr<XqFileRecord> pRecord(m_pTable->GetNewRecord());
  static_cast<velmora_test::TestRecord&>(*pRecord).SetValues({"bob", "2"});
  // Each pass opens a fresh inserter and ends with Stabilize; without it the next BeginInsertion
  // would be refused, the record still being in Building.
  for (int i = 0; i < 3; ++i) {
    auto pInserter = Log().BeginInsertion(id);
    if (i == 1)
      pInserter->Add(*std::make_unique<XqDeleteAction>(1));
    else
      pInserter->Add(*std::make_unique<XqAppendAction>(*pRecord));
    pInserter.reset();
    Log().Stabilize(id);
  }
  auto pWalk = Log().GetTransactions().begin();
  // Positions the walk on the transaction; the action list is built from its value block, read
  // through the table's record wrapper, before the walk is ended.
  Log().FindTransaction(id, *pWalk);
  XqActionList actions(&Log().GetFile(), pWalk->GetValueBlock(), XqRecordActionListWrapper(*m_pTable));
  pWalk->End();
  std::string types;
  // Appends report 'P' and deletes 'D', so the three passes give "PDP" in insertion order.
  for (auto it = actions.begin(); !it->AtEnd(); ++*it) types += (**it).GetAction().GetType();
  EXPECT_EQ(types, "PDP");
}

TEST_F(TransactionLogTest, DataFilesOpenedForWritingHaveALog) {
  const std::string sPath = m_tmp.Path("c.csv");
  xqtest::WriteFile(sPath, "a,b\n1,2\n");
  CSVFile file;
  // Opened with mode 3 the CSV file gets its log as c.xlg beside it; reopened with mode 1,
  // GetTransactionLog throws the read-only message.
  file.GuessOpen(sPath.c_str(), 3, true);
  EXPECT_NO_THROW(file.GetTransactionLog());
  EXPECT_TRUE(std::filesystem::exists(m_tmp.Path("c.xlg")));
  file.GuessOpen(sPath.c_str(), 1, true);
  EXPECT_EQ(MessageOf([&] { file.GetTransactionLog(); }),
            "No transaction log available; file is either not open or read-only.");
}

TEST_F(TransactionLogTest, TwoProcessesShareOneLog) {
  // Removes the fixed clock so both processes take identifiers from real time.
  XqFileTransactionLog::SetClock(nullptr);  // real time in both processes
  constexpr int kEach = 40;
  // Flushes stdio before fork so buffered output is not written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    int code = 0;
    try {
      // Its own open of the log: a forked descriptor would share the parent's locks.
      XqFileTransactionLog log(*m_pTable);
      for (int i = 0; i < kEach; ++i) log.CreateTransaction(static_cast<uint32_t>(1000 + i), "child");
    } catch (...) {
      code = 1;
    }
    // _exit ends the child without destructors, atexit handlers or gtest teardown, reporting only
    // through the exit code.
    _exit(code);
  }
  std::vector<XqTimestamp> mine;
  for (int i = 0; i < kEach; ++i) mine.push_back(Log().CreateTransaction(static_cast<uint32_t>(i), "parent"));
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Both writers' 40 entries must all be present, all distinct and in descending order, so no
  // creation was lost or duplicated under concurrent use.
  const std::vector<std::string> ids = Order();
  EXPECT_EQ(ids.size(), 2u * kEach);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
  // Each identifier the parent received still maps to a record carrying the parent's text.
  for (const XqTimestamp& id : mine) EXPECT_STREQ(Log().GetStatus(id).GetText(), "parent");
}

// A walk that meets a word another holder keeps locked waits as long as the
// library waits for any lock, then refuses, naming the log; the log works
// again once the holder lets go.
TEST_F(TransactionLogTest, AWalkThatMeetsAHeldWordIsRefusedAfterTheWait) {
  const XqTimestamp id = Log().CreateTransaction(1, nullptr);
  // Keeps the previous wait for restoring afterwards; a short wait keeps the three refused calls
  // quick.
  const int iPrevious = XqLockWait::GetTimeout();
  XqLockWait::SetTimeout(50);
  // Another open of the log (its own open file description) holds the head word.
  const int iOther = xqport::OpenFile(m_tmp.Path("t.xlg").c_str(), xqport::kOpenRead | xqport::kOpenWrite, false);
  ASSERT_GE(iOther, 0);
  // Locks the 8 bytes at offset 24 through a descriptor separate from the table's own.
  ASSERT_TRUE(xqport::LockRange(iOther, true, 24, 8));
  for (const auto& [sName, call] :
       std::vector<std::pair<const char*, std::function<void()>>>{
           {"CreateTransaction", [&] { Log().CreateTransaction(2, nullptr); }},
           {"GetStatus", [&] { Log().GetStatus(id); }},
           {"Stabilize", [&] { Log().Stabilize(id); }}}) {
    SCOPED_TRACE(sName);
    const std::string sMessage = MessageOf(call);
    EXPECT_NE(sMessage.find("is held by another process"), std::string::npos) << sMessage;
    EXPECT_NE(sMessage.find("t.xlg"), std::string::npos) << sMessage;
  }
  // Closing the other descriptor drops its lock, after which the log answers again; a single list
  // entry shows the refused CreateTransaction added nothing.
  xqport::CloseFile(iOther);
  XqLockWait::SetTimeout(iPrevious);
  EXPECT_EQ(Log().GetStatus(id).GetStatus(), 'K');
  EXPECT_EQ(Order().size(), 1u);
}

}  // namespace
