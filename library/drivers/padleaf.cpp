// Record edits inside one mapped leaf.
#include "padleaf.h"

#include <cstring>

#include "xqbytes.h"
#include "padprovider.h"
#include "xqfilerecord.h"

namespace {

constexpr const char* kClass = "PADLeaf";

}  // namespace

// Owns a view of only this leaf, at ulLeaf times ulLeafLength bytes into the mapping. Leaf 3 of
// 4096-byte leaves starts at byte 12288. The product is formed in 64 bits before it is narrowed to
// the view's 32-bit offset.
PADLeaf::PADLeaf(XqFileMapping* pMapping, uint32_t ulLeaf, uint32_t ulLeafLength, uint32_t ulRecordLength,
                 bool bReadOnly)
try : m_pOwn(std::make_unique<XqFileView>(pMapping, static_cast<uint32_t>(static_cast<uint64_t>(ulLeaf) * ulLeafLength),
                                          ulLeafLength, bReadOnly)),
      m_ulLeaf(ulLeaf), m_ulLeafLength(ulLeafLength), m_ulRecordLength(ulRecordLength) {
}
XQ_CATCH("PADLeaf()", kClass)

PADLeaf::PADLeaf(XqFileView* pWholeFile, uint32_t ulLeaf, uint32_t ulLeafLength, uint32_t ulRecordLength,
                 bool bReadOnly)
try : m_pShared(pWholeFile), m_ulLeaf(ulLeaf), m_ulLeafLength(ulLeafLength), m_ulRecordLength(ulRecordLength) {
  if (pWholeFile == nullptr) XqGenerateException("null pointer: pWholeFile", kClass);
  // The leaf's end must lie inside the view, checked in 64 bits: leaf 2 of 4096-byte leaves needs
  // a view of at least 12288 bytes.
  if ((static_cast<uint64_t>(ulLeaf) + 1) * ulLeafLength > pWholeFile->GetLength())
    XqGenerateException("Leaf %u lies beyond the %u bytes of the view", kClass, ulLeaf, pWholeFile->GetLength());
  if (!bReadOnly && pWholeFile->IsReadOnly()) XqGenerateException("Leaf %u cannot be written in a read-only view", kClass, ulLeaf);
}
XQ_CATCH("PADLeaf()", kClass)

PADLeaf::PADLeaf(char* pBytes, uint32_t ulLeaf, uint32_t ulLeafLength, uint32_t ulRecordLength)
try : m_pBytes(pBytes), m_ulLeaf(ulLeaf), m_ulLeafLength(ulLeafLength), m_ulRecordLength(ulRecordLength) {
  if (pBytes == nullptr) XqGenerateException("null pointer: pBytes", kClass);
}
XQ_CATCH("PADLeaf()", kClass)

void PADLeaf::MoveTo(uint32_t ulLeaf, bool bReadOnly) try {
  if (m_pBytes) XqGenerateException("Leaf %u is held in memory and cannot move", kClass, m_ulLeaf);
  if (m_pShared) {
    if (!bReadOnly && m_pShared->IsReadOnly())
      XqGenerateException("Leaf %u cannot be written in a read-only view", kClass, ulLeaf);
    // Inside the shared view only m_ulLeaf changes, since GetData derives the address from it.
    // Past the view's end the leaf takes a view of its own, and with m_pShared cleared every later
    // move takes the SetOffset branch.
    if ((static_cast<uint64_t>(ulLeaf) + 1) * m_ulLeafLength > m_pShared->GetLength()) {
      // Beyond the shared view (a tail the file grew by): a view of its own.
      m_pOwn = std::make_unique<XqFileView>(m_pShared->GetMapping(),
                                            static_cast<uint32_t>(static_cast<uint64_t>(ulLeaf) * m_ulLeafLength),
                                            m_ulLeafLength, bReadOnly);
      m_pShared = nullptr;
    }
  } else {
    m_pOwn->SetOffset(static_cast<uint32_t>(static_cast<uint64_t>(ulLeaf) * m_ulLeafLength), bReadOnly);
  }
  // Set last, so a throw above leaves the leaf where it was.
  m_ulLeaf = ulLeaf;
}
XQ_CATCH("MoveTo()", kClass)

bool PADLeaf::HasTag(const char* sTag) const { return std::memcmp(GetData(), sTag, 4) == 0; }

void PADLeaf::SetTag(const char* sTag) { std::memcpy(GetData(), sTag, 4); }

uint32_t PADLeaf::GetCount() const { return xqbytes::GetU32(GetData() + 4); }

void PADLeaf::SetCount(uint32_t ulCount) { xqbytes::PutU32(GetData() + 4, ulCount); }

void PADLeaf::LoadRecord(uint32_t i, XqFileRecord& record) const { record.ReadFromBuffer(GetRecord(i)); }

void PADLeaf::Format() { std::memset(GetData(), 0, m_ulLeafLength); }

// A lower-bound binary search that compares through the provider and loads each probed record into
// record. Keys 10, 20, 30 searched for 20: mid 1 (20, not less) gives hi 1, then mid 0 (10, less)
// gives lo 1, so 1 is returned.
uint32_t PADLeaf::FindRecord(const char* pKey, XqFileRecord& record, PADClusteredProvider& provider) const try {
  const uint32_t c = GetCount();
  if (c == 0) return 0;
  uint32_t lo = 0;
  uint32_t hi = c;
  uint32_t ulLoaded = c;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    LoadRecord(mid, record);
    ulLoaded = mid;
    if (provider.IsRecordKeyLess(record, pKey))
      lo = mid + 1;
    else
      hi = mid;
  }
  // Callers test record for an equal key, so it must hold position lo. In the example the last
  // load was position 0, so position 1 is loaded again. At lo == c, record keeps the last record
  // probed.
  if (ulLoaded != lo && lo < c) LoadRecord(lo, record);
  return lo;
}
XQ_CATCH("FindRecord()", kClass)

void PADLeaf::InsertRecord(uint32_t p, const XqFileRecord& record) try {
  const uint32_t c = GetCount();
  // memmove shifts records p .. c-1 up one slot because the ranges overlap. p must not exceed c
  // and the leaf needs a free slot; with c 3 and p 1, two records move.
  std::memmove(GetRecord(p + 1), GetRecord(p), static_cast<size_t>(c - p) * m_ulRecordLength);
  record.WriteToBuffer(GetRecord(p));
  SetCount(c + 1);
}
XQ_CATCH("InsertRecord()", kClass)

void PADLeaf::DeleteRecord(uint32_t p, XqFileRecord& record) try {
  const uint32_t c = GetCount();
  // Loaded before the shift overwrites it, so the caller receives the deleted record.
  LoadRecord(p, record);
  std::memmove(GetRecord(p), GetRecord(p + 1), static_cast<size_t>(c - p - 1) * m_ulRecordLength);
  // The freed last slot is zeroed, so the bytes past the count stay zero.
  std::memset(GetRecord(c - 1), 0, m_ulRecordLength);
  SetCount(c - 1);
}
XQ_CATCH("DeleteRecord()", kClass)

void PADLeaf::Merge(PADLeaf& other) try {
  const uint32_t c = GetCount();
  const uint32_t co = other.GetCount();
  const size_t ulBytes = static_cast<size_t>(co) * m_ulRecordLength;
  // Other's records go behind this leaf's, so all their keys must be greater. Other's count
  // becomes 0, but its tag stays as it was.
  std::memmove(GetRecord(c), other.GetRecord(0), ulBytes);
  SetCount(c + co);
  std::memset(other.GetRecord(0), 0, ulBytes);
  other.SetCount(0);
}
XQ_CATCH("Merge()", kClass)

void PADLeaf::Split(PADLeaf& other) try {
  const uint32_t c = GetCount();
  // The lower half stays: c 5 keeps 2 and moves 3. Other must be empty, since the moved records
  // land at its start.
  const uint32_t h = c / 2;
  const size_t ulBytes = static_cast<size_t>(c - h) * m_ulRecordLength;
  std::memmove(other.GetRecord(0), GetRecord(h), ulBytes);
  std::memset(GetRecord(h), 0, ulBytes);
  SetCount(h);
  other.SetCount(c - h);
}
XQ_CATCH("Split()", kClass)
