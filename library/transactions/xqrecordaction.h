// Record actions: one undoable, serialisable edit of one table. An action
// applies itself through the table's driver step (DataAdd, DataDelete, ...)
// and then the table's upkeep of indexes, record sets and listeners
// (FileMaintenance...), as one step: when the upkeep fails the driver step is
// rolled back before the failure is reported.
//
// Serialised form: the type code byte, then the class's data (record images
// in the raw serial form of XqFileRecord, record numbers as 4 bytes). An
// image carries no field count, so an action reads back only with the table
// it was written for. The codes: 'A' add, 'P' append, 'D' delete, 'I' insert,
// 'M' modify, 'R' remove, 'U' update, 'C' replace, and the byte 0 for the
// action that does nothing.
//
// An action holds no reference to a table: every operation gets it anew.
#pragma once

#include <cstdint>
#include <memory>

#include "xqexcept.h"
#include "xqinit.h"

class XqFile;
class XqFileRecord;
class XqInputStreamInterface;
class XqOutputStreamInterface;
class XqString;

// The transaction failures raised with another failure's call path.
[[noreturn]] void XqGenerateCommitFailure(const char* sFormat, const char* sClassName, const char* sCallpath, ...)
    XQ_PRINTF(1, 4);
[[noreturn]] void XqGenerateRollbackFailure(const char* sFormat, const char* sClassName, const char* sCallpath, ...)
    XQ_PRINTF(1, 4);

class XqRecordAction {
 public:
  XqRecordAction() = default;
  XqRecordAction(const XqRecordAction&) = default;
  XqRecordAction& operator=(const XqRecordAction&) = delete;

  virtual void WriteData(XqOutputStreamInterface& out) const = 0;
  virtual ~XqRecordAction();
  virtual bool IsApplicableTo(const XqFile& table) const = 0;
  virtual XqRecordAction* Clone() const = 0;
  // Applies the action and returns its inverse (owned by the caller).
  virtual XqRecordAction* Commit(XqFile& table) = 0;
  // The inverse from the table's present state, applying nothing.
  virtual XqRecordAction* GenerateInverse(XqFile& table) = 0;
  // Applies the action without building an inverse.
  virtual void PermanentCommit(XqFile& table) = 0;
  // Appends a one-line description; returns the text.
  virtual XqString& Describe(XqString& sText) const = 0;
  virtual char GetType() const = 0;

  // The registry of readers by type code; duplicates are refused.
  static void RegisterAction(char cType, XqRecordActionReader pReader);
  // Reads the code byte and lets its reader build the action.
  static XqRecordAction* Read(XqFile& table, XqInputStreamInterface& in);
  // Read, for a walk that reads action after action of one table: an append
  // read after an append whose record is spent (committed, not kept by its
  // inverse) takes that action and record over from pSpent instead of making
  // new ones. pSpent is emptied whenever it is taken, even by a failure.
  static XqRecordAction* ReadReusing(XqFile& table, XqInputStreamInterface& in, std::unique_ptr<XqRecordAction>& pSpent);
  // The code byte, then WriteData.
  void Write(XqOutputStreamInterface& out) const;

  // The readers the library start-up registers, in its order.
  static const XqRecordActionReaderEntry* GetReaderTable(size_t& count);

 protected:
  static void AtomicAdd(XqFile& table, XqFileRecord& record);
  static int32_t AtomicAppend(XqFile& table, XqFileRecord& record);
  static void AtomicDelete(XqFile& table, int32_t lRecNum, XqFileRecord* pBuffer);
  static int32_t AtomicInsert(XqFile& table, int32_t lRecNum, XqFileRecord& record);
  static int32_t AtomicModify(XqFile& table, int32_t lRecNum, XqFileRecord& newImage, XqFileRecord* pBuffer);
  // Returns the number the removed record had.
  static int32_t AtomicRemove(XqFile& table, XqFileRecord& keyRecord, XqFileRecord* pBuffer);
  // pRemovedImage, when given, receives the whole record that was replaced;
  // the numbers removed and added are returned through the last two.
  static void AtomicReplace(XqFile& table, XqFileRecord& oldRecord, XqFileRecord& newRecord,
                            XqFileRecord* pRemovedImage, int32_t* plRemoved = nullptr, int32_t* plAdded = nullptr);
  static void AtomicUpdate(XqFile& table, XqFileRecord& newImage, XqFileRecord* pBuffer);
  static void OutOfPlaceModify(XqFile& table, int32_t lOldNumber, XqFileRecord& oldImage, int32_t lNewNumber,
                               XqFileRecord& newImage);

  // Undo helpers never raise: their failures are appended to e's message.
  // A record taken out is put back at the number it had.
  static void UndoAdd(XqFile& table, XqException& e, XqFileRecord& record) noexcept;
  static void UndoAppend(XqFile& table, XqException& e, int32_t lRecNum) noexcept;
  static void UndoDelete(XqFile& table, XqException& e, int32_t lRecNum, XqFileRecord& image) noexcept;
  static void UndoInsert(XqFile& table, XqException& e, int32_t lRecNum) noexcept;
  static void UndoModify(XqFile& table, XqException& e, XqFileRecord& oldImage, int32_t lRecNum,
                         XqFileRecord& newImage) noexcept;
  static void UndoRemove(XqFile& table, XqException& e, int32_t lRecNum, XqFileRecord& record) noexcept;
  static void UndoUpdate(XqFile& table, XqException& e, XqFileRecord& oldImage, XqFileRecord& newImage) noexcept;
  // Takes out the record added as number lAdded and puts the old record
  // back as number lRemoved.
  static void UndoReplace(XqFile& table, XqException& e, int32_t lRemoved, int32_t lAdded, XqFileRecord& oldRecord,
                          XqFileRecord& newRecord) noexcept;

  // A new record buffer of the table filled from a record image.
  static std::unique_ptr<XqFileRecord> ReadImage(XqFile& table, XqInputStreamInterface& in);
  static std::unique_ptr<XqFileRecord> CloneRecord(const XqFileRecord& record);
};

// The actions that carry one record image.
class XqSingleRecordAction : public XqRecordAction {
 public:
  const XqFileRecord& GetRecord() const { return *m_pRecord; }
  void WriteData(XqOutputStreamInterface& out) const override;

 protected:
  explicit XqSingleRecordAction(const XqFileRecord& record);
  XqSingleRecordAction(XqFile& table, XqInputStreamInterface& in);
  XqSingleRecordAction(const XqSingleRecordAction& other);
  ~XqSingleRecordAction() override;
  std::unique_ptr<XqFileRecord> m_pRecord;
};

class XqAddAction : public XqSingleRecordAction {
 public:
  explicit XqAddAction(const XqFileRecord& record);
  XqAddAction(XqFile& table, XqInputStreamInterface& in);
  XqAddAction(const XqAddAction& other) = default;
  bool IsApplicableTo(const XqFile& table) const override;
  XqRecordAction* Clone() const override { return new XqAddAction(*this); }
  XqRecordAction* Commit(XqFile& table) override;
  XqRecordAction* GenerateInverse(XqFile& table) override;
  void PermanentCommit(XqFile& table) override;
  XqString& Describe(XqString& sText) const override;
  char GetType() const override { return 'A'; }
  static XqRecordAction* ReadData(XqFile& table, XqInputStreamInterface& in);
};

class XqAppendAction : public XqSingleRecordAction {
 public:
  explicit XqAppendAction(const XqFileRecord& record);
  XqAppendAction(XqFile& table, XqInputStreamInterface& in);
  XqAppendAction(const XqAppendAction& other) = default;
  bool IsApplicableTo(const XqFile&) const override { return true; }
  XqRecordAction* Clone() const override { return new XqAppendAction(*this); }
  XqRecordAction* Commit(XqFile& table) override;
  XqRecordAction* GenerateInverse(XqFile& table) override;
  void PermanentCommit(XqFile& table) override;
  XqString& Describe(XqString& sText) const override;
  char GetType() const override { return 'P'; }
  static XqRecordAction* ReadData(XqFile& table, XqInputStreamInterface& in);
  // What ReadData reads, into this action's own record.
  void ReadDataAgain(XqInputStreamInterface& in);
};

class XqDeleteAction : public XqRecordAction {
 public:
  explicit XqDeleteAction(int32_t lRecNum);
  XqDeleteAction(XqFile& table, XqInputStreamInterface& in);
  XqDeleteAction(const XqDeleteAction& other) = default;
  void WriteData(XqOutputStreamInterface& out) const override;
  bool IsApplicableTo(const XqFile&) const override { return true; }
  XqRecordAction* Clone() const override { return new XqDeleteAction(*this); }
  XqRecordAction* Commit(XqFile& table) override;
  XqRecordAction* GenerateInverse(XqFile& table) override;
  void PermanentCommit(XqFile& table) override;
  XqString& Describe(XqString& sText) const override;
  char GetType() const override { return 'D'; }
  int32_t GetRecordNumber() const { return m_lRecNum; }
  static XqRecordAction* ReadData(XqFile& table, XqInputStreamInterface& in);

 private:
  int32_t m_lRecNum;
};

class XqInsertAction : public XqSingleRecordAction {
 public:
  XqInsertAction(int32_t lRecNum, const XqFileRecord& record);
  XqInsertAction(XqFile& table, XqInputStreamInterface& in);
  XqInsertAction(const XqInsertAction& other) = default;
  void WriteData(XqOutputStreamInterface& out) const override;
  bool IsApplicableTo(const XqFile&) const override { return true; }
  XqRecordAction* Clone() const override { return new XqInsertAction(*this); }
  XqRecordAction* Commit(XqFile& table) override;
  XqRecordAction* GenerateInverse(XqFile& table) override;
  void PermanentCommit(XqFile& table) override;
  XqString& Describe(XqString& sText) const override;
  char GetType() const override { return 'I'; }
  int32_t GetRecordNumber() const { return m_lRecNum; }
  static XqRecordAction* ReadData(XqFile& table, XqInputStreamInterface& in);

 private:
  int32_t m_lRecNum;
};

class XqModifyAction : public XqSingleRecordAction {
 public:
  XqModifyAction(int32_t lRecNum, const XqFileRecord& newImage);
  XqModifyAction(XqFile& table, XqInputStreamInterface& in);
  XqModifyAction(const XqModifyAction& other) = default;
  void WriteData(XqOutputStreamInterface& out) const override;
  bool IsApplicableTo(const XqFile&) const override { return true; }
  XqRecordAction* Clone() const override { return new XqModifyAction(*this); }
  XqRecordAction* Commit(XqFile& table) override;
  XqRecordAction* GenerateInverse(XqFile& table) override;
  void PermanentCommit(XqFile& table) override;
  XqString& Describe(XqString& sText) const override;
  char GetType() const override { return 'M'; }
  int32_t GetRecordNumber() const { return m_lRecNum; }
  static XqRecordAction* ReadData(XqFile& table, XqInputStreamInterface& in);

 private:
  int32_t m_lRecNum;
};

class XqNullAction : public XqRecordAction {
 public:
  XqNullAction() = default;
  void WriteData(XqOutputStreamInterface&) const override {}
  bool IsApplicableTo(const XqFile&) const override { return true; }
  XqRecordAction* Clone() const override { return new XqNullAction(); }
  XqRecordAction* Commit(XqFile&) override { return new XqNullAction(); }
  XqRecordAction* GenerateInverse(XqFile&) override { return new XqNullAction(); }
  void PermanentCommit(XqFile&) override {}
  XqString& Describe(XqString& sText) const override;
  char GetType() const override { return '\0'; }
  static XqRecordAction* ReadData(XqFile& table, XqInputStreamInterface& in);
};

class XqRemoveAction : public XqSingleRecordAction {
 public:
  explicit XqRemoveAction(const XqFileRecord& record);
  XqRemoveAction(XqFile& table, XqInputStreamInterface& in);
  XqRemoveAction(const XqRemoveAction& other) = default;
  bool IsApplicableTo(const XqFile& table) const override;
  XqRecordAction* Clone() const override { return new XqRemoveAction(*this); }
  XqRecordAction* Commit(XqFile& table) override;
  XqRecordAction* GenerateInverse(XqFile& table) override;
  void PermanentCommit(XqFile& table) override;
  XqString& Describe(XqString& sText) const override;
  char GetType() const override { return 'R'; }
  static XqRecordAction* ReadData(XqFile& table, XqInputStreamInterface& in);
};

class XqUpdateAction : public XqSingleRecordAction {
 public:
  explicit XqUpdateAction(const XqFileRecord& newImage);
  XqUpdateAction(XqFile& table, XqInputStreamInterface& in);
  XqUpdateAction(const XqUpdateAction& other) = default;
  bool IsApplicableTo(const XqFile& table) const override;
  XqRecordAction* Clone() const override { return new XqUpdateAction(*this); }
  XqRecordAction* Commit(XqFile& table) override;
  XqRecordAction* GenerateInverse(XqFile& table) override;
  void PermanentCommit(XqFile& table) override;
  XqString& Describe(XqString& sText) const override;
  char GetType() const override { return 'U'; }
  static XqRecordAction* ReadData(XqFile& table, XqInputStreamInterface& in);
};

class XqReplaceAction : public XqRecordAction {
 public:
  XqReplaceAction(const XqFileRecord& oldRecord, const XqFileRecord& newRecord);
  XqReplaceAction(XqFile& table, XqInputStreamInterface& in);
  XqReplaceAction(const XqReplaceAction& other);
  ~XqReplaceAction() override;
  void WriteData(XqOutputStreamInterface& out) const override;
  bool IsApplicableTo(const XqFile& table) const override;
  XqRecordAction* Clone() const override { return new XqReplaceAction(*this); }
  XqRecordAction* Commit(XqFile& table) override;
  XqRecordAction* GenerateInverse(XqFile& table) override;
  void PermanentCommit(XqFile& table) override;
  XqString& Describe(XqString& sText) const override;
  char GetType() const override { return 'C'; }
  const XqFileRecord& GetOldRecord() const { return *m_pOld; }
  const XqFileRecord& GetNewRecord() const { return *m_pNew; }
  static XqRecordAction* ReadData(XqFile& table, XqInputStreamInterface& in);

 private:
  std::unique_ptr<XqFileRecord> m_pOld;
  std::unique_ptr<XqFileRecord> m_pNew;
};
