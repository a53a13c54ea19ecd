// Compressed-binary bit strings and fields, and the layout of a new record:
// Number fields first, then Short and Unsigned Short bit strings packed
// first-fit into 16-bit words together with the user bit fields, then the
// remaining fields, text and bytes last.
#include <algorithm>
#include <string>

#include "cbffile.h"
#include "xqini.h"

namespace {

constexpr const char* kFileClass = "CBFFile";
constexpr uint32_t kWordBits = 16;

bool IsShortType(char c) { return c == XQ_SHORT_FLD || c == XQ_USHORT_FLD; }

// The packing groups: numbers, bit strings, the rest, text and bytes.
int PackingGroup(const XqField& field) {
  switch (field.GetType()) {
    case XQ_NUMBER_FLD:
      return 0;
    case XQ_SHORT_FLD:
    case XQ_USHORT_FLD:
      return 1;
    case XQ_ALPHA_FLD:
    case XQ_BINARY_FLD:
      return 3;
    default:
      return 2;
  }
}

CBFField& AsCBFField(XqField* pField) { return static_cast<CBFField&>(*pField); }

}  // namespace

// ---- CBFBits ---------------------------------------------------------------------------

void CBFBits::SetPosition(uint32_t ulLength, uint32_t ulOffset) try {
  // A bit string must lie inside one 16-bit word: length 4 at offset 14 ends at bit 17, and 14/16
  // = 0 differs from 17/16 = 1, so it is refused.
  if (ulOffset / kWordBits != (ulOffset + ulLength - 1) / kWordBits)
    XqGenerateException("Bit string of length %u at offset %u would cross a %u-bit boundary", "CBFBits", ulLength,
                        ulOffset, kWordBits);
  // The position is stored only after the check passes, so a refused call leaves the previous
  // offset and length in place.
  m_ulOffset = ulOffset;
  m_ulLength = ulLength;
}
XQ_CATCH("SetPosition()", "CBFBits")

// ---- CBFField --------------------------------------------------------------------------

CBFField::CBFField() = default;

CBFField::CBFField(const CBFField& other)
    : XqField(other),
      m_usStartingBit(other.m_usStartingBit),
      m_usNumberOfBits(other.m_usNumberOfBits),
      m_lDivisor(other.m_lDivisor) {}

// Only the XqField part is taken from other; the starting bit, width and divisor are not copied
// from it.
CBFField::CBFField(const XqField& other) : XqField(other) {}

CBFField& CBFField::operator=(const CBFField& other) {
  if (&other != this) {
    XqField::operator=(other);
    m_usStartingBit = other.m_usStartingBit;
    m_usNumberOfBits = other.m_usNumberOfBits;
    m_lDivisor = other.m_lDivisor;
  }
  return *this;
}

CBFField::~CBFField() = default;

// The base reads the common keys first; a mapped field stops there. Type codes '0' and '1' both
// become Short, '2' Unsigned Short and '3' Number, and any other code keeps the type the base
// read.
void CBFField::Read(uint16_t usFieldNumber, XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) try {
  XqField::Read(usFieldNumber, section, pFileFlagTypes);
  if (IsMapped()) return;
  switch (section.GetString("Type", "")[0]) {
    case '0':
    case '1':
      SetType(XQ_SHORT_FLD);
      break;
    case '2':
      SetType(XQ_USHORT_FLD);
      break;
    case '3':
      SetType(XQ_NUMBER_FLD);
      break;
    default:
      break;
  }
  // Widths and starting bits beyond 16 bits cannot be valid; the file checks
  // them against the record at open, so they are only kept from wrapping here.
  const int32_t lStart = section.GetInt("StartingBit", 0);
  const int32_t lBits = section.GetInt("NumberOfBits", 0);
  // The range check comes before the casts below, so a value outside 0..0xFFFF is refused rather
  // than wrapped into 16 bits.
  if (lStart < 0 || lStart > 0xFFFF || lBits < 0 || lBits > 0xFFFF)
    XqGenerateException("Field %d has an invalid bit position (StartingBit %d, NumberOfBits %d)", "CBFField",
                        static_cast<int>(usFieldNumber), static_cast<int>(lStart), static_cast<int>(lBits));
  m_usStartingBit = static_cast<uint16_t>(lStart);
  m_usNumberOfBits = static_cast<uint16_t>(lBits);
  // A Divisor of 0 is kept as read; SetupFieldArray raises it to 1 only for a field whose width it
  // assigns.
  m_lDivisor = section.GetInt("Divisor", 0);
}
XQ_CATCH("Read()", "CBFField")

void CBFField::Write(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) const try {
  XqField::Write(section, pFileFlagTypes);
  if (IsMapped()) return;
  section.SetInt("StartingBit", m_usStartingBit);
  section.SetInt("NumberOfBits", m_usNumberOfBits);
  section.SetInt("Divisor", m_lDivisor);
  // The buffer starts as the field's own type character, and the three types Read recognises are
  // mapped back to their codes. A field read with code '1' is written back as '0'.
  char sType[2] = {GetType(), '\0'};
  if (GetType() == XQ_NUMBER_FLD) sType[0] = '3';
  if (GetType() == XQ_USHORT_FLD) sType[0] = '2';
  if (GetType() == XQ_SHORT_FLD) sType[0] = '0';
  section.SetString("Type", sType);
}
XQ_CATCH("Write()", "CBFField")

XqField* CBFField::Clone() const try { return new CBFField(*this); }
XQ_CATCH("Clone()", "CBFField")

// ---- Layout ----------------------------------------------------------------------------

void CBFFile::SetupFieldArray(vecXqFieldVector& fields) try {
  // Every field gets offset 0, starting bit 0 and its list position as its number. A field that
  // already has a width keeps its type, length and divisor; only fields of width 0 get one here.
  for (size_t i = 0; i < fields.size(); ++i) {
    CBFField* pField = dynamic_cast<CBFField*>(fields.at(i));
    if (pField == nullptr) XqGenerateException("Field %ld is not a CBFField.", kFileClass, static_cast<long>(i));
    pField->SetByteOffset(0);
    pField->SetStartingBit(0);
    pField->SetFieldNumber(static_cast<uint16_t>(i));
    if (pField->GetNumberOfBits() != 0) continue;
    if (pField->GetDivisor() == 0) pField->SetDivisor(1);
    switch (pField->GetType()) {
      case XQ_NUMBER_FLD:
      case XQ_CURRENCY_FLD:
      case XQ_LONG_FLD:
      case XQ_ULONG_FLD:
        // Currency, Long and Unsigned Long become 4-byte, 32-bit Number fields, so PackingGroup
        // places them with the numbers.
        pField->SetNumberOfBits(32);
        pField->SetType(XQ_NUMBER_FLD);
        pField->SetLength(4);
        break;
      case XQ_ALPHA_FLD:
      case XQ_BINARY_FLD:
        // Bytes travel like text: the packing order places them together.
        pField->SetNumberOfBits(static_cast<uint16_t>(8 * std::max<int16_t>(pField->GetLength(), 0)));
        break;
      case XQ_SHORT_FLD:
      case XQ_USHORT_FLD:
        pField->SetNumberOfBits(16);
        pField->SetLength(2);
        break;
      default:
        XqGenerateException("Field type '%c' is not supported by CBFFiles", kFileClass, pField->GetType());
    }
  }
}
XQ_CATCH("SetupFieldArray()", kFileClass)

void CBFFile::PackFields(vecXqFieldVector& fields) try { PackFields(nullptr, fields); }
XQ_CATCH("PackFields()", kFileClass)

void CBFFile::PackFields(XqVector<CBFBits>* pUserBitFields, vecXqFieldVector& fields) try {
  if (fields.empty()) XqGenerateException("Files must have at least one field", kFileClass);
  SetupFieldArray(fields);

  // Work on a copy of the pointers: the list keeps its order whatever fails.
  std::vector<XqField*> order(fields.begin(), fields.end());
  // The sort is by packing group, then widest first within a group, and it is stable, so equal
  // fields keep their list order. For example, Short fields of 4, 12 and 8 bits are ordered 12, 8,
  // 4, which makes the first-fit packing first-fit decreasing.
  std::stable_sort(order.begin(), order.end(), [](const XqField* a, const XqField* b) {
    const int ga = PackingGroup(*a), gb = PackingGroup(*b);
    if (ga != gb) return ga < gb;
    return static_cast<const CBFField*>(a)->GetNumberOfBits() > static_cast<const CBFField*>(b)->GetNumberOfBits();
  });

  uint32_t ulOffset = 0;
  size_t index = 0;
  // Numbers come first at 4 bytes each; three numbers sit at offsets 0, 4 and 8 and leave ulOffset
  // at 12.
  for (; index < order.size() && order[index]->GetType() == XQ_NUMBER_FLD; ++index) {
    order[index]->SetByteOffset(static_cast<uint16_t>(ulOffset));
    ulOffset += 4;
  }
  vecXqFieldVector view;  // a non-owning run in packing order for the bit packer
  // view is emptied on every exit from this function, thrown or not, so it no longer holds the
  // shared field pointers when it is destroyed.
  struct Release {
    vecXqFieldVector& v;
    ~Release() { v.clear(); }
  } release{view};
  view.assign(order.begin(), order.end());
  // The offset is checked before each narrowing to 16 bits. The final check at the end catches a
  // record whose last field ends past 0x7FFF.
  if (ulOffset > 0x7FFF) XqGenerateException("The record is longer than %d bytes", kFileClass, 0x7FFF);
  // PackShortFields moves index past the run of Short fields and returns the bytes their words
  // take, so the remaining fields start right after those words.
  ulOffset += PackShortFields(static_cast<uint16_t>(ulOffset), pUserBitFields, view, index);
  for (; index < order.size(); ++index) {
    if (ulOffset > 0x7FFF) XqGenerateException("The record is longer than %d bytes", kFileClass, 0x7FFF);
    order[index]->SetByteOffset(static_cast<uint16_t>(ulOffset));
    ulOffset += static_cast<uint32_t>(std::max<int16_t>(order[index]->GetLength(), 0));
  }
  if (ulOffset > 0x7FFF) XqGenerateException("The record is longer than %d bytes", kFileClass, 0x7FFF);
}
XQ_CATCH("PackFields()", kFileClass)

uint16_t CBFFile::PackShortFields(uint16_t usStart, XqVector<CBFBits>* pUserBitFields, vecXqFieldVector& fields,
                                  size_t& index) try {
  // The Short fields form one contiguous run because of the sort. This loop counts the run from
  // index, and index is moved past it before the run is packed.
  size_t k = 0;
  while (index + k < fields.size() && IsShortType(fields.at(index + k)->GetType())) ++k;
  const size_t first = index;
  index += k;
  const size_t u = pUserBitFields != nullptr ? pUserBitFields->size() : 0;
  // One word is reserved per Short field and per user bit field, each word with 16 free bits.
  // Every item needs at most one word, so a valid width always finds room.
  std::vector<uint32_t> freeBits(k + u, kWordBits);

  // First fit; a string wider than a word fits nowhere and is refused rather
  // than searched for past the counters.
  const auto findWord = [&freeBits](uint32_t ulBits) -> size_t {
    for (size_t w = 0; w < freeBits.size(); ++w)
      if (freeBits[w] >= ulBits) return w;
    return freeBits.size();
  };
  for (size_t i = first; i < first + k; ++i) {
    CBFField& field = AsCBFField(fields.at(i));
    const uint32_t nb = field.GetNumberOfBits();
    // A width of 0 or above 16 bits is refused directly instead of being searched for.
    const size_t w = nb == 0 || nb > kWordBits ? freeBits.size() : findWord(nb);
    if (w == freeBits.size())
      XqGenerateException("Field \"%s\" has %u bits; a Short or Unsigned Short field holds 1 to %u", kFileClass,
                          field.GetName(), nb, kWordBits);
    // The field's byte offset is the start of the word it lands in: usStart + 2 * w.
    field.SetByteOffset(static_cast<uint16_t>(usStart + 2 * w));
    // Starting bits are counted from 1 within the word. In an empty word (16 free bits) the field
    // starts at bit 1; after a 12-bit field leaves 4 free, the next field starts at bit 13.
    field.SetStartingBit(static_cast<uint16_t>(17 - freeBits[w]));
    field.SetLength(2);
    freeBits[w] -= nb;
  }
  for (size_t j = 0; j < u; ++j) {
    // XqVector is indexed from its lower bound, so the j-th element is found at j plus that bound.
    CBFBits& bits = (*pUserBitFields)[static_cast<int32_t>(j) + pUserBitFields->GetLowerBound()];
    const uint32_t ulLength = bits.GetLength();
    const size_t w = ulLength > kWordBits ? freeBits.size() : findWord(ulLength);
    if (w == freeBits.size())
      XqGenerateException("User bit field %u has %u bits; a bit field holds at most %u", kFileClass,
                          static_cast<unsigned>(j), ulLength, kWordBits);
    // User bit fields take absolute, 0-based bit offsets. With usStart 12, word 1 and 16 bits
    // free, the offset is 96 + 16 + 0 = 112.
    bits.SetPosition(ulLength, 8u * usStart + kWordBits * static_cast<uint32_t>(w) + kWordBits - freeBits[w]);
    freeBits[w] -= ulLength;
  }
  // First fit never touches a word while an earlier one is empty, so the used words form a prefix.
  // If three words carry bits, the packing takes 6 bytes.
  size_t used = 0;
  while (used < freeBits.size() && freeBits[used] != kWordBits) ++used;
  return static_cast<uint16_t>(2 * used);
}
XQ_CATCH("PackShortFields()", kFileClass)

// ---- User bit fields in the structure file ----------------------------------------------

void CBFFile::ReadUserBitFields(XqIniFile& ini, XqVector<CBFBits>* pTarget) try {
  // A null target means the file's own list. It is cleared first, so a failure part-way leaves
  // only the bit fields read before it.
  XqVector<CBFBits>& target = pTarget != nullptr ? *pTarget : m_userBitFields;
  target.clear();
  const int32_t n = ini.GetSection("FileInfo")->GetInt("NumberOfUserBitFields", 0);
  // Each bit field lies in a word of a record of at most 32767 bytes.
  if (n < 0 || n > 8 * 0x7FFF)
    XqGenerateException("Invalid number of user bit fields %d", kFileClass, static_cast<int>(n));
  for (int32_t i = 0; i < n; ++i) {
    const std::string sName = "UserBitField" + std::to_string(i);
    XqIniSection& section = *ini.GetSection(sName.c_str());
    const int32_t lBits = section.GetInt("NumberOfBits", 0);
    const int32_t lStart = section.GetInt("StartingBit", 0);
    if (lBits < 0 || lStart < 0)
      XqGenerateException("User bit field %d has an invalid position (StartingBit %d, NumberOfBits %d)", kFileClass,
                          static_cast<int>(i), static_cast<int>(lStart), static_cast<int>(lBits));
    CBFBits bits;
    // The file stores 1-based starting bits, and this subtracts 1 to get the 0-based offset:
    // StartingBit 113 becomes offset 112. SetPosition refuses a string that crosses a word.
    bits.SetPosition(static_cast<uint32_t>(lBits), static_cast<uint32_t>(lStart) - 1u);
    target.push_back(bits);
  }
}
XQ_CATCH("ReadUserBitFields()", kFileClass)

void CBFFile::WriteUserBitFields(XqIniFile& ini, const XqVector<CBFBits>* pSource) const try {
  const XqVector<CBFBits>& source = pSource != nullptr ? *pSource : m_userBitFields;
  // An empty list writes no keys at all, not even a count of 0.
  if (source.empty()) return;
  ini.GetSection("FileInfo")->SetInt("NumberOfUserBitFields", static_cast<int32_t>(source.size()));
  for (size_t i = 0; i < source.size(); ++i) {
    const std::string sName = "UserBitField" + std::to_string(i);
    XqIniSection& section = *ini.GetSection(sName.c_str());
    section.SetInt("NumberOfBits", static_cast<int32_t>(source.at(i).GetLength()));
    // The offset is turned back into the file's 1-based form, the reverse of ReadUserBitFields.
    section.SetInt("StartingBit", static_cast<int32_t>(source.at(i).GetOffset() + 1));
  }
}
XQ_CATCH("WriteUserBitFields()", kFileClass)

void CBFFile::GetUserBitFields(XqVector<CBFBits>& out) const try {
  out = m_userBitFields;
}
XQ_CATCH("GetUserBitFields()", kFileClass)

void CBFFile::SetUserBitFields(const XqVector<CBFBits>& bits) try { m_userBitFields = bits; }
XQ_CATCH("SetUserBitFields()", kFileClass)
