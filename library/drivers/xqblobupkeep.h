// The blob counts of one record edit, for the drivers that keep blob numbers
// in their records. The blobs of the version written are referenced before
// it goes in, and released again if that fails; the blobs of the version
// removed are released once it is gone, so the counts follow the record that
// really changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "xqblobfile.h"
#include "xqexcept.h"
#include "xqfilerecord.h"
#include "xqjournal.h"

namespace xqdriver {

class BlobUpkeep {
 public:
  // sClass names the driver in messages.
  // Made under the data file's write lock: the store reads its table again
  // when another object's store of the same file wrote it meanwhile. Given
  // the data file (pData), the edit of both files runs under one journal,
  // from here to the publish that ends it, outside a batch of the file:
  // a kill anywhere leaves both as they were or both as the edit left them.
  BlobUpkeep(XqBlobFile* pStore, const vecXqFields& fields, const char* sClass, XqIOInterface* pData = nullptr)
      : m_pStore(pStore), m_sClass(sClass), m_pData(pData) {
    if (!m_pStore) return;
    m_map.RebindMap(fields);
    // The table as another object's store left it, and counts the file gave
    // that the records must confirm, before this edit's own changes; read
    // before the journal opens, so that a refusal here leaves every file
    // as it was (the journal's put-back would move the data file's time).
    // Under the write lock no other edit writes them meanwhile.
    m_pStore->Refresh();
    m_pStore->SettleCounts();
    if (pData != nullptr && m_pStore->IsWritable()) {
      XqIOInterface& store = m_pStore->GetFileIO();
      store.Flush();
      // The word that points to the valid table is the one byte range a
      // publish always overwrites; the rest is journaled as it is written.
      const uint64_t ullHeader = std::min<uint64_t>(store.GetFileSize64(), 4);
      std::vector<XqRollbackJournal::Range> header;
      if (ullHeader > 0) header.push_back({0, ullHeader});
      // In a batch, the batch's journal holds both files from its first edit
      // with blobs, when no edit without made it before. The data file's
      // edit, which joins the journal, says how long it can make the file.
      if (!InBatch(*pData)) {
        m_pSession = std::make_unique<XqJournalSession>(std::vector<XqJournalSession::File>{
            {pData, {}, XqRollbackJournal::kKeepsLength}, {&store, header}});
      } else if (XqJournalSession* pBatch = XqJournalSession::Holding(store)) {
        pBatch->Add(store, header);
      } else {
        XqRollbackJournal::JoinBatch(*pData, store, header);
      }
    }
  }
  BlobUpkeep(const BlobUpkeep&) = delete;
  BlobUpkeep& operator=(const BlobUpkeep&) = delete;
  // An edit that failed was put back already (the data file by its own
  // copy, the counts by Undo): the store's table as it now stands goes to
  // the file (its blob bytes may have overwritten the old table's place),
  // and the journal goes. When that fails too, or the edit's put-back
  // failed, the journal undoes every file.
  ~BlobUpkeep() {
    if (!m_pStore || m_bPublished) return;
    try {
      PublishOrUndo();
    } catch (XqException&) {
    }
  }
  // Refuses a blob number that the store does not hold before anything
  // changes. A blob of the record held in memory whose number another
  // object gave out meanwhile takes a free one, which the record then holds:
  // the record's text is made after this.
  void Reference(XqFileRecord& record, const char* sFileName) {
    if (!m_pStore) return;
    record.RenumberHeldBlobs();
    m_map.SetBlobIDs(record);
    for (size_t i = 0; i < m_map.GetCount(); ++i) {
      const int32_t lId = m_map.GetBlobID(i);
      if (lId >= 1 && !m_pStore->IsInUse(lId))
        XqGenerateException("The record refers to BLOB %ld, which the blob file of \"%s\" does not hold", m_sClass,
                            static_cast<long>(lId), sFileName);
    }
    try {
      for (size_t i = 0; i < m_map.GetCount(); ++i) {
        const int32_t lId = m_map.GetBlobID(i);
        if (lId < 1) continue;
        m_pStore->IncrementReferenceCount(lId);
        m_referenced.push_back(lId);
      }
    } catch (XqException&) {
      Undo();
      throw;
    }
  }
  // Takes back what Reference did, after a failed edit.
  void Undo() noexcept {
    for (int32_t lId : m_referenced) {
      try {
        m_pStore->DecrementReferenceCounts(lId);
      } catch (XqException&) {
      }
    }
    m_referenced.clear();
  }
  // Runs after the record is gone, so it must not fail: a field that is no
  // number or names a blob the store does not hold (a hand-edited line)
  // releases nothing.
  void Release(const XqFileRecord& record) {
    if (!m_pStore) return;
    for (size_t i = 0; i < m_map.GetCount(); ++i) {
      int32_t lId = 0;
      try {
        lId = record.GetBLOBIndex(m_map.GetFieldNumber(i));
      } catch (XqException&) {
        continue;
      }
      if (m_pStore->IsInUse(lId)) m_pStore->DecrementReferenceCounts(lId);
    }
  }
  // After the edit: the store's changes, its table included, go to the
  // file inside the edit's journal, which then goes: the moment the edit of
  // both files becomes whole. When any of it fails, both files are put back
  // (a batch of edits is undone whole when its write lock goes) and the
  // failure passes on: the edit did not happen.
  void PublishAfterTheEdit() {
    if (!m_pStore) return;
    m_referenced.clear();  // nothing to take back by hand from here on
    PublishOrUndo();
  }
  // A write of the edit failed after the data file's part was made (its
  // own put-back cannot undo it): the journal puts every file back, the
  // store's table is read again, and nothing is published.
  void UndoTheEdit() noexcept {
    if (!m_pStore || m_bPublished) return;
    m_bPublished = true;
    if (m_pSession && !m_pSession->IsDone()) m_pSession->MarkSpoiled();
    Undone();
  }
  // When the journal put the files back, the driver counts its file again
  // (recount runs then; a failure of it is dropped).
  void OnUndone(std::function<void()> recount) { m_recount = std::move(recount); }

 private:
  static bool InBatch(const XqIOInterface& data) {
    if (XqRollbackJournal::HoldsBatchJournal(data)) return true;
    std::string sMadeFirst, sConcludedAs;
    return XqRollbackJournal::GetBatchEvidence(data.GetFileName(), sMadeFirst, sConcludedAs);
  }

  void PublishOrUndo() {
    m_bPublished = true;
    if (m_pSession && (m_pSession->IsDone() || m_pSession->IsSpoiled())) {
      if (m_pSession->IsSpoiled()) Undone();
      return;
    }
    try {
      m_pStore->Publish();
    } catch (XqException&) {
      Undone();
      throw;
    }
    if (!m_pSession) return;
    try {
      m_pSession->Commit();
    } catch (XqException&) {
      Undone();
      throw;
    }
  }
  // Every file back as before the edit (a batch's: when its lock goes), and
  // the store's table as the file holds it.
  void Undone() noexcept {
    m_referenced.clear();
    if (m_pSession) {
      m_pSession.reset();  // rolls every file back, or leaves the journal for the next open
      try {
        m_pStore->Refresh(true);
      } catch (XqException&) {
      }
      try {
        if (m_recount) m_recount();
      } catch (XqException&) {
      }
      return;
    }
    if (m_pData != nullptr && XqJournalSession::Holding(m_pStore->GetFileIO()) != nullptr) {
      try {
        XqRollbackJournal::AbandonBatch(m_pData->GetFileName());
      } catch (XqException&) {
      }
      m_pStore->MarkLost();
    }
  }

  XqBlobFile* m_pStore;
  const char* m_sClass;
  XqIOInterface* m_pData = nullptr;
  bool m_bPublished = false;
  std::function<void()> m_recount;
  std::unique_ptr<XqJournalSession> m_pSession;
  XqBlobFieldMap m_map;
  std::vector<int32_t> m_referenced;
};

}  // namespace xqdriver
