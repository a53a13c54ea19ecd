/*
 * Keeps one field's distinct values as sorted keys, each naming the records that hold it, and
 * answers exact and range searches by adding those records to a set. Three parallel arrays sit in
 * key order and must stay equal in length: m_keys owns the key objects, m_prefixes holds each
 * key's first 8 comparable bytes as a big-endian number for binary search, and m_single holds the
 * one record of a compact key whose m_keys slot stays null until GetKey makes it an object. For an
 * 'A' field m_pAltKeys holds the same key pointers in AltLess order, and m_pInverse, built on
 * demand, maps each record to its key number for updates and file writes. Edits keep all of these
 * in step, and reading an index file checks its version, sizes, key order, a checksum from version
 * 540 on and, for a plain field index, that each record lies under exactly one key.
 */
#include "xqindex.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <zlib.h>

#include "xqblob.h"
#include "xqbytes.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqiointerface.h"
#include "xqprogress.h"
#include "xqset.h"
#include "xqstream.h"
#include "xqstring.h"

namespace {

constexpr const char* kClass = "XqIndex";
constexpr const char* kInverseClass = "XqInverseIndex";
// Passed to WriteXqHeader when writing and to ReadXqHeader when reading, and used again to rebuild
// the header bytes for the checksum, so all three uses must agree.
constexpr char kIndexTag = 3;
// A field index holds every record under a key, and the densest form of a
// key's records is a packed set: 2 bytes for a run of 255 bytes of bits. No
// more records than this for every byte of the file can be held.
constexpr uint64_t kMostRecordsPerByte = 255 * 8 / 2;
// Raw values are at most this much longer than the key's value form (a
// date's 8 digits come with a NUL).
constexpr uint32_t kRawSlack = 16;
// How often the builds report and ask whether to go on.
constexpr int32_t kStraightStep = 128;
constexpr int32_t kBlockStep = 2048;

// Gives the name the stream reports for itself, used only to name the file in error messages.
XqString StreamName(XqInputStreamInterface& in) {
  XqString sName;
  in.GetFileName(sName);
  return sName;
}

// Room for one more element, growing geometrically (a reserve of size + 1
// at every addition would copy the whole array each time).
template <class V>
void GrowForOne(V& v) {
  // With spare capacity nothing happens; otherwise capacity doubles with a floor of 16, so an
  // empty vector reserves 16 and a full one of 16 reserves 32.
  if (v.size() < v.capacity()) return;
  v.reserve(std::max<size_t>(16, v.size() * 2));
}

// Bytes past ulWidth are taken as zero and never read, so p needs only ulWidth readable bytes; for
// example width 2 with bytes 0x41 0x42 gives 0x4142000000000000.
uint64_t BigEndianPrefix(const unsigned char* p, uint32_t ulWidth) {
  // Left-aligned, so that shorter values compare like their bytes.
  uint64_t u = 0;
  for (uint32_t i = 0; i < 8; ++i) u = (u << 8) | (i < ulWidth ? p[i] : 0);
  return u;
}

}  // namespace

// ---- XqInverseIndex ---------------------------------------------------------------

XqInverseIndex::XqInverseIndex(int32_t lRecords) try {
  // Entries run from 0 to lRecords, all -1 for "no key yet"; entry 0 names no record, so 3 records
  // give 4 entries.
  if (lRecords < 0) XqGenerateException("An inverse index of %d records", kInverseClass, static_cast<int>(lRecords));
  m_entries.assign(static_cast<size_t>(lRecords) + 1, -1);
}
XQ_CATCH("Constructor(long lRecords)", kInverseClass)

XqInverseIndex::~XqInverseIndex() = default;

void XqInverseIndex::SetKey(int32_t lRecord, int32_t lKey) try { m_entries[lRecord] = lKey; }
XQ_CATCH("SetKey()", kInverseClass)

int32_t XqInverseIndex::GetKeyNumber(int32_t lRecord) const try {
  // An entry of -1 means the record was never given a key, which is refused rather than returned.
  const int32_t lKey = m_entries[lRecord];
  if (lKey < 0) XqGenerateException("No key set for record %d", kInverseClass, static_cast<int>(lRecord));
  return lKey;
}
XQ_CATCH("GetKeyNumber()", kInverseClass)

void XqInverseIndex::InsertRecord(int32_t lRecord, int32_t lKey) try {
  // Entry 0 belongs to no record; a record may be inserted behind the last.
  if (lRecord < 1 || static_cast<size_t>(lRecord) > m_entries.size())
    XqGenerateException("Index %d out of range; array is from %d to %d", "XqVector", static_cast<int>(lRecord), 1,
                        static_cast<int>(m_entries.size()));
  // Later entries move up by one; lRecord equal to size() appends, so with records 1 to 3 (size 4)
  // record 4 is added at the end.
  m_entries.insert(m_entries.begin() + lRecord, lKey);
}
XQ_CATCH("InsertRecord()", kInverseClass)

void XqInverseIndex::RemoveRecord(int32_t lRecord) try {
  m_entries[lRecord];  // the range test
  // The indexing above catches positions past the end, but position 0 passes it while naming no
  // record, so it is refused here.
  if (lRecord < 1)
    XqGenerateException("Index %d out of range; array is from %d to %d", "XqVector", static_cast<int>(lRecord), 1,
                        static_cast<int>(m_entries.size()) - 1);
  m_entries.erase(m_entries.begin() + lRecord);
}
XQ_CATCH("RemoveRecord()", kInverseClass)

void XqInverseIndex::AddKeyNumber(int32_t lKey) {
  // A key inserted at position lKey pushes every key from lKey on up by one, so records pointing
  // at lKey or later follow it; with keys 0, 1, 2 and an insertion at 1, records on 1 and 2 move
  // to 2 and 3. Entries of -1 stay below any lKey of 0 or more.
  for (size_t i = 1; i < m_entries.size(); ++i)
    if (m_entries.data()[i] >= lKey) ++m_entries.data()[i];
}

void XqInverseIndex::RemoveKeyNumber(int32_t lKey) {
  // Only numbers above the removed key move down; entries equal to lKey belong to the record being
  // deleted, whose entry RemoveRecord drops afterwards in DeleteRecord.
  for (size_t i = 1; i < m_entries.size(); ++i)
    if (m_entries.data()[i] > lKey) --m_entries.data()[i];
}

// Read takes this array form back and demands the same length and a lower bound of 0.
void XqInverseIndex::Write(XqOutputStreamInterface& out) const try { m_entries.WriteAsArray(out); }
XQ_CATCH("Write()", kInverseClass)

void XqInverseIndex::Read(XqInputStreamInterface& in) try {
  XqVector<int32_t> entries;
  entries.Read(in);
  // The stored array must cover records 0 to m_lRecords exactly, the length the constructor gave
  // m_entries.
  if (entries.size() != m_entries.size() || entries.GetLowerBound() != 0)
    XqGenerateException("The inverse index holds %d entries from %d, but the index needs %d from 0", kInverseClass,
                        static_cast<int>(entries.size()), static_cast<int>(entries.GetLowerBound()),
                        static_cast<int>(m_entries.size()));
  entries.SetLowerBound(0);
  m_entries = std::move(entries);
}
XQ_CATCH("Read()", kInverseClass)

void XqInverseIndex::WriteV420(XqOutputStreamInterface& out) const try {
  // Four raw bytes per entry, entry 0 included, in the machine's order, so the file format is
  // little-endian.
  static_assert(std::endian::native == std::endian::little, "the entries are written as they lie in memory");
  out.Write(m_entries.data(), static_cast<uint32_t>(m_entries.size() * 4));
}
XQ_CATCH("WriteV420()", kInverseClass)

void XqInverseIndex::ReadV420(XqInputStreamInterface& in) try {
  const uint64_t ullBytes = static_cast<uint64_t>(m_entries.size()) * 4;
  // The size is checked against what the stream still holds before any memory is taken for it.
  if (ullBytes > XqBytesLeft(in))
    XqGenerateException("An inverse index of %d entries cannot be read from the %llu bytes left", kInverseClass,
                        static_cast<int>(m_entries.size()), static_cast<unsigned long long>(XqBytesLeft(in)));
  // Read into a separate vector, and m_entries is replaced only once the read has returned.
  XqVector<int32_t> entries(m_entries.size(), -1);
  in.Read(entries.data(), static_cast<uint32_t>(ullBytes), true);
  m_entries = std::move(entries);
}
XQ_CATCH("ReadV420()", kInverseClass)

// ---- XqIndex: construction -----------------------------------------------------------

XqIndex::XqIndex(XqFile& file, uint16_t uwFieldNumber, XqProgressInterface& progress) try {
  // The inner handler frees what the build made so far before the outer handler rethrows in this
  // class's name.
  try {
    const uint32_t ulRecords = file.GetNumRecords();
    // Record numbers are held as int32_t throughout, so a larger count cannot be indexed.
    if (ulRecords > static_cast<uint32_t>(INT32_MAX))
      XqGenerateException("File \"%s\" has too many records (%u) to index", kClass, file.GetFileName(), ulRecords);
    const XqField& field = *file.FieldGetInfo(uwFieldNumber);
    // The length goes into a uint16_t for the pattern key, so a negative one would wrap.
    if (field.GetLength() < 0) XqGenerateException("Field \"%s\" has a negative length", kClass, field.GetName());
    m_lRecords = static_cast<int32_t>(ulRecords);
    m_cFieldType = field.GetType();
    m_pPatternKey = new XqIndexKey(m_cFieldType, static_cast<uint16_t>(field.GetLength()), ulRecords);
    // Both paths run Build; they differ in how often progress is reported and in how each key's
    // list-or-set form is chosen.
    if (m_lRecords <= kBuildBlockSize)
      StraightBuild(file, uwFieldNumber, progress);
    else
      IterativeBuild(file, uwFieldNumber, progress);
    // Does nothing unless the field type is 'A'.
    BuildAlternateOrderArray();
  } catch (...) {
    // The destructor does not run for an object never finished.
    DestroyKeyArray();
    delete m_pAltKeys;
    delete m_pPatternKey;
    delete m_pInverse;
    throw;
  }
}
XQ_CATCH("Constructor(XqFile &file, unsigned short uwFieldNumber, XqProgressInterface &progress)", kClass)

XqIndex::XqIndex(char cFieldType, uint16_t uwFieldLength, int32_t lRecords) try
    : m_cFieldType(cFieldType), m_lRecords(lRecords) {
  if (lRecords < 0) XqGenerateException("An index of %d records", kClass, static_cast<int>(lRecords));
  // Makes an index with no keys over lRecords records; only the alternate array, empty, is set up.
  m_pPatternKey = new XqIndexKey(cFieldType, uwFieldLength, static_cast<uint32_t>(lRecords));
  try {
    BuildAlternateOrderArray();
  } catch (...) {
    delete m_pPatternKey;
    throw;
  }
}
XQ_CATCH("Constructor(char cFieldType, unsigned short uwFieldLength, long lRecords)", kClass)

XqIndex::~XqIndex() {
  // m_keys owns the key objects and m_pAltKeys only shares their pointers, so the keys are deleted
  // once by DestroyKeyArray.
  DestroyKeyArray();
  delete m_pAltKeys;
  delete m_pPatternKey;
  delete m_pInverse;
  delete m_pProbe;
  delete m_pProbeHigh;
  delete m_pScratch;
}

// Deletes each key object; null compact slots are deleted harmlessly, and m_pAltKeys is only
// cleared since it holds the same pointers.
void XqIndex::DestroyKeyArray() {
  for (XqIndexKey* pKey : m_keys) delete pKey;
  m_keys.clear();
  m_prefixes.clear();
  m_single.clear();
  if (m_pAltKeys != nullptr) m_pAltKeys->clear();
}

// Widths up to 8 use a stack buffer; longer comparable forms reuse the member buffer m_comparable
// rather than allocating for each key.
uint64_t XqIndex::PrefixOf(const XqIndexKey& key) {
  const XqRecordKey& value = key.GetValue();
  const uint32_t ulWidth = value.GetComparableKeyLength();
  if (ulWidth <= 8) {
    unsigned char bytes[8];
    value.GetComparableKey(bytes);
    return BigEndianPrefix(bytes, ulWidth);
  }
  m_comparable.resize(ulWidth);
  value.GetComparableKey(m_comparable.data());
  return BigEndianPrefix(m_comparable.data(), ulWidth);
}

void XqIndex::SyncPrefixes() {
  // Equal lengths are taken to mean the arrays agree; PushKey, EraseKey and InsertKey keep all
  // three the same length.
  if (m_prefixes.size() == m_keys.size()) return;
  // Only a derived index changes the keys behind these arrays, and its keys
  // are all objects.
  m_single.assign(m_keys.size(), 0);
  m_prefixes.clear();
  m_prefixes.reserve(m_keys.size());
  for (const XqIndexKey* pKey : m_keys) m_prefixes.push_back(PrefixOf(*pKey));
}

// Binary search on the 8-byte prefixes first; when the comparable form fits in 8 bytes the prefix
// is the whole value, so that position is exact. Longer values share prefixes, so only the run of
// equal prefixes is searched with full key compares; with prefixes [1,5,5,5,9] and a probe prefix
// of 5, keys 1 to 3 are compared. Compact keys exist only for widths up to 8, so every key in such
// a run is an object.
int32_t XqIndex::LowerPosition(XqIndexKey& probe, uint64_t* pPrefix) {
  SyncPrefixes();
  const uint64_t u = PrefixOf(probe);
  // Handing back the probe's prefix lets FindKeyNumber compare it without computing it again.
  if (pPrefix != nullptr) *pPrefix = u;
  auto first = std::lower_bound(m_prefixes.begin(), m_prefixes.end(), u);
  const int32_t lFirst = static_cast<int32_t>(first - m_prefixes.begin());
  if (probe.GetValue().GetComparableKeyLength() <= 8) return lFirst;
  const int32_t lLast = static_cast<int32_t>(std::upper_bound(first, m_prefixes.end(), u) - m_prefixes.begin());
  return static_cast<int32_t>(
      std::lower_bound(m_keys.begin() + lFirst, m_keys.begin() + lLast, &probe, XqPredicateLess<XqIndexKey>()) -
      m_keys.begin());
}

// Same two-stage search as LowerPosition, giving the first key greater than the probe, so
// [LowerPosition, UpperPosition) spans every key equal to it.
int32_t XqIndex::UpperPosition(XqIndexKey& probe) {
  SyncPrefixes();
  const uint64_t u = PrefixOf(probe);
  auto last = std::upper_bound(m_prefixes.begin(), m_prefixes.end(), u);
  const int32_t lLast = static_cast<int32_t>(last - m_prefixes.begin());
  if (probe.GetValue().GetComparableKeyLength() <= 8) return lLast;
  const int32_t lFirst = static_cast<int32_t>(std::lower_bound(m_prefixes.begin(), last, u) - m_prefixes.begin());
  return static_cast<int32_t>(
      std::upper_bound(m_keys.begin() + lFirst, m_keys.begin() + lLast, &probe, XqPredicateLess<XqIndexKey>()) -
      m_keys.begin());
}

// Compact keys need a comparable form of at most 8 bytes so the prefix can stand for the whole
// value, and only a plain XqIndex uses them. An 'A' field is excluded because its alternate array
// orders key pointers, for which a null slot cannot stand.
bool XqIndex::CanBeCompact() const {
  return m_cFieldType != 'A' && m_pPatternKey->GetValue().GetComparableKeyLength() <= 8 &&
         typeid(*this) == typeid(XqIndex);
}

// A null pKey with lSingle set to its record makes a compact key; a key object comes with lSingle
// 0 and passes into m_keys' ownership.
void XqIndex::PushKey(XqIndexKey* pKey, uint64_t uPrefix, int32_t lSingle) {
  // Room in all three first, so that they never disagree in length.
  GrowForOne(m_keys);
  GrowForOne(m_prefixes);
  GrowForOne(m_single);
  m_keys.push_back(pKey);
  m_prefixes.push_back(uPrefix);
  m_single.push_back(lSingle);
}

// Only removes the slot from the three arrays; deleting a key object is left to the caller.
void XqIndex::EraseKey(int32_t k) {
  m_keys.erase(m_keys.begin() + k);
  m_prefixes.erase(m_prefixes.begin() + k);
  m_single.erase(m_single.begin() + k);
}

// A compact key is turned into a real key object on first use, so the reference returned stays
// valid for later calls.
XqIndexKey& XqIndex::GetKey(int32_t lKey) try {
  XqIndexKey*& pKey = m_keys[lKey];  // the range test
  if (pKey != nullptr) return *pKey;
  // A compact key becomes an object: its value from the prefix (its whole
  // comparable form), its one record as a list.
  auto key = std::make_unique<XqIndexKey>(*m_pPatternKey);
  unsigned char comparable[8];
  const uint64_t u = m_prefixes[static_cast<size_t>(lKey)];
  // Unpacks the prefix big-endian, the reverse of BigEndianPrefix; for a compact key these 8 bytes
  // are its whole comparable form, zero past its width.
  for (uint32_t b = 0; b < 8; ++b) comparable[b] = static_cast<unsigned char>(u >> (8 * (7 - b)));
  key->GetValue().SetComparableKey(comparable);
  auto list = std::make_unique<XqVector<int32_t>>();
  list->push_back(m_single[static_cast<size_t>(lKey)]);
  key->AdoptRecords(list.release(), nullptr);
  // The reference points into m_keys, so the new object takes over the null slot there.
  pKey = key.release();
  // From here the key counts as an object: AddRecords and the edits look at m_single to tell the
  // two forms apart.
  m_single[static_cast<size_t>(lKey)] = 0;
  return *pKey;
}
XQ_CATCH("GetKey()", kClass)

void XqIndex::AddRecords(int32_t k, XqSet& result, XqSet* pMask) {
  // A nonzero r is the single record of a compact key; 0 means the key object holds the records.
  const int32_t r = m_single[static_cast<size_t>(k)];
  if (r == 0) {
    if (pMask != nullptr)
      m_keys.data()[k]->GetSet(result, *pMask);
    else
      m_keys.data()[k]->GetSet(result);
    return;
  }
  if (pMask != nullptr) {
    // A record past the mask's size is refused in XqSet's name rather than looked up in the mask.
    if (r > pMask->GetSize())
      XqGenerateException("Set record value of %ld not valid for set with %ld records.", "XqSet",
                          static_cast<long>(r), static_cast<long>(pMask->GetSize()));
    if (!pMask->GetIsSelected(r)) return;
  }
  result.SelectRecord(r, true);
}

bool XqIndex::KeyEquals(int32_t k, XqIndexKey& probe) {
  // A compact key's prefix holds its whole comparable form, so equal prefixes mean equal values.
  if (IsCompact(k)) return m_prefixes[static_cast<size_t>(k)] == PrefixOf(probe);
  return *m_keys.data()[k] == probe;
}

// One key object is reused for every probe, so each call overwrites the value a reference from an
// earlier call sees; RangeBounds keeps a second object for the high end for that reason.
XqIndexKey& XqIndex::Probe(const char* sValue) {
  if (sValue == nullptr) XqGenerateException("Null value passed to an index", kClass);
  if (m_pProbe == nullptr) m_pProbe = new XqIndexKey(*m_pPatternKey);
  m_pProbe->GetValue().SetValue(sValue);
  return *m_pProbe;
}

// ---- Builds --------------------------------------------------------------------------

void XqIndex::StraightBuild(XqFile& file, uint16_t uwFieldNumber, XqProgressInterface& progress) try {
  Build(file, uwFieldNumber, progress, false);
}
XQ_CATCH("StraightBuild()", kClass)

void XqIndex::IterativeBuild(XqFile& file, uint16_t uwFieldNumber, XqProgressInterface& progress) try {
  Build(file, uwFieldNumber, progress, true);
}
XQ_CATCH("IterativeBuild()", kClass)

// Both builds give the keys that adding the records one by one (or block by
// block) would give, but get there by sorting: every record's value is read
// once in its comparable form, the (value, record) pairs are sorted, and each
// run of equal values becomes one key with its records already ascending.
// Each key's form (list or set) is the one the record-by-record or
// block-by-block additions would have reached.
void XqIndex::Build(XqFile& file, uint16_t uwFieldNumber, XqProgressInterface& progress, bool bBlocks) {
  // Any keys already present are dropped, so a build always starts from an empty array.
  DestroyKeyArray();
  const int32_t lRecords = m_lRecords;
  const XqField& field = *file.FieldGetInfo(uwFieldNumber);
  XqRecordKey& value = m_pPatternKey->GetValue();
  const uint32_t ulWidth = value.GetComparableKeyLength();
  // Room for the field's raw text plus slack for forms longer than the key's value.
  const uint32_t ulRawSize = static_cast<uint32_t>(value.GetLength()) + kRawSlack;

  std::unique_ptr<XqFileRecord> record(file.GetNewRecord());
  std::vector<char> raw(ulRawSize);
  // At least 8 bytes even for narrow keys, so the prefix can be unpacked into it when keys are
  // made below.
  std::vector<unsigned char> comparable(std::max<uint32_t>(ulWidth, 8));

  XqProgressPrintfPrimary(progress, 64, "Indexing %d records...", static_cast<int>(lRecords));
  XqProgressPrintfSecondary(progress, 64, "Field \"%s\" of \"%s\"", field.GetName(), file.GetShortFileName().GetCString());
  progress.SetMinimum(1);
  progress.SetMaximum(lRecords);
  progress.SetPosition(1);

  // The first 8 comparable bytes of every record beside its number; longer
  // values keep the rest in one block of memory.
  struct Entry {
    uint64_t prefix;
    int32_t record;
  };
  // One entry per record, record r at position r - 1.
  std::vector<Entry> entries(static_cast<size_t>(lRecords));
  m_prefixes.clear();
  m_single.clear();
  const bool bCompact = CanBeCompact();
  const uint32_t ulRest = ulWidth > 8 ? ulWidth - 8 : 0;
  // Comparable bytes beyond the first 8, ulRest per record back to back; with a width of 20,
  // ulRest is 12 and record 5's bytes start at offset 48.
  std::vector<unsigned char> rest(static_cast<size_t>(ulRest) * static_cast<size_t>(lRecords));
  const int32_t lStep = bBlocks ? kBlockStep : kStraightStep;

  for (int32_t r = 1; r <= lRecords; ++r) {
    file.GotoRecord(static_cast<uint32_t>(r), record.get());
    // A blank binary field leaves the buffer as it was: it must be zeros.
    std::fill(raw.begin(), raw.end(), 0);
    record->GetField(uwFieldNumber, raw.data(), ulRawSize);
    value.SetValue(raw.data());
    // Cleared each time so no byte of the previous record's value carries into this one.
    std::fill(comparable.begin(), comparable.end(), 0);
    value.GetComparableKey(comparable.data());
    entries[static_cast<size_t>(r - 1)] = {BigEndianPrefix(comparable.data(), ulWidth), r};
    if (ulRest != 0) std::memcpy(&rest[static_cast<size_t>(r - 1) * ulRest], comparable.data() + 8, ulRest);
    // Progress is reported, and cancellation checked, only every lStep records.
    if (r % lStep == 0) {
      progress.SetPosition(r);
      if (!progress.ShouldContinue())
        XqGenerateException<XqIndexBuildCanceled>("Build of index on field \"%s\" of file \"%s\" was halted by user.",
                                                  kClass, field.GetName(), file.GetShortFileName().GetCString());
    }
  }
  // The record buffer is no longer needed once every value has been read.
  record.reset();

  auto restOf = [&](int32_t r) { return &rest[static_cast<size_t>(r - 1) * ulRest]; };
  // Order is prefix, then the remaining comparable bytes, then record number, so equal values end
  // up adjacent with their records ascending, ready to become one key each.
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (ulRest != 0)
      if (const int i = std::memcmp(restOf(a.record), restOf(b.record), ulRest); i != 0) return i < 0;
    return a.record < b.record;
  });
  auto sameValue = [&](const Entry& a, const Entry& b) {
    return a.prefix == b.prefix && (ulRest == 0 || std::memcmp(restOf(a.record), restOf(b.record), ulRest) == 0);
  };

  const uint32_t ulRecords = static_cast<uint32_t>(lRecords);
  // Block of the last record, counting blocks from 0 with records 1 to kBuildBlockSize in block 0.
  const int32_t lLastBlock = lRecords > 0 ? (lRecords - 1) / kBuildBlockSize : 0;
  // Each pass takes the run [i, j) of equal values and turns it into one key.
  for (size_t i = 0; i < entries.size();) {
    size_t j = i + 1;
    while (j < entries.size() && sameValue(entries[i], entries[j])) ++j;
    const uint32_t ulCount = static_cast<uint32_t>(j - i);

    // The form the additions would have reached.
    bool bSet = false;
    if (!bBlocks) {
      // Record by record: the list turns into a set when it already holds
      // records / 32 + 1 numbers and one more comes.
      bSet = ulCount >= ulRecords / 32 + 2;
    } else {
      // Block by block: each finished block is appended against the index's
      // record count, the last one against the key's own.
      uint32_t ulListed = 0;
      size_t k = i;
      // Blocks before the key's first record are skipped, and ulKeyRecords starts at the count of
      // records those blocks hold.
      const int32_t lFirstBlock = (entries[i].record - 1) / kBuildBlockSize;
      uint32_t ulKeyRecords = static_cast<uint32_t>(lFirstBlock) * kBuildBlockSize;
      // Each block's share of the key is added to what is listed so far and tested; the first
      // block that calls for a set ends the loop.
      for (int32_t b = lFirstBlock; b <= lLastBlock && !bSet; ++b) {
        uint32_t ulInBlock = 0;
        while (k < j && (entries[k].record - 1) / kBuildBlockSize == b) {
          ++ulInBlock;
          ++k;
        }
        const bool bLast = b == lLastBlock;
        if (XqIndexKey::GetShouldConvertToSet(ulInBlock + ulListed, bLast ? ulKeyRecords : ulRecords))
          bSet = true;
        else
          ulListed += ulInBlock;
        ulKeyRecords += kBuildBlockSize;
      }
    }

    // A value held by one record on a list gets no key object, only its prefix and record number.
    if (bCompact && !bSet && ulCount == 1) {
      PushKey(nullptr, entries[i].prefix, entries[i].record);
      i = j;
      continue;
    }
    auto key = std::make_unique<XqIndexKey>(*m_pPatternKey);
    std::fill(comparable.begin(), comparable.end(), 0);
    // The key's comparable form is rebuilt from the prefix plus the rest bytes of the run's first
    // record, all of which share the value.
    for (uint32_t b = 0; b < std::min<uint32_t>(ulWidth, 8); ++b)
      comparable[b] = static_cast<unsigned char>(entries[i].prefix >> (8 * (7 - b)));
    if (ulRest != 0) std::memcpy(comparable.data() + 8, restOf(entries[i].record), ulRest);
    key->GetValue().SetComparableKey(comparable.data());
    if (bSet) {
      // The set spans all lRecords records, whatever the key holds.
      auto set = std::make_unique<XqSet>(lRecords, false);
      for (size_t k = i; k < j; ++k) set->SelectRecord(entries[k].record, true);
      // Sets appended block by block end up packed.
      if (bBlocks) set->PrivateCompress();
      key->AdoptRecords(nullptr, set.release());
    } else {
      auto list = std::make_unique<XqVector<int32_t>>();
      list->reserve(ulCount);
      for (size_t k = i; k < j; ++k) list->push_back(entries[k].record);
      key->AdoptRecords(list.release(), nullptr);
    }
    // PushKey may throw while growing the arrays; the unique_ptr keeps ownership until it has
    // returned.
    PushKey(key.get(), entries[i].prefix, 0);
    key.release();
    i = j;
  }

  progress.SetPosition(lRecords);
  progress.SetSecondaryMessage("");
}

void XqIndex::BuildAlternateOrderArray() try {
  // Only an 'A' field gets an alternate array, and only once; ReadForm deletes it first so it can
  // be rebuilt.
  if (m_cFieldType != 'A' || m_pAltKeys != nullptr) return;
  auto alt = std::make_unique<AltKeyVector>();
  alt->assign(m_keys.begin(), m_keys.end());
  // Inserting the keys one by one in natural order, each before the keys
  // equal to it ignoring case, leaves every such group in reverse order.
  std::stable_sort(alt->begin(), alt->end(), [](const XqIndexKey* a, const XqIndexKey* b) { return a->AltLess(*b); });
  for (auto it = alt->begin(); it != alt->end();) {
    auto end = it + 1;
    while (end != alt->end() && (*end)->AltEqual(**it)) ++end;
    std::reverse(it, end);
    it = end;
  }
  m_pAltKeys = alt.release();
}
XQ_CATCH("BuildAlternateOrderArray()", kClass)

void XqIndex::BuildInverseIndex(XqProgressInterface& progress) try {
  // Built once; edits keep it current afterwards.
  if (m_pInverse != nullptr) return;
  const int32_t lKeys = GetNumKeys();
  XqProgressPrintfPrimary(progress, 64, "Building inverse index for %d keys...", static_cast<int>(lKeys));
  progress.SetRange(0, lKeys);
  progress.Start();
  auto inverse = std::make_unique<XqInverseIndex>(m_lRecords);
  for (int32_t k = 0; k < lKeys; ++k) {
    if (IsCompact(k)) {
      // A compact key's one record points straight at key k.
      inverse->SetKey(m_single[static_cast<size_t>(k)], k);
      continue;
    }
    XqIndexKey& key = *m_keys[k];
    if (XqVector<int32_t>* pList = key.GetList()) {
      for (int32_t r : *pList) inverse->SetKey(r, k);
    } else if (XqSet* pSet = key.GetRecordSet()) {
      for (int32_t r = pSet->GetNextInSet(0); r != 0; r = pSet->GetNextInSet(r)) inverse->SetKey(r, k);
    }
    // Each key is compressed once its records have been copied into the inverse index.
    key.Compress();
    progress.SetPosition(k);
    if (!progress.ShouldContinue())
      XqGenerateException<XqIndexBuildCanceled>("Build of inverse index interrupted by user.", kClass);
  }
  // Kept only after every key is done, so a canceled build leaves no inverse index.
  m_pInverse = inverse.release();
}
XQ_CATCH("BuildInverseIndex(XqProgressInterface &progress)", kClass)

// ---- Searches ---------------------------------------------------------------------

void XqIndex::Search(const char* sLow, const char* sHigh, XqSet& result, bool bAlternate) try {
  // An alternate search needs the alternate array, which exists only for 'A' fields.
  if (bAlternate && m_pAltKeys == nullptr)
    XqGenerateException("Cannot search on the given order; no alternate key array.", kClass);
  // A null high value asks for one value, not a range.
  if (sHigh == nullptr)
    SearchExact(sLow, result, bAlternate);
  else
    SearchRange(sLow, sHigh, result, bAlternate);
}
XQ_CATCH("Search()", kClass)

void XqIndex::MaskedSearch(const char* sLow, const char* sHigh, XqSet& result, XqSet& mask, bool bAlternate) try {
  // Same choice as Search, with each key's records filtered through mask.
  if (bAlternate && m_pAltKeys == nullptr)
    XqGenerateException("Cannot search on the given order; no alternate key array.", kClass);
  if (sHigh == nullptr)
    MaskExact(sLow, result, mask, bAlternate);
  else
    MaskRange(sLow, sHigh, result, mask, bAlternate);
}
XQ_CATCH("MaskedSearch()", kClass)

int32_t XqIndex::FindKeyNumber(const char* sValue) try {
  XqIndexKey& probe = Probe(sValue);
  uint64_t uPrefix = 0;
  const int32_t k = LowerPosition(probe, &uPrefix);
  // Past the end means the probe is greater than every key.
  if (k >= GetNumKeys()) return -1;
  // A comparable form of at most 8 bytes is its prefix: the key itself need
  // not be touched.
  if (probe.GetValue().GetComparableKeyLength() <= 8) return m_prefixes[static_cast<size_t>(k)] == uPrefix ? k : -1;
  // For longer forms LowerPosition already compared whole keys, and compact keys never occur at
  // such widths.
  return *m_keys.data()[k] == probe ? k : -1;
}
XQ_CATCH("FindKeyNumber()", kClass)

XqIndexKey* XqIndex::FindKey(const char* sValue) try {
  const int32_t k = FindKeyNumber(sValue);
  // GetKey turns a compact key into an object, so a pointer from here stays valid.
  return k < 0 ? nullptr : &GetKey(k);
}
XQ_CATCH("FindKey()", kClass)

void XqIndex::GetRecordsOf(const char* sValue, XqVector<int32_t>& out) try {
  const int32_t k = FindKeyNumber(sValue);
  if (k < 0) return;
  // A compact key's one record is appended directly, with no key object made.
  if (IsCompact(k))
    out.push_back(m_single[static_cast<size_t>(k)]);
  else
    m_keys.data()[k]->GetRecords(out);
}
XQ_CATCH("GetRecordsOf()", kClass)

void XqIndex::SearchExact(const char* sValue, XqSet& result, bool bAlternate) try {
  if (!bAlternate) {
    if (const int32_t k = FindKeyNumber(sValue); k >= 0) AddRecords(k, result, nullptr);
  } else {
    XqIndexKey& probe = Probe(sValue);
    // The alternate array is searched by its own order, and only its first AltEqual key adds
    // records.
    auto it = m_pAltKeys->LowerBound(&probe);
    if (it != m_pAltKeys->end() && (*it)->AltEqual(probe)) (*it)->GetSet(result);
  }
}
XQ_CATCH("SearchExact()", kClass)

void XqIndex::MaskExact(const char* sValue, XqSet& result, XqSet& mask, bool bAlternate) try {
  if (!bAlternate) {
    if (const int32_t k = FindKeyNumber(sValue); k >= 0) AddRecords(k, result, &mask);
  } else {
    XqIndexKey& probe = Probe(sValue);
    auto it = m_pAltKeys->LowerBound(&probe);
    if (it != m_pAltKeys->end() && (*it)->AltEqual(probe)) (*it)->GetSet(result, mask);
  }
}
XQ_CATCH("MaskExact()", kClass)

void XqIndex::RangeBounds(const char* sLow, const char* sHigh, bool bAlternate, int32_t& lFirst, int32_t& lLast) {
  XqIndexKey& low = Probe(sLow);
  if (sHigh == nullptr) XqGenerateException("Null value passed to an index", kClass);
  // A second probe object, because Probe reuses m_pProbe and low still needs its value.
  if (m_pProbeHigh == nullptr) m_pProbeHigh = new XqIndexKey(*m_pPatternKey);
  m_pProbeHigh->GetValue().SetValue(sHigh);
  if (!bAlternate) {
    lFirst = LowerPosition(low);
    lLast = UpperPosition(*m_pProbeHigh);
  } else {
    // Positions in the alternate array, which the callers then index in m_pAltKeys, not m_keys.
    lFirst = static_cast<int32_t>(m_pAltKeys->LowerBound(&low) - m_pAltKeys->begin());
    lLast = static_cast<int32_t>(m_pAltKeys->UpperBound(m_pProbeHigh) - m_pAltKeys->begin());
  }
}

void XqIndex::SearchRange(const char* sLow, const char* sHigh, XqSet& result, bool bAlternate) try {
  int32_t lFirst = 0;
  int32_t lLast = 0;
  RangeBounds(sLow, sHigh, bAlternate, lFirst, lLast);
  if (!bAlternate) {
    // Natural order goes through AddRecords, which handles compact keys; the alternate array holds
    // only key objects.
    for (int32_t k = lFirst; k < lLast; ++k) AddRecords(k, result, nullptr);
    return;
  }
  for (int32_t k = lFirst; k < lLast; ++k) m_pAltKeys->data()[k]->GetSet(result);
}
XQ_CATCH("SearchRange()", kClass)

void XqIndex::MaskRange(const char* sLow, const char* sHigh, XqSet& result, XqSet& mask, bool bAlternate) try {
  int32_t lFirst = 0;
  int32_t lLast = 0;
  RangeBounds(sLow, sHigh, bAlternate, lFirst, lLast);
  if (!bAlternate) {
    for (int32_t k = lFirst; k < lLast; ++k) AddRecords(k, result, &mask);
    return;
  }
  for (int32_t k = lFirst; k < lLast; ++k) m_pAltKeys->data()[k]->GetSet(result, mask);
}
XQ_CATCH("MaskRange()", kClass)

// ---- Edits -------------------------------------------------------------------------

void XqIndex::InsertKey(XqIndexKey* pKey, int32_t lPosition) {
  // Room first, so that neither insertion can fail after the other.
  SyncPrefixes();
  // SyncPrefixes first so the arrays agree before the new prefix is placed beside its key.
  const uint64_t uPrefix = PrefixOf(*pKey);
  GrowForOne(m_keys);
  GrowForOne(m_prefixes);
  GrowForOne(m_single);
  if (m_pAltKeys != nullptr) GrowForOne(*m_pAltKeys);
  m_keys.insert(m_keys.begin() + lPosition, pKey);
  m_prefixes.insert(m_prefixes.begin() + lPosition, uPrefix);
  m_single.insert(m_single.begin() + lPosition, 0);
  // The alternate array places the key by its own order rather than at lPosition.
  if (m_pAltKeys != nullptr) m_pAltKeys->insert(m_pAltKeys->LowerBound(pKey), pKey);
}

// Returns the position of the key now holding lRecord, adding the record to an existing key or
// making a new key.
int32_t XqIndex::SetRecord(int32_t lRecord, const char* sValue) try {
  XqIndexKey& probe = Probe(sValue);
  const int32_t lPosition = LowerPosition(probe);
  if (lPosition < GetNumKeys() && KeyEquals(lPosition, probe)) {
    // GetKey turns a compact match into an object so the second record can be added to it.
    GetKey(lPosition).SetRecord(lRecord);
    return lPosition;
  }
  auto key = std::make_unique<XqIndexKey>(*m_pPatternKey);
  key->GetValue().SetValue(sValue);
  key->SetRecord(lRecord);
  InsertKey(key.get(), lPosition);
  key.release();
  // Every record on key lPosition or later follows the shift; the new record's own entry is set by
  // the caller.
  if (m_pInverse != nullptr) m_pInverse->AddKeyNumber(lPosition);
  return lPosition;
}
XQ_CATCH("SetRecord()", kClass)

void XqIndex::InsertRecord(int32_t lRecord, const char* sValue) try {
  // lRecord may be one past the end, appending a record.
  if (lRecord < 1 || lRecord > m_lRecords + 1)
    XqGenerateException("Record %d cannot be inserted into an index of %d records", kClass, static_cast<int>(lRecord),
                        static_cast<int>(m_lRecords));
  SyncPrefixes();
  // Every record number from lRecord up moves up by one before the new record takes lRecord;
  // inserting at 3 into 5 records turns old 3 to 5 into 4 to 6.
  for (size_t k = 0; k < m_keys.size(); ++k) {
    if (int32_t& r = m_single[k]; r != 0) {
      if (r >= lRecord) ++r;
    } else {
      m_keys.data()[k]->InsertRecord(lRecord);
    }
  }
  ++m_lRecords;
  // Resized before SetRecord, since new keys are copied from the pattern key.
  m_pPatternKey->Resize(static_cast<uint32_t>(m_lRecords));
  const int32_t lKey = SetRecord(lRecord, sValue);
  // The inverse entry is inserted only after SetRecord, whose AddKeyNumber shift must not touch
  // the new entry.
  if (m_pInverse != nullptr) m_pInverse->InsertRecord(lRecord, lKey);
  m_bModified = true;
  m_bEditedSinceSource = true;
}
XQ_CATCH("InsertRecord()", kClass)

void XqIndex::DeleteRecord(int32_t lRecord) try {
  if (lRecord < 1 || lRecord > m_lRecords)
    XqGenerateException("Record %d is not in an index of %d records", kClass, static_cast<int>(lRecord),
                        static_cast<int>(m_lRecords));
  SyncPrefixes();
  // Walks from the last key down, so erasing key k leaves the positions still to be visited
  // unchanged.
  for (int32_t k = GetNumKeys() - 1; k >= 0; --k) {
    if (int32_t& r = m_single[static_cast<size_t>(k)]; r != 0) {
      // Any other record above lRecord moves down by one to close the gap.
      if (r != lRecord) {
        if (r > lRecord) --r;
        continue;
      }
      EraseKey(k);
      if (m_pInverse != nullptr) m_pInverse->RemoveKeyNumber(k);
      continue;
    }
    XqIndexKey* pKey = m_keys.data()[k];
    // True when the record was the key's last, so the key must go; otherwise the key is compressed
    // and kept.
    if (!pKey->DeleteRecordIsEmpty(lRecord)) {
      pKey->Compress();
      continue;
    }
    EraseKey(k);
    if (m_pAltKeys != nullptr) {
      auto it = std::find(m_pAltKeys->begin(), m_pAltKeys->end(), pKey);
      if (it == m_pAltKeys->end()) {
        // The key is already out of m_keys, so it is deleted here before the throw.
        delete pKey;
        XqGenerateException("Unable to find key %d in alternate index", kClass, static_cast<int>(k));
      }
      m_pAltKeys->erase(it);
    }
    // Key numbers above k drop by one; the deleted record's own entry goes in RemoveRecord below.
    if (m_pInverse != nullptr) m_pInverse->RemoveKeyNumber(k);
    delete pKey;
  }
  --m_lRecords;
  m_pPatternKey->Resize(static_cast<uint32_t>(m_lRecords));
  // Removed only after all key-number shifts so later entries keep the right keys.
  if (m_pInverse != nullptr) m_pInverse->RemoveRecord(lRecord);
  m_bModified = true;
  m_bEditedSinceSource = true;
}
XQ_CATCH("DeleteRecord()", kClass)

void XqIndex::UpdateRecord(int32_t lRecord, const char* sValue) try {
  // Even an unchanged value means the data file changed under the index: its
  // file is to be written again against the new contents.
  m_bEditedSinceSource = true;
  // An index read from a version 400 file has no inverse index yet.
  if (m_pInverse == nullptr) BuildInverseIndex(gXqNullProgress);
  const int32_t lKey = m_pInverse->GetKeyNumber(lRecord);
  XqIndexKey& probe = Probe(sValue);
  // Indexing m_keys only checks that the key number from the inverse index is in range.
  m_keys[lKey];  // the range test
  if (KeyEquals(lKey, probe)) return;
  // Deleting shifts later records down and inserting at the same number shifts them back, so no
  // other record changes number.
  DeleteRecord(lRecord);
  InsertRecord(lRecord, sValue);
  m_bModified = true;
}
XQ_CATCH("UpdateRecord()", kClass)

// ---- Index files ----------------------------------------------------------------------

void XqIndex::Write(XqOutputStreamInterface& out, int16_t sVersion) try {
  // Known versions are kept; any other number is written as 540, so a request for 500 gives the
  // 540 form.
  const uint16_t usVersion = sVersion == 400   ? 400
                             : sVersion == 420 ? 420
                             : sVersion == 510 ? 510
                             : sVersion == 520 ? 520
                             : sVersion == 530 ? 530
                                               : 540;
  // Before 540 the form carries no checksum and goes straight to the stream.
  if (usVersion < 540) {
    WriteForm(out, usVersion);
    return;
  }
  // The form whole in memory first: its checksum follows it.
  XqBlob image;
  WriteForm(image, usVersion);
  char check[4];
  // CRC32 over the whole image, header included, matching what Read recomputes.
  xqbytes::PutU32(check, static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(image.GetData()), image.GetSize())));
  out.Write(image.GetData(), image.GetSize());
  out.Write(check, sizeof check);
}
XQ_CATCH("Write(XqOutputStreamInterface &stream, short sVersion)", kClass)

void XqIndex::WriteForm(XqOutputStreamInterface& out, uint16_t usVersion) {
  out.WriteXqHeader(kIndexTag, usVersion);
  // From 520 a source block follows the header; 520 writes only the first 24 bytes (size,
  // modification time, inode), later versions all 56.
  if (usVersion >= 520) {
    char source[56];
    xqbytes::PutU64(source, m_source.ullSize);
    xqbytes::PutU64(source + 8, static_cast<uint64_t>(m_source.llModifiedNs));
    xqbytes::PutU64(source + 16, m_source.ullInode);
    xqbytes::PutU64(source + 24, static_cast<uint64_t>(m_source.llChangedNs));
    xqbytes::PutU64(source + 32, m_source.ullDevice);
    xqbytes::PutU64(source + 40, static_cast<uint64_t>(m_source.llBirthNs));
    xqbytes::PutU64(source + 48, m_source.bHasBirth ? 1 : 0);
    out.Write(source, usVersion == 520 ? 24 : sizeof source);
  }
  out.Write(&m_cFieldType, 1);
  out.WriteShort(static_cast<int16_t>(m_pPatternKey->GetValue().GetLength()));
  out.WriteLong(m_lRecords);
  out.WriteLong(GetNumKeys());
  SyncPrefixes();
  // Deleted and made again so its copy of the pattern key matches the current record count.
  delete m_pScratch;  // made afresh for the present record count
  m_pScratch = nullptr;
  for (int32_t k = 0; k < GetNumKeys(); ++k) {
    if (!IsCompact(k)) {
      m_keys.data()[k]->Write(out);
      continue;
    }
    // A compact key is written as the key object it stands for.
    if (m_pScratch == nullptr) m_pScratch = new XqIndexKey(*m_pPatternKey);
    unsigned char comparable[8];
    const uint64_t u = m_prefixes[static_cast<size_t>(k)];
    for (uint32_t b = 0; b < 8; ++b) comparable[b] = static_cast<unsigned char>(u >> (8 * (7 - b)));
    m_pScratch->GetValue().SetComparableKey(comparable);
    auto list = std::make_unique<XqVector<int32_t>>();
    list->push_back(m_single[static_cast<size_t>(k)]);
    m_pScratch->AdoptRecords(list.release(), nullptr);
    // The scratch key is reused for each compact key, each time adopting a fresh one-record list.
    m_pScratch->Write(out);
  }
  // Version 400 ends after the keys; 420 writes the inverse index as raw entries, later versions
  // in array form.
  if (usVersion < 420) return;
  // Builds the inverse index when there is none, which also compresses every key.
  BuildInverseIndex(gXqNullProgress);
  out.WriteBool(true);
  if (usVersion == 420)
    m_pInverse->WriteV420(out);
  else
    m_pInverse->Write(out);
}

void XqIndex::Read(XqInputStreamInterface& in, bool bIgnoreRecordCount) try {
  const XqString sName = StreamName(in);
  const uint16_t usVersion = in.ReadXqHeader(kIndexTag);
  // Only these six versions are understood; anything else is refused before any further byte is
  // read.
  if (usVersion != 400 && usVersion != 420 && usVersion != 510 && usVersion != 520 && usVersion != 530 &&
      usVersion != 540)
    XqGenerateException("Index file \"%s\" has the unknown version %u", kClass, sName.GetCString(),
                        static_cast<unsigned>(usVersion));
  if (usVersion < 540) {
    ReadForm(in, bIgnoreRecordCount, sName, usVersion);
    return;
  }
  // The checksum of every byte before it, header included, is checked
  // before anything is taken from them: a changed byte that leaves the keys
  // in order would otherwise answer searches wrongly.
  std::string bytes;
  // Reads the rest of the stream in 64 KiB chunks until a short read marks its end.
  for (char buffer[1 << 16];;) {
    const uint32_t ulRead = in.Read(buffer, sizeof buffer, false);
    bytes.append(buffer, ulRead);
    if (ulRead < sizeof buffer) break;
  }
  // Fewer than 4 bytes cannot hold a checksum, and a form over UINT32_MAX bytes cannot fit the
  // blob parsed below.
  if (bytes.size() < 4 || bytes.size() - 4 > UINT32_MAX)
    XqGenerateException("Index file \"%s\" is damaged: its checksum is cut off", kClass, sName.GetCString());
  const size_t uForm = bytes.size() - 4;
  XqBlob header;
  // The header was already consumed from the stream, so it is written again into a blob to
  // checksum the same bytes Write covered.
  header.WriteXqHeader(kIndexTag, usVersion);
  uLong ulCheck = crc32_z(0, reinterpret_cast<const Bytef*>(header.GetData()), header.GetSize());
  ulCheck = crc32_z(ulCheck, reinterpret_cast<const Bytef*>(bytes.data()), uForm);
  if (static_cast<uint32_t>(ulCheck) != xqbytes::GetU32(bytes.data() + uForm))
    XqGenerateException("Index file \"%s\" is damaged: its checksum does not match its bytes", kClass,
                        sName.GetCString());
  XqBlob form(bytes.data(), static_cast<uint32_t>(uForm));
  bytes.clear();
  // The copy is freed before parsing so only the blob holds the form.
  bytes.shrink_to_fit();
  ReadForm(form, bIgnoreRecordCount, sName, usVersion);
}
XQ_CATCH("Read(XqInputStreamInterface &stream, bool bIgnoreRecordCount)", kClass)
catch (const std::exception& e) {
  // Memory the file asks for and the system refuses is a refusal naming the
  // file, like any other the file's bytes cause.
  XqException failure(e, "Read(XqInputStreamInterface &stream, bool bIgnoreRecordCount)", kClass);
  failure.SetMessage("Index file \"%s\" cannot be read: %s", StreamName(in).GetCString(), e.what());
  throw failure;
}

void XqIndex::ReadForm(XqInputStreamInterface& in, bool bIgnoreRecordCount, const XqString& sName,
                       uint16_t usVersion) {
  XqIndexSource source;
  if (usVersion >= 520) {
    // Zeroed so a version 520 file, which stores only 24 bytes, leaves the later fields at 0.
    char bytes[56] = {};
    in.Read(bytes, usVersion == 520 ? 24 : sizeof bytes, true);
    source.ullSize = xqbytes::GetU64(bytes);
    source.llModifiedNs = static_cast<int64_t>(xqbytes::GetU64(bytes + 8));
    source.ullInode = xqbytes::GetU64(bytes + 16);
    source.llChangedNs = static_cast<int64_t>(xqbytes::GetU64(bytes + 24));
    source.ullDevice = xqbytes::GetU64(bytes + 32);
    source.llBirthNs = static_cast<int64_t>(xqbytes::GetU64(bytes + 40));
    source.bHasBirth = xqbytes::GetU64(bytes + 48) != 0;
  }
  char cType = 0;
  in.Read(&cType, 1, true);
  const int16_t sKeyLength = in.ReadShort();
  const int32_t lRecords = in.ReadLong();
  const int16_t sOwnLength = static_cast<int16_t>(m_pPatternKey->GetValue().GetLength());
  if (sKeyLength != sOwnLength)
    XqGenerateException("Index file \"%s\" has field length of %hd, but field length is %hd", kClass,
                        sName.GetCString(), sKeyLength, sOwnLength);
  // The record count may be waived by the caller; length and type must always match.
  if (!bIgnoreRecordCount && lRecords != m_lRecords)
    XqGenerateException("Index file \"%s\" has %ld records, but file has %ld records", kClass, sName.GetCString(),
                        static_cast<long>(lRecords), static_cast<long>(m_lRecords));
  if (cType != m_cFieldType)
    XqGenerateException("Index file \"%s\" is for field of type '%c', but field  is of type '%c'", kClass,
                        sName.GetCString(), cType, m_cFieldType);
  if (lRecords < 0)
    XqGenerateException("Index file \"%s\" is damaged: %ld records", kClass, sName.GetCString(),
                        static_cast<long>(lRecords));
  // Checked before the count sizes anything: a few damaged bytes could
  // otherwise claim the memory of two billion records.
  const uint64_t ullLeft = XqBytesLeft(in);
  // Each byte can hold at most kMostRecordsPerByte (1020) records, so 1,020,001 records need at
  // least 1001 bytes after this point. Only a plain XqIndex is held to this.
  if (typeid(*this) == typeid(XqIndex) &&
      (static_cast<uint64_t>(lRecords) + kMostRecordsPerByte - 1) / kMostRecordsPerByte > ullLeft)
    XqGenerateException("Index file \"%s\" is damaged: %ld records cannot be held in the %llu bytes that follow",
                        kClass, sName.GetCString(), static_cast<long>(lRecords),
                        static_cast<unsigned long long>(ullLeft));

  m_cFieldType = cType;
  m_lRecords = lRecords;
  // Resized before any key is read, since each key is copied from the pattern.
  m_pPatternKey->Resize(static_cast<uint32_t>(lRecords));
  const int32_t lKeys = in.ReadLong();
  // A key takes at least a value byte, its form byte and a 14-byte list.
  if (lKeys < 0 || static_cast<uint64_t>(lKeys) * 16 > XqBytesLeft(in))
    XqGenerateException("Index file \"%s\" is damaged: %ld keys", kClass, sName.GetCString(),
                        static_cast<long>(lKeys));
  // Old keys and inverse index are dropped only after the header has passed its checks.
  DestroyKeyArray();
  delete m_pInverse;
  m_pInverse = nullptr;
  try {
    const bool bCompact = CanBeCompact();
    // When the comparable form fits in 8 bytes, comparing prefixes compares whole values.
    const bool bShort = m_pPatternKey->GetValue().GetComparableKeyLength() <= 8;
    for (int32_t k = 0; k < lKeys; ++k) {
      auto key = std::make_unique<XqIndexKey>(*m_pPatternKey);
      key->Read(in);
      const uint64_t uPrefix = PrefixOf(*key);
      // Stored keys ascend strictly; a key out of place means the bytes
      // are not what was written. A short comparable form is its prefix.
      if (!m_keys.empty() && (bShort ? !(m_prefixes.back() < uPrefix) : !(*m_keys.back() < *key)))
        XqGenerateException("Index file \"%s\" is damaged: key %ld is out of order", kClass, sName.GetCString(),
                            static_cast<long>(k));
      const XqVector<int32_t>* pList = key->GetList();
      // A key holding one record on a list is kept compact, as Build would have made it.
      if (bCompact && pList != nullptr && pList->size() == 1) {
        PushKey(nullptr, uPrefix, pList->front());
      } else {
        PushKey(key.get(), uPrefix, 0);
        key.release();
      }
    }
    if (usVersion > 419) {
      const bool bInverse = in.ReadBool();
      // An inverse index needs 4 bytes for each of its m_lRecords + 1 entries.
      if (bInverse && (static_cast<uint64_t>(m_lRecords) + 1) * 4 > XqBytesLeft(in))
        XqGenerateException("Index file \"%s\" is damaged: no room for the inverse index of %ld records", kClass,
                            sName.GetCString(), static_cast<long>(m_lRecords));
      if (bInverse) {
        auto inverse = std::make_unique<XqInverseIndex>(m_lRecords);
        if (usVersion == 420)
          inverse->ReadV420(in);
        else
          inverse->Read(in);
        for (int32_t r = 1; r <= m_lRecords; ++r) {
          const int32_t lKey = inverse->GetEntries().data()[r];
          // -1 (no key set) is allowed; any other value must name a key that was read.
          if (lKey < -1 || lKey >= GetNumKeys())
            XqGenerateException("Index file \"%s\" is damaged: record %ld has key %ld of %ld", kClass,
                                sName.GetCString(), static_cast<long>(r), static_cast<long>(lKey),
                                static_cast<long>(GetNumKeys()));
        }
        m_pInverse = inverse.release();
      }
    }
    // Every byte must be used, so trailing bytes count as damage.
    if (XqBytesLeft(in) != 0)
      XqGenerateException("Index file \"%s\" is damaged: %llu bytes follow its end", kClass, sName.GetCString(),
                          static_cast<unsigned long long>(XqBytesLeft(in)));
    // A field index holds every record under exactly one key; other indexes
    // (the blob index) index some records under many keys.
    if (typeid(*this) == typeid(XqIndex)) CheckCoverage(sName);
  } catch (...) {
    DestroyKeyArray();
    delete m_pInverse;
    m_pInverse = nullptr;
    if (m_pAltKeys != nullptr) {
      delete m_pAltKeys;
      m_pAltKeys = nullptr;
      BuildAlternateOrderArray();
    }
    throw;
  }
  // The alternate array held pointers to the old keys, so it is rebuilt from the new ones.
  if (m_pAltKeys != nullptr) {
    delete m_pAltKeys;
    m_pAltKeys = nullptr;
    BuildAlternateOrderArray();
  }
  m_source = source;
  // A version 520 file holds no change time, one of 530 no checksum of its
  // bytes: never trusted as current.
  m_bHasSource = usVersion >= 540;
  m_bEditedSinceSource = false;
}

// Requires that the keys hold, between them, records 1 to m_lRecords each exactly once, and that a
// present inverse index names the key holding each record.
void XqIndex::CheckCoverage(const XqString& sName) {
  // The keys' records are counted first, from what was read (a packed set
  // knows its count): keys that hold another number of records than the
  // index counts are damage, refused before the count sizes the claims.
  uint64_t ullMembers = 0;
  for (int32_t k = 0; k < GetNumKeys(); ++k) {
    if (IsCompact(k)) {
      ++ullMembers;
    } else if (const XqVector<int32_t>* pList = m_keys.data()[k]->GetList()) {
      ullMembers += pList->size();
    } else if (XqSet* pSet = m_keys.data()[k]->GetRecordSet()) {
      ullMembers += static_cast<uint64_t>(pSet->GetNumberOfMembers());
    }
  }
  // With 100 records, keys holding 101 between them are refused here before any claim is made.
  if (ullMembers != static_cast<uint64_t>(m_lRecords))
    XqGenerateException("Index file \"%s\" is damaged: its keys hold %llu records, but it counts %ld", kClass,
                        sName.GetCString(), static_cast<unsigned long long>(ullMembers), static_cast<long>(m_lRecords));
  // As many claims as records, none out of range or twice: every record is
  // under exactly one key. One bit a record keeps the claims.
  std::vector<bool> claimed(static_cast<size_t>(m_lRecords) + 1, false);
  auto claim = [&](int32_t r, int32_t k) {
    if (r < 1 || r > m_lRecords || claimed[static_cast<size_t>(r)])
      XqGenerateException("Index file \"%s\" is damaged: record %ld is claimed by key %ld", kClass, sName.GetCString(),
                          static_cast<long>(r), static_cast<long>(k));
    claimed[static_cast<size_t>(r)] = true;
    // The inverse entry must name this key; an entry of -1 for a claimed record is refused here.
    if (m_pInverse != nullptr && m_pInverse->GetEntries().data()[r] != k)
      XqGenerateException("Index file \"%s\" is damaged: the inverse index gives record %ld key %ld, not %ld", kClass,
                          sName.GetCString(), static_cast<long>(r),
                          static_cast<long>(m_pInverse->GetEntries().data()[r]), static_cast<long>(k));
  };
  for (int32_t k = 0; k < GetNumKeys(); ++k) {
    if (IsCompact(k)) {
      claim(m_single[static_cast<size_t>(k)], k);
      continue;
    }
    XqIndexKey& key = *m_keys.data()[k];
    if (const XqVector<int32_t>* pList = key.GetList()) {
      for (int32_t r : *pList) claim(r, k);
    } else if (XqSet* pSet = key.GetRecordSet()) {
      for (int32_t r = pSet->GetNextInSet(0); r != 0; r = pSet->GetNextInSet(r)) claim(r, k);
      // Each set key is compressed once its records have been walked.
      key.Compress();
    }
  }
}

// The index is taken as current for the given source until the next edit sets m_bEditedSinceSource
// again.
void XqIndex::SetSource(const XqIndexSource& source) {
  m_source = source;
  m_bHasSource = true;
  m_bEditedSinceSource = false;
}
