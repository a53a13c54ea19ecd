// The clustered file base: data operations through the primary index with
// their undo, positioning, the index update bracket of transactions,
// opening, creation, copy and the record layout.
#include "padfile.h"

#include <cstring>
#include <exception>

#include "xqblobfile.h"
#include "xqini.h"
#include "xqiointerface.h"
#include "xqprogress.h"

namespace {

constexpr const char* kClass = "PADFileBase";

}  // namespace

// ---- The index bracket ----------------------------------------------------------------

XqPIndexLock::XqPIndexLock(XqPrimaryIndex& index) : m_index(index) { m_index.BeginUpdates(); }

XqPIndexLock::~XqPIndexLock() {
  if (m_bCommitted) return;
  m_bCommitted = true;
  try {
    m_index.CommitUpdates();
  } catch (...) {
  }
}

void XqPIndexLock::Commit() {
  if (m_bCommitted) return;
  m_bCommitted = true;
  m_index.CommitUpdates();
}

// ---- Construction -------------------------------------------------------------------------

PADFileBase::PADFileBase() : XqFile(nullptr, 1, nullptr) {}

PADFileBase::~PADFileBase() {
  try {
    ReleaseIndexLock();
  } catch (...) {
  }
}

void PADFileBase::ReleaseIndexLock() {
  std::unique_ptr<XqPIndexLock> pLock = std::move(m_pIndexLock);
  if (pLock) pLock->Commit();
}

// A new bracket opens before the old one commits.
void PADFileBase::ReplaceIndexLock() {
  auto pNew = std::make_unique<XqPIndexLock>(Index());
  std::unique_ptr<XqPIndexLock> pOld = std::move(m_pIndexLock);
  m_pIndexLock = std::move(pNew);
  if (pOld) pOld->Commit();
}

XqPrimaryIndex& PADFileBase::Index() {
  XqPrimaryIndex* pIndex = GetPrimaryIndex();
  if (pIndex == nullptr) XqGenerateException("The clustered file is not open", kClass);
  return *pIndex;
}

PADRecord& PADFileBase::CheckRecord(XqFileRecord* pRecord) const {
  PADRecord* p = dynamic_cast<PADRecord*>(pRecord);
  if (p == nullptr) XqGenerateException("Passed-in file record is not a PAD record", kClass);
  if (p->GetBufferLength() != GetRecordLength())
    XqGenerateException("Passed-in PAD record has %u bytes, but the records of \"%s\" have %u", kClass,
                        p->GetBufferLength(), GetFileName(), GetRecordLength());
  return *p;
}

void PADFileBase::SetMustReopen(const char* sFileName, const std::string& sWhy) {
  m_sLostName = sFileName != nullptr ? sFileName : "";
  m_sLostWhy = sWhy;
}

void PADFileBase::CheckNotLost() const {
  if (m_sLostName.empty()) return;
  XqGenerateFileException("\"%s\" could not be opened again after %s; open the table again", kClass,
                          m_sLostName.c_str(), m_sLostName.c_str(), m_sLostWhy.c_str());
}

void PADFileBase::CheckWritable() const {
  CheckNotLost();
  if (!IsWritable()) XqGenerateFileException("File \"%s\" is open read-only", kClass, GetFileName(), GetFileName());
}

// ---- Edit and read brackets ------------------------------------------------------------------

namespace {

// Brackets one data operation: the derived class locks, checks and journals
// around it; an operation that throws ends its bracket as failed.
class EditBracket {
 public:
  EditBracket(PADFileBase& file, bool bByNumber) : m_file(file) { m_file.BeginEdit(bByNumber); }
  EditBracket(const EditBracket&) = delete;
  EditBracket& operator=(const EditBracket&) = delete;
  ~EditBracket() {
    if (m_bDone) return;
    try {
      m_file.EndEdit(false);
    } catch (XqException&) {
    }
  }
  void Done() {
    m_bDone = true;
    m_file.EndEdit(true);
  }

 private:
  PADFileBase& m_file;
  bool m_bDone = false;
};

class ReadBracket {
 public:
  explicit ReadBracket(PADFileBase& file) : m_file(file) { m_file.BeginRead(); }
  ReadBracket(const ReadBracket&) = delete;
  ReadBracket& operator=(const ReadBracket&) = delete;
  ~ReadBracket() { m_file.EndRead(); }

 private:
  PADFileBase& m_file;
};

}  // namespace

// ---- Data operations ----------------------------------------------------------------------

int32_t PADFileBase::DataAdd(XqFileRecord* pRecord) try {
  CheckWritable();
  PADRecord& record = CheckRecord(pRecord);
  EditBracket bracket(*this, false);
  // Under the edit's lock the blob store is as others left it: a blob held
  // in memory whose number they gave out takes a free one first.
  record.RenumberHeldBlobs();
  XqPrimaryIndex& index = Index();
  const int32_t n = index.Insert(record, 0);
  if (GetBlobFile() != nullptr) {
    try {
      record.IncrementBlobReferences();
    } catch (XqException&) {
      try {
        index.Delete(record, nullptr);
      } catch (XqException&) {
      }
      throw;
    }
  }
  bracket.Done();
  return n;
}
XQ_CATCH("DataAdd()", kClass)

int32_t PADFileBase::DataAppend(XqFileRecord* pRecord) try { return DataAdd(pRecord); }
XQ_CATCH("DataAppend()", kClass)

int32_t PADFileBase::DataInsert(int32_t, XqFileRecord* pRecord) try { return DataAdd(pRecord); }
XQ_CATCH("DataInsert()", kClass)

void PADFileBase::DataDelete(int32_t lRecNum, XqFileRecord* pDeleted) try {
  CheckWritable();
  PADRecord& deleted = CheckRecord(pDeleted != nullptr ? pDeleted : GetSpareRecord());
  EditBracket bracket(*this, true);
  CheckRecordNumber(lRecNum);
  XqPrimaryIndex& index = Index();
  index.Delete(lRecNum, &deleted);
  if (GetBlobFile() != nullptr) {
    try {
      deleted.DecrementBlobReferences();
    } catch (XqException&) {
      try {
        index.Insert(deleted, 0);
      } catch (XqException&) {
      }
      throw;
    }
  }
  bracket.Done();
}
XQ_CATCH("DataDelete()", kClass)

int32_t PADFileBase::DataRemove(XqFileRecord* pKeyRecord, XqFileRecord* pRemoved) try {
  CheckWritable();
  if (pKeyRecord == nullptr) XqGenerateException("null pointer: pKeyRecord", kClass);
  PADRecord& removed = CheckRecord(pRemoved != nullptr ? pRemoved : GetCurrentRecord());
  EditBracket bracket(*this, false);
  XqPrimaryIndex& index = Index();
  const int32_t n = index.Delete(*pKeyRecord, &removed);
  if (GetBlobFile() != nullptr) {
    try {
      removed.DecrementBlobReferences();
    } catch (XqException&) {
      try {
        index.Insert(removed, 0);
      } catch (XqException&) {
      }
      throw;
    }
  }
  bracket.Done();
  return n;
}
XQ_CATCH("DataRemove()", kClass)

// The old record, removed by the first step, receives what the file held;
// a record that is its own old buffer would lose the new values to it.
namespace {

struct OldBuffer {
  std::unique_ptr<XqFileRecord> own;
  XqFileRecord* p;
};

}  // namespace

// A record number the file does not have is refused by its name and the
// number, before the index is asked for its place in a leaf.
void PADFileBase::CheckRecordNumber(int32_t lRecNum) {
  const uint32_t ulCount = GetNumRecords();
  if (lRecNum < 1 || static_cast<uint32_t>(lRecNum) > ulCount)
    XqGenerateFileException("Record %d is not in \"%s\", which has %u records", kClass, GetFileName(),
                            static_cast<int>(lRecNum), GetFileName(), ulCount);
}

int32_t PADFileBase::ReplaceRecord(bool bByNumber, int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) {
  CheckWritable();
  PADRecord& record = CheckRecord(pRecord);
  OldBuffer old{nullptr, pOldRecord != nullptr ? pOldRecord : GetSpareRecord()};
  if (old.p == pRecord) {
    old.own.reset(GetNewRecord());
    old.p = old.own.get();
  }
  PADRecord& previous = CheckRecord(old.p);
  EditBracket bracket(*this, bByNumber);
  if (bByNumber) CheckRecordNumber(lRecNum);
  record.RenumberHeldBlobs();
  XqPrimaryIndex& index = Index();
  // By number (a modify) or by the new record's key (an update).
  if (bByNumber)
    index.Delete(lRecNum, &previous);
  else
    index.Delete(record, &previous);
  int32_t n = 0;
  try {
    n = index.Insert(record, 0);
  } catch (XqException&) {
    try {
      index.Insert(previous, 0);
    } catch (XqException&) {
    }
    throw;
  }
  if (GetBlobFile() != nullptr) {
    try {
      previous.UpdateBlobReferences(record);
    } catch (XqException&) {
      try {
        index.Delete(record, nullptr);
        index.Insert(previous, 0);
      } catch (XqException&) {
      }
      throw;
    }
  }
  bracket.Done();
  if (old.own && pOldRecord == nullptr) GetSpareRecord()->ReadFromBuffer(previous.GetImage());
  return n;
}

int32_t PADFileBase::DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) try {
  return ReplaceRecord(true, lRecNum, pRecord, pOldRecord);
}
XQ_CATCH("DataModify()", kClass)

int32_t PADFileBase::DataUpdate(XqFileRecord* pRecord, XqFileRecord* pOldRecord) try {
  return ReplaceRecord(false, 0, pRecord, pOldRecord);
}
XQ_CATCH("DataUpdate()", kClass)

// ---- Positioning --------------------------------------------------------------------------

void PADFileBase::GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) try {
  PADRecord& record = CheckRecord(pRecord != nullptr ? pRecord : GetCurrentRecord());
  ReadBracket bracket(*this);
  const uint32_t ulCount = GetNumRecords();
  if (ulRecNum < 1 || ulRecNum > ulCount)
    XqGenerateFileException("Record %u is not in \"%s\", which has %u records", kClass, GetFileName(), ulRecNum,
                            GetFileName(), ulCount);
  Index().GetRecord(static_cast<int32_t>(ulRecNum), record);
  m_lCurrentRecord = static_cast<int32_t>(ulRecNum);
}
XQ_CATCH("GotoRecord()", kClass)

// Called at the start of an edit, once the file's state is read afresh.
bool PADFileBase::CountBlobNames(std::vector<int32_t>& names) {
  const int32_t lCurrent = m_lCurrentRecord;
  bool bCounted = false;
  try {
    bCounted = CountBlobNamesByReading(names);
  } catch (...) {
    m_lCurrentRecord = lCurrent;
    throw;
  }
  m_lCurrentRecord = lCurrent;
  return bCounted;
}

int32_t PADFileBase::GotoRecordByPrimaryKeys(XqFileRecord* pKeyRecord, XqFileRecord* pRecord) try {
  if (pKeyRecord == nullptr) XqGenerateException("null pointer: pKeyRecord", kClass);
  PADRecord& record = CheckRecord(pRecord != nullptr ? pRecord : GetCurrentRecord());
  ReadBracket bracket(*this);
  m_lCurrentRecord = Index().GetRecord(*pKeyRecord, record);
  return m_lCurrentRecord;
}
XQ_CATCH("GotoRecordByPrimaryKeys()", kClass)

int32_t PADFileBase::GetRecordNumberByKey(XqFileRecord* pKeyRecord) try {
  if (pKeyRecord == nullptr) XqGenerateException("null pointer: pKeyRecord", kClass);
  std::unique_ptr<XqFileRecord> pScratch(GetNewRecord());
  ReadBracket bracket(*this);
  return Index().GetRecord(*pKeyRecord, *pScratch);
}
XQ_CATCH("GetRecordNumberByKey()", kClass)

XqFileRecord* PADFileBase::GetNewRecord() try {
  CheckNotLost();
  return new PADRecord(&GetFields(), GetBlobFile(), GetRecordLength());
}
XQ_CATCH("GetNewRecord()", kClass)

// ---- Transactions -------------------------------------------------------------------------

XqTransaction* PADFileBase::BeginTransaction(bool bWriteLock) try {
  XqTransaction* pTransaction = XqFile::BeginTransaction(bWriteLock);
  ReplaceIndexLock();
  return pTransaction;
}
XQ_CATCH("BeginTransaction()", kClass)

void PADFileBase::RegisterTransaction(XqTransaction* pTransaction) try {
  // Refused before the base binds it: a closed file cannot bracket its index,
  // and would keep the caller's transaction to end at its next open or close.
  Index();
  XqFile::RegisterTransaction(pTransaction);
  ReplaceIndexLock();
}
XQ_CATCH("RegisterTransaction()", kClass)

void PADFileBase::EndTransaction(XqTransaction* pTransaction) try {
  XqFile::EndTransaction(pTransaction);
  // The bracket's commit makes every change durable, the data file's too;
  // the data file is flushed here only when no bracket was held. Under a
  // write lock the caller still holds, the edits go to the files when that
  // lock goes, which says what became of them: written here, a failure
  // would lose the caller's earlier edits with only the end of a
  // transaction (often a failed one, whose caller ends it quietly) to say so.
  const bool bCommits = HoldsIndexLock();
  ReleaseIndexLock();
  if (!bCommits && GetPrimaryIndex() != nullptr && GetExclusiveLockCount() == 0) Flush();
}
XQ_CATCH("EndTransaction()", kClass)

// ---- Opening and closing ------------------------------------------------------------------

void PADFileBase::Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword,
                       const char* sAlternateStructure, XqIniFile* pAlternateStructure) try {
  if (sFileName == nullptr) XqGenerateException("Null pointer to filename", kClass);
  if (sPassword != nullptr && *sPassword != '\0')
    XqGenerateNotImplementedError("PADFileClustered does not support passwords", "Open()");
  PrepareOpen(sFileName, lOpenFlags);
  try {
    OpenSetup(sFileName, lOpenFlags, sAlternateStructure, pAlternateStructure);
    try {
      // The data file is laid out as PackFields lays the fields out, whatever
      // offsets the structure file gives.
      PackFields(GetFields());
      bool bBlobs = false;
      for (const XqField* pField : GetFields()) bBlobs = bBlobs || pField->GetType() == XQ_BLOB_FLD;
      if (bBlobs) OpenBlobFile(GetFileName(), lOpenFlags);
      SetRecordLength(DerivedOpen(GetPrimaryKeyCount(), GetFileName(), lOpenFlags));
      m_lCurrentRecord = 0;
      OpenFinish();
      m_sLostName.clear();
      m_sLostWhy.clear();
    } catch (XqException&) {
      try {
        Close();
      } catch (XqException&) {
      }
      throw;
    }
  } catch (...) {
    AbandonOpen();
    throw;
  }
}
XQ_CATCH("Open()", kClass)

void PADFileBase::Close() try {
  // The transaction's bracket commits while the index still exists; the
  // other steps run whatever fails, and the first failure is passed on.
  std::exception_ptr failure;
  try {
    if (GetOpenTransaction() != nullptr) EndTransaction(GetOpenTransaction());
  } catch (XqException&) {
    failure = std::current_exception();
  }
  try {
    ReleaseIndexLock();
  } catch (XqException&) {
    if (!failure) failure = std::current_exception();
  }
  try {
    DerivedClose();
  } catch (XqException&) {
    if (!failure) failure = std::current_exception();
  }
  m_lCurrentRecord = 0;
  XqFile::Close();
  if (failure) std::rethrow_exception(failure);
}
XQ_CATCH("Close()", kClass)

// ---- Creation, copy, layout -----------------------------------------------------------------

void PADFileBase::Create(const char* sName, vecXqFieldVector& fields, uint16_t usPrimaryKeyCount,
                         bool bBuildIndexes) try {
  if (sName == nullptr) XqGenerateException("Null pointer to filename", kClass);
  if (usPrimaryKeyCount == 0) XqGenerateException("PAD Files currently require primary indexes", "PADFileClustered");
  if (usPrimaryKeyCount > fields.size())
    XqGenerateException("A primary key of %u fields in a file of %u fields", kClass, usPrimaryKeyCount,
                        static_cast<unsigned>(fields.size()));
  const XqString sStructure = GetCompanionName(sName, ".xqs");
  // A delete a kill stopped under the name is finished first.
  FinishInterruptedDelete(sStructure.GetCString());
  // A create makes its files only where no link is: it never writes through one.
  RefuseLinkAt(sStructure.GetCString());
  RefuseLinkAt(GetCompanionName(sName, GetDefaultExtension()).GetCString());
  if (XqIOInterface::Exists(sStructure.GetCString()))
    XqGenerateFileException("Header file \"%s\" already exists", kClass, sStructure.GetCString(),
                            sStructure.GetCString());
  RefuseSecondTable(sName, GetDefaultExtension(), fields.size());

  XqIniFile memory;
  {
    // The structure describes the new file, not this object.
    const XqString sTitle(GetTitle());
    const uint16_t usOldKeys = GetPrimaryKeyCount();
    XqFileName name(sName);
    SetPrimaryKeyCount(usPrimaryKeyCount);
    SetTitle(name.GetFileName());
    try {
      if (bBuildIndexes) BuildEmptyIndexes(&name);
      XqFile::WriteStructure(&memory, &fields);
    } catch (...) {
      SetPrimaryKeyCount(usOldKeys);
      SetTitle(sTitle.GetCString());
      throw;
    }
    SetPrimaryKeyCount(usOldKeys);
    SetTitle(sTitle.GetCString());
    XqIniSection& info = *memory.GetSection("FileInfo");
    info.SetString("FileName", name.GetCompleteFileName());
    info.SetString("Title", name.GetFileName());
  }
  WriteStructureFile(sStructure.GetCString(), memory);
  try {
    DerivedCreateEmpty(usPrimaryKeyCount, sName, fields);
  } catch (XqException&) {
    // No structure file without its data.
    try {
      XqIOInterface::Delete(sStructure.GetCString());
    } catch (XqException&) {
    }
    throw;
  }
}
XQ_CATCH("Create()", kClass)

void PADFileBase::Copy(const char* sDestination, const char* sSource, const char*, bool bCopyStructure,
                       bool bCopyData) try {
  if (sDestination == nullptr || sSource == nullptr) XqGenerateException("Invalid parameter (null) in Copy", kClass);
  auto copyStructure = [&] {
    ReplaceWithCopy(GetCompanionName(sDestination, ".xqs").GetCString(), GetCompanionName(sSource, ".xqs").GetCString());
  };
  if (!bCopyData) {
    if (!bCopyStructure) return;
    // The structure as the source stands: a journal a killed edit left is
    // applied first.
    const XqString sFrom = GetCompanionName(sSource, GetFileType()->GetDefaultExtension());
    std::unique_ptr<FileHold> hold;
    if (xqport::PathExists(sFrom.GetCString())) hold = HoldFile(sFrom.GetCString(), false);
    copyStructure();
    return;
  }
  // One state of the source, with its primary index (a missing one is
  // rebuilt when the copy is opened; a stale one must not stay behind),
  // the secondary indexes and the blob store.
  CopyTable(sDestination, sSource, {".xqx"}, bCopyStructure, false);
}
XQ_CATCH("Copy()", kClass)

void PADFileBase::DeleteFile(const char* sName, const char*, bool bDeleteStructure, bool bDeleteData) try {
  DeleteFileSet(sName, bDeleteStructure, bDeleteData, {".xqx"});
}
XQ_CATCH("DeleteFile()", kClass)

void PADFileBase::Rename(const char* sNewName, const char* sOldName, const char* sPassword) try {
  if (sPassword != nullptr && *sPassword != '\0')
    XqGenerateFileException("XqFile's Rename can not handle passwords", "XqFile", sOldName);
  RenameFileSet(sNewName, sOldName, GetFileType()->GetDefaultExtension(), {".xqx"});
}
XQ_CATCH("Rename()", kClass)

void PADFileBase::PackFields(vecXqFieldVector& fields) try {
  uint32_t ulOffset = 0;
  for (XqField* pField : fields) {
    const char cType = pField->GetType();
    if (cType == XQ_BLOB_FLD && pField->GetLength() < 5) pField->SetLength(5);
    const uint32_t ulWidth = PADRecord::GetFieldWidth(cType, pField->GetLength());
    if (ulWidth == 0) {
      if (cType == 'A' || cType == 'Y')
        XqGenerateException("Field \"%s\" of type '%c' has a length of %d", kClass, pField->GetName(), cType,
                            static_cast<int>(pField->GetLength()));
      XqGenerateException("Unknown field type '%c'", kClass, cType);
    }
    if (ulOffset + ulWidth > 0xFFFFu)
      XqGenerateException("The fields need more than the %u bytes a record may have", kClass, 0xFFFFu);
    if (cType != 'A' && cType != 'Y' && cType != XQ_BLOB_FLD) pField->SetLength(static_cast<int16_t>(ulWidth));
    pField->SetByteOffset(static_cast<uint16_t>(ulOffset));
    ulOffset += ulWidth;
  }
}
XQ_CATCH("PackFields()", kClass)
