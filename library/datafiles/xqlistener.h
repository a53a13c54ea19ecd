// Listeners of a data file. A data file tells its one XqMultiFileListener of
// every event (open, close, refresh, locks, transactions, record edits); the
// list passes each notification on to the listeners it holds, the most
// recently added first. A listener overrides what it cares about; whatever it
// does not override ends in ActionHandler with an action code.
//
// The checkpoint (XqPlainFCheckPoint) keeps a copy of a file's record set and
// expires, detaching itself, at the first event that could make the copy
// meaningless (a record added, removed or changed, a refresh, a close, an
// open, the file's destruction).
#pragma once

#include <cstdint>

#include "xqset.h"
#include "xqvector.h"

class XqFile;
class XqFileRecord;
class XqMultiFileListener;

class XqFileListener {
 public:
  // The action codes of ActionHandler; the value is the record number or -1.
  static constexpr char kActionRecordInserted = 0;
  static constexpr char kActionRecordDeleted = 1;
  static constexpr char kActionFileDestroyed = 2;
  static constexpr char kActionRecordModified = 3;
  static constexpr char kActionFileRefreshed = 4;
  static constexpr char kActionFileOpened = 5;
  static constexpr char kActionTransactionBegun = 6;
  static constexpr char kActionTransactionEnded = 7;
  static constexpr char kActionRecordReplaced = 8;

  XqFileListener() = default;
  XqFileListener(const XqFileListener&) = delete;
  XqFileListener& operator=(const XqFileListener&) = delete;
  // A listener still in a list when it goes is the caller's fault; it is
  // never reported from here (a destructor that throws ends the program
  // under std::unique_ptr and every container): remove it first.
  virtual ~XqFileListener();

  virtual void ActionHandler(XqFile* pFile, char cAction, int32_t lValue);
  virtual void FLActivate(XqFile* pFile);
  virtual void FLCheckSystemSet(XqFile* pFile);
  virtual void FLClose(XqFile* pFile);
  virtual void FLDeactivate(XqFile* pFile);
  virtual void FLDestroy(XqFile* pFile);
  virtual void FLLock(XqFile* pFile, int32_t lLockType);
  virtual void FLOpen(XqFile* pFile);
  virtual void FLRecordDeleted(XqFile* pFile, int32_t lRecord);
  virtual void FLRecordInserted(XqFile* pFile, int32_t lRecord);
  virtual void FLRecordModified(XqFile* pFile, int32_t lRecord);
  virtual void FLRefresh(XqFile* pFile);
  virtual void FLUnlock(XqFile* pFile, int32_t lLockType);
  virtual void FLTransactionBegun(XqFile* pFile);
  virtual void FLTransactionEnded(XqFile* pFile);
  virtual void FLRecordRemoved(XqFile* pFile, int32_t lRecord, XqFileRecord* pRecord);
  virtual void FLRecordAdded(XqFile* pFile, int32_t lRecord, XqFileRecord* pRecord);
  virtual void FLRecordChanged(XqFile* pFile, int32_t lOldRecord, XqFileRecord* pOldRecord, int32_t lNewRecord,
                               XqFileRecord* pNewRecord);
  virtual void FLRecordReplaced(XqFile* pFile, int32_t lOldRecord, XqFileRecord* pOldRecord, int32_t lNewRecord,
                                XqFileRecord* pNewRecord, bool bWasInRecordSet, bool bWasInRecordList);

  // The number of lists that hold this listener.
  int32_t GetReferenceCount() const { return m_lReferenceCount; }
  // A deactivated list delivers nothing; only the list class looks at it.
  bool GetDeactivated() const { return m_bDeactivated; }
  void SetDeactivated(bool bDeactivated) { m_bDeactivated = bDeactivated; }

 private:
  friend class XqMultiFileListener;

  bool m_bDeactivated = false;
  int32_t m_lReferenceCount = 0;
};

// The list of listeners that a data file owns. It holds each listener once,
// in order of addition, and owns none of them. Every notification goes to the
// listeners from the last added to the first; a listener may remove itself
// (or another) while it is being told, and one added meanwhile is not told.
class XqMultiFileListener : public XqFileListener {
 public:
  XqMultiFileListener() = default;
  ~XqMultiFileListener() override;

  // Appends the listener unless it is already held; counts the reference.
  // The list itself is refused.
  void Add(XqFileListener* pListener);
  // Takes the listener out and releases its reference; nothing when absent.
  void Remove(XqFileListener* pListener);
  // The listeners, in order of addition.
  const XqVector<XqFileListener*>& GetListeners() const { return m_listeners; }

  void ActionHandler(XqFile* pFile, char cAction, int32_t lValue) override;
  void FLActivate(XqFile* pFile) override;
  void FLCheckSystemSet(XqFile* pFile) override;
  void FLClose(XqFile* pFile) override;
  void FLDeactivate(XqFile* pFile) override;
  void FLDestroy(XqFile* pFile) override;
  void FLLock(XqFile* pFile, int32_t lLockType) override;
  void FLOpen(XqFile* pFile) override;
  void FLRecordDeleted(XqFile* pFile, int32_t lRecord) override;
  void FLRecordInserted(XqFile* pFile, int32_t lRecord) override;
  void FLRecordModified(XqFile* pFile, int32_t lRecord) override;
  void FLRefresh(XqFile* pFile) override;
  void FLUnlock(XqFile* pFile, int32_t lLockType) override;
  void FLTransactionBegun(XqFile* pFile) override;
  void FLTransactionEnded(XqFile* pFile) override;
  void FLRecordRemoved(XqFile* pFile, int32_t lRecord, XqFileRecord* pRecord) override;
  void FLRecordAdded(XqFile* pFile, int32_t lRecord, XqFileRecord* pRecord) override;
  void FLRecordChanged(XqFile* pFile, int32_t lOldRecord, XqFileRecord* pOldRecord, int32_t lNewRecord,
                       XqFileRecord* pNewRecord) override;
  void FLRecordReplaced(XqFile* pFile, int32_t lOldRecord, XqFileRecord* pOldRecord, int32_t lNewRecord,
                        XqFileRecord* pNewRecord, bool bWasInRecordSet, bool bWasInRecordList) override;

 private:
  // Calls fn on every listener present now, last added first, skipping those
  // that left the list during the walk.
  template <class Fn>
  void ForEach(const char* sMethod, Fn fn);

  XqVector<XqFileListener*> m_listeners;
};

// A saved state of a data file that expires at the file's first relevant
// change. Close, destroy, open, refresh and added, removed or changed records
// expire it (it then leaves the file's listeners); locks, transactions,
// activation changes and replaced records leave it valid.
class XqFileCheckPoint : public XqFileListener {
 public:
  // Detaches a checkpoint that has not expired from its file's listeners.
  ~XqFileCheckPoint() override;

  void FLClose(XqFile* pFile) override;
  void FLDestroy(XqFile* pFile) override;
  void FLOpen(XqFile* pFile) override;
  void FLRefresh(XqFile* pFile) override;
  void FLRecordRemoved(XqFile* pFile, int32_t lRecord, XqFileRecord* pRecord) override;
  void FLRecordAdded(XqFile* pFile, int32_t lRecord, XqFileRecord* pRecord) override;
  void FLRecordChanged(XqFile* pFile, int32_t lOldRecord, XqFileRecord* pOldRecord, int32_t lNewRecord,
                       XqFileRecord* pNewRecord) override;

  // A new checkpoint of the same kind, owned by the caller.
  virtual XqFileCheckPoint* Clone() const = 0;
  virtual bool IsExpired() const { return m_bExpired; }
  // Makes target equal to the saved record set (size and members).
  virtual void CopyRecordSetTo(XqSet& target) const = 0;
  // Asks the file to restore this checkpoint (XqFile::RestoreCheckPoint).
  virtual void Restore();

  // Expires the checkpoint and removes it from pFile's listeners; a later
  // call does nothing.
  void SetModified(XqFile* pFile);
  XqFile* GetFile() const { return m_pFile; }

 protected:
  XqFileCheckPoint(XqFile* pFile, bool bExpired) : m_pFile(pFile), m_bExpired(bExpired) {}

 private:
  XqFile* m_pFile;
  bool m_bExpired;
};

// The checkpoint of the record set. XqFile::GetCheckPoint makes one with
// `new XqPlainFCheckPoint(this, recordSet)`; the constructor copies the set
// and, unless bExpired, adds the checkpoint to the file's listeners.
class XqPlainFCheckPoint : public XqFileCheckPoint {
 public:
  XqPlainFCheckPoint(XqFile* pFile, const XqSet& recordSet, bool bExpired = false);
  ~XqPlainFCheckPoint() override;

  // Same file, same expired flag, a copy of the saved set; attached only when
  // not expired.
  XqFileCheckPoint* Clone() const override;
  void CopyRecordSetTo(XqSet& target) const override;
  const XqSet& GetSavedSet() const { return m_savedSet; }

 private:
  XqSet m_savedSet;
};
