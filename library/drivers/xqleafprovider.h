// The leaves of a primary index. The B+-tree index keeps only internal
// nodes; a leaf provider stores, finds and removes the records in its leaves,
// counts them, walks the leaves, and keeps its settings in a header inside
// the index file's block 0.
//
// Provider header (little-endian), written by Store and checked by Read:
//   the type name and a NUL, an int32 version, then the derived data of the
//   provider class (StoreDerived / ReadDerived).
//
// The index hands the provider one XqLeafEntrySelector per operation on one
// leaf: where its descent ended. The provider changes the bottom node the
// selector names (one entry more after a leaf split, one less after a
// merge, a new separator after borrowing); every other offset on the path
// is the index's.
#pragma once

#include <cstdint>
#include <vector>

#include "xqbtreenode.h"

class XqRecord;
class XqString;

struct XqLeafEntrySelector {
  // The searched key (k bytes); for operations by number a key with no bytes.
  XqBTreeKey* pKey = nullptr;
  // The bottom node the descent ended in; its children are leaves.
  XqBTreeNode* pParent = nullptr;
  // The descent position in pParent: the target leaf is the child on its left.
  XqBTreeNodeEntry* pPosition = nullptr;
  // The number of records of the file before pParent's subtree.
  uint32_t ulOffset = 0;
};

class XqLeafProvider {
 public:
  static constexpr uint32_t kNoLeaf = 0xFFFFFFFFu;

  XqLeafProvider() = default;
  XqLeafProvider(const XqLeafProvider&) = delete;
  XqLeafProvider& operator=(const XqLeafProvider&) = delete;

  // Reads the derived header data of that version from ulSize bytes.
  virtual void ReadDerived(int32_t lVersion, const char* pBytes, uint32_t ulSize) = 0;
  // Writes the derived data into ulSize bytes; returns the bytes written.
  virtual uint32_t StoreDerived(char* pBytes, uint32_t ulSize) const = 0;
  virtual ~XqLeafProvider();
  // Deletes the record with the selector's key; returns its record number.
  // With no record the provider's own record receives it.
  virtual uint32_t DeleteFromLeaf(XqRecord* pRecord, const XqLeafEntrySelector& selector) = 0;
  // Deletes the record at ulPosition of the selector's leaf.
  virtual void DeleteFromLeaf(XqRecord* pRecord, uint32_t ulPosition, const XqLeafEntrySelector& selector) = 0;
  // Appends the key's value as readable text.
  virtual void DumpKey(const char* pKey, XqString& sText) = 0;
  // Writes the record's k comparable key bytes into pKey (room for 1024).
  virtual void ExtractKey(const XqRecord& record, char* pKey) = 0;
  virtual void Flush() = 0;
  virtual uint32_t GetDegree() const = 0;
  virtual uint32_t GetKeyLength() const = 0;
  // A new, cleared record of the provider's layout; the caller owns it.
  virtual XqRecord* GetNewRecord() const = 0;
  virtual uint32_t GetNumberOfRecordsInLeaf(uint32_t ulLeaf) = 0;
  virtual const char* GetTypeName() const = 0;
  virtual int32_t GetVersion() const = 0;
  // The file that holds the leaves, as refusals of their damage name it.
  virtual const char* GetFileName() const = 0;
  // Loads the record with the selector's key; its record number, 0 when absent.
  virtual uint32_t GetRecordFromLeaf(XqRecord& record, const XqLeafEntrySelector& selector) = 0;
  // Loads record ulPosition of leaf ulLeaf.
  virtual void GetRecordFromLeaf(XqRecord& record, uint32_t ulLeaf, uint32_t ulPosition) = 0;
  // Makes the store one empty leaf and enters it left of entry (the root's first).
  virtual void InitializeLeaves(XqBTreeNodeEntry entry) = 0;
  // Inserts the record; returns its record number.
  virtual uint32_t InsertIntoLeaf(const XqRecord& record, const XqLeafEntrySelector& selector) = 0;
  // The leaf walk: bookmarks are leaf numbers, kNoLeaf past the last.
  virtual uint32_t GetFirstLeafBookmark() = 0;
  virtual bool IsValidBookmark(uint32_t ulBookmark) const = 0;
  virtual uint32_t GetNextLeafBookmark(uint32_t ulBookmark) = 0;
  virtual bool IsReady() const = 0;
  // Recovers the settings from the leaves alone (no index header exists).
  virtual void MakeReady() = 0;
  // A pass that counts every leaf begins (true) or ends: a provider that
  // maps its file may read the counts without mapping the leaves.
  virtual void SetLongPass(bool) {}
  // For the check of the index against its leaves. False when ulLeaf is not
  // a leaf in use (the index that names it is wrong); else its record count,
  // and with records the keys of its first and last record (k bytes each).
  // A leaf in use that is damaged itself is refused naming the data file.
  virtual bool ReadLeafBounds(uint32_t ulLeaf, uint32_t& ulCount, char* pFirst, char* pLast) = 0;
  // The first leaf that holds records though the check did not reach it
  // (reached[n]: leaf n was reached; a leaf beyond it was not); kNoLeaf when
  // every such leaf was reached.
  virtual uint32_t FindUnreachedLeafWithRecords(const std::vector<bool>& reached) = 0;
  // Whether the leaves the nodes name (reached[n]: leaf n, ulReached of
  // them) are exactly the leaves in use: each inside the file and none on
  // the free list, and as many as the file holds in use. Reads the free
  // list's leaves only; false where it cannot tell.
  virtual bool LeavesInUseAre(const std::vector<bool>& /*reached*/, uint32_t /*ulReached*/) { return false; }

  // The header frame: the type name, its NUL, the version, the derived data.
  // Store returns the bytes written; both refuse a header longer than ulSize.
  uint32_t Store(char* pBytes, uint32_t ulSize) const;
  void Read(const char* pBytes, uint32_t ulSize);
};

// A pass over every leaf of the provider (SetLongPass), for as long as it
// lives.
class XqLeafPass {
 public:
  explicit XqLeafPass(XqLeafProvider& leaves) : m_leaves(leaves) { m_leaves.SetLongPass(true); }
  ~XqLeafPass() { m_leaves.SetLongPass(false); }
  XqLeafPass(const XqLeafPass&) = delete;
  XqLeafPass& operator=(const XqLeafPass&) = delete;

 private:
  XqLeafProvider& m_leaves;
};
