// The comma-separated file driver.
//
// One record per line; the values of a line are separated by a delimiter
// character and may be enclosed in a group character (the double quote):
//   - blanks (spaces) in front of a value are skipped; blanks before the
//     delimiter belong to the value;
//   - a group opens only where a value begins; inside it delimiters, CR and LF
//     are ordinary text and a doubled group character stands for one; the text
//     between the closing group character and the next delimiter is dropped;
//   - a group character inside an unquoted value is an ordinary character;
//   - a line ends at an LF outside groups (a CR before it belongs to the end);
//     a UTF-8 byte-order mark at the start of the file is skipped.
// Counting, positioning, reading, guessing and editing all follow these rules
// through one scanner, so they agree on where each record ends.
//
// Records are numbered from 1; with a header line (GuessOpen with names) line
// 1 holds the field names and is record 0. Empty lines at the end of the file
// are not records; an empty line between records is one. Lines end in LF or
// CR LF: a file whose first line holds a CR followed by anything but LF (lines
// ended by CR alone) is refused, as are UTF-16 text and NUL bytes.
//
// The file keeps the start offset of every line, built while counting, so
// reading records in order costs one pass over the file and any record is
// reached without a scan. Edits change the file in place, so that it keeps
// its identity for other objects that have it open and for the locks they
// hold; every edit runs under a rollback journal (xqjournal.h), so that a
// failure or a kill part-way leaves the file as it was before the edit or
// after it, and every open first restores a file that a killed edit left.
// Before anything is written, an edit checks that its line reads back as the
// values written (values are quoted where a reader would change them; a NUL
// byte is refused) and that the file would not come to begin with bytes a
// reader takes for an encoding mark or a line end of another kind.
// An edit by number is refused once the file has changed on disk since this
// object counted it (size, modification and change times, inode; checked
// again whenever a lock is taken) until the object is refreshed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xqfile.h"
#include "xqfileedit.h"
#include "xqfilerecord.h"
#include "xqio.h"
#include "xqjournal.h"
#include "xqmutex.h"
#include "xqtimestampfilter.h"
#include "port/xqport.h"

class XqIniSection;
class CSVFile;

// A field definition that knows which token of a line holds its value.
class CSVField : public XqField {
 public:
  // The column is the field number the base leaves (65535) until Read sets it.
  CSVField();
  CSVField(const char* sName, uint16_t usNumber, char cType, int16_t sLength, int16_t sPrecision,
           uint16_t usCategory);
  CSVField(const CSVField& other) = default;
  CSVField& operator=(const CSVField& other) = default;
  ~CSVField() override;

  // "WhichToken" (default: the field number), then the base's keys.
  void Read(uint16_t usFieldNumber, XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) override;
  // "WhichToken" only when the column differs from the field number.
  void Write(XqIniSection& section, const vecXqFlagTypes* pFileFlagTypes) const override;
  XqField* Clone() const override;

  uint16_t GetWhichToken() const { return uwWhichToken; }
  void SetWhichToken(uint16_t uwColumn) { uwWhichToken = uwColumn; }

 private:
  uint16_t uwWhichToken;
};

// Where a line ends: fed the bytes of a file in order, it tells which LF ends
// a line and remembers the last line that holds anything but CR and LF.
class CSVLineScanner {
 public:
  CSVLineScanner(char cDelimiter, char cGroup) : m_cDelimiter(cDelimiter), m_cGroup(cGroup) {}

  // Back to the start of line 0.
  void Reset();
  // To the start of line ullLine, as a scan from the file's start reaches it
  // (at a line's start nothing of the lines before matters).
  void ResetAt(uint64_t ullLine);
  // Steps over one byte; true when it was the LF that ends the line.
  bool Step(char c);
  // Steps over n bytes at file offset ullOffset, appending the start offset of
  // every line that begins in them to lineStarts (a CSVLineTable or a vector
  // of offsets). Stops before a NUL byte and answers false (the NUL is on
  // line GetLine()).
  template <class Starts>
  bool Feed(const char* p, size_t n, uint64_t ullOffset, Starts& lineStarts);

  // The number of the line being scanned (lines ended so far).
  uint64_t GetLine() const { return m_ullLine; }
  // The last line with content, -1 when none has any (the current line counts).
  int64_t GetLastContentLine() const { return m_bContent ? static_cast<int64_t>(m_ullLine) : m_llLastContent; }
  // True when the bytes so far end inside an open group.
  bool InGroup() const { return m_state == kInGroup; }
  // The line feeds so far that lie inside groups (and so end no line).
  uint64_t GetQuotedBreaks() const { return m_ullQuotedBreaks; }
  // True when the first line holds a CR, outside groups, followed by
  // anything but LF: the file's lines end in CR alone.
  bool LoneReturnOnFirstLine() const { return m_bLoneReturn; }

 private:
  enum State : unsigned char { kFieldStart, kUnquoted, kInGroup, kGroupQuote, kAfterGroup };
  bool EndLine();
  // Bytes [i, e) that hold no group character; returns e.
  template <class Starts>
  size_t FeedStretch(const char* p, size_t i, size_t e, uint64_t ullOffset, Starts& lineStarts);

  char m_cDelimiter;
  char m_cGroup;
  State m_state = kFieldStart;
  bool m_bContent = false;
  bool m_bReturn = false;  // a CR on the first line waits for its LF
  bool m_bLoneReturn = false;
  uint64_t m_ullLine = 0;
  int64_t m_llLastContent = -1;
  uint64_t m_ullQuotedBreaks = 0;
};

// The start offsets of a file's lines, read like a vector of them, kept in
// little memory: the number of lines, the start of the last one, and a mark
// (line number and start) at the first line that starts at least
// kMarkSpacing bytes after the mark before it. Any other line's start is
// found by scanning forward from the mark before it, through the reader the
// file gives; the line found last is remembered, so that lines looked up in
// order are each scanned once. (A table of every start would take 8 bytes a
// line, about a tenth of a file of short lines, and writing it to fresh
// memory would cost more than the whole scan.)
class CSVLineTable {
 public:
  static constexpr uint64_t kMarkSpacing = 4096;
  // Reads up to n bytes at the offset into p; answers how many it read.
  using Reader = std::function<size_t(uint64_t ullOffset, char* p, size_t n)>;
  // The file's name, for the messages.
  using Namer = std::function<const char*()>;

  CSVLineTable(char cDelimiter, char cGroup, Reader reader, Namer namer);

  // n lines (n must be 1): the first starts at ullStart.
  void assign(size_t n, uint64_t ullStart);
  // The line that starts at ullStart follows the last one.
  void push_back(uint64_t ullStart) {
    if (ullStart - m_marks.back().ullStart >= kMarkSpacing) [[unlikely]]
      AddMark(ullStart);
    ++m_ullLines;
    m_ullLast = ullStart;
  }
  size_t size() const { return static_cast<size_t>(m_ullLines); }
  uint64_t back() const { return m_ullLast; }
  // The start of line ulLine (< size()). May read the file; a file that no
  // longer holds the line fails with a message saying it changed.
  uint64_t operator[](size_t ulLine) const;
  // The nearest line at or before ulLine whose start is kept: its number
  // and start.
  std::pair<uint64_t, uint64_t> PointBefore(size_t ulLine) const;

  // The lines in order, for searches by offset.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = uint64_t;
    const_iterator(const CSVLineTable* pTable, size_t ulLine) : m_pTable(pTable), m_ulLine(ulLine) {}
    uint64_t operator*() const { return (*m_pTable)[m_ulLine]; }
    const_iterator& operator++() { return ++m_ulLine, *this; }
    const_iterator operator++(int) { const_iterator old = *this; ++m_ulLine; return old; }
    const_iterator& operator--() { return --m_ulLine, *this; }
    const_iterator& operator+=(difference_type n) { return m_ulLine += static_cast<size_t>(n), *this; }
    const_iterator& operator-=(difference_type n) { return m_ulLine -= static_cast<size_t>(n), *this; }
    const_iterator operator+(difference_type n) const { return const_iterator(m_pTable, m_ulLine + static_cast<size_t>(n)); }
    difference_type operator-(const const_iterator& other) const {
      return static_cast<difference_type>(m_ulLine) - static_cast<difference_type>(other.m_ulLine);
    }
    bool operator==(const const_iterator& other) const { return m_ulLine == other.m_ulLine; }
    bool operator!=(const const_iterator& other) const { return m_ulLine != other.m_ulLine; }

   private:
    const CSVLineTable* m_pTable;
    size_t m_ulLine;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

 private:
  struct Mark {
    uint64_t ullLine;
    uint64_t ullStart;
  };
  void AddMark(uint64_t ullStart) { m_marks.push_back({m_ullLines, ullStart}); }

  char m_cDelimiter;
  char m_cGroup;
  Reader m_reader;
  Namer m_namer;
  std::vector<Mark> m_marks;  // never empty: the first line's start first
  uint64_t m_ullLines = 1;
  uint64_t m_ullLast = 0;
  // The line looked up last; the starts a lookup scans.
  mutable Mark m_found{0, 0};
  mutable std::vector<uint64_t> m_scratch;
};

// Splits one line (without its terminator) into its values by the rules
// above. The token texts are reused from one split to the next.
class CSVTokenizer {
 public:
  CSVTokenizer(char cDelimiter, char cGroup) : m_cDelimiter(cDelimiter), m_cGroup(cGroup) {}

  // Splits the text; an open group at its end fails with
  // XqStringTokenizerException and leaves no tokens.
  void SetString(const char* pText, size_t ulLength);
  void SetString(const char* sText);
  uint32_t GetNumTokens() const { return m_ulCount; }
  // Token i from 0; outside the range: "No token %d in "%s" with delimiter "%s"".
  const std::string& GetToken(uint32_t i) const;
  char GetDelimiter() const { return m_cDelimiter; }
  char GetGroupDelimiter() const { return m_cGroup; }

  // The split itself, into caller-owned strings (whose buffers it reuses):
  // returns the number of tokens, which are tokens[0 .. count - 1].
  static uint32_t Split(const char* pText, size_t ulLength, char cDelimiter, char cGroup,
                        std::vector<std::string>& tokens);

 private:
  char m_cDelimiter;
  char m_cGroup;
  std::vector<std::string> m_tokens;
  uint32_t m_ulCount = 0;
  std::string m_sText;
};

// The settings one CSVFile shares with all of its records: delimiter and
// group character, the date and time filters, the maps between field numbers
// and columns, and the mutex that guards the shared tokenizer and filters.
class CSVFileDescriptor {
 public:
  // A group character NUL turns grouping off. The delimiter must be a
  // character other than NUL, CR, LF and the group character.
  CSVFileDescriptor(char cDelimiter, char cGroup, const char* sDateFormat, const char* sTimeFormat);
  CSVFileDescriptor(const CSVFileDescriptor&) = delete;
  CSVFileDescriptor& operator=(const CSVFileDescriptor&) = delete;
  ~CSVFileDescriptor();

  char GetDelimiter() const { return tokenizer.GetDelimiter(); }
  char GetGroupDelimiter() const { return tokenizer.GetGroupDelimiter(); }
  // The shared tokenizer; take the mutex around its use.
  CSVTokenizer& GetTokenizer() { return tokenizer; }
  void SetTokenizerText(const char* sText) { tokenizer.SetString(sText); }
  XqMutex& GetMutex() { return mutex; }

  // Both maps from the fields' columns. Every field must be a CSVField and
  // the columns must be 0 to n - 1, each read by exactly one field.
  void SetupSwapVectors(const vecXqFieldVector& fields);
  uint16_t GetFieldOfColumn(uint16_t uwColumn) const;
  uint16_t GetColumnOfField(uint16_t uwField) const;
  // The number of columns the maps cover.
  uint16_t GetColumnCount() const { return static_cast<uint16_t>(columnToField.size()); }
  // columnToField itself, GetColumnCount() entries, for the per-line loop.
  const uint16_t* GetColumnMap() const { return columnToField.data(); }
  // True when every field reads the column of its own number.
  bool IsIdentityMap() const { return m_bIdentity; }

  // Text to the digits of a date or time and back, through the filters.
  void TextToDate(const char* sText, XqDate& date) const;
  void TextToTime(const char* sText, XqTime& time) const;
  void DateToText(const XqDate& date, char* sOutput, uint16_t usSize) const;
  void TimeToText(const XqTime& time, char* sOutput, uint16_t usSize) const;
  uint16_t GetDateLength() const { return dateFilter.GetDisplayLength(); }
  uint16_t GetTimeLength() const { return timeFilter.GetDisplayLength(); }

 private:
  XqMutex mutex;
  CSVTokenizer tokenizer;
  XqDateFilter dateFilter;
  XqTimeFilter timeFilter;
  std::vector<uint16_t> fieldToColumn;
  std::vector<uint16_t> columnToField;
  bool m_bIdentity = true;
};

// The record buffer of a CSVFile. Values stay text until a get converts
// them; a value is kept whole even when it is longer than its field, so that
// nothing is cut into another number and rewriting a line loses nothing.
// Values in columns beyond the fields are kept too and written back.
class CSVRecord : public XqFileRecord {
 public:
  // The longest line WriteToBuffer writes, with its NUL.
  static constexpr uint32_t kLineBufferSize = 2048;

  CSVRecord(CSVFileDescriptor* pDescriptor, vecXqFields* pFields, XqBlobFile* pBlobFile);
  CSVRecord(const CSVRecord& other) = default;
  CSVRecord& operator=(const CSVRecord& other) = delete;
  ~CSVRecord() override;

  CSVRecord* Clone() const override;
  void Clear() override;

  // The text cut to ulSize - 1 characters; bDeblank strips blanks and control
  // characters at both ends.
  char* GetAlpha(uint16_t uwField, char* sBuffer, uint32_t ulSize, bool bDeblank) const override;
  void GetBinary(uint16_t uwField, void* pBuffer) const override;
  bool GetBoolean(uint16_t uwField) const override;
  XqDate& GetDate(uint16_t uwField, XqDate& date) const override;
  bool GetIsBlank(uint16_t uwField) const override;
  int32_t GetLong(uint16_t uwField) const override;
  double GetNumber(uint16_t uwField) const override;
  int16_t GetShort(uint16_t uwField) const override;
  XqTime& GetTime(uint16_t uwField, XqTime& time) const override;
  XqTimestamp& GetTimestamp(uint16_t uwField, XqTimestamp& timestamp) const override;
  uint32_t GetUnsignedLong(uint16_t uwField) const override;
  uint16_t GetUnsignedShort(uint16_t uwField) const override;
  void PutAlpha(uint16_t uwField, const char* sText) override;
  void PutBinary(uint16_t uwField, const void* pBytes) override;
  void PutBlank(uint16_t uwField) override;
  void PutBoolean(uint16_t uwField, bool bValue) override;
  void PutDate(uint16_t uwField, const XqDate& date) override;
  void PutLong(uint16_t uwField, int32_t lValue) override;
  void PutNumber(uint16_t uwField, double dValue) override;
  void PutShort(uint16_t uwField, int16_t sValue) override;
  void PutTime(uint16_t uwField, const XqTime& time) override;
  void PutTimestamp(uint16_t uwField, const XqTimestamp& timestamp) override;
  void PutUnsignedLong(uint16_t uwField, uint32_t ulValue) override;
  void PutUnsignedShort(uint16_t uwField, uint16_t uwValue) override;
  XqBlob& GetBLOB(uint16_t uwField, XqBlob& blob) const override;
  void PutBLOB(uint16_t uwField, const XqBlob& blob) override;
  int32_t GetBLOBIndex(uint16_t uwField) const override;
  void PutBLOBIndex(uint16_t uwField, int32_t lId) override;
  // The sum of the field lengths.
  uint32_t GetBufferLength() const override;

  // Fills the record from one line of text (NUL-terminated, no terminator).
  void ReadFromBuffer(const char* sLine) override;
  // Joins the fields into one line and a NUL in a buffer of kLineBufferSize
  // bytes; a longer line fails with the overflow message.
  void WriteToBuffer(char* sBuffer) const override;
  // One line of the stream (quoted line ends included); the key is not used.
  void ReadRecord(XqInputStreamInterface& in, const char* sKey = nullptr) override;
  // The line and CR LF, of any length; the key is not used.
  void WriteRecord(XqOutputStreamInterface& out, const char* sKey = nullptr) const override;

  // The driver's side: the line from bytes that need no NUL, and the line
  // (without terminator) of any length.
  void ReadFromText(const char* pText, size_t ulLength);
  // The same from bytes followed by at least kReadPadding readable bytes.
  static constexpr size_t kReadPadding = 32;
  void ReadFromPaddedText(const char* pText, size_t ulLength);
  void BuildLine(std::string& sLine) const;
  // The field's text as stored.
  std::string_view GetText(uint16_t uwField) const;
  // The field's text as the line read last holds it, with the blanks before
  // it that reading drops; a quoted value, a field given its own text since,
  // and a record not read from a line give GetText.
  std::string GetTextAsWritten(uint16_t uwField) const;
  CSVFileDescriptor* GetDescriptor() const { return pDescriptor; }
  // The number of the record the line was read as (0: none), named by the
  // messages of conversions that fail.
  void SetRecordNumber(uint32_t ulRecord) { m_ulRecord = ulRecord; }

  // A value's place in the line buffer.
  struct Span {
    uint32_t ulOffset;
    uint32_t ulLength;
  };
  // The span of a field whose text m_values holds.
  static constexpr Span kOwnedSpan{UINT32_MAX, 0};

 private:
  // The field's definition (range-tested) and its stored text.
  const XqField& Field(uint16_t uwField) const;
  std::string& Slot(uint16_t uwField);
  // A record made before the file was opened again may have another count.
  // (The count straight from the fields, not through a virtual call, as it
  // is checked for every line read; the rare resize out of line.)
  void FitFieldCount() {
    const vecXqFields* pFields = GetFields();
    const size_t n = pFields ? static_cast<uint16_t>(pFields->size()) : 0;
    if (m_values.size() != n) [[unlikely]] ResizeFields(n);
  }
  void ResizeFields(size_t n);
  // ReadFromText's work; bPadded: kReadPadding bytes follow the text.
  void TakeLine(const char* pText, size_t ulLength, bool bPadded);
  void StoreText(uint16_t uwField, std::string_view text);
  // A decimal text that must fit the field; the characters that fit stay.
  void PutDecimal(uint16_t uwField, std::string_view text, const char* sMessage);
  uint32_t ConvertUnsigned(uint16_t uwField) const;
  // GetNumber's general conversion, with every check and message.
  double ConvertNumber(uint16_t uwField) const;
  // GetNumber's less common texts: p, n characters (0 to 32) after the
  // sign, followed by readable bytes; the general conversion when they are
  // not plain decimals.
  [[gnu::noinline]] double NumberInFull(uint16_t uwField, const char* p, size_t n, bool bNegative) const;
  // GetNumber's texts p, n (with the sign) of 1 to 16 characters, and of 17
  // to 32: plain decimals of up to 15 and 19 digits there, NumberInFull for
  // every other text.
  [[gnu::noinline]] double ShortPlainNumber(uint16_t uwField, const char* p, size_t n) const;
  [[gnu::noinline]] double LongPlainNumber(uint16_t uwField, const char* p, size_t n) const;
  [[noreturn]] void RefuseText(uint16_t uwField, const char* sFormat) const;

  // Per field, its text is either a span of m_line (the line last read, its
  // values unescaped in place; the spans count from its text, a few bytes
  // in) or, once put (span kOwnedSpan), its own string; empty: blank.
  std::string m_line;
  std::vector<std::string> m_values;
  std::vector<Span> m_spans;
  std::vector<std::string> m_extra;   // values of columns beyond the fields
  std::vector<Span> m_scratch;        // the spans of the line's values
  // The length of the line last read; when the general split moved its
  // values (a line with group characters), a copy of it as read.
  size_t m_ulLineLength = 0;
  bool m_bLineMoved = false;
  std::string m_sLineAsRead;
  CSVFileDescriptor* pDescriptor;
  uint32_t m_ulRecord = 0;
};

class CSVFile : public XqFile {
 public:
  // Date format null: "%m/%d/%y"; time format null: "%H:%n:%s".
  explicit CSVFile(char cDelimiter = ',', char cGroup = '"', const char* sDateFormat = nullptr,
                   const char* sTimeFormat = nullptr);
  ~CSVFile() override;

  int32_t DataAppend(XqFileRecord* pRecord) override;
  void DataDelete(int32_t lRecNum, XqFileRecord* pRecord) override;
  int32_t DataInsert(int32_t lRecNum, XqFileRecord* pRecord) override;
  int32_t DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) override;
  void Close() override;
  XqField* GetNewField() override;
  // The driver's own lock on the whole file, counted by the base.
  void Lock(int32_t lLockType) override;
  void Read(XqInputStreamInterface& in) override;
  // Counts the records again (the file may have changed on disk) and resets
  // the record sets when the count differs. A file that another program put
  // under the name is opened in place of the old one (refused while a lock
  // is held); until then every edit, append included, is refused.
  void Refresh() override;
  bool Unlock(int32_t lLockType) override;
  void Write(XqOutputStreamInterface& out) override;
  void Flush() override;
  uint32_t GetCurrentRecordNumber() override { return currentRecord; }
  bool CountBlobNames(std::vector<int32_t>& names) override;
  XqFileRecord* GetNewRecord() override;
  uint32_t GetNumRecords() override { return numRecords; }
  void GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) override;
  void Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructureFile,
            XqIniFile* pAlternateStructure) override;
  void PackFields(vecXqFieldVector& fields) override;
  bool TryLock(int32_t lLockType) override;
  XqFileType* GetFileType() const override;

  virtual uint16_t GetNumFields() const { return XqFile::GetNumFields(); }
  virtual int16_t GetTypeCode() const { return -1; }

  // Opens a file without a structure file: one field per column, named by
  // the first line when bNamesFirst, numeric unless a value among the first
  // 50 data lines is not a number.
  void GuessOpen(const char* sFileName, int32_t lOpenFlags, bool bNamesFirst);
  // Makes a numeric field alpha (length 256) when the token is not a number.
  static void GuessField(XqField& field, const char* sToken);

 protected:
  // The fields a guessing open gives the file: the most values of its
  // first line and the lines it guesses from (0 where it cannot be read).
  int32_t CountFieldsWithoutStructure(const char* sDataFile) const override;

 public:

  bool HasHeaderLine() const { return hasHeaderLine; }
  // The line of the file, from 1, on which record ulRecNum begins (bLast:
  // ends), as an editor numbers lines: every line feed counts, those inside
  // quoted values too. 0 for a record the file does not have.
  uint64_t GetFileLine(uint32_t ulRecNum, bool bLast = false);
  CSVFileDescriptor& GetDescriptor() { return descriptor; }
  // Counts the records of the open file and rebuilds the line index.
  uint32_t CalculateNumberOfRecords(char cGroup);

 private:
  CSVRecord* AsCSVRecord(XqFileRecord* pRecord) const;
  // The line of record n, checked against the lines the file has.
  uint32_t LineOfRecord(uint32_t ulRecNum) const;
  uint32_t CheckedRecordNumber(int32_t lRecNum) const;
  uint64_t LineEnd(uint32_t ulLine) const;
  // Reads line ulLine into the record.
  void ReadLine(uint32_t ulLine, CSVRecord& record);
  [[noreturn]] void RefuseLine(const char* sFormat, uint64_t ullLine) const;
  // The bytes of line ulLine through the window: the line's length with its
  // terminator goes to ulLength; readable bytes (CSVRecord::kReadPadding)
  // follow.
  const char* LineBytes(uint32_t ulLine, size_t& ulLength);
  // Fills the window with up to ulSize bytes of the file from the start of
  // line ulLine, and finds the lines that end in it.
  void LoadWindow(uint32_t ulLine, uint64_t ullStart, size_t ulSize);
  // The line table's reader: the counted file, appends kept in memory
  // included.
  size_t ReadCounted(uint64_t ullOffset, char* p, size_t n);
  void CheckWritable() const;
  // The record's line and CR LF.
  std::string LineOf(const CSVRecord& record) const;
  // For an edit that writes the text at the start of the first line, the
  // bytes from ullFollowing on coming after it: refuses, before anything is
  // written, a start that would make the file read differently or not at all.
  void CheckNewStart(uint64_t ullFollowing, std::string_view text);
  // True when the file on disk is no longer the one counted.
  bool ChangedSinceCount() const;
  void TakeStamp();
  // Refuses an edit by record number of a file changed since its count.
  void CheckUnchanged() const;
  // Replaces the bytes [start, end) by the text, in place; a failure part-way
  // puts the old bytes back.
  void ReplaceBytes(uint64_t ullStart, uint64_t ullEnd, std::string_view text);
  // After an edit that failed once begun (through the guard's journaled
  // edit): the records counted again.
  void RecountAfterFailedEdit() noexcept;
  // A reader's look found the file changed since the count (a read lock
  // taken, once a killed edit was put back): the line index and the blob
  // table follow the file as it is now.
  void LoadAgainForReading();
  void AppendInPlace(std::string_view text);
  // Writes the appends kept in memory. A failure leaves the file as the
  // batch's journal restores it: the batch is abandoned and every further
  // edit of it refused.
  void WritePendingAppends();
  // Before the batch of edits that this object's last write lock holds
  // concludes: the appends kept in memory reach the file, and a file that
  // another program has put under the name meanwhile fails the batch. A
  // failure abandons the batch (it is undone whole when it ends) and is
  // returned, with whether the name now leads to another file.
  std::exception_ptr SettleBatch(bool& bReplaced);
  // The batches of write locks still held end through the open file, before
  // it closes: appends kept in memory reach it first, and a batch that
  // cannot keep them, or whose file was replaced, is undone whole. The first
  // failure is returned.
  std::exception_ptr EndHeldBatch();
  void RewriteInPlace(uint64_t ullStart, uint64_t ullEnd, std::string_view text);
  uint32_t RecordsFromScan() const;
  void ForgetContents();
  // The line feeds in the bytes before ullOffset (for GetFileLine, in a file
  // whose quoted values hold some).
  uint64_t BreaksBefore(uint64_t ullOffset);

  XqIO io;
  uint32_t currentRecord = 0;
  uint32_t numRecords = 0;
  bool hasHeaderLine = false;
  CSVFileDescriptor descriptor;

  // The starts of the lines; the scanner's state at the end of the file.
  CSVLineTable m_lineStarts;
  CSVLineScanner m_scanner;
  uint64_t m_ullFileSize = 0;
  // The file as counted, marked when a lock found it changed.
  // Within a batch of edits that holds the journal, appended lines wait
  // here (after the file's bytes, inside m_ullFileSize) and reach the file
  // in large blocks; anything that reads or edits the file writes them first.
  std::string m_sPendingAppends;
  // Set when pending appends could not be written: the batch is undone at
  // its end and refuses every further edit.
  bool m_bBatchLost = false;
  // Whether this object's batch of edits holds the journal. No step of an
  // append can end the batch, so an append within one asks once and its
  // checks take that answer (1); otherwise each asks anew (-1).
  bool HoldsBatch() const;
  mutable int8_t m_cHoldsBatch = -1;
  // A window of the file for reading records, large while they are read in
  // order: its bytes, and the starts of the lines from its first one
  // (m_windowStarts[i] starts line m_ulWindowLine + i); the lines that end
  // in it are complete. A last line that ends the file (no line feed) is
  // complete only while the file keeps the size the window saw.
  std::vector<char> m_window;
  uint64_t m_ullWindowStart = 0;
  size_t m_ulWindowFill = 0;
  std::vector<uint64_t> m_windowStarts;
  uint32_t m_ulWindowLine = 0;
  uint64_t m_ullWindowFileSize = 0;
  bool m_bWindowEndsFile = false;
  // The line after the one read last: reading it is reading in order.
  uint64_t m_ullNextLine = UINT64_MAX;
  // Line feeds counted by BreaksBefore: at offsets kBreakMarkSpacing apart
  // from the start (the first at 0), and where the last count stopped, so
  // that a count starts from the nearest point already known.
  struct BreakPoint {
    uint64_t ullOffset;
    uint64_t ullBreaks;
  };
  static constexpr uint64_t kBreakMarkSpacing = 1 << 20;
  std::vector<BreakPoint> m_breakMarks{{0, 0}};
  BreakPoint m_lastBreak{0, 0};
};

// The comma-separated file type. Its one static instance installs the
// library's start-up hook, which appends it last to the file-type list.
class CSVFileType : public XqFileType {
 public:
  CSVFileType() = default;
  CSVFileType(const CSVFileType&) = default;
  ~CSVFileType() override;

  XqFileType* Clone() const override;
  void GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const override;
  const char* GetDescription() const override { return "Comma Separated Value File"; }
  const char* GetDefaultExtension() const override { return ".csv"; }
  bool FirstTypeFlag() const override { return true; }
  bool SecondTypeFlag() const override { return false; }
  XqFile* Instantiate() const override;
  XqFile* InstantiateFromStream(XqInputStreamInterface& in) const override;

  static CSVFileType& GetStaticInstance();
  // The start-up hook: appends the static type, then runs the hook before it.
  static void Register();

 private:
  struct StaticTag {};
  explicit CSVFileType(StaticTag);
};
