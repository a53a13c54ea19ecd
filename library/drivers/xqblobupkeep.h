// The blob counts of one record edit, for the drivers that keep blob numbers
// in their records. The blobs of the version written are referenced before
// it goes in, and released again if that fails; the blobs of the version
// removed are released once it is gone, so the counts follow the record that
// really changed.
#pragma once

#include <cstdint>
#include <vector>

#include "xqblobfile.h"
#include "xqexcept.h"
#include "xqfilerecord.h"

namespace xqdriver {

class BlobUpkeep {
 public:
  // sClass names the driver in messages.
  // Made under the data file's write lock: the store reads its table again
  // when another object's store of the same file wrote it meanwhile.
  BlobUpkeep(XqBlobFile* pStore, const vecXqFields& fields, const char* sClass) : m_pStore(pStore), m_sClass(sClass) {
    if (!m_pStore) return;
    m_map.RebindMap(fields);
    m_pStore->Refresh();
  }
  BlobUpkeep(const BlobUpkeep&) = delete;
  BlobUpkeep& operator=(const BlobUpkeep&) = delete;

  // Refuses a blob number that the store does not hold before anything changes.
  void Reference(const XqFileRecord& record, const char* sFileName) {
    if (!m_pStore) return;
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
  // After the edit: the store's changes go to disk, for the other objects.
  void Publish() {
    if (m_pStore) m_pStore->Publish();
  }
  // The same after an edit that is made already: a failure leaves the
  // changes in memory for the next publish or the close.
  void PublishAfterTheEdit() noexcept {
    try {
      Publish();
    } catch (XqException&) {
    }
  }

 private:
  XqBlobFile* m_pStore;
  const char* m_sClass;
  XqBlobFieldMap m_map;
  std::vector<int32_t> m_referenced;
};

}  // namespace xqdriver
