// PADClusteredProvider: the leaves of a clustered file, fixed-size leaves of
// its memory-mapped data file (".xqf"; leaf format in padleaf.h).
//
// The data file is always a whole number of leaves. "FREE" leaves form the
// free list, chained in ascending leaf number from the first free leaf; the
// last leaf of the file is always in use, so releasing it cuts the file back
// to the last leaf in use. Leaf 0 always exists, is in use and holds the
// lowest keys: a split moves a leaf's upper half to a new leaf, and a merge
// empties and frees the right leaf of a pair.
//
// Every leaf but the only one holds between d and 2d records, d = (L - 8) /
// (2 R): the provider splits a full leaf before inserting into it and borrows
// from or merges with a neighbour before deleting from a leaf of d records,
// entering the change in the bottom node of the selector.
//
// Derived header data (little-endian), after the frame of XqLeafProvider:
//   0 d   4 k (key length)   8 L (leaf length)   12 first free leaf
//   16 n (key fields)   20 n u16 key field numbers
// Version 540 is current; 530 marks a data file in the older record layout
// (records padded, see padrecord.h) and is written back as 530.
//
// Everything read from the files is checked before it addresses memory: the
// header's numbers against the data file and the record layout, every leaf
// number against the file, every leaf's tag and record count, every free
// link (ascending, inside the file, to a "FREE" leaf). A damaged file is
// refused with an XqException that names it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "padoverlay.h"
#include "padrecord.h"
#include "xqfilemapping.h"
#include "xqleafprovider.h"
#include "xqrecordkey.h"
#include "xqstring.h"
#include "xqvector.h"

class PADLeaf;

class PADClusteredProvider : public XqLeafProvider {
 public:
  static constexpr int32_t kVersion = 540;
  static constexpr int32_t kOldVersion = 530;
  static constexpr uint32_t kDefaultLeafLength = 8192;
  static constexpr uint32_t kMinimumLeafLength = 2048;
  static constexpr uint32_t kMaximumLeafLength = 1u << 30;
  // The key comparison buffers.
  static constexpr uint32_t kKeyBuffer = 1024;

  // With the create flag (8) the data file is made anew, ulLeafLength zero
  // bytes (a power of two, at least 2048; the flags must include write);
  // otherwise the existing file is opened and the settings come from Read
  // (an index header) or MakeReady (none). The record is the template of the
  // layout; the provider keeps a clone. Keys longer than an index key may be
  // and records too long for two per leaf are refused at creation.
  PADClusteredProvider(const char* sDataFile, int32_t lOpenFlags, const XqVector<uint16_t>& keyFields,
                       const PADRecord& record, uint32_t ulLeafLength);
  ~PADClusteredProvider() override;

  // XqLeafProvider.
  void ReadDerived(int32_t lVersion, const char* pBytes, uint32_t ulSize) override;
  uint32_t StoreDerived(char* pBytes, uint32_t ulSize) const override;
  uint32_t DeleteFromLeaf(XqRecord* pRecord, const XqLeafEntrySelector& selector) override;
  void DeleteFromLeaf(XqRecord* pRecord, uint32_t ulPosition, const XqLeafEntrySelector& selector) override;
  void DumpKey(const char* pKey, XqString& sText) override;
  void ExtractKey(const XqRecord& record, char* pKey) override;
  void Flush() override;
  uint32_t GetDegree() const override { return m_ulDegree; }
  uint32_t GetKeyLength() const override { return m_ulKeyLength; }
  XqRecord* GetNewRecord() const override;
  uint32_t GetNumberOfRecordsInLeaf(uint32_t ulLeaf) override;
  const char* GetTypeName() const override { return "PAD Clustered Leaf Provider"; }
  int32_t GetVersion() const override { return m_lVersion; }
  uint32_t GetRecordFromLeaf(XqRecord& record, const XqLeafEntrySelector& selector) override;
  void GetRecordFromLeaf(XqRecord& record, uint32_t ulLeaf, uint32_t ulPosition) override;
  void InitializeLeaves(XqBTreeNodeEntry entry) override;
  uint32_t InsertIntoLeaf(const XqRecord& record, const XqLeafEntrySelector& selector) override;
  uint32_t GetFirstLeafBookmark() override { return GetNextLeafOfType("LEAF", 0); }
  bool IsValidBookmark(uint32_t ulBookmark) const override { return ulBookmark != kNoLeaf; }
  uint32_t GetNextLeafBookmark(uint32_t ulBookmark) override;
  bool IsReady() const override { return m_bReady; }
  void MakeReady() override;
  bool ReadLeafBounds(uint32_t ulLeaf, uint32_t& ulCount, char* pFirst, char* pLast) override;
  uint32_t FindUnreachedLeafWithRecords(const std::vector<bool>& reached) override;
  bool LeavesInUseAre(const std::vector<bool>& reached, uint32_t ulReached) override;

  // True when the record's key compares below the k key bytes.
  bool IsRecordKeyLess(const XqRecord& record, const char* pKey);
  // The lowest leaf from ulStart on with that tag; kNoLeaf when none.
  uint32_t GetNextLeafOfType(const char* sTag, uint32_t ulStart);
  // The leaf length that the data file's tags fit, the smallest first; 8192
  // for an empty file.
  uint32_t GuessLeafLength();
  bool CheckGuessedSize(uint32_t ulSize);

  // A pass over the leaves in key order, as a pack makes its new file, in
  // leaves that are each read or written once through the descriptor (a
  // first touch of a mapped page costs far more than reading it):
  // ReadLeafImages hands the records of leaf ulLeaf (checked as any read
  // checks it) to use as images one after another; AppendLeaf makes the
  // next leaf of a new file of one empty leaf, leaf 0 first, holding
  // ulCount images (at most 2d) that follow the last leaf's in key order,
  // and answers its number. The leaves appended are gathered and written in
  // blocks; FinishAppending writes the rest and maps the file again.
  void ReadLeafImages(uint32_t ulLeaf, const std::function<void(const char* pImages, uint32_t ulCount)>& use);
  uint32_t AppendLeaf(const char* pImages, uint32_t ulCount);
  void FinishAppending();

  // Space management: a free leaf or one appended to the file, tagged
  // "LEAF" with no records; and the release of an emptied "FREE" leaf.
  uint32_t TakeLeaf();
  void ReleaseLeaf(uint32_t ulLeaf);
  void InsertIntoFreeList(uint32_t ulLeaf, PADLeaf& leaf);
  void ConsolidateFile();
  void TrimFreeList();

  // A run of edits: from BeginRun every changed leaf is held in memory
  // (GetOverlay) and the file is not written, until the owner has written
  // the pages and calls EndRun; EndRun alone throws the changes away (the
  // owner then reads the settings again from the index header).
  void BeginRun();
  void EndRun();
  bool IsInRun() const { return m_overlay.IsActive(); }
  PADPageOverlay& GetOverlay() { return m_overlay; }
  // The run's changed leaves were written to the file: they stay held as
  // the file's own, and the run goes on.
  void SettleRun();
  // A mark inside a run (padoverlay.h): RestoreRunMark puts the leaves and
  // the space bookkeeping back as they were at the mark.
  void MarkRun();
  void RestoreRunMark();
  void DropRunMark() { m_overlay.DropMark(); }
  // True when the leaf's bytes in the file are these.
  bool IsAsInFile(uint64_t ulLeaf, const char* pBytes);
  // Maps the data file again at its present length (after it was written or
  // changed by another object).
  void Remap();
  // During a pass over every leaf (the check of the tree at open, a pack's
  // copy) the leaves it counts or reads are read through the descriptor,
  // not the mapping: a first touch of a mapped page costs far more than the
  // read, and the pass leaves none of the file resident. Once the pass goes
  // on in file order, the following leaves are read with the leaf, 1 MiB
  // at a time.
  void SetLongPass(bool bLong) override;

  uint32_t GetLeafLength() const { return m_ulLeafLength; }
  uint32_t GetNumberOfLeaves() const { return m_ulLeaves; }
  uint32_t GetFirstFreeLeaf() const { return m_ulFirstFree; }
  uint32_t GetRecordLength() const { return m_pRecord->GetBufferLength(); }
  const XqVector<uint16_t>& GetKeyFields() const { return m_keyFields; }
  // The provider's own record, which receives records when a caller passes none.
  PADRecord& GetWorkingRecord() { return *m_pRecord; }
  XqFileMapping& GetMapping() { return *m_pMapping; }
  const char* GetFileName() const override { return m_sFileName.GetCString(); }

 private:
  // A view of leaf ulLeaf after checking the number against the
  // file; with bInUse the tag must be "LEAF" and the count at most 2d.
  std::unique_ptr<PADLeaf> Leaf(uint32_t ulLeaf, bool bReadOnly, bool bInUse = true);
  // How many of a held leaf's first bytes an edit keeps aside to put it
  // back: a leaf in use is zero bytes behind its records.
  uint32_t KeptBytes(uint32_t ulLeaf) const;
  // The leaf as the file holds it.
  std::unique_ptr<PADLeaf> FileLeaf(uint32_t ulLeaf, bool bReadOnly);
  void CheckLeafNumber(uint32_t ulLeaf) const;
  void CheckInUse(const PADLeaf& leaf) const;
  // The next link of a free leaf, checked: none, or above it and inside the file.
  uint32_t FreeLink(const PADLeaf& leaf) const;
  void CheckFree(const PADLeaf& leaf) const;
  // The record as a PAD record of this layout.
  PADRecord& AsLeafRecord(XqRecord& record) const;
  const PADRecord& AsLeafRecord(const XqRecord& record) const;
  void CheckSelector(const XqLeafEntrySelector& selector, bool bNeedsKey) const;
  bool KeyEquals(const XqRecord& record, const char* pKey);
  [[noreturn]] void ThrowKeyError(const char* pKey, const char* sTail);
  [[noreturn]] void ThrowDamaged(const char* sFormat, ...) const XQ_PRINTF(2, 3);
  void Widen();
  void SetFileLength(uint64_t ullLength);
  XqFileView* WholeFile(uint32_t ulLeaf);
  uint32_t CalculateDegree() const;
  void WriteAppended();
  // A long pass's bytes of leaf ulLeaf: at least its first ulBytes (at
  // most the leaf's length), the whole leaf when it was read with others.
  const char* PassLeaf(uint32_t ulLeaf, uint32_t ulBytes);
  // Whether the long pass holds all of leaf ulLeaf.
  bool PassHoldsWhole(uint32_t ulLeaf) const {
    return m_ulPassFirst != kNoLeaf && ulLeaf >= m_ulPassFirst && ulLeaf - m_ulPassFirst < m_ulPassCount;
  }
  // The key of a record image of this layout (k bytes into pKey).
  void KeyOfImage(const char* pImage, char* pKey);

  XqBTreeNodeEntry SplitFullLeaf(const XqLeafEntrySelector& selector);
  XqBTreeNodeEntry DeleteFromLeafAndRebalance(const XqLeafEntrySelector& selector, uint32_t& ulShift);
  // Moves the right leaf's records behind the left leaf's, releases the
  // right leaf and removes the separator between them from the bottom node.
  void MergeLeaves(std::unique_ptr<PADLeaf> pLeft, std::unique_ptr<PADLeaf> pRight, XqBTreeNode& parent,
                   const XqBTreeNodeEntry& separator);

  int32_t m_lVersion = kVersion;
  std::unique_ptr<XqFileMapping> m_pMapping;
  // One view of the whole data file that every leaf is opened in (mapped
  // anew only when the file's length changes).
  std::unique_ptr<XqFileView> m_pWhole;
  uint32_t m_ulDegree = 0;
  uint32_t m_ulKeyLength = 0;
  uint32_t m_ulLeaves = 0;
  uint32_t m_ulLeafLength = 0;
  uint32_t m_ulFirstFree = kNoLeaf;
  uint32_t m_ulMarkLeaves = 0;
  uint32_t m_ulMarkFirstFree = kNoLeaf;
  std::unique_ptr<XqRecordKey> m_pKey;
  std::unique_ptr<PADRecord> m_pRecord;
  XqVector<uint16_t> m_keyFields;
  bool m_bReady = false;
  bool m_bWidened = false;
  bool m_bLongPass = false;
  // The leaves a long pass read last: from m_ulPassFirst on (kNoLeaf: none
  // whole), and the leaf asked for last.
  std::vector<char> m_passLeaves;
  uint32_t m_ulPassFirst = kNoLeaf;
  uint32_t m_ulPassCount = 0;
  uint32_t m_ulPassLast = kNoLeaf;
  // A check's pass: every leaf's count (kNoLeaf: not in use) and its first
  // and last key, gathered in file order (GatherBounds).
  bool GatherBounds();
  bool m_bBoundsGathered = false;
  std::vector<uint32_t> m_boundCounts;
  std::vector<char> m_boundKeys;
  XqString m_sFileName;
  PADPageOverlay m_overlay{kDefaultLeafLength};
  uint64_t m_ullComparedFrom = 0;  // IsAsInFile: where the mapped pages it left begin
  // AppendLeaf: the leaves gathered, from leaf m_ulAppendFrom on, and
  // whether leaf 0 is appended already.
  std::vector<char> m_appended;
  uint32_t m_ulAppendFrom = 0;
  bool m_bAppending = false;
};
