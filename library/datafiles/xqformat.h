// Value-label formats and the dictionaries that hold them.
//
// A format names the values of a coded field (1 = Male, 18-64 = Adult). Each
// XqFormatLine pairs a value pattern with a label; the pattern
// is cut into XqFormatRange objects:
//   a single value            5           kind 0  x == low
//   low-high                  5-9         kind 1  low <= x <= high
//   low-<high                 5-<9        kind 2  low <= x <  high
//   low<-high                 5<-9        kind 3  low <  x <= high
//   low<-<high                5<-<9       kind 4  low <  x <  high
// Pieces are separated by ','. A pattern wrapped in double quotes is one
// value taken whole (the only way to write a negative number or a text that
// holds ',' or '-'). An empty pattern matches the blank value of the
// type: -1e30 (N), -2147483648 (I), -32768 (S), 0 (U, W), "" (A).
//
// Data types, one character: 'A' text (at most 32 characters), 'I' int32_t,
// 'W' uint32_t, 'S' int16_t, 'U' uint16_t, 'N' double.
//
// Format dictionaries are ini files with one section "[Format=name]" per
// format (key = value pattern, value = label) plus [FormatDataType],
// [FormatCaseSensitivity] and [FormatEditableByUser] keyed by format name and
// [DictionaryInfo] Owner. The library only reads them.
//
// Formats are handed out as std::shared_ptr: a holder (a field) keeps its
// format alive when the dictionary unloads it or loads it again with another
// type; a reload of the same type updates the shared object in place.
//
// Nothing here is synchronised; one thread uses each object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "xqstring.h"
#include "xqvector.h"

class XqIniSection;

// True for the six data-type characters A, I, N, S, U, W.
bool XqIsFormatType(char cType);

class XqFormatRange {
 public:
  enum : unsigned char {
    kSingle = 0,    // x == low
    kClosed = 1,    // low <= x <= high
    kOpenHigh = 2,  // low <= x < high
    kOpenLow = 3,   // low < x <= high
    kOpen = 4,      // low < x < high
  };
  static constexpr uint32_t kMaxTextLength = 32;

  // Type 'A'; a null text or one longer than 32 characters fails with
  // "Invalid format range". A kind above 4 fails the same way.
  XqFormatRange(const char* sLow, const char* sHigh, unsigned char ucKind);
  XqFormatRange(double dLow, double dHigh, unsigned char ucKind);        // 'N'
  XqFormatRange(int32_t lLow, int32_t lHigh, unsigned char ucKind);      // 'I'
  XqFormatRange(uint32_t ulLow, uint32_t ulHigh, unsigned char ucKind);  // 'W'
  XqFormatRange(int16_t sLow, int16_t sHigh, unsigned char ucKind);      // 'S'
  XqFormatRange(uint16_t usLow, uint16_t usHigh, unsigned char ucKind);  // 'U'
  XqFormatRange(const XqFormatRange& other) = default;
  XqFormatRange& operator=(const XqFormatRange& other) = default;
  virtual ~XqFormatRange();
  virtual XqFormatRange* Clone() const;

  char GetType() const { return m_cType; }
  unsigned char GetKind() const { return m_ucKind; }

  // Copies the low value into pOut in the in-memory form of cType (the text
  // with its NUL, or 4, 8, 2, 2, 4 bytes for I, N, S, U, W); ulOutSize is the
  // room at pOut. A type that is not the range's own fails with "Invalid
  // character type"; too little room fails and writes nothing.
  void GetLow(void* pOut, char cType, uint32_t ulOutSize) const;
  const char* GetLowText() const { return m_sLow; }
  const char* GetHighText() const { return m_sHigh; }
  double GetLowNumber() const { return m_dLow; }
  double GetHighNumber() const { return m_dHigh; }

  // Containment by the kind. Texts compare byte by byte, or ignoring ASCII
  // case; numbers of every numeric type compare as numbers (a double holds
  // each of them exactly). A text range never contains a number, nor a
  // numeric range a text.
  bool ContainsText(const char* sValue, bool bCaseSensitive) const;
  bool ContainsNumber(double dValue) const;

 private:
  void Init(char cType, unsigned char ucKind);

  double m_dLow = 0;
  double m_dHigh = 0;
  char m_sLow[kMaxTextLength + 1] = {};
  char m_sHigh[kMaxTextLength + 1] = {};
  unsigned char m_ucKind = kSingle;
  char m_cType = 'A';
};

class XqFormatLine {
 public:
  // Both null: an empty pattern, an empty label and no ranges. Else
  // SetValue(sValue, cType) and SetLabel(sLabel).
  XqFormatLine(const char* sValue, const char* sLabel, char cType);
  XqFormatLine(const XqFormatLine& other);
  XqFormatLine& operator=(const XqFormatLine& other);
  virtual ~XqFormatLine();
  virtual XqFormatLine* Clone() const;

  // Stores the pattern (null: empty) and builds its ranges. A failure
  // ("Invalid range", "Invalid format range", "Invalid character type", or a
  // number that does not convert) leaves the line as it was.
  void SetValue(const char* sValue, char cType);
  // Stores the pattern text only; the ranges stay.
  void SetValueString(const char* sValue);
  const char* GetValueString() const { return m_sValue.GetCString(); }
  void SetLabel(const char* sLabel);  // null: empty
  const char* GetLabel() const { return m_sLabel.GetCString(); }
  char GetType() const { return m_cType; }

  int32_t GetNumRanges() const { return static_cast<int32_t>(m_ranges.size()); }
  // Range-tested: "Index %d out of range; array is from %d to %d" (XqVector).
  XqFormatRange* GetRange(int32_t lIndex);
  const XqFormatRange* GetRange(int32_t lIndex) const;
  void DeleteRange(int32_t lIndex);
  void DeleteAllRanges();

  // True when a range of the line contains the value. pValue holds a text
  // when bValueIsText (or cType is 'A'), else the in-memory form of cType.
  // A text is converted to the line's type (blanks allowed as asked); with
  // blanks not allowed, a text starting with a blank matches no numeric line.
  bool GetIsInFormatLine(const void* pValue, char cType, bool bValueIsText, bool bAllowBlanks,
                         bool bCaseSensitive) const;

 private:
  static void BuildRanges(const char* sValue, char cType, XqPointerVector<XqFormatRange>& ranges);

  XqString m_sValue;
  XqString m_sLabel;
  XqPointerVector<XqFormatRange> m_ranges;
  char m_cType;
};

class XqFormat {
 public:
  XqFormat();
  // SetName, then LoadFormat(sDictName, sFormatName, cType).
  XqFormat(const char* sFormatName, const char* sDictName, char cType);
  XqFormat(const XqFormat& other);
  XqFormat& operator=(const XqFormat& other);
  virtual ~XqFormat();
  virtual XqFormat* Clone() const;

  // A final ']' is dropped, so a section name can be passed with its bracket.
  void SetName(const char* sName);
  const char* GetName() const { return m_sName.GetCString(); }
  char GetType() const { return m_cType; }
  // An unknown type fails with "Invalid character type". Existing lines are
  // rebuilt for the new type, so that every line shares the format's type; a
  // line that does not fit the new type fails and leaves the format unchanged.
  void SetType(char cType);
  bool GetCaseSensitive() const { return m_bCaseSensitive; }
  void SetCaseSensitive(bool b) { m_bCaseSensitive = b; }
  bool GetEditableByUser() const { return m_bEditableByUser; }
  void SetEditableByUser(bool b) { m_bEditableByUser = b; }

  // "Format=<name>": the dictionary section of the format without brackets.
  // A new text from XqAlloc; the caller releases it with XqFree.
  char* CreateFormatHeader() const;

  // A new line of the format's type; lIndex < 0 appends, else it goes before
  // the line at lIndex (at most the line count).
  void AddLine(const char* sValue, const char* sLabel, int32_t lIndex = -1);
  int32_t GetNumLines() const { return static_cast<int32_t>(m_lines.size()); }
  XqFormatLine* GetLine(int32_t lIndex);  // range-tested like GetRange
  const XqFormatLine* GetLine(int32_t lIndex) const;
  void DeleteLine(int32_t lIndex);
  void DeleteAllLines();

  // Index of the first line containing the value, -1 for none. pValue as in
  // XqFormatLine::GetIsInFormatLine with the format's type; null fails with
  // "Null buffer".
  int32_t GetIndexFromValue(const void* pValue, bool bValueIsText, bool bAllowBlanks) const;
  // pBuffer (ulBufferSize bytes) holds the value on entry and the matching
  // line's label on return; the result is the line index, or -1 with the
  // buffer unchanged. The value must lie inside the buffer and the label must
  // fit it, else "Buffer of %d too small; needs at least %d" and the buffer is
  // unchanged. A null buffer fails with "Null buffer".
  int32_t Format(char* pBuffer, uint32_t ulBufferSize, bool bValueIsText, bool bAllowBlanks) const;
  // Index of the first line with that label (case ignored unless the format
  // is case-sensitive), -1 for none or a null label.
  int32_t GetIndexFromLabel(const char* sLabel) const;
  // True when a line has that label: pOut (ulOutSize bytes) receives the low
  // value of the line's first range in the form of the format's type. False
  // leaves pOut unchanged; too little room fails and writes nothing.
  bool UnFormat(const char* sLabel, void* pOut, uint32_t ulOutSize) const;

  // Reads the format sFormatName from the dictionary file sDictName (opened
  // for reading, sharing read and write). Type from [FormatDataType] (first
  // character; default cDefaultType), flags from [FormatCaseSensitivity] and
  // [FormatEditableByUser] (default true), lines from "[Format=<name>]" in
  // key order. The old lines are replaced.
  void LoadFormat(const char* sDictName, const char* sFormatName, char cDefaultType);
  // The same from sections the caller has opened. The name is the section
  // name after "[Format=" without its ']'. A type section gives the type when
  // it holds a non-empty value for the name; missing case or editable
  // sections give true. A failing line leaves the lines built so far.
  void Read(XqIniSection& section, char cDefaultType, XqIniSection* pCaseSection, XqIniSection* pEditSection,
            XqIniSection* pTypeSection);

  // Byte order of the names.
  bool GetNameIsLess(const XqFormat& other) const { return m_sName < other.m_sName; }
  bool GetNameIsEqual(const XqFormat& other) const { return m_sName == other.m_sName; }

 private:
  void ReadSections(XqIniSection* pSection, char cDefaultType, XqIniSection* pCaseSection, XqIniSection* pEditSection,
                    XqIniSection* pTypeSection);

  XqString m_sName;
  XqPointerVector<XqFormatLine> m_lines;
  char m_cType = 'I';
  bool m_bCaseSensitive = true;
  bool m_bEditableByUser = true;
};

// Order of the loaded formats of a dictionary: byte order of the names.
struct XqFormatNameLess {
  bool operator()(const std::shared_ptr<XqFormat>& a, const std::shared_ptr<XqFormat>& b) const {
    return a->GetNameIsLess(*b);
  }
};
struct XqFormatNameEqual {
  bool operator()(const std::shared_ptr<XqFormat>& a, const std::shared_ptr<XqFormat>& b) const {
    return a->GetNameIsEqual(*b);
  }
};

// One dictionary file and the formats loaded from it, in byte order of name.
class XqFormatDict {
 public:
  // Stores the full path of sDictName and the default type; with a file,
  // reads the owner and, with bLoadAll, every format.
  explicit XqFormatDict(const char* sDictName = nullptr, bool bLoadAll = false, char cDefaultType = 'I');
  // Copies the file name, default type, owner and a clone of every format.
  XqFormatDict(const XqFormatDict& other);
  XqFormatDict& operator=(const XqFormatDict&) = delete;
  virtual ~XqFormatDict();
  virtual XqFormatDict* Clone() const;

  void SetName(const char* sDictName);  // made a full path; null or empty: no file
  const char* GetName() const { return m_sFileName.GetCString(); }
  const char* GetOwner() const { return m_sOwner.GetCString(); }
  char GetDefaultType() const { return m_cDefaultType; }

  // Owner = "Owner" of [DictionaryInfo]; empty without a file.
  void LoadOwner();
  // Loads every format section of the file; with bReload, loaded formats read
  // their section again (keeping their type). Formats whose section is gone
  // are unloaded. Nothing happens without a file.
  void LoadAllFormats(bool bReload);
  // Replaces *pNames (released with XqFree) by a new multi-text from XqAlloc:
  // each format name of the file, in file order, followed by a NUL, and a
  // final empty text. Without a file: "Cannot call GetAllFormatNames() on a
  // dictionary without a file".
  void GetAllFormatNames(char** pNames) const;
  // The same names as a list.
  std::vector<std::string> GetAllFormatNames() const;

  // The loaded format of that name (case ignored), else LoadFormat with the
  // default type. With a non-zero cType, a loaded format of another type is
  // unloaded and loaded again with cType as its default type.
  std::shared_ptr<XqFormat> GetFormat(const char* sFormatName);
  std::shared_ptr<XqFormat> GetFormat(const char* sFormatName, char cType);
  std::shared_ptr<XqFormat> GetFormat(int32_t lIndex) const;  // range-tested
  std::shared_ptr<XqFormat> GetFormat(int32_t lIndex) { return std::as_const(*this).GetFormat(lIndex); }
  const char* GetFormatName(int32_t lIndex) const;  // range-tested
  int32_t GetNumLoadedFormats() const { return static_cast<int32_t>(m_formats.size()); }
  // -1 when none is loaded; case ignored.
  int32_t GetLoadedFormatIndex(const char* sName) const;
  // Builds the format from the file; null without a file, when the file does
  // not exist (yet), or when the format has no lines. A loaded format of the
  // same name (byte comparison) takes the new contents in place when the type
  // is unchanged, else the new object takes its place in the dictionary.
  std::shared_ptr<XqFormat> LoadFormat(const char* sFormatName, char cType);
  // Drops the dictionary's hold on the format at lIndex (range-tested).
  void UnloadFormat(int32_t lIndex);

 private:
  XqString m_sFileName;
  XqString m_sOwner;
  XqSortedVector<std::shared_ptr<XqFormat>, XqVector<std::shared_ptr<XqFormat>>, XqFormatNameLess, XqFormatNameEqual>
      m_formats;
  char m_cDefaultType = 'I';
};

// An ordered list of dictionaries in which formats are looked up by name.
class XqFormatLib {
 public:
  // An empty library; a non-null sDictName is added as the first dictionary
  // (default type 'A'). bFirstWins decides which dictionary answers when
  // several define a format: the first added, or the last added.
  explicit XqFormatLib(const char* sDictName = nullptr, bool bFirstWins = true);
  XqFormatLib(const XqFormatLib&) = delete;
  XqFormatLib& operator=(const XqFormatLib&) = delete;
  virtual ~XqFormatLib();

  // Adds the dictionary (by full path) and answers whether its file exists.
  // A missing file still adds an empty dictionary of that path, whose formats
  // are found once the file exists. An existing file replaces a dictionary of
  // the same path; when the last one wins, the formats it defines are unloaded
  // from the older dictionaries.
  bool AddDictionary(const char* sDictName, bool bLoadAll = false, char cDefaultType = 'I');
  // Removes the dictionary whose full path equals the text byte for byte;
  // nothing happens when there is none.
  void RemoveDictionary(const char* sUnloadName);
  void RemoveDictionary(int32_t lDictIndex);  // range-tested
  XqFormatDict* GetDictionary(int32_t lDictIndex) const;
  const char* GetDictionaryName(int32_t lDictIndex) const;
  int32_t GetNumDictionaries() const { return static_cast<int32_t>(m_dicts.size()); }
  bool GetFirstWins() const { return m_bFirstWins; }

  // A format loaded in any dictionary (in dictionary order), else the first
  // dictionary that can load it: first to last when the first wins, last to
  // first otherwise. Null when none has it. The format stays shared with its
  // dictionary.
  std::shared_ptr<XqFormat> GetFormat(const char* sFormatName);
  std::shared_ptr<XqFormat> GetFormat(const char* sFormatName, char cType);

 private:
  std::shared_ptr<XqFormat> Find(const char* sFormatName, char cType, bool bTyped);

  XqPointerVector<XqFormatDict> m_dicts;
  bool m_bFirstWins;
};

// The process-wide format library of the start-up: XqCreateFormatLib deletes
// any existing one and makes XqFormatLib(null, true); XqDeleteFormatLib
// deletes it (formats held elsewhere stay alive). XqGetFormatLib is null
// before the one and after the other.
XqFormatLib* XqCreateFormatLib();
XqFormatLib* XqGetFormatLib();
void XqDeleteFormatLib();
