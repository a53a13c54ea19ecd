// Internal nodes of the clustered file's B+-tree: views over 4096-byte blocks
// of the mapped index file. Nothing here owns or copies a block.
//
// Node block (little-endian u32; k = key length, stride k + 8):
//   0   c, the number of keys            4   parent (written on splits, never read)
//   8   local offset of child 0 (0)      12  number of child 0
//   16  entries 1..c: k key bytes, the local offset of child i, child i
// Key i separates child i - 1 (keys below it) from child i (keys equal or
// above). The local offset of a child is the number of records of the node's
// subtree left of that child, so record numbers can be found without
// visiting leaves. A node holds at most 2t - 1 keys, t = 4080 / (2 (k + 8)).
//
// An entry is a position: the address of a key. The pair just before it
// (position - 8: local offset, position - 4: child) is the child on the
// key's left; the first entry's left pair is the header pair. The searches
// return the entry whose left child is the one to descend into.
//
// Keys compare as unsigned bytes (memcmp) over k bytes.
//
// The views check what would let them reach outside their block: a count
// read from a block that cannot fit it, an entry added to a full node, a
// rotation from a node with no key. The index keeps every other bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xqbytes.h"

class XqRecordKey;

constexpr uint32_t kXqBTreeBlockSize = 4096;
constexpr uint32_t kXqBTreeNodeHeader = 16;
// The longest key the index takes: t must be at least 2 for splits.
constexpr uint32_t kXqBTreeMaxKeyLength = 1012;

// A key: its first byte and its length.
struct XqBTreeKey {
  XqBTreeKey() = default;
  XqBTreeKey(const char* pBytes, uint32_t ulLength) : pKey(pBytes), ulKeyLength(ulLength) {}

  // memcmp order over the shorter length, then the shorter first.
  int Compare(const XqBTreeKey& other) const {
    const uint32_t n = ulKeyLength < other.ulKeyLength ? ulKeyLength : other.ulKeyLength;
    const int i = n ? std::memcmp(pKey, other.pKey, n) : 0;
    if (i != 0) return i;
    return ulKeyLength < other.ulKeyLength ? -1 : (ulKeyLength > other.ulKeyLength ? 1 : 0);
  }

  const char* pKey = nullptr;
  uint32_t ulKeyLength = 0;
};

// A random-access position over the entries of one node; its value is the
// entry's key.
class XqBTreeNodeEntry {
 public:
  XqBTreeNodeEntry() = default;
  // The entry whose left pair lies at pPair (the header pair gives entry 1).
  XqBTreeNodeEntry(char* pPair, uint32_t ulKeyLength) : m_pPosition(pPair + 8), m_ulKeyLength(ulKeyLength) {}

  char* GetPosition() const { return m_pPosition; }
  uint32_t GetKeyLength() const { return m_ulKeyLength; }
  uint32_t GetStride() const { return m_ulKeyLength + 8; }

  XqBTreeKey operator*() const { return XqBTreeKey(m_pPosition, m_ulKeyLength); }
  char* GetKey() const { return m_pPosition; }

  // The entry's own child (right of its key) and its local offset.
  uint32_t GetLocalOffset() const { return xqbytes::GetU32(m_pPosition + m_ulKeyLength); }
  void SetLocalOffset(uint32_t ul) const { xqbytes::PutU32(m_pPosition + m_ulKeyLength, ul); }
  uint32_t GetChild() const { return xqbytes::GetU32(m_pPosition + m_ulKeyLength + 4); }
  void SetChild(uint32_t ul) const { xqbytes::PutU32(m_pPosition + m_ulKeyLength + 4, ul); }
  // The child on the key's left and its local offset.
  uint32_t GetLeftLocalOffset() const { return xqbytes::GetU32(m_pPosition - 8); }
  void SetLeftLocalOffset(uint32_t ul) const { xqbytes::PutU32(m_pPosition - 8, ul); }
  uint32_t GetLeftChild() const { return xqbytes::GetU32(m_pPosition - 4); }
  void SetLeftChild(uint32_t ul) const { xqbytes::PutU32(m_pPosition - 4, ul); }

  XqBTreeNodeEntry operator+(ptrdiff_t n) const { return Moved(n); }
  XqBTreeNodeEntry operator-(ptrdiff_t n) const { return Moved(-n); }
  // The number of entries between two positions of one node.
  ptrdiff_t operator-(const XqBTreeNodeEntry& other) const {
    return (m_pPosition - other.m_pPosition) / static_cast<ptrdiff_t>(GetStride());
  }
  XqBTreeNodeEntry& operator++() {
    m_pPosition += GetStride();
    return *this;
  }
  XqBTreeNodeEntry& operator--() {
    m_pPosition -= GetStride();
    return *this;
  }
  bool operator==(const XqBTreeNodeEntry& other) const { return m_pPosition == other.m_pPosition; }
  bool operator!=(const XqBTreeNodeEntry& other) const { return m_pPosition != other.m_pPosition; }
  bool operator<(const XqBTreeNodeEntry& other) const { return m_pPosition < other.m_pPosition; }

 private:
  XqBTreeNodeEntry Moved(ptrdiff_t n) const {
    XqBTreeNodeEntry e(*this);
    e.m_pPosition += n * static_cast<ptrdiff_t>(GetStride());
    return e;
  }

  char* m_pPosition = nullptr;
  uint32_t m_ulKeyLength = 0;
};

class XqBTreeNode {
 public:
  // A view over the block at pBlock. A count that cannot fit the block is
  // refused ("damaged node").
  XqBTreeNode(char* pBlock, uint32_t ulKeyLength);

  // t, and the most keys a node holds (2t - 1); t is 0 for a key too long
  // for two entries.
  static uint32_t GetMinimumDegree(uint32_t ulKeyLength) { return (kXqBTreeBlockSize - kXqBTreeNodeHeader) / (2 * (ulKeyLength + 8)); }
  static uint32_t GetMaximumKeys(uint32_t ulKeyLength) {
    const uint32_t t = GetMinimumDegree(ulKeyLength);
    return t == 0 ? 0 : 2 * t - 1;
  }
  // The entries a block has room for (at least the most keys).
  static uint32_t GetCapacity(uint32_t ulKeyLength) { return (kXqBTreeBlockSize - kXqBTreeNodeHeader) / (ulKeyLength + 8); }

  char* GetBlock() const { return m_pBlock; }
  uint32_t GetKeyLength() const { return m_ulKeyLength; }
  uint32_t GetCount() const { return xqbytes::GetU32(m_pBlock); }
  void SetCount(uint32_t ul) { xqbytes::PutU32(m_pBlock, ul); }
  uint32_t GetParent() const { return xqbytes::GetU32(m_pBlock + 4); }
  void SetParent(uint32_t ul) { xqbytes::PutU32(m_pBlock + 4, ul); }
  XqBTreeNodeEntry Begin() const { return XqBTreeNodeEntry(m_pBlock + 8, m_ulKeyLength); }
  XqBTreeNodeEntry End() const { return Begin() + static_cast<ptrdiff_t>(GetCount()); }
  // The entry at 0-based position p (Begin() + p); p = the count is End().
  XqBTreeNodeEntry At(uint32_t p) const { return Begin() + static_cast<ptrdiff_t>(p); }

  // The key searches: the first entry whose key is above the key, adjusting
  // the local offsets of that entry and every later one.
  XqBTreeNodeEntry DecrementSearch(const XqBTreeKey& key);
  XqBTreeNodeEntry IncrementSearch(const XqBTreeKey& key);
  XqBTreeNodeEntry IncreaseSearch(const XqBTreeKey& key, uint32_t ulAmount);
  // The key search without adjustment.
  XqBTreeNodeEntry KeySearch(const XqBTreeKey& key) const;
  // The offset searches: the first entry whose local offset is above n.
  XqBTreeNodeEntry SequenceNumberSearch(uint32_t n) const;
  XqBTreeNodeEntry SequenceNumberDecrementSearch(uint32_t n);
  XqBTreeNodeEntry SequenceNumberIncrementSearch(uint32_t n);

  // Opens a slot at position and writes the key object's comparable key
  // there (its length must be k); the slot's pair keeps the bytes there.
  void InsertEntry(XqBTreeNodeEntry position, const XqRecordKey& key);
  // The same with k key bytes.
  void InsertEntry(XqBTreeNodeEntry position, const char* pKey);
  // Removes the entry at position (its key and the child right of it); later
  // entries move down, the freed slot is zeroed.
  void RemoveEntry(XqBTreeNodeEntry position);

  // Local offsets of the entries first .. last - 1.
  void DecreaseSequenceNumbers(XqBTreeNodeEntry first, XqBTreeNodeEntry last, uint32_t ulAmount);
  void IncreaseSequenceNumbers(XqBTreeNodeEntry first, XqBTreeNodeEntry last, uint32_t ulAmount);

  // Called on the left node of a pair. Split: this node's upper half moves
  // to sibling, its middle key up into parent at position (the caller writes
  // the sibling's number as the new entry's child).
  void Split(XqBTreeNodeEntry position, XqBTreeNode& parent, XqBTreeNode& sibling);
  // This node takes separator's key and all of right; separator leaves parent.
  void Merge(XqBTreeNodeEntry separator, XqBTreeNode& parent, XqBTreeNode& right);
  // This node takes one key from right through separator.
  void RotateLeft(XqBTreeNodeEntry separator, XqBTreeNode& right);
  // This node gives its last key to right through separator.
  void RotateRight(XqBTreeNodeEntry separator, XqBTreeNode& right);

 private:
  void CheckRoom(uint32_t ulAdded, const char* sOperation) const;
  XqBTreeNodeEntry Adjust(XqBTreeNodeEntry from, int64_t llDelta);

  char* m_pBlock;
  uint32_t m_ulKeyLength;
};
