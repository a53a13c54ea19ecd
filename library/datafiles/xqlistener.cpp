/*
 * Gives file listeners their default behaviour, fans events out to several listeners, and saves
 * record-set checkpoints. The base listener funnels file and record events into ActionHandler with
 * an action code and a record number (-1 for file-level events); the detailed record events fall
 * back to the simple ones, while activate, check-system-set, close, deactivate, lock and unlock do
 * nothing. XqMultiFileListener holds pointers it does not own and forwards each event to its
 * members through ForEach. A checkpoint expires on its first close, destroy, open, refresh or
 * record removal, addition or change, and detaches itself from the file then. Checkpoints are
 * built only when the data-file header is present.
 */
#include "xqlistener.h"

#include <algorithm>
#include <exception>
#include <vector>

#if __has_include("xqfile.h")
#include "xqfile.h"
// Guards the checkpoint code below, which calls into the data-file class.
#define XQ_LISTENER_HAS_FILE_CLASS 1
#endif

namespace {
// Class names handed to the exception reports.
constexpr const char* kListener = "XqFileListener";
constexpr const char* kMulti = "XqMultiFileListener";
constexpr const char* kCheckPoint = "XqFileCheckPoint";
constexpr const char* kPlain = "XqPlainFCheckPoint";
}  // namespace

// ---- XqFileListener ----

XqFileListener::~XqFileListener() = default;

// These events do nothing by default and are not routed to ActionHandler.
void XqFileListener::ActionHandler(XqFile*, char, int32_t) {}
void XqFileListener::FLActivate(XqFile*) {}
void XqFileListener::FLCheckSystemSet(XqFile*) {}
void XqFileListener::FLClose(XqFile*) {}
void XqFileListener::FLDeactivate(XqFile*) {}
void XqFileListener::FLLock(XqFile*, int32_t) {}
void XqFileListener::FLUnlock(XqFile*, int32_t) {}

// File-level events pass -1 as the record number.
void XqFileListener::FLDestroy(XqFile* pFile) try { ActionHandler(pFile, kActionFileDestroyed, -1); }
XQ_CATCH("FLDestroy()", kListener)

void XqFileListener::FLOpen(XqFile* pFile) try { ActionHandler(pFile, kActionFileOpened, -1); }
XQ_CATCH("FLOpen()", kListener)

void XqFileListener::FLRecordDeleted(XqFile* pFile, int32_t lRecord) try {
  ActionHandler(pFile, kActionRecordDeleted, lRecord);
}
XQ_CATCH("FLRecordDeleted()", kListener)

void XqFileListener::FLRecordInserted(XqFile* pFile, int32_t lRecord) try {
  ActionHandler(pFile, kActionRecordInserted, lRecord);
}
XQ_CATCH("FLRecordInserted()", kListener)

void XqFileListener::FLRecordModified(XqFile* pFile, int32_t lRecord) try {
  ActionHandler(pFile, kActionRecordModified, lRecord);
}
XQ_CATCH("FLRecordModified()", kListener)

void XqFileListener::FLRefresh(XqFile* pFile) try { ActionHandler(pFile, kActionFileRefreshed, -1); }
XQ_CATCH("FLRefresh()", kListener)

void XqFileListener::FLTransactionBegun(XqFile* pFile) try { ActionHandler(pFile, kActionTransactionBegun, -1); }
XQ_CATCH("FLTransactionBegun()", kListener)

void XqFileListener::FLTransactionEnded(XqFile* pFile) try { ActionHandler(pFile, kActionTransactionEnded, -1); }
XQ_CATCH("FLTransactionEnded()", kListener)

void XqFileListener::FLRecordRemoved(XqFile* pFile, int32_t lRecord, XqFileRecord*) try {
  // Routed through FLRecordDeleted, so a subclass overriding only that method also sees removals;
  // the record pointer is not passed on.
  FLRecordDeleted(pFile, lRecord);
}
XQ_CATCH("FLRecordRemoved()", kListener)

void XqFileListener::FLRecordAdded(XqFile* pFile, int32_t lRecord, XqFileRecord*) try {
  FLRecordInserted(pFile, lRecord);
}
XQ_CATCH("FLRecordAdded()", kListener)

void XqFileListener::FLRecordChanged(XqFile* pFile, int32_t, XqFileRecord*, int32_t lNewRecord, XqFileRecord*) try {
  // Only the new record number reaches FLRecordModified; the old number and both records are
  // dropped.
  FLRecordModified(pFile, lNewRecord);
}
XQ_CATCH("FLRecordChanged()", kListener)

void XqFileListener::FLRecordReplaced(XqFile* pFile, int32_t, XqFileRecord*, int32_t lNewRecord, XqFileRecord*, bool,
                                      bool) try {
  // A replacement goes straight to ActionHandler with its own action code, not through
  // FLRecordModified, and its two flags are not passed on.
  ActionHandler(pFile, kActionRecordReplaced, lNewRecord);
}
XQ_CATCH("FLRecordReplaced()", kListener)

// ---- XqMultiFileListener ----

// The list does not own its listeners and leaves their counts alone: a
// listener that is still counted may already be gone.
XqMultiFileListener::~XqMultiFileListener() = default;

void XqMultiFileListener::Add(XqFileListener* pListener) try {
  // Adding itself would make ForEach call back into the same list without end.
  if (pListener == this) XqGenerateException("Cannot add XqMultiFileListener to itself", kMulti);
  if (!pListener) XqGenerateException("Null pointer passed to Add", kMulti);
  // A listener already present is ignored, so its count is raised once per membership and Remove's
  // single decrement balances it.
  if (std::find(m_listeners.begin(), m_listeners.end(), pListener) != m_listeners.end()) return;
  m_listeners.push_back(pListener);
  ++pListener->m_lReferenceCount;
}
XQ_CATCH("Add()", kMulti)

void XqMultiFileListener::Remove(XqFileListener* pListener) try {
  auto it = std::find(m_listeners.begin(), m_listeners.end(), pListener);
  if (it == m_listeners.end()) return;
  m_listeners.erase(it);
  // The count drops only when the listener was found, matching the increment in Add.
  --pListener->m_lReferenceCount;
}
XQ_CATCH("Remove()", kMulti)

// The walk runs over the listeners present when the notification starts,
// last added first. A listener may change the list while it is told (a
// checkpoint removes itself): one taken out meanwhile, by itself or by
// another, is not told any more, and one added meanwhile is not told now.
template <class Fn>
void XqMultiFileListener::ForEach(const char* sMethod, Fn fn) try {
  // Nothing is forwarded while GetDeactivated reports true.
  if (GetDeactivated() || m_listeners.empty()) return;
  // With one listener no snapshot is needed: it is told exactly once, even if it removes itself.
  if (m_listeners.size() == 1) {
    fn(m_listeners.front());
    return;
  }
  // Listeners may add or remove members while being told; walking a copy keeps the iteration
  // valid.
  const std::vector<XqFileListener*> snapshot(m_listeners.begin(), m_listeners.end());
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    // The first listener told needs no check; each later one must still be in the live list. With
    // A, B, C added in that order, C is told first; if C removes A, then B is told and A is
    // skipped.
    if (it != snapshot.rbegin() && std::find(m_listeners.begin(), m_listeners.end(), *it) == m_listeners.end())
      continue;
    fn(*it);
  }
}
// sMethod names the forwarding method in the error report.
XQ_CATCH(sMethod, kMulti)

void XqMultiFileListener::ActionHandler(XqFile* pFile, char cAction, int32_t lValue) {
  ForEach("ActionHandler()", [&](XqFileListener* p) { p->ActionHandler(pFile, cAction, lValue); });
}

void XqMultiFileListener::FLActivate(XqFile* pFile) {
  ForEach("FLActivate()", [&](XqFileListener* p) { p->FLActivate(pFile); });
}

void XqMultiFileListener::FLCheckSystemSet(XqFile* pFile) {
  ForEach("FLCheckSystemSet()", [&](XqFileListener* p) { p->FLCheckSystemSet(pFile); });
}

void XqMultiFileListener::FLClose(XqFile* pFile) {
  ForEach("FLClose()", [&](XqFileListener* p) { p->FLClose(pFile); });
}

void XqMultiFileListener::FLDeactivate(XqFile* pFile) {
  ForEach("FLDeactivate()", [&](XqFileListener* p) { p->FLDeactivate(pFile); });
}

void XqMultiFileListener::FLDestroy(XqFile* pFile) {
  ForEach("FLDestroy()", [&](XqFileListener* p) { p->FLDestroy(pFile); });
}

void XqMultiFileListener::FLLock(XqFile* pFile, int32_t lLockType) {
  ForEach("FLLock()", [&](XqFileListener* p) { p->FLLock(pFile, lLockType); });
}

void XqMultiFileListener::FLOpen(XqFile* pFile) {
  ForEach("FLOpen()", [&](XqFileListener* p) { p->FLOpen(pFile); });
}

void XqMultiFileListener::FLRecordDeleted(XqFile* pFile, int32_t lRecord) {
  ForEach("FLRecordDeleted()", [&](XqFileListener* p) { p->FLRecordDeleted(pFile, lRecord); });
}

void XqMultiFileListener::FLRecordInserted(XqFile* pFile, int32_t lRecord) {
  ForEach("FLRecordInserted()", [&](XqFileListener* p) { p->FLRecordInserted(pFile, lRecord); });
}

void XqMultiFileListener::FLRecordModified(XqFile* pFile, int32_t lRecord) {
  ForEach("FLRecordModified()", [&](XqFileListener* p) { p->FLRecordModified(pFile, lRecord); });
}

void XqMultiFileListener::FLRefresh(XqFile* pFile) {
  ForEach("FLRefresh()", [&](XqFileListener* p) { p->FLRefresh(pFile); });
}

void XqMultiFileListener::FLUnlock(XqFile* pFile, int32_t lLockType) {
  ForEach("FLUnlock()", [&](XqFileListener* p) { p->FLUnlock(pFile, lLockType); });
}

void XqMultiFileListener::FLTransactionBegun(XqFile* pFile) {
  ForEach("FLTransactionBegun()", [&](XqFileListener* p) { p->FLTransactionBegun(pFile); });
}

void XqMultiFileListener::FLTransactionEnded(XqFile* pFile) {
  ForEach("FLTransactionEnded()", [&](XqFileListener* p) { p->FLTransactionEnded(pFile); });
}

void XqMultiFileListener::FLRecordRemoved(XqFile* pFile, int32_t lRecord, XqFileRecord* pRecord) {
  ForEach("FLRecordRemoved()", [&](XqFileListener* p) { p->FLRecordRemoved(pFile, lRecord, pRecord); });
}

void XqMultiFileListener::FLRecordAdded(XqFile* pFile, int32_t lRecord, XqFileRecord* pRecord) {
  ForEach("FLRecordAdded()", [&](XqFileListener* p) { p->FLRecordAdded(pFile, lRecord, pRecord); });
}

void XqMultiFileListener::FLRecordChanged(XqFile* pFile, int32_t lOldRecord, XqFileRecord* pOldRecord,
                                          int32_t lNewRecord, XqFileRecord* pNewRecord) {
  ForEach("FLRecordChanged()",
          [&](XqFileListener* p) { p->FLRecordChanged(pFile, lOldRecord, pOldRecord, lNewRecord, pNewRecord); });
}

void XqMultiFileListener::FLRecordReplaced(XqFile* pFile, int32_t lOldRecord, XqFileRecord* pOldRecord,
                                           int32_t lNewRecord, XqFileRecord* pNewRecord, bool bWasInRecordSet,
                                           bool bWasInRecordList) {
  ForEach("FLRecordReplaced()", [&](XqFileListener* p) {
    p->FLRecordReplaced(pFile, lOldRecord, pOldRecord, lNewRecord, pNewRecord, bWasInRecordSet, bWasInRecordList);
  });
}

// ---- Checkpoints ----
// They ask their data file to attach, detach and restore them, so they are
// built with the data-file class.
#ifdef XQ_LISTENER_HAS_FILE_CLASS

XqFileCheckPoint::~XqFileCheckPoint() {
  // An expired checkpoint has already detached itself in SetModified, so only a live, bound one
  // detaches here.
  if (m_bExpired || !m_pFile) return;
  // An XqException from the removal is caught here, so it never leaves the destructor.
  try {
    m_pFile->RemoveActionListener(this);
  } catch (XqException&) {
    // The file's list no longer holds it: nothing is left to detach.
  }
}

void XqFileCheckPoint::SetModified(XqFile* pFile) try {
  // Expiry is one-way: once set, later events return at once, so this path detaches at most once.
  if (m_bExpired) return;
  // The flag is set before detaching, so an event arriving during the removal returns at once.
  m_bExpired = true;
  // Detaches from the file that sent the event, which is the pFile argument rather than the stored
  // m_pFile.
  if (pFile) pFile->RemoveActionListener(this);
}
XQ_CATCH("SetModified()", kCheckPoint)

void XqFileCheckPoint::FLClose(XqFile* pFile) try { SetModified(pFile); }
XQ_CATCH("FLClose()", kCheckPoint)

void XqFileCheckPoint::FLDestroy(XqFile* pFile) try { SetModified(pFile); }
XQ_CATCH("FLDestroy()", kCheckPoint)

void XqFileCheckPoint::FLOpen(XqFile* pFile) try { SetModified(pFile); }
XQ_CATCH("FLOpen()", kCheckPoint)

void XqFileCheckPoint::FLRefresh(XqFile* pFile) try { SetModified(pFile); }
XQ_CATCH("FLRefresh()", kCheckPoint)

void XqFileCheckPoint::FLRecordRemoved(XqFile* pFile, int32_t, XqFileRecord*) try { SetModified(pFile); }
XQ_CATCH("FLRecordRemoved()", kCheckPoint)

void XqFileCheckPoint::FLRecordAdded(XqFile* pFile, int32_t, XqFileRecord*) try { SetModified(pFile); }
XQ_CATCH("FLRecordAdded()", kCheckPoint)

void XqFileCheckPoint::FLRecordChanged(XqFile* pFile, int32_t, XqFileRecord*, int32_t, XqFileRecord*) try {
  SetModified(pFile);
}
XQ_CATCH("FLRecordChanged()", kCheckPoint)

void XqFileCheckPoint::Restore() try {
  // A checkpoint without a file has nothing to restore into.
  if (!m_pFile) XqGenerateException("Checkpoint is not bound to a file", kCheckPoint);
  m_pFile->RestoreCheckPoint(this);
}
XQ_CATCH("Restore()", kCheckPoint)

XqPlainFCheckPoint::XqPlainFCheckPoint(XqFile* pFile, const XqSet& recordSet, bool bExpired) try
    : XqFileCheckPoint(pFile, bExpired), m_savedSet(recordSet) {
  // Attached last, once the checkpoint is complete.
  if (!bExpired && pFile) pFile->AddActionListener(this);
}
XQ_CATCH("Constructor", kPlain)

XqPlainFCheckPoint::~XqPlainFCheckPoint() = default;

XqFileCheckPoint* XqPlainFCheckPoint::Clone() const try {
  // The clone keeps the expired state: an unexpired clone registers itself with the file as a
  // listener of its own; an expired one does not.
  return new XqPlainFCheckPoint(GetFile(), m_savedSet, IsExpired());
}
XQ_CATCH("Clone()", kPlain)

void XqPlainFCheckPoint::CopyRecordSetTo(XqSet& target) const try { target = m_savedSet; }
XQ_CATCH("CopyRecordSetTo()", kPlain)

#endif
