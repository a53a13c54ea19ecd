// Record actions: the atomic steps with their rollbacks, the undo steps, the
// nine action classes, their serialised form and the registry of readers.
#include "xqrecordaction.h"

#include <cstdarg>
#include <string>
#include <typeinfo>

#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqstream.h"
#include "xqstring.h"

namespace {

// Class name passed to the failure helpers and to XQ_CATCH by every shared step in the base class,
// so failures in those steps name the base rather than the derived action.
constexpr const char* kBase = "XqRecordAction";

// Made, not thrown, so that the caller ends its argument list first.
template <class E>
E WithCallpath(const char* sFormat, const char* sClassName, const char* sCallpath, va_list args) {
  // The level comes from the exception type itself, so each failure kind carries its own level
  // without callers passing one.
  E e(args, sFormat, sClassName, E::kLevel);
  // A null callpath becomes an empty string, so callers may pass nullptr or "" alike.
  e.SetCallpath(sCallpath != nullptr ? sCallpath : "");
  return e;
}

// One atomic step: the record step, then the index step; when the index step
// fails the record step is rolled back. Failures become XqCommitFailure, or
// XqRollbackFailure when the rollback fails too.
template <class Result, class Step, class Index, class Rollback>
Result Atomic(const char* sName, const char* sNoun, Step step, Index index, Rollback rollback) {
  // Value-initialised because it is assigned inside the try; the failure helpers always throw, so
  // the index step only ever sees the number that the record step returned.
  Result result{};
  try {
    // When the record step fails, the helper throws at once, so neither the index step nor the
    // rollback runs. No rollback is tried for the record step itself.
    result = step();
  } catch (XqException& e) {
    // The caught exception's callpath is kept. A failure that is not an XqException has no
    // callpath, so an empty one is passed below.
    XqGenerateCommitFailure("The %s of a record failed with message \"%s\"", kBase, e.GetCallpath(), sNoun,
                            e.GetErrorMessage());
  } catch (...) {
    XqGenerateCommitFailure("The %s of a record failed for an unknown reason", kBase, "", sNoun);
  }
  // The rollback applies only to index failures: the record step has succeeded, so its effect is
  // reversed using the number it returned before the commit failure is raised.
  try {
    index(result);
  } catch (XqException& e) {
    try {
      // If this rollback also fails, a rollback failure carrying both messages is thrown instead,
      // and the commit failure below is never reached.
      rollback(result);
    } catch (XqException& r) {
      XqGenerateRollbackFailure("%s() rollback failed with message \"%s\" for an original exception of \"%s\"", kBase,
                                e.GetCallpath(), sName, r.GetErrorMessage(), e.GetErrorMessage());
    }
    // Reached only when the rollback returned normally; the original index message and callpath
    // are reported.
    XqGenerateCommitFailure("The %s of a record failed with message \"%s\"", kBase, e.GetCallpath(), sNoun,
                            e.GetErrorMessage());
  } catch (...) {
    try {
      rollback(result);
    } catch (XqException& r) {
      XqGenerateRollbackFailure("%s() rollback failed with message \"%s\" for an unknown original exception", kBase, "",
                                sName, r.GetErrorMessage());
    }
    XqGenerateCommitFailure("The %s of a record failed for an unknown reason", kBase, "", sNoun);
  }
  // Returned only when both steps succeed. For adds, appends, inserts, modifies and removes it is
  // the record number the data layer reported.
  return result;
}

// Appends "(Could not <name>() of <what> : "<message>")" to e.
void AppendUndoFailure(XqException& e, const char* sName, const char* sWhat, const char* sMessage) noexcept {
  // Any throw while building the text is swallowed, because this runs inside noexcept undo code,
  // where an escaping exception would end the program through std::terminate.
  try {
    std::string s = e.GetErrorMessage();
    s += "(Could not ";
    s += sName;
    s += "() of ";
    s += sWhat;
    s += " : \"";
    s += sMessage;
    s += "\")";
    // The built text goes in as the argument behind "%s", so percent signs inside the messages are
    // not read as format directives.
    e.SetMessage("%s", s.c_str());
  } catch (...) {
  }
}

// One undo: the record step and the index step, each guarded; the index step
// runs even when the record step failed, unless it needs the number only
// the record step yields.
template <class Step, class Index>
void Undo(XqException& e, const char* sName, Step step, Index index, bool bIndexNeedsStep) noexcept {
  // Stays 0 when the record step fails. It reaches the index step only when bIndexNeedsStep is
  // false, and in each such caller the index lambda ignores it and uses its own captured number.
  int32_t n = 0;
  bool bStepped = false;
  try {
    n = step();
    bStepped = true;
  } catch (XqException& x) {
    AppendUndoFailure(e, sName, "record", x.GetErrorMessage());
  } catch (...) {
    AppendUndoFailure(e, sName, "record", "unknown error");
  }
  // Example: UndoAdd finds the record by its contents. If that lookup throws, there is no number
  // to drop from the indexes, so the index step is skipped and the note says so, rather than
  // touching entries for record 0.
  if (bIndexNeedsStep && !bStepped) {
    AppendUndoFailure(e, sName, "indexes", "skipped: the record step gave no record number");
    return;
  }
  try {
    // Every failure is appended to e, the exception the caller rethrows, so one message reports
    // the original failure followed by each undo step that failed.
    index(n);
  } catch (XqException& x) {
    AppendUndoFailure(e, sName, "indexes", x.GetErrorMessage());
  } catch (...) {
    AppendUndoFailure(e, sName, "indexes", "unknown error");
  }
}

// Add, remove, update and replace accept a table only when it has at least one primary key.
bool HasPrimaryKeys(const XqFile& table) { return table.GetPrimaryKeyCount() != 0; }

}  // namespace

// Builds and throws an XqCommitFailure from a printf-style format. The format's arguments follow
// sCallpath, which is why va_start names it.
void XqGenerateCommitFailure(const char* sFormat, const char* sClassName, const char* sCallpath, ...) {
  va_list args;
  va_start(args, sCallpath);
  XqCommitFailure e = WithCallpath<XqCommitFailure>(sFormat, sClassName, sCallpath, args);
  va_end(args);
  // Thrown by value after va_end, so this function never returns normally.
  throw e;
}

void XqGenerateRollbackFailure(const char* sFormat, const char* sClassName, const char* sCallpath, ...) {
  va_list args;
  va_start(args, sCallpath);
  XqRollbackFailure e = WithCallpath<XqRollbackFailure>(sFormat, sClassName, sCallpath, args);
  va_end(args);
  throw e;
}

// ---- The base ----------------------------------------------------------------------------

XqRecordAction::~XqRecordAction() = default;

// Registers a reader for a one-byte type code in the shared registry that Read and ReadReusing
// consult.
void XqRecordAction::RegisterAction(char cType, XqRecordActionReader pReader) try {
  XqRegisterRecordAction(cType, pReader);
}
XQ_CATCH("RegisterAction()", kBase)

XqRecordAction* XqRecordAction::Read(XqFile& table, XqInputStreamInterface& in) try {
  char cType = 0;
  // The first byte of every serialised action is its type code, written by Write; the reader found
  // for that code consumes the rest.
  in.Read(&cType, 1, true);
  // The registry decides which class is built, so a reader registered for a code changes what
  // every later Read produces for that code.
  return XqFindRecordActionReader(cType)(table, in);
}
XQ_CATCH("Read()", kBase)

XqRecordAction* XqRecordAction::ReadReusing(XqFile& table, XqInputStreamInterface& in,
                                            std::unique_ptr<XqRecordAction>& pSpent) try {
  char cType = 0;
  in.Read(&cType, 1, true);
  // Looked up before anything is reused, so the test below compares against the reader that would
  // otherwise run.
  const XqRecordActionReader pReader = XqFindRecordActionReader(cType);
  // Only the library's own append reader is stood in for: a reader
  // registered in its place reads as it will.
  const XqRecordAction* pOld = pSpent.get();
  // typeid must match exactly, so a class derived from XqAppendAction is never reused, and every
  // other case falls through to an ordinary read. Example: a loop reading a run of appends,
  // passing each spent action back, reuses one object and its record buffer.
  if (pReader == &XqAppendAction::ReadData && pOld != nullptr && typeid(*pOld) == typeid(XqAppendAction)) {
    // Ownership leaves pSpent first, so pSpent is empty afterwards whether the re-read succeeds or
    // throws. On a throw the object is destroyed along with pAction.
    std::unique_ptr<XqRecordAction> pAction(std::move(pSpent));
    static_cast<XqAppendAction&>(*pAction).ReadDataAgain(in);
    // Released to the caller, who owns the returned pointer just as after a fresh read.
    return pAction.release();
  }
  return pReader(table, in);
}
XQ_CATCH("Read()", kBase)

void XqRecordAction::Write(XqOutputStreamInterface& out) const try {
  // The type code goes out before the payload, matching the order in which Read consumes them.
  const char cType = GetType();
  out.Write(&cType, 1);
  WriteData(out);
}
XQ_CATCH("Write()", kBase)

const XqRecordActionReaderEntry* XqRecordAction::GetReaderTable(size_t& count) {
  // The nine built-in codes and their readers. '\0' is the null action, which carries no payload.
  static const XqRecordActionReaderEntry table[] = {
      {'\0', &XqNullAction::ReadData},   {'A', &XqAddAction::ReadData},    {'P', &XqAppendAction::ReadData},
      {'D', &XqDeleteAction::ReadData},  {'I', &XqInsertAction::ReadData}, {'M', &XqModifyAction::ReadData},
      {'R', &XqRemoveAction::ReadData},  {'U', &XqUpdateAction::ReadData}, {'C', &XqReplaceAction::ReadData},
  };
  // Gives 9 for the entries above; the caller receives the length through the out-parameter.
  count = sizeof(table) / sizeof(table[0]);
  return table;
}

std::unique_ptr<XqFileRecord> XqRecordAction::ReadImage(XqFile& table, XqInputStreamInterface& in) {
  // The table makes the record, so it has the table's layout before the raw bytes are read into
  // it.
  std::unique_ptr<XqFileRecord> p(table.GetNewRecord());
  p->RawSerialRead(in);
  return p;
}

std::unique_ptr<XqFileRecord> XqRecordAction::CloneRecord(const XqFileRecord& record) {
  // The caller keeps its own record, and the action owns this copy through the unique_ptr.
  return std::unique_ptr<XqFileRecord>(record.Clone());
}

// ---- Atomic steps ------------------------------------------------------------------------

void XqRecordAction::AtomicAdd(XqFile& table, XqFileRecord& record) {
  // The number DataAdd gives is used only by the index step and the rollback; AtomicAdd itself
  // returns nothing.
  Atomic<int32_t>(
      "AtomicAdd", "addition", [&] { return table.DataAdd(&record); },
      [&](int32_t n) { table.FileMaintenanceAdd(n, &record); }, [&](int32_t n) { table.DataDelete(n, nullptr); });
}

int32_t XqRecordAction::AtomicAppend(XqFile& table, XqFileRecord& record) {
  // Unlike AtomicAdd, the new record number is returned, so Commit can build an inverse that
  // deletes exactly that record.
  return Atomic<int32_t>(
      "AtomicAppend", "appending", [&] { return table.DataAppend(&record); },
      [&](int32_t n) { table.FileMaintenanceAdd(n, &record); }, [&](int32_t n) { table.DataDelete(n, nullptr); });
}

void XqRecordAction::AtomicDelete(XqFile& table, int32_t lRecNum, XqFileRecord* pBuffer) {
  // The rollback re-inserts what was deleted, so the image is kept whatever
  // buffer the caller gave.
  std::unique_ptr<XqFileRecord> pOwn(pBuffer == nullptr ? table.GetNewRecord() : nullptr);
  // pOwn stays empty when the caller gives a buffer, so the caller keeps ownership of theirs and
  // only a table-made buffer is freed here.
  XqFileRecord* pImage = pBuffer != nullptr ? pBuffer : pOwn.get();
  // The step returns lRecNum itself because DataDelete yields no number. Both lambdas after it use
  // the captured lRecNum and ignore their argument.
  Atomic<int32_t>(
      "AtomicDelete", "deletion",
      [&] {
        table.DataDelete(lRecNum, pImage);
        return lRecNum;
      },
      [&](int32_t) { table.FileMaintenanceDelete(lRecNum); },
      [&](int32_t) { table.DataInsert(lRecNum, pImage); });
}

int32_t XqRecordAction::AtomicInsert(XqFile& table, int32_t lRecNum, XqFileRecord& record) {
  // The number DataInsert returns, m, is what the indexes, the rollback and the caller use, not
  // the requested lRecNum.
  return Atomic<int32_t>(
      "AtomicInsert", "insertion", [&] { return table.DataInsert(lRecNum, &record); },
      [&](int32_t m) { table.FileMaintenanceAdd(m, &record); }, [&](int32_t m) { table.DataDelete(m, nullptr); });
}

int32_t XqRecordAction::AtomicModify(XqFile& table, int32_t lRecNum, XqFileRecord& newImage, XqFileRecord* pBuffer) {
  std::unique_ptr<XqFileRecord> pOwn(pBuffer == nullptr ? table.GetNewRecord() : nullptr);
  XqFileRecord* pOld = pBuffer != nullptr ? pBuffer : pOwn.get();
  // DataModify fills pOld with the record's previous image and returns where the new image now
  // lives. The rollback writes pOld back at that number.
  return Atomic<int32_t>(
      "AtomicModify", "modification", [&] { return table.DataModify(lRecNum, &newImage, pOld); },
      [&](int32_t m) {
        // Example: if record 5 stays at 5, its index entries are updated in place. If it moves to
        // 9, the entries for 5 are dropped and entries for 9 are added from the new image.
        if (m == lRecNum)
          table.FileMaintenanceModify(m, pOld, &newImage);
        else
          OutOfPlaceModify(table, lRecNum, *pOld, m, newImage);
      },
      [&](int32_t m) { table.DataModify(m, pOld, nullptr); });
}

int32_t XqRecordAction::AtomicRemove(XqFile& table, XqFileRecord& keyRecord, XqFileRecord* pBuffer) {
  std::unique_ptr<XqFileRecord> pOwn(pBuffer == nullptr ? table.GetNewRecord() : nullptr);
  XqFileRecord* pImage = pBuffer != nullptr ? pBuffer : pOwn.get();
  // The record goes back where it was, not after the last one.
  return Atomic<int32_t>(
      "AtomicRemove", "removal", [&] { return table.DataRemove(&keyRecord, pImage); },
      [&](int32_t n) { table.FileMaintenanceDelete(n); }, [&](int32_t n) { table.DataInsert(n, pImage); });
}

void XqRecordAction::AtomicReplace(XqFile& table, XqFileRecord& oldRecord, XqFileRecord& newRecord,
                                   XqFileRecord* pRemovedImage, int32_t* plRemoved, int32_t* plAdded) {
  std::unique_ptr<XqFileRecord> pOwn(pRemovedImage == nullptr ? table.GetNewRecord() : nullptr);
  XqFileRecord* pRemoved = pRemovedImage != nullptr ? pRemovedImage : pOwn.get();
  // Both numbers are filled by DataReplace: r is where the old record was removed from, and a is
  // where the new one was added.
  int32_t r = 0, a = 0;
  Atomic<int32_t>(
      "AtomicReplace", "replacement",
      [&] {
        // Returning a only satisfies Atomic's result type; the lambdas read r and a directly.
        table.DataReplace(&oldRecord, &newRecord, pRemoved, &r, &a);
        return a;
      },
      [&](int32_t) { table.FileMaintenanceReplace(r, a, pRemoved, &newRecord); },
      [&](int32_t) {
        // The new record goes and the old one comes back at its own number.
        table.DataDelete(a, nullptr);
        table.DataInsert(r, pRemoved);
      });
  // Reached only after Atomic returns, so callers see the numbers only when both the replacement
  // and its index work succeeded.
  if (plRemoved != nullptr) *plRemoved = r;
  if (plAdded != nullptr) *plAdded = a;
}

void XqRecordAction::AtomicUpdate(XqFile& table, XqFileRecord& newImage, XqFileRecord* pBuffer) {
  std::unique_ptr<XqFileRecord> pOwn(pBuffer == nullptr ? table.GetNewRecord() : nullptr);
  XqFileRecord* pOld = pBuffer != nullptr ? pBuffer : pOwn.get();
  // DataUpdate fills pOld with the image it overwrote. The rollback writes that image back,
  // passing no buffer for the image it replaces.
  Atomic<int32_t>(
      "AtomicUpdate", "updating", [&] { return table.DataUpdate(&newImage, pOld); },
      [&](int32_t n) { table.FileMaintenanceModify(n, pOld, &newImage); },
      [&](int32_t) { table.DataUpdate(pOld, nullptr); });
}

void XqRecordAction::OutOfPlaceModify(XqFile& table, int32_t lOldNumber, XqFileRecord& oldImage, int32_t lNewNumber,
                                      XqFileRecord& newImage) try {
  // The old number's index entries go first. If this throws, nothing else has changed in this
  // function and the outer XQ_CATCH reports it.
  table.FileMaintenanceDelete(lOldNumber);
  try {
    table.FileMaintenanceAdd(lNewNumber, &newImage);
  } catch (XqException& e) {
    try {
      // The old entries are restored from oldImage, so the indexes again point at the record's
      // previous number.
      table.FileMaintenanceAdd(lOldNumber, &oldImage);
    } catch (XqException& r) {
      std::string s = e.GetErrorMessage();
      s += "(OutOfPlaceModify() rollback failed with message \"";
      s += r.GetErrorMessage();
      s += "\")";
      e.SetMessage("%s", s.c_str());
    }
    // Rethrows the same exception object. Because e was caught by reference, the rollback text
    // appended above travels with it.
    throw;
  }
}
XQ_CATCH("OutOfPlaceModify()", kBase)

// ---- Undo steps ----------------------------------------------------------------------------

void XqRecordAction::UndoAdd(XqFile& table, XqException& e, XqFileRecord& record) noexcept {
  // DataRemove finds the added record by its contents and reports its number. The index removal
  // needs that number, hence true below.
  Undo(
      e, "UndoAdd", [&] { return table.DataRemove(&record, nullptr); },
      [&](int32_t n) { table.FileMaintenanceDelete(n); }, true);
}

void XqRecordAction::UndoAppend(XqFile& table, XqException& e, int32_t lRecNum) noexcept {
  // Appended and inserted records are undone by the number Commit already holds, so the index step
  // runs even if the data deletion failed.
  Undo(
      e, "UndoAppend",
      [&] {
        table.DataDelete(lRecNum, nullptr);
        return lRecNum;
      },
      [&](int32_t) { table.FileMaintenanceDelete(lRecNum); }, false);
}

void XqRecordAction::UndoDelete(XqFile& table, XqException& e, int32_t lRecNum, XqFileRecord& image) noexcept {
  // The record goes back at its old number, and its index entries are rebuilt from the saved
  // image.
  Undo(
      e, "UndoDelete", [&] { return table.DataInsert(lRecNum, &image); },
      [&](int32_t) { table.FileMaintenanceAdd(lRecNum, &image); }, false);
}

void XqRecordAction::UndoInsert(XqFile& table, XqException& e, int32_t lRecNum) noexcept {
  Undo(
      e, "UndoInsert",
      [&] {
        table.DataDelete(lRecNum, nullptr);
        return lRecNum;
      },
      [&](int32_t) { table.FileMaintenanceDelete(lRecNum); }, false);
}

void XqRecordAction::UndoModify(XqFile& table, XqException& e, XqFileRecord& oldImage, int32_t lRecNum,
                                XqFileRecord& newImage) noexcept {
  // Writing oldImage back may put the record at another number, so k, not lRecNum, says where it
  // now is. The index step needs k, hence true below.
  Undo(
      e, "UndoModify", [&] { return table.DataModify(lRecNum, &oldImage, nullptr); },
      [&](int32_t k) {
        // The same choice as in AtomicModify, with the images swapped: newImage is what the
        // indexes hold now, and oldImage is what they should hold.
        if (k == lRecNum)
          table.FileMaintenanceModify(k, &newImage, &oldImage);
        else
          OutOfPlaceModify(table, lRecNum, newImage, k, oldImage);
      },
      true);
}

void XqRecordAction::UndoRemove(XqFile& table, XqException& e, int32_t lRecNum, XqFileRecord& record) noexcept {
  // As in AtomicInsert, the index step uses the number DataInsert returns rather than lRecNum.
  Undo(
      e, "UndoRemove", [&] { return table.DataInsert(lRecNum, &record); },
      [&](int32_t n) { table.FileMaintenanceAdd(n, &record); }, true);
}

void XqRecordAction::UndoUpdate(XqFile& table, XqException& e, XqFileRecord& oldImage, XqFileRecord& newImage) noexcept {
  Undo(
      e, "UndoUpdate", [&] { return table.DataUpdate(&oldImage, nullptr); },
      [&](int32_t n) { table.FileMaintenanceModify(n, &newImage, &oldImage); }, true);
}

void XqRecordAction::UndoReplace(XqFile& table, XqException& e, int32_t lRemoved, int32_t lAdded,
                                 XqFileRecord& oldRecord, XqFileRecord& newRecord) noexcept {
  // The added record is deleted before the old one is reinserted, as in AtomicReplace's rollback.
  // The reinsert's number n then goes to the index replacement along with lAdded.
  Undo(
      e, "UndoReplace",
      [&] {
        table.DataDelete(lAdded, nullptr);
        return table.DataInsert(lRemoved, &oldRecord);
      },
      [&](int32_t n) { table.FileMaintenanceReplace(lAdded, n, &newRecord, &oldRecord); }, true);
}

// ---- Records carried by actions ---------------------------------------------------------------

XqSingleRecordAction::XqSingleRecordAction(const XqFileRecord& record) : m_pRecord(CloneRecord(record)) {}

// Reads the record payload that WriteData wrote into a table-made record.
XqSingleRecordAction::XqSingleRecordAction(XqFile& table, XqInputStreamInterface& in) : m_pRecord(ReadImage(table, in)) {}

// A copy clones the record, so two actions never share one.
XqSingleRecordAction::XqSingleRecordAction(const XqSingleRecordAction& other)
    : XqRecordAction(other), m_pRecord(CloneRecord(*other.m_pRecord)) {}

XqSingleRecordAction::~XqSingleRecordAction() = default;

// The single record is the whole payload here. Subclasses that also carry a record number write it
// after the record.
void XqSingleRecordAction::WriteData(XqOutputStreamInterface& out) const try { m_pRecord->RawSerialWrite(out); }
XQ_CATCH("WriteData()", kBase)

// ---- The nine classes ----------------------------------------------------------------------------

// Add.
XqAddAction::XqAddAction(const XqFileRecord& record) : XqSingleRecordAction(record) {}
// The function-try-block lets XQ_CATCH report a failed read under this class's constructor.
XqAddAction::XqAddAction(XqFile& table, XqInputStreamInterface& in) try : XqSingleRecordAction(table, in) {}
XQ_CATCH("XqAddAction()", "XqAddAction")
bool XqAddAction::IsApplicableTo(const XqFile& table) const { return HasPrimaryKeys(table); }
// Applies the change and returns a newly allocated inverse, which the caller owns.
XqRecordAction* XqAddAction::Commit(XqFile& table) try {
  AtomicAdd(table, *m_pRecord);
  // If building the inverse throws an XqException, the add that was already committed is undone,
  // and the exception, now carrying any undo failures, is rethrown.
  try {
    return new XqRemoveAction(*m_pRecord);
  } catch (XqException& e) {
    UndoAdd(table, e, *m_pRecord);
    throw;
  }
}
XQ_CATCH("Commit()", "XqAddAction")
XqRecordAction* XqAddAction::GenerateInverse(XqFile&) try { return new XqRemoveAction(*m_pRecord); }
XQ_CATCH("GenerateInverse ( XqFile &theTable )", "XqAddAction")
void XqAddAction::PermanentCommit(XqFile& table) try { AtomicAdd(table, *m_pRecord); }
XQ_CATCH("PermanentCommit()", "XqAddAction")
XqString& XqAddAction::Describe(XqString& sText) const {
  sText += "add the record ";
  return sText << *m_pRecord;
}
XqRecordAction* XqAddAction::ReadData(XqFile& table, XqInputStreamInterface& in) try {
  return new XqAddAction(table, in);
}
XQ_CATCH("ReadData()", "XqAddAction")

// Append.
XqAppendAction::XqAppendAction(const XqFileRecord& record) : XqSingleRecordAction(record) {}
XqAppendAction::XqAppendAction(XqFile& table, XqInputStreamInterface& in) try : XqSingleRecordAction(table, in) {}
XQ_CATCH("XqAppendAction()", "XqAppendAction")
XqRecordAction* XqAppendAction::Commit(XqFile& table) try {
  const int32_t n = AtomicAppend(table, *m_pRecord);
  try {
    // The inverse deletes by the number the append received. GenerateInverse, which has no such
    // number, builds a removal by the record instead.
    return new XqDeleteAction(n);
  } catch (XqException& e) {
    UndoAppend(table, e, n);
    throw;
  }
}
XQ_CATCH("Commit()", "XqAppendAction")
XqRecordAction* XqAppendAction::GenerateInverse(XqFile&) try { return new XqRemoveAction(*m_pRecord); }
XQ_CATCH("GenerateInverse ( XqFile &theTable )", "XqAppendAction")
void XqAppendAction::PermanentCommit(XqFile& table) try { AtomicAppend(table, *m_pRecord); }
XQ_CATCH("PermanentCommit()", "XqAppendAction")
XqString& XqAppendAction::Describe(XqString& sText) const {
  sText += "append the record ";
  return sText << *m_pRecord;
}
XqRecordAction* XqAppendAction::ReadData(XqFile& table, XqInputStreamInterface& in) try {
  return new XqAppendAction(table, in);
}
XQ_CATCH("ReadData()", "XqAppendAction")
// Every field of the record is read anew: blank or its value. A failure
// names the steps that ReadData names.
void XqAppendAction::ReadDataAgain(XqInputStreamInterface& in) try {
  try {
    // Reads into the existing record rather than asking the table for a new one, which is what
    // ReadReusing relies on.
    m_pRecord->RawSerialRead(in);
  }
  XQ_CATCH("XqAppendAction()", "XqAppendAction")
}
XQ_CATCH("ReadData()", "XqAppendAction")

// Delete.
XqDeleteAction::XqDeleteAction(int32_t lRecNum) : m_lRecNum(lRecNum) {}
// The payload is only the record number, read as unsigned and cast back to int32_t.
XqDeleteAction::XqDeleteAction(XqFile&, XqInputStreamInterface& in) try
    : m_lRecNum(static_cast<int32_t>(in.ReadUnsignedLong())) {}
XQ_CATCH("XqDeleteAction()", "XqDeleteAction")
void XqDeleteAction::WriteData(XqOutputStreamInterface& out) const try {
  out.WriteUnsignedLong(static_cast<uint32_t>(m_lRecNum));
}
XQ_CATCH("WriteData()", "XqDeleteAction")
XqRecordAction* XqDeleteAction::Commit(XqFile& table) try {
  // The deleted record is kept in a buffer of its own: the table's upkeep
  // moves the current record buffer to a neighbour, and the inverse must
  // re-insert the record that was deleted, not that neighbour.
  std::unique_ptr<XqFileRecord> pDeleted(table.GetNewRecord());
  AtomicDelete(table, m_lRecNum, pDeleted.get());
  try {
    return new XqInsertAction(m_lRecNum, *pDeleted);
  } catch (XqException& e) {
    UndoDelete(table, e, m_lRecNum, *pDeleted);
    throw;
  }
}
XQ_CATCH("Commit()", "XqDeleteAction")
XqRecordAction* XqDeleteAction::GenerateInverse(XqFile& table) try {
  // The inverse captures whatever record sits at m_lRecNum when this runs, so it must be called
  // while the record to delete is still there.
  table.GotoRecord(static_cast<uint32_t>(m_lRecNum), nullptr);
  return new XqInsertAction(m_lRecNum, *table.GetCurrentRecord());
}
XQ_CATCH("GenerateInverse ( XqFile &theTable )", "XqDeleteAction")
void XqDeleteAction::PermanentCommit(XqFile& table) try { AtomicDelete(table, m_lRecNum, nullptr); }
XQ_CATCH("PermanentCommit()", "XqDeleteAction")
XqString& XqDeleteAction::Describe(XqString& sText) const {
  sText += "delete the record at ";
  // Printed through uint32_t, matching the serialised form; for example, -1 prints as 4294967295.
  sText += std::to_string(static_cast<uint32_t>(m_lRecNum)).c_str();
  return sText;
}
XqRecordAction* XqDeleteAction::ReadData(XqFile& table, XqInputStreamInterface& in) try {
  return new XqDeleteAction(table, in);
}
XQ_CATCH("ReadData()", "XqDeleteAction")

// Insert.
XqInsertAction::XqInsertAction(int32_t lRecNum, const XqFileRecord& record)
    : XqSingleRecordAction(record), m_lRecNum(lRecNum) {}
// Base initialisers run before members, so the record is read first and the number after it, the
// same order WriteData writes them.
XqInsertAction::XqInsertAction(XqFile& table, XqInputStreamInterface& in) try
    : XqSingleRecordAction(table, in), m_lRecNum(static_cast<int32_t>(in.ReadUnsignedLong())) {}
XQ_CATCH("XqInsertAction()", "XqInsertAction")
void XqInsertAction::WriteData(XqOutputStreamInterface& out) const try {
  m_pRecord->RawSerialWrite(out);
  out.WriteUnsignedLong(static_cast<uint32_t>(m_lRecNum));
}
XQ_CATCH("WriteData()", "XqInsertAction")
XqRecordAction* XqInsertAction::Commit(XqFile& table) try {
  // m can differ from m_lRecNum; the inverse and any undo use m, the number the record actually
  // received.
  const int32_t m = AtomicInsert(table, m_lRecNum, *m_pRecord);
  try {
    return new XqDeleteAction(m);
  } catch (XqException& e) {
    UndoInsert(table, e, m);
    throw;
  }
}
XQ_CATCH("Commit()", "XqInsertAction")
XqRecordAction* XqInsertAction::GenerateInverse(XqFile&) try { return new XqRemoveAction(*m_pRecord); }
XQ_CATCH("GenerateInverse ( XqFile &theTable )", "XqInsertAction")
void XqInsertAction::PermanentCommit(XqFile& table) try { AtomicInsert(table, m_lRecNum, *m_pRecord); }
XQ_CATCH("PermanentCommit()", "XqInsertAction")
XqString& XqInsertAction::Describe(XqString& sText) const {
  sText += "insert the record ";
  sText << *m_pRecord;
  sText += " at ";
  sText += std::to_string(static_cast<uint32_t>(m_lRecNum)).c_str();
  return sText;
}
XqRecordAction* XqInsertAction::ReadData(XqFile& table, XqInputStreamInterface& in) try {
  return new XqInsertAction(table, in);
}
XQ_CATCH("ReadData()", "XqInsertAction")

// Modify.
XqModifyAction::XqModifyAction(int32_t lRecNum, const XqFileRecord& newImage)
    : XqSingleRecordAction(newImage), m_lRecNum(lRecNum) {}
XqModifyAction::XqModifyAction(XqFile& table, XqInputStreamInterface& in) try
    : XqSingleRecordAction(table, in), m_lRecNum(static_cast<int32_t>(in.ReadUnsignedLong())) {}
XQ_CATCH("XqModifyAction()", "XqModifyAction")
void XqModifyAction::WriteData(XqOutputStreamInterface& out) const try {
  m_pRecord->RawSerialWrite(out);
  out.WriteUnsignedLong(static_cast<uint32_t>(m_lRecNum));
}
XQ_CATCH("WriteData()", "XqModifyAction")
XqRecordAction* XqModifyAction::Commit(XqFile& table) try {
  std::unique_ptr<XqFileRecord> pOld(table.GetNewRecord());
  // pOld receives the record's previous image; the inverse writes that image back at m, where the
  // new image ended up.
  const int32_t m = AtomicModify(table, m_lRecNum, *m_pRecord, pOld.get());
  try {
    return new XqModifyAction(m, *pOld);
  } catch (XqException& e) {
    UndoModify(table, e, *pOld, m, *m_pRecord);
    throw;
  }
}
XQ_CATCH("Commit()", "XqModifyAction")
XqRecordAction* XqModifyAction::GenerateInverse(XqFile&) try {
  // Always throws, since the action holds only the new image and has nothing to restore from.
  XqGenerateRollbackFailure("Cannot perform delayed rollbacks on modifications; do not know the original value",
                            "XqModifyAction", "");
}
XQ_CATCH("GenerateInverse ( XqFile &theTable )", "XqModifyAction")
void XqModifyAction::PermanentCommit(XqFile& table) try { AtomicModify(table, m_lRecNum, *m_pRecord, nullptr); }
XQ_CATCH("PermanentCommit()", "XqModifyAction")
XqString& XqModifyAction::Describe(XqString& sText) const {
  sText += "modify the record at ";
  sText += std::to_string(static_cast<uint32_t>(m_lRecNum)).c_str();
  sText += " to be ";
  return sText << *m_pRecord;
}
XqRecordAction* XqModifyAction::ReadData(XqFile& table, XqInputStreamInterface& in) try {
  return new XqModifyAction(table, in);
}
XQ_CATCH("ReadData()", "XqModifyAction")

// Null.
XqString& XqNullAction::Describe(XqString& sText) const {
  sText += "do nothing";
  return sText;
}
// The null action has no payload, so nothing past its type byte is read.
XqRecordAction* XqNullAction::ReadData(XqFile&, XqInputStreamInterface&) { return new XqNullAction(); }

// Remove.
XqRemoveAction::XqRemoveAction(const XqFileRecord& record) : XqSingleRecordAction(record) {}
XqRemoveAction::XqRemoveAction(XqFile& table, XqInputStreamInterface& in) try : XqSingleRecordAction(table, in) {}
XQ_CATCH("XqRemoveAction()", "XqRemoveAction")
bool XqRemoveAction::IsApplicableTo(const XqFile& table) const { return HasPrimaryKeys(table); }
XqRecordAction* XqRemoveAction::Commit(XqFile& table) try {
  // The action's own record receives the full image of the removed record.
  std::unique_ptr<XqFileRecord> pFull(m_pRecord->Clone());
  const int32_t n = AtomicRemove(table, *m_pRecord, pFull.get());
  // From here on the action holds the full record, so both the inverse add and GenerateInverse
  // restore every field, not just the keys.
  m_pRecord = std::move(pFull);
  try {
    return new XqAddAction(*m_pRecord);
  } catch (XqException& e) {
    UndoRemove(table, e, n, *m_pRecord);
    throw;
  }
}
XQ_CATCH("Commit()", "XqRemoveAction")
XqRecordAction* XqRemoveAction::GenerateInverse(XqFile&) try { return new XqAddAction(*m_pRecord); }
XQ_CATCH("GenerateInverse ( XqFile &theTable )", "XqRemoveAction")
void XqRemoveAction::PermanentCommit(XqFile& table) try { AtomicRemove(table, *m_pRecord, nullptr); }
XQ_CATCH("PermanentCommit()", "XqRemoveAction")
XqString& XqRemoveAction::Describe(XqString& sText) const {
  sText += "remove the record ";
  return sText << *m_pRecord;
}
XqRecordAction* XqRemoveAction::ReadData(XqFile& table, XqInputStreamInterface& in) try {
  return new XqRemoveAction(table, in);
}
XQ_CATCH("ReadData()", "XqRemoveAction")

// Update.
XqUpdateAction::XqUpdateAction(const XqFileRecord& newImage) : XqSingleRecordAction(newImage) {}
XqUpdateAction::XqUpdateAction(XqFile& table, XqInputStreamInterface& in) try : XqSingleRecordAction(table, in) {}
XQ_CATCH("XqUpdateAction()", "XqUpdateAction")
bool XqUpdateAction::IsApplicableTo(const XqFile& table) const { return HasPrimaryKeys(table); }
XqRecordAction* XqUpdateAction::Commit(XqFile& table) try {
  std::unique_ptr<XqFileRecord> pOld(table.GetNewRecord());
  AtomicUpdate(table, *m_pRecord, pOld.get());
  try {
    // The inverse update carries the image that was overwritten.
    return new XqUpdateAction(*pOld);
  } catch (XqException& e) {
    UndoUpdate(table, e, *pOld, *m_pRecord);
    throw;
  }
}
XQ_CATCH("Commit()", "XqUpdateAction")
XqRecordAction* XqUpdateAction::GenerateInverse(XqFile& table) try {
  // Finds the stored record by this action's keys and copies its present image, so the inverse
  // must be made before the update commits.
  table.GotoRecordByPrimaryKeys(m_pRecord.get(), nullptr);
  return new XqUpdateAction(*table.GetCurrentRecord());
}
XQ_CATCH("GenerateInverse()", "XqUpdateAction")
void XqUpdateAction::PermanentCommit(XqFile& table) try { AtomicUpdate(table, *m_pRecord, nullptr); }
XQ_CATCH("PermanentCommit()", "XqUpdateAction")
XqString& XqUpdateAction::Describe(XqString& sText) const {
  sText += "update the record ";
  return sText << *m_pRecord;
}
XqRecordAction* XqUpdateAction::ReadData(XqFile& table, XqInputStreamInterface& in) try {
  return new XqUpdateAction(table, in);
}
XQ_CATCH("ReadData()", "XqUpdateAction")

// Replace.
XqReplaceAction::XqReplaceAction(const XqFileRecord& oldRecord, const XqFileRecord& newRecord)
    : m_pOld(CloneRecord(oldRecord)), m_pNew(CloneRecord(newRecord)) {}
// Both records come from the table before reading. Old is read first, then new, matching
// WriteData.
XqReplaceAction::XqReplaceAction(XqFile& table, XqInputStreamInterface& in) try
    : m_pOld(table.GetNewRecord()), m_pNew(table.GetNewRecord()) {
  m_pOld->RawSerialRead(in);
  m_pNew->RawSerialRead(in);
}
XQ_CATCH("XqReplaceAction()", "XqReplaceAction")
XqReplaceAction::XqReplaceAction(const XqReplaceAction& other)
    : XqRecordAction(other), m_pOld(CloneRecord(*other.m_pOld)), m_pNew(CloneRecord(*other.m_pNew)) {}
XqReplaceAction::~XqReplaceAction() = default;
void XqReplaceAction::WriteData(XqOutputStreamInterface& out) const try {
  m_pOld->RawSerialWrite(out);
  m_pNew->RawSerialWrite(out);
}
XQ_CATCH("WriteData()", "XqReplaceAction")
bool XqReplaceAction::IsApplicableTo(const XqFile& table) const { return HasPrimaryKeys(table); }
XqRecordAction* XqReplaceAction::Commit(XqFile& table) try {
  // The inverse puts back the whole record that was replaced, not just the
  // key the action was given.
  std::unique_ptr<XqFileRecord> pRemoved(table.GetNewRecord());
  // Filled by AtomicReplace, so the undo can delete the added record and reinsert the removed one
  // at their exact numbers.
  int32_t r = 0, a = 0;
  AtomicReplace(table, *m_pOld, *m_pNew, pRemoved.get(), &r, &a);
  try {
    // The inverse replaces the new record with the full removed image.
    return new XqReplaceAction(*m_pNew, *pRemoved);
  } catch (XqException& e) {
    UndoReplace(table, e, r, a, *pRemoved, *m_pNew);
    throw;
  }
}
XQ_CATCH("Commit()", "XqReplaceAction")
XqRecordAction* XqReplaceAction::GenerateInverse(XqFile&) try { return new XqReplaceAction(*m_pNew, *m_pOld); }
XQ_CATCH("GenerateInverse()", "XqReplaceAction")
void XqReplaceAction::PermanentCommit(XqFile& table) try { AtomicReplace(table, *m_pOld, *m_pNew, nullptr); }
XQ_CATCH("PermanentCommit()", "XqReplaceAction")
XqString& XqReplaceAction::Describe(XqString& sText) const {
  sText += "replace record ";
  sText << *m_pOld;
  sText += " with record ";
  return sText << *m_pNew;
}
XqRecordAction* XqReplaceAction::ReadData(XqFile& table, XqInputStreamInterface& in) try {
  return new XqReplaceAction(table, in);
}
XQ_CATCH("ReadData()", "XqReplaceAction")
