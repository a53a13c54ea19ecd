/*
 * Describes the fields of a record layout and the named flags and types they use, and moves fields
 * to and from ini sections. A flag type is a bit mask whose lowest set bit gives the shift, so
 * both single-bit and multi-bit flags share one word. Read and ReadMappedField fill a field from
 * its section, checking values that place its bytes in a record, and Write puts the same keys
 * back. Flag words are written key by key against FlagsInUse, so reads and writes agree. GetFormat
 * finds a named format on first use and caches it: from the field's file's library when the file
 * class is present, else from the global one.
 */
#include "xqfield.h"

#include <bit>
#include <cstring>

#include "xqfilter.h"
#include "xqformat.h"
#include "xqini.h"
#include "xqprogress.h"

#if __has_include("xqfile.h")
#include "xqfile.h"
// Set only when the file class header exists; GetFormat then asks the field's file for its format
// library.
#define XQ_FIELD_HAS_FILE_CLASS 1
#endif

namespace {

constexpr const char* kClass = "XqField";
// The same mask as the built-in NonNativeDataSource flag; GetFormat looks up such a field's format
// by name alone.
constexpr uint32_t kNonNativeDataSource = 16;

// The list that fields read and write flags against: the global one, or the
// built-in flags in name order when the library has not been started, so
// that fields read the same either way.
const vecXqFlagTypes& FlagsInUse() {
  if (const vecXqFieldFlags* pFlags = XqGetFieldFlags()) return *pFlags;
  // Built once, at the first call that finds no global list; every later call without a global
  // list returns this same list.
  static const vecXqFieldFlags builtIn = [] {
    vecXqFieldFlags v;
    for (XqFlagType* p : XqGetBuiltInFieldFlags()) v.InsertElement(p);
    return v;
  }();
  return builtIn;
}

// Null until XqSetFieldFlags stores a list; only the pointer is kept here, and nothing here
// deletes the list.
vecXqFieldFlags*& GlobalFieldFlags() {
  static vecXqFieldFlags* pFlags = nullptr;
  return pFlags;
}

// Reads one flag type's key into a word.
void ReadFlag(XqIniSection& section, const XqFlagType& flag, uint32_t& ulWord) {
  // A single-bit flag is a boolean key. A wider one is a number shifted into place and cut to the
  // mask: with mask 0x30, value 2 gives 0x20, and value 5 gives 0x50 & 0x30 = 0x10.
  if (flag.IsSingleBit()) {
    if (section.GetBool(flag.GetName(), false)) ulWord |= flag.GetMask();
  } else {
    // A value wider than the flag would spill into its neighbours' bits.
    const uint32_t ulValue = static_cast<uint32_t>(section.GetInt(flag.GetName(), 0));
    ulWord |= (ulValue << flag.GetShift()) & flag.GetMask();
  }
}

// Writes one flag type's key when the word holds its bits; answers whether it did.
bool WriteFlag(XqIniSection& section, const XqFlagType& flag, uint32_t ulWord) {
  // With mask 0x30, word 0x25 gives (0x20) >> 4 = 2. A value of 0 writes no key, and ReadFlag's
  // default of 0 reads that back the same.
  const uint32_t ulValue = (ulWord & flag.GetMask()) >> flag.GetShift();
  if (ulValue == 0) return false;
  if (flag.IsSingleBit())
    section.SetBool(flag.GetName(), true);
  else
    section.SetInt(flag.GetName(), static_cast<int32_t>(ulValue));
  return true;
}

// The type a field asks its format library for: '$' is a number; types a
// format cannot hold are looked up by name alone (0).
char FormatLookupType(char cType) {
  // Currency fields use number formats; 0 makes GetFormat look the format up by name only.
  if (cType == XQ_CURRENCY_FLD) return XQ_NUMBER_FLD;
  return XqIsFormatType(cType) ? cType : '\0';
}

}  // namespace

// ---- Flag types --------------------------------------------------------------------

XqFlagType::XqFlagType(const char* sDescription, const char* sName, uint32_t ulMask, bool bSystem)
    : m_sDescription(sDescription), m_sName(sName), m_bSystem(bSystem) {
  // SetMask also derives the shift, so mask and shift always agree.
  SetMask(ulMask);
}

XqFlagType::XqFlagType(const XqFlagType& other) = default;
XqFlagType& XqFlagType::operator=(const XqFlagType& other) = default;
XqFlagType::~XqFlagType() = default;

XqFlagType* XqFlagType::Clone() const { return new XqFlagType(*this); }

void XqFlagType::SetMask(uint32_t ulMask) {
  m_ulMask = ulMask;
  SetShift(ulMask);
}

void XqFlagType::SetShift(uint32_t ulMask) {
  // The shift is the position of the lowest set bit: mask 0x30 gives 4. A zero mask gives 0.
  m_usShift = ulMask == 0 ? 0 : static_cast<uint16_t>(std::countr_zero(ulMask));
}

uint16_t XqFlagType::GetBitCount() const {
  // The width of the shifted mask: 0x30 >> 4 = 0x3 gives 2. A mask with a gap such as 0x28 gives
  // 0x5, width 3.
  return static_cast<uint16_t>(std::bit_width(m_ulMask >> m_usShift));
}

const std::array<XqFlagType*, 5>& XqGetBuiltInFieldFlags() {
  // All five are system flags on masks 1, 2, 4, 8 and 16. They are statics, so the returned
  // pointers stay valid for the life of the program.
  static XqFlagType hidden("Field is invisible", "Hidden", 1, true);
  static XqFlagType required("Field must have a value", "Required", 2, true);
  static XqFlagType system("Field is not used for user data", "System", 4, true);
  static XqFlagType readOnly("Field can not be updated", "ReadOnly", 8, true);
  static XqFlagType nonNative(
      "Field's data source (e.g. database) storage format differs from its memory-buffer storage format",
      "NonNativeDataSource", 16, true);
  static const std::array<XqFlagType*, 5> flags = {&hidden, &required, &system, &readOnly, &nonNative};
  return flags;
}

vecXqFieldFlags* XqGetFieldFlags() { return GlobalFieldFlags(); }

void XqSetFieldFlags(vecXqFieldFlags* pFlags) { GlobalFieldFlags() = pFlags; }

// ---- Field types -------------------------------------------------------------------

XqFieldType::XqFieldType(bool bNumeric, char cLetter, const char* sName, double dMinimum, double dMaximum,
                         bool bLast) try
    : m_bNumeric(bNumeric), m_cLetter(cLetter), m_sName(sName), m_dMinimum(dMinimum), m_dMaximum(dMaximum),
      m_bLast(bLast) {
}
XQ_CATCH("XqFieldType()", "XqFieldType")

const std::array<const XqFieldType*, 12>& XqFieldType::GetAll() {
  // Find searches in this array's order. Boolean is the one type built with bLast false.
  static const XqFieldType alpha(false, 'A', "Alpha", 0, 255, true);
  static const XqFieldType binary(false, 'Y', "Binary", 0, 255, true);
  static const XqFieldType longType(true, 'I', "Long", -2147483648.0, 2147483647.0, true);
  static const XqFieldType shortType(true, 'S', "Short", -32768, 32767, true);
  static const XqFieldType ushortType(true, 'U', "Unsigned Short", 0, 65535, true);
  static const XqFieldType ulongType(true, 'W', "Unsigned Long", 0, 4294967295.0, true);
  static const XqFieldType number(true, 'N', "Number", -1.7976931348623157e308, 1.7976931348623157e308, true);
  static const XqFieldType date(false, 'D', "Date", 8, 8, true);
  static const XqFieldType time(false, 'T', "Time", 9, 9, true);
  static const XqFieldType stamp(false, '@', "Timestamp", 17, 17, true);
  static const XqFieldType boolean(true, 'L', "Boolean", 0, 1, false);
  static const XqFieldType blob(false, 'B', "Blob", 0, 4294967295.0, true);
  static const std::array<const XqFieldType*, 12> all = {&alpha,  &binary, &longType, &shortType,
                                                         &ushortType, &ulongType, &number, &date,
                                                         &time,   &stamp,  &boolean,  &blob};
  return all;
}

const XqFieldType* XqFieldType::Find(char cLetter) {
  // A linear search of the twelve types; a letter that none has gives null.
  for (const XqFieldType* p : GetAll())
    if (p->GetLetter() == cLetter) return p;
  return nullptr;
}

// ---- Fields: construction and copying ------------------------------------------------

XqField::XqField() = default;

XqField::XqField(const char* sName, uint16_t usNumber, char cType, int16_t sLength, int16_t sPrecision,
                 uint16_t usCategory) try {
  // A negative precision keeps the member's default.
  SetName(sName);
  m_usFieldNumber = usNumber;
  m_cType = cType;
  SetLength(sLength);
  if (sPrecision >= 0) m_sPrecision = sPrecision;
  m_usCategory = usCategory;
}
XQ_CATCH("XqField(char...)", kClass)

XqField::XqField(const XqField& other) try : XqArrayPointerObject(other) { Copy(other); }
XQ_CATCH("Copy Constructor", kClass)

XqField& XqField::operator=(const XqField& other) {
  Copy(other);
  return *this;
}

XqField::~XqField() = default;

XqField* XqField::Clone() const try { return new XqField(*this); }
XQ_CATCH("Clone()", kClass)

void XqField::Copy(const XqField& other) try {
  // A self-copy returns at once, before SetName and SetFormat could act on the field's own
  // members.
  if (&other == this) return;
  // A category of 65535 becomes -1 here, which SetName ignores; the direct assignment at the end
  // copies it anyway.
  SetName(other.GetName(), other.GetDescription(), other.GetMappedFieldName(),
          static_cast<int16_t>(other.m_usCategory));
  m_usFieldNumber = other.m_usFieldNumber;
  m_cType = other.m_cType;
  SetLength(other.m_sLength);
  if (other.m_sPrecision >= 0) m_sPrecision = other.m_sPrecision;
  m_usByteOffset = other.m_usByteOffset;
  SetIndexCount(other.m_sIndexCount);
  m_sUserDefined = other.m_sUserDefined;
  // An owned format is cloned. Otherwise only the option and name are copied, and SetFormat with a
  // null filter releases this field's filter; the next step then clones the source's filter, if it
  // has one.
  if (other.m_bFormatOwned && other.m_pFormat) {
    SetFormat(*other.m_pFormat);
  } else {
    // A looked-up format is not shared by copies: the copy finds it again by name.
    SetFormat(other.m_ucFormatOption, other.GetFormatName(), nullptr);
  }
  if (other.m_pFilter) m_pFilter.reset(other.m_pFilter->Clone());
  // Only the pointer is copied: both fields name the same file.
  m_pFile = other.m_pFile;
  m_ulFlags = other.m_ulFlags;
  m_ulUserFlags = other.m_ulUserFlags;
  m_ulFileFlags = other.m_ulFileFlags;
  m_usCategory = other.m_usCategory;
}
XQ_CATCH("Copy()", kClass)

// ---- Fields: setters ---------------------------------------------------------------

void XqField::SetName(const char* sName, const char* sDescription, const char* sMappedTo, int16_t sCategory) try {
  m_sName = sName;
  m_sDescription = sDescription;
  m_sMappedTo = sMappedTo;
  // A negative category leaves the current one.
  if (sCategory >= 0) m_usCategory = static_cast<uint16_t>(sCategory);
}
XQ_CATCH("SetName()", kClass)

void XqField::SetMappedFieldName(const char* sName) try { m_sMappedTo = sName; }
XQ_CATCH("SetMappedFieldName()", kClass)

void XqField::SetIndexCount(int16_t sCount) try {
  // Valid counts are 0 to 32; anything else throws.
  if (sCount < 0 || sCount > 32) XqGenerateException("Invalid parameter for index count.", kClass);
  m_sIndexCount = sCount;
}
XQ_CATCH("SetIndexCount()", kClass)

void XqField::ReleaseFormat() {
  m_pFormat.reset();
  m_bFormatOwned = false;
}

void XqField::SetFormat(unsigned char ucOption, const char* sFormatName, XqFilter* pFilter) try {
  // A format name is refused while no global format library is set; an empty or null name needs
  // none.
  if (sFormatName != nullptr && sFormatName[0] != '\0' && XqGetFormatLib() == nullptr) {
    // The field takes ownership of the filter even when it refuses the call.
    if (pFilter != m_pFilter.get()) delete pFilter;
    XqGenerateException("No format library set", kClass);
  }
  // Any format held, owned or looked up, is dropped; GetFormat finds the new name again on its
  // next call.
  ReleaseFormat();
  m_ucFormatOption = ucOption;
  m_sFormatName = sFormatName;
  // Passing the field's own filter keeps it. Null drops the current filter.
  if (pFilter != m_pFilter.get()) m_pFilter.reset(pFilter);
}
XQ_CATCH("SetFormat()", kClass)

void XqField::SetFormat(const XqFormat& format) try {
  // Cloned before the old one goes: the format may be the field's own.
  std::shared_ptr<XqFormat> pClone(format.Clone());
  ReleaseFormat();
  m_ucFormatOption = kXqFormatLabels;
  m_sFormatName = pClone->GetName();
  // Marked as owned, so that Copy clones it instead of looking it up again.
  m_pFormat = std::move(pClone);
  m_bFormatOwned = true;
}
XQ_CATCH("SetFormat()", kClass)

std::shared_ptr<XqFormat> XqField::GetFormat() const {
  // A found format is cached, so later calls skip the lookup. A library that answers null leaves
  // nothing cached, and the next call asks again.
  if (m_sFormatName.IsEmpty() || m_pFormat) return m_pFormat;
  XqFormatLib* pLib = XqGetFormatLib();
#ifdef XQ_FIELD_HAS_FILE_CLASS
  // A field with a file takes that file's library, even when it gives none.
  if (m_pFile != nullptr) pLib = m_pFile->GetFormatLib();
#endif
  if (pLib == nullptr) return nullptr;
  const char cType = FormatLookupType(m_cType);
  // Non-native fields and types no format holds look the format up by name alone; the others pass
  // the type as well.
  if ((m_ulFlags & kNonNativeDataSource) != 0 || cType == '\0')
    m_pFormat = pLib->GetFormat(m_sFormatName.GetCString());
  else
    m_pFormat = pLib->GetFormat(m_sFormatName.GetCString(), cType);
  return m_pFormat;
}

const char* XqField::GetTypeCString(char cType) try {
  switch (cType) {
    case XQ_CURRENCY_FLD: return "XQ_CURRENCY_FLD";
    case XQ_STAMP_FLD: return "XQ_STAMP_FLD";
    case XQ_ALPHA_FLD: return "XQ_ALPHA_FLD";
    case XQ_BLOB_FLD: return "XQ_BLOB_FLD";
    case XQ_DATE_FLD: return "XQ_DATE_FLD";
    case XQ_LONG_FLD: return "XQ_LONG_FLD";
    case XQ_BOOLEAN_FLD: return "XQ_BOOLEAN_FLD";
    case XQ_NUMBER_FLD: return "XQ_NUMBER_FLD";
    case XQ_SHORT_FLD: return "XQ_SHORT_FLD";
    case XQ_TIME_FLD: return "XQ_TIME_FLD";
    case XQ_USHORT_FLD: return "XQ_USHORT_FLD";
    case XQ_ULONG_FLD: return "XQ_ULONG_FLD";
    case XQ_BINARY_FLD: return "XQ_BINARY_FLD";
    // Any letter not listed throws.
    default: XqGenerateException("The character, '%c', is not a valid field type.", kClass, cType);
  }
}
XQ_CATCH("GetTypeCString()", kClass)

// ---- Fields: ini sections ----------------------------------------------------------

void XqField::ReadFilterAndFormat(XqIniSection& section, bool bAlways) {
  // A section may name a filter or a format, never both.
  if (section.FindKey("FilterType") >= 0 && section.FindKey("Format") >= 0)
    XqGenerateException("Field %d can not be both filtered and formatted.", kClass, static_cast<int>(m_usFieldNumber));
  // With bAlways the filter is cleared even when the section names none. A filter read from the
  // registry switches the format option to filter.
  if (bAlways || section.FindKey("FilterType") >= 0) {
    m_pFilter.reset();
    if (XqFilter* pFilter = XqFilter::ReadRegisteredFilterFromIniSection(section, m_bFilterErrorsRaise, gXqNullProgress)) {
      m_pFilter.reset(pFilter);
      m_ucFormatOption = kXqFormatFilter;
    }
  }
}

void XqField::Read(uint16_t usFieldNumber, XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) try {
  m_usFieldNumber = usFieldNumber;
  SetName(XqString(section.GetString("FieldName", "")).GetCString());
  ReadFlagsFromIni(section, pFileFlagTypes);

  // An empty Type string gives the type '\0'.
  m_cType = section.GetString("Type", "")[0];
  {
    // A damaged structure file must not wrap into a negative length or a
    // small offset: both size and place the field's bytes in a record.
    const int32_t lLength = section.GetInt("Length", 0);
    if (lLength < 0 || lLength > 32767)
      XqGenerateException("Invalid length %d of field %d; valid lengths are 0-32767.", kClass, static_cast<int>(lLength),
                          static_cast<int>(usFieldNumber));
    const int32_t lOffset = section.GetInt("ByteOffset", 0);
    if (lOffset < 0 || lOffset > 65535)
      XqGenerateException("Invalid byte offset %d of field %d; valid offsets are 0-65535.", kClass,
                          static_cast<int>(lOffset), static_cast<int>(usFieldNumber));
    m_sLength = static_cast<int16_t>(lLength);
    m_usByteOffset = static_cast<uint16_t>(lOffset);
  }
  m_sPrecision = static_cast<int16_t>(section.GetInt("Precision", 0));
  m_sDescription = section.GetString("Description", "");
  m_ucFormatOption = static_cast<unsigned char>(section.GetInt("FormatOption", 0));
  {
    // Checked before narrowing, so that 65536 is not taken for 0.
    const int32_t lIndex = section.GetInt("Index", 0);
    // An out-of-range value becomes -1, which SetIndexCount refuses, so 65536 throws instead of
    // reading as 0.
    SetIndexCount(lIndex < 0 || lIndex > 32 ? static_cast<int16_t>(-1) : static_cast<int16_t>(lIndex));
  }
  m_sUserDefined = section.GetString("UserDefined", "");
  // A missing key gives -1, stored as 65535; Write leaves 65535 out, so the field reads back the
  // same.
  m_usCategory = static_cast<uint16_t>(section.GetInt("Category", -1));

  // Read always replaces the filter, clearing any from an earlier read.
  ReadFilterAndFormat(section, true);

  // A nonempty Format key makes the field use labels from that format; the check above keeps it
  // from also having a filter.
  const XqString sFormat(section.GetString("Format", ""));
  if (!sFormat.IsEmpty()) {
    m_ucFormatOption = kXqFormatLabels;
    SetFormat(kXqFormatLabels, sFormat.GetCString(), nullptr);
  }
}
XQ_CATCH("Read()", kClass)

void XqField::ReadMappedField(uint16_t usFieldNumber, XqIniSection& section, const vecXqFlagTypes*) try {
  m_usFieldNumber = usFieldNumber;
  SetName(XqString(section.GetString("FieldName", "")).GetCString());
  m_sMappedTo = section.GetString("MappedTo", "");
  // A mapped field changes only what its section names; a missing Hidden key keeps the current
  // setting.
  if (section.FindKey("Hidden") >= 0) SetHidden(section.GetBool("Hidden", false));
  // The current category is passed as a signed default, so 65535 reads back as -1 and is stored
  // again as 65535.
  m_usCategory = static_cast<uint16_t>(section.GetInt("Category", static_cast<int16_t>(m_usCategory)));
  ReadFilterAndFormat(section, false);
  if (section.FindKey("Format") >= 0) {
    const XqString sFormat(section.GetString("Format", ""));
    if (!sFormat.IsEmpty()) m_ucFormatOption = kXqFormatLabels;
    // A Format key that is present but empty clears the format name and keeps the current option.
    SetFormat(m_ucFormatOption, sFormat.GetCString(), nullptr);
  }
}
XQ_CATCH("ReadMappedField()", kClass)

void XqField::Write(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) const try {
  section.SetString("FieldName", GetName());
  section.SetString("MappedTo", GetMappedFieldName());
  // A mapped field writes only its name and what it maps to; the rest comes from the field it maps
  // to.
  if (IsMapped()) return;
  section.SetString("Format", GetFormatName());
  section.SetString("UserDefined", GetUserDefined());
  const char sType[2] = {m_cType, '\0'};
  section.SetString("Type", sType);
  section.SetInt("Length", m_sLength);
  section.SetInt("ByteOffset", m_usByteOffset);
  section.SetString("Description", GetDescription());
  if (m_sPrecision != 0) section.SetInt("Precision", m_sPrecision);
  if (m_ucFormatOption != 0) section.SetInt("FormatOption", m_ucFormatOption);
  // Written as a signed 16-bit number; it reads back to the same value.
  if (m_usCategory < 65535) section.SetInt("Category", static_cast<int16_t>(m_usCategory));
  if (m_sIndexCount != 0) section.SetInt("Index", m_sIndexCount);
  if (m_pFilter) XqFilter::WriteRegisteredFilterToIniSection(section, *m_pFilter, gXqNullProgress);
  WriteFlagsToIni(section, pFileFlagTypes);
}
XQ_CATCH("Write", kClass)

void XqField::ReadFlagsFromIni(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) try {
  // Both words start at 0. Named keys set their bits first; then any raw Flags and UserFlags
  // numbers are OR'ed in.
  m_ulFlags = 0;
  m_ulUserFlags = 0;
  // System flag types fill m_ulFlags; the rest fill m_ulUserFlags.
  for (const XqFlagType* pFlag : FlagsInUse()) ReadFlag(section, *pFlag, pFlag->GetSystem() ? m_ulFlags : m_ulUserFlags);
  m_ulFlags |= static_cast<uint32_t>(section.GetInt("Flags", 0));
  m_ulUserFlags |= static_cast<uint32_t>(section.GetInt("UserFlags", 0));
  // File flags are reset and read only when a list of file flag types is given; otherwise they
  // keep their value.
  if (pFileFlagTypes != nullptr) {
    m_ulFileFlags = 0;
    for (const XqFlagType* pFlag : *pFileFlagTypes) ReadFlag(section, *pFlag, m_ulFileFlags);
  }
}
XQ_CATCH("ReadFlagsFromIni()", kClass)

void XqField::WriteFlagsToIni(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) const try {
  // Each word: the bits a flag type names go under its key, the rest as a number.
  const auto writeWord = [&section](uint32_t ulWord, bool bSystem, const char* sRestKey) {
    // Bits a flag type wrote are taken out of the rest. With m_ulFlags 0x41, Hidden is written and
    // 0x40 goes to Flags as 64; reading sets 1 from Hidden and ORs in 64, giving 0x41 again.
    uint32_t ulRest = ulWord;
    for (const XqFlagType* pFlag : FlagsInUse()) {
      // Stops once every bit has been written under some key.
      if (ulRest == 0) break;
      if (pFlag->GetSystem() != bSystem) continue;
      if (WriteFlag(section, *pFlag, ulRest)) ulRest &= ~pFlag->GetMask();
    }
    if (ulRest != 0) section.SetInt(sRestKey, static_cast<int32_t>(ulRest));
  };
  writeWord(m_ulFlags, true, "Flags");
  writeWord(m_ulUserFlags, false, "UserFlags");
  if (pFileFlagTypes != nullptr)
    for (const XqFlagType* pFlag : *pFileFlagTypes) WriteFlag(section, *pFlag, m_ulFileFlags);
}
XQ_CATCH("WriteFlagsToIni()", kClass)
