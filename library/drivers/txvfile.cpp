// The variable-line text file: lines found by reading, fitted to the record
// length, after a number of lines to skip; read-only.
#include <algorithm>
#include <cstdarg>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "txdfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqiointerface.h"

namespace {

// Class name passed with every exception raised in this file.
constexpr const char* kClass = "TXVFile";
using SkipException = TXVFile::InitialNondataLineCountInvalidForData_Exception;

// Declared with a printf format check on its arguments; it always throws.
[[noreturn]] void ThrowSkipCount(int32_t lExpected, int32_t lFound, const char* sFormat, ...) XQ_PRINTF(3, 4);
void ThrowSkipCount(int32_t lExpected, int32_t lFound, const char* sFormat, ...) {
  va_list args;
  va_start(args, sFormat);
  // The exception is built from the argument list before va_end, and the expected and found line
  // counts are attached before the throw.
  SkipException e(args, sFormat, kClass, SkipException::kLevel);
  va_end(args);
  e.SetCounts(lExpected, lFound);
  throw e;
}

}  // namespace

TXVFile::TXVFile(const char* sFileName, int32_t lFlags, const char* sPassword, const char* sAlternateStructure) try
    : TXDFile(nullptr, lFlags, sPassword, sAlternateStructure) {
  // The base is built without a file name, and Open runs only when a name is given; a null name
  // leaves the object unopened.
  if (sFileName != nullptr) Open(sFileName, lFlags, sPassword, sAlternateStructure, nullptr);
}
XQ_CATCH("Constructor", kClass)

TXVFile::~TXVFile() = default;

// ---- Refused operations -------------------------------------------------------------------

int32_t TXVFile::DataAppend(XqFileRecord*) try {
  // Every call that would change the data raises; the file is read-only.
  XqGenerateNotImplementedError("cannot append data in TXVFile", "DataAppend()");
}
XQ_CATCH("DataAppend()", kClass)

void TXVFile::DataDelete(int32_t, XqFileRecord*) try {
  XqGenerateNotImplementedError("cannot delete data in TXVFile", "DataDelete()");
}
XQ_CATCH("DataDelete()", kClass)

int32_t TXVFile::DataInsert(int32_t, XqFileRecord*) try {
  XqGenerateNotImplementedError("cannot insert data in TXVFile", "DataInsert()");
}
XQ_CATCH("DataInsert()", kClass)

int32_t TXVFile::DataModify(int32_t, XqFileRecord*, XqFileRecord*) try {
  XqGenerateNotImplementedError("cannot modify data in TXVFile", "DataModify()");
}
XQ_CATCH("DataModify()", kClass)

void TXVFile::Decrypt(const char*) try {
  XqGenerateNotImplementedError("TXVFile::Decrypt is not implemented", "Decrypt()");
}
XQ_CATCH("Decrypt()", kClass)

void TXVFile::Encrypt(const char*) try {
  XqGenerateNotImplementedError("TXVFile::Encrypt is not implemented", "Encrypt()");
}
XQ_CATCH("XqEncrypt()", kClass)

void TXVFile::Read(XqInputStreamInterface&) try { XqGenerateNotImplementedError("TXVFile is not streamable", "Read()"); }
XQ_CATCH("Read()", kClass)

// ---- The table's files ----------------------------------------------------------------------

namespace {

// The empty fixed-width name an earlier release's create made beside a
// variable-line table (none where the name is missing, or is anything but
// an empty plain file).
bool IsEarlierPlaceholder(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow a link, so a symbolic link never counts as the placeholder.
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  // An error from file_size also means no placeholder.
  return std::filesystem::file_size(path, ec) == 0 && !ec;
}

bool IsTxd(const std::filesystem::path& path) {
  std::string s = path.extension().string();
  // The extension is compared in lower case, so ".TXD" matches too.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s == ".txd";
}

}  // namespace

bool TXVFile::TakesStructureNaming(const std::string& sNamed, const std::string& sDataFile) const {
  // The structure name is taken relative to the data file's directory.
  const std::filesystem::path named = std::filesystem::path(sDataFile).parent_path() / sNamed;
  std::error_code ec;
  // A ".txd" name is accepted only where nothing exists or only an empty regular file does.
  return IsTxd(named) && (!std::filesystem::exists(std::filesystem::symlink_status(named, ec)) ||
                          IsEarlierPlaceholder(named));
}

void TXVFile::AddEarlierFormFiles(const std::string& sDataFile, TableFiles& set) const {
  const std::string sPlaceholder = GetCompanionName(sDataFile.c_str(), ".txd").GetCString();
  // An empty ".txd" file beside the data file is listed among the table's companion files.
  if (IsEarlierPlaceholder(sPlaceholder)) set.companions.push_back(sPlaceholder);
}

// ---- Opening ------------------------------------------------------------------------------

void TXVFile::Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
                   XqIniFile* pAlternateStructure) try {
  if (sFileName == nullptr) XqGenerateException("Null pointer to filename", kClass);
  // Lines of any length cannot be unscrambled: a password would be ignored,
  // and scrambled bytes handed out as records.
  if (sPassword != nullptr && *sPassword != '\0')
    XqGenerateNotImplementedError("TXVFile does not support passwords", kClass);
  // The text flag is cleared before the flags reach OpenSetup and the I/O layer, so the line ends
  // are found by this class.
  lOpenFlags &= ~XqIOInterface::kText;
  SetPassword(sPassword);
  // OpenSetup comes first: the fields and record length it sets are used by every step below.
  OpenSetup(sFileName, lOpenFlags, sAlternateStructure, pAlternateStructure);
  // Any failure after setup closes the file before the exception travels on.
  try {
    if (XqHasBlobFields(GetFields())) OpenBlobFile(GetFileName(), lOpenFlags);
    // Two bytes of the maximum are kept for the longest terminator, CR LF.
    if (GetRecordLengthStored() > kMaxRecordLength - 2)
      XqGenerateException("Record length (value=%d) is out of range [1..%d]", kClass,
                          static_cast<int>(GetRecordLengthStored()), static_cast<int>(kMaxRecordLength - 2));
    XqIO& io = RawIO();
    io.Close();
    io.SetBufferSize(kBufferSize);
    io.Open(GetFileName(), lOpenFlags);
    // The start of the data comes first, then the terminator type; the count stays unknown and the
    // current line starts at the first data line.
    CalculateInitialDataByteOffset(GetFileName());
    CalculateEOLAndLineLengthFromData();
    SetCounts(0, 0);
    m_bCountKnown = false;
    m_ullCurrentLine = static_cast<uint64_t>(m_llInitialOffset);
    OpenFinish();
    BindBlobMap();
    m_bOpen = true;
  } catch (XqException&) {
    Close();
    throw;
  }
}
XQ_CATCH("Open()", kClass)

void TXVFile::Close() try {
  TXDFile::Close();
  m_bOpen = false;
  m_bCountKnown = false;
}
XQ_CATCH("Close()", kClass)

void TXVFile::LoadAgainForReading() {
  // Seeks to the end and marks the count unknown, so the next GetNumRecords scans the lines again.
  IO().Seek64FromEnd(0);
  m_bCountKnown = false;
}

void TXVFile::Refresh() try {
  Flush();
  XqFile::Refresh();
}
XQ_CATCH("Refresh()", kClass)

void TXVFile::CalculateEOLAndLineLengthFromData() try {
  // The file's first line is read on its own handle; the bytes consumed minus the text length give
  // the terminator's size.
  XqIO data(GetFileName(), XqIOInterface::kRead);
  XqString sLine;
  const int32_t lConsumed = data.ReadLine(sLine);
  data.Close();
  const int32_t d = lConsumed - static_cast<int32_t>(sLine.GetLength());
  // Two bytes, or none (an unterminated first line or an empty file), give type 3; one byte gives
  // type 2.
  int16_t sEol = 3;
  if (d == 1)
    sEol = 2;
  else if (d != 0 && d != 2)
    XqGenerateException("unknown EOL marker encountered", kClass);
  // The line length is the record length plus the terminator: 80 with CR LF gives 82.
  SetLineLayout(sEol, static_cast<int16_t>(GetRecordLengthStored() + (sEol == 3 ? 2 : 1)));
}
XQ_CATCH("CalculateEOLAndLineLengthFromData()", kClass)

void TXVFile::ByteOffsetOfNthLineOrLastLine(const char* sFileName, int32_t lLines, int32_t& lFound,
                                            uint64_t& ullOffset) try {
  XqIO in(sFileName, XqIOInterface::kRead);
  in.SetBufferSize(kBufferSize);
  lFound = 0;
  ullOffset = 0;
  std::vector<char> buffer(4096);
  // A line is complete when some piece of it ended with its terminator.
  auto readLine = [&]() {
    bool bEnd = false;
    while (in.ReadLinePiece(buffer.data(), static_cast<int32_t>(buffer.size()), bEnd) > 0)
      if (bEnd) return true;
    return false;
  };
  // ullOffset stays just past the last complete line read, and lFound counts complete lines, at
  // most lLines - 1.
  if (readLine()) {
    ullOffset = in.Tell64();
    lFound = 1;
    // With lLines = 4 the loop stops after 3 complete lines.
    while (lFound < lLines - 1 && readLine()) {
      ullOffset = in.Tell64();
      ++lFound;
    }
  }
}
XQ_CATCH("ByteOffsetOfNthLineOrLastLine()", kClass)

void TXVFile::CalculateInitialDataByteOffset(const char* sFileName) try {
  const int32_t k = m_lSkip;
  if (k == 0) {
    m_llInitialOffset = 0;
    return;
  }
  int32_t lLines = 0;
  uint64_t ullOffset = 0;
  // Asking for k + 1 lines finds at most k complete ones.
  ByteOffsetOfNthLineOrLastLine(sFileName, k + 1, lLines, ullOffset);
  // All k lines to skip were found complete, so the data starts right after them.
  if (lLines == k) {
    m_llInitialOffset = static_cast<int64_t>(ullOffset);
    return;
  }
  const int64_t llSize = XqIO(sFileName, XqIOInterface::kRead).GetFileSize64();
  // With k = 3 and a file of 2 terminated lines followed by unterminated text, lLines is 2 and the
  // size exceeds the offset, so the data start is the end of the file.
  if (lLines == k - 1 && llSize > static_cast<int64_t>(ullOffset)) {
    // The last line to skip has no terminator: there are no records.
    m_llInitialOffset = llSize;
    return;
  }
  // Any shorter file raises with the lines found, counting one more than the complete lines.
  ThrowSkipCount(k, lLines + 1, "%d lines should be skipped, but data file contains only %d lines",
                 static_cast<int>(k), static_cast<int>(lLines + 1));
}
XQ_CATCH("CalculateInitialDataByteOffset()", kClass)

int32_t TXVFile::GetInitialDataByteOffset() try {
  // A negative offset, left by SetInitialNondataLineCount, is computed again on demand.
  if (m_llInitialOffset < 0) CalculateInitialDataByteOffset(GetFileName());
  return static_cast<int32_t>(m_llInitialOffset);
}
XQ_CATCH("GetInitialDataByteOffset()", kClass)

void TXVFile::SetInitialNondataLineCount(int32_t lCount) try {
  if (lCount < 0) XqGenerateException("'count' (value = %d) must be non-negative.", kClass, static_cast<int>(lCount));
  // The skip count can change only while the file is closed.
  if (m_bOpen) XqGenerateException("Cannot modify non-data line count of an open file", kClass);
  m_lSkip = lCount;
  m_llInitialOffset = -1;
}
XQ_CATCH("SetInitialNondataLineCount()", kClass)

// ---- Counting and positioning ---------------------------------------------------------------

int32_t TXVFile::ReadPiece(XqResizableChunk& buffer, bool& bLineEnd) {
  // Fills the buffer up to its size; bLineEnd tells whether the terminator was reached.
  return IO().ReadLinePiece(buffer.AsPtr<char>(), static_cast<int32_t>(buffer.GetSize()), bLineEnd);
}

void TXVFile::SkipRestOfLine(bool bLineEnd) {
  // A line already read to its terminator needs nothing more.
  if (bLineEnd) return;
  std::vector<char> scratch(4096);
  bool bEnd = false;
  // The rest of a long line is discarded so the next read starts at the next line.
  while (IO().ReadLinePiece(scratch.data(), static_cast<int32_t>(scratch.size()), bEnd) > 0)
    if (bEnd) return;
}

void TXVFile::PrepareBuffer(XqResizableChunk& buffer) const {
  // One byte beyond the line length, zeroed, keeps the text NUL-terminated for the strlen in
  // GotoRecord.
  const int32_t lSize = GetLineLength() + 1;
  if (buffer.GetSize() != static_cast<uint32_t>(lSize)) buffer.Resize(lSize);
  std::memset(buffer.AsPtr<char>(), 0, buffer.GetSize());
}

uint32_t TXVFile::GetNumRecords() try {
  // A count from an earlier scan, or the base count while closed, is used as it is.
  if (m_bCountKnown || !RawIO().IsOpen()) return TXDFile::GetNumRecords();
  XqIO& io = IO();
  // The position is saved and restored, so counting does not move the current line.
  const uint64_t ullPosition = io.Tell64();
  io.Seek64Absolute(static_cast<uint64_t>(std::max<int64_t>(GetInitialDataByteOffset(), 0)));
  XqResizableChunk buffer;
  PrepareBuffer(buffer);
  uint32_t ulCount = 0;
  bool bEnd = false;
  // Every line that yields at least one byte counts, an unterminated last line included.
  while (ReadPiece(buffer, bEnd) > 0) {
    // The count is capped at INT32_MAX.
    if (ulCount == static_cast<uint32_t>(INT32_MAX))
      XqGenerateFileException("File \"%s\" has too many records", kClass, GetFileName(), GetFileName());
    ++ulCount;
    SkipRestOfLine(bEnd);
  }
  io.Seek64Absolute(ullPosition);
  // The current record number is kept alongside the new count.
  SetCounts(ulCount, GetCurrentRecordNumber());
  m_bCountKnown = true;
  return ulCount;
}
XQ_CATCH("GetNumRecords", kClass)

void TXVFile::SeekToRecord_FromBeginning(uint32_t ulRecNum, XqResizableChunk& buffer) try {
  const uint32_t ulCount = GetNumRecords();
  // Record numbers run from 1 to the count.
  if (ulRecNum == 0 || ulRecNum > ulCount)
    XqGenerateException("ulNewIndex (value: %d) is out of range, [%d, %d]", kClass, static_cast<int>(ulRecNum), 1,
                        static_cast<int>(ulCount));
  PrepareBuffer(buffer);
  XqIO& io = IO();
  // m_ullCurrentLine tracks the offset where the line now in the buffer begins.
  m_ullCurrentLine = static_cast<uint64_t>(GetInitialDataByteOffset());
  io.Seek64Absolute(m_ullCurrentLine);
  bool bEnd = false;
  ReadPiece(buffer, bEnd);
  for (uint32_t n = 1; n < ulRecNum; ++n) {
    SkipRestOfLine(bEnd);
    m_ullCurrentLine = io.Tell64();
    ReadPiece(buffer, bEnd);
  }
}
XQ_CATCH("SeekToRecord_FromBeginning", kClass)

void TXVFile::SeekToRecord_FromCurrent(uint32_t ulRecNum, XqResizableChunk& buffer) try {
  const uint32_t ulCount = GetNumRecords();
  uint32_t ulCurrent = GetCurrentRecordNumber();
  if (ulRecNum == 0 || ulRecNum > ulCount)
    XqGenerateException("ulNewIndex (value: %d) is out of range, [%d, %d]", kClass, static_cast<int>(ulRecNum),
                        static_cast<int>(ulCurrent), static_cast<int>(ulCount));
  PrepareBuffer(buffer);
  XqIO& io = IO();
  // No current record yet: the walk starts at the first data line as record 1.
  if (ulCurrent == 0) {
    ulCurrent = 1;
    SetCounts(ulCount, 1);
    m_ullCurrentLine = static_cast<uint64_t>(GetInitialDataByteOffset());
  }
  io.Seek64Absolute(m_ullCurrentLine);
  bool bEnd = false;
  ReadPiece(buffer, bEnd);
  // Moves forward ulRecNum - ulCurrent lines from the current line.
  for (uint32_t n = ulCurrent; n < ulRecNum; ++n) {
    SkipRestOfLine(bEnd);
    m_ullCurrentLine = io.Tell64();
    ReadPiece(buffer, bEnd);
  }
}
XQ_CATCH("SeekToRecord_FromCurrent", kClass)

void TXVFile::GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) try {
  // The given record or the file's current one is used; it must be a TXDRec.
  TXDRec* pTXD = dynamic_cast<TXDRec*>(pRecord != nullptr ? pRecord : GetCurrentRecord());
  if (pTXD == nullptr) XqGenerateException("The record is not a TXDRec", kClass);
  const uint32_t ulCount = GetNumRecords();
  if (ulRecNum < 1 || ulRecNum > ulCount)
    XqGenerateException("lRecNum (value: %d) is out of range, [%d, %d]", kClass, static_cast<int>(ulRecNum), 1,
                        static_cast<int>(ulCount));
  XqResizableChunk buffer;
  PrepareBuffer(buffer);
  // The lines are read under the read lock, from a buffer loaded under it:
  // none is part one state of the file and part another.
  const XqDataFileGuard::ReadHold hold(Guard(), IO(), kClass);
  // The buffer is loaded from the current line while the read hold is in place.
  IO().FillFrom(m_ullCurrentLine);
  const uint32_t ulCurrent = GetCurrentRecordNumber();
  // Lines have no fixed offsets, so a move back rescans from the first data line, a move forward
  // continues from the current line, and the same record is read again in place.
  if (ulRecNum < ulCurrent) {
    SeekToRecord_FromBeginning(ulRecNum, buffer);
  } else if (ulRecNum > ulCurrent) {
    SeekToRecord_FromCurrent(ulRecNum, buffer);
  } else {
    IO().Seek64Absolute(m_ullCurrentLine);
    bool bEnd = false;
    ReadPiece(buffer, bEnd);
  }
  // The text up to its end (or a NUL in it), then blanks up to the line length.
  char* p = buffer.AsPtr<char>();
  // strlen stops at a NUL in the text or at the zeroed tail of the buffer.
  const size_t ulText = std::strlen(p);
  const size_t ulLine = static_cast<size_t>(GetLineLength());
  // Short lines are padded with blanks to the line length, and the byte at that length ends the
  // text.
  if (ulText < ulLine) std::memset(p + ulText, ' ', ulLine - ulText);
  p[ulLine] = '\0';
  // A record of another layout must not be read past its own text.
  if (pTXD->TextLength() > ulLine) XqGenerateException("The record does not match the lines of this file", kClass);
  pTXD->ReadFromBuffer(p);
  // Blob ids are mapped when a blob file and a non-empty blob map exist.
  if (GetBlobFile() != nullptr && BlobMap().GetCount() > 0) BlobMap().SetBlobIDs(*pTXD);
  // The count and the current record are updated only after the read has succeeded.
  SetCounts(ulCount, ulRecNum);
}
XQ_CATCH("GotoRecord()", kClass)

// ---- The file type ---------------------------------------------------------------------------

XqFileType* TXVFile::GetFileType() const { return &TXVFileType::GetStaticInstance(); }

void TXVFileType::GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const try {
  // The type codes this file type offers; a code not listed is not offered.
  for (char c : {'A', 'Y', 'L', 'D', 'I', 'N', 'S', '@', 'T', 'U', 'W'}) types.push_back(XqFieldType::Find(c));
}
XQ_CATCH("GetSupportedFieldTypes()", "TXVFileType")

extern "C" const bool velmora_txv_type_anchor = (XqSetLibraryFileType(XqLibraryFileType::kTXV,
                                                                      &TXVFileType::GetStaticInstance()),
                                                 true);
