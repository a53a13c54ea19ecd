// The CSV file: opening, the record count and line index, positioning, the
// guessed open, record edits, locks; and the CSV file type with its start-up
// hook.
#include "csvfile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <vector>

#include "port/xqport.h"
#include "xqblobfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqjournal.h"
#include "xqblobupkeep.h"
#include "xqmovebytes.h"

namespace {

constexpr const char* kClass = "CSVFile";
constexpr size_t kScanBlock = 256 * 1024;
// The window of records read in order, and of a record read alone (grown
// while a line does not fit).
constexpr size_t kWindowSize = 256 * 1024;
constexpr size_t kLineWindow = 8192;
// Appends kept in memory within a batch reach the file in blocks this large.
constexpr size_t kPendingAppendBlock = 256 * 1024;
// The guess reads the names line and at most this many data lines.
constexpr uint32_t kGuessLines = 50;
constexpr int16_t kGuessNumberLength = 30;
constexpr int16_t kGuessAlphaLength = 256;

bool IsByteOrderMark(const char* p, size_t n) {
  return n >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
         static_cast<unsigned char>(p[2]) == 0xBF;
}

bool IsUtf16(const char* p, size_t n) {
  return n >= 2 && ((static_cast<unsigned char>(p[0]) == 0xFF && static_cast<unsigned char>(p[1]) == 0xFE) ||
                    (static_cast<unsigned char>(p[0]) == 0xFE && static_cast<unsigned char>(p[1]) == 0xFF));
}

constexpr const char* kUtf16Message = "\"%s\" is UTF-16 text; save it as UTF-8 and open it again";
constexpr const char* kNulMessage = "Line %llu of \"%s\" holds a NUL byte; a text file holds none";
constexpr const char* kReturnMessage =
    "Return character not followed by newline; unknown end of line type in \"%s\"";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True when the text is a decimal number (leading white space, a sign,
// digits with at most one point, an optional exponent) followed by nothing
// but blanks, tabs, CR and LF; an empty or blank text passes. Names such as
// "nan" or "inf" and hexadecimal texts do not.
bool IsGuessedNumber(const char* s) {
  const char* p = s;
  while (IsCSpace(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  size_t digits = 0;
  while (IsDigit(*p)) ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (IsDigit(*p)) ++p, ++digits;
  }
  const char* end = s;  // nothing converted
  if (digits > 0) {
    end = p;
    if (*p == 'e' || *p == 'E') {
      const char* q = p + 1;
      if (*q == '+' || *q == '-') ++q;
      if (IsDigit(*q)) {
        while (IsDigit(*q)) ++q;
        end = q;
      }
    }
  }
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  return *end == '\0';
}

// Reads the logical lines of a file from its start, as the scanner ends them.
class LogicalLineReader {
 public:
  LogicalLineReader(XqIO& in, char cDelimiter, char cGroup)
      : m_in(in), m_scanner(cDelimiter, cGroup), m_buffer(65536) {}

  // The next line without its terminator; false when no byte was left.
  bool Next(std::string& sLine) {
    sLine.clear();
    bool bAny = false;
    for (;;) {
      if (m_ulPosition == m_ulFill) {
        m_ulFill = m_in.Read(m_buffer.data(), static_cast<uint32_t>(m_buffer.size()), false);
        m_ulPosition = 0;
        if (m_bFirst) {
          m_bFirst = false;
          if (IsByteOrderMark(m_buffer.data(), m_ulFill)) m_ulPosition = 3;
          if (IsUtf16(m_buffer.data(), m_ulFill)) XqGenerateException(kUtf16Message, "CSVFile", m_in.GetFileName());
        }
        if (m_ulFill == 0) break;
        continue;
      }
      const char c = m_buffer[m_ulPosition++];
      bAny = true;
      if (c == '\0')
        XqGenerateException(kNulMessage, "CSVFile", static_cast<unsigned long long>(m_scanner.GetLine() + 1),
                            m_in.GetFileName());
      const bool bEnd = m_scanner.Step(c);
      if (m_scanner.LoneReturnOnFirstLine()) XqGenerateException(kReturnMessage, "CSVFile", m_in.GetFileName());
      if (bEnd) break;
      sLine.push_back(c);
    }
    if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    return bAny;
  }

 private:
  XqIO& m_in;
  CSVLineScanner m_scanner;
  std::vector<char> m_buffer;
  size_t m_ulPosition = 0;
  size_t m_ulFill = 0;
  bool m_bFirst = true;
};

XqInitHook g_pPreviousHook = nullptr;

}  // namespace

// ---- Construction ---------------------------------------------------------------------

CSVFile::CSVFile(char cDelimiter, char cGroup, const char* sDateFormat, const char* sTimeFormat)
try : XqFile(nullptr, 1, nullptr),
      descriptor(cDelimiter, cGroup, sDateFormat ? sDateFormat : "%m/%d/%y", sTimeFormat ? sTimeFormat : "%H:%n:%s"),
      m_lineStarts(
          cDelimiter, cGroup, [this](uint64_t ullOffset, char* p, size_t n) { return ReadCounted(ullOffset, p, n); },
          [this] { return GetFileName(); }),
      m_scanner(cDelimiter, cGroup) {}
XQ_CATCH("Constructor(char cDelimiter, char cGroup, const char *sDateFormat, const char *sTimeFormat)", kClass)

CSVFile::~CSVFile() {
  // The base destructor runs only the base's close; the driver's file is
  // closed here, after the edits of locks still held are made durable
  // through it (a batch that cannot be is undone). Nothing is passed on.
  try {
    bool bReplaced = false;
    (void)SettleBatch(bReplaced);
  } catch (...) {
  }
  XqDataFileGuard::EndAtDestruction(*this, [this] { io.Close(); });
}

// ---- Opening and closing --------------------------------------------------------------

void CSVFile::Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructureFile,
                   XqIniFile* pAlternateStructure) try {
  if (!sFileName) XqGenerateException("Null pointer to filename", kClass);
  // Comma-separated text keeps no scrambled data: a password would protect nothing.
  if (sPassword && *sPassword) XqGenerateNotImplementedError("CSVFile does not support passwords", kClass);
  OpenSetup(sFileName, lOpenFlags, sAlternateStructureFile, pAlternateStructure);
  try {
    io.Open(sFileName, lOpenFlags);
    if (XqHasBlobFields(GetFields())) OpenBlobFile(GetFileName(), lOpenFlags);
    numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter());
    currentRecord = hasHeaderLine ? 0 : 1;
    descriptor.SetupSwapVectors(GetFields());
    OpenFinish();
  } catch (XqException&) {
    // A failed open holds nothing, and leaves no store it made.
    try {
      Close();
    } catch (XqException&) {
    }
    throw;
  }
}
XQ_CATCH("Open(const char *sFileName, long lOpenFlags, const char *sPassword, const char *sAltXQS, "
         "XqIniFile *pAltIni)",
         kClass)

void CSVFile::Close() try {
  // A batch's failure passes on once the file is closed.
  const std::exception_ptr failure = EndHeldBatch();
  m_bBatchLost = false;
  try {
    io.Close();
    ForgetContents();
    XqFile::Close();
  } catch (XqException&) {
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
}
XQ_CATCH("Close()", kClass)

void CSVFile::ForgetContents() {
  m_breakMarks.assign(1, BreakPoint{0, 0});
  m_lastBreak = BreakPoint{0, 0};
  m_sPendingAppends.clear();
  m_lineStarts.assign(1, 0);
  m_scanner.Reset();
  m_ullFileSize = 0;
  m_ulWindowFill = 0;
  m_ullWindowStart = 0;
  m_windowStarts.clear();
  m_ulWindowLine = 0;
  m_ullWindowFileSize = 0;
  m_bWindowEndsFile = false;
  m_ullNextLine = UINT64_MAX;
}

// ---- Record count and line index ---------------------------------------------------------

uint32_t CSVFile::RecordsFromScan() const {
  const int64_t llLast = m_scanner.GetLastContentLine();
  const int64_t llFirst = hasHeaderLine ? 1 : 0;
  if (llLast < llFirst) return 0;
  const int64_t llCount = llLast + 1 - llFirst;
  if (llCount > static_cast<int64_t>(INT32_MAX))
    XqGenerateException("File \"%s\" has too many records", kClass, GetFileName());
  return static_cast<uint32_t>(llCount);
}

uint32_t CSVFile::CalculateNumberOfRecords(char) try {
  WritePendingAppends();
  ForgetContents();
  // Moving to the end empties the file object's buffer: every read below
  // sees the file itself, also where another writer has changed it.
  io.Seek(0, 2);
  // Counted and noted under the read lock when it is free, so that the count
  // and the noted file are one state; never waited for at an open.
  const XqDataFileGuard::ReadHold hold(io, kClass, false);
  std::vector<char> block(kScanBlock);
  uint64_t ullOffset = 0;
  for (;;) {
    const uint32_t n = io.ReadFrom(ullOffset, block.data(), static_cast<uint32_t>(block.size()), false);
    if (n == 0) break;
    size_t ulSkip = 0;
    if (ullOffset == 0 && IsByteOrderMark(block.data(), n)) {
      ulSkip = 3;  // the byte-order mark belongs to no line
      m_lineStarts.assign(1, 3);
    }
    if (ullOffset == 0 && IsUtf16(block.data(), n)) XqGenerateException(kUtf16Message, kClass, GetFileName());
    if (!m_scanner.Feed(block.data() + ulSkip, n - ulSkip, ullOffset + ulSkip, m_lineStarts))
      RefuseLine(kNulMessage, m_scanner.GetLine());
    if (m_scanner.LoneReturnOnFirstLine()) XqGenerateException(kReturnMessage, kClass, GetFileName());
    ullOffset += n;
  }
  m_ullFileSize = ullOffset;
  TakeStamp();
  // The first record is read first: the window is taken as for reading on.
  m_ullNextLine = hasHeaderLine ? 1 : 0;
  return RecordsFromScan();
}
XQ_CATCH("CalculateNumberOfRecords(char cGroup)", kClass)

void CSVFile::RefuseLine(const char* sFormat, uint64_t ullLine) const {
  XqGenerateException(sFormat, kClass, static_cast<unsigned long long>(ullLine + 1), GetFileName());
}

uint64_t CSVFile::LineEnd(uint32_t ulLine) const {
  return ulLine + 1 < m_lineStarts.size() ? m_lineStarts[ulLine + 1] : m_ullFileSize;
}

uint32_t CSVFile::LineOfRecord(uint32_t ulRecNum) const {
  if (ulRecNum == 0 && !hasHeaderLine)
    XqGenerateException("Record 0 does not exist; records are numbered from 1", kClass);
  const uint64_t ullLine = static_cast<uint64_t>(ulRecNum) - 1 + (hasHeaderLine ? 1 : 0);
  if (ullLine >= m_lineStarts.size()) XqGenerateException("Could not find '%c'; hit the end of the file", kClass, '\n');
  return static_cast<uint32_t>(ullLine);
}

uint64_t CSVFile::GetFileLine(uint32_t ulRecNum, bool bLast) try {
  if (ulRecNum < 1 || ulRecNum > numRecords) return 0;
  const uint32_t ulLine = LineOfRecord(ulRecNum);
  // Without line feeds inside quoted values a record is one line.
  if (m_scanner.GetQuotedBreaks() == 0) return static_cast<uint64_t>(ulLine) + 1;
  const uint64_t ullStart = m_lineStarts[ulLine];
  if (!bLast) return BreaksBefore(ullStart) + 1;
  // Its last line holds its last byte: the line feed that ends it, or the
  // file's last byte.
  const uint64_t ullEnd = LineEnd(ulLine);
  return BreaksBefore(ullEnd > ullStart ? ullEnd - 1 : ullStart) + 1;
}
XQ_CATCH("GetFileLine(unsigned long ulRecNum, bool bLast)", kClass)

uint64_t CSVFile::BreaksBefore(uint64_t ullOffset) {
  ullOffset = std::min(ullOffset, m_ullFileSize);
  const auto mark = std::upper_bound(m_breakMarks.begin(), m_breakMarks.end(), ullOffset,
                                     [](uint64_t ullAt, const BreakPoint& point) { return ullAt < point.ullOffset; });
  BreakPoint at = *std::prev(mark);
  if (m_lastBreak.ullOffset <= ullOffset && m_lastBreak.ullOffset > at.ullOffset) at = m_lastBreak;
  std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(kScanBlock, ullOffset - at.ullOffset)));
  while (at.ullOffset < ullOffset) {
    // A read stops at the next mark, which is kept when the count reaches it.
    const uint64_t ullNextMark = m_breakMarks.back().ullOffset + kBreakMarkSpacing;
    uint64_t ullWanted = std::min<uint64_t>(block.size(), ullOffset - at.ullOffset);
    if (at.ullOffset < ullNextMark) ullWanted = std::min(ullWanted, ullNextMark - at.ullOffset);
    const size_t ulRead = ReadCounted(at.ullOffset, block.data(), static_cast<size_t>(ullWanted));
    if (ulRead == 0)
      XqGenerateException("Unable to read %u bytes at offset %llu of \"%s\"; the file has changed", kClass,
                          static_cast<unsigned>(ullWanted), static_cast<unsigned long long>(at.ullOffset),
                          GetFileName());
    at.ullBreaks += static_cast<uint64_t>(std::count(block.data(), block.data() + ulRead, '\n'));
    at.ullOffset += ulRead;
    if (at.ullOffset == ullNextMark) m_breakMarks.push_back(at);
  }
  m_lastBreak = at;
  return at.ullBreaks;
}

uint32_t CSVFile::CheckedRecordNumber(int32_t lRecNum) const {
  if (lRecNum < 1 || static_cast<uint32_t>(lRecNum) > numRecords)
    XqGenerateException("Record %d is not in \"%s\"; it has %u records", kClass, static_cast<int>(lRecNum),
                        GetFileName(), static_cast<unsigned>(numRecords));
  return static_cast<uint32_t>(lRecNum);
}

// ---- Reading records ----------------------------------------------------------------------

size_t CSVFile::ReadCounted(uint64_t ullOffset, char* p, size_t n) {
  if (ullOffset >= m_ullFileSize) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, m_ullFileSize - ullOffset));
  // Appends kept in memory lie after the bytes on disk.
  const uint64_t ullOnDisk = m_ullFileSize - m_sPendingAppends.size();
  size_t ulRead = 0;
  if (ullOffset < ullOnDisk) {
    const size_t ulWanted = static_cast<size_t>(std::min<uint64_t>(n, ullOnDisk - ullOffset));
    const XqDataFileGuard::ReadHold hold(Guard(), io, kClass);
    ulRead = io.ReadFrom(ullOffset, p, static_cast<uint32_t>(ulWanted), false);
    if (ulRead < ulWanted) return ulRead;
  }
  if (ulRead < n) {
    const size_t ulFrom = static_cast<size_t>(ullOffset + ulRead - ullOnDisk);
    std::memcpy(p + ulRead, m_sPendingAppends.data() + ulFrom, n - ulRead);
    ulRead = n;
  }
  return ulRead;
}

void CSVFile::LoadWindow(uint32_t ulLine, uint64_t ullStart, size_t ulSize) {
  m_ulWindowFill = 0;  // a failed read leaves no stale window behind
  m_windowStarts.clear();
  const uint64_t ullWanted = ullStart <= m_ullFileSize ? std::min<uint64_t>(ulSize, m_ullFileSize - ullStart) : 0;
  if (m_window.size() < ullWanted + CSVRecord::kReadPadding)
    m_window.resize(static_cast<size_t>(ullWanted) + CSVRecord::kReadPadding);
  size_t ulFill = 0;
  if (ullWanted > 0) {
    // One window, one read under the read lock: every line in it is whole.
    const XqDataFileGuard::ReadHold hold(Guard(), io, kClass);
    ulFill = io.ReadFrom(ullStart, m_window.data(), static_cast<uint32_t>(ullWanted), false);
  }
  if (ullStart > m_ullFileSize || ulFill < ullWanted)
    XqGenerateException("Unable to read %u bytes at offset %llu of \"%s\"; the file has changed", kClass,
                        static_cast<unsigned>(ullWanted), static_cast<unsigned long long>(ullStart), GetFileName());
  // The lines that start in the window, scanned as the count scanned them.
  CSVLineScanner scanner(descriptor.GetDelimiter(), descriptor.GetGroupDelimiter());
  scanner.ResetAt(ulLine);
  m_windowStarts.push_back(ullStart);
  if (!scanner.Feed(m_window.data(), ulFill, ullStart, m_windowStarts)) RefuseLine(kNulMessage, scanner.GetLine());
  m_ullWindowStart = ullStart;
  m_ulWindowFill = ulFill;
  m_ulWindowLine = ulLine;
  m_ullWindowFileSize = m_ullFileSize;
  m_bWindowEndsFile = ullStart + ulFill == m_ullFileSize;
}

const char* CSVFile::LineBytes(uint32_t ulLine, size_t& ulLength) {
  if (!m_sPendingAppends.empty()) WritePendingAppends();
  // Lines read in order share large windows; a line read alone takes a
  // small one, from the nearest line whose start the table keeps.
  size_t ulSize = ulLine == m_ullNextLine ? kWindowSize : kLineWindow;
  for (bool bLoaded = false;; bLoaded = true) {
    const size_t ulStarts = m_windowStarts.size();
    const bool bStartsIn = ulLine >= m_ulWindowLine && ulLine - m_ulWindowLine < ulStarts;
    if (bStartsIn) {
      const size_t i = ulLine - m_ulWindowLine;
      const uint64_t ullStart = m_windowStarts[i];
      uint64_t ullEnd = UINT64_MAX;
      if (i + 1 < ulStarts)
        ullEnd = m_windowStarts[i + 1];
      else if (m_bWindowEndsFile && m_ullWindowFileSize == m_ullFileSize && ulLine + 1 == m_lineStarts.size())
        ullEnd = m_ullFileSize;  // the last line, which ends the file
      if (ullEnd != UINT64_MAX) {
        ulLength = static_cast<size_t>(ullEnd - ullStart);
        m_ullNextLine = static_cast<uint64_t>(ulLine) + 1;
        return m_window.data() + (ullStart - m_ullWindowStart);
      }
    }
    if (bLoaded) {
      // The window held the rest of the file, and not the whole line.
      if (m_bWindowEndsFile)
        XqGenerateException("Line %u of \"%s\" is no longer where it was counted; the file has changed", kClass,
                            ulLine + 1, GetFileName());
      ulSize = std::max(ulSize, m_ulWindowFill) * 2;
    }
    if (bStartsIn) {
      LoadWindow(ulLine, m_windowStarts[ulLine - m_ulWindowLine], ulSize);
    } else {
      const auto [ullLine, ullStart] = m_lineStarts.PointBefore(ulLine);
      LoadWindow(static_cast<uint32_t>(ullLine), ullStart, ulSize);
    }
  }
}

void CSVFile::ReadLine(uint32_t ulLine, CSVRecord& record) {
  size_t n = 0;
  const char* p = LineBytes(ulLine, n);
  // Only a line that another follows has a terminator of its own.
  if (ulLine + 1 < m_lineStarts.size() && n > 0 && p[n - 1] == '\n') --n;
  if (n > 0 && p[n - 1] == '\r') --n;
  const uint32_t ulFirst = hasHeaderLine ? 1 : 0;
  record.SetRecordNumber(ulLine >= ulFirst ? ulLine - ulFirst + 1 : 0);
  try {
    record.ReadFromPaddedText(p, n);  // the window leaves readable bytes after every line
  } catch (XqStringTokenizerException& e) {
    // Say where: an open group runs to the end of the file.
    const std::string sMessage = e.GetErrorMessage();
    e.SetMessage("Line %u of \"%s\": %s", ulLine + 1, GetFileName(), sMessage.c_str());
    throw;
  }
}

CSVRecord* CSVFile::AsCSVRecord(XqFileRecord* pRecord) const {
  // The file's own records are CSVRecords exactly: one comparison, not a
  // search of the class tree, for every record read.
  if (pRecord != nullptr && typeid(*pRecord) == typeid(CSVRecord)) return static_cast<CSVRecord*>(pRecord);
  CSVRecord* pCSV = dynamic_cast<CSVRecord*>(pRecord);
  if (!pCSV) XqGenerateException("Passed in record is not a CSVRecord", kClass);
  return pCSV;
}

void CSVFile::GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) try {
  if (!io.IsOpen()) XqGenerateException("Cannot read record %u; \"%s\" is not open", kClass, ulRecNum, GetFileName());
  CSVRecord* pCSV = AsCSVRecord(pRecord ? pRecord : GetCurrentRecord());
  // Empty lines at the end are no records, though they are lines.
  if (ulRecNum > numRecords) XqGenerateException("Could not find '%c'; hit the end of the file", kClass, '\n');
  ReadLine(LineOfRecord(ulRecNum), *pCSV);
  currentRecord = ulRecNum;
}
XQ_CATCH("GotoRecord(unsigned long ulRecNum, XqFileRecord *pRecord)", kClass)

bool CSVFile::CountBlobNames(std::vector<int32_t>& names) {
  if (ChangedSinceCount()) return false;
  const uint32_t ulCurrent = currentRecord;
  bool bCounted = false;
  try {
    bCounted = CountBlobNamesByReading(names);
  } catch (...) {
    currentRecord = ulCurrent;
    throw;
  }
  currentRecord = ulCurrent;
  return bCounted;
}

// ---- Small operations -------------------------------------------------------------------

XqField* CSVFile::GetNewField() try { return new CSVField(); }
XQ_CATCH("GetNewField()", kClass)

XqFileRecord* CSVFile::GetNewRecord() try { return new CSVRecord(&descriptor, &GetFields(), GetBlobFile()); }
XQ_CATCH("GetNewRecord()", kClass)

void CSVFile::PackFields(vecXqFieldVector& fields) try {
  // A CSV record keeps its values by field, not at byte offsets, so a sum
  // past 16 bits does not matter to it; the offsets stop at 65535 rather than
  // wrapping round to small numbers.
  uint32_t ulOffset = 0;
  for (XqField* pField : fields) {
    pField->SetByteOffset(static_cast<uint16_t>(std::min<uint32_t>(ulOffset, 0xFFFF)));
    if (pField->GetLength() > 0) ulOffset += static_cast<uint32_t>(pField->GetLength());
  }
}
XQ_CATCH("PackFields(vecXqFieldVector &fields)", kClass)

void CSVFile::Flush() try {
  WritePendingAppends();
  if (io.IsOpen()) io.Flush();
}
XQ_CATCH("Flush()", kClass)

void CSVFile::Read(XqInputStreamInterface&) try { XqGenerateNotImplementedError("CSVFile is not streamable", "Read()"); }
XQ_CATCH("Read(XqInputStreamInterface &in)", kClass)

void CSVFile::Write(XqOutputStreamInterface&) try {
  XqGenerateNotImplementedError("CSVFile is not streamable", "Write()");
}
XQ_CATCH("Write(XqOutputStreamInterface &out)", kClass)

XqFileType* CSVFile::GetFileType() const { return &CSVFileType::GetStaticInstance(); }

void CSVFile::Refresh() try {
  if (!io.IsOpen()) XqGenerateException("Cannot refresh \"%s\"; it is not open", kClass, GetFileName());
  WritePendingAppends();
  Guard().ReopenIfReplaced(io, *this, kClass, [this] { ForgetContents(); });
  {
    // What another process's killed edit left is put back before the count,
    // under the read lock where it is free (a writer at work keeps its
    // journal to itself until it is done).
    const XqDataFileGuard::ReadHold hold(io, kClass, false);
    XqDataFileGuard::SettleKilledEdit(io);
  }
  // Another process may have changed the file: the line index must follow.
  numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter());
  if (static_cast<int64_t>(numRecords) != GetRecordSet().GetSize()) currentRecord = hasHeaderLine ? 0 : 1;
  XqFile::Refresh();
}
XQ_CATCH("Refresh()", kClass)

// ---- Locks ------------------------------------------------------------------------------

void CSVFile::LoadAgainForReading() {
  numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter());
  if (static_cast<int64_t>(numRecords) != GetRecordSet().GetSize()) currentRecord = hasHeaderLine ? 0 : 1;
  if (GetBlobFile() != nullptr) GetBlobFile()->Refresh();
}

bool CSVFile::TryLock(int32_t lLockType) try {
  return Guard().TryLock(*this, io, lLockType, m_ullFileSize, [this] { LoadAgainForReading(); });
}
XQ_CATCH("TryLock(long lLockType)", kClass)

void CSVFile::Lock(int32_t lLockType) try {
  Guard().Lock(*this, io, lLockType, m_ullFileSize, [this] { LoadAgainForReading(); });
}
XQ_CATCH("Lock(long lLockType)", kClass)

bool CSVFile::Unlock(int32_t lLockType) try {
  bool bReplaced = false;
  std::exception_ptr lost;
  if ((lLockType & kLockWrite) != 0 && GetExclusiveLockCount() == 1) lost = SettleBatch(bReplaced);
  // The batch was undone whole: the count follows the file as it is.
  // After a replacement the stamp keeps the old file's identity: edits
  // stay refused until a refresh. (The end of the batch says so itself.)
  const auto recount = [&] {
    if (!lost) return;
    try {
      RecountAfterFailedEdit();
      if (!bReplaced && io.IsOpen()) TakeStamp();
    } catch (XqException&) {
    }
  };
  return Guard().UnlockConcluding(
      *this, io, lLockType,
      [&] {
        if (!lost) return;
        recount();
        std::rethrow_exception(lost);
      },
      recount, [this] { TakeStamp(); });
}
XQ_CATCH("Unlock(long lLockType)", kClass)

// ---- Guessed open ---------------------------------------------------------------------------

void CSVFile::GuessField(XqField& field, const char* sToken) try {
  if (field.GetType() != 'N') return;
  if (!IsGuessedNumber(sToken ? sToken : "")) {
    field.SetType('A');
    field.SetLength(kGuessAlphaLength);
  }
}
XQ_CATCH("GuessField(XqField &field, const char *sToken)", kClass)

void CSVFile::GuessOpen(const char* sFileName, int32_t lOpenFlags, bool bNamesFirst) try {
  if (!sFileName) XqGenerateException("Null pointer to filename", kClass);
  // The guess reads the file before the open: a killed delete is finished
  // and a killed edit undone first.
  FinishInterruptedDelete(sFileName);
  XqRollbackJournal::Recover(sFileName);
  XqIO reader(sFileName, XqIOInterface::kRead);
  XqIniFile structure;
  vecXqFieldVector fields;
  auto addFields = [&](uint32_t ulCount, const CSVTokenizer* pNames) {
    if (ulCount > 65535)
      XqGenerateException("A line of \"%s\" has %u values; a file can have at most 65535 fields", kClass, sFileName,
                          static_cast<unsigned>(ulCount));
    fields.reserve(ulCount);
    for (uint32_t i = static_cast<uint32_t>(fields.size()); i < ulCount; ++i) {
      std::string sName;
      if (pNames) {
        sName = pNames->GetToken(i);
        // A name is one line of the structure: line ends become blanks.
        std::replace(sName.begin(), sName.end(), '\n', ' ');
        std::replace(sName.begin(), sName.end(), '\r', ' ');
      } else {
        sName = "Field " + std::to_string(i);
      }
      fields.push_back(new CSVField(sName.c_str(), static_cast<uint16_t>(i), 'N', kGuessNumberLength, 0, 0));
    }
  };
  {
    XqLock lock(descriptor.GetMutex());
    CSVTokenizer& tokenizer = descriptor.GetTokenizer();
    LogicalLineReader lines(reader, descriptor.GetDelimiter(), descriptor.GetGroupDelimiter());
    std::string sLine;
    uint32_t ulLineNumber = 0;
    auto split = [&] {
      ++ulLineNumber;
      try {
        tokenizer.SetString(sLine.data(), sLine.size());
      } catch (XqStringTokenizerException& e) {
        const std::string sMessage = e.GetErrorMessage();
        e.SetMessage("Line %u of \"%s\": %s", ulLineNumber, sFileName, sMessage.c_str());
        throw;
      }
    };
    if (bNamesFirst) {
      lines.Next(sLine);  // an empty file gives one empty name
      split();
      addFields(tokenizer.GetNumTokens(), &tokenizer);
    }
    for (uint32_t ulLines = 0; ulLines < kGuessLines && lines.Next(sLine); ++ulLines) {
      split();
      const uint32_t ulTokens = tokenizer.GetNumTokens();
      if (ulTokens > fields.size()) addFields(ulTokens, nullptr);
      for (uint32_t i = 0; i < ulTokens; ++i)
        GuessField(*fields.Base::operator[](i), tokenizer.GetToken(i).c_str());
    }
  }
  PackFields(fields);
  WriteStructure(&structure, &fields);
  hasHeaderLine = bNamesFirst;
  reader.Close();
  Open(sFileName, lOpenFlags, nullptr, nullptr, &structure);
}
XQ_CATCH("GuessOpen(const char *sFileName, long lOpenFlags, bool bNamesFirst)", kClass)

int32_t CSVFile::CountFieldsWithoutStructure(const char* sDataFile) const {
  try {
    if (sDataFile == nullptr || !XqIOInterface::Exists(sDataFile)) return 0;
    XqIO reader(sDataFile, XqIOInterface::kRead);
    const char cDelimiter = descriptor.GetDelimiter(), cGroup = descriptor.GetGroupDelimiter();
    LogicalLineReader lines(reader, cDelimiter, cGroup);
    std::vector<std::string> tokens;
    std::string sLine;
    uint32_t ulMost = 0;
    for (uint32_t ulLines = 0; ulLines <= kGuessLines && lines.Next(sLine); ++ulLines)
      ulMost = std::max(ulMost, CSVTokenizer::Split(sLine.data(), sLine.size(), cDelimiter, cGroup, tokens));
    return static_cast<int32_t>(std::min<uint32_t>(ulMost, 65535));
  } catch (XqException&) {
    return 0;  // no field proven: no index file is taken for the table's
  }
}

// ---- Record edits ---------------------------------------------------------------------------


bool CSVFile::HoldsBatch() const { return m_cHoldsBatch == 1 || XqRollbackJournal::HoldsBatchJournal(io); }

void CSVFile::CheckWritable() const {
  if (!io.IsOpen()) XqGenerateException("Attempt to write to an unopened file", kClass);
  if (!(io.GetFlags() & XqIOInterface::kWrite)) XqGenerateException("Attempt to write to a read-only file", kClass);
  if (m_bBatchLost)
    XqGenerateException("An earlier write to \"%s\" failed; its batch of edits will be undone and takes no more",
                        kClass, GetFileName());
  // Another program put a new file under the name: the descriptor still
  // writes the old one, and whatever went there would be lost with it.
  // While this object's batch holds the journal, the write lock keeps other
  // writers out; a program that ignores locks and puts a file under the
  // name is caught once, before the batch concludes, which then undoes it.
  if (!HoldsBatch() && Guard().Replaced(io.GetFileName()))
    XqGenerateException("\"%s\" has been replaced by another file; refresh it before editing", kClass, GetFileName());
}

std::string CSVFile::LineOf(const CSVRecord& record) const {
  std::string sLine;
  record.BuildLine(sLine);
  sLine.append("\r\n");
  return sLine;
}

void CSVFile::CheckNewStart(uint64_t ullFollowing, std::string_view text) {
  // The first line as it would read: the new text, then, when the text does
  // not end the line, the rest of the line that follows it.
  CSVLineScanner scanner(descriptor.GetDelimiter(), descriptor.GetGroupDelimiter());
  std::string sStart;
  bool bEnded = false;
  auto take = [&](const char* p, size_t n) {
    for (size_t i = 0; i < n && !bEnded; ++i) {
      sStart.push_back(p[i]);
      bEnded = scanner.Step(p[i]);
    }
  };
  take(text.data(), text.size());
  if (!bEnded && ullFollowing < m_ullFileSize) {
    WritePendingAppends();
    const auto it = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(), ullFollowing);
    const size_t ulLine = static_cast<size_t>(it - m_lineStarts.begin()) - 1;
    const uint64_t ullEnd = LineEnd(static_cast<uint32_t>(ulLine));
    std::string sRest(static_cast<size_t>(ullEnd - ullFollowing), '\0');
    io.ReadFrom(ullFollowing, sRest.data(), static_cast<uint32_t>(sRest.size()), true);
    take(sRest.data(), sRest.size());
  }
  // After a byte-order mark of the file's own, the first line's bytes are data.
  if (m_lineStarts[0] == 0) {
    if (IsUtf16(sStart.data(), sStart.size()))
      XqGenerateException("After this edit \"%s\" would begin with the bytes %02X %02X, which mark UTF-16 text, and "
                          "would no longer open; nothing was written",
                          kClass, GetFileName(), static_cast<unsigned>(static_cast<unsigned char>(sStart[0])),
                          static_cast<unsigned>(static_cast<unsigned char>(sStart[1])));
    if (IsByteOrderMark(sStart.data(), sStart.size()))
      XqGenerateException("After this edit \"%s\" would begin with a UTF-8 byte-order mark, which a reader skips, so "
                          "the first value would lose it; nothing was written",
                          kClass, GetFileName());
  }
  if (scanner.LoneReturnOnFirstLine())
    XqGenerateException("After this edit the first line of \"%s\" would hold a return character not followed by "
                        "newline, and the file would no longer open; nothing was written",
                        kClass, GetFileName());
}

void CSVFile::TakeStamp() { Guard().NoteIdentity(io.GetFileName()); }

bool CSVFile::ChangedSinceCount() const {
  // While this object's batch of edits holds the journal, every other edit
  // of the file is refused: what changed before showed at its first edit.
  if (HoldsBatch()) return Guard().Marked();
  return Guard().Changed(io.GetFileName(), m_ullFileSize);
}

void CSVFile::CheckUnchanged() const {
  if (HoldsBatch() && !Guard().Marked()) return;
  Guard().CheckUnchanged(io.GetFileName(), m_ullFileSize, kClass);
}

void CSVFile::ReplaceBytes(uint64_t ullStart, uint64_t ullEnd, std::string_view text) {
  CheckUnchanged();
  if (ullStart == ullEnd && ullStart == m_ullFileSize) {
    AppendInPlace(text);
  } else {
    WritePendingAppends();
    RewriteInPlace(ullStart, ullEnd, text);
  }
}

void CSVFile::RecountAfterFailedEdit() noexcept {
  // Put back or not, the file was written since its count: the line index
  // and the stamp must follow what it now holds, or the next edit would be
  // refused as if another object had changed it (a journal left behind
  // restores the file at the next open).
  try {
    numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter());
  } catch (XqException&) {
  }
}

void CSVFile::AppendInPlace(std::string_view text) {
  const uint64_t ullOldSize = m_ullFileSize;
  if (HoldsBatch()) {
    // The batch's journal already cuts the file back to its length from
    // before the batch: the line waits in memory with the others and reaches
    // the file in a block. Nothing was written if the scan refuses it.
    const size_t uKept = m_sPendingAppends.size();
    m_sPendingAppends.append(text.data(), text.size());
    try {
      m_scanner.Feed(text.data(), text.size(), ullOldSize, m_lineStarts);
    } catch (...) {
      m_sPendingAppends.resize(uKept);
      throw;
    }
    m_ullFileSize += text.size();
    numRecords = RecordsFromScan();
    if (m_sPendingAppends.size() >= kPendingAppendBlock) WritePendingAppends();
    return;
  }
  WritePendingAppends();
  // Nothing is overwritten: the journal holds only the length to restore.
  // The journal's length is the one counted: within this object's batch
  // the file changes under its own edits only.
  XqDataFileGuard::JournaledEdit(
      io, {}, [&] { io.WriteTo(ullOldSize, text.data(), static_cast<uint32_t>(text.size())); },
      [this] { RecountAfterFailedEdit(); },
      XqRollbackJournal::HoldsBatchJournal(io) ? m_ullFileSize : XqRollbackJournal::kUnknownLength,
      ullOldSize + text.size());
  // The new bytes continue the scan where the count left it.
  m_scanner.Feed(text.data(), text.size(), ullOldSize, m_lineStarts);
  m_ullFileSize += text.size();
  if (!XqRollbackJournal::HoldsBatchJournal(io)) TakeStamp();
  numRecords = RecordsFromScan();
}

void CSVFile::WritePendingAppends() {
  if (m_sPendingAppends.empty()) return;
  const uint64_t ullAt = m_ullFileSize - m_sPendingAppends.size();
  try {
    XqRollbackJournal::Run(
        io, {},
        [&] {
          io.WriteTo(ullAt, m_sPendingAppends.data(), static_cast<uint32_t>(m_sPendingAppends.size()));
          io.Flush();
        },
        ullAt);
  } catch (XqException& e) {
    // The appends were reported made: the batch cannot keep its word and is
    // undone whole when it ends; until then it takes no more edits.
    m_sPendingAppends.clear();
    m_bBatchLost = true;
    XqRollbackJournal::AbandonBatch(GetFileName(), e.GetErrorMessage());
    try {
      numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter());
    } catch (XqException&) {
    }
    throw;
  }
  m_sPendingAppends.clear();
}

std::exception_ptr CSVFile::EndHeldBatch() {
  bool bReplaced = false;
  const std::exception_ptr failure = SettleBatch(bReplaced);
  const std::exception_ptr ended = XqDataFileGuard::EndHeldBatches(*this);
  return failure ? failure : ended;
}

std::exception_ptr CSVFile::SettleBatch(bool& bReplaced) {
  if (!io.IsOpen() || !XqRollbackJournal::HoldsBatchJournal(io)) return nullptr;
  try {
    if (Guard().Replaced(io.GetFileName())) {
      bReplaced = true;
      m_sPendingAppends.clear();
      XqGenerateException("\"%s\" has been replaced by another file while it was being edited; the edits were undone",
                          kClass, GetFileName());
    }
    WritePendingAppends();
    if (m_bBatchLost)
      XqGenerateException("An earlier write to \"%s\" failed; its batch of edits was undone", kClass, GetFileName());
  } catch (XqException& e) {
    m_bBatchLost = false;
    XqRollbackJournal::AbandonBatch(GetFileName(), e.GetErrorMessage());
    return std::current_exception();
  }
  return nullptr;
}

void CSVFile::RewriteInPlace(uint64_t ullStart, uint64_t ullEnd, std::string_view text) {
  // The file keeps its identity: other objects that have it open, and the
  // locks they hold on it, see the edit. Every byte the edit overwrites or
  // cuts off goes into the rollback journal first.
  const uint64_t ullOldSize = m_ullFileSize;
  const uint64_t ullOldLength = ullEnd - ullStart;
  const uint64_t ullNewSize = ullOldSize - ullOldLength + text.size();
  const uint64_t ullTouched = text.size() == ullOldLength ? ullEnd : ullOldSize;
  // A record made shorter cuts the file: its journal keeps no bound.
  const uint64_t ullLongest = text.size() == ullOldLength ? XqRollbackJournal::kKeepsLength
                              : ullNewSize > ullOldSize   ? ullNewSize
                                                          : XqRollbackJournal::kUnknownLength;
  XqDataFileGuard::JournaledEdit(
      io, {{ullStart, ullTouched - ullStart}},
      [&] {
        // The tail moves to follow the new text.
        xqdriver::MoveBytes(io, ullStart + text.size(), ullEnd, ullOldSize - ullEnd);
        io.WriteTo(ullStart, text.data(), static_cast<uint32_t>(text.size()));
        if (ullNewSize < ullOldSize) io.Truncate(static_cast<uint32_t>(ullOldSize - ullNewSize));
      },
      [this] { RecountAfterFailedEdit(); }, XqRollbackJournal::kUnknownLength, ullLongest);
  numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter());
}

int32_t CSVFile::DataAppend(XqFileRecord* pRecord) try {
  CSVRecord* pCSV = AsCSVRecord(pRecord);
  // Whether the batch holds the journal is asked once for the whole append
  // (the question takes a lock); the answer is forgotten when it ends.
  struct Answer {
    int8_t& c;
    ~Answer() { c = -1; }
  } answer{m_cHoldsBatch};
  answer.c = XqRollbackJournal::HoldsBatchJournal(io) ? 1 : -1;
  CheckWritable();
  // No edit while another object holds the file under its lock; the file
  // is checked unchanged below, under this hold.
  const auto hold = Guard().HoldForEdit(*this, io, kClass, false);
  xqdriver::BlobUpkeep blobs(GetBlobFile(), GetFields(), kClass, &io);
  blobs.OnUndone([this] { numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter()); });
  // (The name, built anew at each call, only for a table with a blob file.)
  // A blob may take a new number here: the line is made after.
  if (GetBlobFile() != nullptr) blobs.Reference(*pCSV, GetFileName());
  try {
    std::string sText = LineOf(*pCSV);
    // What another writer appended is counted first: the new record goes after
    // it. An append needs no record number, so a changed file is no obstacle.
    if (ChangedSinceCount()) numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter());
    if (m_scanner.InGroup())
      XqGenerateException("The last record of \"%s\" has an open group; a record appended to it would join it", kClass,
                          GetFileName());
    // The new line goes right after the last record, before any empty lines at
    // the end; a last line without terminator is ended first (a last line that
    // ends in CR alone gets its LF, so that it keeps its value).
    const uint64_t ullLine = static_cast<uint64_t>(numRecords) + (hasHeaderLine ? 1 : 0);
    uint64_t ullAt = m_ullFileSize;
    if (ullLine < m_lineStarts.size()) {
      ullAt = m_lineStarts[static_cast<size_t>(ullLine)];
    } else if (m_ullFileSize > m_lineStarts.back()) {
      char cLast = 0;
      WritePendingAppends();
      io.ReadFrom(m_ullFileSize - 1, &cLast, 1, true);
      sText.insert(0, cLast == '\r' ? "\n" : "\r\n");
    }
    if (ullAt == m_lineStarts[0]) CheckNewStart(ullAt, sText);
    const uint32_t ulNumber = numRecords + 1;
    ReplaceBytes(ullAt, ullAt, sText);
    blobs.PublishAfterTheEdit();
    currentRecord = numRecords + 1;
    return static_cast<int32_t>(ulNumber);
  } catch (XqException&) {
    blobs.Undo();
    throw;
  }
}
XQ_CATCH("DataAppend(XqFileRecord *pRecord)", kClass)

void CSVFile::DataDelete(int32_t lRecNum, XqFileRecord* pRecord) try {
  const uint32_t ulRecNum = CheckedRecordNumber(lRecNum);
  CSVRecord* pCSV = AsCSVRecord(pRecord ? pRecord : GetCurrentRecord());
  CheckWritable();
  // No edit while another object holds the file under its lock; the file
  // is checked unchanged below, under this hold.
  const auto hold = Guard().HoldForEdit(*this, io, kClass, false);
  CheckUnchanged();
  const uint32_t ulLine = LineOfRecord(ulRecNum);
  ReadLine(ulLine, *pCSV);  // the record receives the values it deletes
  uint32_t ulFirst = ulLine;
  std::string sText;
  if (ulRecNum == numRecords) {
    // Empty records just before the last one would become empty lines at the
    // end, which are no records: they are written as one empty value each,
    // so that the count falls by exactly one.
    const uint32_t ulFirstRecordLine = hasHeaderLine ? 1 : 0;
    std::vector<std::string> empties;
    while (ulFirst > ulFirstRecordLine) {
      const uint64_t ullStart = m_lineStarts[ulFirst - 1];
      const uint64_t ullEnd = m_lineStarts[ulFirst];
      if (ullEnd - ullStart > 2) break;
      std::string sLine(static_cast<size_t>(ullEnd - ullStart), '\0');
      io.ReadFrom(ullStart, sLine.data(), static_cast<uint32_t>(sLine.size()), true);
      if (sLine != "\n" && sLine != "\r\n") break;
      empties.push_back(sLine);
      --ulFirst;
    }
    if (!empties.empty()) {
      const char g = descriptor.GetGroupDelimiter();
      if (g == '\0')
        XqGenerateException("Deleting the last record of \"%s\" would turn the empty records before it into empty "
                            "lines at its end; without a group character they cannot be kept",
                            kClass, GetFileName());
      for (auto it = empties.rbegin(); it != empties.rend(); ++it) sText += std::string(2, g) + *it;
    }
  }
  // The line after the deleted one may come to begin the file.
  if (ulFirst == 0) CheckNewStart(LineEnd(ulLine), sText);
  // The line and the blobs it releases go under one journal.
  xqdriver::BlobUpkeep blobs(GetBlobFile(), GetFields(), kClass, &io);
  blobs.OnUndone([this] { numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter()); });
  ReplaceBytes(m_lineStarts[ulFirst], LineEnd(ulLine), sText);
  currentRecord = ulRecNum;
  blobs.Release(*pCSV);
  blobs.PublishAfterTheEdit();
}
XQ_CATCH("DataDelete(long lRecNum, XqFileRecord *pRecord)", kClass)

int32_t CSVFile::DataInsert(int32_t lRecNum, XqFileRecord* pRecord) try {
  CSVRecord* pCSV = AsCSVRecord(pRecord);
  if (lRecNum > 0 && static_cast<uint32_t>(lRecNum) > numRecords) return DataAppend(pRecord);
  const uint32_t ulRecNum = CheckedRecordNumber(lRecNum);
  CheckWritable();
  // No edit while another object holds the file under its lock; the file
  // is checked unchanged below, under this hold.
  const auto hold = Guard().HoldForEdit(*this, io, kClass, false);
  xqdriver::BlobUpkeep blobs(GetBlobFile(), GetFields(), kClass, &io);
  blobs.OnUndone([this] { numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter()); });
  blobs.Reference(*pCSV, GetFileName());
  try {
    // Made after the references: a blob may have taken a new number.
    const std::string sText = LineOf(*pCSV);
    const uint32_t ulLine = LineOfRecord(ulRecNum);
    const uint64_t ullAt = m_lineStarts[ulLine];
    if (ulLine == 0) CheckNewStart(ullAt, sText);
    // A file changed by another object is refused here (in ReplaceBytes),
    // after the references are taken, so that the refusal releases the
    // record's new blobs as any failed edit does.
    ReplaceBytes(ullAt, ullAt, sText);
  } catch (XqException&) {
    blobs.Undo();
    throw;
  }
  blobs.PublishAfterTheEdit();
  currentRecord = ulRecNum + 1;
  return static_cast<int32_t>(ulRecNum);
}
XQ_CATCH("DataInsert(long lRecNum, XqFileRecord *pRecord)", kClass)

int32_t CSVFile::DataModify(int32_t lRecNum, XqFileRecord* pRecord, XqFileRecord* pOldRecord) try {
  const uint32_t ulRecNum = CheckedRecordNumber(lRecNum);
  CSVRecord* pCSV = AsCSVRecord(pRecord);
  CheckWritable();
  // No edit while another object holds the file under its lock; the file
  // is checked unchanged below, under this hold.
  const auto hold = Guard().HoldForEdit(*this, io, kClass, false);
  const uint32_t ulLine = LineOfRecord(ulRecNum);
  xqdriver::BlobUpkeep blobs(GetBlobFile(), GetFields(), kClass, &io);
  blobs.OnUndone([this] { numRecords = CalculateNumberOfRecords(descriptor.GetGroupDelimiter()); });
  blobs.Reference(*pCSV, GetFileName());
  // The blobs released are those of the line replaced, whatever buffer the
  // caller positioned on.
  std::unique_ptr<XqFileRecord> pReplaced;
  XqFileRecord* pOld = pOldRecord;
  try {
    // Made after the references: a blob may have taken a new number.
    const std::string sText = LineOf(*pCSV);
    if (ulLine == 0) CheckNewStart(LineEnd(ulLine), sText);
    // Refused after the references are taken, so that the refusal releases
    // the record's new blobs; before any line is read at a stale offset.
    CheckUnchanged();
    if (pOldRecord) ReadLine(ulLine, *AsCSVRecord(pOldRecord));
    if (GetBlobFile() && !pOld) {
      pReplaced.reset(GetNewRecord());
      ReadLine(ulLine, *AsCSVRecord(pReplaced.get()));
      pOld = pReplaced.get();
    }
    ReplaceBytes(m_lineStarts[ulLine], LineEnd(ulLine), sText);
  } catch (XqException&) {
    blobs.Undo();
    throw;
  }
  if (pOld) blobs.Release(*pOld);
  blobs.PublishAfterTheEdit();
  currentRecord = ulRecNum + 1;
  return static_cast<int32_t>(ulRecNum);
}
XQ_CATCH("DataModify(long lRecNum, XqFileRecord *pRecord, XqFileRecord *pOldRecord)", kClass)

// ---- The file type ----------------------------------------------------------------------------

CSVFileType::CSVFileType(StaticTag) : XqFileType() {
  // Only the static instance joins the start-up chain.
  g_pPreviousHook = XqSetInitHook(&CSVFileType::Register);
}

CSVFileType::~CSVFileType() = default;

CSVFileType& CSVFileType::GetStaticInstance() {
  static CSVFileType instance{StaticTag{}};
  return instance;
}

void CSVFileType::Register() {
  if (vecXqFileTypes* pTypes = XqGetFileTypes()) pTypes->push_back(&GetStaticInstance());
  if (g_pPreviousHook) g_pPreviousHook();
}

XqFileType* CSVFileType::Clone() const try { return new CSVFileType(); }
XQ_CATCH("Clone()", "CSVFileType")

void CSVFileType::GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const try {
  for (char c : {'A', 'Y', 'B', 'L', 'D', 'I', 'N', 'S', 'U', 'W'}) types.push_back(XqFieldType::Find(c));
}
XQ_CATCH("GetSupportedFieldTypes(vecXqFieldTypes &types)", "CSVFileType")

XqFile* CSVFileType::Instantiate() const try { return new CSVFile(',', '"', nullptr, nullptr); }
XQ_CATCH("Instantiate()", "CSVFileType")

XqFile* CSVFileType::InstantiateFromStream(XqInputStreamInterface& in) const try {
  std::unique_ptr<XqFile> pFile(Instantiate());
  pFile->Read(in);
  return pFile.release();
}
XQ_CATCH("InstantiateFromStream(XqInputStreamInterface &in)", "CSVFileType")

namespace {
// Builds the static type before the program starts, which installs the hook.
[[maybe_unused]] const bool g_bCSVTypeBuilt = (CSVFileType::GetStaticInstance(), true);
}  // namespace
