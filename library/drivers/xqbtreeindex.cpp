// The B+-tree primary index: the header block, opening and creating, node
// allocation, searches by key and by number, insertion and deletion with
// their undo, the rebuild from the leaves and the text dump.
#include "xqbtreeindex.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xqbytes.h"
#include "xqexcept.h"
#include "xqprogress.h"
#include "xqrecord.h"
#include "xqstream.h"

namespace {

constexpr const char* kClass = "XqBTreeIndex";
constexpr const char* kBaseClass = "XqPrimaryIndex";
constexpr uint32_t kBlock = kXqBTreeBlockSize;
constexpr uint32_t kKeyBuffer = 1024;
constexpr int32_t kOpenFlags = 0x303;      // read, write, share read and write
constexpr int32_t kReadOnlyFlags = 0x301;  // read, share read and write
constexpr int32_t kCreateFlags = 0x31b;    // read, write, create, truncate, shares
constexpr uint32_t kDerivedFixed = 16;
constexpr unsigned char kFreePattern[4] = {0xDE, 0xAD, 0xBE, 0xEF};

uint32_t Index(const XqBTreeNode& node, const XqBTreeNodeEntry& e) { return static_cast<uint32_t>(e - node.Begin()); }

}  // namespace

// ---- The header frame ---------------------------------------------------------------

XqPrimaryIndex::~XqPrimaryIndex() = default;

void XqPrimaryIndex::StoreHeader(char* pBlock, uint32_t ulSize) try {
  const char* sName = GetTypeName();
  const uint32_t ulName = static_cast<uint32_t>(std::strlen(sName)) + 1;
  if (kMagicLength + ulName + 4 > ulSize) XqGenerateException("No room for the index header", kBaseClass);
  std::memcpy(pBlock, kMagic, kMagicLength);
  std::memcpy(pBlock + kMagicLength, sName, ulName);
  xqbytes::PutU32(pBlock + kMagicLength + ulName, static_cast<uint32_t>(GetVersion()));
  const uint32_t ulUsed = kMagicLength + ulName + 4;
  StoreDerivedHeader(pBlock + ulUsed, ulSize - ulUsed);
}
XQ_CATCH("StoreHeader()", kBaseClass)

void XqPrimaryIndex::ReadHeader(const char* pBlock, uint32_t ulSize) try {
  if (ulSize < kMagicLength || std::memcmp(pBlock, kMagic, kMagicLength) != 0)
    XqGenerateException("Header not found; this is not a primary index", kBaseClass);
  const char* sName = pBlock + kMagicLength;
  const void* pNul = std::memchr(sName, '\0', ulSize - kMagicLength);
  if (pNul == nullptr) XqGenerateException("Header is damaged: the index type name has no end", kBaseClass);
  if (std::strcmp(sName, GetTypeName()) != 0)
    XqGenerateException("Header is for a \"%s\" index, but we are loading a \"%s\" index", kBaseClass, sName,
                        GetTypeName());
  const uint32_t ulName = static_cast<uint32_t>(static_cast<const char*>(pNul) - sName) + 1;
  const uint32_t ulUsed = kMagicLength + ulName + 4;
  if (ulUsed > ulSize) XqGenerateException("Header is damaged: the index version is cut off", kBaseClass);
  const int32_t lVersion = static_cast<int32_t>(xqbytes::GetU32(sName + ulName));
  if (lVersion > GetVersion())
    XqGenerateException("Header is for a version %d index, but we need a version %d index", kBaseClass,
                        static_cast<int>(lVersion), static_cast<int>(GetVersion()));
  ReadDerivedHeader(lVersion, pBlock + ulUsed, ulSize - ulUsed);
}
XQ_CATCH("ReadHeader()", kBaseClass)

// ---- Opening, creating, closing ----------------------------------------------------------

void XqBTreeIndex::ThrowDamaged(const char* sFormat, ...) const {
  char sDetail[512];
  va_list args;
  va_start(args, sFormat);
  std::vsnprintf(sDetail, sizeof(sDetail), sFormat, args);
  va_end(args);
  // Found damaged, the tree answers nothing more until it is read again.
  m_sDamage = sDetail;
  XqGenerateException<XqIndexDamagedException>("The index file \"%s\" is damaged: %s", kClass,
                                                m_sFileName.GetCString(), sDetail);
}

void XqBTreeIndex::ThrowIfFoundDamaged() const {
  if (!m_sDamage.empty()) ThrowDamaged("%s", m_sDamage.c_str());
}

void XqBTreeIndex::ThrowLeavesDamaged(const char* sFormat, ...) const {
  char sDetail[512];
  va_list args;
  va_start(args, sFormat);
  std::vsnprintf(sDetail, sizeof(sDetail), sFormat, args);
  va_end(args);
  XqGenerateException("The data file \"%s\" is damaged: %s", kClass, m_leaves.GetFileName(), sDetail);
}

void XqBTreeIndex::Open(const char* sFileName, int32_t lFlags) {
  if (sFileName == nullptr) XqGenerateException("null pointer: fileName", kClass);
  m_sFileName = sFileName;
  m_pMapping = std::make_unique<XqFileMapping>(sFileName, lFlags, static_cast<int32_t>(kBlock));
  const uint32_t ulLength = m_pMapping->GetFileLength();
  if (ulLength < kBlock || ulLength % kBlock != 0)
    ThrowDamaged("%u bytes are not a header block and whole nodes", ulLength);
  m_ulNodes = ulLength / kBlock - 1;
  m_pView = std::make_unique<XqFileView>(m_pMapping.get(), 0, ulLength, m_bReadOnly);
}

// A header that does not read is damage like any other byte of the index:
// named, and rebuilt by an owner that may write. One that a newer release
// wrote is refused, naming the file, and left as it is.
void XqBTreeIndex::ReadNamedHeader() {
  const char* pBlock = m_pView->GetData();
  try {
    ReadHeader(pBlock, kBlock);
  } catch (XqIndexDamagedException&) {
    throw;
  } catch (XqException& e) {
    const char* sName = pBlock + kMagicLength;
    const size_t ulName = std::strlen(GetTypeName()) + 1;
    if (std::memcmp(pBlock, kMagic, kMagicLength) == 0 && std::memcmp(sName, GetTypeName(), ulName) == 0 &&
        static_cast<int32_t>(xqbytes::GetU32(sName + ulName)) > GetVersion())
      XqGenerateFileException("The index file \"%s\" was written by a newer release: %s", kClass,
                              m_sFileName.GetCString(), m_sFileName.GetCString(), e.GetErrorMessage());
    ThrowDamaged("%s", e.GetErrorMessage());
  }
}

XqBTreeIndex::XqBTreeIndex(XqLeafProvider& leaves, const char* sFileName, bool bReadOnly) try
    : m_leaves(leaves), m_bReadOnly(bReadOnly) {
  try {
    Open(sFileName, bReadOnly ? kReadOnlyFlags : kOpenFlags);
    if (m_ulNodes == 0) ThrowDamaged("it holds no root node");
    ReadNamedHeader();
    // The check reads every leaf once.
    const XqLeafPass pass(m_leaves);
    CheckTree();
  } catch (XqException&) {
    m_pView.reset();
    throw;
  }
}
XQ_CATCH("constructor(XqLeafProvider &, const char *)", kClass)

XqBTreeIndex::XqBTreeIndex(ConstructorIndicator eWhichBuild, XqLeafProvider& leaves, const char* sFileName,
                           XqProgressInterface& progress) try : m_leaves(leaves) {
  try {
    if (eWhichBuild != CreateEmpty && eWhichBuild != RebuildFromLeaves)
      XqGenerateException("invalid parameter: eWhichBuild", kClass);
    const uint32_t k = leaves.GetKeyLength();
    if (k > kXqBTreeMaxKeyLength)
      XqGenerateException("Key of %u bytes is longer than the %u bytes an index key may have", kClass, k,
                          kXqBTreeMaxKeyLength);
    Open(sFileName, kCreateFlags);
    m_lKeyLength = static_cast<int32_t>(k);
    m_lMinimumDegree = static_cast<int32_t>(XqBTreeNode::GetMinimumDegree(k));
    if (eWhichBuild == CreateEmpty) {
      progress.SetRange(0, 1);
      progress.SetPosition(0);
      m_lFirstFree = kNoNode;
      m_lHeight = 0;
      m_lRoot = Allocate();
      XqBTreeNode root = Node(m_lRoot);
      root.Begin().SetLeftLocalOffset(0);
      m_leaves.InitializeLeaves(root.Begin());
      StoreHeader();
      progress.SetPosition(1);
    } else {
      Rebuild(progress);
    }
  } catch (XqException&) {
    m_pView.reset();
    throw;
  }
}
XQ_CATCH("XqBTreeIndex(XqBTreeIndex::ConstructorIndicator, XqLeafProvider &theLeaves, const char *, "
         "XqProgressInterface &)",
         kClass)

XqBTreeIndex::~XqBTreeIndex() {
  // The header is all the object holds that the file does not; a failure to
  // store it (a view that cannot be mapped) cannot be reported from here.
  try {
    if (!m_bReadOnly && !m_bJournaled && m_pView) StoreHeader();
  } catch (XqException&) {
  }
  m_pView.reset();
}

void XqBTreeIndex::StoreHeader() {
  // A journaled index is written only by its owner, from a run's pages.
  if (m_bJournaled && !m_overlay.IsActive()) return;
  XqPrimaryIndex::StoreHeader(Block(0), kBlock);
}

char* XqBTreeIndex::Block(uint32_t ulBlock) {
  if (m_overlay.IsActive()) {
    if (m_overlay.IsBeyondFile(ulBlock)) return m_overlay.Take(ulBlock, nullptr);
    return m_overlay.Take(ulBlock, m_pView->GetData() + static_cast<size_t>(ulBlock) * kBlock);
  }
  return m_pView->GetData() + static_cast<size_t>(ulBlock) * kBlock;
}

void XqBTreeIndex::BeginRun() try {
  if (m_overlay.IsActive()) return;
  CheckWritable();
  m_overlay.Begin((static_cast<uint64_t>(m_ulNodes) + 1) * kBlock);
}
XQ_CATCH("BeginRun()", kClass)

void XqBTreeIndex::EndRun() { m_overlay.End(); }

void XqBTreeIndex::MarkRun() {
  m_overlay.Mark();
  m_mark = {m_lRoot, m_lHeight, m_lFirstFree, m_ulNodes};
}

void XqBTreeIndex::RestoreRunMark() {
  if (!m_overlay.IsMarked()) return;
  m_overlay.RestoreMark();
  m_lRoot = m_mark.lRoot;
  m_lHeight = m_mark.lHeight;
  m_lFirstFree = m_mark.lFirstFree;
  m_ulNodes = m_mark.ulNodes;
}

void XqBTreeIndex::Reload() try {
  m_overlay.End();
  // Another object may have written any node: each is checked as it is
  // read from now on, as the open would check it.
  m_bTrusted = false;
  m_bNodesWalked = false;
  m_sDamage.clear();
  m_nodesChecked.clear();
  m_leavesChecked.clear();
  ResetView();
  if (m_ulNodes == 0) ThrowDamaged("it holds no root node");
  ReadNamedHeader();
}
XQ_CATCH("Reload()", kClass)

void XqBTreeIndex::SettleRun() try {
  m_overlay.Settle();
  // The view sees the file's new length, which is the run's.
  const uint32_t ulNodes = m_ulNodes;
  ResetView();
  if (m_ulNodes != ulNodes) ThrowDamaged("its length changed while it was written");
}
XQ_CATCH("SettleRun()", kClass)

void XqBTreeIndex::StoreHeaderQuietly() noexcept {
  try {
    StoreHeader();
  } catch (XqException&) {
  }
}

void XqBTreeIndex::StoreDerivedHeader(char* pData, uint32_t ulSize) try {
  if (ulSize < kDerivedFixed) XqGenerateException("No room for the index header", kClass);
  xqbytes::PutU32(pData, static_cast<uint32_t>(m_lRoot));
  xqbytes::PutU32(pData + 4, static_cast<uint32_t>(m_lHeight));
  xqbytes::PutU32(pData + 8, static_cast<uint32_t>(m_lMinimumDegree));
  xqbytes::PutU32(pData + 12, static_cast<uint32_t>(m_lFirstFree));
  m_leaves.Store(pData + kDerivedFixed, ulSize - kDerivedFixed);
}
XQ_CATCH("StoreDerivedHeader()", kClass)

void XqBTreeIndex::ReadDerivedHeader(int32_t, const char* pData, uint32_t ulSize) try {
  if (ulSize < kDerivedFixed) ThrowDamaged("its header is cut off");
  const int32_t lRoot = static_cast<int32_t>(xqbytes::GetU32(pData));
  const int32_t lHeight = static_cast<int32_t>(xqbytes::GetU32(pData + 4));
  const int32_t t = static_cast<int32_t>(xqbytes::GetU32(pData + 8));
  const int32_t lFree = static_cast<int32_t>(xqbytes::GetU32(pData + 12));
  m_leaves.Read(pData + kDerivedFixed, ulSize - kDerivedFixed);
  const uint32_t k = m_leaves.GetKeyLength();
  if (k > kXqBTreeMaxKeyLength)
    ThrowDamaged("keys of %u bytes are longer than the %u bytes an index key may have", k, kXqBTreeMaxKeyLength);
  // t is taken as stored; it only has to let a full node fit its block.
  if (t < 2 || 2 * static_cast<uint32_t>(t) - 1 > XqBTreeNode::GetCapacity(k))
    ThrowDamaged("a minimum degree of %d does not fit keys of %u bytes", static_cast<int>(t), k);
  if (lHeight < 0 || lHeight > kMaximumHeight) ThrowDamaged("a height of %d", static_cast<int>(lHeight));
  if (lRoot < 0 || static_cast<uint32_t>(lRoot) >= m_ulNodes)
    ThrowDamaged("the root %d is not one of its %u nodes", static_cast<int>(lRoot), m_ulNodes);
  if (lFree != kNoNode && (lFree < 0 || static_cast<uint32_t>(lFree) >= m_ulNodes))
    ThrowDamaged("the first free node %d is not one of its %u nodes", static_cast<int>(lFree), m_ulNodes);
  m_lRoot = lRoot;
  m_lHeight = lHeight;
  m_lMinimumDegree = t;
  m_lFirstFree = lFree;
  m_lKeyLength = static_cast<int32_t>(k);
}
XQ_CATCH("ReadDerivedHeader()", kClass)

void XqBTreeIndex::BeginUpdates() {}

void XqBTreeIndex::CommitUpdates() try {
  if (m_bReadOnly) return;
  StoreHeader();
  if (m_bJournaled) return;  // the owner writes the run's pages
  m_leaves.Flush();
  m_pMapping->Flush();
}
XQ_CATCH("CommitUpdates()", kClass)

void XqBTreeIndex::StoreUpdates() try {
  if (!m_bReadOnly) StoreHeader();
}
XQ_CATCH("StoreUpdates()", kClass)

void XqBTreeIndex::CheckWritable() const {
  if (m_bReadOnly) XqGenerateException("The index file \"%s\" is open read-only", kClass, m_sFileName.GetCString());
}

// ---- Nodes ------------------------------------------------------------------------------

XqBTreeNode XqBTreeIndex::Node(int32_t lNode) {
  if (lNode < 0 || static_cast<uint32_t>(lNode) >= m_ulNodes)
    ThrowDamaged("node %d is named, but the file has %u nodes", static_cast<int>(lNode), m_ulNodes);
  char* pBlock = Block(static_cast<uint32_t>(lNode) + 1);
  try {
    return XqBTreeNode(pBlock, static_cast<uint32_t>(m_lKeyLength));
  } catch (XqException& e) {
    // A key count beyond the block: the file is damaged, and named.
    ThrowDamaged("node %d: %s", static_cast<int>(lNode), e.GetErrorMessage());
  }
}

void XqBTreeIndex::ResetView() {
  const uint32_t ulLength = m_pMapping->GetFileLength();
  // A shared mapping shows what any process wrote: a view of the file's
  // whole length as it stands is kept.
  if (!m_pView->IsMapped() || m_pView->GetLength() != ulLength) m_pView->Reset(0, ulLength);
  m_ulNodes = ulLength / kBlock - 1;
}

int32_t XqBTreeIndex::Allocate() {
  int32_t lNode;
  if (m_lFirstFree == kNoNode) {
    if ((static_cast<uint64_t>(m_ulNodes) + 2) * kBlock > 0x7FFFF000ull)
      XqGenerateException("The index file \"%s\" is full", kClass, m_sFileName.GetCString());
    if (m_overlay.IsActive()) {
      m_overlay.SetLength(m_overlay.GetLength() + kBlock);
      ++m_ulNodes;
    } else {
      m_pMapping->AdjustFileLength(static_cast<int32_t>(kBlock));
      ResetView();
    }
    lNode = static_cast<int32_t>(m_ulNodes - 1);
  } else {
    lNode = m_lFirstFree;
    if (lNode < 0 || static_cast<uint32_t>(lNode) >= m_ulNodes)
      ThrowDamaged("the free node %d is not one of its %u nodes", static_cast<int>(lNode), m_ulNodes);
    const char* pBlock = Block(static_cast<uint32_t>(lNode) + 1);
    if (std::memcmp(pBlock, kFreePattern, 4) != 0) ThrowDamaged("node %d on the free list is in use", static_cast<int>(lNode));
    const int32_t lNext = static_cast<int32_t>(xqbytes::GetU32(pBlock + 8));
    if (lNext != kNoNode && (lNext < 0 || static_cast<uint32_t>(lNext) >= m_ulNodes))
      ThrowDamaged("free node %d links to node %d", static_cast<int>(lNode), static_cast<int>(lNext));
    m_lFirstFree = lNext;
  }
  std::memset(Block(static_cast<uint32_t>(lNode) + 1), 0, kXqBTreeNodeHeader);
  return lNode;
}

void XqBTreeIndex::FreeNode(int32_t lNode) try {
  CheckWritable();
  Node(lNode);
  char* pBlock = Block(static_cast<uint32_t>(lNode) + 1);
  for (uint32_t i = 0; i < kBlock; i += 4) std::memcpy(pBlock + i, kFreePattern, 4);
  xqbytes::PutU32(pBlock + 8, static_cast<uint32_t>(m_lFirstFree));
  m_lFirstFree = lNode;
}
XQ_CATCH("FreeNode()", kClass)

int32_t XqBTreeIndex::SplitRoot(int32_t lRootNumber) try {
  CheckWritable();
  const int32_t a = Allocate();
  int32_t b;
  try {
    b = Allocate();
  } catch (XqException&) {
    FreeNode(a);
    throw;
  }
  XqBTreeNode oldRoot = Node(lRootNumber);
  XqBTreeNode A = Node(a);
  XqBTreeNode B = Node(b);
  oldRoot.SetParent(static_cast<uint32_t>(a));
  B.SetParent(static_cast<uint32_t>(a));
  oldRoot.Split(A.Begin(), A, B);
  A.Begin().SetLeftChild(static_cast<uint32_t>(lRootNumber));
  A.Begin().SetChild(static_cast<uint32_t>(b));
  ++m_lHeight;
  return a;
}
XQ_CATCH("SplitRoot()", kClass)

// ---- Searches ----------------------------------------------------------------------------

int32_t XqBTreeIndex::CalculateNumberOfRecords() try {
  // The right-most path counts the records; a node count lowered on it
  // drops a leaf from the count, which the nodes' walk finds.
  CheckBeforeEdit();
  uint64_t ullSum = 0;
  Bounds bounds;
  CheckReached(m_lRoot, m_lHeight, bounds, UINT32_MAX);
  int32_t lCurrent = m_lRoot;
  for (int32_t h = 0; h < m_lHeight; ++h) {
    EnterChild(lCurrent, m_lHeight - h, Node(lCurrent).GetCount(), bounds);
    XqBTreeNode node = Node(lCurrent);
    const XqBTreeNodeEntry last = node.End();
    ullSum += last.GetLeftLocalOffset();
    lCurrent = static_cast<int32_t>(last.GetLeftChild());
  }
  EnterChild(lCurrent, 0, Node(lCurrent).GetCount(), bounds);
  XqBTreeNode bottom = Node(lCurrent);
  const XqBTreeNodeEntry last = bottom.End();
  ullSum += last.GetLeftLocalOffset();
  ullSum += m_leaves.GetNumberOfRecordsInLeaf(last.GetLeftChild());
  if (ullSum > 0x7FFFFFFFull) ThrowDamaged("it counts %llu records", static_cast<unsigned long long>(ullSum));
  return static_cast<int32_t>(ullSum);
}
XQ_CATCH("CalculateNumberOfRecords()", kClass)

int32_t XqBTreeIndex::GetRecord(const XqRecord& key, XqRecord& out) try {
  char buffer[kKeyBuffer];
  m_leaves.ExtractKey(key, buffer);
  const XqBTreeKey bkey(buffer, static_cast<uint32_t>(m_lKeyLength));
  uint32_t ulOffset = 0;
  Bounds bounds;
  CheckReached(m_lRoot, m_lHeight, bounds, UINT32_MAX);
  int32_t lCurrent = m_lRoot;
  for (int32_t h = 0; h < m_lHeight; ++h) {
    XqBTreeNode node = Node(lCurrent);
    const uint32_t p = Index(node, node.KeySearch(bkey));
    EnterChild(lCurrent, m_lHeight - h, p, bounds);
    const XqBTreeNodeEntry e = Node(lCurrent).At(p);
    ulOffset += e.GetLeftLocalOffset();
    lCurrent = static_cast<int32_t>(e.GetLeftChild());
  }
  XqBTreeNode bottom = Node(lCurrent);
  const uint32_t ulAt = Index(bottom, bottom.KeySearch(bkey));
  EnterChild(lCurrent, 0, ulAt, bounds);
  bottom = Node(lCurrent);
  XqBTreeNodeEntry e = bottom.At(ulAt);
  XqBTreeKey selectorKey = bkey;
  XqLeafEntrySelector selector{&selectorKey, &bottom, &e, ulOffset};
  const int32_t lFound = static_cast<int32_t>(m_leaves.GetRecordFromLeaf(out, selector));
  // A separator moved past a leaf's keys, or a node count lowered, hides a
  // key in a leaf the search never reads: after another object's change a
  // miss is believed only once the nodes name every leaf in use and the
  // leaves beside the path's in key order lie within their separators.
  if (lFound == 0 && !m_bTrusted) {
    CheckBeforeEdit();
    CheckPath(&bkey, 0, false);
  }
  return lFound;
}
XQ_CATCH("GetRecord()", kClass)

void XqBTreeIndex::GetRecord(int32_t lRecordNumber, XqRecord& out) try {
  uint32_t n = static_cast<uint32_t>(lRecordNumber) - 1;
  Bounds bounds;
  CheckReached(m_lRoot, m_lHeight, bounds, UINT32_MAX);
  int32_t lCurrent = m_lRoot;
  for (int32_t h = 0; h < m_lHeight; ++h) {
    XqBTreeNode node = Node(lCurrent);
    const uint32_t q = Index(node, node.SequenceNumberSearch(n));
    EnterChild(lCurrent, m_lHeight - h, q, bounds);
    const XqBTreeNodeEntry p = Node(lCurrent).At(q);
    n -= p.GetLeftLocalOffset();
    lCurrent = static_cast<int32_t>(p.GetLeftChild());
  }
  XqBTreeNode bottom = Node(lCurrent);
  const uint32_t q = Index(bottom, bottom.SequenceNumberSearch(n));
  EnterChild(lCurrent, 0, q, bounds);
  const XqBTreeNodeEntry p = Node(lCurrent).At(q);
  n -= p.GetLeftLocalOffset();
  m_leaves.GetRecordFromLeaf(out, p.GetLeftChild(), n);
}
XQ_CATCH("GetRecord()", kClass)

// ---- Insertion ---------------------------------------------------------------------------

int32_t XqBTreeIndex::Insert(const XqRecord& record, int32_t) try {
  CheckWritable();
  char buffer[kKeyBuffer];
  m_leaves.ExtractKey(record, buffer);
  XqBTreeKey bkey(buffer, static_cast<uint32_t>(m_lKeyLength));
  CheckBeforeEdit();
  CheckPath(&bkey, 0, false);
  int iLevels = 0;
  try {
    if (Node(m_lRoot).GetCount() >= MaximumKeys()) m_lRoot = SplitRoot(m_lRoot);
    uint32_t ulOffset = 0;
    int32_t lCurrent = m_lRoot;
    for (int32_t h = 0; h < m_lHeight; ++h) {
      XqBTreeNode node = Node(lCurrent);
      XqBTreeNodeEntry e = node.IncrementSearch(bkey);
      ++iLevels;
      const int32_t lChild = SplitFullChild(lCurrent, e, bkey, 1);
      ulOffset += e.GetLeftLocalOffset();
      lCurrent = lChild;
    }
    XqBTreeNode bottom = Node(lCurrent);
    XqBTreeNodeEntry e = bottom.IncrementSearch(bkey);
    ++iLevels;
    XqLeafEntrySelector selector{&bkey, &bottom, &e, ulOffset};
    const int32_t lResult = static_cast<int32_t>(m_leaves.InsertIntoLeaf(record, selector));
    StoreHeader();
    return lResult;
  } catch (XqException&) {
    FixFailedInsertion(bkey, iLevels);
    StoreHeaderQuietly();
    throw;
  }
}
XQ_CATCH("Insert()", kClass)

// On the way down a full child is split before the descent enters it. The
// search has already counted the key's ulCount records in entry e; e then
// points at the entry of whichever half takes the key, whose number is
// returned, with those records counted in the new separator when the key lands
// left of it.
int32_t XqBTreeIndex::SplitFullChild(int32_t lCurrent, XqBTreeNodeEntry& e, const XqBTreeKey& bkey,
                                     uint32_t ulCount) {
  const int32_t lChild = static_cast<int32_t>(e.GetLeftChild());
  if (Node(lChild).GetCount() < MaximumKeys()) return lChild;
  const uint32_t p = Index(Node(lCurrent), e);
  const int32_t s = Allocate();  // may move the mapping: every view is taken again
  XqBTreeNode node = Node(lCurrent);
  XqBTreeNode child = Node(lChild);
  XqBTreeNode sibling = Node(s);
  e = node.At(p);
  sibling.SetParent(static_cast<uint32_t>(lCurrent));
  child.Split(e, node, sibling);
  e.SetLeftChild(static_cast<uint32_t>(lChild));
  e.SetChild(static_cast<uint32_t>(s));
  if (bkey.Compare(*e) < 0) {
    e.SetLocalOffset(e.GetLocalOffset() + ulCount);
    return lChild;
  }
  e = e + 1;
  return s;
}

// The key's path again, taking back the +1 of each level the insertion
// reached: a split made on the way leaves the +1 where the key search in the
// split node finds it, and levels below the failure were never touched.
void XqBTreeIndex::FixFailedInsertion(const XqBTreeKey& key, int iLevels) noexcept {
  try {
    int32_t lCurrent = m_lRoot;
    for (int i = 0; i < iLevels; ++i) {
      XqBTreeNode node = Node(lCurrent);
      const XqBTreeNodeEntry e = node.DecrementSearch(key);
      lCurrent = static_cast<int32_t>(e.GetLeftChild());
    }
  } catch (XqException&) {
  }
}

// ---- Deletion ----------------------------------------------------------------------------

uint32_t XqBTreeIndex::FixChild(int32_t lNode, uint32_t p) {
  const uint32_t tMinus1 = static_cast<uint32_t>(m_lMinimumDegree) - 1;
  XqBTreeNode node = Node(lNode);
  const uint32_t c = node.GetCount();
  const XqBTreeNodeEntry E = node.At(p);
  const int32_t lChild = static_cast<int32_t>(E.GetLeftChild());
  XqBTreeNode child = Node(lChild);
  if (child.GetCount() > tMinus1 || c == 0) return p;
  if (p == c) {
    // The last child: its left sibling gives or takes.
    const XqBTreeNodeEntry separator = node.At(p - 1);
    XqBTreeNode left = Node(static_cast<int32_t>(separator.GetLeftChild()));
    if (left.GetCount() > tMinus1) {
      left.RotateRight(separator, child);
      return p;
    }
    left.Merge(separator, node, child);
    FreeNode(lChild);
    return p - 1;
  }
  const XqBTreeNodeEntry separator = E;
  const int32_t lRight = static_cast<int32_t>(separator.GetChild());
  XqBTreeNode right = Node(lRight);
  if (right.GetCount() > tMinus1) {
    child.RotateLeft(separator, right);
    const XqBTreeNodeEntry last = child.End() - 1;
    last.SetLocalOffset(last.GetLocalOffset() + 1);
    return p;
  }
  separator.SetLocalOffset(separator.GetLocalOffset() + 1);
  child.Merge(separator, node, right);
  FreeNode(lRight);
  return p;
}

void XqBTreeIndex::CollapseRoot() {
  if (m_lHeight > 0 && Node(m_lRoot).GetCount() == 0) {
    const int32_t lOld = m_lRoot;
    const int32_t lNew = static_cast<int32_t>(Node(lOld).Begin().GetLeftChild());
    Node(lNew);
    FreeNode(lOld);
    m_lRoot = lNew;
    --m_lHeight;
  }
}

// Every level on the path carries -1 from its recorded position on; the
// bottom node may have lost an entry to a leaf merge since.
void XqBTreeIndex::FixFailedDeletion(const Path& path) noexcept {
  for (const auto& [lNode, q] : path) {
    try {
      XqBTreeNode node = Node(lNode);
      const uint32_t c = node.GetCount();
      node.IncreaseSequenceNumbers(node.At(q < c ? q : c), node.End(), 1);
    } catch (XqException&) {
    }
  }
}

// One descent for both deletions: by key, or (pKey null) by the 0-based
// record number ulNumber. The offsets gathered on the way find the number's
// entry at each level; the leaf step by number gets them with the bottom
// entry's too, and the record's place in its leaf.
int32_t XqBTreeIndex::DeleteDescending(XqBTreeKey* pKey, uint32_t ulNumber, XqRecord* pDeleted) {
  Path path;
  path.reserve(static_cast<size_t>(m_lHeight) + 1);
  auto search = [&](XqBTreeNode& node, uint32_t ulOffset) {
    return pKey != nullptr ? node.DecrementSearch(*pKey) : node.SequenceNumberDecrementSearch(ulNumber - ulOffset);
  };
  CheckBeforeEdit();
  CheckPath(pKey, ulNumber, true);
  try {
    uint32_t ulOffset = 0;
    int32_t lCurrent = m_lRoot;
    for (int32_t h = 0; h < m_lHeight; ++h) {
      XqBTreeNode node = Node(lCurrent);
      const uint32_t p = Index(node, search(node, ulOffset));
      path.emplace_back(lCurrent, p);
      const uint32_t q = FixChild(lCurrent, p);
      path.back().second = q;
      const XqBTreeNodeEntry e = Node(lCurrent).At(q);
      ulOffset += e.GetLeftLocalOffset();
      lCurrent = static_cast<int32_t>(e.GetLeftChild());
    }
    XqBTreeNode bottom = Node(lCurrent);
    XqBTreeNodeEntry e = search(bottom, ulOffset);
    path.emplace_back(lCurrent, Index(bottom, e));
    int32_t lResult = 0;
    if (pKey != nullptr) {
      XqLeafEntrySelector selector{pKey, &bottom, &e, ulOffset};
      lResult = static_cast<int32_t>(m_leaves.DeleteFromLeaf(pDeleted, selector));
    } else {
      ulOffset += e.GetLeftLocalOffset();
      XqBTreeKey none;
      XqLeafEntrySelector selector{&none, &bottom, &e, ulOffset};
      m_leaves.DeleteFromLeaf(pDeleted, ulNumber - ulOffset, selector);
    }
    CollapseRoot();
    StoreHeader();
    return lResult;
  } catch (XqException&) {
    FixFailedDeletion(path);
    // A merge on the way may have left the root without a key.
    try {
      CollapseRoot();
    } catch (XqException&) {
    }
    StoreHeaderQuietly();
    throw;
  }
}

int32_t XqBTreeIndex::Delete(const XqRecord& key, XqRecord* pDeleted) try {
  CheckWritable();
  char buffer[kKeyBuffer];
  m_leaves.ExtractKey(key, buffer);
  XqBTreeKey bkey(buffer, static_cast<uint32_t>(m_lKeyLength));
  return DeleteDescending(&bkey, 0, pDeleted);
}
XQ_CATCH("Delete()", kClass)

void XqBTreeIndex::Delete(int32_t lRecordNumber, XqRecord* pDeleted) try {
  CheckWritable();
  DeleteDescending(nullptr, static_cast<uint32_t>(lRecordNumber) - 1, pDeleted);
}
XQ_CATCH("Delete()", kClass)

// ---- Rebuild -----------------------------------------------------------------------------

void XqBTreeIndex::Rebuild(XqProgressInterface& progress) try {
  CheckWritable();
  progress.SetRange(0, 100);
  progress.SetSubrange(0, 10);
  progress.Reserved34(true);
  uint32_t ulLeaves = 0;
  for (uint32_t b = m_leaves.GetFirstLeafBookmark(); m_leaves.IsValidBookmark(b); b = m_leaves.GetNextLeafBookmark(b))
    ++ulLeaves;
  if (ulLeaves == 0) ThrowLeavesDamaged("it holds no leaf to build an index from");
  progress.SetPosition(10);
  progress.SetRange(0, static_cast<int>(ulLeaves > 0x7FFFFFF0u ? 0x7FFFFFF0u : ulLeaves) + 10);
  progress.Reserved34(false);
  progress.Reserved32(1);

  if (m_overlay.IsActive()) {
    // Every node goes; the run writes the new ones.
    m_overlay.SetLength(kBlock);
  } else {
    const uint32_t ulLength = m_pMapping->GetFileLength();
    m_pView.reset();
    m_pMapping->AdjustFileLength(static_cast<int32_t>(kBlock) - static_cast<int32_t>(ulLength));
    m_pView = std::make_unique<XqFileView>(m_pMapping.get(), 0, kBlock, false);
  }
  m_ulNodes = 0;
  m_lFirstFree = kNoNode;
  m_lHeight = 0;
  m_lRoot = Allocate();
  {
    XqBTreeNode root = Node(m_lRoot);
    root.Begin().SetLeftLocalOffset(0);
    root.Begin().SetLeftChild(m_leaves.GetFirstLeafBookmark());
  }
  StoreHeader();

  std::unique_ptr<XqRecord> pRecord(m_leaves.GetNewRecord());
  uint32_t ulLeaf = m_leaves.GetNextLeafBookmark(m_leaves.GetFirstLeafBookmark());
  progress.StepIt();
  while (m_leaves.IsValidBookmark(ulLeaf)) {
    m_leaves.GetRecordFromLeaf(*pRecord, ulLeaf, 0);
    InsertLeafIntoTreeOnly(ulLeaf, m_leaves.GetNumberOfRecordsInLeaf(ulLeaf), *pRecord);
    ulLeaf = m_leaves.GetNextLeafBookmark(ulLeaf);
    progress.StepIt();
  }
  CheckLeafOrder();
  StoreHeader();
  m_bTrusted = true;
  m_sDamage.clear();
  m_nodesChecked.clear();
  m_leavesChecked.clear();
}
XQ_CATCH("Rebuild()", kClass)

void XqBTreeIndex::InsertLeafIntoTreeOnly(uint32_t ulLeaf, uint32_t ulCount, const XqRecord& first) try {
  InsertLeaf(ulLeaf, ulCount, first, nullptr);
}
XQ_CATCH("InsertLeafIntoTreeOnly()", kClass)

void XqBTreeIndex::AppendLeaf(uint32_t ulLeaf, uint32_t ulCount, const XqRecord& first, uint32_t ulLast,
                              uint32_t ulLastCount) try {
  const LeafCount last{ulLast, ulLastCount};
  InsertLeaf(ulLeaf, ulCount, first, &last);
}
XQ_CATCH("AppendLeaf()", kClass)

void XqBTreeIndex::InsertLeaf(uint32_t ulLeaf, uint32_t ulCount, const XqRecord& first, const LeafCount* pLast) {
  CheckWritable();
  char buffer[kKeyBuffer];
  m_leaves.ExtractKey(first, buffer);
  const XqBTreeKey bkey(buffer, static_cast<uint32_t>(m_lKeyLength));
  if (Node(m_lRoot).GetCount() >= MaximumKeys()) m_lRoot = SplitRoot(m_lRoot);
  int32_t lCurrent = m_lRoot;
  for (int32_t h = 0; h < m_lHeight; ++h) {
    XqBTreeNode node = Node(lCurrent);
    XqBTreeNodeEntry e = node.IncreaseSearch(bkey, ulCount);
    lCurrent = SplitFullChild(lCurrent, e, bkey, ulCount);
  }
  XqBTreeNode bottom = Node(lCurrent);
  const XqBTreeNodeEntry e = bottom.IncreaseSearch(bkey, ulCount);
  const uint32_t ulLeft = e.GetLeftChild();
  const uint32_t ulLeftOffset = e.GetLeftLocalOffset();
  uint32_t ulLeftCount = 0;
  if (pLast == nullptr) {
    ulLeftCount = m_leaves.GetNumberOfRecordsInLeaf(ulLeft);
  } else {
    // Appended in key order: the leaf before it is the last one entered.
    if (e != bottom.End() || ulLeft != pLast->ulLeaf)
      XqGenerateException("Leaf %u does not follow leaf %u in key order", kClass, ulLeaf, pLast->ulLeaf);
    ulLeftCount = pLast->ulCount;
  }
  bottom.InsertEntry(e, buffer);
  e.SetLocalOffset(ulLeftOffset + ulLeftCount);
  e.SetChild(ulLeaf);
}

void XqBTreeIndex::ForEachLeaf(const std::function<void(uint32_t)>& visit) try {
  // Every leaf is handed on by the tree: one changed since it was walked
  // whole is walked whole again first.
  if (!m_bTrusted) {
    const XqLeafPass pass(m_leaves);
    CheckTree();
  }
  auto walk = [&](auto& self, int32_t lNode, int32_t lLevel) -> void {
    const uint32_t c = Node(lNode).GetCount();
    for (uint32_t i = 0; i <= c; ++i) {
      // The node is taken again for each child: a visit may move the views.
      const uint32_t ulChild = Node(lNode).At(i).GetLeftChild();
      if (lLevel > 0)
        self(self, static_cast<int32_t>(ulChild), lLevel - 1);
      else
        visit(ulChild);
    }
  };
  walk(walk, m_lRoot, m_lHeight);
}
XQ_CATCH("ForEachLeaf()", kClass)

// The leaves a rebuild found must hold disjoint, ascending key ranges in the
// order the tree now gives them, and no more records than a record number
// can count: otherwise the data file was not written by a clustered file.
void XqBTreeIndex::CheckLeafOrder() {
  std::unique_ptr<XqRecord> pRecord(m_leaves.GetNewRecord());
  char last[kKeyBuffer];
  char key[kKeyBuffer];
  bool bAny = false;
  uint64_t ullTotal = 0;
  const uint32_t k = static_cast<uint32_t>(m_lKeyLength);
  auto visit = [&](auto& self, int32_t lNode, int32_t lLevel) -> void {
    XqBTreeNode node = Node(lNode);
    const uint32_t c = node.GetCount();
    for (uint32_t i = 0; i <= c; ++i) {
      const uint32_t ulChild = node.At(i).GetLeftChild();
      if (lLevel > 0) {
        self(self, static_cast<int32_t>(ulChild), lLevel - 1);
        node = Node(lNode);
        continue;
      }
      const uint32_t ulCount = m_leaves.GetNumberOfRecordsInLeaf(ulChild);
      ullTotal += ulCount;
      if (ulCount == 0) continue;
      m_leaves.GetRecordFromLeaf(*pRecord, ulChild, 0);
      m_leaves.ExtractKey(*pRecord, key);
      if (bAny && std::memcmp(last, key, k) >= 0)
        ThrowLeavesDamaged("the keys of leaf %u do not follow those of the leaf before it", ulChild);
      m_leaves.GetRecordFromLeaf(*pRecord, ulChild, ulCount - 1);
      m_leaves.ExtractKey(*pRecord, last);
      bAny = true;
    }
  };
  visit(visit, m_lRoot, m_lHeight);
  if (ullTotal > 0x7FFFFFFFull)
    ThrowLeavesDamaged("it holds %llu records, more than a record number can count",
                       static_cast<unsigned long long>(ullTotal));
}

void XqBTreeIndex::Check() try { CheckTree(); }
XQ_CATCH("Check()", kClass)

void XqBTreeIndex::CheckNodeItself(const XqBTreeNode& node, int32_t lNode, const char* pLow,
                                   const char* pHigh) const {
  if (std::memcmp(node.GetBlock(), kFreePattern, 4) == 0)
    ThrowDamaged("node %d of the tree is a released block", static_cast<int>(lNode));
  const uint32_t c = node.GetCount();
  if (c > MaximumKeys())
    ThrowDamaged("node %d holds %u keys, but its degree allows %u", static_cast<int>(lNode), c, MaximumKeys());
  const uint32_t k = static_cast<uint32_t>(m_lKeyLength);
  const char* pPrevious = pLow;
  for (uint32_t i = 1; i <= c; ++i) {
    const char* pKey = node.At(i - 1).GetKey();
    if ((pPrevious != nullptr && std::memcmp(pPrevious, pKey, k) > 0) ||
        (pHigh != nullptr && std::memcmp(pKey, pHigh, k) > 0))
      ThrowDamaged("key %u of node %d is out of order", i, static_cast<int>(lNode));
    pPrevious = pKey;
  }
  if (node.Begin().GetLeftLocalOffset() != 0)
    ThrowDamaged("the first local offset of node %d is %u", static_cast<int>(lNode), node.Begin().GetLeftLocalOffset());
}

void XqBTreeIndex::CheckTree() {
  const uint32_t k = static_cast<uint32_t>(m_lKeyLength);
  std::vector<char> used(m_ulNodes, 0);
  std::vector<bool> leaves;
  char first[kKeyBuffer];
  char last[kKeyBuffer];
  // Returns the records of the subtree; its keys must lie in [low, high].
  auto visit = [&](auto& self, int32_t lNode, int32_t lLevel, const char* pLow, const char* pHigh) -> uint64_t {
    XqBTreeNode node = Node(lNode);
    if (used[static_cast<size_t>(lNode)] != 0) ThrowDamaged("node %d is reached twice", static_cast<int>(lNode));
    used[static_cast<size_t>(lNode)] = 1;
    CheckNodeItself(node, lNode, pLow, pHigh);
    const uint32_t c = node.GetCount();
    uint64_t ullTotal = 0;
    for (uint32_t p = 0; p <= c; ++p) {
      const XqBTreeNodeEntry e = node.At(p);
      if (e.GetLeftLocalOffset() != ullTotal)
        ThrowDamaged("child %u of node %d has the local offset %u, but %llu records lie left of it", p,
                     static_cast<int>(lNode), e.GetLeftLocalOffset(), static_cast<unsigned long long>(ullTotal));
      const uint32_t ulChild = e.GetLeftChild();
      if (lLevel > 0) {
        const char* pChildLow = p == 0 ? pLow : node.At(p - 1).GetKey();
        const char* pChildHigh = p == c ? pHigh : e.GetKey();
        ullTotal += self(self, static_cast<int32_t>(ulChild), lLevel - 1, pChildLow, pChildHigh);
      } else {
        uint32_t ulCount = 0;
        if (!m_leaves.ReadLeafBounds(ulChild, ulCount, first, last))
          ThrowDamaged("node %d names leaf %u, which is not a leaf in use", static_cast<int>(lNode), ulChild);
        if (ulChild >= leaves.size()) leaves.resize(static_cast<size_t>(ulChild) + 1, false);
        if (leaves[ulChild]) ThrowDamaged("leaf %u is reached twice", ulChild);
        leaves[ulChild] = true;
        // A key below its lower separator or not below its upper one is
        // found by no search, and lets a second record of its key in.
        if (ulCount > 0) {
          const char* pChildLow = p == 0 ? pLow : node.At(p - 1).GetKey();
          const char* pChildHigh = p == c ? pHigh : e.GetKey();
          if ((pChildLow != nullptr && std::memcmp(first, pChildLow, k) < 0) ||
              (pChildHigh != nullptr && std::memcmp(last, pChildHigh, k) >= 0))
            ThrowDamaged("the keys of leaf %u do not lie between the separators of node %d above it", ulChild,
                         static_cast<int>(lNode));
        }
        ullTotal += ulCount;
      }
      if (ullTotal > 0x7FFFFFFFull) ThrowDamaged("it counts more records than a record number can hold");
    }
    return ullTotal;
  };
  visit(visit, m_lRoot, m_lHeight, nullptr, nullptr);
  // A leaf the tree does not reach holds records that no search, count or
  // pack would see.
  const uint32_t ulMissed = m_leaves.FindUnreachedLeafWithRecords(leaves);
  if (ulMissed != XqLeafProvider::kNoLeaf) ThrowDamaged("leaf %u holds records, but no node reaches it", ulMissed);
  uint32_t ulSteps = 0;
  for (int32_t lFree = m_lFirstFree; lFree != kNoNode;) {
    if (lFree < 0 || static_cast<uint32_t>(lFree) >= m_ulNodes || used[static_cast<size_t>(lFree)] != 0 ||
        ++ulSteps > m_ulNodes)
      ThrowDamaged("its free list reaches node %d again or in use", static_cast<int>(lFree));
    used[static_cast<size_t>(lFree)] = 2;
    const char* pBlock = m_pView->GetData() + (static_cast<size_t>(lFree) + 1) * kBlock;
    if (std::memcmp(pBlock, kFreePattern, 4) != 0) ThrowDamaged("node %d on the free list is in use", static_cast<int>(lFree));
    lFree = static_cast<int32_t>(xqbytes::GetU32(pBlock + 8));
  }
  m_bTrusted = true;
  m_nodesChecked.clear();
  m_leavesChecked.clear();
}

// ---- Checks of what a descent reads ---------------------------------------------------------

void XqBTreeIndex::Narrow(Bounds& bounds, const XqBTreeNode& node, uint32_t p) const {
  const size_t k = static_cast<size_t>(m_lKeyLength);
  if (p > 0) {
    std::memcpy(bounds.low, node.At(p - 1).GetKey(), k);
    bounds.bLow = true;
  }
  if (p < node.GetCount()) {
    std::memcpy(bounds.high, node.At(p).GetKey(), k);
    bounds.bHigh = true;
  }
}

void XqBTreeIndex::CheckBeforeEdit() {
  if (m_bTrusted) return;
  ThrowIfFoundDamaged();
  if (m_bNodesWalked) return;
  // A node count lowered by one (its entries agreeing with each other)
  // leaves a leaf no node reaches: no check of the nodes read finds it, and
  // an edit would put a second record of its keys into another leaf, a
  // count would miss its records. The nodes are few beside the leaves:
  // walking them, and the free list, finds it without reading a leaf in use.
  if (CheckNodes()) {
    m_bNodesWalked = true;
    return;
  }
  const XqLeafPass pass(m_leaves);
  CheckTree();
}

bool XqBTreeIndex::CheckNodes() {
  std::vector<char> used(m_ulNodes, 0);
  std::vector<bool> leaves;
  uint64_t ullLeaves = 0;
  bool bBeyond = false;
  auto visit = [&](auto& self, int32_t lNode, int32_t lLevel, const char* pLow, const char* pHigh) -> void {
    XqBTreeNode node = Node(lNode);
    if (used[static_cast<size_t>(lNode)] != 0) ThrowDamaged("node %d is reached twice", static_cast<int>(lNode));
    used[static_cast<size_t>(lNode)] = 1;
    CheckNodeItself(node, lNode, pLow, pHigh);
    const uint32_t c = node.GetCount();
    for (uint32_t p = 1; p <= c; ++p)
      if (node.At(p).GetLeftLocalOffset() < node.At(p - 1).GetLeftLocalOffset())
        ThrowDamaged("child %u of node %d has the local offset %u, below the %u of the child before it", p,
                     static_cast<int>(lNode), node.At(p).GetLeftLocalOffset(), node.At(p - 1).GetLeftLocalOffset());
    for (uint32_t p = 0; p <= c; ++p) {
      const uint32_t ulChild = node.At(p).GetLeftChild();
      if (lLevel > 0) {
        const char* pChildLow = p == 0 ? pLow : node.At(p - 1).GetKey();
        const char* pChildHigh = p == c ? pHigh : node.At(p).GetKey();
        self(self, static_cast<int32_t>(ulChild), lLevel - 1, pChildLow, pChildHigh);
        node = Node(lNode);
        continue;
      }
      // A leaf number beyond any file is no leaf in use; the whole walk
      // says which.
      if (ulChild >= 0x7FFFFFFFu / 2) {
        bBeyond = true;
        continue;
      }
      if (ulChild >= leaves.size()) leaves.resize(std::max<size_t>(static_cast<size_t>(ulChild) + 1, 2 * leaves.size()));
      if (leaves[ulChild]) ThrowDamaged("leaf %u is reached twice", ulChild);
      leaves[ulChild] = true;
      ++ullLeaves;
    }
  };
  visit(visit, m_lRoot, m_lHeight, nullptr, nullptr);
  return !bBeyond && ullLeaves <= UINT32_MAX && m_leaves.LeavesInUseAre(leaves, static_cast<uint32_t>(ullLeaves));
}

void XqBTreeIndex::CheckPath(const XqBTreeKey* pKey, uint32_t ulNumber, bool bSiblings) {
  if (m_bTrusted) return;
  ThrowIfFoundDamaged();
  struct Step {
    int32_t lNode;
    uint32_t p;
    uint32_t c;
    Bounds bounds;  // the node's own
  };
  std::vector<Step> steps;
  steps.reserve(static_cast<size_t>(m_lHeight) + 1);
  Bounds bounds;
  CheckReached(m_lRoot, m_lHeight, bounds, UINT32_MAX);
  int32_t lCurrent = m_lRoot;
  for (int32_t lLevel = m_lHeight; lLevel >= 0; --lLevel) {
    const XqBTreeNode node = Node(lCurrent);
    const uint32_t c = node.GetCount();
    const uint32_t p =
        pKey != nullptr ? Index(node, node.KeySearch(*pKey)) : Index(node, node.SequenceNumberSearch(ulNumber));
    steps.push_back({lCurrent, p, c, bounds});
    if (bSiblings) {
      // The children beside it, which a merge or a borrow reads.
      if (p > 0) {
        Bounds left = bounds;
        EnterChild(lCurrent, lLevel, p - 1, left);
      }
      if (p < c) {
        Bounds right = bounds;
        EnterChild(lCurrent, lLevel, p + 1, right);
      }
    }
    EnterChild(lCurrent, lLevel, p, bounds);
    if (lLevel == 0) break;
    const XqBTreeNodeEntry e = Node(lCurrent).At(p);
    if (pKey == nullptr) ulNumber -= e.GetLeftLocalOffset();
    lCurrent = static_cast<int32_t>(e.GetLeftChild());
  }
  // The leaves before and after the path's in key order: a separator moved
  // past a leaf's keys sends a search to the leaf beside the one holding
  // the key, whose check then finds it (else a miss would be believed, and
  // an add would put in a second record of the key).
  for (const bool bRight : {false, true}) {
    for (size_t i = steps.size(); i-- > 0;) {
      const Step& step = steps[i];
      if (bRight ? step.p >= step.c : step.p == 0) continue;
      Bounds b = step.bounds;
      uint32_t q = bRight ? step.p + 1 : step.p - 1;
      int32_t lNode = step.lNode;
      for (int32_t lLevel = m_lHeight - static_cast<int32_t>(i);; --lLevel) {
        EnterChild(lNode, lLevel, q, b);
        if (lLevel == 0) break;
        lNode = static_cast<int32_t>(Node(lNode).At(q).GetLeftChild());
        q = bRight ? 0 : Node(lNode).GetCount();
      }
      break;
    }
  }
}

void XqBTreeIndex::EnterChild(int32_t lNode, int32_t lLevel, uint32_t p, Bounds& bounds) {
  if (m_bTrusted) return;
  const XqBTreeNode node = Node(lNode);
  const uint32_t c = node.GetCount();
  if (p > c) return;
  if (p == c && c > 0) {
    // No span counts the last child's records, yet the last local offset
    // numbers them: raised, it would number each one past its place and
    // count records that are not there. The child before it has that offset
    // as the end of its span.
    Bounds before = bounds;
    EnterChild(lNode, lLevel, c - 1, before);
  }
  Narrow(bounds, node, p);
  const uint32_t ulChild = node.At(p).GetLeftChild();
  // A child left of a separator holds as many records as the local offsets
  // on either side of it differ by: a changed offset would number every
  // record after it wrongly.
  const uint32_t ulSpan = p < node.GetCount() ? node.At(p + 1).GetLeftLocalOffset() - node.At(p).GetLeftLocalOffset()
                                              : UINT32_MAX;
  if (lLevel > 0)
    CheckReached(static_cast<int32_t>(ulChild), lLevel - 1, bounds, ulSpan);
  else
    CheckReachedLeaf(ulChild, lNode, bounds, ulSpan);
}


void XqBTreeIndex::CheckReached(int32_t lNode, int32_t lLevel, const Bounds& bounds, uint32_t ulRecords) {
  if (m_bTrusted) return;
  ThrowIfFoundDamaged();
  XqBTreeNode node = Node(lNode);  // inside the file, its count inside the block
  const size_t n = static_cast<size_t>(lNode);
  if (n < m_nodesChecked.size() && m_nodesChecked[n] != 0) return;
  CheckNodeItself(node, lNode, bounds.bLow ? bounds.low : nullptr, bounds.bHigh ? bounds.high : nullptr);
  const uint32_t c = node.GetCount();
  for (uint32_t p = 1; p <= c; ++p)
    if (node.At(p).GetLeftLocalOffset() < node.At(p - 1).GetLeftLocalOffset())
      ThrowDamaged("child %u of node %d has the local offset %u, below the %u of the child before it", p,
                   static_cast<int>(lNode), node.At(p).GetLeftLocalOffset(), node.At(p - 1).GetLeftLocalOffset());
  if (ulRecords != UINT32_MAX) {
    // The records of the subtree: the offsets down its last children.
    uint64_t ullTotal = 0;
    int32_t lCurrent = lNode;
    for (int32_t l = lLevel; l > 0; --l) {
      const XqBTreeNodeEntry last = Node(lCurrent).End();
      ullTotal += last.GetLeftLocalOffset();
      lCurrent = static_cast<int32_t>(last.GetLeftChild());
    }
    const XqBTreeNodeEntry last = Node(lCurrent).End();
    ullTotal += last.GetLeftLocalOffset();
    ullTotal += m_leaves.GetNumberOfRecordsInLeaf(last.GetLeftChild());
    if (ullTotal != ulRecords)
      ThrowDamaged("the local offsets above node %d count %u records in it, but it holds %llu", static_cast<int>(lNode),
                   ulRecords, static_cast<unsigned long long>(ullTotal));
  }
  if (n >= m_nodesChecked.size()) m_nodesChecked.resize(std::max<size_t>(n + 1, m_ulNodes), 0);
  m_nodesChecked[n] = 1;
}

void XqBTreeIndex::CheckReachedLeaf(uint32_t ulLeaf, int32_t lNode, const Bounds& bounds, uint32_t ulRecords) {
  if (m_bTrusted) return;
  ThrowIfFoundDamaged();
  if (ulLeaf < m_leavesChecked.size() && m_leavesChecked[ulLeaf] != 0) return;
  uint32_t ulCount = 0;
  char first[kKeyBuffer];
  char last[kKeyBuffer];
  if (!m_leaves.ReadLeafBounds(ulLeaf, ulCount, first, last))
    ThrowDamaged("node %d names leaf %u, which is not a leaf in use", static_cast<int>(lNode), ulLeaf);
  const uint32_t k = static_cast<uint32_t>(m_lKeyLength);
  if (ulCount > 0 && ((bounds.bLow && std::memcmp(first, bounds.low, k) < 0) ||
                      (bounds.bHigh && std::memcmp(last, bounds.high, k) >= 0)))
    ThrowDamaged("the keys of leaf %u do not lie between the separators of node %d above it", ulLeaf,
                 static_cast<int>(lNode));
  if (ulRecords != UINT32_MAX && ulRecords != ulCount)
    ThrowDamaged("the local offsets of node %d count %u records in leaf %u, which holds %u", static_cast<int>(lNode),
                 ulRecords, ulLeaf, ulCount);
  if (ulLeaf >= m_leavesChecked.size()) m_leavesChecked.resize(static_cast<size_t>(ulLeaf) + 1, 0);
  m_leavesChecked[ulLeaf] = 1;
}

// ---- The text dump -------------------------------------------------------------------------

void XqBTreeIndex::Dump(XqString& sOut) try {
  sOut << "Index is a B(+)-Tree of height " << static_cast<uint32_t>(m_lHeight) << " with root of "
       << static_cast<uint32_t>(m_lRoot) << "\r\n";
  sOut << "Keys have a length of " << static_cast<uint32_t>(m_lKeyLength) << "\r\n";
  sOut << "Internal minimum degree is " << static_cast<uint32_t>(m_lMinimumDegree) << " and leaf minimum degreee is "
       << m_leaves.GetDegree() << "\r\n";
  sOut << "There are " << static_cast<uint32_t>(CalculateNumberOfRecords()) << " records in the data file\r\n";
  RecursiveDump(sOut, m_lRoot, m_lHeight, 0);
}
XQ_CATCH("Dump()", kClass)

void XqBTreeIndex::Dump(XqOutputStreamInterface& out) try {
  XqString sText;
  Dump(sText);
  out.WriteLine(sText.GetCString());
}
XQ_CATCH("Dump()", kClass)

void XqBTreeIndex::RecursiveDump(XqString& sOut, int32_t lNode, int32_t lLevel, uint32_t ulGlobalOffset) try {
  const int32_t lDepth = m_lHeight - lLevel;
  const std::string indent(static_cast<size_t>(lDepth > 32 ? 64 : (lDepth < 0 ? 0 : 2 * lDepth)), ' ');
  const char* I = indent.c_str();
  const uint32_t k = static_cast<uint32_t>(m_lKeyLength);
  // Key bytes are copied out: the provider's dump may not write into the view.
  std::vector<char> key(k > 0 ? k : 1);
  XqBTreeNode node = Node(lNode);
  const uint32_t c = node.GetCount();
  sOut << I << "|\r\n";
  if (lLevel == 0) {
    char sLine[256];
    std::snprintf(sLine, sizeof(sLine), "%s|- Leaf at child pointer %6d with local sequence number %6d, initial key unknown",
                  I, static_cast<int>(node.Begin().GetLeftChild()), static_cast<int>(node.Begin().GetLeftLocalOffset()));
    sOut << sLine << "\r\n";
    for (uint32_t i = 1; i <= c; ++i) {
      const XqBTreeNodeEntry e = Node(lNode).At(i - 1);
      std::snprintf(sLine, sizeof(sLine), "%s|- Leaf at child pointer %6d with local sequence number %6d, initial key is ",
                    I, static_cast<int>(e.GetChild()), static_cast<int>(e.GetLocalOffset()));
      sOut << sLine;
      std::memcpy(key.data(), e.GetKey(), k);
      m_leaves.DumpKey(key.data(), sOut);
      sOut << "\r\n";
    }
  } else {
    {
      const XqBTreeNodeEntry e = node.Begin();
      const uint32_t ulChild = e.GetLeftChild();
      const uint32_t ulLocal = e.GetLeftLocalOffset();
      sOut << I << "+-+ Branch to node " << ulChild << " with a local offset of " << ulLocal << " and a global offset of "
           << ulGlobalOffset << "\r\n";
      RecursiveDump(sOut, static_cast<int32_t>(ulChild), lLevel - 1, ulGlobalOffset + ulLocal);
      sOut << I << "+-+\r\n";
    }
    for (uint32_t i = 1; i <= c; ++i) {
      const XqBTreeNodeEntry e = Node(lNode).At(i - 1);
      const uint32_t ulChild = e.GetChild();
      const uint32_t ulLocal = e.GetLocalOffset();
      std::memcpy(key.data(), e.GetKey(), k);
      sOut << I << "|\r\n" << I << "|- Initial key in next branch is ";
      m_leaves.DumpKey(key.data(), sOut);
      sOut << "\r\n" << I << "|\r\n";
      sOut << I << "+-+ Branch to node " << ulChild << " with a local offset of " << ulLocal << " and a global offset of "
           << (ulGlobalOffset + ulLocal) << "\r\n";
      RecursiveDump(sOut, static_cast<int32_t>(ulChild), lLevel - 1, ulGlobalOffset + ulLocal);
      sOut << I << "+-+\r\n";
    }
  }
  sOut << I << "|\r\n";
}
XQ_CATCH("RecursiveDump()", kClass)
