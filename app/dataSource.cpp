/*
 * Opens the program's ini and cohort data files and turns their reader failures into messages that
 * name the file, the field and the line. TCohortFields maps field names to numbers once per file,
 * and TCohortRecordSource reads the fields of its current record through that map.
 * TCohortDataSource moves that record through the open file, and its Snapshot copies a run of
 * records into a TCohortRecords that reads them without using the file's position. TCohortIndex
 * reads the grouping fields of every record in one pass and keeps each cohort's first run of
 * consecutive records, along with the records whose codes could not be read.
 */
#include "dataSource.h"

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "csvfile.h"
#include "pLookCSV.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqini.h"

namespace {

// Only the file-name part is kept for messages; a null path gives an empty name.
std::string BaseName(const char* sPath) {
  return std::filesystem::path(sPath != nullptr ? sPath : "").filename().string();
}

// A null message becomes an empty string so that it can be copied into a std::string.
std::string MessageOf(const XqException& e) { return e.GetErrorMessage() != nullptr ? e.GetErrorMessage() : ""; }

// Where a record lies, for a message: "Line 13" where the file tells the
// line it begins on (lLine), "Record 12" where it cannot.
std::string PlaceOf(int32_t lLine, int64_t llRecord) {
  return lLine > 0 ? "Line " + std::to_string(lLine) : "Record " + std::to_string(llRecord);
}

}  // namespace

// On failure the reader's message is kept after the file's role and name; throw; rethrows the same
// exception object, so its type is unchanged.
std::unique_ptr<XqIniFile> OpenIniFile(const char* sPath, const char* sRole) try {
  try {
    return std::make_unique<XqIniFile>(sPath, true, true, 0x301);
  } catch (XqException& e) {
    const std::string sMessage = MessageOf(e);
    e.SetMessage("The %s \"%s\" cannot be read: %s\n\nIt should be a text file of [Section] headers and key=value "
                 "lines, each line ended by LF or CR LF.",
                 sRole, BaseName(sPath).c_str(), sMessage.c_str());
    throw;
  }
}
XQ_CATCH("OpenIniFile(const char *, const char *)", "dataSource")

std::unique_ptr<XqFile> OpenCohortDataFile(const char* sPath) try {
  // An empty file has no field names to look the grouping variables up by:
  // say so, rather than that the first variable is missing.
  std::error_code ec;
  // When ec is set (for example, for a missing file), the size test is skipped and the open below
  // reports the error.
  const std::uintmax_t ullSize = std::filesystem::file_size(sPath != nullptr ? sPath : "", ec);
  if (!ec && ullSize == 0)
    XqGenerateException("The cohort data file \"%s\" is empty: it should begin with a line naming its fields (the "
                        "grouping variables, Model, the incidence and survival parameters) followed by one line per "
                        "parameter set.",
                        "OpenCohortDataFile", BaseName(sPath).c_str());
  // The separator is a comma, and values are grouped by double quotes.
  auto pFile = std::make_unique<CSVFile>(',', '"', nullptr, nullptr);
  try {
    pFile->GuessOpen(sPath, 1, true);
  } catch (XqException& e) {
    const std::string sMessage = MessageOf(e);
    e.SetMessage("The cohort data file \"%s\" cannot be read: %s", BaseName(sPath).c_str(), sMessage.c_str());
    throw;
  }
  // A file that opens but yields no fields is refused here, rather than later once for each
  // grouping variable.
  if (pFile->GetNumFields() == 0)
    XqGenerateException("The cohort data file \"%s\" holds no field names: its first line should name its fields "
                        "(the grouping variables, Model, the incidence and survival parameters).",
                        "OpenCohortDataFile", BaseName(sPath).c_str());
  return pFile;
}
XQ_CATCH("OpenCohortDataFile(const char *)", "dataSource")

// ---- TCohortFields ---------------------------------------------------------------------

namespace {

// Only A to Z are lowered; all other bytes, including UTF-8 ones, stay as they are, so non-ASCII
// names match only in exact case.
std::string LowerAscii(const char* sName) {
  std::string s(sName);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

TCohortFields::TCohortFields(const XqFile& file) {
  const uint16_t uwFields = file.GetNumFields();
  m_names.reserve(uwFields);
  for (uint16_t i = 0; i < uwFields; ++i) {
    const XqField* pField = file.FieldGetInfo(i);
    // A missing name is kept as an empty string, so field numbers still line up with m_names.
    const char* sName = pField != nullptr && pField->GetName() != nullptr ? pField->GetName() : "";
    m_names.emplace_back(sName);
    m_numbers.emplace(LowerAscii(sName), i);  // the first of a name stays
  }
}

// The lookup ignores ASCII case: "scale" and "SCALE" both find a field named "Scale".
int TCohortFields::Find(const char* sName) const {
  const auto found = m_numbers.find(LowerAscii(sName));
  return found == m_numbers.end() ? -1 : found->second;
}

const char* TCohortFields::Name(uint16_t uwField) const {
  return uwField < m_names.size() ? m_names[uwField].c_str() : "?";
}

// ---- TCohortRecordSource ---------------------------------------------------------------

void TCohortRecordSource::AddContext(XqException& e, uint16_t uwField) {
  std::string sMessage = MessageOf(e);
  // The reader's own words on where the value is go: the field and its line
  // are named here.
  const size_t ulWhere = sMessage.find(" in record ");
  // For example, a reader message "'abc' is not a valid DOUBLE in record 12" is cut to "'abc' is
  // not a valid DOUBLE".
  if (ulWhere != std::string::npos) sMessage.resize(ulWhere);
  int32_t lLine = LineOfRecord(m_lRecord);
  if (lLine > 0 && m_pRecord != nullptr) lLine += CohortBreaksBeforeField(*m_pRecord, uwField);
  e.SetMessage("The field \"%s\" %s of \"%s\" cannot be read: %s.", m_pFields->Name(uwField),
               lLine > 0 ? ("on line " + std::to_string(lLine)).c_str() : ("of record " + std::to_string(m_lRecord)).c_str(),
               m_pFileName->c_str(), sMessage.c_str());
}

const XqFileRecord& TCohortRecordSource::Current() const {
  // Reached by reads made before any successful GotoRecord or after a failed one.
  if (m_pRecord == nullptr) XqGenerateException("No current record in the cohort data file", "TCohortDataSource");
  return *m_pRecord;
}

int TCohortRecordSource::FindFieldNumber(const char* sName) {
  // A null name goes to GetFieldNumber, which fails with its invalid-parameter error; any other
  // missing name gives -1 without throwing.
  if (sName == nullptr) return GetFieldNumber(sName);
  return m_pFields->Find(sName);
}

uint16_t TCohortRecordSource::GetFieldNumber(const char* sName) try {
  if (sName == nullptr) XqGenerateException("Invalid parameter (null) in GetFieldNumber", "TCohortDataSource");
  const int iField = m_pFields->Find(sName);
  // A missing field keeps its kind, which tells it from other failures.
  if (iField < 0)
    XqGenerateException<XqFieldNotFoundException>(
        "The cohort data file \"%s\" has no field \"%s\" among the field names on its line 1.", "TCohortDataSource",
        m_pFileName->c_str(), sName);
  return static_cast<uint16_t>(iField);
}
XQ_CATCH("GetFieldNumber(const char *sName)", "TCohortDataSource")

void TCohortRecordSource::GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) try {
  try {
    // The inner catch rewrites the message before rethrowing, so outer handlers see the field and
    // the line.
    Current().GetAlpha(uwField, sBuffer, uwSize, bDeblank);
  } catch (XqException& e) {
    AddContext(e, uwField);
    throw;
  }
}
XQ_CATCH("GetAlpha(unsigned short uwField, char *sBuffer, unsigned short uwSize, bool bDeblank)", "TCohortDataSource")

double TCohortRecordSource::GetNumber(uint16_t uwField) try {
  try {
    return Current().GetNumber(uwField);
  } catch (XqException& e) {
    AddContext(e, uwField);
    throw;
  }
}
XQ_CATCH("GetNumber(unsigned short uwField)", "TCohortDataSource")

int16_t TCohortRecordSource::GetShort(uint16_t uwField) try {
  try {
    return Current().GetShort(uwField);
  } catch (XqException& e) {
    AddContext(e, uwField);
    throw;
  }
}
XQ_CATCH("GetShort(unsigned short uwField)", "TCohortDataSource")

std::string TCohortRecordSource::GetTextAsWritten(uint16_t uwField) try {
  // The text and the break count come straight from the current record, with no rewriting of
  // messages.
  return CohortTextAsWritten(Current(), uwField);
}
XQ_CATCH("GetTextAsWritten(unsigned short uwField)", "TCohortDataSource")

int32_t TCohortRecordSource::BreaksBeforeField(uint16_t uwField) try {
  return CohortBreaksBeforeField(Current(), uwField);
}
XQ_CATCH("BreaksBeforeField(unsigned short uwField)", "TCohortDataSource")

// ---- TCohortDataSource ---------------------------------------------------------------

TCohortDataSource::TCohortDataSource(XqFile& file)
    : TCohortRecordSource(std::make_shared<const std::string>(BaseName(file.GetFileName())),
                          std::make_shared<const TCohortFields>(file)),
      m_file(file) {}

void TCohortDataSource::ReadRecord(int32_t lRecNum) {
  if (lRecNum < 1) XqGenerateException("Invalid record number %d", "TCohortDataSource", lRecNum);
  // The record number is stored and the old record dropped before reading, so a failed read leaves
  // no stale record and later messages name the record that was asked for.
  m_lRecord = lRecNum;
  m_pRecord = nullptr;
  // A number past the last record goes to RefusePastTheEnd instead of to the reader.
  if (static_cast<uint32_t>(lRecNum) > m_file.GetNumRecords()) RefusePastTheEnd(&m_file);
  try {
    m_file.GotoRecord(static_cast<uint32_t>(lRecNum), nullptr);
  } catch (XqException& e) {
    const std::string sMessage = MessageOf(e);
    e.SetMessage("%s of \"%s\": %s", PlaceOf(CohortLineOfRecord(&m_file, lRecNum), lRecNum).c_str(),
                 m_pFileName->c_str(), sMessage.c_str());
    throw;
  }
  // This pointer is the file's current record and changes with the next read.
  m_pRecord = m_file.GetCurrentRecord();
}

int32_t TCohortDataSource::BlankLineAt(int32_t lRecNum) { return CohortBlankLineAt(&m_file, lRecNum); }

int32_t TCohortDataSource::LineOfRecord(int32_t lRecNum) { return CohortLineOfRecord(&m_file, lRecNum); }

int32_t TCohortRecords::LineOfRecord(int32_t lRecNum) {
  // The index counts from m_lFirst: with m_lFirst 5, record 7 is m_lines[2]. m_lines may hold one
  // more entry than m_records, for the record where reading stopped.
  const int64_t llIndex = static_cast<int64_t>(lRecNum) - m_lFirst;
  if (llIndex < 0 || llIndex >= static_cast<int64_t>(m_lines.size())) return 0;
  return m_lines[static_cast<size_t>(llIndex)];
}

int32_t TCohortRecords::BlankLineAt(int32_t lRecNum) {
  // Only the record right after the last one read can have a blank line: with m_lFirst 5 and 3
  // records, only record 8 gets an answer.
  return static_cast<int64_t>(lRecNum) == m_lFirst + static_cast<int64_t>(m_records.size()) ? m_lBlankLineAfter : 0;
}

void TCohortDataSource::GotoRecord(int32_t lRecNum) try { ReadRecord(lRecNum); }
XQ_CATCH("GotoRecord(long lRecNum)", "TCohortDataSource")

std::unique_ptr<TCohortRecords> TCohortDataSource::Snapshot(int32_t lFirst, int32_t lCount) try {
  // The snapshot shares the file name and the field table, which never change, so it can be read
  // on another thread.
  auto pRecords = std::make_unique<TCohortRecords>(m_pFileName, m_pFields, lFirst);
  pRecords->m_records.reserve(static_cast<size_t>(std::max(lCount, 0)));
  pRecords->m_lines.reserve(static_cast<size_t>(std::max(lCount, 0)) + 1);
  for (int32_t i = 0; i < lCount; ++i) {
    // The line of each record, that of the one reading stops at included.
    pRecords->m_lines.push_back(CohortLineOfRecord(&m_file, lFirst + i));
    try {
      // ReadRecord adds the record's place to a failure before it is caught here, so the kept
      // exception already names the record.
      ReadRecord(lFirst + i);
      if (m_pRecord == nullptr) break;  // told where the engine reads it
      // Each record is cloned because the file's current record is replaced by the next read.
      pRecords->m_records.emplace_back(m_pRecord->Clone());
    } catch (XqException&) {
      pRecords->m_unreadable = std::current_exception();
      break;
    }
  }
  // The blank line is looked up only when every record was read; a negative lCount reads nothing
  // and records no blank line.
  if (static_cast<int32_t>(pRecords->m_records.size()) == lCount)
    pRecords->m_lBlankLineAfter = CohortBlankLineAt(&m_file, lFirst + lCount);
  return pRecords;
}
XQ_CATCH("Snapshot", "TCohortDataSource")

// ---- TCohortRecords --------------------------------------------------------------------

void TCohortRecords::GotoRecord(int32_t lRecNum) try {
  // As in ReadRecord, the number is set and the record dropped first, so a failure names this
  // record.
  m_lRecord = lRecNum;
  m_pRecord = nullptr;
  const int64_t llIndex = static_cast<int64_t>(lRecNum) - m_lFirst;
  if (lRecNum < 1) XqGenerateException("Invalid record number %d", "TCohortDataSource", lRecNum);
  if (llIndex >= 0 && llIndex < static_cast<int64_t>(m_records.size())) {
    m_pRecord = m_records[static_cast<size_t>(llIndex)].get();
    return;
  }
  // The record the reading stopped at fails as it failed then; it is
  // reported once, as only one engine run reads these records.
  if (llIndex == static_cast<int64_t>(m_records.size()) && m_unreadable) {
    std::exception_ptr unreadable = std::exchange(m_unreadable, nullptr);
    std::rethrow_exception(unreadable);
  }
  // Any other number lies outside the snapshot; with m_lFirst 5 and 3 records, the message gives
  // "5 to 7".
  XqGenerateException("Record %d is not among the records read for the cohort (%d to %d).", "TCohortDataSource",
                      lRecNum, m_lFirst, static_cast<int>(m_lFirst + static_cast<int32_t>(m_records.size()) - 1));
}
XQ_CATCH("GotoRecord(long lRecNum)", "TCohortDataSource")

// ---- TCohortIndex ------------------------------------------------------------------

unsigned TCohortIndex::MaskOf(const TCodes& codes) {
  // Bit 0 is always set because the first variable is always compared. A later variable counts
  // only when its code is above 0, so codes {3, 0, 2, 0} give 1 | 4 = 5.
  unsigned uMask = 1;
  for (size_t k = 1; k < codes.size(); ++k) {
    if (codes[k] > 0) uMask |= 1u << k;
  }
  return uMask;
}

uint64_t TCohortIndex::KeyOf(const TCodes& values, unsigned uMask) {
  // Each variable takes 16 bits, the first variable highest, and unmasked ones are 0: codes {3, 0,
  // 2, 0} with mask 5 give 0x0003000000020000. A negative value keeps its 16-bit pattern, so -1
  // becomes 0xFFFF.
  uint64_t ullKey = 0;
  for (size_t k = 0; k < values.size(); ++k) {
    const uint16_t uwValue = (uMask & (1u << k)) != 0 ? static_cast<uint16_t>(values[k]) : 0;
    ullKey = (ullKey << 16) | uwValue;
  }
  return ullKey;
}

std::string TCohortIndex::UnreadableCode(const TUnreadable& record) const {
  const XqFileRecord* pRecord = m_pFile->GetCurrentRecord();
  std::string sText = pRecord != nullptr ? CohortTextAsWritten(*pRecord, record.uwField) : std::string();
  // Longer values are cut to 47 characters plus "...", 50 characters in all.
  if (sText.size() > 47) sText.resize(47), sText += "...";
  int32_t lLine = CohortLineOfRecord(m_pFile, record.lRecord);
  // The line is worked out the same way as in AddContext.
  if (lLine > 0 && pRecord != nullptr) lLine += CohortBreaksBeforeField(*pRecord, record.uwField);
  const std::string sWhere =
      lLine > 0 ? "on line " + std::to_string(lLine) : "of record " + std::to_string(record.lRecord);
  return "The field \"" + m_sNames[record.iVariable] + "\" " + sWhere + " of \"" + BaseName(m_pFile->GetFileName()) +
         "\" holds \"" + sText + "\", which is not a whole number from -32768 to 32767";
}

std::string TCohortIndex::CutBy(int32_t lFirst, int32_t lCount) const {
  std::string sText;
  const auto find = [this](int64_t llRecord) {
    // m_unreadable is in increasing record order, because the constructor adds records in file
    // order, so a binary search finds a record.
    const auto at = std::lower_bound(m_unreadable.begin(), m_unreadable.end(), llRecord,
                                     [](const TUnreadable& u, int64_t ll) { return u.lRecord < ll; });
    return at != m_unreadable.end() && at->lRecord == llRecord ? &*at : nullptr;
  };
  for (const bool bBefore : {true, false}) {
    // These are the records just outside the run: for lFirst 10 and lCount 4, records 9 and 14.
    const int64_t llRecord = bBefore ? static_cast<int64_t>(lFirst) - 1 : static_cast<int64_t>(lFirst) + lCount;
    const TUnreadable* pAt = find(llRecord);
    if (pAt == nullptr) continue;
    try {
      // The file moves to that record because UnreadableCode reads the current record; the file's
      // current record stays changed afterwards.
      m_pFile->GotoRecord(static_cast<uint32_t>(pAt->lRecord), nullptr);
    } catch (XqException&) {
      continue;  // it was read once; a file that changed since tells nothing
    }
    sText += UnreadableCode(*pAt) + (bBefore ? ", so that record belongs to no cohort and the cohort's records begin "
                                               "after it. "
                                             : ", so that record belongs to no cohort and the cohort's records end "
                                               "before it. ");
  }
  return sText;
}

TCohortIndex::TCohortIndex(XqFile& file, const std::array<XqString, 4>& sNames, const std::vector<TCodes>& cohorts) try
    : m_pFile(&file) {
  const std::string sFileName = BaseName(file.GetFileName());
  for (size_t k = 0; k < sNames.size(); ++k) m_sNames[k] = sNames[k].GetCString();
  unsigned uNeeded = 0;
  for (const TCodes& codes : cohorts) {
    bool bPossible = true;
    // A code below 0 for variables 2 to 4 makes the cohort match nothing, so it is not indexed.
    for (size_t k = 1; k < codes.size(); ++k) bPossible = bPossible && codes[k] >= 0;
    if (!bPossible) continue;  // such a cohort matches no record
    const unsigned uMask = MaskOf(codes);
    // operator[] creates an empty map for the mask, so during the pass only the masks asked for
    // get entries.
    m_maps[uMask];
    uNeeded |= uMask;
  }
  // With no possible cohort, no field is looked up and the file is not read.
  if (uNeeded == 0) return;

  // A value of -1 marks a variable that no cohort compares; its field is neither looked up nor
  // read.
  std::array<int, 4> fields{-1, -1, -1, -1};
  for (size_t k = 0; k < fields.size(); ++k) {
    if ((uNeeded & (1u << k)) == 0) continue;
    try {
      fields[k] = file.GetFieldNumber(sNames[k].GetCString());
    } catch (XqFieldNotFoundException& e) {
      // The field-not-found message is rewritten with the session's variable number (Var1 to
      // Var4), and throw; keeps the exception's type.
      e.SetMessage("The cohort data file \"%s\" has no field \"%s\" among the field names on its line 1; the session "
                   "names it as its grouping variable Var%d.",
                   sFileName.c_str(), sNames[k].GetCString(), static_cast<int>(k) + 1);
      throw;
    }
  }

  const uint32_t ulRecords = file.GetNumRecords();
  for (uint32_t i = 1; i <= ulRecords; ++i) {
    try {
      file.GotoRecord(i, nullptr);
    } catch (XqException& e) {
      const std::string sMessage = MessageOf(e);
      e.SetMessage("%s of \"%s\": %s", PlaceOf(CohortLineOfRecord(&file, static_cast<int32_t>(i)), i).c_str(),
                   sFileName.c_str(), sMessage.c_str());
      throw;
    }
    const XqFileRecord* pRecord = file.GetCurrentRecord();
    TCodes values{0, 0, 0, 0};
    unsigned uValid = 0;
    // Only the first unreadable field of a record is noted, so each record counts once.
    bool bNoted = false;
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k] < 0) continue;
      try {
        values[k] = pRecord->GetShort(static_cast<uint16_t>(fields[k]));
        uValid |= 1u << k;
      } catch (XqException&) {
        // A code that is no 16-bit whole number is no cohort's: the record
        // belongs to none, and the user is told which it is.
        if (!bNoted) {
          bNoted = true;
          ++m_lUnreadable;
          m_unreadable.push_back({static_cast<int32_t>(i), static_cast<uint16_t>(fields[k]), static_cast<uint8_t>(k)});
          // Notes stop at kMaxNotes, but m_lUnreadable and m_unreadable still grow with every such
          // record.
          if (m_notes.size() < kMaxNotes)
            m_notes.push_back(UnreadableCode(m_unreadable.back()) + "; the record belongs to no cohort.");
        }
      }
    }
    for (auto& [uMask, map] : m_maps) {
      // A mask whose variables were not all read gets no entry for this record, so the record
      // belongs to none of those cohorts.
      if ((uValid & uMask) != uMask) continue;
      TEntry& entry = map[KeyOf(values, uMask)];
      // For example, a cohort matching records 4, 5, 6 and 9 gets a run from record 4 with count
      // 3. Record 9 does not follow on, so the entry closes and stays closed.
      if (entry.run.lFirst < 0) {
        entry.run.lFirst = static_cast<int32_t>(i);
        entry.run.lCount = 1;
      } else if (!entry.bClosed && static_cast<int64_t>(entry.run.lFirst) + entry.run.lCount == i) {
        ++entry.run.lCount;
      } else {
        entry.bClosed = true;  // the first run has ended before this record
      }
    }
  }
}
XQ_CATCH("TCohortIndex", "TCohortIndex")

TCohortIndex::TRun TCohortIndex::Find(const TCodes& codes) const {
  for (size_t k = 1; k < codes.size(); ++k) {
    // The same rules as the constructor apply: a negative code for variables 2 to 4, a mask never
    // indexed, or an unseen key gives the empty run (lFirst -1, count 0).
    if (codes[k] < 0) return {};
  }
  const unsigned uMask = MaskOf(codes);
  const auto map = m_maps.find(uMask);
  if (map == m_maps.end()) return {};
  const auto entry = map->second.find(KeyOf(codes, uMask));
  return entry == map->second.end() ? TRun{} : entry->second.run;
}
