// The clustered leaf provider: its header, creation and opening, recovery of
// its settings from the data file alone, leaf allocation and release, and
// the leaf walk. The record operations are in padplacement.cpp.
#include "padprovider.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "xqbytes.h"
#include "padleaf.h"

namespace {

constexpr const char* kClass = "PADClusteredProvider";
constexpr const char* kBaseClass = "XqLeafProvider";
constexpr int32_t kCreate = 8;
constexpr uint32_t kDerivedFixed = 20;

bool IsPowerOfTwo(uint32_t ul) { return ul != 0 && (ul & (ul - 1)) == 0; }

}  // namespace

// ---- The header frame ---------------------------------------------------------------------

XqLeafProvider::~XqLeafProvider() = default;

uint32_t XqLeafProvider::Store(char* pBytes, uint32_t ulSize) const try {
  const char* sName = GetTypeName();
  const uint32_t ulName = static_cast<uint32_t>(std::strlen(sName)) + 1;
  if (static_cast<uint64_t>(ulName) + 4 > ulSize)
    XqGenerateException("No room for the \"%s\" leaf provider's header", kBaseClass, sName);
  std::memcpy(pBytes, sName, ulName);
  xqbytes::PutU32(pBytes + ulName, static_cast<uint32_t>(GetVersion()));
  return ulName + 4 + StoreDerived(pBytes + ulName + 4, ulSize - ulName - 4);
}
XQ_CATCH("Store()", kBaseClass)

void XqLeafProvider::Read(const char* pBytes, uint32_t ulSize) try {
  const char* sOwn = GetTypeName();
  const void* pNul = std::memchr(pBytes, '\0', ulSize);
  if (pNul == nullptr) XqGenerateException("Header is damaged: the leaf provider's name has no end", kBaseClass);
  if (std::strcmp(pBytes, sOwn) != 0)
    XqGenerateException("Header is for a \"%s\" leaf provider, but we are loading a \"%s\" leaf provider", kBaseClass,
                        pBytes, sOwn);
  const uint32_t ulName = static_cast<uint32_t>(static_cast<const char*>(pNul) - pBytes) + 1;
  if (static_cast<uint64_t>(ulName) + 4 > ulSize)
    XqGenerateException("Header is damaged: the \"%s\" leaf provider's version is cut off", kBaseClass, sOwn);
  const int32_t lVersion = static_cast<int32_t>(xqbytes::GetU32(pBytes + ulName));
  if (lVersion > GetVersion())
    XqGenerateException("Header is for a version %d \"%s\" leaf provider, but we need a version %d \"%s\" leaf provider",
                        kBaseClass, lVersion, sOwn, GetVersion(), sOwn);
  ReadDerived(lVersion, pBytes + ulName + 4, ulSize - ulName - 4);
}
XQ_CATCH("Read()", kBaseClass)

// ---- Construction ---------------------------------------------------------------------

PADClusteredProvider::PADClusteredProvider(const char* sDataFile, int32_t lOpenFlags,
                                           const XqVector<uint16_t>& keyFields, const PADRecord& record,
                                           uint32_t ulLeafLength) try {
  m_sFileName = sDataFile;
  if (keyFields.empty()) XqGenerateException("A clustered file needs at least one key field", kClass);
  for (uint16_t uwField : keyFields)
    if (uwField >= record.GetFieldCount())
      XqGenerateException("Key field %u is not a field of the record's %u fields", kClass, uwField,
                          record.GetFieldCount());
  m_pKey.reset(XqRecordKey::Extract(record, keyFields));
  m_pRecord.reset(record.Clone());
  m_keyFields = keyFields;
  m_ulKeyLength = m_pKey->GetComparableKeyLength();
  if ((lOpenFlags & kCreate) != 0) {
    // A file the index could not split nodes of, or whose leaves cannot
    // hold two records, is never made.
    if (m_ulKeyLength > kXqBTreeMaxKeyLength)
      XqGenerateException("Key of %u bytes is longer than the %u bytes an index key may have", kClass, m_ulKeyLength,
                          kXqBTreeMaxKeyLength);
    if (!IsPowerOfTwo(ulLeafLength) || ulLeafLength < kMinimumLeafLength || ulLeafLength > kMaximumLeafLength)
      XqGenerateException("Leaf length %u is not a power of two from %u to %u", kClass, ulLeafLength,
                          kMinimumLeafLength, kMaximumLeafLength);
    m_ulLeafLength = ulLeafLength;
    m_ulDegree = CalculateDegree();
    if (m_ulDegree == 0)
      XqGenerateException("Records of %u bytes are too long for leaves of %u bytes", kClass, GetRecordLength(),
                          ulLeafLength);
    m_pMapping = std::make_unique<XqFileMapping>(sDataFile, lOpenFlags, static_cast<int32_t>(ulLeafLength));
    m_ulLeaves = 1;
    m_ulFirstFree = kNoLeaf;
  } else {
    if (m_ulKeyLength > kKeyBuffer)
      XqGenerateException("Key of %u bytes is longer than the %u bytes a key may have", kClass, m_ulKeyLength,
                          kKeyBuffer);
    m_pMapping = std::make_unique<XqFileMapping>(sDataFile, lOpenFlags, 1);
  }
  m_lVersion = kVersion;
}
XQ_CATCH("PADClusteredProvider()", kClass)

PADClusteredProvider::~PADClusteredProvider() = default;

uint32_t PADClusteredProvider::CalculateDegree() const {
  const uint32_t R = GetRecordLength();
  if (R == 0 || m_ulLeafLength < PADLeaf::kHeader) return 0;
  return static_cast<uint32_t>((m_ulLeafLength - PADLeaf::kHeader) / (2ull * R));
}

void PADClusteredProvider::ThrowDamaged(const char* sFormat, ...) const {
  char sDetail[512];
  va_list args;
  va_start(args, sFormat);
  std::vsnprintf(sDetail, sizeof(sDetail), sFormat, args);
  va_end(args);
  XqGenerateException("The data file \"%s\" is damaged: %s", kClass, GetFileName(), sDetail);
}

XqRecord* PADClusteredProvider::GetNewRecord() const try {
  PADRecord* pRecord = m_pRecord->Clone();
  pRecord->Clear();
  return pRecord;
}
XQ_CATCH("GetNewRecord()", kClass)

void PADClusteredProvider::Flush() try { m_pMapping->Flush(); }
XQ_CATCH("Flush()", kClass)

// ---- Keys -----------------------------------------------------------------------------

void PADClusteredProvider::ExtractKey(const XqRecord& record, char* pKey) try {
  m_pKey->SetValue(record, m_keyFields);
  if (m_pKey->GetComparableKeyLength() != m_ulKeyLength)
    XqGenerateException("Key has length %u, but the file's keys have length %u", kClass,
                        m_pKey->GetComparableKeyLength(), m_ulKeyLength);
  m_pKey->GetComparableKey(pKey);
}
XQ_CATCH("ExtractKey()", kClass)

void PADClusteredProvider::DumpKey(const char* pKey, XqString& sText) try {
  m_pKey->SetComparableKey(pKey);
  m_pKey->Dump(sText);
}
XQ_CATCH("DumpKey()", kClass)

bool PADClusteredProvider::IsRecordKeyLess(const XqRecord& record, const char* pKey) try {
  char buffer[kKeyBuffer];
  ExtractKey(record, buffer);
  return std::memcmp(buffer, pKey, m_ulKeyLength) < 0;
}
XQ_CATCH("IsRecordKeyLess()", kClass)

bool PADClusteredProvider::KeyEquals(const XqRecord& record, const char* pKey) {
  char buffer[kKeyBuffer];
  ExtractKey(record, buffer);
  return std::memcmp(buffer, pKey, m_ulKeyLength) == 0;
}

// ---- Header ---------------------------------------------------------------------------

uint32_t PADClusteredProvider::StoreDerived(char* pBytes, uint32_t ulSize) const try {
  const uint32_t n = static_cast<uint32_t>(m_keyFields.size());
  const uint64_t ullLength = kDerivedFixed + 2ull * n;
  if (ullLength > ulSize) XqGenerateException("No room for a header of %u key fields", kClass, n);
  xqbytes::PutU32(pBytes, m_ulDegree);
  xqbytes::PutU32(pBytes + 4, m_ulKeyLength);
  xqbytes::PutU32(pBytes + 8, m_ulLeafLength);
  xqbytes::PutU32(pBytes + 12, m_ulFirstFree);
  xqbytes::PutU32(pBytes + 16, n);
  for (uint32_t i = 0; i < n; ++i) xqbytes::PutU16(pBytes + kDerivedFixed + 2 * i, m_keyFields[static_cast<int32_t>(i)]);
  return static_cast<uint32_t>(ullLength);
}
XQ_CATCH("StoreDerived()", kClass)

void PADClusteredProvider::Widen() {
  if (m_bWidened) return;
  m_pRecord->AddUselessBytes(PADRecord::GetUselessByteCount(m_pRecord->GetFieldCount()));
  m_bWidened = true;
}

void PADClusteredProvider::ReadDerived(int32_t lVersion, const char* pBytes, uint32_t ulSize) try {
  if (ulSize < kDerivedFixed) XqGenerateException("The leaf provider's header is cut off", kClass);
  const uint32_t ulHeaderDegree = xqbytes::GetU32(pBytes);
  const uint32_t k = xqbytes::GetU32(pBytes + 4);
  const uint32_t L = xqbytes::GetU32(pBytes + 8);
  const uint32_t ulFirstFree = xqbytes::GetU32(pBytes + 12);
  const uint32_t n = xqbytes::GetU32(pBytes + 16);
  if (n == 0 || n > m_pRecord->GetFieldCount())
    XqGenerateException("The index header names %u key fields, but the record has %u fields", kClass, n,
                        m_pRecord->GetFieldCount());
  if (kDerivedFixed + 2ull * n > ulSize)
    XqGenerateException("The leaf provider's header is cut off in its %u key fields", kClass, n);
  XqVector<uint16_t> keyFields(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t uwField = xqbytes::GetU16(pBytes + kDerivedFixed + 2 * i);
    if (uwField >= m_pRecord->GetFieldCount())
      XqGenerateException("The index header names key field %u, but the record has %u fields", kClass, uwField,
                          m_pRecord->GetFieldCount());
    keyFields[static_cast<int32_t>(i)] = uwField;
  }
  // The key is the structure's: another field of the same width would pass
  // every other check, and every search would compare the wrong bytes.
  if (n != m_keyFields.size())
    XqGenerateException("The index header names %u key fields, but the structure's key has %u", kClass, n,
                        static_cast<uint32_t>(m_keyFields.size()));
  for (uint32_t i = 0; i < n; ++i)
    if (keyFields[static_cast<int32_t>(i)] != m_keyFields[static_cast<int32_t>(i)])
      XqGenerateException("The index header names field %u as key field %u, but the structure's key field %u is field %u",
                          kClass, keyFields[static_cast<int32_t>(i)], i + 1, i + 1, m_keyFields[static_cast<int32_t>(i)]);
  if (!IsPowerOfTwo(L) || L < kMinimumLeafLength || L > kMaximumLeafLength)
    XqGenerateException("The index header gives a leaf length of %u, not a power of two from %u to %u", kClass, L,
                        kMinimumLeafLength, kMaximumLeafLength);

  m_lVersion = lVersion;
  m_ulLeafLength = L;
  if (lVersion == kOldVersion) Widen();
  m_ulDegree = CalculateDegree();
  if (m_ulDegree != ulHeaderDegree)
    XqGenerateException("Calculated leaf degree is %d, but header indicates a degree of %d", kClass,
                        static_cast<int>(m_ulDegree), static_cast<int>(ulHeaderDegree));
  if (m_ulDegree == 0)
    XqGenerateException("Records of %u bytes are too long for leaves of %u bytes", kClass, GetRecordLength(), L);
  m_keyFields = keyFields;
  m_pKey.reset(XqRecordKey::Extract(*m_pRecord, m_keyFields));
  if (m_pKey->GetComparableKeyLength() != k)
    XqGenerateException("Key has length %d, but index on disk thinks the key has length %d", kClass,
                        static_cast<int>(m_pKey->GetComparableKeyLength()), static_cast<int>(k));
  if (k > kKeyBuffer)
    XqGenerateException("Key of %u bytes is longer than the %u bytes a key may have", kClass, k, kKeyBuffer);
  m_ulKeyLength = k;

  const uint64_t ullLength = m_pMapping->GetFileLength();
  if (ullLength == 0 || ullLength % L != 0)
    ThrowDamaged("%llu bytes are not a whole number of %u-byte leaves", static_cast<unsigned long long>(ullLength), L);
  m_ulLeaves = static_cast<uint32_t>(ullLength / L);
  if (ulFirstFree != kNoLeaf && (ulFirstFree == 0 || ulFirstFree >= m_ulLeaves))
    ThrowDamaged("the first free leaf %u is not one of its leaves 1 to %u", ulFirstFree, m_ulLeaves - 1);
  m_ulFirstFree = ulFirstFree;
  Leaf(0, true);  // leaf 0 is always a leaf in use
}
XQ_CATCH("ReadDerived()", kClass)

// ---- Leaf views and checks ------------------------------------------------------------------

void PADClusteredProvider::CheckLeafNumber(uint32_t ulLeaf) const {
  if (ulLeaf >= m_ulLeaves) ThrowDamaged("leaf %u is named, but the file has %u leaves", ulLeaf, m_ulLeaves);
}

void PADClusteredProvider::CheckInUse(const PADLeaf& leaf) const {
  if (!leaf.HasTag("LEAF")) ThrowDamaged("leaf %u is not tagged \"LEAF\"", leaf.GetLeafNumber());
  if (leaf.GetCount() > 2 * m_ulDegree)
    ThrowDamaged("leaf %u claims %u records, but holds at most %u", leaf.GetLeafNumber(), leaf.GetCount(),
                 2 * m_ulDegree);
}

void PADClusteredProvider::CheckFree(const PADLeaf& leaf) const {
  if (!leaf.HasTag("FREE")) ThrowDamaged("leaf %u on the free list is not tagged \"FREE\"", leaf.GetLeafNumber());
}

uint32_t PADClusteredProvider::FreeLink(const PADLeaf& leaf) const {
  CheckFree(leaf);
  const uint32_t ulLink = leaf.GetLink();
  if (ulLink != kNoLeaf && (ulLink <= leaf.GetLeafNumber() || ulLink >= m_ulLeaves))
    ThrowDamaged("free leaf %u links to leaf %u", leaf.GetLeafNumber(), ulLink);
  return ulLink;
}

std::unique_ptr<PADLeaf> PADClusteredProvider::Leaf(uint32_t ulLeaf, bool bReadOnly, bool bInUse) {
  CheckLeafNumber(ulLeaf);
  std::unique_ptr<PADLeaf> pLeaf;
  if (m_overlay.IsActive()) {
    // During a run of edits a leaf is changed only in memory.
    char* pBytes = bReadOnly ? const_cast<char*>(m_overlay.Find(ulLeaf)) : m_overlay.Change(ulLeaf, KeptBytes(ulLeaf));
    if (pBytes == nullptr && !bReadOnly) {
      if (m_overlay.IsBeyondFile(ulLeaf)) {
        pBytes = m_overlay.Take(ulLeaf, nullptr);
      } else {
        // Read past the mapping: a touch of a mapped page maps a large
        // block of the file around it, and random edits would keep most of
        // the file resident beside the run's own copies.
        pBytes = m_overlay.TakeFilled(ulLeaf, [&](char* pPage) {
          m_pMapping->ReadBytes(static_cast<uint64_t>(ulLeaf) * m_ulLeafLength, pPage, m_ulLeafLength);
        });
      }
    }
    if (pBytes != nullptr) pLeaf = std::make_unique<PADLeaf>(pBytes, ulLeaf, m_ulLeafLength, GetRecordLength());
  }
  if (!pLeaf) pLeaf = FileLeaf(ulLeaf, bReadOnly);
  if (bInUse) CheckInUse(*pLeaf);
  return pLeaf;
}

uint32_t PADClusteredProvider::KeptBytes(uint32_t ulLeaf) const {
  // A leaf in use is zero bytes behind its records; any other leaf (or one
  // whose count is out of bounds) is kept aside whole.
  const char* p = m_overlay.Find(ulLeaf);
  if (p == nullptr || std::memcmp(p, "LEAF", 4) != 0) return m_ulLeafLength;
  const uint32_t ulCount = xqbytes::GetU32(p + 4);
  if (ulCount > 2 * m_ulDegree) return m_ulLeafLength;
  return PADLeaf::kHeader + ulCount * GetRecordLength();
}

std::unique_ptr<PADLeaf> PADClusteredProvider::FileLeaf(uint32_t ulLeaf, bool bReadOnly) {
  if (m_overlay.IsActive() && m_overlay.IsBeyondFile(ulLeaf))
    ThrowDamaged("leaf %u lies beyond the file's %llu bytes", ulLeaf,
                 static_cast<unsigned long long>(m_overlay.GetFileLength()));
  XqFileView* pWhole = WholeFile(ulLeaf);
  return pWhole ? std::make_unique<PADLeaf>(pWhole, ulLeaf, m_ulLeafLength, GetRecordLength(), bReadOnly)
                : std::make_unique<PADLeaf>(m_pMapping.get(), ulLeaf, m_ulLeafLength, GetRecordLength(), bReadOnly);
}

void PADClusteredProvider::BeginRun() try {
  if (m_overlay.IsActive()) return;
  m_overlay.SetPageLength(m_ulLeafLength);
  m_overlay.Begin(static_cast<uint64_t>(m_ulLeaves) * m_ulLeafLength);
}
XQ_CATCH("BeginRun()", kClass)

void PADClusteredProvider::EndRun() { m_overlay.End(); }

void PADClusteredProvider::SettleRun() try {
  m_overlay.Settle();
  // The views see the file's new length.
  Remap();
}
XQ_CATCH("SettleRun()", kClass)

bool PADClusteredProvider::IsAsInFile(uint64_t ulLeaf, const char* pBytes) {
  const uint64_t ullOffset = ulLeaf * m_ulLeafLength;
  bool bSame;
  {
    const std::unique_ptr<PADLeaf> pFile = FileLeaf(static_cast<uint32_t>(ulLeaf), true);
    bSame = std::memcmp(pFile->GetData(), pBytes, m_ulLeafLength) == 0;
  }
  // The leaves are compared in ascending order: the mapped pages behind
  // them go every MiB, so that the comparison of a run's pages does not
  // leave the whole file resident (a touch maps a large block). During a
  // run nothing is written through the mapping.
  constexpr uint64_t kStep = 1ull << 20;
  if (ullOffset < m_ullComparedFrom) m_ullComparedFrom = ullOffset;
  const uint64_t ullEnd = ullOffset + m_ulLeafLength;
  if (m_overlay.IsActive() && m_pWhole && ullEnd - m_ullComparedFrom >= kStep) {
    m_pWhole->DropResident(m_ullComparedFrom, ullEnd - m_ullComparedFrom);
    m_ullComparedFrom = ullEnd;
  }
  return bSame;
}

void PADClusteredProvider::MarkRun() {
  m_overlay.Mark();
  m_ulMarkLeaves = m_ulLeaves;
  m_ulMarkFirstFree = m_ulFirstFree;
}

void PADClusteredProvider::RestoreRunMark() {
  if (!m_overlay.IsMarked()) return;
  m_overlay.RestoreMark();
  m_ulLeaves = m_ulMarkLeaves;
  m_ulFirstFree = m_ulMarkFirstFree;
}

void PADClusteredProvider::Remap() try {
  m_ulPassFirst = kNoLeaf;
  m_ulPassCount = 0;
  // The mapping is shared: it shows whatever any process wrote into the
  // file. A view of the file's whole length as it stands is kept (a new one
  // would take a fault at every page touched again); one reaching past the
  // end would fault at a touch there, one short of it would leave the new
  // leaves to views of their own.
  if (m_pWhole && m_pWhole->IsMapped() && m_pWhole->GetLength() == m_pMapping->GetFileLength64()) return;
  m_pWhole.reset();
  m_pMapping->Invalidate();
}
XQ_CATCH("Remap()", kClass)

uint32_t PADClusteredProvider::GetNumberOfRecordsInLeaf(uint32_t ulLeaf) try {
  if (!m_bLongPass || m_overlay.IsActive()) return Leaf(ulLeaf, true)->GetCount();
  const PADLeaf leaf(const_cast<char*>(PassLeaf(ulLeaf, PADLeaf::kHeader)), ulLeaf, m_ulLeafLength, GetRecordLength());
  CheckInUse(leaf);
  return leaf.GetCount();
}
XQ_CATCH("GetNumberOfRecordsInLeaf()", kClass)

void PADClusteredProvider::SetLongPass(bool bLong) {
  m_bLongPass = bLong;
  m_bBoundsGathered = false;
  std::vector<uint32_t>().swap(m_boundCounts);
  std::vector<char>().swap(m_boundKeys);
  m_ulPassFirst = kNoLeaf;
  m_ulPassCount = 0;
  m_ulPassLast = kNoLeaf;
  if (!bLong) std::vector<char>().swap(m_passLeaves);
}

const char* PADClusteredProvider::PassLeaf(uint32_t ulLeaf, uint32_t ulBytes) {
  CheckLeafNumber(ulLeaf);
  // The leaf after the last one asked for (leaf 0 first) reads on in file
  // order.
  const bool bInOrder = ulLeaf == m_ulPassLast + 1;
  m_ulPassLast = ulLeaf;
  const uint64_t L = m_ulLeafLength;
  if (PassHoldsWhole(ulLeaf)) return m_passLeaves.data() + (ulLeaf - m_ulPassFirst) * L;
  // 1 MiB: a larger buffer (one a huge page may back) is far slower to
  // read into on some systems.
  constexpr uint64_t kRead = 1u << 20;
  const uint32_t n = bInOrder ? static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(kRead / L, 1),
                                                                         m_ulLeaves - ulLeaf))
                              : 1;
  const uint64_t ullBytes = n == 1 && ulBytes < L ? ulBytes : n * L;
  if (m_passLeaves.size() < ullBytes) m_passLeaves.resize(std::max<uint64_t>(ullBytes, std::min(kRead, L)));
  m_ulPassFirst = kNoLeaf;
  m_pMapping->ReadBytes(ulLeaf * L, m_passLeaves.data(), static_cast<uint32_t>(ullBytes));
  if (ullBytes >= L) {
    m_ulPassFirst = ulLeaf;
    m_ulPassCount = n;
  }
  return m_passLeaves.data();
}

void PADClusteredProvider::KeyOfImage(const char* pImage, char* pKey) {
  m_pRecord->ReadFromBuffer(pImage);
  ExtractKey(*m_pRecord, pKey);
}

bool PADClusteredProvider::ReadLeafBounds(uint32_t ulLeaf, uint32_t& ulCount, char* pFirst, char* pLast) try {
  if (ulLeaf >= m_ulLeaves) return false;
  const uint32_t R = GetRecordLength();
  if (!m_bLongPass || m_overlay.IsActive()) {
    const std::unique_ptr<PADLeaf> pLeaf = Leaf(ulLeaf, true, false);
    if (!pLeaf->HasTag("LEAF")) return false;
    CheckInUse(*pLeaf);
    ulCount = pLeaf->GetCount();
    if (ulCount > 0) {
      KeyOfImage(pLeaf->GetRecord(0), pFirst);
      KeyOfImage(pLeaf->GetRecord(ulCount - 1), pLast);
    }
    return true;
  }
  if (!GatherBounds()) {
    // Too many keys to keep: the leaf read whole.
    const PADLeaf leaf(const_cast<char*>(PassLeaf(ulLeaf, m_ulLeafLength)), ulLeaf, m_ulLeafLength, R);
    if (!leaf.HasTag("LEAF")) return false;
    CheckInUse(leaf);
    ulCount = leaf.GetCount();
    if (ulCount > 0) {
      KeyOfImage(leaf.GetRecord(0), pFirst);
      KeyOfImage(leaf.GetRecord(ulCount - 1), pLast);
    }
    return true;
  }
  ulCount = m_boundCounts[ulLeaf];
  if (ulCount == kNoLeaf) return false;
  if (ulCount > 2 * m_ulDegree)
    ThrowDamaged("leaf %u claims more records than the %u it holds at most", ulLeaf, 2 * m_ulDegree);
  const size_t k = m_ulKeyLength;
  std::memcpy(pFirst, m_boundKeys.data() + 2 * k * ulLeaf, k);
  std::memcpy(pLast, m_boundKeys.data() + 2 * k * ulLeaf + k, k);
  return true;
}
XQ_CATCH("ReadLeafBounds()", kClass)

// A check's pass reads every leaf in file order, 1 MiB at a time, and keeps
// each one's count and first and last key: the tree reaches the leaves in
// key order, which after inserts in random order is no order of the file,
// and a system call per leaf costs more than reading all of them. False
// (nothing kept) when the keys would take more than 64 MiB.
bool PADClusteredProvider::GatherBounds() {
  if (m_bBoundsGathered) return true;
  const uint64_t k = m_ulKeyLength;
  if (static_cast<uint64_t>(m_ulLeaves) * (2 * k + 4) > (64ull << 20)) return false;
  const uint64_t L = m_ulLeafLength;
  const uint32_t R = GetRecordLength();
  const uint32_t ulPer = static_cast<uint32_t>(std::max<uint64_t>((1u << 20) / L, 1));
  m_boundCounts.assign(m_ulLeaves, kNoLeaf);
  m_boundKeys.assign(static_cast<size_t>(m_ulLeaves) * 2 * k, '\0');
  // No bigger than the leaves, and not cleared: each read fills what it uses
  // (a small table's open would otherwise clear a mebibyte).
  const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(std::min(ulPer, m_ulLeaves)) * L);
  for (uint32_t j = 0; j < m_ulLeaves;) {
    const uint32_t n = std::min(ulPer, m_ulLeaves - j);
    m_pMapping->ReadBytes(j * L, buffer.get(), static_cast<uint32_t>(n * L));
    for (uint32_t i = 0; i < n; ++i, ++j) {
      const PADLeaf leaf(buffer.get() + i * L, j, m_ulLeafLength, R);
      if (!leaf.HasTag("LEAF")) continue;
      const uint32_t c = leaf.GetCount();
      // A count beyond the leaf is kept as such, refused when asked for.
      m_boundCounts[j] = std::min(c, 2 * m_ulDegree + 1);
      if (c == 0 || c > 2 * m_ulDegree) continue;
      KeyOfImage(leaf.GetRecord(0), m_boundKeys.data() + 2 * k * j);
      KeyOfImage(leaf.GetRecord(c - 1), m_boundKeys.data() + 2 * k * j + k);
    }
  }
  m_bBoundsGathered = true;
  return true;
}

uint32_t PADClusteredProvider::FindUnreachedLeafWithRecords(const std::vector<bool>& reached) try {
  const bool bGathered = m_bLongPass && !m_overlay.IsActive() && GatherBounds();
  for (uint32_t j = 0; j < m_ulLeaves; ++j) {
    if (j < reached.size() && reached[j]) continue;
    if (bGathered) {
      if (m_boundCounts[j] != kNoLeaf && m_boundCounts[j] != 0) return j;
      continue;
    }
    const char* p = nullptr;
    std::unique_ptr<PADLeaf> pLeaf;
    if (m_bLongPass && !m_overlay.IsActive()) {
      p = PassLeaf(j, PADLeaf::kHeader);
    } else {
      pLeaf = Leaf(j, true, false);
      p = pLeaf->GetData();
    }
    if (std::memcmp(p, "LEAF", 4) == 0 && xqbytes::GetU32(p + 4) != 0) return j;
  }
  return kNoLeaf;
}
XQ_CATCH("FindUnreachedLeafWithRecords()", kClass)

bool PADClusteredProvider::LeavesInUseAre(const std::vector<bool>& reached, uint32_t ulReached) try {
  for (size_t j = m_ulLeaves; j < reached.size(); ++j)
    if (reached[j]) return false;
  // Every leaf of the file is in use or on the free list.
  uint32_t ulFree = 0;
  for (uint32_t j = m_ulFirstFree; j != kNoLeaf;) {
    if (j >= m_ulLeaves || ++ulFree > m_ulLeaves || (j < reached.size() && reached[j])) return false;
    const std::unique_ptr<PADLeaf> pLeaf = Leaf(j, true, false);
    if (!pLeaf->HasTag("FREE")) return false;
    const uint32_t ulNext = pLeaf->GetLink();
    if (ulNext != kNoLeaf && ulNext <= j) return false;
    j = ulNext;
  }
  return m_ulLeaves - ulFree == ulReached;
}
XQ_CATCH("LeavesInUseAre()", kClass)

// ---- The leaf walk and recovery -----------------------------------------------------------

uint32_t PADClusteredProvider::GetNextLeafOfType(const char* sTag, uint32_t ulStart) try {
  for (uint32_t j = ulStart; j < m_ulLeaves; ++j)
    if (Leaf(j, true, false)->HasTag(sTag)) return j;
  return kNoLeaf;
}
XQ_CATCH("GetNextLeafOfType()", kClass)

uint32_t PADClusteredProvider::GetNextLeafBookmark(uint32_t ulBookmark) try {
  if (ulBookmark == kNoLeaf) return kNoLeaf;
  return GetNextLeafOfType("LEAF", ulBookmark + 1);
}
XQ_CATCH("GetNextLeafBookmark()", kClass)

bool PADClusteredProvider::CheckGuessedSize(uint32_t ulSize) try {
  const uint64_t ullLength = m_pMapping->GetFileLength();
  if (ulSize == 0 || ullLength == 0 || ullLength % ulSize != 0) return false;
  XqFileView view(m_pMapping.get(), 0, 4, true);
  for (uint64_t ullOffset = 0; ullOffset < ullLength; ullOffset += ulSize) {
    view.Reset(static_cast<uint32_t>(ullOffset), 4);
    const char* p = view.GetData();
    if (std::memcmp(p, "LEAF", 4) != 0 && std::memcmp(p, "FREE", 4) != 0) return false;
  }
  return true;
}
XQ_CATCH("CheckGuessedSize()", kClass)

uint32_t PADClusteredProvider::GuessLeafLength() try {
  const uint64_t ullLength = m_pMapping->GetFileLength();
  if (ullLength == 0) return kDefaultLeafLength;
  for (uint64_t s = kMinimumLeafLength; s <= ullLength && s <= kMaximumLeafLength; s *= 2)
    if (CheckGuessedSize(static_cast<uint32_t>(s))) return static_cast<uint32_t>(s);
  XqGenerateException("Could not find any acceptable leaf size; file \"%s\" is probably not a PAD file", kClass,
                      GetFileName());
}
XQ_CATCH("GuessLeafLength()", kClass)

void PADClusteredProvider::MakeReady() try {
  m_ulKeyLength = m_pKey->GetComparableKeyLength();
  m_ulLeafLength = GuessLeafLength();
  const uint64_t ullLength = m_pMapping->GetFileLength();
  if (ullLength == 0) ThrowDamaged("it holds no leaf");
  m_ulLeaves = static_cast<uint32_t>(ullLength / m_ulLeafLength);
  m_ulDegree = CalculateDegree();
  if (m_ulDegree == 0)
    XqGenerateException("Records of %u bytes are too long for leaves of %u bytes", kClass, GetRecordLength(),
                        m_ulLeafLength);
  {
    // Leaf 0 always holds the lowest keys.
    std::unique_ptr<PADLeaf> pFirst = Leaf(0, true);
  }
  const uint32_t ulFree = GetNextLeafOfType("FREE", 0);
  m_ulFirstFree = ulFree;

  // The layout: two records read with the current length come out of key
  // order in the older, longer layout. A leaf with two records is needed;
  // without one the layout stays current.
  m_lVersion = kVersion;
  for (uint32_t j = GetFirstLeafBookmark(); j != kNoLeaf; j = GetNextLeafBookmark(j)) {
    if (GetNumberOfRecordsInLeaf(j) < 2) {
      if (m_ulLeaves == 1) break;
      continue;
    }
    std::unique_ptr<XqRecord> pRecord(GetNewRecord());
    char key0[kKeyBuffer] = {};
    char key1[kKeyBuffer] = {};
    GetRecordFromLeaf(*pRecord, j, 0);
    ExtractKey(*pRecord, key0);
    GetRecordFromLeaf(*pRecord, j, 1);
    ExtractKey(*pRecord, key1);
    if (std::memcmp(key1, key0, kKeyBuffer) < 0) m_lVersion = kOldVersion;
    break;
  }
  if (m_lVersion == kOldVersion) Widen();
  m_ulDegree = CalculateDegree();
  if (m_ulDegree == 0)
    XqGenerateException("Records of %u bytes are too long for leaves of %u bytes", kClass, GetRecordLength(),
                        m_ulLeafLength);
  m_bReady = true;
}
XQ_CATCH("MakeReady()", kClass)

void PADClusteredProvider::InitializeLeaves(XqBTreeNodeEntry entry) try {
  SetFileLength(m_ulLeafLength);
  m_ulLeaves = 1;
  // No leaf beyond leaf 0 is left to be free.
  m_ulFirstFree = kNoLeaf;
  std::unique_ptr<PADLeaf> pLeaf = Leaf(0, false, false);
  pLeaf->Format();
  pLeaf->SetTag("LEAF");
  pLeaf->SetCount(0);
  entry.SetLeftChild(0);
}
XQ_CATCH("InitializeLeaves()", kClass)

// ---- Space management ---------------------------------------------------------------------

// Moves the end of the data file in steps a 32-bit delta can carry.
void PADClusteredProvider::SetFileLength(uint64_t ullLength) {
  if (m_overlay.IsActive()) {
    // The file keeps its length until the run is written.
    m_overlay.SetLength(ullLength);
    return;
  }
  int64_t llDelta = static_cast<int64_t>(ullLength) - static_cast<int64_t>(m_pMapping->GetFileLength());
  constexpr int64_t kStep = 1 << 30;
  while (llDelta != 0) {
    const int64_t llPart = llDelta > kStep ? kStep : (llDelta < -kStep ? -kStep : llDelta);
    m_pMapping->AdjustFileLength(static_cast<int32_t>(llPart));
    llDelta -= llPart;
  }
  // A shrink unmaps the view of the whole file if it reaches past the new
  // end; leaves open now keep the same view object, remapped in place.
  if (m_pWhole && !m_pWhole->IsMapped()) m_pWhole->Reset(0, m_pMapping->GetFileLength());
}

// The view that leaf ulLeaf is opened in, or null when the leaf lies in the
// tail the file grew by since the view was mapped: the view is mapped anew
// only once that tail is an eighth of it, so growing leaf by leaf remaps it
// a few dozen times in all, not once per leaf.
XqFileView* PADClusteredProvider::WholeFile(uint32_t ulLeaf) {
  if (!m_pWhole) {
    m_pWhole = std::make_unique<XqFileView>(m_pMapping.get(), 0, m_pMapping->GetFileLength(), m_pMapping->IsReadOnly());
  } else if (!m_pWhole->IsMapped()) {
    m_pWhole->Reset(0, m_pMapping->GetFileLength());
  }
  const uint64_t ullNeeded = (static_cast<uint64_t>(ulLeaf) + 1) * m_ulLeafLength;
  const uint64_t ullMapped = m_pWhole->GetLength();
  if (ullNeeded <= ullMapped) return m_pWhole.get();
  const uint64_t ullFile = static_cast<uint64_t>(m_ulLeaves) * m_ulLeafLength;
  if (ullFile > ullMapped && ullFile - ullMapped >= std::max<uint64_t>(16ull * m_ulLeafLength, ullMapped / 8)) {
    m_pWhole->Reset(0, m_pMapping->GetFileLength());
    if (ullNeeded <= m_pWhole->GetLength()) return m_pWhole.get();
  }
  return nullptr;
}

uint32_t PADClusteredProvider::TakeLeaf() try {
  if (m_ulFirstFree == kNoLeaf) {
    const uint64_t ullEnd = (static_cast<uint64_t>(m_ulLeaves) + 1) * m_ulLeafLength;
    if (ullEnd > 0xFFFFFFFFull)
      XqGenerateException("The data file \"%s\" cannot grow beyond %u leaves of %u bytes", kClass, GetFileName(),
                          m_ulLeaves, m_ulLeafLength);
    const uint32_t j = m_ulLeaves;
    SetFileLength(ullEnd);
    ++m_ulLeaves;
    std::unique_ptr<PADLeaf> pLeaf = Leaf(j, false, false);
    pLeaf->SetTag("LEAF");
    pLeaf->SetCount(0);
    return j;
  }
  const uint32_t j = m_ulFirstFree;
  std::unique_ptr<PADLeaf> pLeaf = Leaf(j, false, false);
  const uint32_t ulLink = FreeLink(*pLeaf);
  m_ulFirstFree = ulLink;
  pLeaf->SetCount(0);
  pLeaf->SetTag("LEAF");
  return j;
}
XQ_CATCH("TakeLeaf()", kClass)

void PADClusteredProvider::ReleaseLeaf(uint32_t ulLeaf) try {
  std::unique_ptr<PADLeaf> pLeaf = Leaf(ulLeaf, false, false);
  if (ulLeaf == 0) ThrowDamaged("leaf 0 would be released");
  pLeaf->SetTag("FREE");
  if (ulLeaf < m_ulLeaves - 1)
    InsertIntoFreeList(ulLeaf, *pLeaf);
  else
    ConsolidateFile();
}
XQ_CATCH("ReleaseLeaf()", kClass)

void PADClusteredProvider::InsertIntoFreeList(uint32_t ulLeaf, PADLeaf& leaf) try {
  if (m_ulFirstFree == kNoLeaf || ulLeaf < m_ulFirstFree) {
    leaf.SetLink(m_ulFirstFree);
    m_ulFirstFree = ulLeaf;
    return;
  }
  if (ulLeaf == m_ulFirstFree) ThrowDamaged("leaf %u is released twice", ulLeaf);
  uint32_t i = m_ulFirstFree;
  uint32_t ulNext = FreeLink(*Leaf(i, true, false));
  while (ulNext != kNoLeaf && ulNext < ulLeaf) {
    i = ulNext;
    ulNext = FreeLink(*Leaf(i, true, false));
  }
  std::unique_ptr<PADLeaf> pWalk = Leaf(i, false, false);
  if (ulNext == ulLeaf) ThrowDamaged("leaf %u is released twice", ulLeaf);
  leaf.SetLink(ulNext);
  pWalk->SetLink(ulLeaf);
}
XQ_CATCH("InsertIntoFreeList()", kClass)

void PADClusteredProvider::ConsolidateFile() try {
  uint32_t m = m_ulLeaves - 1;
  while (m > 0 && Leaf(m, true, false)->HasTag("FREE")) --m;
  SetFileLength(static_cast<uint64_t>(m + 1) * m_ulLeafLength);
  m_ulLeaves = m + 1;
  TrimFreeList();
}
XQ_CATCH("ConsolidateFile()", kClass)

void PADClusteredProvider::TrimFreeList() try {
  if (m_ulFirstFree == kNoLeaf || m_ulFirstFree >= m_ulLeaves) {
    m_ulFirstFree = kNoLeaf;
    return;
  }
  uint32_t i = m_ulFirstFree;
  CheckFree(*Leaf(i, true, false));
  // The links point past the cut: they are not checked against the file here.
  for (;;) {
    const uint32_t ulNext = Leaf(i, true, false)->GetLink();
    if (ulNext == kNoLeaf || ulNext >= m_ulLeaves) break;
    if (ulNext <= i) ThrowDamaged("free leaf %u links to leaf %u", i, ulNext);
    i = ulNext;
    CheckFree(*Leaf(i, true, false));
  }
  Leaf(i, false, false)->SetLink(kNoLeaf);
}
XQ_CATCH("TrimFreeList()", kClass)
