// Field definitions of data files, the field-type table and the field flags.
//
// An XqField describes one column of a data file: name, type letter, length,
// decimals, byte offset in the record buffer, number in the file, category,
// index count, flag words and its display conversion (a value-label format or
// a display filter, never both). A data file owns its fields, reads them from
// and writes them to the field sections ("Field<n>") of its structure file,
// and hands them to its records; drivers derive their own field classes.
//
// Field flags are named bit fields of a field's flag words (XqFlagType). Five
// are built in (Hidden 1, Required 2, System 4, ReadOnly 8,
// NonNativeDataSource 16); a data file may define more of its own.
//
// A field refers to its value-label format by shared ownership: the format
// library may reload or unload a format while fields still hold it, and the
// holders keep the object they were given.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "xqexcept.h"
#include "xqstring.h"
#include "xqvector.h"

class XqFile;
class XqFilter;
class XqFormat;
class XqFormatLib;
class XqIniSection;

// Type letters.
constexpr char XQ_CURRENCY_FLD = '$';  // a double, handled everywhere like 'N'
constexpr char XQ_STAMP_FLD = '@';     // 17 digits YYYYMMDDHHMMSSmmm
constexpr char XQ_ALPHA_FLD = 'A';
constexpr char XQ_BLOB_FLD = 'B';
constexpr char XQ_DATE_FLD = 'D';      // 8 digits YYYYMMDD
constexpr char XQ_LONG_FLD = 'I';      // signed 32-bit
constexpr char XQ_BOOLEAN_FLD = 'L';
constexpr char XQ_NUMBER_FLD = 'N';    // double
constexpr char XQ_SHORT_FLD = 'S';     // signed 16-bit
constexpr char XQ_TIME_FLD = 'T';      // 9 digits HHMMSSmmm
constexpr char XQ_USHORT_FLD = 'U';    // unsigned 16-bit
constexpr char XQ_ULONG_FLD = 'W';     // unsigned 32-bit
constexpr char XQ_BINARY_FLD = 'Y';    // raw bytes

// Display conversions of a field (its format option).
enum : unsigned char { kXqFormatNone = 0, kXqFormatLabels = 1, kXqFormatFilter = 2, kXqFormatOwnOption = 3 };

// One named bit field of a field's flag words. A flag whose mask shifted right
// by its shift is 1 is a single-bit flag (a boolean); any other holds a small
// number stored shifted left by the shift. System flags live in the field's
// flags word, the others in its user-flags word.
class XqFlagType : public XqArrayPointerObject {
 public:
  XqFlagType(const char* sDescription, const char* sName, uint32_t ulMask, bool bSystem);
  XqFlagType(const XqFlagType& other);
  XqFlagType& operator=(const XqFlagType& other);
  ~XqFlagType() override;
  virtual XqFlagType* Clone() const;

  const char* GetDescription() const { return m_sDescription.GetCString(); }
  const char* GetName() const { return m_sName.GetCString(); }
  uint32_t GetMask() const { return m_ulMask; }
  uint16_t GetShift() const { return m_usShift; }
  bool GetSystem() const { return m_bSystem; }
  bool IsSingleBit() const { return m_ulMask != 0 && (m_ulMask >> m_usShift) == 1; }

  // The shift follows the mask.
  void SetMask(uint32_t ulMask);
  // The number of trailing zero bits of the mask (0 for an empty mask).
  void SetShift(uint32_t ulMask);
  // The width of the flag: the position of the highest set bit of the mask
  // shifted right by the shift, counted from 1 (0 for an empty mask).
  uint16_t GetBitCount() const;

  // Ordered by name, byte by byte (the global flag list is sorted this way).
  bool operator<(const XqFlagType& other) const { return m_sName < other.m_sName; }
  bool operator==(const XqFlagType& other) const { return m_sName == other.m_sName; }

 private:
  XqString m_sDescription;
  XqString m_sName;
  uint32_t m_ulMask = 0;
  uint16_t m_usShift = 0;
  bool m_bSystem = false;
};

// A vector of flag-type pointers as fields read and write them (a file's own
// flag types, owned or not, or the global list).
using vecXqFlagTypes = XqVector<XqFlagType*>;
// The global field-flag list: not owning, ordered by name.
using vecXqFieldFlags = XqSortedVector<XqFlagType*, XqVector<XqFlagType*>>;

// The five built-in flag types, in the order they are built: Hidden,
// Required, System, ReadOnly, NonNativeDataSource. Static objects.
const std::array<XqFlagType*, 5>& XqGetBuiltInFieldFlags();
// The global field-flag list; null before the library start-up and after the
// shut-down. The start-up builds the list and hands it here; it stays owned by
// the start-up. Fields read without a list use the built-in flags.
vecXqFieldFlags* XqGetFieldFlags();
void XqSetFieldFlags(vecXqFieldFlags* pFlags);

// One entry of the field-type table. The table is descriptive: it lists each
// type's value range (numeric types) or length in characters (the others);
// no operation of fields or records checks a value against it. '$' has no
// entry.
class XqFieldType {
 public:
  XqFieldType(bool bNumeric, char cLetter, const char* sName, double dMinimum, double dMaximum, bool bLast);

  bool GetNumeric() const { return m_bNumeric; }
  char GetLetter() const { return m_cLetter; }
  const char* GetName() const { return m_sName.GetCString(); }
  double GetMinimum() const { return m_dMinimum; }
  double GetMaximum() const { return m_dMaximum; }
  // False only for the boolean type; nothing reads it.
  bool GetLast() const { return m_bLast; }

  // The twelve entries in table order: A Y I S U W N D T @ L B.
  static const std::array<const XqFieldType*, 12>& GetAll();
  // The entry of a type letter; null for '$' and for any other character.
  static const XqFieldType* Find(char cLetter);

 private:
  bool m_bNumeric;
  char m_cLetter;
  XqString m_sName;
  double m_dMinimum;
  double m_dMaximum;
  bool m_bLast;
};

class XqField : public XqArrayPointerObject {
 public:
  XqField();
  XqField(const char* sName, uint16_t usNumber, char cType, int16_t sLength, int16_t sPrecision, uint16_t usCategory);
  XqField(const XqField& other);
  XqField& operator=(const XqField& other);
  ~XqField() override;

  // Reads the field from its section; the file's own flag types may be null.
  virtual void Read(uint16_t usFieldNumber, XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes);
  // Reads the keys a mapped field may override; every other member keeps its
  // value (the data file prepares the field from its target first).
  virtual void ReadMappedField(uint16_t usFieldNumber, XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes);
  virtual void Write(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) const;
  virtual XqField* Clone() const;

  void Copy(const XqField& other);

  void ReadFlagsFromIni(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes);
  void WriteFlagsToIni(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) const;

  // Accessors.
  const char* GetName() const { return m_sName.GetCString(); }
  const char* GetDescription() const { return m_sDescription.GetCString(); }
  const char* GetMappedFieldName() const { return m_sMappedTo.GetCString(); }
  const char* GetUserDefined() const { return m_sUserDefined.GetCString(); }
  char GetType() const { return m_cType; }
  int16_t GetLength() const { return m_sLength; }
  int16_t GetPrecision() const { return m_sPrecision; }
  uint16_t GetByteOffset() const { return m_usByteOffset; }
  uint16_t GetFieldNumber() const { return m_usFieldNumber; }
  uint16_t GetCategory() const { return m_usCategory; }
  int16_t GetIndexCount() const { return m_sIndexCount; }
  const char* GetFormatName() const { return m_sFormatName.GetCString(); }
  unsigned char GetFormatOption() const { return m_ucFormatOption; }
  XqFilter* GetFilter() const { return m_pFilter.get(); }
  XqFile* GetFile() const { return m_pFile; }
  // The user-flags word when bUser, else the flags word.
  uint32_t GetFlags(bool bUser) const { return bUser ? m_ulUserFlags : m_ulFlags; }
  uint32_t GetFileFlags() const { return m_ulFileFlags; }
  bool IsMapped() const { return !m_sMappedTo.IsEmpty(); }
  bool GetFormatOwned() const { return m_bFormatOwned; }
  bool GetFilterErrorsRaise() const { return m_bFilterErrorsRaise; }

  // Setters.
  void SetType(char cType) { m_cType = cType; }
  void SetLength(int16_t sLength) {
    if (sLength > 0) m_sLength = sLength;
  }
  void SetPrecision(int16_t sPrecision) { m_sPrecision = sPrecision; }
  void SetByteOffset(uint16_t usByteOffset) { m_usByteOffset = usByteOffset; }
  void SetFieldNumber(uint16_t usFieldNumber) { m_usFieldNumber = usFieldNumber; }
  void SetCategory(uint16_t usCategory) { m_usCategory = usCategory; }
  void SetUserDefined(const char* sText) { m_sUserDefined = sText; }
  void SetMappedFieldName(const char* sName);
  void SetFormatOption(unsigned char ucOption) { m_ucFormatOption = ucOption; }
  void SetFile(XqFile* pFile) { m_pFile = pFile; }
  void SetFlags(uint32_t ulValue, bool bUser) { (bUser ? m_ulUserFlags : m_ulFlags) = ulValue; }
  void SetFileFlags(uint32_t ulValue) { m_ulFileFlags = ulValue; }
  void SetHidden(bool bHidden) { m_ulFlags = bHidden ? (m_ulFlags | 1u) : (m_ulFlags & ~1u); }

  // The description and mapped-to name become empty when null; the category
  // changes only when not negative.
  void SetName(const char* sName, const char* sDescription = nullptr, const char* sMappedTo = nullptr,
               int16_t sCategory = -1);
  // 0 to 32; anything else fails with "Invalid parameter for index count.".
  void SetIndexCount(int16_t sCount);

  // Releases the format, sets the option and the format name, and takes the
  // filter (null included) as its own when it differs from the current one.
  // A format name needs the global format library ("No format library set");
  // a refused call still takes, and deletes, the filter it was given.
  void SetFormat(unsigned char ucOption, const char* sFormatName, XqFilter* pFilter);
  // Keeps a private clone of the format; the option becomes 1.
  void SetFormat(const XqFormat& format);
  // The format object, looked up on first use by name (and by the field's type
  // unless the field has the NonNativeDataSource flag) in the file's format
  // library, or in the global one for a field without a file. Null when the
  // field names no format or the library has none of that name.
  std::shared_ptr<XqFormat> GetFormat() const;

  // The name of a type letter ("XQ_ALPHA_FLD" ...); any other character fails
  // with "The character, '%c', is not a valid field type.".
  static const char* GetTypeCString(char cType);

 private:
  void ReleaseFormat();
  void ReadFilterAndFormat(XqIniSection& section, bool bAlways);

  bool m_bFormatOwned = false;
  char m_cType = '\0';
  XqString m_sName;
  XqString m_sDescription;
  XqString m_sMappedTo;
  XqString m_sUserDefined;
  int16_t m_sLength = 0;
  int16_t m_sPrecision = 0;
  XqString m_sFormatName;
  unsigned char m_ucFormatOption = kXqFormatNone;
  mutable std::shared_ptr<XqFormat> m_pFormat;
  std::unique_ptr<XqFilter> m_pFilter;
  bool m_bFilterErrorsRaise = true;
  uint16_t m_usFieldNumber = 0xFFFF;
  uint16_t m_usCategory = 0xFFFF;
  int16_t m_sIndexCount = 0;
  uint16_t m_usByteOffset = 0;
  uint32_t m_ulFlags = 0;
  uint32_t m_ulUserFlags = 0;
  uint32_t m_ulFileFlags = 0;
  XqFile* m_pFile = nullptr;
};

using vecXqFields = XqPointerVector<XqField>;
