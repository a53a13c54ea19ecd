// What the transaction library gives the data files at start-up: the record
// action readers by type code and the hooks that make and release a table's
// transaction log. Transactions themselves are refused until the transaction
// classes are in this library.
#include "xqinit.h"
#include "xqrecordaction.h"
#include "xqtransactionlog.h"

namespace {

[[noreturn]] void NotYet() {
  XqGenerateNotImplementedError("Transactions are not available in this library yet", "XqFile");
}
XqTransaction* NewOld(XqFile&) { NotYet(); }
XqTransactionNew* NewNew(XqFile&, uint32_t, const char*) { NotYet(); }
XqTransactionKind KindOf(const XqTransaction*) { return XqTransactionKind::kOther; }
void DeleteTransaction(XqTransaction*) {}
void AddAppend(XqTransaction&, XqFile&, const XqFileRecord&) { NotYet(); }
void AddModify(XqTransaction&, XqFile&, int32_t, const XqFileRecord&) { NotYet(); }

bool Install() {
  size_t count = 0;
  const XqRecordActionReaderEntry* pTable = XqRecordAction::GetReaderTable(count);
  XqSetRecordActionReaders(pTable, count);
  XqTransactionHooks hooks{};
  hooks.pNewTransactionOld = &NewOld;
  hooks.pNewTransactionNew = &NewNew;
  hooks.pGetKind = &KindOf;
  hooks.pDeleteTransaction = &DeleteTransaction;
  hooks.pAddAppendAction = &AddAppend;
  hooks.pAddModifyAction = &AddModify;
  XqSetTransactionHooks(&hooks);
  XqInstallTransactionLogHooks();
  return true;
}

}  // namespace

// Named in the library's link options so that the linker keeps this unit.
extern "C" const bool velmora_transactions_anchor = Install();
