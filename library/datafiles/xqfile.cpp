#include "xqfile.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "xqfilerecord.h"
#include "port/xqport.h"
#include "xqblob.h"
#include "xqblobfile.h"
#include "xqblobindex.h"
#include "xqconvert.h"
#include "xqfilter.h"
#include "xqformat.h"
#include "xqindex.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqio.h"
#include "xqiointerface.h"
#include "xqwholefile.h"
#include "xqjournal.h"
#include "xqprogress.h"
#include "xqtokenizer.h"

static_assert(XqFile::kIndexVersion == XqIndex::kCurrentVersion, "index files carry their data file's state");

namespace {

// The data file's state as an index file records it.
bool ReadSource(const char* sDataFile, XqIndexSource& source) {
  return sDataFile != nullptr && *sDataFile != '\0' && xqport::StatPath(sDataFile, source);
}

// File times come from a clock that advances in ticks of a few ms: an index
// file written in the tick of the data file's last change cannot show that a
// later change in the same tick came after it. Waiting out the tick lets the
// index file's own time prove its source older (ReadIndexFile).
void WaitPastTick(int64_t llModifiedNs) {
  constexpr int64_t kTickNs = 20'000'000;
  const int64_t llNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // A time in the future (a skewed clock) is not waited for; such an index
  // reads as stale and is built again.
  if (llModifiedNs > llNow || llNow - llModifiedNs >= kTickNs) return;
  std::this_thread::sleep_for(std::chrono::nanoseconds(llModifiedNs + kTickNs - llNow));
}

constexpr const char* kClass = "XqFile";
using namespace xqcompanion;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Field names compare without regard to case, in the C locale's ASCII sense.
bool EqualNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  return *a == *b;
}

// A decimal token of a user-flag line; anything unreadable counts as 0.
uint32_t ParseUnsigned(const char* sText) {
  while (*sText == ' ') ++sText;
  uint32_t ul = 0;
  std::from_chars(sText, sText + std::strlen(sText), ul);
  return ul;
}

// The logged commits made under the write lock just ended settle in the log;
// a failure of theirs passes on unless the batch's own went first.
void SettleBatchCommits(XqFile& file, XqFileTransactionLog* pLog, std::exception_ptr& failure) noexcept {
  const XqTransactionHooks* pHooks = XqGetTransactionHooks();
  if (pHooks == nullptr || pHooks->pBatchEnded == nullptr || pLog == nullptr) return;
  try {
    pHooks->pBatchEnded(file, *pLog);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

// The upward services of the transaction unit, or a clear refusal.
const XqTransactionHooks& RequireTransactionHooks() {
  const XqTransactionHooks* pHooks = XqGetTransactionHooks();
  if (pHooks == nullptr)
    XqGenerateNotImplementedError("Transactions need the transaction library, which is not installed", kClass);
  return *pHooks;
}

// A structure file that ReadStructure opened itself; deleted on every path.
struct OwnedIni {
  XqIniFile* p = nullptr;
  explicit OwnedIni(XqIniFile* pIni) : p(pIni) {}
  OwnedIni(const OwnedIni&) = delete;
  OwnedIni& operator=(const OwnedIni&) = delete;
  ~OwnedIni() { delete p; }
};

}  // namespace

// ---- XqFileType ------------------------------------------------------------------

XqFileType::~XqFileType() = default;

// ---- Construction and destruction --------------------------------------------------

XqFile::XqFile(const char*, int32_t, const char*) {}

XqFile::~XqFile() {
  // The driver part is gone by now: only the base close runs. What fails
  // here is dropped (see the header); the releases run all the same.
  m_bDriverGone = true;
  try {
    m_listeners.FLDestroy(this);
  } catch (...) {
  }
  try {
    XqFile::Close();
  } catch (...) {
    try {
      ReleaseBlobFile();
    } catch (...) {
    }
    DeleteRecordBuffers();
  }
  ReleaseTransactionLog();
  DetachListeners();
}

void XqFile::DetachListeners() noexcept {
  // The list dies with the file: listeners still in it are released, so that
  // their own destruction later does not find a reference that nothing holds.
  try {
    while (!m_listeners.GetListeners().empty()) m_listeners.Remove(m_listeners.GetListeners().back());
  } catch (XqException&) {
  }
}

void XqFile::DeleteRecordBuffers() noexcept {
  delete m_pCurrentRecord;
  m_pCurrentRecord = nullptr;
  delete m_pSpareRecord;
  m_pSpareRecord = nullptr;
}

void XqFile::ReleaseTransactionLog() noexcept {
  if (m_pTransactionLog == nullptr) return;
  if (const XqTransactionHooks* pHooks = XqGetTransactionHooks(); pHooks != nullptr && pHooks->pDeleteLog != nullptr)
    pHooks->pDeleteLog(m_pTransactionLog);
  m_pTransactionLog = nullptr;
}

// ---- Open protocol ---------------------------------------------------------------

void XqFile::RecoverKilledEdit(const char* sDataFile) { XqRollbackJournal::Recover(sDataFile); }

void XqFile::OpenSetup(const char* sFileName, int32_t lOpenFlags, const char* sAlternateStructureFile,
                       XqIniFile* pAlternateStructure) try {
  ClearIndexes(false);
  // The password set before the open survives the close, so that the
  // structure's stored password is checked against it.
  XqString sPassword = m_sPassword;
  Close();
  m_sPassword = sPassword;
  m_fileName.Set(sFileName != nullptr ? sFileName : "");
  // An edit killed part-way is undone before anything reads the file.
  // A delete of the table that a kill stopped is finished: the table is gone.
  FinishInterruptedDelete(sFileName);
  RecoverKilledEdit(sFileName);
  // A rename from this name that a kill stopped after the data file moved
  // left the companions' old names: they go before a table made anew under
  // the name could take them for its own.
  FinishInterruptedRename(sFileName);
  // A structure write that a kill interrupted (a scramble's, say) left its
  // temporary file beside the structure; the rename never happened.
  if (sFileName != nullptr && *sFileName != '\0')
    XqIniFile::RemoveLeftoverWrites(GetCompanionName(kStructureExtension).GetCString());
  // A table without a structure of its own beside another table's uses
  // none of the files under the stem: not its log (a writable open makes
  // and reads it), blob store or index files.
  const std::string sClaimedBy = ClaimingStructure(sFileName);
  m_sClaimedBy = sClaimedBy;
  if ((lOpenFlags & kOpenWrite) != 0) RefuseClaimedCompanions("a log");
  // A logged commit a kill left half made is not read either: it is undone
  // first, by a writable open of this object (as a database reader rolls
  // back a hot journal), and the open for reading starts again after it.
  if ((lOpenFlags & kOpenWrite) == 0 && sClaimedBy.empty())
    if (const XqTransactionHooks* pHooks = XqGetTransactionHooks();
        pHooks != nullptr && pHooks->pCheckBeforeReading != nullptr && pHooks->pCheckBeforeReading(*this)) {
      const std::string sName = sFileName;
      Open(sName.c_str(), (lOpenFlags | kOpenWrite) & ~kOpenTruncate, sPassword.GetCString(), sAlternateStructureFile,
           pAlternateStructure);
      Close();
      m_sPassword = sPassword;
      m_fileName.Set(sName.c_str());
      m_sClaimedBy = sClaimedBy;
    }
  while (!m_categories.empty()) RemoveCategory(0);
  DeleteRecordBuffers();

  if (pAlternateStructure == nullptr && sAlternateStructureFile != nullptr) {
    if (!XqIOInterface::Exists(sAlternateStructureFile))
      XqGenerateFileException("Alternate .XQS file \"%s\" not found", kClass, GetFileName(), sAlternateStructureFile);
    XqIniFile structure(sAlternateStructureFile, true, false, kIniFlags);
    ReadStructure(&structure);
  } else {
    ReadStructure(pAlternateStructure);
  }

  m_indexes.assign(m_fields.size(), nullptr);
  m_bIndexFilesForgotten = false;
  if ((lOpenFlags & kOpenTruncate) != 0) DeleteIndexes();
  // The log is opened by OpenFinish, once the file has been read: an open
  // refused before that makes nothing beside the file.
  ReleaseTransactionLog();
  m_bOpenLogAtFinish = (lOpenFlags & kOpenWrite) != 0;
}
XQ_CATCH("OpenSetup(const char *sFileName, long lOpenFlags, const char *sAltXQS, XqIniFile *pAltIni)", kClass)

void XqFile::OpenFinish() try {
  for (XqField* pField : m_fields)
    if (pField->GetFile() == nullptr) pField->SetFile(this);
  DeleteRecordBuffers();
  m_pCurrentRecord = GetNewRecord();
  m_pSpareRecord = GetNewRecord();

  const uint32_t ulCount = GetNumRecords();
  if (ulCount > static_cast<uint32_t>(INT32_MAX))
    XqGenerateException("File \"%s\" has too many records (%u)", kClass, GetFileName(), ulCount);
  m_recordSet.Reset(static_cast<int32_t>(ulCount), false);
  m_recordSet.AllRecords();
  m_recordList.Reset(static_cast<int32_t>(ulCount), true);
  if (ulCount > 0) {
    // The look at the first record does not wait for another object that
    // keeps the file locked between its edits, as the count did not.
    m_guard.SetOpening(true);
    try {
      GotoFirstRecord(nullptr);
    } catch (...) {
      m_guard.SetOpening(false);
      throw;
    }
    m_guard.SetOpening(false);
  }
  // Without the transaction unit there is no log: the file is writable, but
  // logged transactions are refused (GetTransactionLog fails).
  if (std::exchange(m_bOpenLogAtFinish, false))
    if (const XqTransactionHooks* pHooks = XqGetTransactionHooks(); pHooks != nullptr && pHooks->pOpenLog != nullptr)
      m_pTransactionLog = pHooks->pOpenLog(*this);
  // A logged transaction that a kill interrupted while it committed is
  // undone before anyone edits the file.
  if (m_pTransactionLog != nullptr)
    if (const XqTransactionHooks* pHooks = XqGetTransactionHooks();
        pHooks != nullptr && pHooks->pRecoverTransactions != nullptr)
      pHooks->pRecoverTransactions(*this);
  m_listeners.FLOpen(this);
  m_sStoreMadeByOpen.clear();  // the open succeeded: its store stays
}
XQ_CATCH("OpenFinish()", kClass)

void XqFile::Close() try { CloseBase(); }
XQ_CATCH("Close()", kClass)

void XqFile::CloseBase() {
  if (m_pTransaction != nullptr) EndTransaction(m_pTransaction);
  m_listeners.FLClose(this);
  // An index that cannot be written does not stop the close; its failure is
  // passed on once the file is closed.
  std::exception_ptr indexFailure;
  try {
    ClearIndexes(false);
  } catch (XqException&) {
    indexFailure = std::current_exception();
  }
  m_indexes.clear();

  m_fields.DeleteRange(m_fields.begin(), m_fields.end());
  m_userFlags.DeleteRange(m_userFlags.begin(), m_userFlags.end());
  m_categories.clear();
  m_relateFields.clear();

  // Edits made under write locks still held become durable now.
  for (; m_usExclusiveLocks > 0; --m_usExclusiveLocks) {
    try {
      XqRollbackJournal::EndBatch(GetFileName());
    } catch (XqException&) {
      if (!indexFailure) indexFailure = std::current_exception();
    }
  }
  SettleBatchCommits(*this, m_pTransactionLog, indexFailure);
  m_ulCurrentOrdinal = 0;
  m_ulMemberCount = 0;
  m_usDriverWord = 0;
  m_usExclusiveLocks = 0;
  m_usSharedLocks = 0;
  m_usInputLayoutNumber = 0;
  m_usRelateFieldCount = 0;

  m_fileName.Set("");
  m_sInputLayout.Clear();
  m_sTitle.Clear();
  m_sInformation.Clear();
  m_sPassword.Clear();
  m_sClaimedBy.clear();

  // The blob store's table is written as it closes; the other releases run
  // even when that fails, and the failure is passed on after them.
  try {
    ReleaseBlobFile();
  } catch (...) {
    DeleteRecordBuffers();
    ReleaseTransactionLog();
    throw;
  }
  DeleteRecordBuffers();
  ReleaseTransactionLog();
  if (indexFailure) std::rethrow_exception(indexFailure);
}

// ---- Structure file --------------------------------------------------------------

XqString XqFile::GetCompanionName(const char* sFileName, const char* sExtension) {
  XqFileName name(sFileName);
  name.SetExtension(sExtension);
  return XqString(name.GetFullPath());
}

XqString XqFile::GetCompanionName(const char* sExtension) const {
  XqFileName name(m_fileName);
  name.SetExtension(sExtension);
  return XqString(name.GetFullPath());
}

XqIniFile* XqFile::GetIniFile(const char* sDataFileName) try {
  if (sDataFileName == nullptr) XqGenerateException("Invalid parameter (null) in GetIniFile", kClass);
  XqFileName name(sDataFileName);
  name.SetExtension(kStructureExtension);
  XqString sPath(name.GetFullPath());
  if (!XqIOInterface::Exists(sPath.GetCString())) {
    name.SetFileName("default");
    sPath = name.GetFullPath();
    if (!XqIOInterface::Exists(sPath.GetCString()))
      XqGenerateFileException("Unable to open .XQS for %s", kClass, sDataFileName, sDataFileName);
  }
  // Read, never made: one that went since the look (a rename moved it) is
  // refused, naming it, and nothing is left under the name.
  return new XqIniFile(sPath.GetCString(), true, false, kIniFlags);
}
XQ_CATCH("GetIniFile(const char *sDataFileName)", kClass)

void XqFile::ReadStructure(XqIniFile* pStructure) try {
  OwnedIni owned(pStructure == nullptr ? GetIniFile(GetFileName()) : nullptr);
  XqIniFile& structure = pStructure != nullptr ? *pStructure : *owned.p;

  XqIniSection& info = *structure.GetSection("FileInfo");
  m_sTitle = info.GetString("Title", GetFileName());
  m_sInformation = info.GetString("Information", "");
  m_sInputLayout = info.GetString("InputLayout", "");
  m_usInputLayoutNumber = static_cast<uint16_t>(info.GetInt("InputLayoutNumber", 0));
  m_usPrimaryKeyCount = static_cast<uint16_t>(info.GetInt("PrimaryKeyFields", 0));
  m_usRelateFieldCount = static_cast<uint16_t>(info.GetInt("Number of Relate Fields", 0));
  m_relateFields.clear();
  for (uint16_t i = 0; i < m_usRelateFieldCount; ++i) {
    std::string sKey = "Relate Field" + std::to_string(i);
    m_relateFields.push_back(XqString(info.GetString(sKey.c_str(), "")));
  }

  // The stored password: hexadecimal of the bytes scrambled with the library
  // key. It is compared, never shown.
  XqString sStored(info.GetString("Password", ""));
  if (!sStored.IsEmpty()) {
    const uint32_t ulHexLength = sStored.GetLength();
    const uint32_t ulBytes = ulHexLength / 2;
    // A stored form longer than any password the scrambler can take is not a
    // password this library wrote.
    if (ulBytes > 0xFFFF) XqGenerateFileException("Invalid password", kClass, GetFileName());
    std::string buffer(ulHexLength + 1, '\0');
    info.GetBinaryString("Password", buffer.data(), ulHexLength + 1, '\0');
    if (ulBytes > 0) XqFileRecord::Decrypt(buffer.data(), static_cast<uint16_t>(ulBytes), XqGetScrambleKey());
    const bool bMatch = ulBytes == m_sPassword.GetLength() &&
                        std::memcmp(buffer.data(), m_sPassword.GetCString(), ulBytes) == 0;
    // The decoded bytes are not kept around.
    std::fill(buffer.begin(), buffer.end(), '\0');
    if (!bMatch) XqGenerateFileException("Invalid password", kClass, GetFileName());
  }

  for (int i = 1;; ++i) {
    std::string sKey = "Category" + std::to_string(i);
    const char* sValue = info.GetString(sKey.c_str(), "");
    if (*sValue == '\0') break;
    AddCategory(sValue);
  }

  ReadUserFlags(info, true);
  ReadFieldArray(structure, m_fields, nullptr);
}
XQ_CATCH("ReadStructure(XqIniFile *pIniFile)", kClass)

void XqFile::ReadFieldArray(XqIniFile& structure, vecXqFieldVector& fields, vecXqUserFlags* pUserFlags) try {
  const vecXqFlagTypes* pFlags = pUserFlags != nullptr ? pUserFlags : &m_userFlags;
  for (int n = 1;; ++n) {
    std::string sName = "Field" + std::to_string(n);
    const int32_t lIndex = structure.GetSectionIndex(sName.c_str());
    if (lIndex < 0) break;
    if (n > 0xFFFF) XqGenerateException("Too many fields in \"%s\"", kClass, structure.GetFileName());
    fields.push_back(nullptr);
    fields.back() = GetNewField();
    XqField& field = *fields.back();
    const uint16_t usNumber = static_cast<uint16_t>(n - 1);
    XqIniSection& own = *structure.GetSection(lIndex);
    if (own.FindKey("MappedTo") >= 0) {
      XqString sTarget(own.GetString("MappedTo", ""));
      uint16_t usTarget = 0;
      if (XqIniSection* pTarget = FindFieldByName(structure, sTarget.GetCString(), &usTarget)) {
        field.Read(usTarget, *pTarget, pFlags);
        field.ReadMappedField(usNumber, own, pFlags);
        continue;
      }
      // A mapping to a field that does not exist is read from its own section
      // and keeps the mapped-to name; VerifyIndexExists reports it.
    }
    field.Read(usNumber, own, pFlags);
  }
}
XQ_CATCH("ReadFieldArray(XqIniFile &, vecXqFields &, vecXqFlagTypes *)", kClass)

XqIniSection* XqFile::FindFieldByName(XqIniFile& structure, const char* sFieldName, uint16_t* pusFieldNumber) try {
  if (sFieldName == nullptr) return nullptr;
  for (int n = 1; n <= 0x10000; ++n) {
    std::string sName = "Field" + std::to_string(n);
    const int32_t lIndex = structure.GetSectionIndex(sName.c_str());
    if (lIndex < 0) break;
    XqIniSection* pSection = structure.GetSection(lIndex);
    if (std::strcmp(pSection->GetString("FieldName", ""), sFieldName) == 0) {
      if (pusFieldNumber != nullptr) *pusFieldNumber = static_cast<uint16_t>(n - 1);
      return pSection;
    }
  }
  return nullptr;
}
XQ_CATCH("FindFieldByName(XqIniFile &, const char *, unsigned short *)", kClass)

void XqFile::ReadUserFlags(XqIniSection& section, bool bClearFirst) try {
  if (bClearFirst) m_userFlags.DeleteRange(m_userFlags.begin(), m_userFlags.end());
  const vecXqFieldFlags* pGlobal = XqGetFieldFlags();
  const int32_t lCount = section.GetInt("UserFlagCount", 0);
  // Wide enough that no width read from a file can wrap it below 32.
  uint64_t ullBit = 0;
  for (int32_t i = 1; i <= lCount; ++i) {
    if (ullBit >= 32) XqGenerateFileException("Too many unknown flags", kClass, GetFileName());
    std::string sKey = "UserFlag" + std::to_string(i);
    XqString sValue(section.GetString(sKey.c_str(), ""));
    XqStringTokenizer tokens(sValue.GetCString(), ";", "\"");
    if (tokens.GetNumTokens() != 4) XqGenerateException("Bad UserFlag string \"%s\"", kClass, sValue.GetCString());
    XqString sName(*tokens.GetToken(0));
    XqString sDescription(*tokens.GetToken(1));
    const uint32_t ulValue = ParseUnsigned(tokens.GetToken(2)->GetCString());
    const uint32_t ulWidth = ParseUnsigned(tokens.GetToken(3)->GetCString());

    bool bBuiltIn = false;
    if (pGlobal != nullptr) {
      for (const XqFlagType* p : *pGlobal)
        if (std::strcmp(p->GetName(), sName.GetCString()) == 0) bBuiltIn = true;
    } else {
      for (const XqFlagType* p : XqGetBuiltInFieldFlags())
        if (std::strcmp(p->GetName(), sName.GetCString()) == 0) bBuiltIn = true;
    }
    if (bBuiltIn) continue;
    m_userFlags.push_back(nullptr);
    m_userFlags.back() = new XqFlagType(sDescription.GetCString(), sName.GetCString(), ulValue << ullBit, false);
    ullBit += ulWidth;
  }
}
XQ_CATCH("ReadUserFlags(XqIniSection &, bool)", kClass)

void XqFile::WriteUserFlags(XqIniSection& section) try {
  section.AddLine("UserFlagCount=0");
  int16_t sNumber = 0;
  auto write = [&](const XqFlagType& flag) {
    ++sNumber;
    const uint32_t ulValue = flag.GetMask() >> flag.GetShift();
    std::string sName = "UserFlag" + std::to_string(sNumber);
    std::string sLine = sName + "=" + flag.GetName() + ";\"" + flag.GetDescription() + "\";" +
                        std::to_string(ulValue) + ";" + std::to_string(flag.GetBitCount());
    section.AddLine(sLine.c_str());
  };
  if (const vecXqFieldFlags* pGlobal = XqGetFieldFlags())
    for (const XqFlagType* p : *pGlobal)
      if (!p->GetSystem()) write(*p);
  for (const XqFlagType* p : m_userFlags) write(*p);
  section.SetInt("UserFlagCount", sNumber);
}
XQ_CATCH("WriteUserFlags(XqIniSection &)", kClass)

void XqFile::WriteFieldArray(vecXqFieldVector& fields, XqIniFile& structure, vecXqUserFlags* pUserFlags) try {
  const vecXqFlagTypes* pFlags = pUserFlags != nullptr ? pUserFlags : &m_userFlags;
  for (std::size_t n = 0; n < fields.size(); ++n) {
    std::string sName = "Field" + std::to_string(n + 1);
    fields[static_cast<int32_t>(n)]->Write(*structure.GetSection(sName.c_str()), pFlags);
  }
}
XQ_CATCH("WriteFieldArray(vecXqFields &, XqIniFile &, vecXqFlagTypes *)", kClass)

void XqFile::WriteStructure(XqIniFile* pStructure, vecXqFieldVector* pFields) try {
  // The file's own structure file is built whole in memory and then replaces
  // the old one in one step: the old file stays until the new one is
  // complete, and no key of the old one lingers.
  XqIniFile memory;
  XqIniFile& structure = pStructure != nullptr ? *pStructure : memory;

  XqIniSection& info = *structure.GetSection("FileInfo");
  info.SetString("FileName", m_fileName.GetCompleteFileName());
  info.SetString("Title", m_sTitle.GetCString());
  info.SetString("Information", m_sInformation.GetCString());
  info.SetString("InputLayout", m_sInputLayout.GetCString());
  info.SetInt("InputLayoutNumber", m_usInputLayoutNumber);
  info.SetInt("PrimaryKeyFields", m_usPrimaryKeyCount);

  if (!m_sPassword.IsEmpty()) {
    const uint32_t ulLength = m_sPassword.GetLength();
    if (ulLength > 0xFFFF) XqGenerateException("The password is too long to be stored", kClass);
    std::string scrambled(m_sPassword.GetCString(), ulLength);
    XqFileRecord::Encrypt(scrambled.data(), static_cast<uint16_t>(ulLength), XqGetScrambleKey());
    info.SetBinaryString("Password", scrambled.data(), ulLength);
  }
  for (std::size_t i = 0; i < m_categories.size(); ++i) {
    std::string sKey = "Category" + std::to_string(i + 1);
    info.SetString(sKey.c_str(), m_categories[static_cast<int32_t>(i)].GetCString());
  }
  WriteUserFlags(info);
  WriteFieldArray(pFields != nullptr ? *pFields : m_fields, structure, nullptr);

  if (pStructure != nullptr) {
    if (*pStructure->GetFileName() != '\0') pStructure->Write(true, kIniFlags);
    return;
  }
  WriteStructureFile(GetCompanionName(kStructureExtension).GetCString(), memory);
}
XQ_CATCH("WriteStructure(XqIniFile *pIniFile, vecXqFields *pFields)", kClass)

void XqFile::RefuseLinkAt(const char* sName) {
  if (sName != nullptr && xqport::IsLink(sName))
    XqGenerateFileException("\"%s\" is a symbolic link; no file is made or written through it", kClass, sName, sName);
}

void XqFile::WriteStructureFile(const char* sPath, XqIniFile& memory) try {
  XqBlob text;
  for (int32_t i = 0; i < memory.GetNumSections(); ++i) memory.GetSection(i)->Write(text);
  // A new structure file is made first as an ordinary empty file, so that the
  // replacement takes its usual permissions.
  // A dangling link at the name would have the text written where it leads.
  if (xqport::IsLink(sPath) && !xqport::PathExists(sPath)) RefuseLinkAt(sPath);
  const bool bExisted = xqport::NameTaken(sPath);
  if (!bExisted) {
    // Made exclusively: never through a link someone put at the name.
    const xqport::ScopedFile made(xqport::CreateCompanionFile(sPath, nullptr));
    if (made.Get() < 0 && xqport::LastError() != EEXIST) XqIOInterface::ThrowOpenError(sPath, "creating");
  }
  try {
    XqIniFile::ReplaceFileText(sPath, text.GetData(), text.GetSize(), "structure file");
  } catch (XqException&) {
    if (!bExisted) xqport::RemoveFile(sPath);
    throw;
  }
}
XQ_CATCH("WriteStructureFile(const char *sPath, XqIniFile &memory)", kClass)

// ---- Fields ------------------------------------------------------------------------

XqField* XqFile::FieldGetInfo(uint16_t usFieldNumber) const try { return m_fields[usFieldNumber]; }
XQ_CATCH("FieldGetInfo(unsigned short uwFieldNumber)", kClass)

XqField* XqFile::FieldGetInfo(const char* sFieldName) const try { return FieldGetInfo(GetFieldNumber(sFieldName)); }
XQ_CATCH("FieldGetInfo(const char *sFieldName)", kClass)

uint16_t XqFile::GetFieldNumber(const char* sFieldName) const try {
  if (sFieldName == nullptr) XqGenerateException("Invalid parameter (null) in GetFieldNumber", kClass);
  for (std::size_t i = 0; i < m_fields.size(); ++i)
    if (EqualNoCase(m_fields[static_cast<int32_t>(i)]->GetName(), sFieldName)) return static_cast<uint16_t>(i);
  XqGenerateException<XqFieldNotFoundException>("%s", "XqFileRecord", sFieldName);
}
XQ_CATCH("GetFieldNumber(const char *sFieldName)", kClass)

XqField* XqFile::GetNewField() try { return new XqField(); }
XQ_CATCH("GetNewField()", kClass)

// ---- Descriptive data ----------------------------------------------------------------

const char* XqFile::GetFileName() const { return m_fileName.GetFullPath(); }

XqString XqFile::GetShortFileName() const { return XqString(m_fileName.GetFileName()); }

const char* XqFile::GetDefaultExtension() const try { return GetFileType()->GetDefaultExtension(); }
XQ_CATCH("GetDefaultExtension()", kClass)

const char* XqFile::GetDescription() const try { return GetFileType()->GetDescription(); }
XQ_CATCH("GetDescription()", kClass)

void XqFile::SetTitle(const char* sTitle) try { m_sTitle = sTitle; }
XQ_CATCH("SetTitle(const char *sTitle)", kClass)

void XqFile::SetPassword(const char* sOldPassword, const char* sNewPassword) try {
  if (std::strcmp(m_sPassword.GetCString(), sOldPassword != nullptr ? sOldPassword : "") != 0)
    XqGenerateException("Invalid password modification attempted.", kClass);
  m_sPassword = sNewPassword;
}
XQ_CATCH("SetPassword(const char *sOldPassword, const char *sNewPassword)", kClass)

void XqFile::AddCategory(const char* sCategory) try { m_categories.push_back(XqString(sCategory)); }
XQ_CATCH("AddCategory(const char *sCategory)", kClass)

const char* XqFile::GetCategory(uint16_t usIndex) const try { return m_categories[usIndex].GetCString(); }
XQ_CATCH("GetCategory(unsigned short uwIndex)", kClass)

void XqFile::RemoveCategory(uint16_t usIndex) try {
  m_categories[usIndex];  // the range test
  m_categories.erase(m_categories.begin() + usIndex);
  if (m_categories.empty()) return;
  for (XqField* pField : m_fields) {
    const int16_t sCategory = static_cast<int16_t>(pField->GetCategory());
    if (sCategory > static_cast<int32_t>(usIndex))
      pField->SetCategory(static_cast<uint16_t>(sCategory - 1));
    else if (sCategory == static_cast<int32_t>(usIndex))
      pField->SetCategory(0);
  }
}
XQ_CATCH("RemoveCategory(unsigned short uwIndex)", kClass)

XqFormatLib* XqFile::GetFormatLib() const { return m_pFormatLib != nullptr ? m_pFormatLib : XqGetFormatLib(); }

void XqFile::SetPassword(const char* sPassword) try { m_sPassword = sPassword != nullptr ? sPassword : ""; }
XQ_CATCH("SetPassword(const char *sPassword)", kClass)

// Operations a driver does not support fail, naming its file type, instead
// of succeeding while doing nothing.
[[noreturn]] static void RefuseUnsupported(const XqFile& file, const char* sOperation) {
  XqGenerateNotImplementedError("%s is not supported for files of type \"%s\"", kClass, sOperation,
                                file.GetDescription());
}

double XqFile::GetFractionUsed() try { RefuseUnsupported(*this, "GetFractionUsed"); }
XQ_CATCH("GetFractionUsed()", kClass)

void XqFile::PackData() try { RefuseUnsupported(*this, "PackData"); }
XQ_CATCH("PackData()", kClass)

void XqFile::Decrypt(const char*) try { RefuseUnsupported(*this, "Decrypt"); }
XQ_CATCH("Decrypt()", kClass)

void XqFile::Encrypt(const char*) try { RefuseUnsupported(*this, "Encrypt"); }
XQ_CATCH("Encrypt()", kClass)

void XqFile::Create(const char* sName, vecXqFieldVector&, uint16_t, bool) try {
  XqGenerateFileException("This driver can not create a new file.", kClass, sName);
}
XQ_CATCH("Create()", kClass)

void XqFile::Empty() try { XqGenerateFileException("Empty function not supported", kClass, GetFileName()); }
XQ_CATCH("Empty()", kClass)

// ---- Positioning ------------------------------------------------------------------

int32_t XqFile::GotoFirstRecord(XqFileRecord* pRecord) try {
  m_ulCurrentOrdinal = 0;
  const int32_t lFirst = m_recordSet.GetNextInSet(0);
  if (lFirst == 0) return 0;
  GotoRecord(static_cast<uint32_t>(lFirst), pRecord);
  m_ulCurrentOrdinal = 1;
  m_ulMemberCount = static_cast<uint32_t>(m_recordSet.GetNumberOfMembers());
  return lFirst;
}
XQ_CATCH("GotoFirstRecord(XqFileRecord *pRecord)", kClass)

// ---- Listeners ----------------------------------------------------------------------

void XqFile::AddActionListener(XqFileListener* pListener) try { m_listeners.Add(pListener); }
XQ_CATCH("AddActionListener(XqFileListener *pListener)", kClass)

void XqFile::RemoveActionListener(XqFileListener* pListener) try { m_listeners.Remove(pListener); }
XQ_CATCH("RemoveActionListener(XqFileListener *pListener)", kClass)

void XqFile::ActivateListeners(bool bNotify) try {
  if (!m_listeners.GetDeactivated()) return;
  m_listeners.SetDeactivated(false);
  if (bNotify) m_listeners.FLActivate(this);
}
XQ_CATCH("ActivateListeners(bool bNotify)", kClass)

void XqFile::DeactivateListeners(bool bNotify) try {
  if (m_listeners.GetDeactivated()) return;
  if (bNotify) m_listeners.FLDeactivate(this);
  m_listeners.SetDeactivated(true);
}
XQ_CATCH("DeactivateListeners(bool bNotify)", kClass)

// ---- Key-based edits ----------------------------------------------------------------

// The records whose primary-key fields equal the key record's, ascending,
// skipping lExcept; the indexes are handed the raw values they store. Plain
// field indexes give their keys' record lists, which are intersected;
// indexes of other kinds are asked through their own Search.
void XqFile::RecordsByKey(XqFileRecord* pKeyRecord, int32_t lExcept, XqVector<int32_t>& matches) {
  if (m_usPrimaryKeyCount == 0) XqGenerateException("No primary key defined for this file", kClass);
  if (pKeyRecord == nullptr) XqGenerateException("Invalid parameter (null) in GetRecordNumberByKey", kClass);
  if (!m_bIndexingEnabled) XqGenerateException("Indexing must be enabled to perform a search.", kClass);
  matches.clear();
  XqVector<int32_t> candidates;
  for (uint16_t i = 0; i < m_usPrimaryKeyCount; ++i) {
    std::vector<char> raw = RawFieldValue(*pKeyRecord, i);
    XqIndex& index = *GetIndex(i, false);
    candidates.clear();
    if (typeid(index) == typeid(XqIndex)) {
      index.GetRecordsOf(raw.data(), candidates);
    } else {
      XqSet found(index.GetNumRecords(), false);
      index.Search(raw.data(), nullptr, found, false);
      for (int32_t r = found.GetNextInSet(0); r != 0; r = found.GetNextInSet(r)) candidates.push_back(r);
    }
    if (i == 0) {
      matches.swap(candidates);
    } else {
      auto end = std::set_intersection(matches.begin(), matches.end(), candidates.begin(), candidates.end(),
                                       matches.begin());
      matches.erase(end, matches.end());
    }
    if (matches.empty()) return;
  }
  if (lExcept != 0) matches.erase(std::remove(matches.begin(), matches.end(), lExcept), matches.end());
}

int32_t XqFile::GetRecordNumberByKey(XqFileRecord* pKeyRecord) try {
  XqVector<int32_t> matches;
  RecordsByKey(pKeyRecord, 0, matches);
  return matches.empty() ? 0 : matches.front();
}
XQ_CATCH("GetRecordNumberByKey(XqFileRecord *pKeyRecord)", kClass)

int32_t XqFile::GotoRecordByPrimaryKeys(XqFileRecord* pKeyRecord, XqFileRecord* pBuffer) try {
  const int32_t lNumber = GetRecordNumberByKey(pKeyRecord);
  if (lNumber != 0) GotoRecord(static_cast<uint32_t>(lNumber), pBuffer);
  return lNumber;
}
XQ_CATCH("GotoRecordByPrimaryKeys(XqFileRecord *pKeyRecord, XqFileRecord *pBuffer)", kClass)

int32_t XqFile::DataInsert(int32_t, XqFileRecord* pRecord) try { return DataAppend(pRecord); }
XQ_CATCH("DataInsert(long lRecNum, XqFileRecord *pRecord)", kClass)

int32_t XqFile::DataAdd(XqFileRecord* pRecord) try {
  const int32_t lExisting = GetRecordNumberByKey(pRecord);
  if (lExisting != 0)
    XqGenerateException("Attempting to add new record, but the primary keys match those of record %d", kClass,
                        static_cast<int>(lExisting));
  return DataAppend(pRecord);
}
XQ_CATCH("DataAdd(XqFileRecord *pRecord)", kClass)

int32_t XqFile::DataRemove(XqFileRecord* pKeyRecord, XqFileRecord* pBuffer) try {
  const int32_t lNumber = GetRecordNumberByKey(pKeyRecord);
  if (lNumber == 0) XqGenerateException("Keys not found in file", kClass);
  DataDelete(lNumber, pBuffer);
  return lNumber;
}
XQ_CATCH("DataRemove(XqFileRecord *pKeyRecord, XqFileRecord *pBuffer)", kClass)

int32_t XqFile::DataUpdate(XqFileRecord* pRecord, XqFileRecord* pOldRecord) try {
  const int32_t lNumber = GetRecordNumberByKey(pRecord);
  if (lNumber == 0) XqGenerateException("Keys not found in file", kClass);
  return DataModify(lNumber, pRecord, pOldRecord);
}
XQ_CATCH("DataUpdate(XqFileRecord *pRecord, XqFileRecord *pOldRecord)", kClass)

void XqFile::DataReplace(XqFileRecord* pKeyRecord, XqFileRecord* pNewRecord, XqFileRecord* pBuffer,
                         int32_t* plRemovedNumber, int32_t* plAddedNumber) try {
  if (pNewRecord == nullptr) XqGenerateException("Invalid parameter (null) in DataReplace", kClass);
  // Both keys are looked up before anything changes, while the indexes still
  // list the record that goes: the new key may be the old record's own.
  const int32_t lRemove = GetRecordNumberByKey(pKeyRecord);
  if (lRemove == 0) XqGenerateException("Keys not found in file", kClass);
  XqVector<int32_t> clashes;
  RecordsByKey(pNewRecord, lRemove, clashes);
  if (!clashes.empty())
    XqGenerateException("Attempting to add new record, but the primary keys match those of record %d", kClass,
                        static_cast<int>(clashes.front()));

  // The removed record is kept, so that it can be put back.
  std::unique_ptr<XqFileRecord> own(pBuffer == nullptr ? GetNewRecord() : nullptr);
  XqFileRecord* pKept = pBuffer != nullptr ? pBuffer : own.get();
  const int32_t lRemoved = DataRemove(pKeyRecord, pKept);
  if (plRemovedNumber != nullptr) *plRemovedNumber = lRemoved;
  int32_t lAdded = 0;
  try {
    lAdded = DataAppend(pNewRecord);
  } catch (XqException&) {
    // The record goes back where it was. The indexes, record sets and
    // listeners have not heard of the removal; should the driver put it
    // elsewhere, they follow it there. The failure reported is the first one.
    try {
      const int32_t lBack = DataInsert(lRemoved, pKept);
      if (lBack != lRemoved) {
        FileMaintenanceDelete(lRemoved);
        FileMaintenanceAdd(lBack, pKept);
      }
    } catch (XqException&) {
    }
    throw;
  }
  if (plAddedNumber != nullptr) *plAddedNumber = lAdded;
}
XQ_CATCH("DataReplace()", kClass)

// ---- Upkeep after an edit ------------------------------------------------------------

std::vector<char> XqFile::RawFieldValue(const XqFileRecord& record, uint16_t usField) const {
  const XqField& field = *FieldGetInfo(usField);
  // A raw value is at most a little longer than the field (a NUL, a date's
  // digits, a double for a short field).
  const uint32_t ulSize = static_cast<uint32_t>(std::max<int32_t>(field.GetLength(), 0)) + 32;
  std::vector<char> raw(ulSize, '\0');
  record.GetField(usField, raw.data(), ulSize);
  return raw;
}

// The index of a field that an edit's upkeep has to change: the loaded one,
// else the one in its index file. Null when there is none to change: an index
// that is neither loaded nor stored, or whose file does not fit the file as
// it was before the edit (a stale file, which is deleted), is built from the
// records, already edited, when it is next needed.
XqIndex* XqFile::IndexForUpkeep(uint16_t usField, int32_t lRecordsBefore) {
  const uint16_t usTarget = ResolveIndexField(usField);
  if (m_indexes[usTarget] != nullptr) return m_indexes[usTarget];
  if (!GetIndexFileExists(usTarget)) return nullptr;
  // Read for the count before the edit, which the file must hold: any other
  // count is refused before it sizes anything. Nothing is built here: an
  // index built now would hold the edit already.
  XqIndex* pIndex = nullptr;
  if (lRecordsBefore >= 0) {
    try {
      pIndex = ReadIndexFile(usTarget, false, static_cast<uint32_t>(lRecordsBefore));
    } catch (XqException&) {
      // A file that cannot be read is no better than a stale one.
    }
  }
  if (pIndex != nullptr) {
    m_indexes[usTarget] = pIndex;
    return pIndex;
  }
  XqIOInterface::Delete(GetIndexFileName(usTarget).GetCString());
  return nullptr;
}

void XqFile::DiscardIndex(uint16_t usField) noexcept {
  XqIndex*& pIndex = m_indexes.at(usField);
  delete pIndex;
  pIndex = nullptr;
}

// A driver's edit called on its own (no record action around it) tells the
// indexes nothing. Their files go too: one may still match the data file on
// disk while the object's edits are held in memory (a clustered run).
void XqFile::DropIndexesBehindEdits(uint64_t ullFollowing) {
  const uint64_t ullEdits = m_guard.EditCount();
  const bool bBehind = ullEdits - m_ullIndexedEdits > ullFollowing;
  m_ullIndexedEdits = ullEdits;
  if (!bBehind) return;
  for (uint16_t i = 0; i < m_indexes.size(); ++i) {
    DiscardIndex(i);
    if (i >= GetNumFields() || !IsUpkeptIndex(i)) continue;
    try {
      xqport::RemoveFile(GetIndexFileName(i).GetCString());
    } catch (XqException&) {
      // Read again later, a file of other contents is found stale and removed.
    }
  }
}

bool XqFile::IsUpkeptIndex(uint16_t usField) const {
  // A mapped field shares its target's index, which its target keeps.
  const XqField& field = *m_fields[usField];
  return field.GetIndexCount() > 0 && !field.IsMapped();
}

// A blob's contents may change behind its number, so an edit that stores a
// blob drops the field's index; the index object goes with the file, so that
// it is not written back later.
void XqFile::DropBlobIndex(uint16_t usField) {
  RemoveIndex(usField);
  DiscardIndex(usField);
}

void XqFile::ForgetIndexFiles() {
  if (m_bIndexFilesForgotten) return;
  for (uint16_t i = 0; i < GetNumFields(); ++i)
    if (IsUpkeptIndex(i)) RemoveIndex(i);
  m_bIndexFilesForgotten = true;
}

// Indexes follow an edit only while indexing is on; with it off, the index
// files the edit makes stale go.
bool XqFile::IndexesFollowEdits() {
  DropUnkeptIndexes();
  if (!m_bIndexingEnabled) ForgetIndexFiles();
  return m_bIndexingEnabled;
}

// An index built on demand for a field that is no indexed one answers
// searches, but no edit keeps it up: the first edit drops it, with its file,
// and the next search builds it again from the records.
void XqFile::DropUnkeptIndexes() {
  for (uint16_t i = 0; i < GetNumFields() && i < m_indexes.size(); ++i) {
    if (m_indexes[i] == nullptr || m_fields[i]->IsMapped() || IsUpkeptIndex(i)) continue;
    DiscardIndex(i);
    RemoveIndex(i);
  }
}

// Each upkept index of a value field takes the record's value as record
// lRecNum, inserted or updated; an index over a blob field is dropped.
// lBefore is the record count the indexes had before the edit.
void XqFile::UpkeepValueIndexes(const XqFileRecord& record, int32_t lRecNum, int32_t lBefore, bool bInsert) {
  for (uint16_t i = 0; i < GetNumFields(); ++i) {
    if (!IsUpkeptIndex(i)) continue;
    if (m_fields[i]->GetType() == XQ_BLOB_FLD) {
      DropBlobIndex(i);
      continue;
    }
    std::vector<char> raw = RawFieldValue(record, i);
    XqIndex* pIndex = IndexForUpkeep(i, lBefore);
    if (pIndex == nullptr) continue;
    if (bInsert)
      pIndex->InsertRecord(lRecNum, raw.data());
    else
      pIndex->UpdateRecord(lRecNum, raw.data());
  }
}

void XqFile::FileMaintenanceAdd(int32_t lRecNum, XqFileRecord* pRecord) try {
  if (IndexesFollowEdits()) {
    if (pRecord == nullptr) XqGenerateException("Invalid parameter (null) in FileMaintenanceAdd", kClass);
    DropIndexesBehindEdits(1);
    UpkeepValueIndexes(*pRecord, lRecNum, static_cast<int32_t>(GetNumRecords()) - 1, true);
  }
  if (m_bRecordSetUpkeep) {
    m_ulCurrentOrdinal = 0;
    m_recordSet.AddToSet(lRecNum, m_bNewRecordsJoinSet);
    m_recordList.AddToSet(lRecNum, true);
    m_listeners.FLRecordAdded(this, lRecNum, pRecord);
  }
}
XQ_CATCH("FileMaintenanceAdd(long lRecNum, XqFileRecord *pRecord)", kClass)

void XqFile::FileMaintenanceDelete(int32_t lRecNum) try {
  if (IndexesFollowEdits()) {
    DropIndexesBehindEdits(1);
    const int32_t lBefore = static_cast<int32_t>(GetNumRecords()) + 1;
    for (uint16_t i = 0; i < GetNumFields(); ++i) {
      if (!IsUpkeptIndex(i)) continue;
      if (XqIndex* pIndex = IndexForUpkeep(i, lBefore)) pIndex->DeleteRecord(lRecNum);
    }
  }
  if (m_bRecordSetUpkeep) {
    m_ulCurrentOrdinal = 0;
    m_recordSet.DeleteFromSet(lRecNum);
    m_recordList.DeleteFromSet(lRecNum);
    m_listeners.FLRecordRemoved(this, lRecNum, m_pSpareRecord);
  }
  const uint32_t ulCurrent = GetCurrentRecordNumber();
  if (ulCurrent == static_cast<uint32_t>(lRecNum) && GetNumRecords() > 0) {
    const uint32_t ulTarget = ulCurrent - 1 > 1 ? ulCurrent - 1 : 1;
    GotoRecord(ulTarget, m_pCurrentRecord);
  }
}
XQ_CATCH("FileMaintenanceDelete(long lRecNum)", kClass)

void XqFile::FileMaintenanceModify(int32_t lRecNum, XqFileRecord* pOldRecord, XqFileRecord* pNewRecord) try {
  if (IndexesFollowEdits()) {
    if (pNewRecord == nullptr) XqGenerateException("Invalid parameter (null) in FileMaintenanceModify", kClass);
    DropIndexesBehindEdits(1);
    UpkeepValueIndexes(*pNewRecord, lRecNum, static_cast<int32_t>(GetNumRecords()), false);
  }
  if (m_bRecordSetUpkeep) m_listeners.FLRecordChanged(this, lRecNum, pOldRecord, lRecNum, pNewRecord);
}
XQ_CATCH("FileMaintenanceModify(long lRecNum, XqFileRecord *pOldRecord, XqFileRecord *pNewRecord)", kClass)

void XqFile::FileMaintenanceReplace(int32_t lOldNumber, int32_t lNewNumber, XqFileRecord* pOldRecord,
                                    XqFileRecord* pNewRecord) try {
  if (IndexesFollowEdits()) {
    if (pNewRecord == nullptr) XqGenerateException("Invalid parameter (null) in FileMaintenanceReplace", kClass);
    // A replace is a removal and an addition.
    DropIndexesBehindEdits(2);
    const int32_t lBefore = static_cast<int32_t>(GetNumRecords());
    std::vector<XqIndex*> kept(GetNumFields(), nullptr);
    for (uint16_t i = 0; i < GetNumFields(); ++i) {
      // Blob fields lose their index below in any case.
      if (!IsUpkeptIndex(i) || m_fields[i]->GetType() == XQ_BLOB_FLD) continue;
      kept[i] = IndexForUpkeep(i, lBefore);
      if (kept[i] != nullptr) kept[i]->DeleteRecord(lOldNumber);
    }
    for (uint16_t i = 0; i < GetNumFields(); ++i) {
      if (!IsUpkeptIndex(i)) continue;
      if (m_fields[i]->GetType() == XQ_BLOB_FLD) {
        DropBlobIndex(i);
        continue;
      }
      if (kept[i] == nullptr) continue;
      std::vector<char> raw = RawFieldValue(*pNewRecord, i);
      kept[i]->InsertRecord(lNewNumber, raw.data());
    }
  }
  if (m_bRecordSetUpkeep) {
    m_ulCurrentOrdinal = 0;
    const bool bInSet = m_recordSet.GetIsSelected(lOldNumber);
    const bool bInList = m_recordList.GetIsSelected(lOldNumber);
    m_recordSet.DeleteFromSet(lOldNumber);
    m_recordList.DeleteFromSet(lOldNumber);
    m_recordSet.AddToSet(lNewNumber, m_bNewRecordsJoinSet);
    m_recordList.AddToSet(lNewNumber, true);
    m_listeners.FLRecordReplaced(this, lOldNumber, pOldRecord, lNewNumber, pNewRecord, bInSet, bInList);
  }
  GotoRecord(static_cast<uint32_t>(lNewNumber), m_pCurrentRecord);
}
XQ_CATCH("FileMaintenanceReplace(long lOldRecNum, long lNewRecNum, XqFileRecord *pOldRecord, XqFileRecord *pNewRecord)",
         kClass)

// ---- Record actions and transactions ----------------------------------------------------

void XqFile::AppendRecord(XqTransaction* pTransaction, XqFileRecord* pRecord) try {
  if (pTransaction == nullptr) XqGenerateException("NULL transaction pointer passed to AppendRecord()", kClass);
  if (pRecord == nullptr) XqGenerateException("Invalid parameter (null) in AppendRecord", kClass);
  RequireTransactionHooks().pAddAppendAction(*pTransaction, *this, *pRecord);
}
XQ_CATCH("AppendRecord(XqTransaction *pTransaction, XqFileRecord *pRecord)", kClass)

void XqFile::SaveRecord(XqTransaction* pTransaction, int32_t lRecNum, XqFileRecord* pRecord) try {
  if (pTransaction == nullptr) XqGenerateException("NULL transaction pointer passed to SaveRecord()", kClass);
  if (pRecord == nullptr) XqGenerateException("Invalid parameter (null) in SaveRecord", kClass);
  RequireTransactionHooks().pAddModifyAction(*pTransaction, *this, lRecNum, *pRecord);
}
XQ_CATCH("SaveRecord(XqTransaction *pTransaction, long lRecNum, XqFileRecord *pRecord)", kClass)

XqTransaction* XqFile::BeginTransaction(bool bWriteLock) try {
  if (m_pTransaction != nullptr)
    XqGenerateException("Transaction already in process.  Only one transaction allowed at a time.", kClass);
  const XqTransactionHooks& hooks = RequireTransactionHooks();
  m_bTransactionWriteLocked = bWriteLock;
  if (bWriteLock) {
    if (m_usSharedLocks != 0) XqGenerateException("File is under a shared lock; no writes are allowed.", kClass);
    Lock(kLockWrite);
  }
  try {
    m_pTransaction = hooks.pNewTransactionOld(*this);
  } catch (XqException&) {
    // No transaction: the lock taken for it goes too.
    if (bWriteLock) Unlock(kLockWrite);
    throw;
  }
  LoadIndexes();
  m_listeners.FLTransactionBegun(this);
  return m_pTransaction;
}
XQ_CATCH("BeginTransaction(bool bWriteLock)", kClass)

void XqFile::RegisterTransaction(XqTransaction* pTransaction) try {
  if (m_pTransaction == pTransaction) return;
  // A second transaction would see the first one's edits vanish under it.
  if (m_pTransaction != nullptr)
    XqGenerateException("Transaction already in process.  Only one transaction allowed at a time.", kClass);
  if (m_usSharedLocks != 0) XqGenerateException("File is under a shared lock; no writes are allowed.", kClass);
  m_bTransactionWriteLocked = false;
  m_pTransaction = pTransaction;
  m_listeners.FLTransactionBegun(this);
}
XQ_CATCH("RegisterTransaction(XqTransaction *pTransaction)", kClass)

void XqFile::EndTransaction(XqTransaction* pTransaction) try {
  if (pTransaction == nullptr) return;
  const XqTransactionHooks* pHooks = XqGetTransactionHooks();
  const XqTransactionKind kind = pHooks != nullptr ? pHooks->pGetKind(pTransaction) : XqTransactionKind::kOther;
  switch (kind) {
    case XqTransactionKind::kOld:
    case XqTransactionKind::kDatabaseOld:
      if (pTransaction != m_pTransaction) XqGenerateException("No transaction in process.", kClass);
      // The file lets go of the transaction first, so that a failing unlock
      // or listener leaves no dangling pointer behind.
      m_pTransaction = nullptr;
      if (kind == XqTransactionKind::kOld) pHooks->pDeleteTransaction(pTransaction);
      if (m_bTransactionWriteLocked) Unlock(kLockWrite);
      m_listeners.FLTransactionEnded(this);
      break;
    case XqTransactionKind::kNew:
      pHooks->pDeleteTransaction(pTransaction);
      break;
    case XqTransactionKind::kOther:
      break;
  }
}
XQ_CATCH("EndTransaction(XqTransaction *pTransaction)", kClass)

XqTransactionNew* XqFile::StartTransaction(uint32_t ulNumber, const char* sText) try {
  if (m_pTransactionLog == nullptr)
    XqGenerateException("New transactions require the ability to create a log file", kClass);
  return RequireTransactionHooks().pNewTransactionNew(*this, ulNumber, sText);
}
XQ_CATCH("StartTransaction(unsigned long ulNumber, const char *sText)", kClass)

XqFileTransactionLog* XqFile::GetTransactionLog() const try {
  if (m_pTransactionLog == nullptr)
    XqGenerateException("No transaction log available; file is either not open or read-only.", kClass);
  return m_pTransactionLog;
}
XQ_CATCH("GetTransactionLog()", kClass)

// ---- Locks, refresh, outside changes ------------------------------------------------------

void XqFile::Lock(int32_t lLockType) try {
  if ((lLockType & kLockWrite) != 0) {
    // A run of edits under one write lock journals and forces the disk once,
    // when the last write lock goes.
    XqRollbackJournal::BeginBatch(GetFileName());
    ++m_usExclusiveLocks;
  } else {
    ++m_usSharedLocks;
  }
  m_listeners.FLLock(this, lLockType);
}
XQ_CATCH("Lock(long lLockType)", kClass)

bool XqFile::Unlock(int32_t lLockType) try {
  if ((lLockType & kLockWrite) != 0 && m_usExclusiveLocks > 0) {
    --m_usExclusiveLocks;
    // A batch that cannot be made durable is rolled back whole; the lock
    // goes all the same and the failure is passed on once it has.
    std::exception_ptr batchFailure;
    try {
      XqRollbackJournal::EndBatch(GetFileName());
    } catch (XqException&) {
      batchFailure = std::current_exception();
    }
    // A write of the blob store failed inside the batch, which its journal
    // has now undone: the store reads its table again, and the edits that
    // were reported made are reported lost.
    if (m_usExclusiveLocks == 0 && m_pBlobFile != nullptr && m_pBlobFile->TakeLost()) {
      try {
        m_pBlobFile->Refresh(true);
      } catch (XqException&) {
      }
      if (!batchFailure) {
        try {
          XqGenerateFileException("An earlier write to the blob file of \"%s\" failed; its batch of edits was undone",
                                  kClass, GetFileName(), GetFileName());
        } catch (XqException&) {
          batchFailure = std::current_exception();
        }
      }
    }
    if (m_usExclusiveLocks == 0) SettleBatchCommits(*this, m_pTransactionLog, batchFailure);
    if (m_usExclusiveLocks == 0) {
      m_listeners.SetDeactivated(false);
      m_listeners.FLRefresh(this);
    }
    m_listeners.FLUnlock(this, lLockType);
    if (batchFailure) std::rethrow_exception(batchFailure);
    return m_usExclusiveLocks == 0;
  }
  if (m_usSharedLocks > 0) {
    --m_usSharedLocks;
    m_listeners.FLUnlock(this, lLockType);
  }
  return m_usSharedLocks == 0;
}
XQ_CATCH("Unlock(long lLockType)", kClass)

void XqFile::Refresh() try {
  // Blob numbers read from now on mean what the store on disk says.
  if (m_pBlobFile != nullptr) m_pBlobFile->Refresh();
  const uint32_t ulCount = GetNumRecords();
  if (ulCount > static_cast<uint32_t>(INT32_MAX))
    XqGenerateException("File \"%s\" has too many records (%u)", kClass, GetFileName(), ulCount);
  const int32_t lCount = static_cast<int32_t>(ulCount);
  if (lCount != m_recordSet.GetSize()) {
    m_recordSet.Reset(lCount, false);
    m_recordSet.AllRecords();
    m_recordList.Reset(lCount, true);
    m_ulCurrentOrdinal = 0;
    m_ulMemberCount = static_cast<uint32_t>(m_recordSet.GetSize());
  }
  const uint32_t ulMembers = static_cast<uint32_t>(m_recordSet.GetNumberOfMembers());
  if (ulMembers != m_ulMemberCount) {
    m_ulMemberCount = ulMembers;
    m_ulCurrentOrdinal = 0;
  }
  if (lCount > 0) GotoFirstRecord(nullptr);
  m_listeners.FLRefresh(this);
}
XQ_CATCH("Refresh()", kClass)

void XqFile::DelayExternalUpdates() try {
  if (m_pBlobFile != nullptr) m_pBlobFile->SetDelayedFree();
}
XQ_CATCH("DelayExternalUpdates()", kClass)

void XqFile::PerformExternalUpdates() try {
  if (m_pBlobFile != nullptr) m_pBlobFile->ClearDelayedFree();
}
XQ_CATCH("PerformExternalUpdates()", kClass)

void XqFile::OpenBlobFile(const char* sFileName, int32_t lOpenFlags) try {
  ReleaseBlobFile();
  RefuseClaimedCompanions("a blob store");
  std::string sMade;
  if (sFileName != nullptr) {
    const XqString sStore = GetCompanionName(sFileName, kBlobExtension);
    if (!xqport::PathExists(sStore.GetCString())) sMade = sStore.GetCString();
  }
  // The same store object opens again, so that a record buffer made before a
  // close and open of the file (a pack does both) never reaches a freed one.
  if (m_pBlobStore == nullptr)
    m_pBlobStore = std::make_unique<XqBlobFile>(sFileName, lOpenFlags);
  else
    m_pBlobStore->Open(sFileName, lOpenFlags);
  m_pBlobFile = m_pBlobStore.get();
  m_pBlobStore->SetNameCounter([this](std::vector<int32_t>& names) { return CountBlobNames(names); },
                               [this] {
                                 int64_t llFields = 0;
                                 for (uint16_t i = 0; i < GetNumFields(); ++i)
                                   if (FieldGetInfo(i)->GetType() == XQ_BLOB_FLD) ++llFields;
                                 return static_cast<int64_t>(GetNumRecords()) * llFields;
                               });
  m_sStoreMadeByOpen = sMade;
}
XQ_CATCH("OpenBlobFile()", kClass)

bool XqFile::CountBlobNames(std::vector<int32_t>&) { return false; }

bool XqFile::CountBlobNamesByReading(std::vector<int32_t>& names) {
  std::vector<uint16_t> blobFields;
  for (uint16_t i = 0; i < GetNumFields(); ++i)
    if (FieldGetInfo(i)->GetType() == XQ_BLOB_FLD) blobFields.push_back(i);
  names.clear();
  if (blobFields.empty()) return true;
  std::unique_ptr<XqFileRecord> pRecord(GetNewRecord());
  const uint32_t ulCount = GetNumRecords();
  for (uint32_t r = 1; r <= ulCount; ++r) {
    GotoRecord(r, pRecord.get());
    for (uint16_t f : blobFields) {
      const int32_t lId = pRecord->GetBLOBIndex(f);
      if (lId < 1) continue;
      if (names.size() <= static_cast<size_t>(lId)) names.resize(static_cast<size_t>(lId) + 1, 0);
      if (names[lId] < std::numeric_limits<int32_t>::max()) ++names[lId];
    }
  }
  return true;
}

void XqFile::ReleaseBlobFile() {
  // Taken out first: a store whose close fails is closed all the same.
  XqBlobFile* pBlobFile = m_pBlobFile;
  m_pBlobFile = nullptr;
  const std::string sMade = std::move(m_sStoreMadeByOpen);
  m_sStoreMadeByOpen.clear();
  if (pBlobFile == nullptr) return;
  try {
    pBlobFile->Close();
  } catch (...) {
    pBlobFile->Abandon();
    throw;
  }
  // An open that failed takes back the empty store it made, so
  // that nothing is left under the table's name (where it would stand in
  // the way of a rename to that name).
  if (!sMade.empty() && xqport::PathFileSize(sMade.c_str()) == 0) xqport::RemoveFile(sMade.c_str());
}

// ---- Checkpoints -----------------------------------------------------------------------

XqFileCheckPoint* XqFile::GetCheckPoint() try {
  XqFileCheckPoint* pCheckPoint = new XqPlainFCheckPoint(this, m_recordSet);
  m_ulCurrentOrdinal = 0;
  return pCheckPoint;
}
XQ_CATCH("GetCheckPoint()", kClass)

void XqFile::RestoreCheckPoint(XqFileCheckPoint* pCheckPoint) try {
  if (pCheckPoint == nullptr) XqGenerateException("Invalid parameter (null) in RestoreCheckPoint", kClass);
  if (pCheckPoint->IsExpired()) XqGenerateException("Cannot restore file state from an expired checkpoint.", kClass);
  pCheckPoint->CopyRecordSetTo(m_recordSet);
  const int32_t lRestored = m_recordSet.GetSize();
  const int32_t lCount = static_cast<int32_t>(GetNumRecords());
  if (lRestored != lCount) {
    m_recordSet.Reset(lCount, false);
    XqGenerateException("Checkpoint had %ld records in set, but file contains %ld records", kClass,
                        static_cast<long>(lRestored), static_cast<long>(lCount));
  }
}
XQ_CATCH("RestoreCheckPoint(XqFileCheckPoint *pCheckPoint)", kClass)

// ---- Indexes -------------------------------------------------------------------------------

void XqFile::SetIndexingState(bool bEnabled) try {
  if (m_bIndexingEnabled && !bEnabled) ClearIndexes(false);
  m_bIndexingEnabled = bEnabled;
  m_bIndexFilesForgotten = false;
}
XQ_CATCH("SetIndexingState(bool bEnabled)", kClass)

void XqFile::LoadIndexes() try {
  // With indexing off (during a sort, say) the files are stale by design and
  // must not be read back.
  if (!m_bIndexingEnabled) return;
  VerifyIndexExists(false, gXqNullProgress, kIndexVersion);
  for (std::size_t i = 0; i < m_fields.size(); ++i)
    if (m_fields[static_cast<int32_t>(i)]->GetIndexCount() != 0) GetIndex(static_cast<uint16_t>(i), false);
}
XQ_CATCH("LoadIndexes()", kClass)

void XqFile::Search(uint16_t usFieldNumber, const char* sValue, const char* sSecondValue, XqSet* pResult, bool,
                    bool bOption) try {
  if (!m_bIndexingEnabled) XqGenerateException("Indexing must be enabled to perform a search.", kClass);
  if (pResult == nullptr) XqGenerateException("Invalid parameter (null) in Search", kClass);
  GetIndex(usFieldNumber, false)->Search(sValue, sSecondValue, *pResult, bOption);
}
XQ_CATCH("Search()", kClass)

uint16_t XqFile::ResolveIndexField(uint16_t usFieldNumber) const {
  const XqField* pField = FieldGetInfo(usFieldNumber);
  return pField->IsMapped() ? GetFieldNumber(pField->GetMappedFieldName()) : usFieldNumber;
}

// Three digits below 1000; all the digits above, so that no two fields share
// a file (field 1000 would otherwise get field 0's).
XqString XqFile::IndexExtension(uint32_t ulFieldNumber) {
  char sExtension[16];
  std::snprintf(sExtension, sizeof sExtension, ".%03u", ulFieldNumber);
  return XqString(sExtension);
}

XqString XqFile::GetIndexFileName(uint16_t usFieldNumber) const try {
  RefuseClaimedCompanions("an index file");
  return GetCompanionName(IndexExtension(ResolveIndexField(usFieldNumber)).GetCString());
}
XQ_CATCH("GetIndexFileName(unsigned short uwFieldNumber)", kClass)

bool XqFile::GetIndexFileExists(uint16_t usFieldNumber) try {
  return XqIOInterface::Exists(GetIndexFileName(usFieldNumber).GetCString());
}
XQ_CATCH("GetIndexFileExists(unsigned short uwFieldNumber)", kClass)

XqIndex* XqFile::GetIndex(uint16_t usFieldNumber, bool bIgnoreRecordCount) try {
  const uint16_t usTarget = ResolveIndexField(usFieldNumber);
  DropIndexesBehindEdits(0);
  if (m_indexes[usTarget] != nullptr) return m_indexes[usTarget];
  const XqField& field = *FieldGetInfo(usTarget);
  if (field.GetIndexCount() == 0)
    XqGenerateException("Index for field %hd of file \"%s\" does not exist", kClass, static_cast<short>(usTarget),
                        GetFileName());
  if (GetIndexFileExists(usTarget))
    m_indexes[usTarget] = ReadIndexFile(usTarget, bIgnoreRecordCount, GetNumRecords());
  // Built from the records: an empty index would miss every record there is.
  // A stale file that could not be removed is replaced when the index is
  // written.
  if (m_indexes[usTarget] == nullptr) BuildIndex(usTarget, false, kIndexVersion, gXqNullProgress);
  if (m_indexes[usTarget] == nullptr)
    XqGenerateException("Index for field %hd of file \"%s\" does not exist", kClass, static_cast<short>(usTarget),
                        GetFileName());
  return m_indexes[usTarget];
}
XQ_CATCH("GetIndex(unsigned short uwFieldNumber, bool bIgnoreRecordCount)", kClass)

XqIndex* XqFile::ReadIndexFile(uint16_t usTarget, bool bIgnoreRecordCount, uint32_t ulRecords) {
  const XqField& field = *FieldGetInfo(usTarget);
  const XqString sPath = GetIndexFileName(usTarget);
  std::unique_ptr<XqIndex> index(
      GetNewIndex(field.GetType(), static_cast<uint16_t>(std::max<int16_t>(field.GetLength(), 0)), ulRecords));
  bool bCurrent = false;
  try {
    {
      XqIO in(sPath.GetCString(), XqIOInterface::kRead);
      index->Read(in, bIgnoreRecordCount);
    }
    XqIndexSource data;
    xqport::FileStatus own;
    const XqIndexSource* pSource = index->GetSource();
    // The stored state must be the data file's present one, and older than
    // the index file itself: a change within the clock tick that wrote the
    // index could leave the same size and time behind.
    bCurrent = pSource != nullptr && ReadSource(GetFileName(), data) && *pSource == data &&
               xqport::StatPath(sPath.GetCString(), own) && pSource->llModifiedNs < own.llModifiedNs;
  } catch (XqException&) {
    bCurrent = false;  // damaged or unreadable: built again below
  }
  if (bCurrent) return index.release();
  index.reset();
  xqport::RemoveFile(sPath.GetCString());
  return nullptr;
}

XqIndex* XqFile::GetNewIndex(char cType, uint16_t usLength, uint32_t ulRecordCount) try {
  if (cType == XQ_BLOB_FLD) {
    const XqString sBlobFile = GetCompanionName(kBlobExtension);
    if (!XqIOInterface::Exists(sBlobFile.GetCString()))
      XqGenerateException("Cannot create index on blob field without a blob file", kClass);
    if (ulRecordCount > static_cast<uint32_t>(INT32_MAX))
      XqGenerateException("An index of %u records is too large", kClass, ulRecordCount);
    // The index reads the blobs through a store of its own, read only, which
    // must find on disk what this file's store holds.
    if (m_pBlobFile != nullptr) m_pBlobFile->Flush();
    return new XqBlobIndex(new XqBlobFile(sBlobFile.GetCString(), XqIOInterface::kRead),
                           static_cast<int32_t>(ulRecordCount));
  }
  if (ulRecordCount > static_cast<uint32_t>(INT32_MAX))
    XqGenerateException("An index of %u records is too large", kClass, ulRecordCount);
  return new XqIndex(cType, usLength, static_cast<int32_t>(ulRecordCount));
}
XQ_CATCH("GetNewIndex(char cType, unsigned short uwLength, unsigned long ulNumRecords)", kClass)

void XqFile::AddIndex(uint16_t usFieldNumber, bool bEmpty, int32_t, int32_t, bool* pbDone, int16_t sVersion,
                      XqProgressInterface& progress) try {
  if (pbDone != nullptr) *pbDone = false;
  if (GetIndexFileExists(usFieldNumber)) {
    const XqString sIndex = GetIndexFileName(usFieldNumber);
    XqGenerateFileException("Index already exists: \"%s\"", kClass, sIndex.GetCString(), sIndex.GetCString());
  }
  BuildIndex(usFieldNumber, bEmpty, sVersion, progress);
}
XQ_CATCH("AddIndex(unsigned short uwFieldNumber, bool bEmpty, ...)", kClass)

void XqFile::BuildIndex(uint16_t usFieldNumber, bool bEmpty, int16_t sVersion, XqProgressInterface& progress) {
  const XqField& field = *FieldGetInfo(usFieldNumber);
  DropIndexesBehindEdits(0);
  if (field.IsMapped()) XqGenerateException("Cannot create an index on a mapped field", kClass);
  const uint32_t ulCurrent = GetCurrentRecordNumber();
  const uint16_t usLength = static_cast<uint16_t>(std::max<int16_t>(field.GetLength(), 0));
  std::unique_ptr<XqIndex> index;
  // The contents the build reads; the index file will be written against them.
  XqIndexSource source;
  try {
    Flush();
  } catch (XqException&) {
  }
  const bool bSource = ReadSource(GetFileName(), source);

  if (field.GetType() == XQ_BLOB_FLD) {
    const uint32_t ulCount = GetNumRecords();
    index.reset(GetNewIndex(XQ_BLOB_FLD, usLength, ulCount));
    std::unique_ptr<XqFileRecord> record(GetNewRecord());
    XqProgressPrintfPrimary(progress, 64, "Indexing %d blobs...", static_cast<int>(ulCount));
    XqProgressPrintfSecondary(progress, 64, "Field \"%s\" of \"%s\"", field.GetName(), GetShortFileName().GetCString());
    progress.SetMinimum(1);
    progress.SetMaximum(static_cast<int>(ulCount));
    progress.SetPosition(1);
    for (uint32_t r = 1; r <= ulCount; ++r) {
      GotoRecord(r, record.get());
      const int32_t lBlob = record->GetBLOBIndex(usFieldNumber);
      if (lBlob != 0) index->SetRecord(static_cast<int32_t>(r), reinterpret_cast<const char*>(&lBlob));
      if (r % 128 == 0) {
        progress.SetPosition(static_cast<int>(r));
        if (!progress.ShouldContinue()) {
          XqException e(nullptr, kClass, 1);
          e.SetMessage("Build of blob index on field \"%s\" of file \"%s\" was cancelled by user.", field.GetName(),
                       GetShortFileName().GetCString());
          throw e;
        }
      }
    }
  } else if (bEmpty) {
    index.reset(GetNewIndex(field.GetType(), usLength, 0));
  } else if (sVersion < 420) {
    index = std::make_unique<XqIndex>(*this, usFieldNumber, progress);
  } else {
    const int iMinimum = progress.GetMinimum();
    const int iSplit = (progress.GetMaximum() - iMinimum) * 3 / 4;
    const int iMaximum = progress.GetMaximum();
    {
      XqSubProgress sub(progress, iMinimum, iSplit);
      index = std::make_unique<XqIndex>(*this, usFieldNumber, sub);
    }
    progress.SetPosition(progress.GetSubrangeMaximum());
    {
      XqSubProgress sub(progress, iSplit, iMaximum);
      index->BuildInverseIndex(sub);
    }
    progress.SetPosition(progress.GetSubrangeMaximum());
  }
  if (ulCurrent > 0 && ulCurrent <= GetNumRecords()) GotoRecord(ulCurrent, nullptr);
  if (bSource) index->SetSource(source);
  index->SetModified(true);
  XqIndex*& pSlot = m_indexes[usFieldNumber];
  delete pSlot;
  pSlot = index.release();
}

void XqFile::AddIndex(uint16_t usFieldNumber, int32_t, int32_t, bool* pbDone, int16_t sVersion,
                      XqProgressInterface& progress) try {
  AddIndex(usFieldNumber, false, 0, 0, pbDone, sVersion, progress);
}
XQ_CATCH("AddIndex(unsigned short uwFieldNumber, ...)", kClass)

// An index file is written whole beside the old one and then takes its place:
// a failure leaves the old file, never half of a new one.
void XqFile::WriteIndexFile(XqIndex& index, const char* sPath, const char* sDataFile) {
  // Our own edits may still wait in a buffer.
  if (!m_bDriverGone && index.GetEditedSinceSource() && std::strcmp(sDataFile, GetFileName()) == 0) {
    try {
      Flush();
    } catch (XqException&) {
    }
  }
  XqIndexSource data;
  if (ReadSource(sDataFile, data)) {
    if (const XqIndexSource* pSource = index.GetSource();
        pSource != nullptr && !index.GetEditedSinceSource() && !(*pSource == data)) {
      xqport::RemoveFile(sPath);
      return;
    }
    WaitPastTick(data.llModifiedNs);
    index.SetSource(data);
  } else {
    index.SetSource(XqIndexSource{});  // never matches a file: read as stale
  }
  XqBlob image;
  index.Write(image, kIndexVersion);
  // The keys are the table's: the file, and its temporary from its making,
  // take the data file's permission bits (and, made by root, its owner and
  // group). A name taken by a link is replaced, never written through.
  const bool bExisted = xqport::NameTaken(sPath);
  if (!bExisted) {
    const xqport::ScopedFile made(xqport::CreateCompanionFile(sPath, sDataFile));
    if (made.Get() < 0 && xqport::LastError() != EEXIST) {
      XqException e(nullptr, kClass, 0);
      e.SetMessage("Could not write the index file \"%s\" -- ", sPath);
      e.AddOSErrorMessage(false, xqport::LastError());
      throw e;
    }
  }
  const char* sModel = sDataFile != nullptr && xqport::PathExists(sDataFile) ? sDataFile : nullptr;
  if (!xqport::ReplaceFileContents(sPath, image.GetData(), image.GetSize(), sModel)) {
    const int iError = xqport::LastError();
    if (!bExisted) xqport::RemoveFile(sPath);
    XqException e(nullptr, kClass, 0);
    e.SetMessage("Could not write the index file \"%s\" -- ", sPath);
    e.AddOSErrorMessage(false, iError);
    throw e;
  }
}

void XqFile::BuildEmptyIndexes(XqFileName* pName) try {
  const XqString sData(pName != nullptr ? pName->GetFullPath() : GetFileName());
  for (std::size_t i = 0; i < m_fields.size(); ++i) {
    const XqField& field = *m_fields[static_cast<int32_t>(i)];
    if (field.GetIndexCount() == 0 || field.IsMapped()) continue;
    std::unique_ptr<XqIndex> index(
        GetNewIndex(field.GetType(), static_cast<uint16_t>(std::max<int16_t>(field.GetLength(), 0)), 0));
    WriteIndexFile(*index,
                   GetCompanionName(sData.GetCString(), IndexExtension(static_cast<uint32_t>(i)).GetCString())
                       .GetCString(),
                   sData.GetCString());
  }
}
XQ_CATCH("BuildEmptyIndexes(XqFileName *pFileName)", kClass)

void XqFile::ClearIndexes(bool bDeleteFiles) try {
  // Every index object goes, even when one cannot be written; an index file
  // that could not be brought up to date is deleted, so that it is built
  // again rather than read stale. The first failure is passed on. Indexes
  // that missed an edit are not written.
  DropIndexesBehindEdits(0);
  std::exception_ptr failure;
  for (std::size_t i = 0; i < m_indexes.size(); ++i) {
    XqIndex*& pIndex = m_indexes[static_cast<int32_t>(i)];
    if (pIndex == nullptr) continue;
    // An index that followed an edit is written even when its keys did not
    // change: its file must name the data file's new state.
    if ((pIndex->GetIsModified() || pIndex->GetEditedSinceSource()) && !bDeleteFiles) {
      XqString sPath;
      try {
        sPath = GetIndexFileName(static_cast<uint16_t>(i));
        WriteIndexFile(*pIndex, sPath.GetCString(), GetFileName());
      } catch (XqException&) {
        if (!failure) failure = std::current_exception();
        if (!sPath.IsEmpty()) xqport::RemoveFile(sPath.GetCString());
      }
    }
    XqIndex* pGone = pIndex;
    pIndex = nullptr;
    delete pGone;
  }
  if (failure) std::rethrow_exception(failure);
  if (bDeleteFiles) DeleteIndexes();
}
XQ_CATCH("ClearIndexes(bool bDeleteFiles)", kClass)

void XqFile::DeleteIndexes() try {
  for (std::size_t i = 0; i < m_indexes.size(); ++i) {
    DiscardIndex(static_cast<uint16_t>(i));
    XqString sName;
    try {
      sName = GetIndexFileName(static_cast<uint16_t>(i));
    } catch (XqFieldNotFoundException&) {
      continue;  // mapped to a field that does not exist: it has no index file
    }
    if (XqIOInterface::Exists(sName.GetCString())) XqIOInterface::Delete(sName.GetCString());
  }
}
XQ_CATCH("DeleteIndexes()", kClass)

void XqFile::DeleteIndexesFor(const char* sDataFileName, int iCount) try {
  for (int i = 0; i < iCount; ++i) {
    XqString sName = GetCompanionName(sDataFileName, IndexExtension(static_cast<uint32_t>(i)).GetCString());
    if (XqIOInterface::Exists(sName.GetCString())) XqIOInterface::Delete(sName.GetCString());
  }
}
XQ_CATCH("DeleteIndexesFor(const char *sDataFileName, int iCount)", kClass)

void XqFile::RemoveIndex(uint16_t usFieldNumber) try {
  XqString sName = GetIndexFileName(usFieldNumber);
  if (XqIOInterface::Exists(sName.GetCString())) XqIOInterface::Delete(sName.GetCString());
}
XQ_CATCH("RemoveIndex(unsigned short uwFieldNumber)", kClass)

void XqFile::RemoveIndex(const char* sFieldName) try { RemoveIndex(GetFieldNumber(sFieldName)); }
XQ_CATCH("RemoveIndex(const char *sFieldName)", kClass)

void XqFile::CopyTable(const char* sDestination, const char* sSource, std::vector<const char*> extensions,
                       bool bStructure, bool bNameInStructure) try {
  const XqString sFrom = GetCompanionName(sSource, GetDefaultExtension());
  const XqString sTo = GetCompanionName(sDestination, GetDefaultExtension());
  if (xqport::SameFile(sFrom.GetCString(), sTo.GetCString()))
    XqGenerateException("Cannot copy \"%s\" onto itself", kClass, sFrom.GetCString());
  // A delete a kill stopped under either name is finished first.
  FinishInterruptedDelete(sFrom.GetCString());
  FinishInterruptedDelete(sTo.GetCString());
  // One state of the source: a journal a killed edit left is applied first,
  // and no edit writes its files while they are copied.
  const std::unique_ptr<FileHold> hold = HoldFile(sFrom.GetCString(), false);
  // What killed operations left beside the source (a pack's files aside,
  // a copy of its records) goes: nobody holds it. The destination's goes
  // where a table is there to copy onto.
  XqWholeFile::RemoveLeftovers(sFrom.GetCString());
  XqString sBlob = GetCompanionName(sSource, kBlobExtension);
  // This file's own store first puts on disk what it holds in memory.
  if (m_pBlobFile != nullptr && std::strcmp(m_pBlobFile->GetFileName(), sBlob.GetCString()) == 0)
    m_pBlobFile->Flush();
  // The source's files as TableFileSet proves them: the structure only
  // where it is the source's, index files only of the fields it has.
  const TableFiles set = TableFileSet(sSource, GetDefaultExtension(), extensions);
  auto isOwn = [&](const XqString& sCompanion) {
    return std::find(set.companions.begin(), set.companions.end(), sCompanion.GetCString()) != set.companions.end();
  };
  std::vector<XqString> names;
  if (bStructure) names.push_back(kStructureExtension);
  for (const char* s : extensions) names.push_back(s);
  for (int32_t i = 0; i < set.lFields; ++i) names.push_back(IndexExtension(static_cast<uint32_t>(i)));
  std::vector<XqWholeFile::CopyPair> files{{sFrom.GetCString(), sTo.GetCString()}};
  std::vector<std::string> stale;
  std::vector<std::string> indexTargets;
  for (int32_t i = 0; i < set.lFields; ++i)
    indexTargets.emplace_back(
        GetCompanionName(sDestination, IndexExtension(static_cast<uint32_t>(i)).GetCString()).GetCString());
  for (const XqString& sExtension : names) {
    const XqString sCompanion = GetCompanionName(sSource, sExtension.GetCString());
    const XqString sTarget = GetCompanionName(sDestination, sExtension.GetCString());
    const bool bStructureFile = std::strcmp(sExtension.GetCString(), kStructureExtension) == 0;
    if (bStructureFile ? !set.sStructure.empty() : isOwn(sCompanion))
      files.push_back({sCompanion.GetCString(), sTarget.GetCString()});
    else if (!bStructureFile)
      stale.push_back(sTarget.GetCString());
  }
  if (isOwn(sBlob)) files.push_back({sBlob.GetCString(), GetCompanionName(sDestination, kBlobExtension).GetCString()});
  // The destination's structure names its own data file.
  if (bStructure && bNameInStructure && files.size() > 1 &&
      files[1].sTo == GetCompanionName(sDestination, kStructureExtension).GetCString()) {
    XqFileName name(sDestination);
    name.SetExtension(GetDefaultExtension());
    files[1].transform = [sName = std::string(name.GetCompleteFileName())](const std::string& sText) {
      return XqWholeFile::NameInStructure(sText, sName);
    };
  }
  // A name of the destination that is a link is no file of the copy's, nor
  // of a table there: the copy writes nothing through it.
  for (const XqWholeFile::CopyPair& pair : files) RefuseLinkAt(pair.sTo.c_str());
  if (!xqport::PathExists(sTo.GetCString())) {
    // Where no table is, a file under such a name is no file of the copy
    // (nor of the source): it stays, and the copy is refused, naming it. So
    // is a structure file when the copy brings none.
    const std::string sStructure = GetCompanionName(sDestination, kStructureExtension).GetCString();
    if (std::none_of(files.begin(), files.end(), [&](const XqWholeFile::CopyPair& p) { return p.sTo == sStructure; }))
      stale.push_back(sStructure);
    // A blob store, log or index file there that the copy does not bring,
    // of another table under the stem: the copy's structure would claim it.
    std::vector<std::string> targets;
    for (const XqWholeFile::CopyPair& p : files) targets.push_back(p.sTo);
    RefuseSecondTable(sDestination, GetDefaultExtension(), static_cast<size_t>(std::max<int32_t>(set.lFields, 0)),
                      targets);
    auto refuseStale = [&] {
      for (const std::string& s : stale)
        if (xqport::PathExists(s.c_str())) XqWholeFile::RefuseInTheWay(s, sTo.GetCString());
    };
    refuseStale();
    XqWholeFile::CopyToNew(files, refuseStale);
    return;
  }
  // Onto a table without a structure of its own beside another table's:
  // the files under the stem are that table's. The copy brings no index
  // files there (they are built again when needed) and removes none; a
  // structure or blob store it cannot bring refuses it, naming the
  // structure that claims the stem.
  if (const std::string sClaimed = ClaimingStructure(sTo.GetCString()); !sClaimed.empty()) {
    stale.clear();
    files.erase(std::remove_if(files.begin() + 1, files.end(),
                               [&](const XqWholeFile::CopyPair& p) {
                                 return std::find(indexTargets.begin(), indexTargets.end(), p.sTo) !=
                                        indexTargets.end();
                               }),
                files.end());
    if (files.size() > 1)
      XqGenerateFileException("Cannot copy \"%s\" onto \"%s\": the files under its stem are another table's, "
                              "whose structure \"%s\" claims them. Copy it to a name of its own",
                              kClass, sClaimed.c_str(), sFrom.GetCString(), sTo.GetCString(), sClaimed.c_str());
  }
  auto finish = [&] {
    for (const std::string& s : stale)
      if (XqIOInterface::Exists(s.c_str())) XqIOInterface::Delete(s.c_str());
  };
  // Onto a table: an edit of its files, under its write hold (a journal a
  // killed edit of it left is applied first); what killed operations left
  // beside it goes.
  const std::unique_ptr<FileHold> held = HoldFile(sTo.GetCString(), true);
  // Written back through a journal: a file past what one can put back is
  // refused before anything changes.
  for (const XqWholeFile::CopyPair& pair : files)
    for (const std::string* p : {&pair.sFrom, &pair.sTo}) {
      const int64_t llSize = xqport::PathFileSize(p->c_str());
      if (llSize > 0) XqWholeFile::RefusePastLimit(p->c_str(), static_cast<uint64_t>(llSize));
    }
  XqWholeFile::RemoveLeftovers(sTo.GetCString());
  finish();
  XqWholeFile::CopyOnto(files);
}
XQ_CATCH("CopyTable()", kClass)

void XqFile::CopyIndexes(const char* sDestination, const char* sSource) try {
  if (sDestination == nullptr || sSource == nullptr)
    XqGenerateException("Invalid parameter (null) in CopyIndexes", kClass);
  const XqString sData = GetCompanionName(sDestination, GetDefaultExtension());
  // Index files beside no data file would be in the way of a table made
  // or copied there later.
  if (!xqport::PathExists(sData.GetCString()))
    XqGenerateFileException("The index files of \"%s\" were not copied: there is no data file \"%s\"", kClass,
                            sData.GetCString(), sSource, sData.GetCString());
  for (std::size_t i = 0; i < m_fields.size(); ++i) {
    const XqString sExtension = IndexExtension(static_cast<uint32_t>(i));
    const XqString sFrom = GetCompanionName(sSource, sExtension.GetCString());
    if (!xqport::PathExists(sFrom.GetCString())) continue;
    const XqString sTo = GetCompanionName(sDestination, sExtension.GetCString());
    // The copy replaces a destination's index file with its permission
    // bits: one that more users may read than the source's is narrowed to
    // the source's first (it is about to go in any case).
    namespace fs = std::filesystem;
    std::error_code errorFrom, error;
    const fs::file_status from = fs::status(sFrom.GetCString(), errorFrom);
    const fs::file_status to = fs::status(sTo.GetCString(), error);
    if (!errorFrom && fs::exists(to) && (to.permissions() & ~from.permissions() & fs::perms::all) != fs::perms::none) {
      fs::permissions(sTo.GetCString(), to.permissions() & from.permissions() & fs::perms::all,
                      fs::perm_options::replace, error);
      if (error)
        XqGenerateFileException("Could not copy \"%s\" to \"%s\" -- %s", kClass, sTo.GetCString(),
                                sFrom.GetCString(), sTo.GetCString(), error.message().c_str());
    }
    // Written beside its name, forced to disk and put in place in one step.
    ReplaceWithCopy(sTo.GetCString(), sFrom.GetCString());
  }
}
XQ_CATCH("CopyIndexes(const char *sDestination, const char *sSource)", kClass)

void XqFile::VerifyIndexExists(bool bRebuild, XqProgressInterface& progress, int16_t sVersion) try {
  XqString sReport;
  int16_t sIndexed = 0;
  for (const XqField* pField : m_fields)
    if (pField->GetIndexCount() != 0) ++sIndexed;
  progress.SetMinimum(0);
  progress.SetMaximum(sIndexed * 100);
  XqProgressPrintfPrimary(progress, 64, "Ensuring the existence of secondary indexes for \"%s\"...",
                          GetShortFileName().GetCString());
  progress.SetPosition(0);
  bool bContinue = progress.ShouldContinue();
  int16_t sDone = 0;
  for (std::size_t i = 0; sIndexed != 0 && bContinue && i < m_fields.size(); ++i) {
    const uint16_t usField = static_cast<uint16_t>(i);
    const XqField& field = *m_fields[static_cast<int32_t>(i)];
    progress.SetPosition(sDone * 100);
    bContinue = progress.ShouldContinue();
    XqProgressPrintfSecondary(progress, 32, "%hd out of %hd", static_cast<short>(sDone + 1),
                              static_cast<short>(sIndexed));
    try {
      bool bExists = GetIndexFileExists(usField);
      const bool bIndexed = field.GetIndexCount() != 0;
      if (bRebuild && bExists) {
        XqIOInterface::Delete(GetIndexFileName(usField).GetCString());
        bExists = false;
      }
      if (bIndexed) ++sDone;
      if (!bExists && bIndexed) {
        progress.SetSubrange(sDone * 100 - 100, sDone * 100 - 1);
        XqProgressInterface* pSub = progress.GenerateNewSubProgressInterface();
        try {
          AddIndex(usField, false, 0, 0, nullptr, sVersion, *pSub);
        } catch (XqException& e) {
          progress.DisposeOfOldSubProgressInterface(pSub);
          sReport << "Error in building index for " << field.GetName() << ", error = " << e.GetErrorMessage()
                  << "\r\n";
          continue;
        }
        progress.DisposeOfOldSubProgressInterface(pSub);
      } else if (bExists && !bIndexed && !field.IsMapped()) {
        XqIOInterface::Delete(GetIndexFileName(usField).GetCString());
      }
    } catch (XqFieldNotFoundException&) {
      // Only a mapped field's target lookup raises this.
      sReport << "Field" << static_cast<int32_t>(usField) << " is mapped to a non-existent field.\r\n";
    }
  }
  if (!sReport.IsEmpty()) XqGenerateException("%s", kClass, sReport.GetCString());
}
XQ_CATCH("VerifyIndexExists(bool bRebuild, XqProgressInterface &progress, short sVersion)", kClass)

// ---- Files: copy, create, rename, delete, sort --------------------------------------------
//
// The rename (Rename, RenameFileSet, FinishInterruptedRename) and the whole-
// file hold (HoldFile, FileHold) live in xqwholefile.cpp, beside the
// whole-file operations they serve; the sort in xqsort.cpp.

void XqFile::Copy(const char* sDestination, const char* sSource, const char*, bool bCopyStructure,
                  bool bCopyData) try {
  if (sDestination == nullptr || sSource == nullptr) XqGenerateException("Invalid parameter (null) in Copy", kClass);
  auto copyStructure = [&] {
    XqString sTo = GetCompanionName(sDestination, kStructureExtension);
    ReplaceWithCopy(sTo.GetCString(), GetCompanionName(sSource, kStructureExtension).GetCString());
    XqIniFile structure(sTo.GetCString(), true, false, kIniFlags);
    if (structure.GetSectionIndex("FileInfo") >= 0) {
      XqIniSection& info = *structure.GetSection("FileInfo");
      if (info.FindKey("FileName") >= 0) {
        XqFileName name(sDestination);
        name.SetExtension(GetDefaultExtension());
        info.SetString("FileName", name.GetCompleteFileName());
      }
    }
    structure.Write(true, kIniFlags);
  };
  if (!bCopyData) {
    if (!bCopyStructure) return;
    // The structure as the source stands: a journal a killed edit left (a
    // new password's writes the structure too) is applied first.
    const XqString sFrom = GetCompanionName(sSource, GetDefaultExtension());
    // A structure under the stem that names another table's data file is
    // not the source's layout.
    if (const std::string sClaimed = ClaimingStructure(sFrom.GetCString()); !sClaimed.empty())
      XqGenerateFileException("\"%s\" has no structure of its own to copy: \"%s\" is another table's",
                              kClass, sClaimed.c_str(), sFrom.GetCString(), sClaimed.c_str());
    std::unique_ptr<FileHold> hold;
    if (xqport::PathExists(sFrom.GetCString())) hold = HoldFile(sFrom.GetCString(), false);
    copyStructure();
    return;
  }
  // Its files as one state of the source, the data file under its name last
  // or, onto a table, as one edit of that table.
  CopyTable(sDestination, sSource, {}, bCopyStructure, true);
}
XQ_CATCH("Copy()", kClass)

void XqFile::CreateAndOpenFrom(const char* sNewName, XqFile* pSource, vecXqFieldVector* pFields) try {
  if (pSource == nullptr) XqGenerateException("Invalid parameter (null) in CreateAndOpenFrom", kClass);
  std::unique_ptr<vecXqFieldVector> temporary;
  if (pFields == nullptr) {
    temporary = std::make_unique<vecXqFieldVector>();
    for (const XqField* pFrom : pSource->GetFields()) {
      temporary->push_back(nullptr);
      temporary->back() = GetNewField();
      // A field of this driver's own class keeps what only the driver knows
      // of it (a compressed-binary field's bits and divisor, say): without
      // them the copied values would change.
      const XqField& made = *temporary->back();
      const XqField& from = *pFrom;
      if (typeid(made) == typeid(from)) {
        XqField* pClone = pFrom->Clone();
        delete temporary->back();
        temporary->back() = pClone;
      }
      XqField& to = *temporary->back();
      to.SetFieldNumber(pFrom->GetFieldNumber());
      to.SetType(pFrom->GetType());
      to.SetLength(pFrom->GetLength());
      to.SetPrecision(pFrom->GetPrecision());
      to.SetCategory(pFrom->GetCategory());
      to.SetFlags(pFrom->GetFlags(false), false);
      to.SetFlags(pFrom->GetFlags(true), true);
      to.SetFileFlags(pFrom->GetFileFlags());
      to.SetIndexCount(pFrom->GetIndexCount());
      to.SetName(pFrom->GetName());
      if (pFrom->GetFormatOption() == kXqFormatLabels)
        to.SetFormat(kXqFormatLabels, pFrom->GetFormatName(), nullptr);
      else if (pFrom->GetFormatOption() == kXqFormatFilter)
        to.SetFormat(kXqFormatFilter, nullptr, pFrom->GetFilter() != nullptr ? pFrom->GetFilter()->Clone() : nullptr);
    }
    pFields = temporary.get();
  }
  for (const XqFlagType* pFlag : pSource->GetUserFlags()) {
    m_userFlags.push_back(nullptr);
    m_userFlags.back() = pFlag->Clone();
  }
  PackFields(*pFields);
  Create(sNewName, *pFields, pSource->GetPrimaryKeyCount(), true);
  // Create gives the data file the driver's extension; opening the bare name
  // would make an empty stray file and copy every record into it.
  Open(GetCompanionName(sNewName, GetDefaultExtension()).GetCString(), 0x1b, nullptr, nullptr, nullptr);
}
XQ_CATCH("CreateAndOpenFrom(const char *sNewName, XqFile *pSource, vecXqFields *pFields)", kClass)

void XqFile::CreateFrom(const char* sNewName, XqFile* pSource, XqProgressInterface& progress,
                        vecXqFieldVector* pFields) try {
  CreateAndOpenFrom(sNewName, pSource, pFields);
  const uint32_t ulCount = pSource->GetNumRecords();
  progress.SetRange(1, static_cast<int>(ulCount));
  progress.Start();
  XqProgressPrintfPrimary(progress, 64, "Copying %d records...", static_cast<int>(ulCount));
  XqProgressPrintfSecondary(progress, 64, "%s --> %s", pSource->GetShortFileName().GetCString(), sNewName);
  SetIndexingState(false);
  BeginTransaction(true);
  try {
    for (uint32_t r = 1; r <= ulCount; ++r) {
      pSource->GotoRecord(r, nullptr);
      m_pCurrentRecord->LoadFieldsFrom(*pSource->GetCurrentRecord());
      if (m_pTransaction == nullptr) XqGenerateException("NULL transaction pointer passed to AppendRecord()", kClass);
      AppendRecord(m_pTransaction, m_pCurrentRecord);
      if (r % 1000 == 0) {
        if (!progress.ShouldContinue())
          XqGenerateException<XqFileCanceledException>("Copying from \"%s\" to \"%s\" canceled by user", kClass,
                                                       pSource->GetShortFileName().GetCString(), sNewName);
        progress.SetPosition(static_cast<int>(r));
      }
    }
  } catch (XqException&) {
    EndTransaction(m_pTransaction);
    throw;
  }
  EndTransaction(m_pTransaction);
}
XQ_CATCH("CreateFrom(const char *sNewName, XqFile *pSource, XqProgressInterface &progress, vecXqFields *pFields)",
         kClass)

void XqFile::ReplaceWithCopy(const char* sDestination, const char* sSource) try {
  if (sDestination == nullptr || sSource == nullptr) XqGenerateException("Invalid parameter (null) in Copy", kClass);
  if (xqport::SameFile(sDestination, sSource))
    XqGenerateException("Cannot copy \"%s\" onto itself", kClass, sSource);
  xqport::ScopedFile from(xqport::OpenFile(sSource, xqport::kOpenRead, false));
  if (from.Get() < 0) XqGenerateOSException("Could not open \"%s\" -- ", false, kClass, sSource);
  std::string sTemp;
  auto fail = [&](const char* sWhat, const char* sName) {
    const int iError = xqport::LastError();
    if (!sTemp.empty()) xqport::RemoveFile(sTemp.c_str());
    xqport::SetLastError(iError);
    XqGenerateOSException("Could not %s \"%s\" -- ", false, kClass, sWhat, sName);
  };
  // The bytes go to a new file beside the destination, one of the library's
  // own temporaries, locked until it has replaced the destination: another
  // process's clean-up of what killed writes left (an open of the table)
  // spares it. A new destination takes the source's permission bits, one
  // that exists keeps its own.
  xqport::ScopedFile to(xqport::CreateOwnTempFile(sDestination, "", sTemp));
  if (to.Get() < 0) {
    sTemp.clear();
    fail("write", sDestination);
  }
  if (!xqport::CopyPermissions(from.Get(), to.Get())) fail("write", sDestination);
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const int64_t n = xqport::ReadFile(from.Get(), buffer.data(), buffer.size());
    if (n < 0) fail("read", sSource);
    if (n == 0) break;
    if (xqport::WriteFile(to.Get(), buffer.data(), static_cast<size_t>(n)) != n) fail("write", sDestination);
  }
  // Forced to disk and renamed over the destination in one step: a failure
  // or a kill leaves the old destination whole. The lock goes with the
  // descriptor, once the temporary has its new name.
  const bool bKept = xqport::NameTaken(sDestination) && !xqport::IsLink(sDestination);
  if (!xqport::ReplaceFile(to.Get(), sTemp.c_str(), sDestination, bKept ? sDestination : nullptr)) {
    sTemp.clear();  // removed already
    fail("write", sDestination);
  }
}
XQ_CATCH("ReplaceWithCopy()", kClass)

void XqFile::DeleteFile(const char* sName, const char*, bool bDeleteStructure, bool bDeleteData) try {
  DeleteFileSet(sName, bDeleteStructure, bDeleteData);
}
XQ_CATCH("DeleteFile()", kClass)

// XqFile::DeleteFileSet lives with the file set and the rename (xqwholefile.cpp).

// XqFile::Sort lives with the external sort (xqsort.cpp).
