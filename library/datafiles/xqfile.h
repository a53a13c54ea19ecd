// The data-file base class and the file-type base class.
//
// XqFile is what every driver derives from. The driver supplies the physical
// format (open, record count, reading a record into a buffer, append, delete,
// modify, its record and field classes, its file type); the base supplies the
// rest: field definitions and descriptive data read from and written to the
// file's structure file (an ini file with the extension ".xqs"), user flags
// and categories, the record set and the position in it, the listeners, the
// lock counts, transactions, indexes, copy, rename and delete.
//
// The open protocol: a driver's Open calls OpenSetup first (which closes the
// object through the virtual Close and reads the structure), opens its own
// data with the same open flags, counts its records and calls OpenFinish last.
// A driver's Close releases its own resources and then calls XqFile::Close.
// A driver's destructor releases its own resources itself: by the time the
// base destructor runs, the driver part is gone and only XqFile::Close runs.
//
// The structure can come from an XqIniFile made without a file name (an
// in-memory structure, filled by WriteStructure): passed to Open as the
// alternate structure, no structure file is read from disk.
//
// Record numbers are 1-based: record edits take int32_t numbers, the driver's
// record count and position are unsigned 32-bit.
//
// Field indexes: one index file per indexed field, named like the data file
// with the field number as extension (".007"; numbers from 1000 on keep all
// their digits). Indexes are loaded or built on first use, follow every edit
// through the FileMaintenance operations, and are written back (replacing
// their files whole) when they are released. An edit that no upkeep
// followed (a driver's data operation called on its own) leaves them, and
// their files, to be built again when next needed. Key lookups and searches
// hand the indexes raw field values (XqFileRecord's raw GetField).
//
// The blob store (.xqb) is XqBlobFile: drivers with blob fields open it
// through OpenBlobFile, and a blob field's index is an XqBlobIndex over a
// read-only store of its own. The in-place sort is XqSortFileWrapper
// (xqsort.h). Transactions and the transaction log come from the transaction
// unit through XqTransactionHooks (xqinit.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "xqexcept.h"
#include "xqfield.h"
#include "xqfileedit.h"
#include "xqfilename.h"
#include "xqlistener.h"
#include "xqset.h"
#include "xqstring.h"
#include "xqvector.h"

class XqBlobFile;
class XqFile;
class XqFileRecord;
class XqFileTransactionLog;
class XqFieldType;
class XqFormatLib;
class XqIndex;
class XqIniFile;
class XqIniSection;
class XqInputStreamInterface;
class XqOutputStreamInterface;
class XqProgressInterface;
class XqTransaction;
class XqTransactionNew;

// A field vector as the structure and creation operations take it (owning).
using vecXqFieldVector = XqPointerVector<XqField>;
// A data file's own flag types (owning).
using vecXqUserFlags = XqPointerVector<XqFlagType>;

// The registered description of a file format. Each driver has exactly one
// static instance of its type class, which its GetFileType returns; the
// library's file-type list holds plain pointers to these and never deletes
// them. Objects made by Clone belong to the caller.
class XqFileType {
 public:
  XqFileType() = default;
  XqFileType(const XqFileType&) = default;
  XqFileType& operator=(const XqFileType&) = default;
  virtual ~XqFileType();

  virtual XqFileType* Clone() const = 0;
  // Appends the field types the driver supports; entries already there stay.
  virtual void GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const = 0;
  virtual const char* GetDescription() const = 0;
  // The default extension with its leading dot (".csv").
  virtual const char* GetDefaultExtension() const = 0;
  // Two constant answers of the type; nothing in the library asks them.
  virtual bool FirstTypeFlag() const = 0;
  virtual bool SecondTypeFlag() const = 0;
  // A new unopened driver object, owned by the caller.
  virtual XqFile* Instantiate() const = 0;
  // A new driver object that has read itself from the stream (XqFile::Read).
  virtual XqFile* InstantiateFromStream(XqInputStreamInterface& in) const = 0;
};

class XqFile {
 public:
  // Lock types of Lock, Unlock and TryLock.
  static constexpr int32_t kLockRead = 0x100;
  static constexpr int32_t kLockWrite = 0x200;
  // The open-flag bits the base looks at.
  static constexpr int32_t kOpenWrite = 0x2;
  static constexpr int32_t kOpenTruncate = 0x10;
  // The index version written by the library.
  static constexpr int16_t kIndexVersion = 540;

  // The arguments are not looked at and nothing is opened: every driver's
  // constructor passes null, 1 and null and opens the file itself when it was
  // given a name.
  XqFile(const char* sFileName = nullptr, int32_t lOpenFlags = 1, const char* sPassword = nullptr);
  XqFile(const XqFile&) = delete;
  XqFile& operator=(const XqFile&) = delete;

  // ---- The 64 virtual operations, in slot order. ----

  // Writes an empty index file for every indexed field; null: the data file's name.
  virtual void BuildEmptyIndexes(XqFileName* pName);
  virtual void CreateFrom(const char* sNewName, XqFile* pSource, XqProgressInterface& progress,
                          vecXqFieldVector* pFields);
  virtual void CreateAndOpenFrom(const char* sNewName, XqFile* pSource, vecXqFieldVector* pFields);
  // The number of the record whose primary-key fields equal the key record's; 0: none.
  virtual int32_t GetRecordNumberByKey(XqFileRecord* pKeyRecord);
  virtual void OpenBlobFile(const char* sFileName, int32_t lOpenFlags);
  // Driver edits. DataAppend returns the new record's number.
  virtual int32_t DataAppend(XqFileRecord* pRecord) = 0;
  virtual void DataDelete(int32_t lRecNum, XqFileRecord* pRecord) = 0;
  virtual int32_t DataInsert(int32_t lRecNum, XqFileRecord* pRecord);
  // pOldRecord, when given, receives the values replaced.
  virtual int32_t DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) = 0;
  virtual void DataReplace(XqFileRecord* pKeyRecord, XqFileRecord* pNewRecord, XqFileRecord* pBuffer,
                           int32_t* plRemovedNumber, int32_t* plAddedNumber);
  virtual int32_t DataAdd(XqFileRecord* pRecord);
  virtual int32_t DataRemove(XqFileRecord* pKeyRecord, XqFileRecord* pBuffer);
  virtual int32_t DataUpdate(XqFileRecord* pRecord, XqFileRecord* pOldRecord);
  // Upkeep of indexes, record sets and listeners after an edit.
  virtual void FileMaintenanceAdd(int32_t lRecNum, XqFileRecord* pRecord);
  virtual void FileMaintenanceDelete(int32_t lRecNum);
  virtual void FileMaintenanceModify(int32_t lRecNum, XqFileRecord* pOldRecord, XqFileRecord* pNewRecord);
  virtual void FileMaintenanceReplace(int32_t lOldNumber, int32_t lNewNumber, XqFileRecord* pOldRecord,
                                      XqFileRecord* pNewRecord);
  // Tells the listeners FLDestroy, then runs XqFile::Close (never the
  // driver's) and releases the transaction log. Never throws: a failure met
  // here was reported already, or is reported by Close, which a caller who
  // must know calls; a batch that cannot be made whole is undone as a kill
  // would leave it, and the next open settles its commits so.
  virtual ~XqFile();
  virtual void AddIndex(uint16_t usFieldNumber, bool bEmpty, int32_t lOption1, int32_t lOption2, bool* pbDone,
                        int16_t sVersion, XqProgressInterface& progress);
  virtual void AddIndex(uint16_t usFieldNumber, int32_t lOption1, int32_t lOption2, bool* pbDone, int16_t sVersion,
                        XqProgressInterface& progress);
  virtual XqTransaction* BeginTransaction(bool bWriteLock);
  virtual void Close();
  virtual void Copy(const char* sDestination, const char* sSource, const char* sPassword, bool bCopyStructure,
                    bool bCopyData);
  // The base fails: "This driver can not create a new file.".
  virtual void Create(const char* sName, vecXqFieldVector& fields, uint16_t usPrimaryKeyCount, bool bFlag);
  // Decrypt, Encrypt, GetFractionUsed and PackData: the base refuses with
  // XqNotImplementedError naming the file type; drivers that support them
  // override them.
  virtual void Decrypt(const char* sKey);
  virtual void DelayExternalUpdates();
  virtual void DeleteFile(const char* sName, const char* sPassword, bool bDeleteStructure, bool bDeleteData);
  // The base fails: "Empty function not supported".
  virtual void Empty();
  virtual void Encrypt(const char* sKey);
  virtual void EndTransaction(XqTransaction* pTransaction);
  // A new checkpoint of the record set, owned by the caller.
  virtual XqFileCheckPoint* GetCheckPoint();
  virtual const char* GetDefaultExtension() const;
  virtual const char* GetDescription() const;
  virtual double GetFractionUsed();
  virtual XqIndex* GetIndex(uint16_t usFieldNumber, bool bIgnoreRecordCount);
  virtual bool GetIndexFileExists(uint16_t usFieldNumber);
  // A new default field; drivers return their own field class.
  virtual XqField* GetNewField();
  // The data file's name without directory and extension.
  virtual XqString GetShortFileName() const;
  virtual int32_t GotoRecordByPrimaryKeys(XqFileRecord* pKeyRecord, XqFileRecord* pBuffer);
  // Counts a lock taken by the driver and tells the listeners.
  virtual void Lock(int32_t lLockType);
  virtual void PackData();
  virtual void PerformExternalUpdates();
  virtual void Read(XqInputStreamInterface& in) = 0;
  // Null: the file's own structure file (or "default.xqs" of its folder).
  virtual void ReadStructure(XqIniFile* pStructure);
  virtual void Refresh();
  virtual void RegisterTransaction(XqTransaction* pTransaction);
  virtual void RemoveIndex(const char* sFieldName);
  virtual void RemoveIndex(uint16_t usFieldNumber);
  virtual void Rename(const char* sNewName, const char* sOldName, const char* sPassword);
  virtual void RestoreCheckPoint(XqFileCheckPoint* pCheckPoint);
  virtual void Sort(const XqVector<uint16_t>& keyFields, XqProgressInterface& progress,
                    const char* sTemporaryDirectory, uint32_t ulNodes, uint32_t ulCache, bool bRebuildIndexes);
  // A new logged transaction, owned by the caller until EndTransaction.
  virtual XqTransactionNew* StartTransaction(uint32_t ulNumber, const char* sText);
  // True when the count concerned reached 0.
  virtual bool Unlock(int32_t lLockType);
  virtual void Write(XqOutputStreamInterface& out) = 0;
  // Null structure: the file's own ".xqs"; null fields: the file's fields.
  virtual void WriteStructure(XqIniFile* pStructure, vecXqFieldVector* pFields);
  virtual void Flush() = 0;
  virtual uint32_t GetCurrentRecordNumber() = 0;
  // A new record buffer of the driver's record class, owned by the caller.
  virtual XqFileRecord* GetNewRecord() = 0;
  virtual uint32_t GetNumRecords() = 0;
  // Reads record n into the buffer; null: the file's current record buffer.
  virtual void GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) = 0;
  // Calls OpenSetup first and OpenFinish last.
  virtual void Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword,
                    const char* sAlternateStructureFile, XqIniFile* pAlternateStructure) = 0;
  // Sets the fields' byte offsets and the record length.
  virtual void PackFields(vecXqFieldVector& fields) = 0;
  // Takes the driver's byte-range lock without waiting; on success Lock counts it.
  virtual bool TryLock(int32_t lLockType) = 0;
  // The driver's static file type.
  virtual XqFileType* GetFileType() const = 0;

  // ---- Open protocol ----
  void OpenSetup(const char* sFileName, int32_t lOpenFlags, const char* sAlternateStructureFile,
                 XqIniFile* pAlternateStructure);
  void OpenFinish();
  // True between a driver's Open and Close (the record buffers exist).
  bool IsOpen() const { return m_pCurrentRecord != nullptr; }

  // ---- Structure file ----
  // The file's ".xqs", else "default.xqs" of its folder; the caller owns it.
  static XqIniFile* GetIniFile(const char* sDataFileName);
  void ReadFieldArray(XqIniFile& structure, vecXqFieldVector& fields, vecXqUserFlags* pUserFlags);
  void WriteFieldArray(vecXqFieldVector& fields, XqIniFile& structure, vecXqUserFlags* pUserFlags);
  void ReadUserFlags(XqIniSection& section, bool bClearFirst);
  void WriteUserFlags(XqIniSection& section);
  // The field section whose "FieldName" equals the name exactly; null: none.
  static XqIniSection* FindFieldByName(XqIniFile& structure, const char* sFieldName, uint16_t* pusFieldNumber);

  // ---- Fields ----
  uint16_t GetNumFields() const { return static_cast<uint16_t>(m_fields.size()); }
  XqField* FieldGetInfo(uint16_t usFieldNumber) const;
  XqField* FieldGetInfo(const char* sFieldName) const;
  // Case-insensitive, first match; XqFieldNotFoundException naming the field.
  uint16_t GetFieldNumber(const char* sFieldName) const;
  vecXqFieldVector& GetFields() { return m_fields; }
  const vecXqFieldVector& GetFields() const { return m_fields; }
  uint16_t GetPrimaryKeyCount() const { return m_usPrimaryKeyCount; }

  // ---- Descriptive data ----
  // The full path of the data file.
  const char* GetFileName() const;
  const XqFileName& GetFileNameObject() const { return m_fileName; }
  const char* GetTitle() const { return m_sTitle.GetCString(); }
  void SetTitle(const char* sTitle);
  const char* GetInformation() const { return m_sInformation.GetCString(); }
  const char* GetInputLayout() const { return m_sInputLayout.GetCString(); }
  uint16_t GetInputLayoutNumber() const { return m_usInputLayoutNumber; }
  // Fails "Invalid password modification attempted." unless sOldPassword
  // equals the password held. A new object holds "".
  void SetPassword(const char* sOldPassword, const char* sNewPassword);
  // Sets the password held (null: none) without a check: the one an open
  // compares with the structure file's and a scrambling driver uses as key.
  void SetPassword(const char* sPassword);
  // Whether a password is held (the password itself is never handed out).
  bool HasPassword() const { return !m_sPassword.IsEmpty(); }
  void AddCategory(const char* sCategory);
  const char* GetCategory(uint16_t usIndex) const;
  void RemoveCategory(uint16_t usIndex);
  uint16_t GetNumCategories() const { return static_cast<uint16_t>(m_categories.size()); }
  vecXqUserFlags& GetUserFlags() { return m_userFlags; }
  uint16_t GetNumRelateFields() const { return m_usRelateFieldCount; }
  const XqVector<XqString>& GetRelateFields() const { return m_relateFields; }
  bool GetTransactionInProcess() const { return m_pTransaction != nullptr; }
  XqTransaction* GetOpenTransaction() const { return m_pTransaction; }
  // The current record buffer; not owned by the caller.
  XqFileRecord* GetCurrentRecord() const { return m_pCurrentRecord; }
  XqFileRecord* GetSpareRecord() const { return m_pSpareRecord; }
  XqBlobFile* GetBlobFile() const { return m_pBlobFile; }
  // The file's own format library, else the global one.
  XqFormatLib* GetFormatLib() const;
  // Whether the data file is no longer the one the records were counted
  // from: another object or program wrote or replaced it.
  bool ChangedSinceCount() const { return m_guard.Changed(GetFileName()); }
  uint16_t GetExclusiveLockCount() const { return m_usExclusiveLocks; }
  uint16_t GetSharedLockCount() const { return m_usSharedLocks; }
  uint16_t GetDriverWord() const { return m_usDriverWord; }
  void SetDriverWord(uint16_t usWord) { m_usDriverWord = usWord; }

  // ---- Record sets and positioning ----
  XqSet& GetRecordSet() { return m_recordSet; }
  XqSet& GetRecordList() { return m_recordList; }
  uint32_t GetCurrentOrdinal() const { return m_ulCurrentOrdinal; }
  uint32_t GetMemberCount() const { return m_ulMemberCount; }
  // Reads the first member of the record set; its number, or 0 when none.
  int32_t GotoFirstRecord(XqFileRecord* pRecord);
  bool GetNewRecordsJoinSet() const { return m_bNewRecordsJoinSet; }
  void SetNewRecordsJoinSet(bool bJoin) { m_bNewRecordsJoinSet = bJoin; }
  bool GetRecordSetUpkeep() const { return m_bRecordSetUpkeep; }
  void SetRecordSetUpkeep(bool bUpkeep) { m_bRecordSetUpkeep = bUpkeep; }

  // ---- Listeners ----
  void AddActionListener(XqFileListener* pListener);
  void RemoveActionListener(XqFileListener* pListener);
  void ActivateListeners(bool bNotify);
  void DeactivateListeners(bool bNotify);
  XqMultiFileListener& GetListeners() { return m_listeners; }

  // ---- Transactions and record actions ----
  void AppendRecord(XqTransaction* pTransaction, XqFileRecord* pRecord);
  void SaveRecord(XqTransaction* pTransaction, int32_t lRecNum, XqFileRecord* pRecord);
  // Fails when the file is not open for writing.
  XqFileTransactionLog* GetTransactionLog() const;

  // ---- Indexes ----
  bool GetIndexingState() const { return m_bIndexingEnabled; }
  void SetIndexingState(bool bEnabled);
  void LoadIndexes();
  // Adds to the result the records whose field equals the raw value sValue,
  // or lies from sValue to sSecondValue; bOption: ignoring case.
  void Search(uint16_t usFieldNumber, const char* sValue, const char* sSecondValue, XqSet* pResult, bool bFlag,
              bool bOption);
  // The index file of a field: the data file's path with the field number as
  // its extension, three digits at least (a mapped field uses its target's).
  XqString GetIndexFileName(uint16_t usFieldNumber) const;
  XqIndex* GetNewIndex(char cType, uint16_t usLength, uint32_t ulRecordCount);
  void ClearIndexes(bool bDeleteFiles);
  void DeleteIndexes();
  static void DeleteIndexesFor(const char* sDataFileName, int iCount);
  // Copies the table sSource's data file and the companions it has (the
  // extensions given, each index file and the blob store; the structure
  // when bStructure, which then names the destination's data file when
  // bNameInStructure) to sDestination, under a hold of the source. Onto a
  // table, as one edit of its files under its write hold; to a new name,
  // the data file takes its name last. A destination's index the source
  // lacks goes (it is rebuilt from the data).
  void CopyTable(const char* sDestination, const char* sSource, std::vector<const char*> extensions, bool bStructure,
                 bool bNameInStructure);
  // Copies the index files that sSource has of this file's fields to the
  // names of sDestination's (its data file's name with the field number as
  // extension), each whole or not at all, readable by no more users than
  // the source's index file; an index file of the destination that the
  // source lacks stays. Index files are derived data: a copy that does not
  // fit the destination's data file is built again when it is needed.
  // Refused, naming it, where the destination has no data file. (Copy
  // copies the index files within its own edit, with the rest of the table.)
  void CopyIndexes(const char* sDestination, const char* sSource);
  void VerifyIndexExists(bool bRebuild, XqProgressInterface& progress, int16_t sVersion);

 protected:
  // The data file as others write it too: what the driver counted its
  // records from, its whole-file locks and the edit session (xqfileedit.h).
  XqDataFileGuard& Guard() { return m_guard; }
  const XqDataFileGuard& Guard() const { return m_guard; }

  // The name of a companion file: the data file's path with another extension.
  XqString GetCompanionName(const char* sExtension) const;
  static XqString GetCompanionName(const char* sFileName, const char* sExtension);
  // Writes an in-memory structure to sPath in one step: the old file stays
  // until the new one is whole. A missing file is made first, so that the
  // replacement takes the usual permissions.
  static void WriteStructureFile(const char* sPath, XqIniFile& memory);
  // Refuses, naming it, a name that is a symbolic link where a create or a
  // copy would make or write a file: its target may be anyone's, and the
  // library makes nothing and writes nothing through a link it did not make.
  static void RefuseLinkAt(const char* sName);
  void SetPrimaryKeyCount(uint16_t usCount) { m_usPrimaryKeyCount = usCount; }
  // For the blob store, whose counts the records confirm before a blob with
  // a count below 1 goes: names[lId] records name blob lId. The base counts
  // none (false: nothing is freed); a driver holding blobs reads its records
  // without moving off the record it stands on.
  virtual bool CountBlobNames(std::vector<int32_t>& names);
  // Reads every record into a buffer of its own; the driver puts its
  // position back, and answers false where another writer changed the file
  // since its records were counted (the numbers would lead astray).
  bool CountBlobNamesByReading(std::vector<int32_t>& names);
  // The password held, for drivers that scramble their records with it.
  const char* GetPasswordKey() const { return m_sPassword.GetCString(); }
  static XqString IndexExtension(uint32_t ulFieldNumber);

 public:
  // A whole-file operation's hold on a data file by its name, apart from any
  // object that has the file open: a write hold (a rename's) keeps every
  // other object's edits and reads out, a read hold (a copy's) every edit,
  // until it goes. A journal a killed edit left is applied first, under the
  // hold, or the hold is refused naming it. Refused, naming the file, when
  // the one bounded wait ends, and at once when this object itself holds a
  // lock on the file that the hold would wait for.
  class FileHold {
   public:
    FileHold() = default;
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    virtual ~FileHold();
    // The file held, as it was when the hold was taken.
    const xqport::FileIdentity& Identity() const { return m_identity; }

    // How a hold opens the data file: for writing, for reading, or for
    // writing where this process may write it and else for reading.
    enum class OpenAs { kWrite, kRead, kWriteElseRead };
    // The one way every hold takes a data file by its name, whatever its
    // locks: opens it, lets lock take the locks on that descriptor (waiting
    // at most the milliseconds it is given, negative without limit; told
    // whether the descriptor may write) and looks again. A name that no
    // longer leads to the file held was given to another file while the
    // locks were waited for: they guard nothing, so they go and the hold
    // starts over on the file under the name, until iTimeoutMs have passed;
    // then it is refused, naming the file. Answers the descriptor, which
    // keeps the locks until it closes.
    using TakeLocks = std::function<void(int iFile, bool bWritable, int iTimeoutMs)>;
    static int HoldByName(const char* sDataFile, OpenAs openAs, int iTimeoutMs, const TakeLocks& lock);
    // The lock over the whole file, exclusive or shared, waited for at most
    // iTimeoutMs; refused as sClass's, naming the file, when it stays busy
    // or fails.
    static void LockWhole(int iFile, const char* sDataFile, bool bExclusive, int iTimeoutMs, const char* sClass);

   protected:
    xqport::FileIdentity m_identity;
  };

 protected:
  // The base holds the file by its open-file-description lock over the
  // whole file (shared where this process may not write the file, which
  // keeps every writer out as well); a driver with locks of its own
  // overrides it.
  virtual std::unique_ptr<FileHold> HoldFile(const char* sDataFile, bool bWrite);
  // Puts back an edit a kill left part-way, at the start of an open; a
  // driver that did so already under its own locks overrides it (waiting
  // here for a journal while holding them could wait on the very editor
  // that waits for them).
  virtual void RecoverKilledEdit(const char* sDataFile);
  // Replaces sDestination (a companion of a data file: a structure, an
  // index file) by a copy of sSource: the bytes go to a temporary of the
  // library's own beside the destination, locked while it is written, which
  // replaces the destination only once whole. It takes no lock of either
  // table: a caller that needs one state of the source holds it.
  static void ReplaceWithCopy(const char* sDestination, const char* sSource);

  // Removes a table's files (bDeleteData: the data file and its set as
  // TableFileSet proves it, with what killed operations, renames and
  // commits left beside it, after a journal a killed edit left is applied
  // under a write hold; bDeleteStructure: the structure file, where it is
  // the table's). Every name it removes is first written, with the file's
  // identity, to a delete record beside the table; the companions go before
  // the data file, and the record last. A delete a kill stopped is
  // finished by the next open, create, delete, rename or copy of the name.
  void DeleteFileSet(const char* sName, bool bDeleteStructure, bool bDeleteData,
                     std::initializer_list<const char*> sCompanions = {});

 public:
  // The files of one table, decided in this one place from proof, never by
  // a name pattern alone: the structure file only where its "FileName"
  // names the data file; the blob store, log, the driver's companions
  // (sCompanions) and field index files only where no structure file names
  // another data file under the same stem; field index files only for the
  // fields the table has (from its structure, else CountFieldsWithoutStructure)
  // and only where they read as index files.
  struct TableFiles {
    std::string sData;
    std::string sStructure;               // empty: the structure file is none of the table's
    std::vector<std::string> companions;  // present and the table's: blob store, log, the driver's, indexes
    int32_t lFields = 0;                  // the fields the table has (0 where its companions are another's)
  };
  TableFiles TableFileSet(const char* sName, const char* sDataExtension,
                          const std::vector<const char*>& sCompanions = {}) const;
  // The structure file under sDataFile's stem where it is another table's
  // (its "FileName" names another data file of the same stem, and this
  // driver takes it for no earlier form of its own); empty otherwise. The
  // blob store, log and field indexes under the stem are then that table's.
  std::string ClaimingStructure(const char* sDataFile) const;
  // A delete of the table under sDataFile's stem that a kill stopped: every
  // file its record names that is still the very file it removed goes, then
  // the record. A record that cannot be read whole is refused, naming it.
  static void FinishInterruptedDelete(const char* sDataFile);

 protected:
  // How many fields the table has whose data file is sDataFile, where no
  // structure file of its own tells (the base: none; a comma-separated
  // table counts its header's).
  virtual int32_t CountFieldsWithoutStructure(const char* sDataFile) const;
  // Whether a structure under the stem of sDataFile that names sNamed (a
  // file of the same stem, not sDataFile) is still this driver's table's:
  // an earlier release made it so (the base: never).
  virtual bool TakesStructureNaming(const std::string& sNamed, const std::string& sDataFile) const;
  // Files an earlier release made beside a table whose structure is its
  // own, which go with it (the base: none).
  virtual void AddEarlierFormFiles(const std::string& sDataFile, TableFiles& set) const;
  // Refuses the use of a blob store, log or field index under the stem of
  // the open table where another table's structure claims them, naming it.
  void RefuseClaimedCompanions(const char* sWhat) const;
  // Refuses a create of a table named sName with ulFields fields where the
  // stem holds companions of another table already (a blob store, log, or
  // field index files that read as such), naming the first found.
  // Names in except are the operation's own (a rename's or copy's targets);
  // bSettle: where a rename a kill stopped left its record under the name,
  // nothing is refused (its settling decides whose the files are).
  void RefuseSecondTable(const char* sName, const char* sDataExtension, size_t ulFields,
                         const std::vector<std::string>& except = {}, bool bSettle = true);

  // Moves a data file (extension sDataExtension) and every file named after
  // it (structure, blob store, transaction log, the index files of the
  // fields its structure counts, and the extensions in sCompanions) from
  // sOldName to sNewName, and names the new data file in the structure.
  // Refuses before moving anything when one of the new names exists; a
  // failure part-way moves back what had moved. Holds the data file (a
  // write hold) from its first look at the files until they are under
  // their new names: another object that has the old name open finds, once
  // it has the file's lock, that the name no longer leads to its file.
  void RenameFileSet(const char* sNewName, const char* sOldName, const char* sDataExtension,
                     std::initializer_list<const char*> sCompanions = {});
  // A rename from or to the name of sDataFile that a kill stopped is
  // settled by its record, read beside it and checked against the files
  // there, under a write hold of the renamed table's data file (pHeld, when
  // the caller holds that file already): after the data file moved, the old
  // names its companions kept beside the new ones go; before, once a table
  // is made anew under the new name (or opened there), the new names it
  // gave them go, and so they do at an open of the old name where this
  // process may change the folder (or bLeaving: the caller moves the old
  // name away). A name goes only where another name keeps its file (or a
  // copy of it, in a copied folder, unless another table's data file stands
  // beside it). Names that are not the table's files, and a record that
  // does not fit the files beside it, are refused, naming them.
  void FinishInterruptedRename(const char* sDataFile, const FileHold* pHeld = nullptr, bool bLeaving = false);

 private:
  XqDataFileGuard m_guard;
  uint16_t ResolveIndexField(uint16_t usFieldNumber) const;
  // Writes the index file against the data file sDataFile as it is now; an
  // index whose keys reflect other contents (the data file changed behind
  // it) is not written, and its file is removed instead.
  void WriteIndexFile(XqIndex& index, const char* sPath, const char* sDataFile);
  // The index in a field's index file, when the file is whole, holds
  // ulRecords records (unless bIgnoreRecordCount) and was written against
  // the data file as it is now; otherwise the file is removed (it is derived
  // data, built again on demand) and the result is null.
  XqIndex* ReadIndexFile(uint16_t usTarget, bool bIgnoreRecordCount, uint32_t ulRecords);
  // AddIndex without its test for an index file: builds the field's index
  // from the records (or empty) and makes it the loaded one.
  void BuildIndex(uint16_t usFieldNumber, bool bEmpty, int16_t sVersion, XqProgressInterface& progress);
  // The records whose primary keys equal the key record's, skipping lExcept.
  void RecordsByKey(XqFileRecord* pKeyRecord, int32_t lExcept, XqVector<int32_t>& matches);
  // A field's raw value, zero-padded.
  std::vector<char> RawFieldValue(const XqFileRecord& record, uint16_t usField) const;
  XqIndex* IndexForUpkeep(uint16_t usField, int32_t lRecordsBefore);
  // The loaded indexes stand for the records as the object's edits left
  // them only while an upkeep followed every edit (the guard's count): with
  // more than ullFollowing edits since they last followed (a driver's edit
  // called without its upkeep), they are dropped, and the index files with
  // them, to be built again when needed.
  void DropIndexesBehindEdits(uint64_t ullFollowing);
  bool IsUpkeptIndex(uint16_t usField) const;
  bool IndexesFollowEdits();
  void DropUnkeptIndexes();
  void UpkeepValueIndexes(const XqFileRecord& record, int32_t lRecNum, int32_t lBefore, bool bInsert);
  void DiscardIndex(uint16_t usField) noexcept;
  void DropBlobIndex(uint16_t usField);
  // An edit made while indexing is off leaves the index files behind the
  // data: they are deleted, once, so that they are built again when needed.
  void ForgetIndexFiles();
  void DeleteRecordBuffers() noexcept;
  void ReleaseBlobFile();
  void ReleaseTransactionLog() noexcept;
  void DetachListeners() noexcept;
  void CloseBase();

  uint32_t m_ulCurrentOrdinal = 0;
  uint32_t m_ulMemberCount = 0;
  uint16_t m_usDriverWord = 0;
  uint16_t m_usExclusiveLocks = 0;
  uint16_t m_usSharedLocks = 0;
  uint16_t m_usInputLayoutNumber = 0;
  uint16_t m_usRelateFieldCount = 0;
  uint16_t m_usPrimaryKeyCount = 0;
  bool m_bIndexingEnabled = true;
  bool m_bRecordSetUpkeep = true;
  bool m_bNewRecordsJoinSet = true;
  bool m_bTransactionWriteLocked = false;
  bool m_bIndexFilesForgotten = false;
  // The guard's edit count the loaded indexes have followed.
  uint64_t m_ullIndexedEdits = 0;
  // Set by the destructor: the driver part is gone, its virtuals with it.
  bool m_bDriverGone = false;
  XqFileName m_fileName;
  XqSet m_recordSet;
  XqSet m_recordList;
  XqString m_sInputLayout;
  XqString m_sTitle;
  XqString m_sInformation;
  XqString m_sPassword;
  vecXqUserFlags m_userFlags;
  XqVector<XqString> m_categories;
  vecXqFieldVector m_fields;
  XqVector<XqIndex*> m_indexes;
  XqVector<XqString> m_relateFields;
  XqMultiFileListener m_listeners;
  XqFileTransactionLog* m_pTransactionLog = nullptr;
  XqFileRecord* m_pCurrentRecord = nullptr;
  XqFileRecord* m_pSpareRecord = nullptr;
  XqTransaction* m_pTransaction = nullptr;
  XqBlobFile* m_pBlobFile = nullptr;
  XqFormatLib* m_pFormatLib = nullptr;
  // The store object behind m_pBlobFile, kept (closed) from one open to the
  // next: record buffers of the file point at it across a close and open.
  std::unique_ptr<XqBlobFile> m_pBlobStore;
  // The store an open for reading made because none was there, until the
  // open finishes: an open that fails leaves no empty store behind.
  std::string m_sStoreMadeByOpen;
  bool m_bOpenLogAtFinish = false;  // a writable open under way
  // The structure that claims the companions under the open table's stem
  // for another table (empty: none does).
  std::string m_sClaimedBy;
};
