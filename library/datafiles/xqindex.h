// The in-memory index on one field of a data file: the field's distinct
// values as index keys in ascending natural order (a key's position is its key
// number), each with the records that carry it; for alpha fields a second,
// case-insensitive order of the same keys; and an inverse index from record
// number to key number, so that a changed record's old key is found without a
// search.
//
// Values handed to the searches and edits are raw field values, as a file
// record's raw GetField gives them (the value form of the field's key).
//
// An index is built from the file's records (one pass when the file has at
// most 32768 records, block by block above), or made empty and read from its
// index file; it follows every insertion, removal and change of a record, and
// is written back by its owner when it has changed (GetIsModified).
//
// Index file, little-endian: header (tag 3, version 400, 420, 510, 520, 530
// or 540); from version 520 the state of the data file the index was written
// against (520: size, modification time in ns, inode; 530: the data files'
// identity, size, modification time, inode, change time, device, birth time
// and whether there is one; 8 bytes each); then the type letter,
// key length (signed 16 bits), record count, key count K, K keys in their
// stream form; from version 420 a flag byte and, when it is 1, the inverse
// index (420: record count + 1 longs; from 510: a vector of longs); from
// version 540 the CRC-32 of every byte before it (4). A file of version 520
// or 530 tells too little of its data file or of its own bytes to be
// trusted: it reads as stale and is built again.
// Reading checks what the format allows (keys strictly ascending, record
// numbers within the count, every record under exactly one key of a field
// index, the inverse index agreeing, nothing after the end) and refuses a file
// that breaks it: an index file is derived data, and its owner rebuilds it.
// Every count is checked against the bytes that follow before it sizes
// anything (a field index's record count against the most records its keys
// could hold there, their member counts against it), and memory the system
// refuses is a refusal too.
//
// Memory: a key of a comparable form of at most 8 bytes (every type but text)
// that carries one record is kept compact, as its prefix and its record
// number alone (m_keys holds null for it); it becomes a key object when it is
// handed out (GetKey, FindKey) or gains a record. Searches, renumbering,
// index files and the inverse index work on the compact form directly, so an
// index of distinct values costs a few bytes per record.
//
// Derived indexes (the blob index) replace SetRecord and Search and reach the
// keys through the protected members; their keys are never compact.
#pragma once

#include "port/xqport.h"

#include <cstdint>
#include <vector>

#include "xqindexkey.h"
#include "xqvector.h"

class XqFile;
class XqSet;
class XqProgressInterface;
class XqInputStreamInterface;
class XqOutputStreamInterface;
class XqString;

// Record number to key number; entry 0 belongs to no record; -1: no key.
class XqInverseIndex {
 public:
  // lRecords + 1 entries, all -1.
  explicit XqInverseIndex(int32_t lRecords);
  XqInverseIndex(const XqInverseIndex&) = default;
  XqInverseIndex& operator=(const XqInverseIndex&) = default;
  virtual ~XqInverseIndex();

  void SetKey(int32_t lRecord, int32_t lKey);
  // Fails "No key set for record %d" when no key is set.
  int32_t GetKeyNumber(int32_t lRecord) const;
  // Inserts a new entry lKey at lRecord; the entries from there move up.
  void InsertRecord(int32_t lRecord, int32_t lKey);
  // Removes entry lRecord; the entries behind it move down.
  void RemoveRecord(int32_t lRecord);
  // Every entry from 1 on that is >= lKey grows by one.
  void AddKeyNumber(int32_t lKey);
  // Every entry from 1 on that is > lKey falls by one.
  void RemoveKeyNumber(int32_t lKey);

  void Write(XqOutputStreamInterface& out) const;
  // The count read must be the entries' count.
  void Read(XqInputStreamInterface& in);
  void WriteV420(XqOutputStreamInterface& out) const;
  // Reads as many 4-byte entries as the inverse index holds.
  void ReadV420(XqInputStreamInterface& in);

  // The number of records (entries less one).
  int32_t GetNumRecords() const { return static_cast<int32_t>(m_entries.size()) - 1; }
  const XqVector<int32_t>& GetEntries() const { return m_entries; }

 private:
  XqVector<int32_t> m_entries;
};

// The state of a data file that tells an index file written against it from
// one written against other contents: the data files' one identity, change
// time included, which no program can set back as it can the modification
// time (touch -r, cp -p).
using XqIndexSource = xqport::FileIdentity;

class XqIndex {
 public:
  // Files of more records are built block by block.
  static constexpr int32_t kBuildBlockSize = 32768;
  // The version the library writes.
  static constexpr int16_t kCurrentVersion = 540;

  using KeyVector =
      XqSortedVector<XqIndexKey*, XqVector<XqIndexKey*>, XqPredicateLess<XqIndexKey>, XqPredicateEqual<XqIndexKey>>;
  using AltKeyVector = XqSortedVector<XqIndexKey*, KeyVector, XqPredicateMbrPtr<XqIndexKey, &XqIndexKey::AltLess>,
                                      XqPredicateMbrPtr<XqIndexKey, &XqIndexKey::AltEqual>>;

  // Builds the index of a field from the file's records, with progress and
  // cancellation (XqIndexBuildCanceled).
  XqIndex(XqFile& file, uint16_t uwFieldNumber, XqProgressInterface& progress);
  // An index without keys, to be read from a file or filled by edits.
  XqIndex(char cFieldType, uint16_t uwFieldLength, int32_t lRecords);
  XqIndex(const XqIndex&) = delete;
  XqIndex& operator=(const XqIndex&) = delete;

  virtual ~XqIndex();
  // As Search, adding only records that are members of the mask.
  virtual void MaskedSearch(const char* sLow, const char* sHigh, XqSet& result, XqSet& mask, bool bAlternate);
  // Adds to the result the records of the key equal to sLow (sHigh null), or
  // of every key from sLow to sHigh inclusive; bAlternate: ignoring case
  // (alpha fields only). The result must cover the index's record count.
  virtual void Search(const char* sLow, const char* sHigh, XqSet& result, bool bAlternate);
  // Adds a record to the key of the value, making the key when it is new;
  // returns the key number.
  virtual int32_t SetRecord(int32_t lRecord, const char* sValue);

  // Record edits, after the file has changed.
  void InsertRecord(int32_t lRecord, const char* sValue);
  void DeleteRecord(int32_t lRecord);
  // Builds the inverse index first when there is none (an index read from a
  // version 400 file).
  void UpdateRecord(int32_t lRecord, const char* sValue);

  // Writes the index file at version 400, 420, 510, 520, 530 or anything
  // else as 540 (with the source, zeros when none is set, and a checksum).
  void Write(XqOutputStreamInterface& out, int16_t sVersion);
  // Replaces the keys by those of an index file; every stored count and
  // length is checked before it sizes anything.
  void Read(XqInputStreamInterface& in, bool bIgnoreRecordCount);

  void BuildAlternateOrderArray();
  void BuildInverseIndex(XqProgressInterface& progress);
  void DestroyKeyArray();

  // The data file's state the keys reflect: read from a version 540 file or
  // set by the owner; null when unknown. GetEditedSinceSource: record edits
  // (InsertRecord, DeleteRecord, UpdateRecord, even one that changed no key)
  // came since, so the data file has moved on with the index.
  const XqIndexSource* GetSource() const { return m_bHasSource ? &m_source : nullptr; }
  void SetSource(const XqIndexSource& source);
  bool GetEditedSinceSource() const { return m_bEditedSinceSource; }

  bool GetIsModified() const { return m_bModified; }
  void SetModified(bool bModified) { m_bModified = bModified; }

  char GetFieldType() const { return m_cFieldType; }
  int32_t GetNumRecords() const { return m_lRecords; }
  int32_t GetNumKeys() const { return static_cast<int32_t>(m_keys.size()); }
  // Key number k (0 .. GetNumKeys() - 1), made a key object if compact.
  XqIndexKey& GetKey(int32_t lKey);
  // The key objects; null for a compact key (GetKey makes it an object).
  const KeyVector& GetKeys() const { return m_keys; }
  const AltKeyVector* GetAlternateKeys() const { return m_pAltKeys; }
  XqInverseIndex* GetInverseIndex() { return m_pInverse; }
  const XqIndexKey& GetPatternKey() const { return *m_pPatternKey; }
  // The key number of the value's key in the natural order, or -1.
  int32_t FindKeyNumber(const char* sValue);
  // The key of the value in the natural order, or null.
  XqIndexKey* FindKey(const char* sValue);
  // Appends the records of the value's key, ascending (none when there is no
  // such key); leaves a compact key compact.
  void GetRecordsOf(const char* sValue, XqVector<int32_t>& out);

 protected:
  void StraightBuild(XqFile& file, uint16_t uwFieldNumber, XqProgressInterface& progress);
  void IterativeBuild(XqFile& file, uint16_t uwFieldNumber, XqProgressInterface& progress);
  // The searching workers over the natural or the alternate order.
  void SearchExact(const char* sValue, XqSet& result, bool bAlternate);
  void SearchRange(const char* sLow, const char* sHigh, XqSet& result, bool bAlternate);
  void MaskExact(const char* sValue, XqSet& result, XqSet& mask, bool bAlternate);
  void MaskRange(const char* sLow, const char* sHigh, XqSet& result, XqSet& mask, bool bAlternate);
  // The probe key holding a value; reused, never handed out.
  XqIndexKey& Probe(const char* sValue);

  bool m_bModified = false;
  char m_cFieldType = 'S';
  int32_t m_lRecords = 0;
  XqIndexKey* m_pPatternKey = nullptr;
  KeyVector m_keys;
  AltKeyVector* m_pAltKeys = nullptr;
  XqInverseIndex* m_pInverse = nullptr;

 private:
  // The builds' shared part: reads every record's value, then forms the keys.
  void Build(XqFile& file, uint16_t uwFieldNumber, XqProgressInterface& progress, bool bBlocks);
  void InsertKey(XqIndexKey* pKey, int32_t lPosition);
  // Range bounds [first, last) in the chosen order.
  void RangeBounds(const char* sLow, const char* sHigh, bool bAlternate, int32_t& lFirst, int32_t& lLast);
  // The first 8 bytes of a key's comparable form, as a number.
  uint64_t PrefixOf(const XqIndexKey& key);
  // The prefixes follow the keys; a derived index that changed the keys
  // itself gets them made again.
  void SyncPrefixes();
  // The first key not less than, or the first key greater than, the probe in
  // the natural order: bisection over the prefixes, then over the keys that
  // share the probe's prefix when the comparable form is longer than 8.
  int32_t LowerPosition(XqIndexKey& probe, uint64_t* pPrefix = nullptr);
  int32_t UpperPosition(XqIndexKey& probe);

  // The form after the header (Read checks a checksum first).
  void WriteForm(XqOutputStreamInterface& out, uint16_t usVersion);
  void ReadForm(XqInputStreamInterface& in, bool bIgnoreRecordCount, const XqString& sName, uint16_t usVersion);
  // Every record under exactly one key, and the inverse index agreeing.
  void CheckCoverage(const XqString& sName);
  // Compact keys: whether this index keeps them, whether key k is one, and
  // adding its records (all, or those in the mask) to a result.
  bool CanBeCompact() const;
  bool IsCompact(int32_t k) const { return m_single[static_cast<size_t>(k)] != 0; }
  void AddRecords(int32_t k, XqSet& result, XqSet* pMask);
  // Key k equals the probe.
  bool KeyEquals(int32_t k, XqIndexKey& probe);
  // Appends key k (object or compact) with the parallel arrays.
  void PushKey(XqIndexKey* pKey, uint64_t uPrefix, int32_t lSingle);
  void EraseKey(int32_t k);

  // Parallel to the keys: the record of a compact key, 0 for a key object.
  std::vector<int32_t> m_single;
  XqIndexKey* m_pScratch = nullptr;

  XqIndexSource m_source;
  bool m_bHasSource = false;
  bool m_bEditedSinceSource = false;
  XqIndexKey* m_pProbe = nullptr;
  XqIndexKey* m_pProbeHigh = nullptr;
  // Parallel to the keys: the searches bisect this dense array instead of
  // following a pointer to a key and its value at every step.
  std::vector<uint64_t> m_prefixes;
  std::vector<unsigned char> m_comparable;
};
