// Library start-up and shut-down, and the process-wide registries they drive.
//
// XqInitialize builds, in this order: the global format library, the list of
// file types (the library's drivers in their fixed order), the field-flag list
// sorted by name, the operating-system capability word, the record-action
// readers, the filter registry; last it calls the start-up hook, through which
// drivers outside the library (the comma-separated one) append their types.
// XqShutdown takes them down again. All of it runs on the program's one
// thread, before and after the real work; nothing here is locked.
//
// The library's drivers and the record actions live in targets above this one
// (drivers, transactions). They reach the start-up through the setters below,
// never the other way round: a driver puts its static type into its slot of
// the library list, the record-action unit installs its reader table, and the
// transaction unit installs the hooks a data file needs for its log and its
// transactions.
#pragma once

#include <cstddef>
#include <string>
#include <cstdint>
#include <vector>

#include "xqvector.h"

class XqFile;
class XqFileRecord;
class XqFileTransactionLog;
class XqFileType;
class XqInputStreamInterface;
class XqRecordAction;
class XqTransaction;
class XqTransactionNew;

// The list of file types in registration order; it does not own the types.
using vecXqFileTypes = XqVector<XqFileType*>;

void XqInitialize();
void XqShutdown();

// The file-type list; null before XqInitialize and after XqShutdown.
vecXqFileTypes* XqGetFileTypes();

// The start-up hook: a function without arguments or result, called last by
// XqInitialize. Installing one returns the previous hook, which the new hook
// calls at its own end, so that hooks form a chain (the last installed runs
// first). Initially a function that does nothing; never null.
using XqInitHook = void (*)();
XqInitHook XqSetInitHook(XqInitHook pHook);

// The library's own drivers, in the order of the file-type list.
enum class XqLibraryFileType : int { kTXD = 0, kTXV, kCBF, kGZip, kPADClustered, kCount };
// Puts a driver's static file type into its slot (null empties it);
// XqInitialize lists the filled slots in slot order before calling the hook.
void XqSetLibraryFileType(XqLibraryFileType slot, XqFileType* pType);

// ---- The record-action registry ----
// A reader rebuilds a record action of its kind from a transaction log; the
// caller owns the result.
using XqRecordActionReader = XqRecordAction* (*)(XqFile& table, XqInputStreamInterface& in);
struct XqRecordActionReaderEntry {
  char cTypeLetter;
  XqRecordActionReader pReader;
};
// Enters a reader; a letter already registered fails with XqRecordActionAgain
// "File action for type '%c' (%d) already exists". The registry lives until
// the process ends: XqShutdown does not empty it.
void XqRegisterRecordAction(char cTypeLetter, XqRecordActionReader pReader);
// The reader of a letter; XqRecordActionUnknown "Cannot use file action of
// type '%c' (%d)" when none is registered.
XqRecordActionReader XqFindRecordActionReader(char cTypeLetter);
bool XqIsRecordActionRegistered(char cTypeLetter);
// The readers XqInitialize registers, in table order (the byte 0, 'A', 'P',
// 'D', 'I', 'M', 'R', 'U', 'C'); installed by the record-action unit. The
// table must outlive the start-up. Without a table nothing is registered.
void XqSetRecordActionReaders(const XqRecordActionReaderEntry* pEntries, std::size_t count);

// ---- What a data file needs of the transaction unit ----
// The kinds EndTransaction tells apart.
enum class XqTransactionKind { kOther = 0, kOld, kDatabaseOld, kNew };
struct XqTransactionHooks {
  // The file's transaction log (".xlg", made when missing), made when a file
  // opens for writing; and its release (never fails).
  XqFileTransactionLog* (*pOpenLog)(XqFile& file);
  void (*pDeleteLog)(XqFileTransactionLog* pLog) noexcept;
  // A new old-style transaction bound to the file.
  XqTransaction* (*pNewTransactionOld)(XqFile& file);
  // A new logged transaction of the file.
  XqTransactionNew* (*pNewTransactionNew)(XqFile& file, uint32_t ulNumber, const char* sText);
  XqTransactionKind (*pGetKind)(const XqTransaction* pTransaction);
  // Deletes a transaction through its virtual destructor (a logged one rolls
  // back what it has not committed).
  void (*pDeleteTransaction)(XqTransaction* pTransaction);
  // Hand an append action of the record, or a modify action of the number and
  // the record, to the transaction's AddAction with the file.
  void (*pAddAppendAction)(XqTransaction& transaction, XqFile& file, const XqFileRecord& record);
  void (*pAddModifyAction)(XqTransaction& transaction, XqFile& file, int32_t lRecNum, const XqFileRecord& record);
  // Undoes the logged transactions of a file opened for writing that a kill
  // left half-committed, and marks them failed (null: nothing to do).
  void (*pRecoverTransactions)(XqFile& file);
  // Before a data file (by name) is renamed: whether a logged transaction
  // left files of its own beside it (an interrupted or running commit),
  // which must be undone by a writable open first, named in sFound (null:
  // nothing to look for).
  bool (*pHasCommitFiles)(const char* sDataFile, std::string& sFound);
  // Before a data file (by name) is deleted: every file a logged
  // transaction left beside it, appended to files (null: none).
  void (*pListCommitFiles)(const char* sDataFile, std::vector<std::string>& files);
  // Before a file opened for reading only is read: whether a logged
  // transaction that a kill left half-committed waits to be undone. True
  // when this process may write the files, and the open undoes it first
  // through a writable open; refused (an exception naming the table and the
  // files) when it may not. Null: nothing to do.
  bool (*pCheckBeforeReading)(XqFile& file);
  // After the batch of the file's last write lock ended (made whole, undone,
  // or left to the next open's journal): the logged commits made under that
  // lock settle in the log as what the table holds. Null: nothing to do.
  void (*pBatchEnded)(XqFile& file, XqFileTransactionLog& log);
};
// Installs the hooks (copied); null removes them. Without hooks a file opened
// for writing has no transaction log, and the operations that make or end
// transactions fail with XqNotImplementedError.
void XqSetTransactionHooks(const XqTransactionHooks* pHooks);
// The installed hooks, or null.
const XqTransactionHooks* XqGetTransactionHooks();
