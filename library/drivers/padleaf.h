// PADLeaf: a view of one leaf of a clustered data file and the record-level
// edits inside it. Leaf j is bytes j L .. (j + 1) L - 1 of the file:
//   0  tag "LEAF" (in use) or "FREE" (on the free list)
//   4  LEAF: c, the record count; FREE: the next free leaf, 0xFFFFFFFF last
//   8  c records of R bytes in ascending key order, then zero bytes
// Records move only as whole images, by block moves inside the mapping.
//
// Positions and capacity are the provider's to guarantee (it checks the
// count of every leaf it opens); the leaf itself checks nothing.
#pragma once

#include <cstdint>
#include <memory>

#include "xqfilemapping.h"

class PADClusteredProvider;
class XqFileRecord;

class PADLeaf {
 public:
  static constexpr uint32_t kHeader = 8;

  // A view of leaf ulLeaf (ulLeafLength bytes) of the mapped data file.
  PADLeaf(XqFileMapping* pMapping, uint32_t ulLeaf, uint32_t ulLeafLength, uint32_t ulRecordLength, bool bReadOnly);
  // Leaf ulLeaf inside a view of the whole file that the caller keeps (and
  // keeps mapped over the whole file): no mapping of its own, so opening a
  // leaf costs no system call. Its address is taken from the view at every
  // access, so it follows the view's remapping.
  PADLeaf(XqFileView* pWholeFile, uint32_t ulLeaf, uint32_t ulLeafLength, uint32_t ulRecordLength, bool bReadOnly);
  // Leaf ulLeaf held in memory (a page of an edit not yet written to the
  // file); the bytes belong to the caller. Such a leaf does not move.
  PADLeaf(char* pBytes, uint32_t ulLeaf, uint32_t ulLeafLength, uint32_t ulRecordLength);
  PADLeaf(const PADLeaf&) = delete;
  PADLeaf& operator=(const PADLeaf&) = delete;

  // Moves the view to another leaf.
  void MoveTo(uint32_t ulLeaf, bool bReadOnly);

  uint32_t GetLeafNumber() const { return m_ulLeaf; }
  uint32_t GetRecordLength() const { return m_ulRecordLength; }
  // The leaf's first byte (taken again after every remapping).
  char* GetData() const {
    if (m_pBytes) return m_pBytes;
    return m_pShared ? m_pShared->GetData() + static_cast<size_t>(m_ulLeaf) * m_ulLeafLength : m_pOwn->GetData();
  }
  bool HasTag(const char* sTag) const;
  void SetTag(const char* sTag);
  uint32_t GetCount() const;
  void SetCount(uint32_t ulCount);
  // The free-list link of a "FREE" leaf (the same word as the count).
  uint32_t GetLink() const { return GetCount(); }
  void SetLink(uint32_t ulLink) { SetCount(ulLink); }
  char* GetRecord(uint32_t i) const { return GetData() + kHeader + static_cast<size_t>(i) * m_ulRecordLength; }
  // Loads record i into the record object.
  void LoadRecord(uint32_t i, XqFileRecord& record) const;
  // The whole leaf becomes zero bytes.
  void Format();

  // The first position whose key is not less than pKey (c when none).
  uint32_t FindRecord(const char* pKey, XqFileRecord& record, PADClusteredProvider& provider) const;
  void InsertRecord(uint32_t p, const XqFileRecord& record);
  void DeleteRecord(uint32_t p, XqFileRecord& record);
  // Moves all records of other behind this leaf's records.
  void Merge(PADLeaf& other);
  // Moves the upper half of this leaf's records to the empty leaf other.
  void Split(PADLeaf& other);

 private:
  std::unique_ptr<XqFileView> m_pOwn;
  XqFileView* m_pShared = nullptr;
  char* m_pBytes = nullptr;
  uint32_t m_ulLeaf;
  uint32_t m_ulLeafLength;
  uint32_t m_ulRecordLength;
};
