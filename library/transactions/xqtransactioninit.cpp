// What the transaction library gives the data files at start-up: the record
// action readers by type code, the hooks that make and end transactions, and
// the hooks that make and release a table's transaction log.
#include "xqinit.h"
#include "xqrecordaction.h"
#include "xqtransaction.h"

namespace {

bool Install() {
  size_t count = 0;
  const XqRecordActionReaderEntry* pTable = XqRecordAction::GetReaderTable(count);
  XqSetRecordActionReaders(pTable, count);
  XqInstallTransactionHooks();
  XqGlobalTransactionListener();  // built before the program entry
  return true;
}

}  // namespace

// Named in the library's link options so that the linker keeps this unit.
extern "C" const bool velmora_transactions_anchor = Install();
