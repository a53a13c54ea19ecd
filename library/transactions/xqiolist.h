// List files: singly linked lists of serialised objects in one random-access
// file, with a free list through which freed space is reused, shared by
// several processes under 8-byte byte-range locks on the links.
//
// Layout (little-endian): "ListFile", version 540 (2 bytes), 6 zero bytes,
// the free list's head word at 16, list k's head word at 24 + 8k, then
// blocks. A list is addressed by the position P of a pseudo-block whose
// second word is its head word (the free list P = 8, list k P = 16 + 8k), so
// heads and nodes are walked alike. A node is 16 bytes: the position of its
// element's object block, the position of the next node (0 = end). An object
// block holds its capacity (4 bytes, a multiple of 16) and the object's bytes.
// A free block holds its size and the next free block; the free list is in
// ascending order and no two free blocks touch.
//
// A walk locks, hand over hand, the word that links to its current node and
// that node's first word. Words and blocks read from the file are checked
// against its size, and a walk that takes more steps than the file has blocks
// reports a cycle instead of running for ever.
//
// Free blocks are checked before the file hands any of them out, since an
// allocation writes over the block it takes: each must be a multiple of 16
// bytes inside the file, past the header, in ascending order, and clear of
// every other free block and of every block the lists use; the blocks in use
// must not overlap one another either, or freeing one would free part of
// another. The file does not record how many lists it has: a binding told
// the number checks every list of the header; one that is not checks its
// own list and those before it, since what follows its head word may as
// well be a block that a kill left unlinked as the head of another list, and
// no guess about it holds once the file grows (a bare XqIOListBase checks
// list 0, which every list file has). The check reads every list
// once and sorts the blocks: O(n log n) for n blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xqblob.h"
#include "xqexcept.h"
#include "xqiointerface.h"
#include "xqiounbuffered.h"

// Serialised objects packed one after another in one buffer, so that keeping
// one costs no allocation of its own: their bytes, and where each ends.
class XqPackedObjects {
 public:
  size_t size() const { return m_ends.size(); }
  bool empty() const { return m_ends.empty(); }
  size_t GetByteCount() const { return m_sBytes.size(); }
  std::string_view operator[](size_t i) const {
    const size_t uStart = i == 0 ? 0 : m_ends[i - 1];
    return std::string_view(m_sBytes.data() + uStart, m_ends[i] - uStart);
  }
  // The next object is written at the end of the bytes, then closed; a
  // failed write is dropped with Abandon.
  std::string& GetBytes() { return m_sBytes; }
  void Close() { m_ends.push_back(m_sBytes.size()); }
  void Abandon() { m_sBytes.resize(m_ends.empty() ? 0 : m_ends.back()); }
  void clear() {
    m_sBytes.clear();
    m_ends.clear();
  }
  void swap(XqPackedObjects& other) noexcept {
    m_sBytes.swap(other.m_sBytes);
    m_ends.swap(other.m_ends);
  }

 private:
  std::string m_sBytes;
  std::vector<size_t> m_ends;
};

class XqIOListBase {
 public:
  static constexpr uint16_t kVersion = 540;
  static constexpr uint64_t kFreeListBlock = 8;
  static constexpr uint64_t kGranularity = 16;

  // pFile is not owned and must outlive the list.
  explicit XqIOListBase(XqIOInterface* pFile) : m_pFile(pFile) {}

  // Turns the file into a list file with lLists empty lists.
  static void PrepareFile(XqIOInterface& file, int32_t lLists);
  // The pseudo-block position of list k.
  static uint64_t ListBlock(int32_t k) { return 16 + 8 * static_cast<uint64_t>(k); }

  uint64_t Allocate(uint64_t uSize);
  uint64_t AllocateFromEnd(uint64_t uSize);
  void Free(uint64_t uPosition, uint64_t uSize);
  uint64_t AppendSerializedObject(const void* pBytes, uint32_t ulLength);
  uint64_t RewriteSerializedObject(uint64_t uPosition, const void* pBytes, uint32_t ulLength);
  // The same, for an object whose capacity the caller has read already.
  uint64_t RewriteSerializedObject(uint64_t uPosition, uint32_t ulOld, const void* pBytes, uint32_t ulLength);
  // The same for an object whose position the word at uLink holds: an
  // object that grows is written in full and linked before its old block is
  // freed, so that a kill at any point leaves the word on a whole object
  // (and at worst leaks a block) rather than on free space. Returns where
  // the object now lies.
  uint64_t RewriteLinkedObject(uint64_t uLink, uint64_t uPosition, uint32_t ulOld, const void* pBytes,
                               uint32_t ulLength);
  // A node and its element's object block in one allocation and one write:
  // the node's first word holds the object's position, its second word 0.
  // Returns the node's position; it is not linked yet.
  uint64_t AppendNodeWithObject(const void* pBytes, uint32_t ulLength);
  // Nodes and their object blocks for the serialised objects, in one
  // allocation and one write, chained in order; none is linked yet. Returns
  // the first node's position and sets uLast to the last one's.
  uint64_t AppendChain(const XqPackedObjects& objects, uint64_t& uLast);
  uint64_t WriteObject(uint64_t uPosition, uint32_t ulCapacity, const void* pBytes, uint32_t ulLength);
  // The capacity of an object block, checked against the file.
  uint32_t ReadObjectCapacity(uint64_t uPosition) const;
  // The position of the object of the node at uNode, and the word that holds
  // it (in the node, or in its value block for a list of lists); the node
  // and a value block that follows it are read at once.
  uint64_t ReadObjectLink(uint64_t uNode, bool bOfLists, uint64_t& uWord) const;
  // The object's bytes after its capacity (position 0), and its capacity;
  // a small object is read with its capacity at once.
  void ReadObject(uint64_t uObject, XqBlob& bytes, uint32_t& ulCapacity) const;
  static uint32_t CapacityFor(uint32_t ulLength) { return ((ulLength + 3) / 16 + 1) * 16; }

  // Refuses a file whose free blocks are damaged (see above). A binding at a
  // list of the header runs it when it is made; a bare XqIOListBase before its
  // first allocation or free.
  void CheckFreeBlocks();

  XqIOInterface* GetFile() const { return m_pFile; }
  uint64_t ReadWord(uint64_t uPosition) const;
  void WriteWord(uint64_t uPosition, uint64_t uValue);
  // A position that must hold a whole block of uSize bytes inside the file.
  void CheckBlock(uint64_t uPosition, uint64_t uSize) const;
  // Whether the file reaches uEnd bytes (looked at anew only when the size
  // last seen falls short).
  bool Reaches(uint64_t uEnd) const;

  // One held 8-byte lock.
  class accessor_lock {
   public:
    explicit accessor_lock(XqIOInterface* pFile) : m_proxy(pFile, 0) {}
    accessor_lock(const accessor_lock&) = delete;
    accessor_lock& operator=(const accessor_lock&) = delete;
    ~accessor_lock();
    // Locks 8 bytes at the node's position + uOffset; a node at 0 (the end)
    // locks nothing; the same range and type already held is kept.
    void Acquire(int32_t lType, uint64_t uOffset, const XqIOProxy& node);
    void Release();
    // Takes over another lock's range, leaving it empty.
    void TakeOver(accessor_lock& other) noexcept;
    uint64_t GetPosition() const { return m_proxy.Tell64(); }

   private:
    int32_t m_lType = 0;
    XqIOProxy m_proxy;
  };

  class accessor_base {
   protected:
    explicit accessor_base(XqIOListBase& list) : m_pList(&list) {}
    // Links node N after the word under the link lock.
    void GraftAfter(accessor_lock& link, uint64_t uNode);
    // Copies the current node's two words to uNew.
    void MoveTo(XqIOProxy& current, uint64_t uNew);
    XqIOListBase* m_pList;
  };

  class void_iterator : public accessor_base {
   public:
    // Starts at the beginning of the list whose pseudo-block is uBlock.
    void_iterator(XqIOListBase& list, uint64_t uBlock, int32_t lLockType = XqIOInterface::kLockWrite);
    void_iterator(const void_iterator&) = delete;
    void_iterator& operator=(const void_iterator&) = delete;
    virtual ~void_iterator();

    bool AtEnd() const { return m_position.Tell64() == 0; }
    // The position of the word that links to the current node (at end: the
    // last node's second word, or the list's head word).
    uint64_t GetLinkPosition() const { return m_link.GetPosition(); }
    XqIOListBase& GetList() const { return *m_pList; }
    uint64_t GetPosition() const { return m_position.Tell64(); }
    void_iterator& operator++();
    // Links the 16-byte node at uNode (its first word written) in before the
    // current node; the iterator stays on the current node.
    void Insert(uint64_t uNode);
    // Links a chain of nodes (each node's second word the next one's
    // position) from uFirst to uLast in before the current node: one word
    // written links the whole chain.
    void InsertChain(uint64_t uFirst, uint64_t uLast);
    // Unlinks the current node and moves on; its space is not freed.
    void Drop();
    // Ends the walk: releases both locks.
    void Release();

   protected:
    friend class XqIOListBase;
    void Step(uint64_t uNext);
    XqIOProxy m_position;
    accessor_lock m_link;
    accessor_lock m_node;
    int32_t m_lLockType;
    uint64_t m_ullSteps = 0;
  };

  // Moves the iterator's node header to uNew and relinks it.
  void Relocate(void_iterator& it, uint64_t uNew);

  // Reads a list from one of its nodes on, a block of the file at a time,
  // without locks: for a caller whose walk holds the list's first node (so
  // no other walk passes it) while nothing else may change the list, as a
  // transaction's actions while it commits. Memory stays at one block. The
  // same checks as a walk's: blocks inside the file, no cycle.
  class read_ahead {
   public:
    read_ahead(XqIOListBase& list, uint64_t uNode);
    bool AtEnd() const { return m_uNode == 0; }
    uint64_t GetPosition() const { return m_uNode; }
    // The current node's object: its bytes, position and capacity.
    void Load(XqBlob& bytes, uint64_t& uObject, uint32_t& ulCapacity);
    void Next();
    // After the caller wrote to the file, its bytes are read anew.
    void Forget() { m_block.clear(); }

   private:
    // The bytes at uPosition inside the block, which is read anew from there
    // when it does not hold them; null for a count of a block or more.
    const char* Reach(uint64_t uPosition, uint32_t ulCount);
    void Read(uint64_t uPosition, void* p, uint32_t ulCount);
    void Step(uint64_t uNext);
    XqIOListBase* m_pList;
    uint64_t m_uNode = 0;
    uint64_t m_ullSteps = 0;
    uint64_t m_uStart = 0;
    std::vector<char> m_block;
  };

 protected:
  class FreeListHold;
  // Records the list a binding is made at, and checks the free blocks when
  // the binding is at a list of the header. A binding at an inner list (one
  // made from a walk of its outer list, as for each action of a transaction)
  // relies on the outer binding's check rather than walk the file again.
  void Bind(uint64_t uBlock, bool bOfLists);
  // Takes uSize bytes from the front of a free block that starts at uAt;
  // false when no free block starts there or it is smaller.
  bool TakeFreeAt(uint64_t uAt, uint64_t uSize);
  // Hands out uSize bytes from the front of the free block under the
  // iterator, which holds at least that many; returns their position.
  uint64_t TakeFront(void_iterator& it, uint64_t uSize);

  XqIOInterface* m_pFile;
  int32_t m_lLists = 0;   // the file's number of lists when the binding knows it; 0 when not
  uint64_t m_uBound = 0;  // the bound list's pseudo-block; 0 for none
  bool m_bBoundOfLists = false;
  bool m_bFreeChecked = false;
  // The file's size as last seen: a list file never shrinks, so a position
  // below it needs no new look at the file.
  mutable uint64_t m_ullKnownSize = 0;
};

// Binds to one list of a list file, checking its header.
template <class TYPE>
class XqIOList;
template <class TYPE, class SUBLIST>
class XqIOListOfLists;

template <>
class XqIOList<void> : public XqIOListBase {
 public:
  // lLists: how many lists the file has, when the caller knows (0: not known).
  XqIOList(XqIOInterface* pFile, uint64_t uBlock, int32_t lLists = 0);
  uint64_t GetBlock() const { return m_uBlock; }

 protected:
  uint64_t m_uBlock;
};

template <>
class XqIOListOfLists<void, void> : public XqIOListBase {
 public:
  XqIOListOfLists(XqIOInterface* pFile, uint64_t uBlock, int32_t lLists = 0);
  uint64_t GetBlock() const { return m_uBlock; }

 protected:
  uint64_t m_uBlock;
};

// A walk that loads the element under it on demand and writes a changed one
// back before it moves on or ends. TYPE has Read(in) and Write(out) and is
// copied from the list's prototype. In a list of lists a node points to a
// value block (object position, inner list head) rather than to the object.
template <class TYPE>
class XqIOTypedIterator : public XqIOListBase::void_iterator {
 public:
  XqIOTypedIterator(XqIOListBase& list, uint64_t uBlock, const TYPE& prototype, bool bOfLists)
      : void_iterator(list, uBlock), m_value(prototype), m_bOfLists(bOfLists) {}
  ~XqIOTypedIterator() override {
    try {
      WriteBack();
    } catch (XqException&) {
    }
  }
  TYPE& operator*() {
    Load();
    return m_value;
  }
  // Marks the value as changed (the next move or the end writes it back).
  TYPE& Modify() {
    Load();
    m_bChanged = true;
    return m_value;
  }
  XqIOTypedIterator& operator++() {
    WriteBack();
    void_iterator::operator++();
    m_bLoaded = false;
    return *this;
  }
  // Writes a changed value back and releases the locks.
  void End() {
    WriteBack();
    Release();
  }
  // The value block of the current node (a list of lists only).
  uint64_t GetValueBlock() const {
    // A loaded value was found through its value block.
    if (m_bLoaded && m_bOfLists) return m_uWord;
    const uint64_t u = m_pList->ReadWord(GetPosition());
    m_pList->CheckBlock(u, 16);
    return u;
  }

 private:
  void Load() {
    if (m_bLoaded) return;
    if (AtEnd()) XqGenerateException("Cannot read the end() iterator", "XqIOList<TYPE>::iterator");
    uint64_t uWord = 0;
    const uint64_t uObject = m_pList->ReadObjectLink(GetPosition(), m_bOfLists, uWord);
    uint32_t ulCapacity = 0;
    XqBlob bytes;
    m_pList->ReadObject(uObject, bytes, ulCapacity);
    TYPE value(m_value);
    value.Read(bytes);
    m_value = value;
    // Kept for the write back: the node's lock keeps them as they are.
    m_uWord = uWord;
    m_uObject = uObject;
    m_ulCapacity = ulCapacity;
    m_bLoaded = true;
  }
  void WriteBack() {
    if (!m_bChanged || AtEnd()) return;
    XqBlob bytes;
    m_value.Write(bytes);
    // A change is made through Modify, which loads the value first.
    m_uObject = m_pList->RewriteLinkedObject(m_uWord, m_uObject, m_ulCapacity, bytes.GetData(), bytes.GetSize());
    m_ulCapacity = XqIOListBase::CapacityFor(bytes.GetSize());
    m_bChanged = false;
  }

  TYPE m_value;
  uint64_t m_uWord = 0;
  uint64_t m_uObject = 0;
  uint32_t m_ulCapacity = 0;
  bool m_bLoaded = false;
  bool m_bChanged = false;
  bool m_bOfLists;
};

template <class TYPE>
class XqIOList : public XqIOList<void> {
 public:
  using iterator = XqIOTypedIterator<TYPE>;
  XqIOList(XqIOInterface* pFile, uint64_t uBlock, const TYPE& prototype, int32_t lLists = 0)
      : XqIOList<void>(pFile, uBlock, lLists), m_prototype(prototype) {}
  std::unique_ptr<iterator> begin() { return std::make_unique<iterator>(*this, m_uBlock, m_prototype, false); }
  // A walk that starts after the node at uNode (a node of this list), which
  // stands for the list's head: appending needs no walk from the start.
  std::unique_ptr<iterator> after(uint64_t uNode) {
    return std::make_unique<iterator>(*this, uNode, m_prototype, false);
  }
  // Stores the value in a new node before the iterator (at the end: appends).
  void insert(iterator& it, const TYPE& value) {
    XqBlob bytes;
    value.Write(bytes);
    it.Insert(AppendNodeWithObject(bytes.GetData(), bytes.GetSize()));
  }
  // Stores already serialised values in new nodes before the iterator, in
  // order, linked by one write.
  void insert(iterator& it, const XqPackedObjects& serialized) {
    if (serialized.empty()) return;
    uint64_t uLast = 0;
    const uint64_t uFirst = AppendChain(serialized, uLast);
    it.InsertChain(uFirst, uLast);
  }
  const TYPE& GetPrototype() const { return m_prototype; }

 private:
  TYPE m_prototype;
};

template <class TYPE, class SUBLIST>
class XqIOListOfLists : public XqIOListOfLists<void, void> {
 public:
  using iterator = XqIOTypedIterator<TYPE>;
  XqIOListOfLists(XqIOInterface* pFile, uint64_t uBlock, const TYPE& prototype, int32_t lLists = 0)
      : XqIOListOfLists<void, void>(pFile, uBlock, lLists), m_prototype(prototype) {}
  std::unique_ptr<iterator> begin() { return std::make_unique<iterator>(*this, m_uBlock, m_prototype, true); }
  // A new element with an empty inner list, before the iterator.
  void insert(iterator& it, const TYPE& value) try {
    XqBlob bytes;
    value.Write(bytes);
    const uint64_t uNode = Allocate(16);
    const uint64_t uValue = Allocate(16);
    WriteWord(uNode, uValue);
    const uint64_t uObject = AppendSerializedObject(bytes.GetData(), bytes.GetSize());
    WriteWord(uValue, uObject);
    WriteWord(uValue + 8, 0);
    it.Insert(uNode);
  }
  XQ_CATCH("insert()", "XqIOListOfLists<TYPE,SUBLIST>")
  const TYPE& GetPrototype() const { return m_prototype; }
  void SetPrototype(const TYPE& prototype) { m_prototype = prototype; }

 private:
  TYPE m_prototype;
};
