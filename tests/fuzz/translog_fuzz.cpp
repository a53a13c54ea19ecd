// The transaction log: a .xlg file of any content (after a 16-bit length)
// beside a comma-separated table opened for writing. Every transaction's
// status and every logged action are read. Then a new transaction logs
// actions and moves through the states the rest of the input picks; its
// status, read again after the table and its log are opened afresh, is the
// one it last had, and its actions are those logged.
#include <filesystem>
#include <memory>
#include <string>

#include "csvfile.h"
#include "driver_fuzz.h"
#include "xqrecordaction.h"
#include "xqtransactionlog.h"

namespace {

// The statuses and action types of the log; false when it is damaged.
bool ReadLog(XqFile& table, XqFileTransactionLog& log) {
  try {
    int iWalked = 0;
    for (auto it = log.GetTransactions().begin(); !it->AtEnd() && iWalked < 64; ++*it, ++iWalked) {
      const XqFileTransactionStatus& status = **it;
      (void)status.GetStatusString();
      XqActionList actions(&log.GetFile(), it->GetValueBlock(), XqRecordActionListWrapper(table));
      int iActions = 0;
      for (auto a = actions.begin(); !a->AtEnd() && iActions < 64; ++*a, ++iActions) (void)(**a).GetAction().GetType();
    }
  } catch (XqException&) {
    return false;
  }
  return true;
}

std::string ActionTypes(XqFile& table, XqFileTransactionLog& log, const XqTimestamp& id) {
  auto pWalk = log.GetTransactions().begin();
  log.FindTransaction(id, *pWalk);
  FUZZ_CHECK(!pWalk->AtEnd(), "transaction %s is not found", id.GetCString());
  XqActionList actions(&log.GetFile(), pWalk->GetValueBlock(), XqRecordActionListWrapper(table));
  pWalk->End();
  std::string s;
  for (auto a = actions.begin(); !a->AtEnd(); ++*a) s += (**a).GetAction().GetType();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  static const std::string sTable = fuzz::PathOf("t.csv");
  static const std::string sLog = fuzz::PathOf("t.xlg");
  const uint8_t* p = pData;
  const uint8_t* const pEnd = pData + uSize;
  const std::string sFile = fuzz::TakePart(p, pEnd);
  const std::string sRows = "name,age\r\nann,1\r\nbob,2\r\n";
  fuzz::WriteFile(sTable, sRows.data(), sRows.size());
  fuzz::WriteFile(sLog, sFile.data(), sFile.size());

  XqTimestamp id;
  char cStatus = 0;
  std::string sActions;
  {
    CSVFile table;
    try {
      table.GuessOpen(sTable.c_str(), 3, true);
    } catch (XqException&) {
      return 0;  // opening for writing opens the log, which may be refused
    }
    XqFileTransactionLog* pLog = nullptr;
    try {
      pLog = table.GetTransactionLog();
    } catch (XqException&) {
      return 0;
    }
    if (pLog == nullptr || !ReadLog(table, *pLog)) return 0;
    XqFileTransactionLog& log = *pLog;
    try {
      id = log.CreateTransaction(7, "fuzz");
    } catch (XqException&) {
      return 0;  // damage beyond the transactions read (its free list)
    }
    std::unique_ptr<XqFileRecord> record(table.GetNewRecord());
    record->PutAlpha(0, "cy");
    record->PutAlpha(1, "3");
    for (int iStep = 0; p < pEnd && iStep < 12; ++iStep) {
      const uint8_t ucOp = *p++;
      try {
        switch (ucOp % 7) {
          case 0:
          case 1: {
            auto pInserter = log.BeginInsertion(id);
            const char cType = ucOp % 2 ? 'D' : 'P';
            if (cType == 'D')
              pInserter->Add(*std::make_unique<XqDeleteAction>(1 + ucOp / 8 % 3));
            else
              pInserter->Add(*std::make_unique<XqAppendAction>(*record));
            pInserter.reset();
            sActions += cType;
            log.Stabilize(id);
            break;
          }
          case 2:
            log.Rollback(id);
            break;
          case 3:
            log.UncommittedRollback(id);
            break;
          case 4:
            log.BeginCommission(id).reset();
            break;
          case 5:
            log.MarkFailed(id);
            break;
          case 6:
            log.Stabilize(id);
            break;
        }
      } catch (XqException&) {
        // A move the state forbids, or an insertion refused before it began.
      }
      cStatus = log.GetStatus(id).GetStatus();
      FUZZ_CHECK(ActionTypes(table, log, id) == sActions, "the actions logged are %s, not %s",
                 ActionTypes(table, log, id).c_str(), sActions.c_str());
    }
    cStatus = log.GetStatus(id).GetStatus();
  }
  CSVFile again;
  again.GuessOpen(sTable.c_str(), 3, true);
  XqFileTransactionLog* pLog = nullptr;
  try {
    pLog = again.GetTransactionLog();
    const char cNow = pLog->GetStatus(id).GetStatus();
    FUZZ_CHECK(cNow == cStatus, "transaction %s reopens as '%c', it was '%c'", id.GetCString(), cNow, cStatus);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "the log does not open again: %s", e.GetErrorMessage());
  }
  FUZZ_CHECK(ActionTypes(again, *pLog, id) == sActions, "the actions reopen as %s, not %s",
             ActionTypes(again, *pLog, id).c_str(), sActions.c_str());
  return 0;
}
