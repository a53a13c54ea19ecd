// The primary index of a clustered file: a B+-tree whose internal nodes are
// the 4096-byte blocks of the ".xqx" file and whose leaves are a leaf
// provider's leaves (xqleafprovider.h). Every child pointer of a node carries
// the number of records left of it in the node's subtree, so the tree finds
// the n-th record, and the number of a record, without visiting other leaves.
//
// Block 0, the header (little-endian int32):
//   0 "Korvatin"   8 the index type name and its NUL   then the version (530)
//   then root, height, t (the internal minimum degree), the first free node
//   (-1: none), then the leaf provider's header.
// Node n is block n + 1 (layout in xqbtreenode.h). A released node is filled
// with DE AD BE EF and links the next free node at block offset 8.
//
// The header block is written after every edit (a few bytes in the mapped
// block), so that the file on disk always names the present root, height
// and free lists; CommitUpdates makes it durable. A journaled index (as a
// clustered file keeps it) makes every change in a run of pages held in
// memory instead, which its owner journals and writes (padshare.cpp).
//
// Insert splits full nodes on the way down and deletion fixes underfull
// children on the way down, so both finish in one pass. Both adjust the local
// offsets of the nodes on their path before the leaf step; a failure anywhere
// takes back exactly the adjustments made, leaving every record number as
// before (splits, rotations and merges made on the way stay; the tree is
// valid with them).
//
// Everything read from the file is checked before it addresses memory: the
// header's words against the file, node numbers against the file, key counts
// against the block, free nodes by their pattern. Opening also walks the
// whole tree (CheckTree): each node reached once at the height the header
// gives, at most 2t - 1 keys, keys ascending within their parent's bounds,
// local offsets that count the records left of each child, every leaf once
// and each one a leaf in use, the first and last key of each leaf between the
// separators above it, every leaf that holds records reached, and a free
// list of released blocks only. After a Reload (another object's change)
// each node and leaf a search or an edit reads is checked as it is read (an
// edit's neighbours too); a count, a search that misses and an edit first
// walk the nodes (not the leaves) once, which must name exactly the leaves
// in use, and a walk over every leaf walks the whole tree first. A damaged file (its header too) is refused with an
// XqIndexDamagedException naming it; nothing is answered from it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "xqbtreenode.h"
#include "xqexcept.h"
#include "xqfilemapping.h"
#include "xqleafprovider.h"
#include "padoverlay.h"
#include "xqstring.h"

class XqOutputStreamInterface;
class XqProgressInterface;
class XqRecord;

// What the index's own checks find wrong in its file. The index is derived
// from its leaves, so an owner that may write can build it again.
class XqIndexDamagedException : public virtual XqException {
 public:
  static constexpr char kLevel = 0;
  XqIndexDamagedException(va_list args, const char* sFormat, const char* sClassName, char cLevel = 0)
      : XqException(args, sFormat, sClassName, cLevel) {}
  ~XqIndexDamagedException() override = default;
};

// What every primary index offers; it owns block 0's frame (magic, type
// name, version) and hands the rest to the derived header operations.
class XqPrimaryIndex {
 public:
  static constexpr const char* kMagic = "Korvatin";
  static constexpr uint32_t kMagicLength = 8;

  XqPrimaryIndex() = default;
  XqPrimaryIndex(const XqPrimaryIndex&) = delete;
  XqPrimaryIndex& operator=(const XqPrimaryIndex&) = delete;

  virtual void BeginUpdates() = 0;
  // Stores the header and makes every change durable.
  virtual void CommitUpdates() = 0;
  virtual const char* GetTypeName() const = 0;
  virtual int32_t GetVersion() const = 0;
  virtual void ReadDerivedHeader(int32_t lVersion, const char* pData, uint32_t ulSize) = 0;
  virtual void StoreDerivedHeader(char* pData, uint32_t ulSize) = 0;
  virtual ~XqPrimaryIndex();
  virtual int32_t CalculateNumberOfRecords() = 0;
  // Deletes the record with the key record's key; returns the number it had.
  // pDeleted, when given, receives the record.
  virtual int32_t Delete(const XqRecord& key, XqRecord* pDeleted) = 0;
  virtual void Delete(int32_t lRecordNumber, XqRecord* pDeleted) = 0;
  virtual void Dump(XqString& sOut) = 0;
  virtual void Dump(XqOutputStreamInterface& out) = 0;
  virtual void GetRecord(int32_t lRecordNumber, XqRecord& out) = 0;
  // The record number, 0 (out unchanged) when no record has the key.
  virtual int32_t GetRecord(const XqRecord& key, XqRecord& out) = 0;
  // Returns the new record's number; the second argument is not used.
  virtual int32_t Insert(const XqRecord& record, int32_t lIgnored) = 0;

  // Block 0: ReadHeader checks the magic, the type name and the version
  // (newer than GetVersion is refused) and hands on the rest.
  void ReadHeader(const char* pBlock, uint32_t ulSize);
  void StoreHeader(char* pBlock, uint32_t ulSize);
};

class XqBTreeIndex : public XqPrimaryIndex {
 public:
  enum ConstructorIndicator { CreateEmpty = 0, RebuildFromLeaves = 1 };

  static constexpr int32_t kVersion = 530;
  static constexpr int32_t kNoNode = -1;
  // Far above any tree a 32-bit file can hold; a header beyond is damaged.
  static constexpr int32_t kMaximumHeight = 40;

  // Opens an existing index. Read-only, the file is mapped for reading and
  // every change is refused; nothing is ever written.
  XqBTreeIndex(XqLeafProvider& leaves, const char* sFileName, bool bReadOnly = false);
  // Makes the index file anew: empty over a new data file, or rebuilt from
  // the leaves the provider holds.
  XqBTreeIndex(ConstructorIndicator eWhichBuild, XqLeafProvider& leaves, const char* sFileName,
               XqProgressInterface& progress);
  // Stores the header (unless read-only) and closes the file.
  ~XqBTreeIndex() override;

  void BeginUpdates() override;
  void CommitUpdates() override;
  // Stores the header without forcing anything to the disk (a file built
  // aside, to be copied from and removed).
  void StoreUpdates();
  const char* GetTypeName() const override { return "B(+)-Tree Primary Index"; }
  int32_t GetVersion() const override { return kVersion; }
  void ReadDerivedHeader(int32_t lVersion, const char* pData, uint32_t ulSize) override;
  void StoreDerivedHeader(char* pData, uint32_t ulSize) override;
  int32_t CalculateNumberOfRecords() override;
  int32_t Delete(const XqRecord& key, XqRecord* pDeleted) override;
  void Delete(int32_t lRecordNumber, XqRecord* pDeleted) override;
  void Dump(XqString& sOut) override;
  void Dump(XqOutputStreamInterface& out) override;
  void GetRecord(int32_t lRecordNumber, XqRecord& out) override;
  int32_t GetRecord(const XqRecord& key, XqRecord& out) override;
  int32_t Insert(const XqRecord& record, int32_t lIgnored) override;
  // Throws all internal nodes away and builds them again from the leaves.
  virtual void Rebuild(XqProgressInterface& progress);
  // Walks the whole tree against its leaves, as opening does: a damaged
  // index is refused with an XqIndexDamagedException naming the file.
  // Within a pass over the leaves (XqLeafPass) each leaf is read once.
  void Check();
  // Hands every leaf of the tree to visit, in key order, without reading a
  // leaf; visit must not change the tree.
  void ForEachLeaf(const std::function<void(uint32_t ulLeaf)>& visit);

  // Grows the tree by one level over the full root; returns the new root.
  int32_t SplitRoot(int32_t lRootNumber);
  // Adds a whole leaf of ulCount records, first its first record, to the nodes.
  void InsertLeafIntoTreeOnly(uint32_t ulLeaf, uint32_t ulCount, const XqRecord& first);
  // The same for a tree built from leaves made in key order: the new leaf
  // follows leaf ulLast, of ulLastCount records, the last one entered, which
  // is not read.
  void AppendLeaf(uint32_t ulLeaf, uint32_t ulCount, const XqRecord& first, uint32_t ulLast, uint32_t ulLastCount);
  // Puts a node at the front of the free list.
  void FreeNode(int32_t lNode);
  void RecursiveDump(XqString& sOut, int32_t lNode, int32_t lLevel, uint32_t ulGlobalOffset);

  int32_t GetHeight() const { return m_lHeight; }
  int32_t GetRoot() const { return m_lRoot; }
  int32_t GetMinimumDegree() const { return m_lMinimumDegree; }
  int32_t GetFirstFreeNode() const { return m_lFirstFree; }
  uint32_t GetKeyLength() const { return static_cast<uint32_t>(m_lKeyLength); }
  // The node blocks in the file, free ones included.
  uint32_t GetNodeCount() const { return m_ulNodes; }
  bool IsReadOnly() const { return m_bReadOnly; }
  // A view of node n (checked against the file).
  XqBTreeNode Node(int32_t lNode);

  // Journaled: the index never writes its file itself (nor its header when
  // closed); every change is made in a run (BeginRun), whose pages its owner
  // journals and writes, and EndRun ends it (alone: throws it away). Reload
  // maps the file again and reads its header, as after a run was written or
  // another object changed the file.
  void SetJournaled(bool bJournaled) { m_bJournaled = bJournaled; }
  bool IsJournaled() const { return m_bJournaled; }
  void BeginRun();
  void EndRun();
  bool IsInRun() const { return m_overlay.IsActive(); }
  PADPageOverlay& GetOverlay() { return m_overlay; }
  void Reload();
  // The run's changed blocks were written to the file: they stay held as
  // the file's own, and the run goes on.
  void SettleRun();
  // A mark inside a run (padoverlay.h): RestoreRunMark puts the nodes and
  // the header's tree back as they were at the mark.
  void MarkRun();
  void RestoreRunMark();
  void DropRunMark() { m_overlay.DropMark(); }
  // Block b as the file holds it (inside the file, outside the run's pages).
  const char* GetFileBlock(uint32_t ulBlock) const {
    return m_pView->GetData() + static_cast<size_t>(ulBlock) * kXqBTreeBlockSize;
  }

 private:
  struct LeafCount {
    uint32_t ulLeaf;
    uint32_t ulCount;
  };
  // InsertLeafIntoTreeOnly, reading the count of the leaf before the new one
  // unless pLast gives it.
  void InsertLeaf(uint32_t ulLeaf, uint32_t ulCount, const XqRecord& first, const LeafCount* pLast);
  // (node, entry index) per level: from that entry on, the local offsets
  // carry the adjustment of the operation under way.
  using Path = std::vector<std::pair<int32_t, uint32_t>>;

  void Open(const char* sFileName, int32_t lFlags);
  void ReadNamedHeader();
  void CheckWritable() const;
  void StoreHeader();
  void StoreHeaderQuietly() noexcept;
  void ResetView();
  // Block b (0: the header), in the run's pages while a run is under way.
  char* Block(uint32_t ulBlock);
  int32_t Allocate();
  uint32_t MaximumKeys() const { return 2 * static_cast<uint32_t>(m_lMinimumDegree) - 1; }
  // Makes child p of the node hold at least t keys before the descent
  // enters it; returns the position to continue with.
  uint32_t FixChild(int32_t lNode, uint32_t p);
  void CollapseRoot();
  void FixFailedInsertion(const XqBTreeKey& key, int iLevels) noexcept;
  int32_t SplitFullChild(int32_t lCurrent, XqBTreeNodeEntry& e, const XqBTreeKey& bkey, uint32_t ulCount);
  // Takes back the -1 of every level on the path.
  void FixFailedDeletion(const Path& path) noexcept;
  // Deletes by key, or without one by the 0-based number ulNumber, in one
  // descent; a failure takes back its -1s. Returns the number by key, 0 else.
  int32_t DeleteDescending(XqBTreeKey* pKey, uint32_t ulNumber, XqRecord* pDeleted);
  void CheckLeafOrder();
  // Walks the whole tree and the free list, as opening does; the tree is
  // then trusted until another object's change is reloaded.
  void CheckTree();
  // What every walk checks of one node by itself: not a released block, its
  // count within the degree, its keys in order and within [pLow, pHigh]
  // (nullptr: unbounded), its first local offset 0.
  void CheckNodeItself(const XqBTreeNode& node, int32_t lNode, const char* pLow, const char* pHigh) const;

  // The keys a node or leaf reached by a descent must lie between (the
  // separators above it; unbounded at the edges of the tree).
  struct Bounds {
    char low[1024];
    char high[1024];
    bool bLow = false;
    bool bHigh = false;
  };
  // The bounds of child p of the node, within the node's own.
  void Narrow(Bounds& bounds, const XqBTreeNode& node, uint32_t p) const;
  // After a Reload, before a descent acts on a node or leaf, the open's
  // checks of it, once per node and leaf until the next Reload: a node not
  // released, its count within the degree, its keys in order and within the
  // bounds, its local offsets ascending from 0; a leaf in use, its keys
  // within the bounds (lNode: the node above it); either holding ulRecords
  // records unless UINT32_MAX (the root, a last child: no offset gives
  // theirs). lLevel: the node's (0: its children are leaves). Nothing is
  // done while the tree is trusted.
  void CheckReached(int32_t lNode, int32_t lLevel, const Bounds& bounds, uint32_t ulRecords);
  void CheckReachedLeaf(uint32_t ulLeaf, int32_t lNode, const Bounds& bounds, uint32_t ulRecords);
  // A search's step into child p of node lNode (at lLevel, 0: its
  // children are leaves), whose bounds are given: the child is checked and
  // the bounds narrowed to its own.
  void EnterChild(int32_t lNode, int32_t lLevel, uint32_t p, Bounds& bounds);
  // Before an edit, a count and a walk over every leaf, once after another
  // object's change (unless the tree is trusted): the nodes walked whole
  // (CheckNodes). A node count lowered with its entries agreeing leaves a
  // leaf no node reaches, which no check of the nodes read finds: the
  // leaves the nodes name must be the leaves in use. Where they are not,
  // the whole tree is walked as the open walks it, which refuses a damaged
  // file (or finds an earlier release's empty leaf that no node reaches).
  void CheckBeforeEdit();
  // The nodes of the tree, each reached once at its height, not released,
  // its count within the degree, its keys in order within the separators
  // above, its first local offset 0 and the others ascending; the leaves
  // they name each named once. Reads no leaf but those of the free list.
  // True when the leaves named are the leaves in use.
  bool CheckNodes();
  // Before an edit acts on the path to a key (or, without one, to the
  // 0-based record number ulNumber), and before a miss is believed: each
  // node and leaf on it checked as a search checks what it reads, and the
  // leaves before and after its leaf in key order; with bSiblings also the
  // children beside the path at every level, which a merge or a borrow
  // reads.
  void CheckPath(const XqBTreeKey* pKey, uint32_t ulNumber, bool bSiblings);
  [[noreturn]] void ThrowDamaged(const char* sFormat, ...) const XQ_PRINTF(2, 3);
  // The damage a check found since the tree was last read, refused again.
  void ThrowIfFoundDamaged() const;
  // The refusal of leaves a rebuild cannot build from: the data file is
  // named, not the index being built (a file aside, at an open).
  [[noreturn]] void ThrowLeavesDamaged(const char* sFormat, ...) const XQ_PRINTF(2, 3);

  XqLeafProvider& m_leaves;
  int32_t m_lHeight = 0;
  int32_t m_lKeyLength = 0;
  int32_t m_lRoot = 0;
  int32_t m_lMinimumDegree = 0;
  int32_t m_lFirstFree = kNoNode;
  std::unique_ptr<XqFileMapping> m_pMapping;
  std::unique_ptr<XqFileView> m_pView;
  uint32_t m_ulNodes = 0;
  bool m_bReadOnly = false;
  bool m_bJournaled = false;
  PADPageOverlay m_overlay{kXqBTreeBlockSize};
  XqString m_sFileName;
  // False after a Reload until the tree is walked whole again: the nodes
  // and leaves read since then (1 in their vectors) were checked.
  bool m_bTrusted = true;
  // The nodes were walked whole since the last Reload (CheckNodes).
  bool m_bNodesWalked = false;
  mutable std::string m_sDamage;  // what a check found wrong since the last Reload
  std::vector<uint8_t> m_nodesChecked;
  std::vector<uint8_t> m_leavesChecked;
  struct Mark {
    int32_t lRoot = 0;
    int32_t lHeight = 0;
    int32_t lFirstFree = kNoNode;
    uint32_t ulNodes = 0;
  } m_mark;
};
