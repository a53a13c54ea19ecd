/*
 * Provides the stored form of a vector of 32-bit longs and the index key, which is a field value
 * together with the records that carry it. The records are held as either an ascending list or a
 * set, and CheckForm insists on exactly one of the two. m_ulRecords is the number of records the
 * key's record numbers range over; it sizes a set, bounds a list that is read, and moves with
 * every record insertion, deletion or appended block. Record edits renumber list entries behind
 * the edited position. Reading builds and checks the new list or set before it replaces the
 * present one.
 */
#include "xqindexkey.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>

#include "xqiointerface.h"
#include "xqstream.h"

namespace {

constexpr const char* kClass = "XqIndexKey";
constexpr const char* kVectorClass = "XqVector";
constexpr char kVectorTag = 0;
// Version 400 puts a short and two longs before the count, the second long being the byte length;
// version 530 starts at the count.
constexpr uint16_t kVectorVersion = 400;
constexpr uint16_t kVectorShortVersion = 530;
// Alpha values whose value form is shorter than this are stored padded to it.
constexpr uint16_t kShortAlphaForm = 8;

}  // namespace

// ---- The stream form of a vector of longs --------------------------------------------

template <>
void XqVector<int32_t>::WriteAsArray(XqOutputStreamInterface& stream) const try {
  try {
    // Refuses a size whose byte length, 4 times the count, would not fit in a signed 32-bit long.
    if (size() > static_cast<size_t>(INT32_MAX / 4))
      XqGenerateException("A vector of %zu elements is too long to be stored", kVectorClass, size());
    const int32_t lCount = static_cast<int32_t>(size());
    stream.WriteXqHeader(kVectorTag, kVectorVersion);
    stream.WriteShort(4);
    stream.WriteLong(128);
    // The byte length lets Read check the count and skip any bytes stored past the elements.
    stream.WriteLong(4 * lCount);
    stream.WriteLong(lCount);
    stream.WriteLong(GetLowerBound());
    // The elements are copied raw, and the file is little-endian, so a big-endian build is refused
    // at compile time.
    static_assert(std::endian::native == std::endian::little, "the elements are written as they lie in memory");
    if (lCount != 0) stream.Write(data(), static_cast<uint32_t>(4 * lCount));
  } catch (XqException&) {
    throw;
  } catch (const std::exception& e) {
    throw XqException(e, nullptr, kVectorClass);
  }
}
XQ_CATCH("WriteAsArray()", kVectorClass)

template <>
void XqVector<int32_t>::Read(XqInputStreamInterface& stream) try {
  try {
    const uint16_t usVersion = stream.ReadXqHeader(kVectorTag);
    int64_t llByteLength = -1;
    // Version 400 skips the short and the first long and keeps the byte length; version 530 leaves
    // it at -1, so neither the length check nor the skipping applies.
    if (usVersion == kVectorVersion) {
      stream.ReadShort();
      stream.ReadLong();
      llByteLength = stream.ReadLong();
    } else if (usVersion != kVectorShortVersion) {
      XqGenerateException("Unknown vector type \"%hd\"", kVectorClass, static_cast<short>(usVersion));
    }
    const int32_t lCount = stream.ReadLong();
    const int32_t lLowerBound = stream.ReadLong();
    // For example, a count of 10 with a byte length of 36 fails, since 10 elements need 40 bytes.
    if (lCount < 0 || (llByteLength >= 0 && llByteLength < 4 * static_cast<int64_t>(lCount)))
      XqGenerateException("Damaged vector: %d elements in %lld bytes", kVectorClass, static_cast<int>(lCount),
                          static_cast<long long>(llByteLength));
    // A count needing more bytes than the stream reports left is refused before any storage is
    // claimed.
    if (4 * static_cast<uint64_t>(lCount) > XqBytesLeft(stream))
      XqGenerateException("A vector of %d elements cannot be read from the %llu bytes left in the stream",
                          kVectorClass, static_cast<int>(lCount), static_cast<unsigned long long>(XqBytesLeft(stream)));
    // The storage grows with what was read, so a damaged count in a stream of
    // unknown size fails at its end before it claims memory.
    XqVector<int32_t> elements;
    // Reads 16384 elements (64 KiB) per step.
    constexpr int32_t kChunk = 16384;
    for (int32_t lDone = 0; lDone < lCount;) {
      const int32_t n = std::min(kChunk, lCount - lDone);
      elements.resize(static_cast<size_t>(lDone) + static_cast<size_t>(n));
      stream.Read(elements.data() + lDone, static_cast<uint32_t>(4 * n), true);
      lDone += n;
    }
    // Bytes beyond 4 times the count are read and dropped: a byte length of 44 with 10 elements
    // skips 4 bytes.
    for (int64_t ll = 4 * static_cast<int64_t>(lCount); ll < llByteLength; ++ll) {
      char c;
      stream.Read(&c, 1, true);
    }
    // This vector is replaced only after the whole read has succeeded, so a failure leaves it
    // unchanged.
    elements.SetLowerBound(lLowerBound);
    *this = std::move(elements);
  } catch (XqException&) {
    throw;
  } catch (const std::exception& e) {
    throw XqException(e, nullptr, kVectorClass);
  }
}
XQ_CATCH("Read()", kVectorClass)

// ---- XqIndexKey ---------------------------------------------------------------------

XqIndexKey::XqIndexKey(char cType, uint16_t uwLength, uint32_t ulRecords) try
    : m_pValue(XqRecordKey::Instantiate(cType, uwLength)), m_ulRecords(ulRecords) {
  try {
    // A new key starts in list form; if the list cannot be made, the value is freed here, because
    // a constructor that throws runs no destructor.
    m_pList = new XqVector<int32_t>();
  } catch (...) {
    delete m_pValue;
    throw;
  }
}
XQ_CATCH("Constructor(char cType, unsigned short uwLength, unsigned long ulRecords)", kClass)

XqIndexKey::XqIndexKey(const XqIndexKey& other) try { Copy(other); }
XQ_CATCH("Constructor(const XqIndexKey &other)", kClass)

XqIndexKey::~XqIndexKey() {
  delete m_pValue;
  delete m_pSet;
  delete m_pList;
}

void XqIndexKey::Copy(const XqIndexKey& other) try {
  if (this == &other) return;
  // Every new part is built before the old ones are deleted, so a failed allocation leaves this
  // key as it was.
  std::unique_ptr<XqRecordKey> value(other.m_pValue != nullptr ? other.m_pValue->Clone() : nullptr);
  std::unique_ptr<XqVector<int32_t>> list;
  std::unique_ptr<XqSet> set;
  if (other.m_pList != nullptr) {
    list = std::make_unique<XqVector<int32_t>>(*other.m_pList);
    list->SetLowerBound(other.m_pList->GetLowerBound());
  } else if (other.m_pSet != nullptr) {
    set = std::make_unique<XqSet>(*other.m_pSet);
  }
  delete m_pValue;
  delete m_pList;
  delete m_pSet;
  m_pValue = value.release();
  m_pList = list.release();
  m_pSet = set.release();
  m_ulRecords = other.m_ulRecords;
}
XQ_CATCH("Copy()", kClass)

void XqIndexKey::CheckForm() const {
  if ((m_pList == nullptr) == (m_pSet == nullptr)) XqGenerateException("No index pointers", kClass);
}

void XqIndexKey::SetRecord(int32_t lRecord) try {
  CheckForm();
  if (m_pList != nullptr) {
    // The list's size is weighed against m_ulRecords; once GetShouldConvertToSet says so, the list
    // becomes a set and this record goes into the set.
    if (GetShouldConvertToSet(static_cast<uint32_t>(m_pList->size()), m_ulRecords)) {
      ConvertArrayToSet();
    } else {
      // Binary-search insertion keeps the list ascending.
      m_pList->insert(std::lower_bound(m_pList->begin(), m_pList->end(), lRecord), lRecord);
      return;
    }
  }
  m_pSet->SelectRecord(lRecord, true);
}
XQ_CATCH("SetRecord()", kClass)

void XqIndexKey::ConvertArrayToSet() try {
  if (m_pList == nullptr) return;
  if (m_ulRecords > static_cast<uint32_t>(INT32_MAX))
    XqGenerateException("A set of %u records is too large", kClass, m_ulRecords);
  // The set spans m_ulRecords records, all off, and then each list member is selected.
  auto set = std::make_unique<XqSet>(static_cast<int32_t>(m_ulRecords), false);
  for (int32_t r : *m_pList) set->SelectRecord(r, true);
  delete m_pList;
  m_pList = nullptr;
  delete m_pSet;
  m_pSet = set.release();
}
XQ_CATCH("ConvertArrayToSet()", kClass)

bool XqIndexKey::DeleteRecordIsEmpty(int32_t lRecord) try {
  CheckForm();
  // Drops the record if it is a member and moves later numbers down one: deleting 5 from {3,5,9}
  // gives {3,8}, and deleting 4 gives {3,4,8}.
  if (m_pList != nullptr) {
    if (!m_pList->empty()) {
      auto it = std::lower_bound(m_pList->begin(), m_pList->end(), lRecord);
      if (it != m_pList->end() && *it == lRecord) m_pList->erase(it);
      UpdateRecordNumbers(lRecord, -1);
    }
  } else {
    m_pSet->DeleteFromSet(lRecord);
  }
  // Emptiness is taken before the count falls, and the count falls by one in both forms.
  const bool bEmpty = GetIsEmpty();
  --m_ulRecords;
  return bEmpty;
}
XQ_CATCH("DeleteRecordIsEmpty()", kClass)

void XqIndexKey::InsertRecord(int32_t lRecord) try {
  CheckForm();
  if (m_pList != nullptr) {
    // The new record is not a member; list numbers at or above it move up, so inserting at 5 turns
    // {3,5,9} into {3,6,10}.
    ++m_ulRecords;
    UpdateRecordNumbers(lRecord, +1);
  } else {
    m_pSet->AddToSet(lRecord, false);
    ++m_ulRecords;
  }
}
XQ_CATCH("InsertRecord()", kClass)

void XqIndexKey::UpdateRecordNumbers(int32_t lRecord, int16_t sDelta) {
  if (m_pList == nullptr) return;
  // The walk runs from the end and stops at the first number below lRecord, relying on the list
  // being ascending, so it touches only the shifted entries.
  for (auto it = m_pList->end(); it != m_pList->begin();) {
    --it;
    if (*it < lRecord) break;
    *it += sDelta;
  }
}

bool XqIndexKey::GetIsEmpty() try {
  CheckForm();
  return m_pList != nullptr ? m_pList->empty() : m_pSet->GetNumberOfMembers() == 0;
}
XQ_CATCH("GetIsEmpty()", kClass)

int32_t XqIndexKey::GetNumberOfMembers() try {
  CheckForm();
  return m_pList != nullptr ? static_cast<int32_t>(m_pList->size()) : m_pSet->GetNumberOfMembers();
}
XQ_CATCH("GetNumberOfMembers()", kClass)

void XqIndexKey::GetRecords(XqVector<int32_t>& out) try {
  CheckForm();
  if (m_pList != nullptr) {
    out.insert(out.end(), m_pList->begin(), m_pList->end());
    return;
  }
  // Iteration starts at GetNextInSet(0) and ends when it returns 0, so record numbers begin at 1.
  for (int32_t r = m_pSet->GetNextInSet(0); r != 0; r = m_pSet->GetNextInSet(r)) out.push_back(r);
}
XQ_CATCH("GetRecords()", kClass)

void XqIndexKey::GetSet(XqSet& result) try {
  CheckForm();
  if (m_pList != nullptr) {
    for (int32_t r : *m_pList) result.SelectRecord(r, true);
  } else {
    result.OrSet(*m_pSet);
  }
}
XQ_CATCH("GetSet()", kClass)

void XqIndexKey::GetSet(XqSet& result, XqSet& mask) try {
  CheckForm();
  if (m_pList != nullptr) {
    for (int32_t r : *m_pList) {
      // A list member outside the mask's range fails instead of being looked up in the mask.
      if (r < 1 || r > mask.GetSize())
        XqGenerateException("Set record value of %ld not valid for set with %ld records.", "XqSet",
                            static_cast<long>(r), static_cast<long>(mask.GetSize()));
      if (mask.GetIsSelected(r)) result.SelectRecord(r, true);
    }
  } else {
    result.MaskedOrSet(*m_pSet, mask);
  }
}
XQ_CATCH("GetSet()", kClass)

void XqIndexKey::Resize(uint32_t ulRecords) try {
  CheckForm();
  if (m_pList != nullptr) {
    // Both forms lose every record and are left spanning ulRecords.
    m_pList->clear();
  } else {
    if (ulRecords > static_cast<uint32_t>(INT32_MAX))
      XqGenerateException("A set of %u records is too large", kClass, ulRecords);
    m_pSet->Reset(static_cast<int32_t>(ulRecords), false);
  }
  m_ulRecords = ulRecords;
}
XQ_CATCH("Resize()", kClass)

void XqIndexKey::AppendSet(XqSet& block, uint32_t ulRecords) try {
  CheckForm();
  // A ulRecords of 0 means the conversion decision uses the key's present count.
  if (ulRecords == 0) ulRecords = m_ulRecords;
  if (m_pList != nullptr) {
    // The block's members and the list's entries together decide whether the key becomes a set.
    const uint32_t ulMembers = static_cast<uint32_t>(block.GetNumberOfMembers()) + static_cast<uint32_t>(m_pList->size());
    if (GetShouldConvertToSet(ulMembers, ulRecords)) {
      ConvertArrayToSet();
      m_pSet->ByteAppend(block);
    } else {
      AppendSetToList(block);
    }
  } else {
    m_pSet->ByteAppend(block);
  }
  // The count grows by the block's full size, members or not.
  m_ulRecords += static_cast<uint32_t>(block.GetSize());
}
XQ_CATCH("AppendSet()", kClass)

void XqIndexKey::AppendSetToList(XqSet& block) try {
  CheckForm();
  if (m_pList == nullptr) XqGenerateException("AppendSetToList needs a key in list form", kClass);
  for (int32_t r = block.GetNextInSet(0); r != 0; r = block.GetNextInSet(r))
    m_pList->push_back(static_cast<int32_t>(m_ulRecords) + r);
}
XQ_CATCH("AppendSetToList()", kClass)

void XqIndexKey::Compress() try {
  // Only a set that is not yet packed is compressed; a list is left as it is.
  if (m_pSet != nullptr && !m_pSet->IsPacked()) m_pSet->PrivateCompress();
}
XQ_CATCH("Compress()", kClass)

void XqIndexKey::AdoptRecords(XqVector<int32_t>* pList, XqSet* pSet) {
  delete m_pList;
  delete m_pSet;
  m_pList = pList;
  m_pSet = pSet;
}

void XqIndexKey::Write(XqOutputStreamInterface& out) try {
  if (auto* pAlpha = dynamic_cast<XqRecordKeyAlpha*>(m_pValue)) {
    // Alpha values shorter than 8 are stored zero-padded to 8 bytes; longer ones use their own
    // stream form followed by a zero short.
    if (pAlpha->GetLength() < kShortAlphaForm) {
      char buffer[kShortAlphaForm] = {};
      pAlpha->GetValue(buffer);
      out.Write(buffer, kShortAlphaForm);
    } else {
      pAlpha->Write(out);
      out.WriteShort(0);
    }
  } else {
    m_pValue->Write(out);
  }
  WriteIndexSet(out);
}
XQ_CATCH("Write()", kClass)

void XqIndexKey::WriteIndexSet(XqOutputStreamInterface& out) try {
  CheckForm();
  // Form byte 1 means a set and 0 means a list; ReadIndexSet refuses any other value.
  const char cForm = m_pSet != nullptr ? 1 : 0;
  out.Write(&cForm, 1);
  if (m_pSet != nullptr)
    m_pSet->Write(out);
  else
    m_pList->WriteAsArray(out);
}
XQ_CATCH("WriteIndexSet()", kClass)

void XqIndexKey::Read(XqInputStreamInterface& in) try {
  if (auto* pAlpha = dynamic_cast<XqRecordKeyAlpha*>(m_pValue)) {
    // Mirrors Write, so the value's length must match the one written.
    if (pAlpha->GetLength() < kShortAlphaForm) {
      char buffer[kShortAlphaForm];
      in.Read(buffer, kShortAlphaForm, true);
      pAlpha->SetValue(buffer);
    } else {
      pAlpha->Read(in);
      // Reads and drops the zero short that Write puts after a long alpha value.
      in.ReadShort();
    }
  } else {
    m_pValue->Read(in);
  }
  ReadIndexSet(in);
}
XQ_CATCH("Read()", kClass)

void XqIndexKey::ReadIndexSet(XqInputStreamInterface& in) try {
  char cForm = 0;
  in.Read(&cForm, 1, true);
  // The new records are read whole before the present ones go, so a damaged
  // key is never left without its list or set.
  if (cForm == 0) {
    auto list = std::make_unique<XqVector<int32_t>>();
    list->Read(in);
    // Everything relies on an ascending list of numbers within the count.
    int32_t lPrevious = 0;
    for (int32_t r : *list) {
      // Over 100 records, {2,7,7} fails at the second 7, {0} fails because numbers start at 1, and
      // 101 fails as out of range.
      if (r <= lPrevious || static_cast<uint32_t>(r) > m_ulRecords)
        XqGenerateException("Damaged index key: record %d after %d in a list over %u records", kClass, r, lPrevious,
                            m_ulRecords);
      lPrevious = r;
    }
    AdoptRecords(list.release(), nullptr);
  } else if (cForm == 1) {
    auto set = std::make_unique<XqSet>();
    set->Read(in);
    // A set must span exactly the key's record count.
    if (static_cast<uint32_t>(set->GetSize()) != m_ulRecords)
      XqGenerateException("Damaged index key: a set of %d records in an index of %u records", kClass,
                          static_cast<int>(set->GetSize()), m_ulRecords);
    AdoptRecords(nullptr, set.release());
  } else {
    XqGenerateException("Damaged index key: form byte %d", kClass, static_cast<int>(cForm));
  }
}
XQ_CATCH("ReadIndexSet()", kClass)
