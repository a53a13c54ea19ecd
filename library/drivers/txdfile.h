// The fixed-width text drivers.
//
// TXDFile: <name>.txd holds lines of one length L, each the record text (the
// fields in fixed columns, as the structure file <name>.xqs lays them out)
// followed by the terminator CR, LF or CR LF that the first line shows.
// Record n starts at byte (n - 1) * L, so a record is one seek away. Edits
// that move lines go through the shared rollback journal, so a process
// killed part-way leaves the old or the new content for the next open. Once
// the file differs from the one counted (another object, process or program
// wrote or replaced it; see xqfileedit.h), every record edit is refused until
// Refresh counts again. Encrypt and Decrypt write the lines under the new
// password into the data file itself, with the structure that holds it, as
// one edit under the file's write lock and one journal: a kill or a failure
// leaves the plain or the scrambled set, and the file keeps its identity.
// Another object then finds the file changed, and one whose password no
// longer holds is refused until it opens again. A rewrite file that an
// earlier release left beside the data is finished at open as its writer
// meant; until then, every edit of the old data is refused.
//
// TXVFile: read-only text whose lines need not have one length; after a
// number of lines to skip every line is a record, fitted (padded with blanks
// or cut) to the structure's record length. It refuses a password: it cannot
// unscramble lines.
//
// Scrambled files (a password is accepted only for a set whose structure
// holds one): with a password, each record text is scrambled with it,
// byte by byte within the 253 byte values other than NUL, LF and CR, and then
// its bytes exchanged as the library's scrambler does. The line structure
// thus survives every key: a scrambled line holds CR and LF only at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "xqblobfile.h"
#include "xqexcept.h"
#include "xqdriverfiletype.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqio.h"
#include "xqjournal.h"
#include "port/xqport.h"

class XqIniFile;

// One line of a fixed-width file exactly as on disk: the record text and the
// terminator.
class TXDRec : public XqFileRecord {
 public:
  // sEolType 1 CR, 2 LF, 3 CR LF; the line must hold the terminator.
  TXDRec(vecXqFields* pFields, XqBlobFile* pBlobFile, int16_t sLineLength, int16_t sEolType);
  TXDRec(const TXDRec& other) = default;
  TXDRec& operator=(const TXDRec&) = delete;
  ~TXDRec() override;

  // Always a TXDRec, also when called on a derived record.
  TXDRec* Clone() const override;
  // Blanks the record text; the terminator stays.
  void Clear() override;

  char* GetAlpha(uint16_t uwField, char* sBuffer, uint32_t ulSize, bool bTrim) const override;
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

  // The plain texts of fields usFirst to end - 1 (end: the field count when
  // usCount is 0, else usFirst + usCount), trailing blanks removed, into
  // psTexts indexed by field number.
  void GetAllFields(char** psTexts, uint16_t usCount, uint16_t usFirst, uint32_t ulSize) override;
  void PutAllFields(const char* const* psTexts, uint16_t usCount, uint16_t usFirst) override;

  // The whole line, terminator included.
  uint32_t GetBufferLength() const override { return static_cast<uint32_t>(m_line.size()); }
  uint32_t GetRecordLength() const override { return TextLength(); }
  // The record text only; the terminator is not touched.
  void ReadFromBuffer(const char* pSource) override;
  void WriteToBuffer(char* pDestination) const override;
  // The whole line; a key (the file's password) unscrambles / scrambles the
  // record text, never the terminator.
  void ReadRecord(XqInputStreamInterface& in, const char* sKey = nullptr) override;
  void WriteRecord(XqOutputStreamInterface& out, const char* sKey = nullptr) const override;

  int16_t GetEolType() const { return m_sEolType; }
  uint32_t TextLength() const { return static_cast<uint32_t>(m_line.size()) - TerminatorLength(); }
  uint32_t TerminatorLength() const { return m_sEolType == 3 ? 2u : 1u; }
  // Whether the terminator of a line of that type (1 CR, 2 LF, 3 CR LF)
  // starts at p.
  static bool TerminatorAt(const char* p, int16_t sEolType) {
    return sEolType == 1 ? p[0] == '\r' : sEolType == 2 ? p[0] == '\n' : p[0] == '\r' && p[1] == '\n';
  }
  const char* GetLine() const { return m_line.data(); }
  char* GetLine() { return m_line.data(); }

  // The file scrambler: reversible for any non-empty key, and neither output
  // nor input bytes NUL, LF or CR move out of or into that set.
  static void ScrambleText(char* pText, uint32_t ulLength, const char* sKey);
  static void UnscrambleText(char* pText, uint32_t ulLength, const char* sKey);

 protected:
  // The field's columns within the record text: [offset, offset + visible).
  struct Span {
    uint32_t ulOffset;
    uint32_t ulLength;   // the field's length
    uint32_t ulVisible;  // the part inside the record text
  };
  Span FieldSpan(uint16_t uwField) const;
  // The field's characters, trailing blanks removed.
  std::string_view TrimmedText(uint16_t uwField) const;
  void StoreText(uint16_t uwField, std::string_view text);

 private:
  std::vector<char> m_line;
  int16_t m_sEolType;
};

// A record text's change of key in one pass: the bytes of UnscrambleText
// under the old key followed by ScrambleText under the new one (an empty
// key: plain text), from tables made once for the text's length, since a
// whole file's lines each pay for it.
class TXDRekey {
 public:
  TXDRekey(uint32_t ulLength, const char* sOldKey, const char* sNewKey);
  // Rewrites the ulLength bytes at pText in place.
  void Apply(char* pText) { ApplyLines(pText, 1, 0); }
  // Rewrites the texts of ulLines lines, ulStride bytes apart.
  void ApplyLines(char* pFirst, uint32_t ulLines, uint32_t ulStride);

 private:
  // Byte j of the result is m_bytes[m_table[j] + byte m_source[j] of the old].
  std::vector<uint32_t> m_source;
  std::vector<uint32_t> m_table;
  std::vector<unsigned char> m_bytes;  // translation tables of 256 bytes
  std::vector<unsigned char> m_old;
};

class TXDFile : public XqFile {
 public:
  static constexpr int32_t kBufferSize = 131072;
  static constexpr int32_t kMaxRecordLength = 32767;

  explicit TXDFile(const char* sFileName = nullptr, int32_t lFlags = 1, const char* sPassword = nullptr,
                   const char* sAlternateStructure = nullptr);
  ~TXDFile() override;

  int32_t DataAppend(XqFileRecord* pRecord) override;
  void DataDelete(int32_t lRecNum, XqFileRecord* pRecord) override;
  int32_t DataInsert(int32_t lRecNum, XqFileRecord* pRecord) override;
  int32_t DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) override;
  void Close() override;
  void Create(const char* sName, vecXqFieldVector& fields, uint16_t usPrimaryKeyCount, bool bBuildIndexes) override;
  // Rewrite the data file without / under a password; the object goes on
  // with its file, open as it was, under the new password. A failure after
  // the new password is made says that it is made and stands.
  void Decrypt(const char* sKey) override;
  void Encrypt(const char* sKey) override;
  void Empty() override;
  void Lock(int32_t lLockType) override;
  void Read(XqInputStreamInterface& in) override;
  void ReadStructure(XqIniFile* pStructure) override;
  void Refresh() override;
  // Moves the data file, the structure file, the blob file and the index
  // files of sSource to sDestination; the destination's structure names its
  // new data file. A password is not needed (and not accepted).
  void Rename(const char* sDestination, const char* sSource, const char* sPassword = nullptr) override;
  bool Unlock(int32_t lLockType) override;
  void Write(XqOutputStreamInterface& out) override;
  void WriteStructure(XqIniFile* pStructure, vecXqFieldVector* pFields) override;
  void Flush() override;
  uint32_t GetCurrentRecordNumber() override { return m_ulCurrentRecord; }
  bool CountBlobNames(std::vector<int32_t>& names) override;
  XqFileRecord* GetNewRecord() override;
  uint32_t GetNumRecords() override { return m_ulRecordCount; }
  void GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) override;
  void Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
            XqIniFile* pAlternateStructure) override;
  void PackFields(vecXqFieldVector& fields) override;
  bool TryLock(int32_t lLockType) override;
  XqFileType* GetFileType() const override;

  // NumberOfFields as the structure file gives it.
  virtual uint16_t GetNumFields() const { return static_cast<uint16_t>(m_sNumberOfFields); }
  virtual int16_t GetTypeCode() const { return 30; }

  void CalculateEOLAndLineLengthFromData();
  // The terminator (1 CR, 2 LF, 3 CR LF) and the line length that the first
  // line of the text shows; false when the text holds neither CR nor LF.
  static bool LayoutOfFirstLine(std::string_view text, int16_t& sEolType, int32_t& lLineLength);
  // The open's reading of the first line: LayoutOfFirstLine over the first
  // min(record length + 2, size) bytes, cAfter the byte after them (0 when
  // none); false where the open refuses it.
  static bool LayoutAtOpen(std::string_view first, char cAfter, int16_t& sEolType, int32_t& lLineLength);
  // The open's sample of the first three lines (at most 3 L bytes) of lines
  // of L bytes: 0 when it reads, 1 when the second line, being whole, lacks
  // its terminator, 2 when a line end lies inside the first line.
  static int SampleFault(std::string_view text, int32_t L, int16_t sEolType);
  // The number of lines of sLineLength bytes in ullSize bytes, refused with
  // the class's name and the file's when it is too many for a record number.
  static uint32_t CountFromSize(uint64_t ullSize, int16_t sLineLength, const char* sClass, const char* sFileName);
  // The largest byte offset + length over the fields; 0 for none.
  static int32_t CalculateRecordLength(const vecXqFieldVector& fields);
  // The record length from the structure file's last field.
  void SetRecordLengthToOriginal();

  int16_t GetEolType() const { return m_sEolType; }
  int16_t GetRecordLengthStored() const { return m_sRecordLength; }
  int16_t GetLineLength() const { return m_sLineLength; }

 protected:
  XqIO& IO() const;
  XqIO& RawIO() { return *m_pIO; }
  void SetCounts(uint32_t ulCount, uint32_t ulCurrent) {
    m_ulRecordCount = ulCount;
    m_ulCurrentRecord = ulCurrent;
  }
  void SetLineLayout(int16_t sEolType, int16_t sLineLength) {
    m_sEolType = sEolType;
    m_sLineLength = sLineLength;
  }
  XqBlobFieldMap& BlobMap() { return m_blobMap; }
  // The blob-map binding after an open.
  void BindBlobMap();
  // The hold of a rename or a copy: a rewrite that an earlier release left
  // beside the table is finished first, as its writer meant, so that the
  // files moved or copied are those of one password; refused, naming the
  // rewrite file, while it stays.
  std::unique_ptr<FileHold> HoldFile(const char* sDataFile, bool bWrite) override;
  // A reader's look found the file changed since the count (a read lock
  // taken, once a killed edit was put back): the count, the buffer and the
  // blob table follow the file as it is now.
  virtual void LoadAgainForReading();

 private:
  uint64_t LineOffset(uint32_t ulRecNum) const {
    return static_cast<uint64_t>(ulRecNum - 1) * static_cast<uint64_t>(m_sLineLength);
  }
  void CheckWritable() const;
  void CheckRecordNumber(int64_t llRecNum, int64_t llLast) const;
  TXDRec& AsRecord(XqFileRecord* pRecord) const;
  // A record that does not match the line layout (another file's) is refused
  // before anything is written.
  void CheckLineLayout(const TXDRec& record) const;
  // Inside an edit, after its writes, when they reached byte ullFrom: the
  // file's first lines must read as the open reads them, with this
  // object's layout; refused otherwise (the journal puts the bytes back).
  // Stray bytes after the last line, or a line another program wrote with
  // another end, brought to the start would make the next open refuse the
  // file or read its lines at another length.
  void CheckOpenReadsTheHead(uint64_t ullFrom);
  // The line as the file keeps it: scrambled with the password when there is one.
  std::vector<char> StoredLine(const TXDRec& record) const;
  // Rewrites the data under the new key ("" for none).
  void Rewrite(const char* sNewKey);
  // Finishes or undoes what a rewrite of an earlier release, killed
  // part-way, left beside the data file, under the data file's lock.
  void FinishRewrite(const char* sFileName);
  // One pass of Open: the structure, the data file and the count.
  void OpenOnce(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
                XqIniFile* pAlternateStructure);
  // Under the edit's lock: refuses while a rewrite that a kill stopped after
  // its structure took the new password waits for an open to finish it.
  void CheckNoRewriteLeft() const;
  // Whether the structure file on disk holds this object's password.
  bool StructureHoldsThisPassword();
  // Refuses a read once the file changed since the count and the structure
  // no longer holds this object's password; asked again only when the
  // file changed since the last answer.
  void CheckPasswordHolds();
  // Notes the data file as counted; an edit by record number is refused
  // once it differs, until Refresh counts again.
  void TakeStamp();
  // After an edit the journal undid: the count and the note follow the file.
  void CountAfterUndo();
  // Runs an edit under the rollback journal; the stamp follows the file
  // whether the edit holds or was put back. ullLongest: how long the edit
  // can make the file (see XqRollbackJournal).
  template <class Edit>
  void Journaled(const std::vector<XqRollbackJournal::Range>& ranges, Edit&& edit,
                 uint64_t ullLongest = XqRollbackJournal::kUnknownLength);

  std::unique_ptr<XqIO> m_pIO;
  uint32_t m_ulCurrentRecord = 0;
  uint32_t m_ulRecordCount = 0;
  int16_t m_sEolType = 3;
  int16_t m_sNumberOfFields = 0;
  int16_t m_sRecordLength = 0;
  int16_t m_sLineLength = 0;
  XqBlobFieldMap m_blobMap;
  // The structure read names a rewrite of an earlier release (see Rewrite).
  bool m_bStructureNamesRewrite = false;
  // The file as it was when the structure last held this object's password.
  xqport::FileIdentity m_passwordHeldFor;
};

class TXDFileType : public XqDriverFileType<TXDFileType, TXDFile> {
 public:
  static constexpr const char* kClassName = "TXDFileType";

  void GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const override;
  const char* GetDescription() const override { return "Flat (column based) ASCII Text File"; }
  const char* GetDefaultExtension() const override { return ".txd"; }
  bool FirstTypeFlag() const override { return true; }
  bool SecondTypeFlag() const override { return false; }
};

class TXVFile : public TXDFile {
 public:
  // The lines to skip are more than the file holds.
  class InitialNondataLineCountInvalidForData_Exception : public XqException {
   public:
    static constexpr char kLevel = 0;
    InitialNondataLineCountInvalidForData_Exception(va_list args, const char* sFormat, const char* sClassName,
                                                    char cLevel = 0)
        : XqException(args, sFormat, sClassName, cLevel) {}
    ~InitialNondataLineCountInvalidForData_Exception() override = default;
    int32_t GetExpected() const { return m_lExpected; }
    int32_t GetFound() const { return m_lFound; }
    void SetCounts(int32_t lExpected, int32_t lFound) {
      m_lExpected = lExpected;
      m_lFound = lFound;
    }

   private:
    int32_t m_lExpected = 0;
    int32_t m_lFound = 0;
  };

  explicit TXVFile(const char* sFileName = nullptr, int32_t lFlags = 1, const char* sPassword = nullptr,
                   const char* sAlternateStructure = nullptr);
  ~TXVFile() override;

  int32_t DataAppend(XqFileRecord* pRecord) override;
  void DataDelete(int32_t lRecNum, XqFileRecord* pRecord) override;
  int32_t DataInsert(int32_t lRecNum, XqFileRecord* pRecord) override;
  int32_t DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) override;
  void Close() override;
  void Decrypt(const char* sKey) override;
  void Encrypt(const char* sKey) override;
  void Read(XqInputStreamInterface& in) override;
  void Refresh() override;
  uint32_t GetNumRecords() override;
  void GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) override;
  void Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
            XqIniFile* pAlternateStructure) override;
  XqFileType* GetFileType() const override;

  int32_t GetInitialDataByteOffset();
  void SetInitialDataByteOffset(int32_t lOffset) { m_llInitialOffset = lOffset; }
  int32_t GetCurrentLineByteOffset() const { return static_cast<int32_t>(m_ullCurrentLine); }
  void SetCurrentLineByteOffset(int32_t lOffset) { m_ullCurrentLine = static_cast<uint64_t>(lOffset); }
  // Leave the first piece of line n in the buffer (L + 1 bytes, NUL-ended).
  void SeekToRecord_FromBeginning(uint32_t ulRecNum, XqResizableChunk& buffer);
  void SeekToRecord_FromCurrent(uint32_t ulRecNum, XqResizableChunk& buffer);
  bool GetIsOpen() const { return m_bOpen; }
  int32_t GetInitialNondataLineCount() const { return m_lSkip; }
  void SetInitialNondataLineCount(int32_t lCount);

 protected:
  // An earlier release made a variable-line table's structure name
  // "<stem>.txd", beside an empty file of that name: that structure is the
  // table's still, and the empty file goes with its set.
  bool TakesStructureNaming(const std::string& sNamed, const std::string& sDataFile) const override;
  void AddEarlierFormFiles(const std::string& sDataFile, TableFiles& set) const override;

  // The number of complete lines among the first n (at least one tried) and
  // the byte position after the last of them.
  static void ByteOffsetOfNthLineOrLastLine(const char* sFileName, int32_t lLines, int32_t& lFound,
                                            uint64_t& ullOffset);
  void CalculateInitialDataByteOffset(const char* sFileName);
  void CalculateEOLAndLineLengthFromData();
  // Lines are counted again when next asked for.
  void LoadAgainForReading() override;

 private:
  // The first piece of the line at the I/O position into the buffer; the
  // number of bytes consumed and whether the line ended.
  int32_t ReadPiece(XqResizableChunk& buffer, bool& bLineEnd);
  // The rest of a line whose first piece did not end it.
  void SkipRestOfLine(bool bLineEnd);
  void PrepareBuffer(XqResizableChunk& buffer) const;

  bool m_bOpen = false;
  int64_t m_llInitialOffset = -1;
  int32_t m_lSkip = 0;
  bool m_bCountKnown = false;
  uint64_t m_ullCurrentLine = 0;
};

class TXVFileType : public XqDriverFileType<TXVFileType, TXVFile> {
 public:
  static constexpr const char* kClassName = "TXVFileType";

  void GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const override;
  const char* GetDescription() const override { return "Flat ASCII Text File (variable-length lines)"; }
  const char* GetDefaultExtension() const override { return ".txv"; }
  bool FirstTypeFlag() const override { return true; }
  bool SecondTypeFlag() const override { return false; }
};
