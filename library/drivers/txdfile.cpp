// The fixed-width text file: open with the line layout found in the data,
// direct access to record n, edits by moving lines under the rollback
// journal, scrambling, creation, rename, empty and the file type.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "port/xqport.h"
#include "txdfile.h"
#include "xqfilename.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqiointerface.h"
#include "xqiounbuffered.h"
#include "xqjournal.h"
#include "xqblobupkeep.h"
#include "xqmovebytes.h"
#include "xqprogress.h"
#include "xqwholefile.h"

namespace {

constexpr const char* kClass = "TXDFile";
constexpr const char* kStructureExtension = ".xqs";
constexpr int32_t kIniFlags = 0x301;
constexpr const char* kRewrittenKey = "RewrittenData";

std::string RewriteName(const std::string& sData) { return sData + "-rewrite"; }

}  // namespace

// ---- Construction -----------------------------------------------------------------------

TXDFile::TXDFile(const char* sFileName, int32_t lFlags, const char* sPassword, const char* sAlternateStructure) try
    : XqFile(nullptr, 1, nullptr) {
  m_pIO = std::make_unique<XqIO>();
  SetPassword(sPassword);
  if (sFileName != nullptr) Open(sFileName, lFlags, sPassword, sAlternateStructure, nullptr);
}
XQ_CATCH("Constructor", kClass)

TXDFile::~TXDFile() {
  // The base destructor runs only the base's close; the data file goes here,
  // after the edits of locks still held are made durable through it.
  XqDataFileGuard::EndAtDestruction(*this, [this] {
    if (m_pIO) m_pIO->Close();
  });
}

XqIO& TXDFile::IO() const {
  if (!m_pIO || !m_pIO->IsOpen()) XqGenerateFileException("File \"%s\" is not open", kClass, GetFileName(), GetFileName());
  return *m_pIO;
}

// ---- Opening and closing ------------------------------------------------------------------

void TXDFile::Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
                   XqIniFile* pAlternateStructure) try {
  if (sFileName == nullptr) XqGenerateException("Null pointer to filename", kClass);
  const bool bOwnStructure = sAlternateStructure == nullptr && pAlternateStructure == nullptr;
  const XqString sStructure = GetCompanionName(sFileName, kStructureExtension);
  xqport::FileIdentity read;  // the structure file as the open read it
  for (int iTry = 0;; ++iTry) {
    // A rewrite killed part-way is finished or undone before the structure's
    // password is checked against the data.
    if (bOwnStructure) FinishRewrite(sFileName);
    xqport::FileIdentity before, after;
    const bool bBefore = xqport::StatPath(sStructure.GetCString(), before);
    OpenOnce(sFileName, lOpenFlags, sPassword, sAlternateStructure, pAlternateStructure);
    if (!bOwnStructure) return;
    // A rewrite puts its structure in place and then its data: an open that
    // read the structure of one set and the data of the other, or the
    // structure of a rewrite still under way, would read and write the lines
    // under the wrong password. It opens again once the rewrite is over.
    const bool bSteady = bBefore && xqport::StatPath(sStructure.GetCString(), after) && after == before &&
                         !(m_bStructureNamesRewrite && xqport::PathExists(RewriteName(GetFileName()).c_str()));
    if (bSteady) {
      read = after;
      break;
    }
    Close();
    if (iTry >= 3)
      XqGenerateFileException("\"%s\" was rewritten while it was being opened; open it again", kClass, sFileName,
                              sFileName);
  }
  if (!m_bStructureNamesRewrite) return;
  // The rewrite is whole: the structure, made again from what was read, no
  // longer names it. Written under the data file's lock, tried only, and
  // only over the structure this open read, so that it never overwrites the
  // structure of a rewrite begun since; should it not be written, the next
  // open tries again.
  try {
    XqIO& io = *m_pIO;
    if (io.TryLock(XqIOInterface::kLockRead, 0, 0)) {
      try {
        xqport::FileIdentity now;
        if (!Guard().Replaced(io.GetFileName()) && xqport::StatPath(sStructure.GetCString(), now) && now == read)
          WriteStructure(nullptr, nullptr);
      } catch (XqException&) {
      }
    }
    io.UnLock(XqIOInterface::kLockRead, 0, 0);  // a refused try leaves its range in the table too
  } catch (XqException&) {
  }
}
XQ_CATCH("Open()", kClass)

void TXDFile::OpenOnce(const char* sFileName, int32_t lOpenFlags, const char* sPassword,
                       const char* sAlternateStructure, XqIniFile* pAlternateStructure) {
  // The data is handled as bytes: line ends are the format's own.
  lOpenFlags &= ~XqIOInterface::kText;
  SetPassword(sPassword);
  OpenSetup(sFileName, lOpenFlags, sAlternateStructure, pAlternateStructure);
  try {
    if (XqHasBlobFields(GetFields())) OpenBlobFile(GetFileName(), lOpenFlags);
    const int32_t lEnd = CalculateRecordLength(GetFields());
    if (lEnd > m_sRecordLength)
      XqGenerateFileException("TXD record length is %d, but last field ends on %d", kClass, GetFileName(),
                              static_cast<int>(m_sRecordLength), static_cast<int>(lEnd));
    m_pIO->Close();
    m_pIO->SetBufferSize(kBufferSize);
    m_pIO->Open(GetFileName(), lOpenFlags);
    CalculateEOLAndLineLengthFromData();

    const uint64_t ullSize = m_pIO->GetFileSize64();
    const int32_t L = m_sLineLength;
    m_ulRecordCount = 0;
    if (ullSize > 0) {
      // A sample of three lines: the second line's terminator and no return
      // inside the first line.
      // Every byte read counts (a NUL is a byte like any other); a second
      // line is checked only when whole, since stray bytes after the last
      // line are left alone.
      const size_t uRead = static_cast<size_t>(std::min<uint64_t>(ullSize, 3ull * L));
      std::vector<char> sample(uRead);
      const size_t uGot = m_pIO->ReadFrom(0, sample.data(), static_cast<uint32_t>(uRead), false);
      const std::string_view text(sample.data(), std::min(uGot, uRead));
      const int iFault = SampleFault(text, L, m_sEolType);
      if (iFault == 1)
        XqGenerateFileException("Line termination character not found in second record of %s with line length %d.",
                                kClass, sFileName, sFileName, static_cast<int>(L));
      if (iFault == 2)
        XqGenerateLRECLException("CR or LF found embedded in record.", kClass, sFileName, static_cast<uint32_t>(L));
      m_ulRecordCount = CountFromSize(ullSize, m_sLineLength, kClass, GetFileName());
      if (ullSize < static_cast<uint64_t>(m_ulRecordCount) * static_cast<uint64_t>(L))
        XqGenerateException("The end-of-line indicator is missing from the last record.", kClass);
    }
    m_ulCurrentRecord = 0;
    // Noted with the size the records were counted from: a line another
    // process appends meanwhile makes the count stale.
    Guard().Note(m_pIO->GetFileName(), ullSize);
    OpenFinish();
    BindBlobMap();
  } catch (XqException&) {
    Close();
    throw;
  }
}

void TXDFile::BindBlobMap() {
  if (GetBlobFile() == nullptr) return;
  m_blobMap.RebindMap(GetFields());
  if (GetCurrentRecord() != nullptr && m_ulCurrentRecord > 0) m_blobMap.SetBlobIDs(*GetCurrentRecord());
}

uint32_t TXDFile::CountFromSize(uint64_t ullSize, int16_t sLineLength, const char* sClass, const char* sFileName) {
  const uint64_t L = static_cast<uint64_t>(sLineLength);
  if (L == 0) return 0;
  // Adding 2 counts a last line that lost its terminator, so that the open
  // reports it instead of dropping the record; for short lines those 2 bytes
  // could make a whole line, so only whole lines count.
  const uint64_t ullCount = L > 4 ? (ullSize + 2) / L : ullSize / L;
  if (ullCount > static_cast<uint64_t>(INT32_MAX))
    XqGenerateFileException("File \"%s\" has too many records", sClass, sFileName, sFileName);
  return static_cast<uint32_t>(ullCount);
}

bool TXDFile::LayoutOfFirstLine(std::string_view text, int16_t& sEolType, int32_t& lLineLength) {
  const size_t c = text.find('\r');
  const size_t f = text.find('\n');
  if (c != std::string_view::npos) {
    if (f == c + 1) {
      sEolType = 3;
      lLineLength = static_cast<int32_t>(f) + 1;
    } else {
      sEolType = 1;
      lLineLength = static_cast<int32_t>(c) + 1;
    }
  } else if (f != std::string_view::npos) {
    sEolType = 2;
    lLineLength = static_cast<int32_t>(f) + 1;
  } else {
    return false;
  }
  return true;
}

bool TXDFile::LayoutAtOpen(std::string_view first, char cAfter, int16_t& sEolType, int32_t& lLineLength) {
  // A return as the last byte the first line may have, followed by a line
  // feed, ends a CR LF line one byte too long, not a line of its own.
  return LayoutOfFirstLine(first, sEolType, lLineLength) &&
         !(sEolType == 1 && static_cast<size_t>(lLineLength) == first.size() && cAfter == '\n');
}

int TXDFile::SampleFault(std::string_view text, int32_t L, int16_t sEolType) {
  if (L <= 0) return 0;
  if (text.size() >= 2 * static_cast<size_t>(L)) {
    const size_t e = 2 * static_cast<size_t>(L) - 1;
    const bool bOk = sEolType == 1   ? text[e] == '\r'
                     : sEolType == 2 ? text[e] == '\n'
                                     : text[e - 1] == '\r' && text[e] == '\n';
    if (!bOk) return 1;
  }
  const int64_t c = static_cast<int64_t>(text.find('\r'));  // npos reads as -1
  const int64_t f = static_cast<int64_t>(text.find('\n'));
  if ((c > 0 && L - c > 2) || (f > 0 && L - f > 2)) return 2;
  return 0;
}

void TXDFile::CheckOpenReadsTheHead(uint64_t ullFrom) {
  const uint64_t L = static_cast<uint64_t>(m_sLineLength);
  const uint64_t ullFirst = static_cast<uint64_t>(m_sRecordLength) + 2;
  // The open reads the first line's bytes and the one after them, and a
  // sample of three lines; nothing else of the file decides its layout.
  const uint64_t ullHead = std::max(3 * L, ullFirst + 1);
  if (ullFrom >= ullHead || L == 0) return;
  XqIO& io = IO();
  io.Flush();
  const uint64_t ullSize = io.GetFileSize64();
  if (ullSize == 0) return;
  std::string head(static_cast<size_t>(std::min(ullSize, ullHead)), '\0');
  io.ReadFrom(0, head.data(), static_cast<uint32_t>(head.size()), true);
  const size_t n = static_cast<size_t>(std::min(ullSize, ullFirst));
  const char cAfter = head.size() > n ? head[n] : '\0';
  int16_t sEol = 0;
  int32_t lLine = 0;
  const bool bReads = LayoutAtOpen(std::string_view(head.data(), n), cAfter, sEol, lLine) && sEol == m_sEolType &&
                      static_cast<uint64_t>(lLine) == L &&
                      SampleFault(std::string_view(head.data(), std::min<size_t>(head.size(), 3 * L)), lLine, sEol) == 0;
  if (!bReads)
    XqGenerateFileException("The edit of \"%s\" is refused and the file left as it was: it would bring bytes to the "
                            "start of the file that do not read as its lines of %d bytes (stray bytes after the last "
                            "line, or a line of another length), and the file would no longer open as it does",
                            kClass, GetFileName(), GetFileName(), static_cast<int>(m_sLineLength));
}

void TXDFile::CalculateEOLAndLineLengthFromData() try {
  XqIO data(GetFileName(), XqIOInterface::kRead);
  const uint64_t ullSize = data.GetFileSize64();
  if (ullSize == 0) {
    m_sEolType = 3;
    m_sLineLength = static_cast<int16_t>(std::min<int32_t>(m_sRecordLength + 2, kMaxRecordLength));
    return;
  }
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(m_sRecordLength) + 2, ullSize));
  std::vector<char> bytes(static_cast<size_t>(n) + 1, '\0');
  data.ReadFrom(0, bytes.data(), n, false);
  char cAfter = 0;
  if (ullSize > n) data.ReadFrom(n, &cAfter, 1, false);
  data.Close();
  int32_t L = 0;
  // A NUL is a byte like any other in a line: the whole read counts.
  if (!LayoutAtOpen(std::string_view(bytes.data(), n), cAfter, m_sEolType, L))
    XqGenerateLRECLException("EOL indicator (CR or LF) not found at end of first record.", kClass, GetFileName(),
                             static_cast<uint32_t>(m_sRecordLength));
  if (L > kMaxRecordLength)
    XqGenerateLRECLException("The first line is longer than a TXD line can be.", kClass, GetFileName(),
                             static_cast<uint32_t>(L));
  m_sLineLength = static_cast<int16_t>(L);
}
XQ_CATCH("CalculateEOLAndLineLengthFromData()", kClass)

void TXDFile::Close() try {
  XqFile::Close();
  if (m_pIO) m_pIO->Close();
  m_ulRecordCount = 0;
  m_ulCurrentRecord = 0;
  m_blobMap = XqBlobFieldMap();
}
XQ_CATCH("Close()", kClass)

void TXDFile::Flush() try {
  if (m_pIO && m_pIO->IsOpen()) m_pIO->Flush();
}
XQ_CATCH("Flush()", kClass)

void TXDFile::Refresh() try {
  XqIO& io = IO();
  io.Flush();
  {
    // What another process's killed edit left is put back before the count,
    // under the read lock where it is free (a writer at work keeps its
    // journal to itself until it is done).
    const XqDataFileGuard::ReadHold hold(io, kClass, false);
    XqDataFileGuard::SettleKilledEdit(io);
  }
  // A file rewritten under another password: this object's key would read
  // its lines as garbage and write its own among them.
  if (Guard().Differs(io.GetFileName()) && !StructureHoldsThisPassword())
    XqGenerateFileException("\"%s\" has been rewritten under another password; open it again", kClass, GetFileName(),
                            GetFileName());
  if (Guard().ReopenIfReplaced(io, *this, kClass)) CalculateEOLAndLineLengthFromData();
  // Moving to the end empties the buffer: no block read before another
  // writer's change is read or written back again.
  io.Seek64FromEnd(0);
  const uint64_t ullSize = io.GetFileSize64();
  m_ulRecordCount = CountFromSize(ullSize, m_sLineLength, kClass, GetFileName());
  if (m_ulCurrentRecord > m_ulRecordCount) m_ulCurrentRecord = 0;
  Guard().Note(io.GetFileName(), ullSize);
  XqFile::Refresh();
}
XQ_CATCH("Refresh()", kClass)

void TXDFile::TakeStamp() { Guard().Note(IO()); }

void TXDFile::LoadAgainForReading() {
  CountAfterUndo();
  if (GetBlobFile() != nullptr) GetBlobFile()->Refresh();
}

void TXDFile::CountAfterUndo() {
  XqIO& io = IO();
  io.Flush();
  io.Seek64FromEnd(0);
  const uint64_t ullSize = io.GetFileSize64();
  m_ulRecordCount = CountFromSize(ullSize, m_sLineLength, kClass, GetFileName());
  if (m_ulCurrentRecord > m_ulRecordCount) m_ulCurrentRecord = 0;
  Guard().Note(io.GetFileName(), ullSize);
}

template <class Edit>
void TXDFile::Journaled(const std::vector<XqRollbackJournal::Range>& ranges, Edit&& edit, uint64_t ullLongest) {
  XqDataFileGuard::Journaled(IO(), ranges, edit, [this] { TakeStamp(); }, ullLongest);
}

// ---- Structure ------------------------------------------------------------------------------

void TXDFile::ReadStructure(XqIniFile* pStructure) try {
  std::unique_ptr<XqIniFile> pOwned(pStructure == nullptr ? GetIniFile(GetFileName()) : nullptr);
  XqIniFile& ini = pStructure != nullptr ? *pStructure : *pOwned;
  XqFile::ReadStructure(&ini);
  XqIniSection& info = *ini.GetSection("FileInfo");
  m_bStructureNamesRewrite = info.FindKey(kRewrittenKey) >= 0;
  // The password is the key the records are scrambled with: applied to
  // records never scrambled, it would only turn them into garbage.
  if (*GetPasswordKey() != '\0' && *info.GetString("Password", "") == '\0')
    XqGenerateFileException("Invalid password: \"%s\" is not scrambled; open it without one", kClass, GetFileName(),
                            GetFileName());
  const int32_t lFields = info.GetInt("NumberOfFields", 0);
  if (lFields < 0 || lFields > 0x7FFF)
    XqGenerateFileException("Invalid NumberOfFields %d in the structure of \"%s\"", kClass, GetFileName(),
                            static_cast<int>(lFields), GetFileName());
  m_sNumberOfFields = static_cast<int16_t>(lFields);
  const int32_t lLength = info.GetInt("RecordLength", 0);
  if (lLength < 1 || lLength > kMaxRecordLength)
    XqGenerateFileException("Record length (value=%d) is out of range [1..%d] in the structure of \"%s\"", kClass,
                            GetFileName(), static_cast<int>(lLength), static_cast<int>(kMaxRecordLength),
                            GetFileName());
  m_sRecordLength = static_cast<int16_t>(lLength);
  const bool bCR = info.GetString("Use CR", "")[0] == 'Y';
  const bool bLF = info.GetString("Use LF", "")[0] == 'Y';
  m_sEolType = static_cast<int16_t>((bCR ? 1 : 0) + (bLF ? 2 : 0));
  const int32_t lStart = info.GetInt("StartingCol", 0);
  if (lStart != 0) {
    // Columns counted from StartingCol: the fields move to offsets from 0.
    for (XqField* pField : GetFields()) {
      const int32_t lOffset = static_cast<int32_t>(pField->GetByteOffset()) - lStart;
      if (lOffset < 0 || lOffset > 0xFFFF)
        XqGenerateFileException("Field \"%s\" lies before StartingCol %d in the structure of \"%s\"", kClass,
                                GetFileName(), pField->GetName(), static_cast<int>(lStart), GetFileName());
      pField->SetByteOffset(static_cast<uint16_t>(lOffset));
    }
  }
}
XQ_CATCH("ReadStructure()", kClass)

static void WriteEolKeys(XqIniSection& info, int16_t sEolType) {
  switch (sEolType) {
    case 1:
      info.SetString("Use CR", "Y");
      info.SetString("Use LF", "N");
      break;
    case 2:
      info.SetString("Use CR", "N");
      info.SetString("Use LF", "Y");
      break;
    case 3:
      info.SetString("Use CR", "Y");
      info.SetString("Use LF", "Y");
      break;
    default:
      break;
  }
}

void TXDFile::WriteStructure(XqIniFile* pStructure, vecXqFieldVector* pFields) try {
  // The file's own structure file is built whole in memory and replaces the
  // old one in one step, so a failure leaves the old one as it was.
  XqIniFile memory;
  XqIniFile& ini = pStructure != nullptr ? *pStructure : memory;
  XqFile::WriteStructure(&ini, pFields);
  XqIniSection& info = *ini.GetSection("FileInfo");
  info.SetInt("NumberOfFields", m_sNumberOfFields);
  info.SetInt("StartingCol", 0);
  info.SetInt("RecordLength", m_sRecordLength);
  WriteEolKeys(info, m_sEolType);
  if (pStructure != nullptr) {
    if (*pStructure->GetFileName() != '\0') pStructure->Write(true, kIniFlags);
    return;
  }
  WriteStructureFile(GetCompanionName(kStructureExtension).GetCString(), memory);
}
XQ_CATCH("WriteStructure", kClass)

int32_t TXDFile::CalculateRecordLength(const vecXqFieldVector& fields) {
  int32_t lEnd = 0;
  for (const XqField* p : fields)
    if (p != nullptr)
      lEnd = std::max<int32_t>(lEnd, static_cast<int32_t>(p->GetByteOffset()) + std::max<int16_t>(p->GetLength(), 0));
  return lEnd;
}

void TXDFile::PackFields(vecXqFieldVector& fields) try {
  uint32_t ulOffset = 0;
  for (XqField* p : fields) {
    if (ulOffset > 0xFFFF) XqGenerateException("The fields do not fit in a record", kClass);
    p->SetByteOffset(static_cast<uint16_t>(ulOffset));
    ulOffset += static_cast<uint32_t>(std::max<int16_t>(p->GetLength(), 0));
  }
}
XQ_CATCH("PackFields()", kClass)

void TXDFile::SetRecordLengthToOriginal() try {
  XqIniFile structure(GetCompanionName(kStructureExtension).GetCString(), true, false, kIniFlags);
  const int32_t lFields = structure.GetSection("FileInfo")->GetInt("NumberOfFields", 0);
  const std::string sSection = "Field" + std::to_string(lFields);
  if (lFields < 1 || structure.GetSectionIndex(sSection.c_str()) < 0)
    XqGenerateFileException("The structure of \"%s\" has no [%s]", kClass, GetFileName(), GetFileName(),
                            sSection.c_str());
  XqIniSection& field = *structure.GetSection(sSection.c_str());
  const int32_t lLength = field.GetInt("ByteOffset", 0) + field.GetInt("Length", 0);
  if (lLength < 1 || lLength > kMaxRecordLength)
    XqGenerateException("Record length (value=%d) is out of range [1..%d]", kClass, static_cast<int>(lLength),
                        static_cast<int>(kMaxRecordLength));
  m_sRecordLength = static_cast<int16_t>(lLength);
}
XQ_CATCH("SetRecordLengthToOriginal", kClass)

// ---- Records --------------------------------------------------------------------------------

XqFileRecord* TXDFile::GetNewRecord() try {
  int32_t L = m_sLineLength;
  if (L <= 0) L = m_sRecordLength + (m_sEolType == 3 ? 2 : 1);
  const int16_t sEol = m_sEolType >= 1 && m_sEolType <= 3 ? m_sEolType : 3;
  return new TXDRec(&GetFields(), GetBlobFile(), static_cast<int16_t>(std::min(L, 0x7FFF)), sEol);
}
XQ_CATCH("GetNewRecord", kClass)

TXDRec& TXDFile::AsRecord(XqFileRecord* pRecord) const {
  TXDRec* p = dynamic_cast<TXDRec*>(pRecord);
  if (p == nullptr) XqGenerateException("The record is not a TXDRec", kClass);
  return *p;
}

void TXDFile::CheckLineLayout(const TXDRec& record) const {
  if (record.GetBufferLength() != static_cast<uint32_t>(m_sLineLength) || record.GetEolType() != m_sEolType)
    XqGenerateException("The record's line of %u bytes does not match the lines of \"%s\" (%d bytes)", kClass,
                        record.GetBufferLength(), GetFileName(), static_cast<int>(m_sLineLength));
}

void TXDFile::CheckRecordNumber(int64_t llRecNum, int64_t llLast) const {
  if (llRecNum < 1 || llRecNum > llLast)
    XqGenerateFileException("Record %lld is not in \"%s\", which has %u records", kClass, GetFileName(),
                            static_cast<long long>(llRecNum), GetFileName(), m_ulRecordCount);
}

void TXDFile::CheckWritable() const {
  if ((IO().GetFlags() & XqIOInterface::kWrite) == 0)
    XqGenerateFileException("File \"%s\" is open for reading only", kClass, GetFileName(), GetFileName());
}

void TXDFile::GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) try {
  XqIO& io = IO();
  CheckRecordNumber(ulRecNum, m_ulRecordCount);
  TXDRec& record = AsRecord(pRecord != nullptr ? pRecord : GetCurrentRecord());
  CheckLineLayout(record);
  const uint64_t ullOffset = LineOffset(ulRecNum);
  const char* sKey = GetPasswordKey();
  const uint64_t ullFills = io.GetFillCount();
  // Read from a buffer loaded anew: the file may have taken another
  // password meanwhile, and this object's key would read garbage. Checked
  // under the read's lock, so that no new password is half made meanwhile.
  Guard().ReadRecordAt(io, ullOffset, record.GetBufferLength(), kClass, [&] {
    record.ReadRecord(io, sKey);
    if (io.GetFillCount() != ullFills) CheckPasswordHolds();
  });
  const char* p = record.GetLine() + record.TextLength();
  const bool bEnds = TXDRec::TerminatorAt(p, m_sEolType);
  if (!bEnds) {
    // A line of another length shifts every later line: nothing past it can
    // be read as a record.
    if (m_sEolType == 3) {
      record.GetLine()[record.TextLength()] = '\r';
      record.GetLine()[record.TextLength() + 1] = '\n';
    } else {
      record.GetLine()[record.TextLength()] = m_sEolType == 1 ? '\r' : '\n';
    }
    XqGenerateFileException("Record %u of \"%s\" does not end with the line terminator at byte %llu; the lines of the "
                            "file are not all %d bytes long",
                            kClass, GetFileName(), ulRecNum, GetFileName(),
                            static_cast<unsigned long long>(ullOffset + m_sLineLength - 1),
                            static_cast<int>(m_sLineLength));
  }
  // A line end inside the text (a CR LF line among lines ending in a return
  // leaves its feed at the start of the next) is refused as the open refuses
  // it in the first two lines: an edit could move the line first, and the
  // file would open no more.
  if (std::string_view(record.GetLine(), record.TextLength()).find_first_of("\r\n") != std::string_view::npos)
    XqGenerateFileException("Record %u of \"%s\" holds a line end inside its text; the lines of the file are not all "
                            "%d bytes long",
                            kClass, GetFileName(), ulRecNum, GetFileName(), static_cast<int>(m_sLineLength));
  if (GetBlobFile() != nullptr && m_blobMap.GetCount() > 0) m_blobMap.SetBlobIDs(record);
  m_ulCurrentRecord = ulRecNum;
}
XQ_CATCH("GotoRecord()", kClass)

bool TXDFile::CountBlobNames(std::vector<int32_t>& names) {
  if (ChangedSinceCount()) return false;
  const uint32_t ulCurrent = m_ulCurrentRecord;
  const XqBlobFieldMap current = m_blobMap;
  bool bCounted = false;
  try {
    bCounted = CountBlobNamesByReading(names);
  } catch (...) {
    m_ulCurrentRecord = ulCurrent;
    m_blobMap = current;
    throw;
  }
  m_ulCurrentRecord = ulCurrent;
  m_blobMap = current;
  return bCounted;
}

std::vector<char> TXDFile::StoredLine(const TXDRec& record) const {
  std::vector<char> line(record.GetLine(), record.GetLine() + record.GetBufferLength());
  const char* sKey = GetPasswordKey();
  if (*sKey != '\0') TXDRec::ScrambleText(line.data(), record.TextLength(), sKey);
  return line;
}

int32_t TXDFile::DataAppend(XqFileRecord* pRecord) try {
  XqIO& io = IO();
  CheckWritable();
  const auto hold = Guard().HoldForEdit(*this, IO(), kClass);
  CheckNoRewriteLeft();
  TXDRec& record = AsRecord(pRecord);
  CheckLineLayout(record);
  if (m_ulRecordCount >= static_cast<uint32_t>(INT32_MAX))
    XqGenerateFileException("File \"%s\" is full", kClass, GetFileName(), GetFileName());
  const uint64_t ullOffset = static_cast<uint64_t>(m_ulRecordCount) * static_cast<uint64_t>(m_sLineLength);
  io.Flush();
  const uint64_t ullSize = io.GetFileSize64();
  xqdriver::BlobUpkeep blobs(GetBlobFile(), GetFields(), kClass, &io);
  blobs.OnUndone([this] { CountAfterUndo(); });
  blobs.Reference(record, GetFileName());
  try {
    // Made after the references: a blob may have taken a new number.
    const std::vector<char> line = StoredLine(record);
    // Stray bytes after the last line are overwritten: the journal keeps them.
    std::vector<XqRollbackJournal::Range> ranges;
    if (ullSize > ullOffset) ranges.push_back({ullOffset, std::min<uint64_t>(ullSize - ullOffset, line.size())});
    Journaled(
        ranges,
        [&] {
          io.WriteTo(ullOffset, line.data(), static_cast<uint32_t>(line.size()));
          CheckOpenReadsTheHead(ullOffset);
        },
        std::max<uint64_t>(ullSize, ullOffset + line.size()));
  } catch (XqException&) {
    blobs.Undo();
    throw;
  }
  blobs.PublishAfterTheEdit();
  ++m_ulRecordCount;
  m_ulCurrentRecord = m_ulRecordCount;
  if (GetBlobFile() != nullptr && m_blobMap.GetCount() > 0) m_blobMap.SetBlobIDs(record);
  return static_cast<int32_t>(m_ulRecordCount);
}
XQ_CATCH("DataAppend()", kClass)

int32_t TXDFile::DataInsert(int32_t lRecNum, XqFileRecord* pRecord) try {
  XqIO& io = IO();
  CheckWritable();
  const auto hold = Guard().HoldForEdit(*this, IO(), kClass);
  CheckNoRewriteLeft();
  CheckRecordNumber(lRecNum, static_cast<int64_t>(m_ulRecordCount) + 1);
  TXDRec& record = AsRecord(pRecord);
  CheckLineLayout(record);
  if (m_ulRecordCount >= static_cast<uint32_t>(INT32_MAX))
    XqGenerateFileException("File \"%s\" is full", kClass, GetFileName(), GetFileName());
  const uint64_t L = static_cast<uint64_t>(m_sLineLength);
  const uint64_t ullOffset = LineOffset(static_cast<uint32_t>(lRecNum));
  const uint64_t ullEnd = static_cast<uint64_t>(m_ulRecordCount) * L;
  io.Flush();
  const uint64_t ullSize = io.GetFileSize64();
  xqdriver::BlobUpkeep blobs(GetBlobFile(), GetFields(), kClass, &io);
  blobs.OnUndone([this] { CountAfterUndo(); });
  blobs.Reference(record, GetFileName());
  try {
    // Made after the references: a blob may have taken a new number.
    const std::vector<char> line = StoredLine(record);
    // Every byte from the new line's place to the new end is overwritten.
    std::vector<XqRollbackJournal::Range> ranges;
    if (ullSize > ullOffset) ranges.push_back({ullOffset, std::min(ullSize, ullEnd + L) - ullOffset});
    Journaled(
        ranges,
        [&] {
          xqdriver::MoveBytes(io, ullOffset + L, ullOffset, ullEnd - ullOffset);
          io.WriteTo(ullOffset, line.data(), static_cast<uint32_t>(line.size()));
          CheckOpenReadsTheHead(ullOffset);
        },
        std::max(ullSize, ullEnd + L));
  } catch (XqException&) {
    blobs.Undo();
    throw;
  }
  blobs.PublishAfterTheEdit();
  ++m_ulRecordCount;
  return lRecNum;
}
XQ_CATCH("DataInsert()", kClass)

void TXDFile::DataDelete(int32_t lRecNum, XqFileRecord* pRecord) try {
  XqIO& io = IO();
  CheckWritable();
  const auto hold = Guard().HoldForEdit(*this, IO(), kClass);
  CheckNoRewriteLeft();
  CheckRecordNumber(lRecNum, m_ulRecordCount);
  TXDRec& removed = AsRecord(pRecord != nullptr ? pRecord : GetCurrentRecord());
  CheckLineLayout(removed);
  const uint64_t L = static_cast<uint64_t>(m_sLineLength);
  const uint64_t ullOffset = LineOffset(static_cast<uint32_t>(lRecNum));
  // The record receives the line it removes (the current record number stays).
  const uint32_t ulCurrent = m_ulCurrentRecord;
  GotoRecord(static_cast<uint32_t>(lRecNum), &removed);
  m_ulCurrentRecord = ulCurrent;
  io.Flush();
  const uint64_t ullSize = io.GetFileSize64();
  // The lines behind move one line back (stray bytes after the last line
  // with them) and the file loses one line's length. The last record takes
  // any stray bytes with it: left alone they would be all the file holds,
  // and the next open would read them as a record.
  // The lines and the blobs they release go under one journal.
  xqdriver::BlobUpkeep blobs(GetBlobFile(), GetFields(), kClass, &io);
  blobs.OnUndone([this] { CountAfterUndo(); });
  Journaled({{ullOffset, ullSize - ullOffset}}, [&] {
    if (m_ulRecordCount == 1) {
      io.Truncate64();
      return;
    }
    xqdriver::MoveBytes(io, ullOffset, ullOffset + L, ullSize - ullOffset - L);
    io.Truncate64(L);
    CheckOpenReadsTheHead(ullOffset);
  });
  --m_ulRecordCount;
  blobs.Release(removed);
  blobs.PublishAfterTheEdit();
  if (GetBlobFile() != nullptr && m_blobMap.GetCount() > 0 && GetCurrentRecord() != nullptr)
    m_blobMap.SetBlobIDs(*GetCurrentRecord());
}
XQ_CATCH("DataDelete()", kClass)

int32_t TXDFile::DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) try {
  XqIO& io = IO();
  CheckWritable();
  const auto hold = Guard().HoldForEdit(*this, IO(), kClass);
  CheckNoRewriteLeft();
  CheckRecordNumber(lRecNum, m_ulRecordCount);
  TXDRec& record = AsRecord(pRecord);
  CheckLineLayout(record);
  // The line replaced, read first: its blobs are the ones released, whatever
  // record is current.
  std::unique_ptr<TXDRec> pScratch;
  TXDRec* pOld = nullptr;
  if (pOldRecord != nullptr) {
    pOld = &AsRecord(pOldRecord);
  } else if (GetBlobFile() != nullptr) {
    pScratch.reset(static_cast<TXDRec*>(GetNewRecord()));
    pOld = pScratch.get();
  }
  if (pOld != nullptr) {
    const uint32_t ulCurrent = m_ulCurrentRecord;
    GotoRecord(static_cast<uint32_t>(lRecNum), pOld);
    m_ulCurrentRecord = ulCurrent;
  }
  const uint64_t ullOffset = LineOffset(static_cast<uint32_t>(lRecNum));
  xqdriver::BlobUpkeep blobs(GetBlobFile(), GetFields(), kClass, &io);
  blobs.OnUndone([this] { CountAfterUndo(); });
  blobs.Reference(record, GetFileName());
  try {
    // Made after the references: a blob may have taken a new number.
    const std::vector<char> line = StoredLine(record);
    Journaled(
        {{ullOffset, line.size()}},
        [&] {
          io.WriteTo(ullOffset, line.data(), static_cast<uint32_t>(line.size()));
          CheckOpenReadsTheHead(ullOffset);
        },
        XqRollbackJournal::kKeepsLength);
  } catch (XqException&) {
    blobs.Undo();
    throw;
  }
  if (pOld != nullptr && GetBlobFile() != nullptr) blobs.Release(*pOld);
  blobs.PublishAfterTheEdit();
  if (GetBlobFile() != nullptr && m_blobMap.GetCount() > 0 && m_ulCurrentRecord == static_cast<uint32_t>(lRecNum))
    m_blobMap.SetBlobIDs(record);
  return lRecNum;
}
XQ_CATCH("DataModify()", kClass)

// ---- Whole-file operations ------------------------------------------------------------------

void TXDFile::Create(const char* sName, vecXqFieldVector& fields, uint16_t usPrimaryKeyCount, bool bBuildIndexes) try {
  if (sName == nullptr) XqGenerateException("Null pointer to filename", kClass);
  const XqString sStructure = GetCompanionName(sName, kStructureExtension);
  // The driver's own data file: a variable-line table's structure names
  // its ".txv".
  const XqString sData = GetCompanionName(sName, GetDefaultExtension());
  // A delete a kill stopped under the name is finished first.
  FinishInterruptedDelete(sData.GetCString());
  // A create makes its files only where no link is: it never writes through one.
  RefuseLinkAt(sStructure.GetCString());
  RefuseLinkAt(sData.GetCString());
  if (XqIOInterface::Exists(sStructure.GetCString()))
    XqGenerateFileException("Header file \"%s\" already exists", kClass, sStructure.GetCString(),
                            sStructure.GetCString());
  // The stem holds one table: a blob store, log or index file another
  // table uses there refuses the create.
  RefuseSecondTable(sName, GetDefaultExtension(), fields.size());
  const int32_t lLength = CalculateRecordLength(fields);
  // A structure this driver could not open again is not written.
  if (lLength < 1 || lLength > kMaxRecordLength)
    XqGenerateException("Record length (value=%d) is out of range [1..%d]", kClass, static_cast<int>(lLength),
                        static_cast<int>(kMaxRecordLength));
  if (fields.size() > 0x7FFF) XqGenerateException("Too many fields (%zu)", kClass, fields.size());

  XqIniFile memory;
  const uint16_t usOldKeys = GetPrimaryKeyCount();
  SetPrimaryKeyCount(usPrimaryKeyCount);
  try {
    if (bBuildIndexes) {
      XqFileName name(sData.GetCString());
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
  info.SetInt("NumberOfFields", static_cast<int32_t>(fields.size()));
  info.SetInt("StartingCol", 0);
  info.SetInt("RecordLength", lLength);
  WriteEolKeys(info, m_sEolType >= 1 && m_sEolType <= 3 ? m_sEolType : 3);
  WriteStructureFile(sStructure.GetCString(), memory);

  if (XqIOInterface::Exists(sData.GetCString()))
    XqGenerateFileException("Data file \"%s\" already exists", kClass, sData.GetCString(), sData.GetCString());
  XqIO data(sData.GetCString(), XqIOInterface::kWrite | XqIOInterface::kCreate | XqIOInterface::kNoFollow);
  data.Close();
}
XQ_CATCH("Create()", kClass)

void TXDFile::Empty() try {
  XqIO& io = IO();
  CheckWritable();
  {
    const auto hold = Guard().HoldForEdit(*this, io, kClass);
    CheckNoRewriteLeft();
    io.Flush();
    const uint64_t ullSize = io.GetFileSize64();
    // The records and the blob store go under one journal (the store's
    // bytes as it cuts them): a kill leaves both as they were or both empty.
    // Within a batch the records go first: a kill before the blob store is
    // emptied leaves blobs that nothing refers to, never a record without
    // its blobs.
    xqdriver::BlobUpkeep blobs(GetBlobFile(), GetFields(), kClass, &io);
    blobs.OnUndone([this] { CountAfterUndo(); });
    if (ullSize > 0) Journaled({{0, ullSize}}, [&] { io.Truncate64(); });
    // The records are gone by now: a store that could not be emptied takes
    // them back with it, through the journal.
    try {
      if (GetBlobFile() != nullptr) GetBlobFile()->Empty();
    } catch (XqException&) {
      blobs.UndoTheEdit();
      throw;
    }
    blobs.PublishAfterTheEdit();
  }
  // The index files would describe records that are gone: they are built
  // again, empty.
  ClearIndexes(true);
  m_ulRecordCount = 0;
  m_ulCurrentRecord = 0;
  TakeStamp();
  XqFile::Refresh();
  VerifyIndexExists(false, gXqNullProgress, kIndexVersion);
}
XQ_CATCH("Empty()", kClass)

void TXDFile::Rename(const char* sDestination, const char* sSource, const char*) try {
  if (sDestination == nullptr || sSource == nullptr) XqGenerateException("Invalid parameter (null) in Rename", kClass);
  // The data file takes the driver's own extension: a variable-line table's
  // is its ".txv", not a fixed-width file beside it.
  RenameFileSet(sDestination, sSource, GetDefaultExtension());
}
XQ_CATCH("RenameFile()", kClass)

void TXDFile::Encrypt(const char* sKey) try { Rewrite(sKey != nullptr ? sKey : ""); }
XQ_CATCH("XqEncrypt()", kClass)

void TXDFile::Decrypt(const char* sKey) try {
  const char* s = sKey != nullptr ? sKey : "";
  if (std::strcmp(s, GetPasswordKey()) != 0) XqGenerateException("Invalid password modification attempted.", "XqFile");
  Rewrite("");
}
XQ_CATCH("XqDecrypt()", kClass)

[[noreturn]] static void RefuseOS(const char* sFormat, const std::string& sPath, int iError) {
  XqException e(nullptr, kClass, 0);
  e.SetMessage(sFormat, sPath.c_str());
  e.AddOSErrorMessage(false, iError);
  throw e;
}

// Earlier releases rewrote the data into a new file beside it:
// "<data file>-rewrite", created exclusively and locked while its writer
// lived. The structure file that took the new password named it under
// [FileInfo] "RewrittenData"; that replacement was the moment the rewrite
// became whole: an open that finds the key moves a leftover new data file
// into place (the scrambled set), an open that finds an unlocked new data
// file without the key removes it (the plain set).

void TXDFile::FinishRewrite(const char* sFileName) {
  const std::string sData = sFileName;
  const std::string sTemp = RewriteName(sData);
  if (!xqport::PathExists(sTemp.c_str())) return;
  // The data file's lock first, as an edit takes it: a rewrite under way
  // holds it until its new data is under the name, and no edit of the old
  // data runs while a killed one is finished. Taken on the file the name
  // leads to once it is held.
  xqport::ScopedFile data;  // its locks go with it
  if (xqport::PathExists(sData.c_str())) {
    // A reader's open locks shared: its read lock keeps writers out as well.
    data.Reset(FileHold::HoldByName(sData.c_str(), FileHold::OpenAs::kWriteElseRead, XqLockWait::GetTimeout(),
                                    [&](int iFile, bool bWritable, int iTimeoutMs) {
                                      FileHold::LockWhole(iFile, sData.c_str(), bWritable, iTimeoutMs, kClass);
                                    }));
  }
  // A rewrite under way has put its new data in place meanwhile.
  if (!xqport::PathExists(sTemp.c_str())) return;
  const XqString sStructure = GetCompanionName(sFileName, kStructureExtension);
  auto named = [&] {
    if (!XqIOInterface::Exists(sStructure.GetCString())) return false;
    XqIniFile structure(sStructure.GetCString(), true, false, kIniFlags);
    return structure.GetSection("FileInfo")->FindKey(kRewrittenKey) >= 0;
  };
  const xqport::ScopedFile temp(xqport::OpenFile(sTemp.c_str(), xqport::kOpenRead | xqport::kOpenNoFollow, false));
  if (temp.Get() < 0) return;
  // A rewrite under way holds its new data file locked.
  if (xqport::TryLockRange(temp.Get(), false, 0, 0) != xqport::LockResult::kGranted) return;
  if (!named()) {
    // Killed before the structure took the new password: the data set is
    // the old one, and the unfinished copy goes.
    if (!xqport::RemoveFile(sTemp.c_str()))
      RefuseOS("Could not remove the unfinished rewrite \"%s\" -- ", sTemp, xqport::LastError());
    xqport::SyncDirectoryOf(sTemp.c_str());
    return;
  }
  if (!xqport::ReplaceFile(temp.Get(), sTemp.c_str(), sData.c_str(), sData.c_str()))
    RefuseOS("Could not finish the rewrite of \"%s\"; its new data waits beside it -- ", sData, xqport::LastError());
  // The structure no longer names a rewrite: moved or copied with the table
  // (a rename, a copy), it would take a rewrite file another table left
  // under the new name for this one's. Left, it is dropped by the next open.
  try {
    XqIniFile structure(sStructure.GetCString(), true, false, kIniFlags);
    structure.GetSection("FileInfo")->SetString(kRewrittenKey, "");
    structure.Write(true, kIniFlags);
  } catch (XqException&) {
  }
}

std::unique_ptr<XqFile::FileHold> TXDFile::HoldFile(const char* sDataFile, bool bWrite) try {
  if (sDataFile == nullptr) return XqFile::HoldFile(sDataFile, bWrite);
  const std::string sTemp = RewriteName(sDataFile);
  for (int iTry = 0;; ++iTry) {
    // Finished before the hold: it takes the data file's lock itself.
    FinishRewrite(sDataFile);
    std::unique_ptr<FileHold> hold = XqFile::HoldFile(sDataFile, bWrite);
    if (!xqport::PathExists(sTemp.c_str())) return hold;
    // Left meanwhile, or an earlier release's rewrite still under way.
    if (iTry >= 2)
      XqGenerateFileException("\"%s\" is being given a new password by an earlier release, whose new lines wait in "
                              "\"%s\"; try again later",
                              kClass, sDataFile, sDataFile, sTemp.c_str());
  }
}
XQ_CATCH("HoldFile()", kClass)

void TXDFile::CheckNoRewriteLeft() const {
  const std::string sData = GetFileName();
  if (!xqport::PathExists(RewriteName(sData).c_str())) return;
  // Under the lock no rewrite is under way: the new data beside the file is
  // a killed rewrite's, and once the structure names it, the data under the
  // name is the old one, which the next open replaces.
  const XqString sStructure = GetCompanionName(kStructureExtension);
  if (!XqIOInterface::Exists(sStructure.GetCString())) return;
  XqIniFile structure(sStructure.GetCString(), true, false, kIniFlags);
  if (structure.GetSection("FileInfo")->FindKey(kRewrittenKey) >= 0)
    XqGenerateFileException("\"%s\" was given a new password by a rewrite that did not finish; open it again before "
                            "editing",
                            kClass, sData.c_str(), sData.c_str());
}

void TXDFile::CheckPasswordHolds() {
  xqport::FileIdentity now;
  if (!xqport::StatPath(GetFileName(), now) || now == m_passwordHeldFor) return;
  if (!Guard().Differs(GetFileName())) {
    m_passwordHeldFor = now;
    return;
  }
  // An edit killed part-way (a new password's among them) left the lines
  // half old and half new until an open puts them back; a live edit's
  // journal (this object's own batch, another process's edit) is no such
  // thing.
  const bool bHalfEdited = XqRollbackJournal::HasKilledLeftover(GetFileName());
  if (bHalfEdited || !StructureHoldsThisPassword()) {
    // What the buffer holds of the lines is never read again.
    IO().Seek64FromEnd(0);
    if (bHalfEdited)
      XqGenerateFileException("\"%s\" was left half-edited by an edit that did not finish; open it again", kClass,
                              GetFileName(), GetFileName());
    XqGenerateFileException("\"%s\" has been rewritten under another password; open it again", kClass, GetFileName(),
                            GetFileName());
  }
  m_passwordHeldFor = now;
}

bool TXDFile::StructureHoldsThisPassword() {
  const XqString sStructure = GetCompanionName(kStructureExtension);
  if (!XqIOInterface::Exists(sStructure.GetCString())) return false;
  XqIniFile onDisk(sStructure.GetCString(), true, false, kIniFlags);
  // This object's password in the form the structure stores it.
  XqIniFile mine;
  XqFile::WriteStructure(&mine, nullptr);
  return std::strcmp(onDisk.GetSection("FileInfo")->GetString("Password", ""),
                     mine.GetSection("FileInfo")->GetString("Password", "")) == 0;
}

void TXDFile::Rewrite(const char* sNewKey) {
  XqIO& io = IO();
  CheckWritable();
  // Held from the first record read until the new data is in the file: no
  // other object edits what is being rewritten, and one that gets the lock
  // afterwards finds the file changed and the structure under another
  // password.
  std::optional<XqDataFileGuard::EditHold> hold;
  hold.emplace(Guard(), *this, io, kClass);
  CheckNoRewriteLeft();
  const std::string sData = GetFileName();
  // Edits of a run under this object's write lock are made durable first,
  // as the close below would make them: the new password is an edit of its
  // own, under its own journal. The run goes on, empty, until the close
  // ends it.
  if (XqRollbackJournal::BatchHasJournal(sData.c_str())) {
    const uint16_t usLocks = GetExclusiveLockCount();
    for (uint16_t us = 0; us < usLocks; ++us) XqRollbackJournal::EndBatch(sData.c_str());
    for (uint16_t us = 0; us < usLocks; ++us) XqRollbackJournal::BeginBatch(sData.c_str());
  }
  const std::string sStructure = GetCompanionName(kStructureExtension).GetCString();
  const std::string sOldKey = GetPasswordKey();
  const std::string sNewKeyCopy = sNewKey;

  // The structure under the new password, whole in memory.
  XqBlob structureText;
  SetPassword(sNewKeyCopy.c_str());
  try {
    XqIniFile memory;
    WriteStructure(&memory, nullptr);
    for (int32_t i = 0; i < memory.GetNumSections(); ++i) memory.GetSection(i)->Write(structureText);
  } catch (XqException&) {
    SetPassword(sOldKey.c_str());
    throw;
  }
  SetPassword(sOldKey.c_str());

  // Each line is read under the old key and written under the new one, in
  // place; bytes after the last line are kept as they are. The data file
  // and the structure are one edit: a kill or a failure leaves both old or
  // both new.
  io.Flush();
  const uint32_t L = static_cast<uint32_t>(m_sLineLength);
  const uint32_t ulText = L - (m_sEolType == 3 ? 2 : 1);
  const uint64_t ullEnd = static_cast<uint64_t>(m_ulRecordCount) * L;
  {
    XqIOUnbuffered data(sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    // The structure is written in place within the edit, as the data file
    // is: a link at its name is followed only where the port's rule for a
    // table's names lets it (run as root: root made it, or one user owns
    // both the link and its file), judged on the file opened.
    XqIOUnbuffered structure(sStructure.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    const uint64_t ullSize = data.GetFileSize64();
    TXDRekey rekey(ulText, sOldKey.c_str(), sNewKeyCopy.c_str());
    auto lines = [&](uint64_t ullAt, char* pBuffer, uint32_t ulCount) {
      data.ReadFrom(ullAt, pBuffer, ulCount, true);
      uint32_t ulLines = 0;
      for (uint64_t ullLine = ullAt; ullLine + L <= ullAt + ulCount && ullLine + L <= ullEnd; ullLine += L, ++ulLines) {
        char* p = pBuffer + (ullLine - ullAt);
        const uint32_t ulRecord = static_cast<uint32_t>(ullLine / L) + 1;
        if (!TXDRec::TerminatorAt(p + ulText, m_sEolType) || std::memchr(p, '\r', ulText) != nullptr ||
            std::memchr(p, '\n', ulText) != nullptr)
          XqGenerateFileException("Record %u of \"%s\" is not a line of %d bytes; the password was not changed",
                                  kClass, sData.c_str(), ulRecord, sData.c_str(), static_cast<int>(L));
      }
      rekey.ApplyLines(pBuffer, ulLines, L);
    };
    const std::string sText(static_cast<const char*>(structureText.GetData()), structureText.GetSize());
    auto text = [&](uint64_t ullAt, char* pBuffer, uint32_t ulCount) {
      std::memcpy(pBuffer, sText.data() + ullAt, ulCount);
    };
    XqWholeFile::WriteBack({{&data, ullSize, lines, L}, {&structure, sText.size(), text}});
  }
  // The new password is made. The object goes on with the file its hold
  // holds, rewritten in place, and never looks the table up by name again:
  // another process may rename it the moment the hold goes. What it read
  // of the lines under the old key is never read again, and the file is
  // noted as it is now; nothing after this point turns the new password
  // into a failure.
  SetPassword(sNewKeyCopy.c_str());
  m_bStructureNamesRewrite = false;
  try {
    io.Seek64FromEnd(0);
    CountAfterUndo();
  } catch (XqException& e) {
    XqGenerateFileException("The new password of \"%s\" is made and stands, but the file could not be read again: "
                            "%s; open it again",
                            kClass, sData.c_str(), sData.c_str(), e.GetErrorMessage());
  }
  hold.reset();
}

// ---- Locks -----------------------------------------------------------------------------------

void TXDFile::Lock(int32_t lLockType) try {
  Guard().Lock(*this, IO(), lLockType, [this] { LoadAgainForReading(); });
}
XQ_CATCH("Lock()", kClass)

bool TXDFile::TryLock(int32_t lLockType) try {
  return Guard().TryLock(*this, IO(), lLockType, [this] { LoadAgainForReading(); });
}
XQ_CATCH("TryLock()", kClass)

bool TXDFile::Unlock(int32_t lLockType) try { return Guard().Unlock(*this, IO(), lLockType, kClass); }
XQ_CATCH("Unlock()", kClass)

// ---- Streams ---------------------------------------------------------------------------------

void TXDFile::Read(XqInputStreamInterface&) try { XqGenerateNotImplementedError("TXDFile is not streamable", "Read()"); }
XQ_CATCH("Read()", kClass)

void TXDFile::Write(XqOutputStreamInterface&) try {
  XqGenerateNotImplementedError("TXDFile is not streamable", "Write()");
}
XQ_CATCH("Write()", kClass)

// ---- The file type ---------------------------------------------------------------------------

XqFileType* TXDFile::GetFileType() const { return &TXDFileType::GetStaticInstance(); }

void TXDFileType::GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const try {
  for (char c : {'A', 'Y', 'B', 'L', 'D', 'I', 'N', 'S', '@', 'T', 'U', 'W'}) types.push_back(XqFieldType::Find(c));
}
XQ_CATCH("GetSupportedFieldTypes()", "TXDFileType")

// The library lists its drivers' types at start-up; the link keeps this unit
// through the anchor the drivers' CMake file names.
extern "C" const bool velmora_txd_type_anchor = (XqSetLibraryFileType(XqLibraryFileType::kTXD,
                                                                      &TXDFileType::GetStaticInstance()),
                                                 true);
