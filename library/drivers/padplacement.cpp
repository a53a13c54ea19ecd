// Record placement: the record operations the primary index calls once it
// has walked down to a bottom node. Before changing a leaf the provider keeps
// every leaf between d and 2d records: it splits a full leaf before an insert
// (entering the new leaf in the bottom node), and before deleting from a leaf
// of d records it borrows a record from a neighbour or merges the two
// (removing a separator and releasing the emptied leaf). Each operation
// answers with the record's number in the file: the selector's offset, the
// leaf's local offset, the position in the leaf, plus 1.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "padleaf.h"
#include "padprovider.h"

namespace {

constexpr const char* kClass = "PADClusteredProvider";

}  // namespace

// ---- Checks ---------------------------------------------------------------------------

PADRecord& PADClusteredProvider::AsLeafRecord(XqRecord& record) const {
  // Leaf records are copied as whole images of GetRecordLength bytes, so both the type and the
  // buffer length must match.
  auto* pRecord = dynamic_cast<PADRecord*>(&record);
  if (pRecord == nullptr) XqGenerateException("Passed-in record is not a PAD record", kClass);
  if (pRecord->GetBufferLength() != GetRecordLength())
    XqGenerateException("Record has %u bytes, but the leaves hold records of %u bytes", kClass,
                        pRecord->GetBufferLength(), GetRecordLength());
  return *pRecord;
}

const PADRecord& PADClusteredProvider::AsLeafRecord(const XqRecord& record) const {
  // Reuses the checks by casting away const; the result is handed back as const.
  return AsLeafRecord(const_cast<XqRecord&>(record));
}

// The position may be any entry from Begin up to and including End, End standing for the last
// child. It must also lie a whole number of strides from the first entry.
void PADClusteredProvider::CheckSelector(const XqLeafEntrySelector& selector, bool bNeedsKey) const {
  if (selector.pParent == nullptr || selector.pPosition == nullptr)
    XqGenerateException("The selector names no node position", kClass);
  const XqBTreeNode& parent = *selector.pParent;
  const XqBTreeNodeEntry position = *selector.pPosition;
  const char* pFirst = parent.Begin().GetPosition();
  const char* p = position.GetPosition();
  if (position.GetKeyLength() != parent.GetKeyLength() || p < pFirst || p > parent.End().GetPosition() ||
      (p - pFirst) % static_cast<ptrdiff_t>(position.GetStride()) != 0)
    XqGenerateException("The selector's position is not an entry of its node", kClass);
  if (bNeedsKey && (selector.pKey == nullptr || selector.pKey->pKey == nullptr ||
                    selector.pKey->ulKeyLength != m_ulKeyLength))
    XqGenerateException("The selector's key is not a key of %u bytes", kClass, m_ulKeyLength);
}

void PADClusteredProvider::ThrowKeyError(const char* pKey, const char* sTail) {
  // The searched key, not whatever record the search loaded last.
  XqString sKey;
  m_pKey->SetComparableKey(pKey);
  m_pKey->Dump(sKey);
  XqGenerateException("Key \"%s\" %s", kClass, sKey.GetCString(), sTail);
}

// ---- Insertion ------------------------------------------------------------------------

XqBTreeNodeEntry PADClusteredProvider::SplitFullLeaf(const XqLeafEntrySelector& selector) try {
  XqBTreeNode& parent = *selector.pParent;
  XqBTreeNodeEntry E = *selector.pPosition;
  const uint32_t A = E.GetLeftChild();
  std::unique_ptr<PADLeaf> pA = Leaf(A, false);
  // A leaf under 2d records has room for one more, so the entry comes back unchanged.
  if (pA->GetCount() < 2 * m_ulDegree) return E;
  // The bottom node must take the new leaf before any leaf changes.
  if (parent.GetCount() >= XqBTreeNode::GetCapacity(m_ulKeyLength))
    XqGenerateException("Cannot split leaf %u: its parent node is full", kClass, A);

  const uint32_t B = TakeLeaf();
  std::unique_ptr<PADLeaf> pB = Leaf(B, false, false);
  pA->Split(*pB);
  pB->SetTag("LEAF");

  // B's first record supplies the new separator key, built through m_pKey, so every key in B is at
  // least the separator.
  pB->LoadRecord(0, *m_pRecord);
  m_pKey->SetValue(*m_pRecord, m_keyFields);
  // The new entry goes in at E with A as its left child and B as its child. Its local offset is
  // the left offset plus A's remaining records, which counts the records up to the end of A.
  parent.InsertEntry(E, *m_pKey);
  E.SetLeftChild(A);
  E.SetLocalOffset(pA->GetCount() + E.GetLeftLocalOffset());
  E.SetChild(B);
  // The searched key is compared bytewise with the separator to pick the leaf. With 2d = 4 and
  // keys 10 to 40, A keeps 10 and 20 and B gets 30 and 40 under separator 30. Inserting 25 goes to
  // A, so the new entry counts one more record and is returned. Inserting 35 goes to B, reached
  // through E + 1.
  if (std::memcmp(selector.pKey->pKey, E.GetKey(), selector.pKey->ulKeyLength) < 0) {
    E.SetLocalOffset(E.GetLocalOffset() + 1);
    return E;
  }
  return E + 1;
}
XQ_CATCH("SplitFullLeaf()", kClass)

uint32_t PADClusteredProvider::InsertIntoLeaf(const XqRecord& record, const XqLeafEntrySelector& selector) try {
  const PADRecord& given = AsLeafRecord(record);
  CheckSelector(selector, true);
  // The search below loads records into the provider's own record.
  std::unique_ptr<PADRecord> pCopy(&given == m_pRecord.get() ? given.Clone() : nullptr);
  const PADRecord& padRecord = pCopy ? *pCopy : given;
  const char* pKey = selector.pKey->pKey;
  // Split first: afterwards the leaf named by E's left child has a free slot and covers the key's
  // range.
  const XqBTreeNodeEntry E = SplitFullLeaf(selector);
  std::unique_ptr<PADLeaf> pLeaf = Leaf(E.GetLeftChild(), false);
  const uint32_t p = pLeaf->FindRecord(pKey, *m_pRecord, *this);
  // FindRecord left m_pRecord holding position p, so an equal key there is a duplicate.
  if (p < pLeaf->GetCount() && KeyEquals(*m_pRecord, pKey)) ThrowKeyError(pKey, "already exists in file");
  pLeaf->InsertRecord(p, padRecord);
  // Record numbers count from 1: selector offset 100, left local offset 6 and position 2 give 109.
  return selector.ulOffset + E.GetLeftLocalOffset() + p + 1;
}
XQ_CATCH("InsertIntoLeaf()", kClass)

// ---- Deletion -------------------------------------------------------------------------

XqBTreeNodeEntry PADClusteredProvider::DeleteFromLeafAndRebalance(const XqLeafEntrySelector& selector,
                                                                  uint32_t& ulShift) try {
  XqBTreeNode& parent = *selector.pParent;
  XqBTreeNodeEntry E = *selector.pPosition;
  ulShift = 0;
  const uint32_t A = E.GetLeftChild();
  std::unique_ptr<PADLeaf> pA = Leaf(A, false);
  // Nothing is rebalanced in three cases: A holds more than d records and so keeps at least d
  // after the delete, A is the file's only leaf, or the node has no entry and so no neighbour.
  if (pA->GetCount() > m_ulDegree || m_ulLeaves == 1 || parent.GetCount() == 0) return E;

  if (E == parent.End()) {
    // The last child: its left neighbour S is the one to use.
    const XqBTreeNodeEntry F = E - 1;
    const uint32_t S = F.GetLeftChild();
    std::unique_ptr<PADLeaf> pS = Leaf(S, false);
    // S can spare its last record, which moves to A's front and gives F its separator key. F's
    // local offset drops by one because S lost a record, and every position in A moves up by 1.
    if (pS->GetCount() > m_ulDegree) {
      pS->DeleteRecord(pS->GetCount() - 1, *m_pRecord);
      pA->InsertRecord(0, *m_pRecord);
      m_pKey->SetValue(*m_pRecord, m_keyFields);
      m_pKey->GetComparableKey(F.GetKey());
      F.SetLocalOffset(F.GetLocalOffset() - 1);
      ulShift = 1;
      return E;
    }
    // Otherwise A is merged behind S, so a position in A grows by S's count; the merged leaf is
    // found through F.
    ulShift = pS->GetCount();
    MergeLeaves(std::move(pS), std::move(pA), parent, F);
    return F;
  }

  const uint32_t C = E.GetChild();
  std::unique_ptr<PADLeaf> pC = Leaf(C, false);
  // C can spare its first record, which is appended to A. C's new first record then gives E's
  // separator, and E's local offset grows by one because A gained a record. A's positions do not
  // move.
  if (pC->GetCount() > m_ulDegree) {
    pC->DeleteRecord(0, *m_pRecord);
    pA->InsertRecord(pA->GetCount(), *m_pRecord);
    pC->LoadRecord(0, *m_pRecord);
    m_pKey->SetValue(*m_pRecord, m_keyFields);
    m_pKey->GetComparableKey(E.GetKey());
    E.SetLocalOffset(E.GetLocalOffset() + 1);
    return E;
  }
  // Merging C behind A leaves A's positions unchanged, so ulShift stays 0.
  MergeLeaves(std::move(pA), std::move(pC), parent, E);
  return E;
}
XQ_CATCH("DeleteFromLeafAndRebalance()", kClass)

void PADClusteredProvider::MergeLeaves(std::unique_ptr<PADLeaf> pLeft, std::unique_ptr<PADLeaf> pRight,
                                       XqBTreeNode& parent, const XqBTreeNodeEntry& separator) {
  const uint32_t ulRight = pRight->GetLeafNumber();
  pLeft->Merge(*pRight);
  // No view of ours stays open while the release may shrink the file.
  pRight.reset();
  pLeft.reset();
  ReleaseLeaf(ulRight);
  parent.RemoveEntry(separator);
}

uint32_t PADClusteredProvider::DeleteFromLeaf(XqRecord* pRecord, const XqLeafEntrySelector& selector) try {
  // With no record given, the deleted image lands in m_pRecord.
  PADRecord& target = pRecord ? AsLeafRecord(*pRecord) : *m_pRecord;
  CheckSelector(selector, true);
  const char* pKey = selector.pKey->pKey;
  uint32_t ulShift = 0;
  // Rebalancing comes before the search because a borrow or merge may move the key to another
  // leaf. Afterwards, E's left child names the leaf that holds it.
  const XqBTreeNodeEntry E = DeleteFromLeafAndRebalance(selector, ulShift);
  std::unique_ptr<PADLeaf> pLeaf = Leaf(E.GetLeftChild(), false);
  const uint32_t p = pLeaf->FindRecord(pKey, *m_pRecord, *this);
  if (!(p < pLeaf->GetCount() && KeyEquals(*m_pRecord, pKey)))
    ThrowKeyError(pKey, "does not exist in file; cannot be deleted");
  pLeaf->DeleteRecord(p, target);
  return selector.ulOffset + E.GetLeftLocalOffset() + p + 1;
}
XQ_CATCH("DeleteFromLeaf()", kClass)

void PADClusteredProvider::DeleteFromLeaf(XqRecord* pRecord, uint32_t ulPosition,
                                          const XqLeafEntrySelector& selector) try {
  PADRecord& target = pRecord ? AsLeafRecord(*pRecord) : *m_pRecord;
  CheckSelector(selector, false);
  uint32_t ulShift = 0;
  const XqBTreeNodeEntry E = DeleteFromLeafAndRebalance(selector, ulShift);
  // The position was taken before rebalancing, so it moves by ulShift: position 1 of A, merged
  // behind a neighbour of 2 records, becomes 3. The sum is 64 bits wide for the bounds check
  // below.
  const uint64_t p = static_cast<uint64_t>(ulPosition) + ulShift;
  std::unique_ptr<PADLeaf> pLeaf = Leaf(E.GetLeftChild(), false);
  if (p >= pLeaf->GetCount())
    XqGenerateException("Could not delete record at offset %d of leaf %d; only %d records in leaf", kClass,
                        static_cast<int>(p), static_cast<int>(pLeaf->GetLeafNumber()),
                        static_cast<int>(pLeaf->GetCount()));
  pLeaf->DeleteRecord(static_cast<uint32_t>(p), target);
}
XQ_CATCH("DeleteFromLeaf()", kClass)

// ---- Reading --------------------------------------------------------------------------

uint32_t PADClusteredProvider::GetRecordFromLeaf(XqRecord& record, const XqLeafEntrySelector& selector) try {
  PADRecord& target = AsLeafRecord(record);
  CheckSelector(selector, true);
  const char* pKey = selector.pKey->pKey;
  const XqBTreeNodeEntry position = *selector.pPosition;
  std::unique_ptr<PADLeaf> pLeaf = Leaf(position.GetLeftChild(), true);
  const uint32_t p = pLeaf->FindRecord(pKey, *m_pRecord, *this);
  // A miss returns 0, which no record number takes, and leaves record untouched.
  if (!(p < pLeaf->GetCount() && KeyEquals(*m_pRecord, pKey))) return 0;
  pLeaf->LoadRecord(p, target);
  return selector.ulOffset + position.GetLeftLocalOffset() + p + 1;
}
XQ_CATCH("GetRecordFromLeaf()", kClass)

void PADClusteredProvider::ReadLeafImages(uint32_t ulLeaf,
                                          const std::function<void(const char*, uint32_t)>& use) try {
  if (m_overlay.IsActive()) {
    // A run's own leaves are in memory.
    const std::unique_ptr<PADLeaf> pLeaf = Leaf(ulLeaf, true);
    // The images lie contiguously from record 0: count records of GetRecordLength bytes each.
    use(pLeaf->GetRecord(0), pLeaf->GetCount());
    return;
  }
  std::vector<char> bytes;
  char* p = nullptr;
  // Otherwise the leaf's bytes are copied out, through PassLeaf during a long pass or from the
  // mapping into a local buffer. That buffer lives only until use returns.
  if (m_bLongPass) {
    p = const_cast<char*>(PassLeaf(ulLeaf, m_ulLeafLength));
  } else {
    CheckLeafNumber(ulLeaf);
    bytes.resize(m_ulLeafLength);
    m_pMapping->ReadBytes(static_cast<uint64_t>(ulLeaf) * m_ulLeafLength, bytes.data(), m_ulLeafLength);
    p = bytes.data();
  }
  // A memory leaf over the copy is checked with CheckInUse before its images are handed out.
  const PADLeaf leaf(p, ulLeaf, m_ulLeafLength, GetRecordLength());
  CheckInUse(leaf);
  use(leaf.GetRecord(0), leaf.GetCount());
}
XQ_CATCH("ReadLeafImages()", kClass)

uint32_t PADClusteredProvider::AppendLeaf(const char* pImages, uint32_t ulCount) try {
  if (m_overlay.IsActive()) XqGenerateException("Leaves cannot be appended during a run of edits", kClass);
  if (ulCount > 2 * m_ulDegree) XqGenerateException("%u records are more than a leaf holds", kClass, ulCount);
  // The first append needs a new file: one leaf, no free list and no records. The leaf count
  // restarts at 0, so the first leaf appended overwrites leaf 0.
  if (!m_bAppending) {
    if (m_ulLeaves != 1 || m_ulFirstFree != kNoLeaf || Leaf(0, true)->GetCount() != 0)
      XqGenerateException("Leaves are appended only to a new file of \"%s\"", kClass, GetFileName());
    m_bAppending = true;
    m_ulAppendFrom = 0;
    m_ulLeaves = 0;
    m_appended.clear();
  }
  // Byte offsets are 32-bit. With 4096-byte leaves, 1048575 leaves fit, because 1048576 would end
  // at byte 4294967296.
  if (static_cast<uint64_t>(m_ulLeaves + 1) * m_ulLeafLength > 0xFFFFFFFFull)
    XqGenerateException("The data file \"%s\" cannot grow beyond %u leaves of %u bytes", kClass, GetFileName(),
                        m_ulLeaves, m_ulLeafLength);
  // Written 1 MiB at a time: a larger buffer (one a huge page may back)
  // makes the copy into the file's new pages far slower on some systems.
  constexpr size_t kAppendBlock = 1u << 20;
  // Flushing before the buffer would pass one block, and reserving at least a block or a leaf,
  // keeps resize from reallocating. That keeps the pointer given to the PADLeaf below valid.
  if (m_appended.size() + m_ulLeafLength > kAppendBlock) WriteAppended();
  if (m_appended.capacity() < kAppendBlock) m_appended.reserve(std::max<size_t>(kAppendBlock, m_ulLeafLength));
  const size_t at = m_appended.size();
  // Zero-filled, so the bytes past the records stay zero as the leaf layout needs.
  m_appended.resize(at + m_ulLeafLength, '\0');
  PADLeaf leaf(m_appended.data() + at, m_ulLeaves, m_ulLeafLength, GetRecordLength());
  leaf.SetTag("LEAF");
  leaf.SetCount(ulCount);
  if (ulCount > 0) std::memcpy(leaf.GetRecord(0), pImages, static_cast<size_t>(ulCount) * GetRecordLength());
  return m_ulLeaves++;
}
XQ_CATCH("AppendLeaf()", kClass)

// The leaves gathered go to the file.
void PADClusteredProvider::WriteAppended() {
  if (m_appended.empty()) return;
  // The buffer holds the leaves from m_ulAppendFrom up to m_ulLeaves, so it is written at the
  // first of them.
  m_pMapping->WriteBytes(static_cast<uint64_t>(m_ulAppendFrom) * m_ulLeafLength, m_appended.data(),
                         static_cast<uint32_t>(m_appended.size()));
  m_ulAppendFrom = m_ulLeaves;
  m_appended.clear();
}

void PADClusteredProvider::FinishAppending() try {
  if (!m_bAppending) return;
  // Leaves still in the buffer are written before the views are remapped.
  WriteAppended();
  // The views see the file's new length.
  Remap();
}
XQ_CATCH("FinishAppending()", kClass)

void PADClusteredProvider::GetRecordFromLeaf(XqRecord& record, uint32_t ulLeaf, uint32_t ulPosition) try {
  PADRecord& target = AsLeafRecord(record);
  std::unique_ptr<PADLeaf> pLeaf = Leaf(ulLeaf, true);
  if (ulPosition >= pLeaf->GetCount())
    XqGenerateException("Could not read record at offset %d of leaf %d; only %d records in leaf", kClass,
                        static_cast<int>(ulPosition), static_cast<int>(ulLeaf), static_cast<int>(pLeaf->GetCount()));
  pLeaf->LoadRecord(ulPosition, target);
}
XQ_CATCH("GetRecordFromLeaf()", kClass)
