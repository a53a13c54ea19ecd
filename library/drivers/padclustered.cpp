// The clustered file driver: the pair of leaf provider and primary index,
// creation, the interleaved copy, packing through the table's own files,
// the fraction used and the file type.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>
#include <memory>
#include <string>
#include <utility>

#include "padfile.h"
#include "port/xqport.h"
#include "xqblobfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqiointerface.h"
#include "xqjournal.h"
#include "xqprogress.h"
#include "xqiounbuffered.h"
#include "xqset.h"
#include "xqwholefile.h"

namespace {

constexpr const char* kClass = "PADFileClustered";
constexpr int32_t kCreateFlags = 0x1b;  // read, write, create, truncate
constexpr int32_t kCreate = 0x8;

XqVector<uint16_t> KeyFields(uint16_t usCount) {
  XqVector<uint16_t> keys;
  for (uint16_t i = 0; i < usCount; ++i) keys.push_back(i);
  return keys;
}

// The record image of a new file over these fields: the current layout.
std::unique_ptr<PADRecord> Template(vecXqFieldVector& fields, XqBlobFile* pBlobFile) {
  return std::make_unique<PADRecord>(&fields, pBlobFile, PADRecord::GetImageLength(fields));
}

// What a killed pack left beside the table: files built aside, marked as
// the library's own, that no live pack holds. Nothing else of the folder is
// touched: a file named like an earlier release's pack temporary
// ("xqfXXXXXX", "xqxXXXXXX", which carried no mark and no lock) may be a
// user's, or a pack of that release at work, and stays.
void RemovePackLeftovers(const char* sFileName, const char* sIndex) {
  XqWholeFile::RemoveLeftAside(sFileName);
  XqWholeFile::RemoveLeftAside(sIndex);
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------

PADFileClustered::PADFileClustered(const char* sFileName, int32_t lMode) try {
  if (sFileName == nullptr || *sFileName == '\0') return;
  // A delete a kill stopped is finished before the structure is looked for.
  FinishInterruptedDelete(sFileName);
  const XqString sStructure = GetCompanionName(sFileName, ".xqs");
  XqFileName full(sStructure.GetCString());
  if (!XqIOInterface::Exists(sStructure.GetCString()))
    XqGenerateFileException(".XQS file \"%s\" not found", "XqFile", full.GetFullPath(), full.GetFullPath());
  // Read, never made: one that a rename moved since the look is refused,
  // naming it, and leaves nothing under the old name.
  XqIniFile structure(sStructure.GetCString(), true, false, 0x301);
  Open(sFileName, lMode, nullptr, nullptr, &structure);
}
XQ_CATCH("PADFileClustered()", kClass)

PADFileClustered::~PADFileClustered() {
  AbandonOpen();
  try {
    ReleaseIndexLock();
  } catch (...) {
  }
  try {
    DerivedClose();
  } catch (...) {
  }
}

// ---- Opening, creating, closing -------------------------------------------------------------

void PADFileClustered::DerivedClose() try {
  // A run still held under Lock(write) is written before the file goes.
  std::exception_ptr failure = WriteHeldRun();
  CloseShare();
  m_bChanged = false;
  m_pIndex.reset();
  m_pProvider.reset();
  m_lOpenMode = 0;
  if (!m_sTemporaryIndex.IsEmpty()) {
    const XqString sName = m_sTemporaryIndex;
    m_sTemporaryIndex.Clear();
    XqIOInterface::Delete(sName.GetCString());
  }
  if (failure) std::rethrow_exception(failure);
}
XQ_CATCH("DerivedClose()", kClass)

uint32_t PADFileClustered::DerivedOpen(uint16_t usKeyFieldCount, const char* sFileName, int32_t lMode) try {
  try {
    m_pIndex.reset();
    m_pProvider.reset();
    if (usKeyFieldCount == 0) XqGenerateException("PAD Files currently require primary indexes", kClass);
    std::unique_ptr<PADRecord> pTemplate = Template(GetFields(), GetBlobFile());
    const XqVector<uint16_t> keys = KeyFields(usKeyFieldCount);
    const bool bWritable = (lMode & XqFile::kOpenWrite) != 0;
    const XqString sIndex = GetCompanionName(sFileName, ".xqx");
    XqFileName indexName(sIndex.GetCString());
    // The file is opened under the edit lock, after what a killed edit left
    // is put back, and read under the commit lock.
    bool bLocked = false;
    bool bReadLocked = false;
    if ((lMode & kCreate) == 0 && XqIOInterface::Exists(sFileName)) {
      if (m_iOpening >= 0) {
        // Held whole since PrepareOpen.
        CloseShare();
        m_iShare = std::exchange(m_iOpening, -1);
        bLocked = std::exchange(m_bOpeningEditLocked, false);
        m_sIndexName = sIndex;
      } else {
        OpenShare(sFileName, bWritable);
        HoldWholeForOpen(m_iShare, sFileName, bWritable, bLocked, GetLockTimeout());
      }
      bReadLocked = true;
    }
    if ((lMode & kCreate) != 0) {
      m_pProvider = std::make_unique<PADClusteredProvider>(sFileName, lMode, keys, *pTemplate, kLeafLength);
      m_pIndex = std::make_unique<XqBTreeIndex>(XqBTreeIndex::CreateEmpty, *m_pProvider, sIndex.GetCString(),
                                                gXqNullProgress);
    } else if (XqIOInterface::Exists(sIndex.GetCString())) {
      m_pProvider = std::make_unique<PADClusteredProvider>(sFileName, lMode, keys, *pTemplate, kLeafLength);
      try {
        m_pIndex = std::make_unique<XqBTreeIndex>(*m_pProvider, sIndex.GetCString(), !bWritable);
      } catch (XqIndexDamagedException& e) {
        // The index is derived from the leaves: an object that may write,
        // alone in editing, builds it again; nothing is answered from it.
        if (!bWritable)
          XqGenerateFileException("%s; opening the file for writing rebuilds the index", kClass,
                                  indexName.GetFullPath(), e.GetErrorMessage());
        if (!bLocked)
          XqGenerateFileException("%s; it is rebuilt at the next opening while no other user edits the file",
                                  kClass, indexName.GetFullPath(), e.GetErrorMessage());
        // A new provider: the damaged header may have set the old one's
        // layout and keys.
        m_pProvider = std::make_unique<PADClusteredProvider>(sFileName, lMode, keys, *pTemplate, kLeafLength);
        m_pProvider->MakeReady();
        BuildIndexInPlace(sIndex.GetCString());
      }
    } else if (bWritable && XqIOInterface::Exists(sFileName) && xqport::PathFileSize(sFileName) == 0) {
      // An empty data file without an index is an empty clustered file.
      m_pProvider = std::make_unique<PADClusteredProvider>(sFileName, (lMode | kCreateFlags) & ~0x20, keys,
                                                           *pTemplate, kLeafLength);
      m_pIndex = std::make_unique<XqBTreeIndex>(XqBTreeIndex::CreateEmpty, *m_pProvider, sIndex.GetCString(),
                                                gXqNullProgress);
    } else {
      m_pProvider = std::make_unique<PADClusteredProvider>(sFileName, lMode, keys, *pTemplate, kLeafLength);
      try {
        m_pProvider->MakeReady();
      } catch (XqException&) {
        XqGenerateException(
            "The index file, \"%s\", does not exist and not enough information exists in the data file to "
            "regenerate it",
            kClass, indexName.GetFullPath());
      }
      if (bWritable) {
        BuildIndexInPlace(sIndex.GetCString());
      } else {
        // Read-only: the rebuilt index lives in a temporary file of its own.
        XqIOInterface::GetTempFileName(m_sTemporaryIndex, nullptr, "xqx");
        m_pIndex = std::make_unique<XqBTreeIndex>(XqBTreeIndex::RebuildFromLeaves, *m_pProvider,
                                                  m_sTemporaryIndex.GetCString(), gXqNullProgress);
      }
    }
    m_lOpenMode = lMode;
    if (bLocked) RemovePackLeftovers(sFileName, sIndex.GetCString());
    if (m_iShare < 0) OpenShare(sFileName, bWritable);
    // Every later change is made in a run and journaled (padshare.cpp).
    if (bWritable) m_pIndex->SetJournaled(true);
    TakeStamp();
    if (bLocked) EndEditLockAfterOpen();
    if (bReadLocked) xqport::UnlockRange(m_iShare, kCommitLockByte, 1);
    return m_pProvider->GetRecordLength();
  } catch (XqException&) {
    try {
      DerivedClose();
    } catch (XqException&) {
    }
    throw;
  }
}
XQ_CATCH("DerivedOpen()", kClass)

void PADFileClustered::BuildIndexInPlace(const char* sIndex) {
  // Built aside and renamed when whole: a half-built index never passes for
  // whole at the next opening. The index is derived and no other object
  // holds it while this one rebuilds it under the edit lock.
  m_pIndex.reset();
  std::string sTemp;
  xqport::ScopedFile temp(XqWholeFile::MakeAside(sIndex, sTemp));
  try {
    m_pIndex = std::make_unique<XqBTreeIndex>(XqBTreeIndex::RebuildFromLeaves, *m_pProvider, sTemp.c_str(),
                                              gXqNullProgress);
    m_pIndex->CommitUpdates();
    m_pIndex.reset();
    // Built at 0600, it takes the data file's permission bits before its
    // name: every user who may read the table reads its index, and no other.
    std::error_code ec;
    const auto perms = std::filesystem::status(GetFileName(), ec).permissions() & std::filesystem::perms::all;
    if (!ec && !xqport::SetPermissions(temp.Get(), static_cast<unsigned>(perms)))
      XqGenerateOSException("Could not write \"%s\" -- ", false, kClass, sIndex);
    if (!xqport::RenameFile(sTemp.c_str(), sIndex))
      XqGenerateOSException("Could not rename \"%s\" to \"%s\" -- ", false, kClass, sTemp.c_str(), sIndex);
    xqport::SyncDirectoryOf(sIndex);
  } catch (XqException&) {
    m_pIndex.reset();
    xqport::RemoveFile(sTemp.c_str());
    throw;
  }
  temp.Close();
  m_pIndex = std::make_unique<XqBTreeIndex>(*m_pProvider, sIndex, false);
}

void PADFileClustered::DerivedCreateEmpty(uint16_t usKeyFieldCount, const char* sFileName,
                                          vecXqFieldVector& fields) try {
  if (usKeyFieldCount == 0) XqGenerateException("PAD Files currently require primary indexes", kClass);
  std::unique_ptr<PADRecord> pTemplate = Template(fields, nullptr);
  PADClusteredProvider provider(sFileName, kCreateFlags, KeyFields(usKeyFieldCount), *pTemplate, kLeafLength);
  XqBTreeIndex index(XqBTreeIndex::CreateEmpty, provider, GetCompanionName(sFileName, ".xqx").GetCString(),
                     gXqNullProgress);
  index.CommitUpdates();
}
XQ_CATCH("DerivedCreateEmpty()", kClass)

void PADFileClustered::Flush() try {
  if (!m_pProvider || !IsWritable()) return;
  // Every edit is on disk when it returns; a run under Lock(write) is
  // written now, and goes on, unless it is a logged transaction's commit,
  // which is written only whole.
  if (m_bBatch) {
    if (RunIsACommit()) return;
    WriteBatchPart(false);
  } else if (!m_pIndex || !m_pIndex->IsJournaled()) {
    m_pProvider->Flush();
  }
}
XQ_CATCH("Flush()", kClass)

uint32_t PADFileClustered::GetNumRecords() try {
  if (!m_pIndex) return 0;
  BeginRead();
  uint32_t n = 0;
  try {
    n = static_cast<uint32_t>(m_pIndex->CalculateNumberOfRecords());
  } catch (XqException&) {
    EndRead();
    throw;
  }
  EndRead();
  return n;
}
XQ_CATCH("GetNumRecords()", kClass)

void PADFileClustered::RebuildPrimaryIndex(XqProgressInterface& progress) try {
  if (!m_pIndex) XqGenerateException("The clustered file is not open", kClass);
  if (!m_pIndex->IsJournaled()) {
    m_pIndex->Rebuild(progress);
    m_pIndex->CommitUpdates();
    return;
  }
  BeginEdit(false);
  try {
    m_pIndex->Rebuild(progress);
  } catch (XqException&) {
    EndEdit(false);
    throw;
  }
  EndEdit(true);
}
XQ_CATCH("RebuildPrimaryIndex()", kClass)

double PADFileClustered::GetFractionUsed() try {
  if (m_lOpenMode == 0 || !m_pProvider) XqGenerateException("Cannot retrieve fraction used without a file", kClass);
  // The open data file's own length: always at least one leaf.
  const uint64_t S = m_pProvider->GetMapping().GetFileLength64();
  const uint64_t N = GetNumRecords();
  const uint64_t d = m_pProvider->GetDegree();
  const uint64_t L = m_pProvider->GetLeafLength();
  if (S == 0 || d == 0) return 1.0;
  const double dFraction = static_cast<double>(L * (N / (2 * d) + 1)) / static_cast<double>(S);
  return std::min(dFraction, 1.0);
}
XQ_CATCH("GetFractionUsed()", kClass)

// ---- Copies ---------------------------------------------------------------------------------

void PADFileClustered::CreateFrom(const char* sNewName, XqFile* pSource, XqProgressInterface& progress,
                                  vecXqFieldVector* pFields) try {
  if (pSource == nullptr) XqGenerateException("Invalid parameter (null) in CreateFrom", "XqFile");
  CreateAndOpenFrom(sNewName, pSource, pFields);
  const uint32_t N = pSource->GetNumRecords();
  progress.SetMinimum(1);
  progress.SetMaximum(static_cast<int>(N));
  progress.SetPosition(1);
  const XqString sSource(pSource->GetFileNameObject().GetCompleteFileName());
  XqProgressPrintfPrimary(progress, 64, "Copying %d records...", static_cast<int>(N));
  XqProgressPrintfSecondary(progress, 64, "%s --> %s", sSource.GetCString(), sNewName);
  SetIndexingState(false);
  XqTransaction* pTransaction = BeginTransaction(true);
  try {
    for (uint32_t ulPass = 1; ulPass <= 2; ++ulPass) {
      for (uint64_t r = ulPass; r <= N; r += 2) {
        pSource->GotoRecord(static_cast<uint32_t>(r), nullptr);
        GetCurrentRecord()->LoadFieldsFrom(*pSource->GetCurrentRecord());
        if (pTransaction == nullptr) XqGenerateException("NULL transaction pointer passed to AppendRecord()", "XqFile");
        AppendRecord(pTransaction, GetCurrentRecord());
        if ((r / 2) % 500 == 0) {
          if (!progress.ShouldContinue())
            XqGenerateException<XqFileCanceledException>("Copying from \"%s\" to \"%s\" canceled by user", "XqFile",
                                                         sSource.GetCString(), sNewName);
          progress.SetPosition(static_cast<int>(ulPass == 1 ? (r + 1) / 2 : r / 2 + (N + 1) / 2));
        }
      }
    }
  } catch (XqException&) {
    try {
      EndTransaction(pTransaction);
    } catch (XqException&) {
    }
    throw;
  }
  EndTransaction(pTransaction);
}
XQ_CATCH("CreateFrom()", "XqFile")

void PADFileClustered::CopyIntoIndex(XqFile& source, XqFileRecord& sourceRecord, XqBTreeIndex& index,
                                     PADRecord& record, XqProgressInterface& progress, bool bCountBlobs) try {
  source.Lock(XqFile::kLockRead);
  try {
    const uint32_t N = source.GetNumRecords();
    progress.SetMinimum(1);
    progress.SetMaximum(static_cast<int>(N));
    // Images of the same fields move whole; the older layout's padding
    // behind the bitmap is left behind.
    const PADRecord* pImage = dynamic_cast<const PADRecord*>(&sourceRecord);
    const bool bImages = pImage != nullptr && pImage->GetFieldCount() == record.GetFieldCount() &&
                         pImage->GetFieldBytes() == record.GetFieldBytes() &&
                         pImage->GetBufferLength() >= record.GetBufferLength();
    for (uint32_t ulPass = 1; ulPass <= 2; ++ulPass) {
      for (uint64_t r = ulPass; r <= N; r += 2) {
        source.GotoRecord(static_cast<uint32_t>(r), &sourceRecord);
        if (bImages)
          record.ReadFromBuffer(pImage->GetImage());
        else
          record.LoadFieldsFrom(sourceRecord);
        index.Insert(record, 0);
        if (bCountBlobs && GetBlobFile() != nullptr) record.IncrementBlobReferences();
        if ((r / 2) % 500 == 0) {
          if (!progress.ShouldContinue())
            XqGenerateException<XqFileCanceledException>("File packing cancelled by user.", kClass);
          progress.SetPosition(static_cast<int>(ulPass == 1 ? (r + 1) / 2 : r / 2 + (N + 1) / 2));
        }
      }
    }
  } catch (XqException&) {
    try {
      source.Unlock(XqFile::kLockRead);
    } catch (XqException&) {
    }
    throw;
  }
  source.Unlock(XqFile::kLockRead);
}
XQ_CATCH("CopyIntoIndex(XqFile &, XqFileRecord &, XqBTreeIndex &, PADRecord &, XqProgressInterface &)", kClass)

// ---- Packing ---------------------------------------------------------------------------------

void PADFileClustered::CopyInKeyOrder(PADClusteredProvider& target, XqBTreeIndex& index, PADRecord& record,
                                      XqProgressInterface& progress) try {
  Lock(XqFile::kLockRead);
  try {
    const uint32_t N = GetNumRecords();
    // The copy goes by the index: one changed since this object's open
    // checked it is checked again, so that no leaf it fails to reach is
    // written away.
    try {
      m_pIndex->Check();
    } catch (XqIndexDamagedException& e) {
      const XqString sIndex = GetCompanionName(GetFileName(), ".xqx");
      XqGenerateFileException("%s; nothing is packed: opening the file for writing rebuilds the index", kClass,
                              sIndex.GetCString(), e.GetErrorMessage());
    }
    progress.SetMinimum(1);
    progress.SetMaximum(static_cast<int>(N));
    // The points at which the copy record by record, odd numbers first,
    // asks whether to go on and moves the position: record r = 1, 1001,
    // 2001, ... of the first pass, then 1000, 2000, ... of the second. The
    // position is the count of records copied, which this copy reaches too.
    uint64_t r = 1;
    bool bFirstPass = true;
    auto passedAt = [&] { return bFirstPass ? (r + 1) / 2 : r / 2 + (static_cast<uint64_t>(N) + 1) / 2; };
    auto reached = [&](uint64_t ullCopied) {
      while (r <= N && passedAt() <= ullCopied) {
        if (!progress.ShouldContinue())
          XqGenerateException<XqFileCanceledException>("File packing cancelled by user.", kClass);
        progress.SetPosition(static_cast<int>(passedAt()));
        r += 1000;
        if (bFirstPass && r > N) {
          bFirstPass = false;
          r = 1000;
        }
      }
    };

    // Images of the old layout (530) keep their padding behind the bitmap:
    // the new image is each one's first bytes.
    const uint32_t ulFrom = m_pProvider->GetRecordLength();
    const uint32_t R = target.GetRecordLength();
    if (R != record.GetBufferLength() || ulFrom < R)
      XqGenerateException("Records of %u bytes cannot be packed into leaves of records of %u bytes", kClass, ulFrom,
                          R);
    const uint32_t d = target.GetDegree();
    // Every leaf full but the last two, which share what is left so that
    // each holds at least d (a single leaf may hold fewer).
    auto share = [d](uint64_t ullLeft) -> uint32_t {
      if (ullLeft <= 2ull * d) return static_cast<uint32_t>(ullLeft);
      if (ullLeft - 2ull * d < d) return static_cast<uint32_t>(ullLeft - d);
      return 2 * d;
    };
    std::vector<char> leaf(static_cast<size_t>(2) * d * R);
    uint64_t ullPlaced = 0;  // records in finished leaves
    uint32_t ulHeld = 0;     // records gathered for the next leaf
    uint32_t ulWanted = share(N);
    uint32_t ulLast = 0;
    uint32_t ulLastCount = 0;
    auto finishLeaf = [&] {
      // Leaf 0, which the index was made with, comes first; the index takes
      // each later leaf as it is made.
      const uint32_t ulLeaf = target.AppendLeaf(leaf.data(), ulHeld);
      if (ulLeaf > 0) {
        record.ReadFromBuffer(leaf.data());
        index.AppendLeaf(ulLeaf, ulHeld, record, ulLast, ulLastCount);
      }
      ulLast = ulLeaf;
      ulLastCount = ulHeld;
      ullPlaced += ulHeld;
      ulHeld = 0;
      ulWanted = share(N - ullPlaced);
      reached(ullPlaced);
    };
    m_pIndex->ForEachLeaf([&](uint32_t ulLeaf) {
      m_pProvider->ReadLeafImages(ulLeaf, [&](const char* pImages, uint32_t ulCount) {
        for (uint32_t i = 0; i < ulCount;) {
          if (ulWanted == 0)
            XqGenerateException("The leaves of \"%s\" hold more records than its index counts", kClass, GetFileName());
          const uint32_t n = std::min(ulCount - i, ulWanted - ulHeld);
          char* pTo = leaf.data() + static_cast<size_t>(ulHeld) * R;
          const char* pFrom = pImages + static_cast<size_t>(i) * ulFrom;
          if (ulFrom == R) {
            std::memcpy(pTo, pFrom, static_cast<size_t>(n) * R);
          } else {
            for (uint32_t j = 0; j < n; ++j)
              std::memcpy(pTo + static_cast<size_t>(j) * R, pFrom + static_cast<size_t>(j) * ulFrom, R);
          }
          i += n;
          ulHeld += n;
          if (ulHeld == ulWanted) finishLeaf();
        }
      });
    });
    if (ullPlaced != N)
      XqGenerateException("The leaves of \"%s\" hold fewer records than its index counts", kClass, GetFileName());
    target.FinishAppending();
    reached(N);
  } catch (XqException&) {
    try {
      Unlock(XqFile::kLockRead);
    } catch (XqException&) {
    }
    throw;
  }
  Unlock(XqFile::kLockRead);
}
XQ_CATCH("CopyInKeyOrder()", kClass)

void PADFileClustered::PackData() { PackData(gXqNullProgress); }

void PADFileClustered::PackData(XqProgressInterface& progress) try {
  if (m_lOpenMode == 0 || !IsOpen()) XqGenerateException("PackData() can only be called on an open file", kClass);
  // The new content is built in files aside, locked while this pack lives.
  struct Aside {
    std::string sPath;
    Aside() = default;
    Aside(const Aside&) = delete;
    Aside& operator=(const Aside&) = delete;
    xqport::ScopedFile file;
    ~Aside() {
      if (!sPath.empty()) xqport::RemoveFile(sPath.c_str());
    }
  } data, index;
  std::unique_ptr<PADClusteredProvider> pProvider;
  std::unique_ptr<XqBTreeIndex> pIndex;
  std::unique_ptr<WholeFileHold> pHold;
  bool bClosed = false;
  const XqString sName(GetFileName());
  const int32_t lMode = m_lOpenMode & 3;
  try {
    if (!IsWritable()) XqGenerateFileException("File \"%s\" is open read-only", kClass, GetFileName(), GetFileName());
    if (GetTransactionInProcess())
      XqGenerateException("PackData() cannot run while a transaction is open on \"%s\"", kClass, GetFileName());
    // This object's own locks would keep out the hold below.
    if (m_iWriteLocks > 0 || m_iReadLocks > 0)
      XqGenerateException("PackData() cannot run while \"%s\" is locked; unlock it first", kClass, GetFileName());
    // The edit lock from the first read to the last write: no other
    // object's edit falls between the copy and its writing back; what a
    // killed edit left is put back first.
    pHold = std::make_unique<WholeFileHold>(*this, sName.GetCString());
    bool bReplaced = false;
    if (ChangedOnDisk(bReplaced) && bReplaced)
      XqGenerateFileException("\"%s\" was replaced by another file; open it again", kClass, GetFileName(),
                              GetFileName());
    data.file.Reset(XqWholeFile::MakeAside(sName.GetCString(), data.sPath));
    const XqString sIndexName = GetCompanionName(sName.GetCString(), ".xqx");
    index.file.Reset(XqWholeFile::MakeAside(sIndexName.GetCString(), index.sPath));

    std::unique_ptr<PADRecord> pRecord = Template(GetFields(), GetBlobFile());
    pProvider = std::make_unique<PADClusteredProvider>(data.sPath.c_str(), kCreateFlags,
                                                       KeyFields(GetPrimaryKeyCount()), *pRecord, kLeafLength);
    pIndex =
        std::make_unique<XqBTreeIndex>(XqBTreeIndex::CreateEmpty, *pProvider, index.sPath.c_str(), gXqNullProgress);

    progress.SetPrimaryMessage("Packing data...");
    const XqString sShort(GetFileNameObject().GetCompleteFileName());
    progress.SetSecondaryMessage(sShort.GetCString());
    const int N = static_cast<int>(GetNumRecords());
    progress.SetRange(0, 3 * N);
    {
      XqSubProgress sub(progress, 0, N);
      // The old file is read in one pass.
      const XqLeafPass pass(*GetProvider());
      // The blob store stays the same, and so do the records' references.
      CopyInKeyOrder(*pProvider, *pIndex, *pRecord, sub);
    }
    progress.SetPosition((progress.GetMaximum() - progress.GetMinimum()) / 3);
    // Nothing of the files aside is forced to the disk: they are only read
    // back into the table's own files, which the journal makes durable.
    pIndex->StoreUpdates();
    pIndex.reset();
    pProvider.reset();
    // Read back through descriptors of the files under the names now, held
    // for the copy back: the provider and the index empty a file built
    // aside in place, but make one anew where the file system could not
    // mark it as the library's own.
    // Never through a link put at a name aside meanwhile, and never waiting
    // on a lock: a file aside is this pack's alone, and one held by another
    // is not the pack's.
    for (Aside* p : {&data, &index}) {
      p->file.Reset(xqport::OpenFile(p->sPath.c_str(), xqport::kOpenWrite | xqport::kOpenNoFollow, false));
      if (p->file.Get() < 0)
        XqGenerateOSException("Could not open \"%s\" -- ", false, kClass, p->sPath.c_str());
      if (xqport::TryLockRange(p->file.Get(), true, 0, 0) != xqport::LockResult::kGranted)
        XqGenerateFileException("The file \"%s\" built aside by the pack of \"%s\" is held by another; the table "
                                "keeps its old content",
                                kClass, p->sPath.c_str(), p->sPath.c_str(), sName.GetCString());
    }

    // The new content goes into the table's own files, as one edit, while
    // no reader of another object is in them; this object reads them anew.
    Close();
    bClosed = true;
    pHold->HoldCommit();
    {
      XqIOUnbuffered dataIO(sName.GetCString(), XqIOInterface::kRead | XqIOInterface::kWrite);
      XqIOUnbuffered indexIO(sIndexName.GetCString(), XqIOInterface::kRead | XqIOInterface::kWrite);
      auto lengthOf = [](const Aside& a) {
        const int64_t llSize = xqport::FileSize(a.file.Get());
        if (llSize < 0) XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, a.sPath.c_str());
        return static_cast<uint64_t>(llSize);
      };
      XqWholeFile::WriteBack({{&dataIO, lengthOf(data), XqWholeFile::FromFile(data.file.Get(), data.sPath)},
                              {&indexIO, lengthOf(index), XqWholeFile::FromFile(index.file.Get(), index.sPath)}});
    }
  } catch (XqException& failure) {
    pIndex.reset();
    pProvider.reset();
    if (bClosed) {
      // Whatever step failed, the files on disk are whole, or their journal
      // puts them back: the object opens them again on its hold. Where it
      // cannot, it says so now and at every later use.
      try {
        OpenOnHold(*pHold, sName.GetCString(), lMode);
      } catch (XqException& reopen) {
        pHold.reset();
        progress.Reserved20();
        SetMustReopen(sName.GetCString(), std::string("a failed pack (") + failure.GetErrorMessage() +
                                              "): " + reopen.GetErrorMessage());
        XqGenerateFileException("The pack of \"%s\" failed: %s; the table keeps its old content, but it could not "
                                "be opened again (%s): open it again",
                                kClass, sName.GetCString(), sName.GetCString(), failure.GetErrorMessage(),
                                reopen.GetErrorMessage());
      }
    }
    pHold.reset();
    progress.Reserved20();
    throw;
  }
  // The pack is made: nothing after this point turns it into a failure. A
  // later failure says so, and whether the object must be opened again.
  try {
    OpenOnHold(*pHold, sName.GetCString(), lMode);
  } catch (XqException& e) {
    pHold.reset();
    progress.Reserved20();
    SetMustReopen(sName.GetCString(), std::string("its pack, which is made (") + e.GetErrorMessage() + ")");
    XqGenerateFileException("The pack of \"%s\" is made and stands, but the table could not be opened again: %s; "
                            "open it again",
                            kClass, sName.GetCString(), sName.GetCString(), e.GetErrorMessage());
  }
  pHold.reset();
  try {
    SweepBlobs(progress);
  } catch (XqException& e) {
    progress.Reserved20();
    XqGenerateFileException("The pack of \"%s\" is made and stands, but the blobs that no record names were not "
                            "freed: %s",
                            kClass, sName.GetCString(), sName.GetCString(), e.GetErrorMessage());
  }
  progress.SetPosition(progress.GetMaximum());
  progress.Finish();
}
XQ_CATCH("PackData()", kClass)

void PADFileClustered::OpenOnHold(WholeFileHold& hold, const char* sFileName, int32_t lMode) {
  AbandonOpen();
  m_iOpening = hold.HandOver();
  if (m_iOpening < 0) XqGenerateFileException("\"%s\" is no longer held; open it again", kClass, sFileName, sFileName);
  m_bOpeningEditLocked = true;
  m_bOpeningHandedOver = true;
  try {
    Open(sFileName, lMode, nullptr, nullptr, nullptr);
  } catch (XqException&) {
    m_bOpeningHandedOver = false;
    AbandonOpen();
    throw;
  }
}

void PADFileClustered::SweepBlobs(XqProgressInterface& progress) {
  XqBlobFile* pBlobs = GetBlobFile();
  if (pBlobs == nullptr || pBlobs->GetNumberOfDescriptors() == 0) return;
  // The store belongs to the data file: its frees are an edit of the file,
  // journaled with it under its edit lock, so that no other object's edit
  // is written over and the store's close writes nothing. The records are
  // read within the edit, as they are then.
  BeginEdit(false);
  try {
    std::vector<uint16_t> blobFields;
    for (uint16_t i = 0; i < GetNumFields(); ++i)
      if (FieldGetInfo(i)->GetType() == XQ_BLOB_FLD) blobFields.push_back(i);
    // Each blob's count becomes the number of records naming it (a damaged
    // count is mended), and the blobs none names go.
    std::vector<int32_t> names(static_cast<size_t>(pBlobs->GetNumberOfDescriptors()) + 1, 0);
    const uint32_t ulCount = GetNumRecords();
    for (uint32_t r = 1; r <= ulCount; ++r) {
      GotoRecord(r, nullptr);
      for (uint16_t f : blobFields) {
        const int32_t lId = GetCurrentRecord()->GetBLOBIndex(f);
        if (lId > 0 && static_cast<size_t>(lId) < names.size() && names[lId] < INT32_MAX) ++names[lId];
      }
      progress.StepIt();
    }
    pBlobs->SetCountsFromRecords(names);
    progress.StepIt();
  } catch (XqException&) {
    EndEdit(false);
    throw;
  }
  EndEdit(true);
}

// ---- Streams and the file type -------------------------------------------------------------

void PADFileClustered::Read(XqInputStreamInterface&) try {
  XqGenerateNotImplementedError("PADFileClustered is not streamable", "Read()");
}
XQ_CATCH("Read()", kClass)

void PADFileClustered::Write(XqOutputStreamInterface&) try {
  XqGenerateNotImplementedError("PADFileClustered is not streamable", "Write()");
}
XQ_CATCH("Write()", kClass)

XqFileType* PADFileClustered::GetFileType() const { return &PADFileClusteredType::GetStaticInstance(); }

void PADFileClusteredType::GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const try {
  for (char c : {'A', 'Y', 'B', 'L', 'D', 'I', 'N', 'S', '@', 'T', 'U', 'W'}) types.push_back(XqFieldType::Find(c));
}
XQ_CATCH("GetSupportedFieldTypes()", "PADFileClusteredType")

// The library lists its drivers' types at start-up; the link keeps this unit
// through the anchor the drivers' CMake file names.
extern "C" const bool velmora_pad_type_anchor =
    (XqSetLibraryFileType(XqLibraryFileType::kPADClustered, &PADFileClusteredType::GetStaticInstance()), true);
