#include "xqset.h"

#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "xqiointerface.h"
#include "xqstream.h"

namespace {

constexpr const char* kClass = "XqSet";
constexpr char kStreamTag = 11;
constexpr uint16_t kStreamVersion = 400;
constexpr int32_t kSpare = 8;
constexpr int kMaxRun = 255;

int32_t ByteLengthFor(int32_t lSize) { return lSize == 0 ? 0 : (lSize - 1) / 8 + 1; }

// The bits of the last used byte that belong to records 1..N.
uint8_t LastByteMask(int32_t lSize) {
  const int iUsed = lSize - (ByteLengthFor(lSize) - 1) * 8;
  return static_cast<uint8_t>(0xFFu << (8 - iUsed));
}

uint64_t LoadBlock(const uint8_t* p) {
  uint64_t u;
  std::memcpy(&u, p, sizeof u);
  return u;
}

void StoreBlock(uint8_t* p, uint64_t u) { std::memcpy(p, &u, sizeof u); }

bool IsRunByte(uint8_t b) { return b == 0x00 || b == 0xFF; }

[[noreturn]] void ThrowNegativeSize() { XqGenerateException("Invalid (negative) set size requested.", kClass); }

[[noreturn]] void ThrowOverrun(int64_t llReached, int32_t lByteLength) {
  XqGenerateException("Overrun! Wrote up to %d bytes in a %d byte chunk", kClass,
                      static_cast<int>(llReached > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                                    : llReached),
                      static_cast<int>(lByteLength));
}

}  // namespace

XqSet::XqSet(int32_t lSize, bool bAllIn) try {
  Init(lSize);
  m_bytes.ResizeChunk(static_cast<uint32_t>(m_lByteLength + kSpare), true, bAllIn ? '\xFF' : '\0');
  ClearTail();
  m_lMembers = bAllIn ? lSize : 0;
}
XQ_CATCH("constructor(long, bool)", kClass)

XqSet::XqSet(const XqSet& other) try {
  Init(other.m_lSize);
  Copy(other);
}
XQ_CATCH("Copy Constructor", kClass)

XqSet& XqSet::operator=(const XqSet& other) try {
  Copy(other);
  return *this;
}
XQ_CATCH("Assignment operator", kClass)

XqSet::~XqSet() = default;

XqSet* XqSet::Clone() const try { return new XqSet(*this); }
XQ_CATCH("Clone()", kClass)

void XqSet::Copy(const XqSet& other) try {
  if (this == &other) return;
  // The bytes first: a failed copy leaves this set whole.
  m_bytes.Copy(other.m_bytes);
  m_lSize = other.m_lSize;
  m_lByteLength = other.m_lByteLength;
  m_bPacked = other.m_bPacked;
  m_lMembers = other.m_lMembers;
}
XQ_CATCH("Copy()", kClass)

void XqSet::Init(int32_t lSize) try {
  if (lSize < 0) ThrowNegativeSize();
  m_lSize = lSize;
  m_lMembers = 0;
  m_lByteLength = ByteLengthFor(lSize);
  m_bPacked = false;
}
XQ_CATCH("Init()", kClass)

// Clears the bits behind record N and every byte after the last used one.
void XqSet::ClearTail() {
  uint8_t* p = Bits();
  if (m_lByteLength > 0) p[m_lByteLength - 1] &= LastByteMask(m_lSize);
  const uint32_t ulSize = m_bytes.GetSize();
  if (ulSize > static_cast<uint32_t>(m_lByteLength)) std::memset(p + m_lByteLength, 0, ulSize - m_lByteLength);
}

void XqSet::CheckRecord(int32_t r, int32_t lLast) const {
  if (r < 1 || r > lLast)
    XqGenerateException("Set record value of %ld not valid for set with %ld records.", kClass, static_cast<long>(r),
                        static_cast<long>(m_lSize));
}

void XqSet::CheckSameSize(const XqSet& other) const {
  if (other.m_lSize != m_lSize)
    XqGenerateException("The sets are not the same size; this set has %d records and the other set has %d", kClass,
                        static_cast<int>(m_lSize), static_cast<int>(other.m_lSize));
}

int32_t XqSet::GetNumberOfMembers() try {
  if (m_lMembers == -1) {
    PrivateExpand();
    const uint8_t* p = Bits();
    int64_t llCount = 0;
    int32_t i = 0;
    for (; i + 8 <= m_lByteLength; i += 8) llCount += std::popcount(LoadBlock(p + i));
    for (; i < m_lByteLength; ++i) llCount += std::popcount(p[i]);
    m_lMembers = static_cast<int32_t>(llCount);
  }
  return m_lMembers;
}
XQ_CATCH("GetNumberOfMembers()", kClass)

bool XqSet::GetIsSelectedChecked(int32_t r) try {
  CheckRecord(r, m_lSize);
  PrivateExpand();
  return (Bits()[(r - 1) >> 3] & (0x80u >> ((r - 1) & 7))) != 0;
}
XQ_CATCH("GetIsSelected()", kClass)

void XqSet::SelectRecord(int32_t r, bool bMember) try {
  CheckRecord(r, m_lSize);
  PrivateExpand();
  uint8_t& b = Bits()[(r - 1) >> 3];
  const uint8_t bit = static_cast<uint8_t>(0x80u >> ((r - 1) & 7));
  const bool bWas = (b & bit) != 0;
  if (bWas == bMember) return;
  if (bMember)
    b |= bit;
  else
    b &= static_cast<uint8_t>(~bit);
  if (m_lMembers != -1) m_lMembers += bMember ? 1 : -1;
}
XQ_CATCH("SelectRecord()", kClass)

void XqSet::AllRecords() try {
  if (m_bPacked) {
    // The packed bytes are not needed: every bit is about to be set.
    m_bytes.Resize(m_lByteLength + kSpare);
    m_bPacked = false;
  }
  if (m_lByteLength > 0) std::memset(Bits(), 0xFF, static_cast<size_t>(m_lByteLength));
  ClearTail();
  m_lMembers = m_lSize;
}
XQ_CATCH("AllRecords()", kClass)

void XqSet::NoRecords() try {
  if (m_bPacked) {
    m_bytes.Resize(m_lByteLength + kSpare);
    m_bPacked = false;
  }
  if (m_bytes.GetSize() > 0) std::memset(Bits(), 0, m_bytes.GetSize());
  m_lMembers = 0;
}
XQ_CATCH("NoRecords()", kClass)

void XqSet::Reset(int32_t lSize, bool bAllIn) try {
  if (lSize < 0) ThrowNegativeSize();
  const int32_t lByteLength = ByteLengthFor(lSize);
  // Grown before anything changes, so that a failed allocation leaves the set
  // as it was. The bytes never shrink here.
  if (m_bytes.GetSize() < static_cast<uint32_t>(lByteLength + kSpare))
    m_bytes.ResizeChunk(static_cast<uint32_t>(lByteLength + kSpare), true, 0);
  m_lSize = lSize;
  m_lByteLength = lByteLength;
  m_bPacked = false;
  if (bAllIn)
    AllRecords();
  else
    NoRecords();
}
XQ_CATCH("Reset()", kClass)

void XqSet::AddToSet(int32_t r, bool bMember) try {
  if (m_lSize == std::numeric_limits<int32_t>::max())
    XqGenerateException("Set record value of %ld not valid for set with %ld records.", kClass, static_cast<long>(r),
                        static_cast<long>(m_lSize));
  CheckRecord(r, m_lSize + 1);
  PrivateExpand();
  const int32_t lNewSize = m_lSize + 1;
  const int32_t lNewByteLength = ByteLengthFor(lNewSize);
  if (m_bytes.GetSize() < static_cast<uint32_t>(lNewByteLength + kSpare))
    m_bytes.ResizeChunk(static_cast<uint32_t>(lNewByteLength + kSpare), false, 0);

  // From the byte that holds r: bits before r stay, bits from r on move one
  // place towards the least significant end, each byte's lowest bit carries
  // into the next byte's highest. The carry out of the last byte is a bit
  // behind N, so it is 0.
  const int32_t k = (r - 1) >> 3;
  const int iBit = (r - 1) & 7;
  uint8_t* p = m_bytes.AsPtrAtOffset<uint8_t>(k);
  const uint8_t low = static_cast<uint8_t>(0xFFu >> iBit);
  uint8_t carry = p[0] & 1u;
  p[0] = static_cast<uint8_t>((p[0] & ~low) | ((p[0] & low) >> 1));
  for (int32_t j = 1; j < lNewByteLength - k; ++j) {
    const uint8_t b = p[j];
    p[j] = static_cast<uint8_t>((b >> 1) | (carry << 7));
    carry = b & 1u;
  }
  m_lSize = lNewSize;
  m_lByteLength = lNewByteLength;
  if (bMember) SelectRecord(r, true);
}
XQ_CATCH("AddToSet()", kClass)

void XqSet::DeleteFromSet(int32_t r) try {
  CheckRecord(r, m_lSize);
  PrivateExpand();
  const int32_t k = (r - 1) >> 3;
  const int iBit = (r - 1) & 7;
  uint8_t* p = m_bytes.AsPtrAtOffset<uint8_t>(k);
  const bool bWasMember = (p[0] & (0x80u >> iBit)) != 0;

  // Bits before r stay, r's bit goes, every later bit moves one place
  // towards the most significant end and takes in the next byte's highest;
  // the last byte takes in a 0.
  const int32_t lBytes = m_lByteLength - k;
  auto next = [&](int32_t j) -> uint8_t { return j + 1 < lBytes ? static_cast<uint8_t>(p[j + 1] >> 7) : 0; };
  const uint8_t keep = static_cast<uint8_t>(~(0xFFu >> iBit));
  const uint8_t later = static_cast<uint8_t>(0x7Fu >> iBit);
  p[0] = static_cast<uint8_t>((p[0] & keep) | ((p[0] & later) << 1) | next(0));
  for (int32_t j = 1; j < lBytes; ++j) p[j] = static_cast<uint8_t>((p[j] << 1) | next(j));

  m_lSize -= 1;
  m_lByteLength = ByteLengthFor(m_lSize);
  if (bWasMember && m_lMembers != -1) m_lMembers -= 1;
}
XQ_CATCH("DeleteFromSet()", kClass)

void XqSet::Truncate(int32_t n) try {
  if (n < 0) ThrowNegativeSize();
  if (n >= m_lSize) return;
  PrivateExpand();
  const int32_t lByteLength = ByteLengthFor(n);
  m_bytes.Resize(lByteLength + kSpare);
  m_lSize = n;
  m_lByteLength = lByteLength;
  ClearTail();
  m_lMembers = -1;
}
XQ_CATCH("Truncate()", kClass)

// this = combine(this, other, mask) block by block over the bits and the
// first spare block; sizes are checked and the count forgotten first.
template <class Combine>
void XqSet::CombineBlocks(XqSet& other, XqSet* pMask, Combine combine) {
  CheckSameSize(other);
  if (pMask != nullptr) CheckSameSize(*pMask);
  m_lMembers = -1;
  PrivateExpand();
  other.PrivateExpand();
  if (pMask != nullptr) pMask->PrivateExpand();
  uint8_t* p = Bits();
  const uint8_t* q = other.Bits();
  const uint8_t* m = pMask != nullptr ? pMask->Bits() : q;
  for (int32_t i = 0; i <= m_lByteLength; i += 8)
    StoreBlock(p + i, combine(LoadBlock(p + i), LoadBlock(q + i), LoadBlock(m + i)));
}

void XqSet::AndSet(XqSet& other) try {
  CombineBlocks(other, nullptr, [](uint64_t a, uint64_t b, uint64_t) { return a & b; });
}
XQ_CATCH("AndSet()", kClass)

void XqSet::OrSet(XqSet& other) try {
  CombineBlocks(other, nullptr, [](uint64_t a, uint64_t b, uint64_t) { return a | b; });
}
XQ_CATCH("OrSet()", kClass)

void XqSet::MaskedOrSet(XqSet& other, XqSet& mask) try {
  CombineBlocks(other, &mask, [](uint64_t a, uint64_t b, uint64_t m) { return a | (b & m); });
}
XQ_CATCH("MaskedOrSet()", kClass)

void XqSet::ByteAppend(XqSet& other) try {
  if (m_lSize % 8 != 0)
    XqGenerateException("%d is not a multiple of %d", kClass, static_cast<int>(m_lSize), 8);
  if (&other == this) {
    XqSet copy(other);
    ByteAppend(copy);
    return;
  }
  if (other.m_lSize > std::numeric_limits<int32_t>::max() - m_lSize)
    XqGenerateException("A set of %ld records cannot take %ld more", kClass, static_cast<long>(m_lSize),
                        static_cast<long>(other.m_lSize));
  uint32_t ulAppendAt;
  if (other.m_bPacked) {
    PrivateCompress();
    ulAppendAt = m_bytes.GetSize();
  } else {
    PrivateExpand();
    ulAppendAt = static_cast<uint32_t>(m_lByteLength);
  }
  const uint64_t ullNewSize = static_cast<uint64_t>(ulAppendAt) + other.m_bytes.GetSize();
  if (ullNewSize > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    XqGenerateException("A set of %ld records cannot take %ld more", kClass, static_cast<long>(m_lSize),
                        static_cast<long>(other.m_lSize));
  m_bytes.Resize(static_cast<int32_t>(ullNewSize));
  if (other.m_bytes.GetSize() > 0)
    std::memcpy(m_bytes.AsPtr(ulAppendAt), other.m_bytes.AsPtr(), other.m_bytes.GetSize());
  m_lSize += other.m_lSize;
  m_lByteLength = ByteLengthFor(m_lSize);
  m_lMembers = (m_lMembers == -1 || other.m_lMembers == -1) ? -1 : m_lMembers + other.m_lMembers;
}
XQ_CATCH("ByteAppend()", kClass)

int32_t XqSet::GetNextInSet(int32_t r) try {
  if (r < 0) r = 0;
  if (r >= m_lSize) return 0;
  PrivateExpand();
  const uint8_t* p = Bits();
  // The rest of the byte that holds record r + 1.
  int32_t i = r >> 3;
  uint8_t b = static_cast<uint8_t>(p[i] & (0xFFu >> (r & 7)));
  if (!b) {
    ++i;
    // Whole empty blocks, then single bytes; the spare bytes are 0, so the
    // walk stops at the byte length.
    while (i + 8 <= m_lByteLength && LoadBlock(p + i) == 0) i += 8;
    while (i < m_lByteLength && p[i] == 0) ++i;
    if (i >= m_lByteLength) return 0;
    b = p[i];
  }
  const int32_t lFound = i * 8 + std::countl_zero(b) + 1;
  return lFound <= m_lSize ? lFound : 0;
}
XQ_CATCH("GetNextInSet()", kClass)

int32_t XqSet::GetNextNotInSet(int32_t r) try {
  if (r < 0) r = 0;
  if (r >= m_lSize) return 0;
  PrivateExpand();
  const uint8_t* p = Bits();
  int32_t i = r >> 3;
  // Records up to r count as members for this search.
  uint8_t b = static_cast<uint8_t>(~(p[i] | ~(0xFFu >> (r & 7))));
  if (!b) {
    ++i;
    while (i + 8 <= m_lByteLength && LoadBlock(p + i) == ~uint64_t{0}) i += 8;
    while (i < m_lByteLength && p[i] == 0xFF) ++i;
    if (i >= m_lByteLength) return 0;
    b = static_cast<uint8_t>(~p[i]);
  }
  const int32_t lFound = i * 8 + std::countl_zero(b) + 1;
  return lFound <= m_lSize ? lFound : 0;
}
XQ_CATCH("GetNextNotInSet()", kClass)

int32_t XqSet::GetPreviousNotInSet(int32_t r) try {
  if (r <= 1) return 0;
  int32_t lStart = r - 1;
  if (lStart > m_lSize) lStart = m_lSize;
  if (lStart < 1) return 0;
  PrivateExpand();
  const uint8_t* p = Bits();
  int32_t i = (lStart - 1) >> 3;
  // Non-members of the byte up to record lStart.
  uint8_t b = static_cast<uint8_t>(~p[i] & ~(0xFFu >> (((lStart - 1) & 7) + 1)));
  while (!b) {
    if (--i < 0) return 0;
    b = static_cast<uint8_t>(~p[i]);
  }
  return i * 8 + 8 - std::countr_zero(b);
}
XQ_CATCH("GetPreviousNotInSet()", kClass)

void XqSet::PrivateCompress() try {
  if (m_bPacked) return;
  const uint8_t* p = Bits();
  std::vector<uint8_t> packed;
  packed.reserve(static_cast<size_t>(m_lByteLength) + kSpare);
  for (int32_t i = 0; i < m_lByteLength; ++i) {
    const uint8_t b = p[i];
    packed.push_back(b);
    if (IsRunByte(b)) {
      int n = 1;
      int32_t j = i + 1;
      while (j < m_lByteLength && p[j] == b && n < kMaxRun) {
        ++n;
        ++j;
      }
      packed.push_back(static_cast<uint8_t>(n));
      i = j - 1;
    }
  }
  XqResizableChunk bytes(static_cast<int32_t>(packed.size()));
  if (!packed.empty()) std::memcpy(bytes.AsPtr(), packed.data(), packed.size());
  m_bytes.Swap(bytes);
  m_bPacked = true;
}
XQ_CATCH("PrivateCompress()", kClass)

void XqSet::PrivateExpand() try {
  if (!m_bPacked) return;
  XqResizableChunk bits(m_lByteLength + kSpare);
  uint8_t* out = bits.AsPtr<uint8_t>();
  const uint8_t* in = m_bytes.AsPtr<uint8_t>();
  const uint32_t ulPacked = m_bytes.GetSize();
  uint32_t i = 0;
  int32_t o = 0;
  // Every read is tested against the packed length: damaged data must not
  // make the expansion read beyond it.
  auto truncated = [&] {
    XqGenerateException("Packed set data ends after %u bytes with %d of %d bytes unpacked", kClass, ulPacked,
                        static_cast<int>(o), static_cast<int>(m_lByteLength));
  };
  while (o < m_lByteLength) {
    if (i >= ulPacked) truncated();
    const uint8_t b = in[i++];
    if (!IsRunByte(b)) {
      out[o++] = b;
      continue;
    }
    if (i >= ulPacked) truncated();
    const uint8_t n = in[i++];
    if (n == 0) XqGenerateException("Packed set data holds a run of 0 bytes at byte %u", kClass, i - 1);
    if (static_cast<int64_t>(o) + n > m_lByteLength) ThrowOverrun(static_cast<int64_t>(o) + n, m_lByteLength);
    std::memset(out + o, b, n);
    o += n;
  }
  m_bytes.Swap(bits);
  m_bPacked = false;
  // Damaged data could have set bits behind N; no search may find them.
  ClearTail();
}
XQ_CATCH("PrivateExpand()", kClass)

void XqSet::Write(XqOutputStreamInterface& out) try {
  PrivateCompress();
  out.WriteXqHeader(kStreamTag, kStreamVersion);
  out.WriteLong(m_lSize);
  out.WriteLong(m_lByteLength);
  out.WriteLong(m_lMembers);
  if (m_bytes.GetSize() > 0) out.Write(m_bytes.AsPtr(), m_bytes.GetSize());
}
XQ_CATCH("Write()", kClass)

void XqSet::Read(XqInputStreamInterface& in) try {
  if (in.ReadXqHeader(kStreamTag) != kStreamVersion) XqGenerateException("Invalid set header information", kClass);
  const int32_t lSize = in.ReadLong();
  const int32_t lByteLength = in.ReadLong();
  const int32_t lMembers = in.ReadLong();
  // The stored byte length and count must agree with the size; otherwise the
  // tokens would be read against a wrong end.
  if (lSize < 0 || lByteLength != ByteLengthFor(lSize) || lMembers < -1 || lMembers > lSize)
    XqGenerateException("Invalid set header information", kClass);

  // A stream that knows its size must hold at least one packed byte for every
  // 255 bytes of bits.
  if (auto* pIO = dynamic_cast<XqIOInterface*>(&in)) {
    const uint64_t ullSize = pIO->GetFileSize64();
    const uint64_t ullAt = pIO->Tell64();
    const uint64_t ullLeft = ullSize > ullAt ? ullSize - ullAt : 0;
    const uint64_t ullNeeded = (static_cast<uint64_t>(lByteLength) + kMaxRun - 1) / kMaxRun;
    if (ullLeft < ullNeeded)
      XqGenerateException("A set of %d bytes cannot be read from the %llu bytes left in the stream", kClass,
                          static_cast<int>(lByteLength), static_cast<unsigned long long>(ullLeft));
  }

  // The storage grows with what was read, not with the stored length, so a
  // damaged length fails at the end of the data before it claims memory.
  // The members are counted on the way: a stored count is only a cache of
  // the bits, and one that damage made wrong would have a key with records
  // taken for an empty one. Bits behind N are no members.
  std::vector<uint8_t> packed;
  int64_t e = 0;
  int64_t llMembers = 0;
  const uint8_t ucLast = lSize > 0 ? LastByteMask(lSize) : 0;
  while (e < lByteLength) {
    uint8_t b;
    in.Read(&b, 1, true);
    packed.push_back(b);
    int64_t n = 1;
    if (IsRunByte(b)) {
      uint8_t ucRun;
      in.Read(&ucRun, 1, true);
      packed.push_back(ucRun);
      if (ucRun == 0)
        XqGenerateException("Packed set data holds a run of 0 bytes at byte %u", kClass,
                            static_cast<unsigned>(packed.size() - 1));
      n = ucRun;
      if (e + n > lByteLength) ThrowOverrun(e + n, lByteLength);
    }
    e += n;
    llMembers += std::popcount(b) * n;
    if (e == lByteLength) llMembers -= std::popcount(static_cast<uint8_t>(b & ~ucLast));
  }
  XqResizableChunk bytes(static_cast<int32_t>(packed.size()));
  if (!packed.empty()) std::memcpy(bytes.AsPtr(), packed.data(), packed.size());
  m_bytes.Swap(bytes);
  m_lSize = lSize;
  m_lByteLength = lByteLength;
  m_lMembers = static_cast<int32_t>(llMembers);
  m_bPacked = true;
}
XQ_CATCH("Read()", kClass)
