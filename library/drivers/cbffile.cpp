// The compressed-binary file: open with a checked layout, direct access to
// record n, edits by block moves, creation, and the file type.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cbffile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqiointerface.h"
#include "xqjournal.h"

namespace {

// Class name passed to every exception raised in this unit, so a message names the driver whatever
// method failed.
constexpr const char* kClass = "CBFFile";
// The I/O buffer size that Open gives the data file's XqIO before the file is opened.
constexpr int32_t kBufferSize = 64000;
// Upper bound on any byte offset handed to CopyBlock, whose offsets and count are 32-bit;
// MoveBytes refuses a move whose end would pass it.
constexpr uint64_t kMaxBlockOffset = 0xFFFFFFFFull;


// The bytes from uFrom to the end of the file, which an edit that moves the
// tail overwrites or cuts off.
std::vector<XqRollbackJournal::Range> Tail(XqIO& io, uint64_t uFrom) {
  // An empty list means there is nothing to keep: a start at or past the end covers no existing
  // byte, so the journal records no range.
  const uint64_t uSize = io.GetFileSize64();
  if (uFrom >= uSize) return {};
  return {{uFrom, uSize - uFrom}};
}

// Turns the generic record pointer every edit receives into the driver's record, so each caller
// refuses a foreign record type before any lock is taken or byte moves.
CBFRec& AsCBFRec(XqFileRecord* pRecord, const char* sClass) {
  CBFRec* p = dynamic_cast<CBFRec*>(pRecord);
  if (p == nullptr) XqGenerateException("The record is not a CBFRec", sClass);
  return *p;
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------

CBFFile::CBFFile(const char* sFileName, int32_t lFlags, const char* sPassword, const char* sAlternateStructure,
                 int32_t lHeaderLength) try : XqFile(nullptr, 1, nullptr) {
  // Refused before anything is stored, so a negative header can never reach RecordOffset or
  // CountFromSize.
  if (lHeaderLength < 0) XqGenerateException("Invalid header length %d", kClass, static_cast<int>(lHeaderLength));
  // Kept apart from m_lHeaderLength so ReadStructure can fall back to the constructor's value
  // rather than whatever the previously opened file used.
  m_lDefaultHeaderLength = lHeaderLength;
  m_lHeaderLength = lHeaderLength;
  // The base is built with no file name, so opening happens only here, after both header lengths
  // are set.
  if (sFileName != nullptr) Open(sFileName, lFlags, sPassword, sAlternateStructure, nullptr);
}
XQ_CATCH("Constructor", kClass)

CBFFile::~CBFFile() {
  // The base destructor runs only the base's close; the data file goes here,
  // after the edits of locks still held are made durable through it.
  XqDataFileGuard::EndAtDestruction(*this, [this] {
    if (m_pIO) m_pIO->Close();
  });
}

XqIO& CBFFile::IO() const {
  // Every data-file access goes through this check, so a method called on a closed or never-opened
  // file raises a file exception instead of touching a null pointer.
  if (!m_pIO || !m_pIO->IsOpen()) XqGenerateFileException("File \"%s\" is not open", kClass, GetFileName(), GetFileName());
  return *m_pIO;
}

// ---- Opening and closing --------------------------------------------------------------

void CBFFile::Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
                   XqIniFile* pAlternateStructure) try {
  if (sFileName == nullptr) XqGenerateException("Null pointer to filename", kClass);
  // Refused before OpenSetup, so nothing is set up for a password this format cannot use.
  if (sPassword != nullptr && *sPassword != '\0')
    XqGenerateNotImplementedError("CBFFile does not support passwords", kClass);
  OpenSetup(sFileName, lOpenFlags, sAlternateStructure, pAlternateStructure);
  try {
    // CountFromSize divides by the record length, so a structure with no positive length must stop
    // the open here.
    if (m_sRecordLength <= 0)
      XqGenerateFileException("The structure of \"%s\" gives no record length", kClass, GetFileName(), GetFileName());
    // The layout is checked before the data file is opened, so a field outside the record never
    // gets to read or write bytes.
    CheckLayout();
    m_pIO = std::make_unique<XqIO>();
    m_pIO->SetBufferSize(kBufferSize);
    // The data is binary: a text flag would only mislead.
    m_pIO->Open(GetFileName(), lOpenFlags & ~XqIOInterface::kText);
    // The file is noted with the size the records were counted from: a
    // record another process appends meanwhile makes the count stale.
    const uint64_t ullSize = m_pIO->GetFileSize64();
    // Only whole records count; a partial record at the end is left out, as CountFromSize shows.
    m_lRecordCount = CountFromSize(ullSize);
    m_lCurrentRecord = 0;
    m_pIO->Seek64FromEnd(0);
    Guard().Note(GetFileName(), ullSize);
    OpenFinish();
  } catch (XqException&) {
    // Any failure after OpenSetup closes again, so the object is never left half open with a stale
    // count, then the exception goes on.
    Close();
    throw;
  }
}
XQ_CATCH("Open()", kClass)

int32_t CBFFile::CountFromSize(uint64_t ullSize) const {
  const uint64_t ullHeader = static_cast<uint64_t>(m_lHeaderLength);
  // Example: header 128, record length 40, file of 250 bytes gives (250 − 128) / 40 = 3 records,
  // and the last 2 bytes are ignored; a file no longer than its header has 0 records.
  const uint64_t ullCount = ullSize > ullHeader ? (ullSize - ullHeader) / static_cast<uint64_t>(m_sRecordLength) : 0;
  // The count must fit the int32_t used for record numbers, and the full check in DataAppend and
  // DataInsert relies on it.
  if (ullCount > static_cast<uint64_t>(INT32_MAX))
    XqGenerateFileException("File \"%s\" has too many records", kClass, GetFileName(), GetFileName());
  return static_cast<int32_t>(ullCount);
}

void CBFFile::Refresh() try {
  // A closed file has no size to count from, so only the base refresh runs.
  if (!m_pIO || !m_pIO->IsOpen()) {
    XqFile::Refresh();  // nothing to count, as before
    return;
  }
  XqIO& io = IO();
  // This object's buffered writes reach the file before ReopenIfReplaced and the count look at it.
  io.Flush();
  // Called before the count, so the records are counted from the file now under the name rather
  // than from a handle to one that was replaced.
  Guard().ReopenIfReplaced(io, *this, kClass);
  {
    // What another process's killed edit left is put back before the count,
    // under the read lock where it is free (a writer at work keeps its
    // journal to itself until it is done).
    const XqDataFileGuard::ReadHold hold(io, kClass, false);
    XqDataFileGuard::SettleKilledEdit(io);
  }
  // Runs after the read hold's scope has closed, so the count does not keep the read lock.
  LoadAgainForReading();
  XqFile::Refresh();
}
XQ_CATCH("Refresh()", kClass)

void CBFFile::LoadAgainForReading() {
  XqIO& io = IO();
  io.Flush();
  // Moving to the end empties the buffer: no block read before another
  // writer's change is read or written back again.
  io.Seek64FromEnd(0);
  const uint64_t ullSize = io.GetFileSize64();
  m_lRecordCount = CountFromSize(ullSize);
  // A current record that is now past the end falls back to 0, so GetCurrentRecordNumber never
  // names a record the file no longer has.
  if (m_lCurrentRecord > m_lRecordCount) m_lCurrentRecord = 0;
  // Noting the size just counted is what makes the guard accept record edits again after another
  // writer changed the file.
  Guard().Note(io.GetFileName(), ullSize);
}

void CBFFile::TakeStamp() { Guard().Note(IO()); }

template <class Edit>
void CBFFile::Journaled(const std::vector<XqRollbackJournal::Range>& ranges, Edit&& edit, uint64_t ullLongest) {
  // The stamp callback runs whether the edit held or was rolled back, so the noted size always
  // matches the bytes on disk afterwards.
  XqDataFileGuard::Journaled(IO(), ranges, edit, [this] { TakeStamp(); }, ullLongest);
}

void CBFFile::CheckLayout() const {
  const uint32_t ulLength = static_cast<uint32_t>(m_sRecordLength);
  for (const XqField* p : GetFields()) {
    const CBFField* pField = dynamic_cast<const CBFField*>(p);
    if (pField == nullptr) XqGenerateException("Field \"%s\" is not a CBFField.", kClass, p->GetName());
    const uint32_t ulOffset = pField->GetByteOffset();
    // A negative declared length counts as 0 bytes rather than wrapping to a huge unsigned value.
    uint32_t ulBytes = static_cast<uint32_t>(std::max<int16_t>(pField->GetLength(), 0));
    switch (pField->GetType()) {
      case XQ_SHORT_FLD:
      case XQ_USHORT_FLD: {
        const uint32_t sb = pField->GetStartingBit(), nb = pField->GetNumberOfBits();
        // Starting bits run from 1 and the string must end inside its 16-bit word: StartingBit 5
        // with 12 bits gives 17 and is accepted, StartingBit 6 with 12 bits gives 18 and is
        // refused.
        if (sb < 1 || nb < 1 || sb + nb > 17)
          XqGenerateFileException("Field \"%s\" of \"%s\" has an invalid bit position (StartingBit %u, NumberOfBits %u)",
                                  kClass, GetFileName(), pField->GetName(), GetFileName(), sb, nb);
        // Short fields always take one whole word, whatever length the field declares.
        ulBytes = 2;
        break;
      }
      case XQ_NUMBER_FLD:
      case XQ_LONG_FLD:
      case XQ_ULONG_FLD:
      case XQ_CURRENCY_FLD:
        // These types are stored as 4-byte integers, so their declared length is not used for the
        // bounds check.
        ulBytes = 4;
        break;
      default:
        break;
    }
    // Example: a 4-byte Long at offset 38 in a 40-byte record ends at 42 and is refused.
    if (ulOffset + ulBytes > ulLength)
      XqGenerateFileException("Field \"%s\" of \"%s\" lies outside the record of %u bytes", kClass, GetFileName(),
                              pField->GetName(), GetFileName(), ulLength);
  }
  // User bit fields are measured in bits from the start of the record, so the bound is 8 times the
  // record length.
  for (const CBFBits& bits : m_userBitFields)
    if (static_cast<uint64_t>(bits.GetOffset()) + bits.GetLength() > 8ull * ulLength)
      XqGenerateFileException("A user bit field of \"%s\" lies outside the record of %u bytes", kClass, GetFileName(),
                              GetFileName(), ulLength);
}

void CBFFile::Close() try {
  // The base closes first; then m_pIO is moved out, so the member is already empty when the data
  // file is closed, even if that close throws.
  XqFile::Close();
  if (m_pIO) {
    std::unique_ptr<XqIO> pIO = std::move(m_pIO);
    pIO->Close();
  }
  m_lRecordCount = 0;
  m_lCurrentRecord = 0;
}
XQ_CATCH("Close()", kClass)

void CBFFile::Flush() try { IO().Flush(); }
XQ_CATCH("Flush()", kClass)

// ---- Structure ---------------------------------------------------------------------------

void CBFFile::ReadStructure(XqIniFile* pStructure) try {
  // A structure file is loaded only when the caller gives none, and pOwned frees it on every exit
  // from this method.
  std::unique_ptr<XqIniFile> pOwned(pStructure == nullptr ? GetIniFile(GetFileName()) : nullptr);
  XqIniFile& ini = pStructure != nullptr ? *pStructure : *pOwned;
  XqFile::ReadStructure(&ini);
  ReadUserBitFields(ini, nullptr);
  XqIniSection& info = *ini.GetSection("FileInfo");
  const int32_t lFields = info.GetInt("NumberOfFields", 0);
  const int32_t lLength = info.GetInt("RecordLength", 0);
  // Both values are stored in int16_t members, so anything outside 0..0x7FFF is refused rather
  // than truncated.
  if (lFields < 0 || lFields > 0x7FFF || lLength < 0 || lLength > 0x7FFF)
    XqGenerateFileException("Invalid record layout in the structure of \"%s\" (NumberOfFields %d, RecordLength %d)",
                            kClass, GetFileName(), GetFileName(), static_cast<int>(lFields), static_cast<int>(lLength));
  m_sNumberOfFields = static_cast<int16_t>(lFields);
  m_sRecordLength = static_cast<int16_t>(lLength);
  // Not the last file's length: a structure without the key gets the constructor's.
  const int32_t lHeader = info.GetInt("HeaderLength", m_lDefaultHeaderLength);
  if (lHeader < 0)
    XqGenerateFileException("Invalid header length %d in the structure of \"%s\"", kClass, GetFileName(),
                            static_cast<int>(lHeader), GetFileName());
  m_lHeaderLength = lHeader;
  const char* sTitle = info.GetString("FileTitle", "");
  // The title is set only when the structure names one, so an empty key leaves the current title
  // as it is.
  if (*sTitle != '\0') SetTitle(XqString(sTitle).GetCString());
}
XQ_CATCH("ReadStructure()", kClass)

void CBFFile::WriteStructure(XqIniFile* pStructure, vecXqFieldVector* pFields) try {
  // The file's own structure file is built whole in memory and replaces the
  // old one in one step, so a failure leaves the old one as it was.
  XqIniFile memory;
  // With a caller's structure everything is written into it; otherwise into the in-memory copy
  // that WriteStructureFile writes out in one step.
  XqIniFile& ini = pStructure != nullptr ? *pStructure : memory;
  XqFile::WriteStructure(&ini, pFields);
  XqIniSection& info = *ini.GetSection("FileInfo");
  info.SetInt("NumberOfFields", m_sNumberOfFields);
  info.SetInt("RecordLength", m_sRecordLength);
  // The key is written only for a nonzero header.
  if (m_lHeaderLength != 0) info.SetInt("HeaderLength", m_lHeaderLength);
  WriteUserBitFields(ini, nullptr);
  if (pStructure != nullptr) {
    // A caller's structure with no file name is filled in but not written to disk.
    if (*pStructure->GetFileName() != '\0') pStructure->Write(true, 0x301);
    return;
  }
  // The companion name is derived from the open file's name with the .xqs extension.
  WriteStructureFile(GetCompanionName(".xqs").GetCString(), memory);
}
XQ_CATCH("WriteStructure()", kClass)

void CBFFile::Create(const char* sName, vecXqFieldVector& fields, uint16_t usPrimaryKeyCount, bool bBuildIndexes) try {
  if (sName == nullptr) XqGenerateException("Null pointer to filename", kClass);
  // Both companion names come from sName, one with .xqs and one with .cbf, and are checked before
  // either file is made.
  const XqString sStructure = GetCompanionName(sName, ".xqs");
  const XqString sData = GetCompanionName(sName, ".cbf");
  // A delete a kill stopped under the name is finished first.
  FinishInterruptedDelete(sData.GetCString());
  // A create makes its files only where no link is: it never writes through one.
  RefuseLinkAt(sStructure.GetCString());
  RefuseLinkAt(sData.GetCString());
  if (XqIOInterface::Exists(sStructure.GetCString()))
    XqGenerateFileException("Header file \"%s\" already exists", kClass, sStructure.GetCString(),
                            sStructure.GetCString());
  // Called after the structure-file check, with the new table's field count.
  RefuseSecondTable(sName, ".cbf", fields.size());

  uint32_t ulEnd = 0;
  for (const XqField* p : fields)
    ulEnd = std::max<uint32_t>(ulEnd, static_cast<uint32_t>(p->GetByteOffset()) +
                                          static_cast<uint32_t>(std::max<int16_t>(p->GetLength(), 0)));
  // User bit fields live in the record too.
  for (const CBFBits& bits : m_userBitFields)
    ulEnd = std::max<uint32_t>(ulEnd, 2 * ((bits.GetOffset() + bits.GetLength() + 15) / 16));
  // The same int16_t limit that ReadStructure enforces, so a file made here can always be opened
  // again.
  if (ulEnd > 0x7FFF) XqGenerateException("The record is longer than %d bytes", kClass, 0x7FFF);

  XqIniFile memory;
  {
    // The structure's own keys describe the new file, not this object.
    struct Restore {
      CBFFile& file;
      int16_t sFields, sLength;
      ~Restore() {
        file.m_sNumberOfFields = sFields;
        file.m_sRecordLength = sLength;
      }
    } restore{*this, m_sNumberOfFields, m_sRecordLength};
    // The member is int16_t, so a field count over 0x7FFF is stored as 0x7FFF.
    m_sNumberOfFields = static_cast<int16_t>(std::min<size_t>(fields.size(), 0x7FFF));
    m_sRecordLength = static_cast<int16_t>(ulEnd);
    const uint16_t usOldKeys = GetPrimaryKeyCount();
    // The new file's key count is set only while its indexes and base structure are written, and
    // the old count comes back on both the normal path and the exception path.
    SetPrimaryKeyCount(usPrimaryKeyCount);
    try {
      if (bBuildIndexes) {
        XqFileName name(sName);
        BuildEmptyIndexes(&name);
      }
      XqFile::WriteStructure(&memory, &fields);
    } catch (...) {
      SetPrimaryKeyCount(usOldKeys);
      throw;
    }
    SetPrimaryKeyCount(usOldKeys);
    XqIniSection& info = *memory.GetSection("FileInfo");
    info.SetString("FileName", XqFileName(sData.GetCString()).GetCompleteFileName());
    info.SetInt("NumberOfFields", m_sNumberOfFields);
    info.SetInt("RecordLength", m_sRecordLength);
    // Create uses this object's header length for the new file, both in the structure key and in
    // the zero bytes written below.
    if (m_lHeaderLength != 0) info.SetInt("HeaderLength", m_lHeaderLength);
    WriteUserBitFields(memory, nullptr);
  }
  WriteStructureFile(sStructure.GetCString(), memory);

  if (XqIOInterface::Exists(sData.GetCString()))
    XqGenerateFileException("Data file \"%s\" already exists", kClass, sData.GetCString(), sData.GetCString());
  // kNoFollow together with RefuseLinkAt keeps the create from writing through a link.
  XqIO data(sData.GetCString(), XqIOInterface::kWrite | XqIOInterface::kCreate | XqIOInterface::kNoFollow);
  if (m_lHeaderLength > 0) {
    // A new file holds only zero bytes of the header length, so its record count starts at 0.
    const std::vector<char> header(static_cast<size_t>(m_lHeaderLength), '\0');
    data.Write(header.data(), static_cast<uint32_t>(header.size()));
  }
  data.Close();
}
XQ_CATCH("Create()", kClass)

void CBFFile::Empty() try {
  XqIO& io = IO();
  {
    // The edit hold covers the flush, the size read and the truncate, so no other writer changes
    // the size between them.
    const auto hold = Guard().HoldForEdit(*this, io, kClass);
    io.Flush();
    const uint64_t ullSize = io.GetFileSize64();
    const uint64_t ullHeader = static_cast<uint64_t>(m_lHeaderLength);
    // The header stays; only the records go.
    if (ullSize > ullHeader) Journaled(Tail(io, ullHeader), [&] { io.Truncate64(ullSize - ullHeader); });
  }
  m_lRecordCount = 0;
  m_lCurrentRecord = 0;
  // Called after the hold's scope has closed, so the file is counted again and its size noted
  // again.
  Refresh();
}
XQ_CATCH("Empty()", kClass)

// ---- Records ---------------------------------------------------------------------------


XqField* CBFFile::GetNewField() try { return new CBFField(); }
XQ_CATCH("GetNewField()", kClass)

XqField* CBFFile::GetNewField(const XqField& model) try {
  // A CBF model keeps its starting bit, bit count and divisor; any other field goes through the
  // converting constructor.
  if (const CBFField* p = dynamic_cast<const CBFField*>(&model)) return new CBFField(*p);
  return new CBFField(model);
}
XQ_CATCH("GetNewField(const XqField &)", kClass)

XqFileRecord* CBFFile::GetNewRecord() try { return new CBFRec(&GetFields(), m_sRecordLength, &m_userBitFields); }
XQ_CATCH("GetNewRecord()", kClass)

uint64_t CBFFile::RecordOffset(int32_t lRecNum) const {
  // Records are numbered from 1: header 128 and length 40 put record 3 at 2 × 40 + 128 = 208.
  return static_cast<uint64_t>(lRecNum - 1) * static_cast<uint64_t>(m_sRecordLength) +
         static_cast<uint64_t>(m_lHeaderLength);
}

void CBFFile::CheckRecordNumber(int64_t llRecNum, int64_t llLast) const {
  // Taken as int64_t so callers can pass the count plus one as the last allowed number without
  // overflow at INT32_MAX.
  if (llRecNum < 1 || llRecNum > llLast)
    XqGenerateFileException("Record %lld is not in \"%s\", which has %d records", kClass, GetFileName(),
                            static_cast<long long>(llRecNum), GetFileName(), static_cast<int>(m_lRecordCount));
}


void CBFFile::GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) try {
  XqIO& io = IO();
  CheckRecordNumber(ulRecNum, m_lRecordCount);
  // A null record means the file's current record is read into.
  CBFRec& record = AsCBFRec(pRecord != nullptr ? pRecord : GetCurrentRecord(), kClass);
  const uint64_t ullOffset = RecordOffset(static_cast<int32_t>(ulRecNum));
  Guard().ReadRecordAt(io, ullOffset, record.GetBufferLength(), kClass, [&] { record.ReadRecord(io, nullptr); });
  // The current record moves only after the read has succeeded.
  m_lCurrentRecord = static_cast<int32_t>(ulRecNum);
}
XQ_CATCH("GotoRecord()", kClass)

void CBFFile::WriteAt(int32_t lRecNum, XqFileRecord* pRecord) {
  XqIO& io = IO();
  // No range check here; every caller checks the record number first.
  io.Seek64Absolute(RecordOffset(lRecNum));
  AsCBFRec(pRecord, kClass).WriteRecord(io, nullptr);
}

void CBFFile::WriteJournaled(int32_t lRecNum, XqFileRecord* pRecord) {
  XqIO& io = IO();
  // Called only for its check: a non-CBF record is refused before the journal starts.
  AsCBFRec(pRecord, kClass);
  const uint64_t ullOffset = RecordOffset(lRecNum);
  const uint64_t ullSize = io.GetFileSize64();
  // Only bytes already in the file need keeping; an append may land on a
  // partial last record.
  std::vector<XqRollbackJournal::Range> ranges;
  if (ullOffset < ullSize)
    ranges.push_back({ullOffset, std::min<uint64_t>(static_cast<uint64_t>(m_sRecordLength), ullSize - ullOffset)});
  Journaled(
      ranges, [&] { WriteAt(lRecNum, pRecord); },
      std::max<uint64_t>(ullSize, ullOffset + static_cast<uint64_t>(m_sRecordLength)));
}

int32_t CBFFile::DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) try {
  XqIO& io = IO();
  // A record past the end would be written without being counted, and the
  // next append would overwrite it.
  CheckRecordNumber(lRecNum, m_lRecordCount);
  AsCBFRec(pRecord, kClass);
  const auto hold = Guard().HoldForEdit(*this, IO(), kClass);
  // The old record is read under the same hold as the write, so it is exactly what the write
  // replaces.
  if (pOldRecord != nullptr) {
    io.Seek64Absolute(RecordOffset(lRecNum));
    AsCBFRec(pOldRecord, kClass).ReadRecord(io, nullptr);
  }
  WriteJournaled(lRecNum, pRecord);
  return lRecNum;
}
XQ_CATCH("DataModify()", kClass)

int32_t CBFFile::DataAppend(XqFileRecord* pRecord) try {
  if (m_lRecordCount == INT32_MAX) XqGenerateFileException("File \"%s\" is full", kClass, GetFileName(), GetFileName());
  AsCBFRec(pRecord, kClass);
  const auto hold = Guard().HoldForEdit(*this, IO(), kClass);
  WriteJournaled(m_lRecordCount + 1, pRecord);
  // The count and the current record change only after the journaled write has returned.
  ++m_lRecordCount;
  m_lCurrentRecord = m_lRecordCount;
  return m_lRecordCount;
}
XQ_CATCH("DataAppend()", kClass)

void CBFFile::MoveBytes(uint64_t ullDestination, uint64_t ullSource, uint64_t ullCount) {
  // An empty move returns before the size check and the flush, as when the last record is deleted
  // or a record is inserted past the end.
  if (ullCount == 0) return;
  if (std::max(ullDestination, ullSource) + ullCount > kMaxBlockOffset)
    XqGenerateFileException("File \"%s\" is too large to move records within it", kClass, GetFileName(), GetFileName());
  XqIO& io = IO();
  // Buffered writes are flushed into the file before CopyBlock copies its bytes.
  io.Flush();
  io.CopyBlock(static_cast<uint32_t>(ullDestination), static_cast<uint32_t>(ullSource), static_cast<uint32_t>(ullCount));
}

int32_t CBFFile::DataInsert(int32_t lRecNum, XqFileRecord* pRecord) try {
  // Record count plus one is allowed, which inserts after the last record.
  CheckRecordNumber(lRecNum, static_cast<int64_t>(m_lRecordCount) + 1);
  if (m_lRecordCount == INT32_MAX) XqGenerateFileException("File \"%s\" is full", kClass, GetFileName(), GetFileName());
  AsCBFRec(pRecord, kClass);
  const auto hold = Guard().HoldForEdit(*this, IO(), kClass);
  const uint64_t ullLength = static_cast<uint64_t>(m_sRecordLength);
  // Everything from the insert point to the end may be moved over, so all of it is journaled.
  Journaled(
      Tail(IO(), RecordOffset(lRecNum)),
      [&] {
        MoveBytes(RecordOffset(lRecNum) + ullLength, RecordOffset(lRecNum),
                  static_cast<uint64_t>(m_lRecordCount - lRecNum + 1) * ullLength);
        WriteAt(lRecNum, pRecord);
      },
      std::max(IO().GetFileSize64(), RecordOffset(m_lRecordCount + 1) + ullLength));
  ++m_lRecordCount;
  // Rereading the new record makes it the current one and fills the current record buffer.
  GotoRecord(static_cast<uint32_t>(lRecNum), nullptr);
  return lRecNum;
}
XQ_CATCH("DataInsert()", kClass)

void CBFFile::DataDelete(int32_t lRecNum, XqFileRecord* pOldRecord) try {
  XqIO& io = IO();
  // A record past the end is refused before anything moves or is cut.
  CheckRecordNumber(lRecNum, m_lRecordCount);
  const auto hold = Guard().HoldForEdit(*this, IO(), kClass);
  if (pOldRecord != nullptr) {
    io.Seek64Absolute(RecordOffset(lRecNum));
    AsCBFRec(pOldRecord, kClass).ReadRecord(io, nullptr);
  }
  const uint64_t ullLength = static_cast<uint64_t>(m_sRecordLength);
  Journaled(Tail(io, RecordOffset(lRecNum)), [&] {
    MoveBytes(RecordOffset(lRecNum), RecordOffset(lRecNum) + ullLength,
              static_cast<uint64_t>(m_lRecordCount - lRecNum) * ullLength);
    // Flushed so nothing buffered from the move is left to be written past the cut.
    io.Flush();
    io.Truncate64(ullLength);
  });
  // The count drops only after the journaled move and cut have returned.
  --m_lRecordCount;
}
XQ_CATCH("DataDelete()", kClass)

// ---- Locks -----------------------------------------------------------------------------

void CBFFile::Lock(int32_t lLockType) try {
  // When the guard finds the file changed since the count, LoadAgainForReading brings the count
  // and the buffer up to the file as it is now.
  Guard().Lock(*this, IO(), lLockType, [this] { LoadAgainForReading(); });
}
XQ_CATCH("Lock()", kClass)

bool CBFFile::TryLock(int32_t lLockType) try {
  // Same callback as Lock; the result reports whether the lock was taken.
  return Guard().TryLock(*this, IO(), lLockType, [this] { LoadAgainForReading(); });
}
XQ_CATCH("TryLock()", kClass)

bool CBFFile::Unlock(int32_t lLockType) try { return Guard().Unlock(*this, IO(), lLockType, kClass); }
XQ_CATCH("Unlock()", kClass)

// ---- Streams ---------------------------------------------------------------------------

void CBFFile::Read(XqInputStreamInterface&) try { XqGenerateNotImplementedError("CBFFile is not streamable", "Read()"); }
XQ_CATCH("Read()", kClass)

void CBFFile::Write(XqOutputStreamInterface&) try {
  XqGenerateNotImplementedError("CBFFile is not streamable", "Write()");
}
XQ_CATCH("Write()", kClass)

// ---- The file type ---------------------------------------------------------------------

XqFileType* CBFFile::GetFileType() const { return &CBFFileType::GetStaticInstance(); }

void CBFFileType::GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const try {
  // Seven field-type codes, looked up one by one and appended in this order to the vector the
  // caller gives.
  for (char c : {'A', 'Y', 'I', 'N', 'S', 'U', 'W'}) types.push_back(XqFieldType::Find(c));
}
XQ_CATCH("GetSupportedFieldTypes()", "CBFFileType")

// The library lists its drivers' types at start-up; the link keeps this unit
// through the anchor the drivers' CMake file names.
extern "C" const bool velmora_cbf_type_anchor = (XqSetLibraryFileType(XqLibraryFileType::kCBF,
                                                                      &CBFFileType::GetStaticInstance()),
                                                 true);
