#include "dataSource.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "csvfile.h"
#include "xqfile.h"
#include "xqfilerecord.h"

namespace {

std::string BaseName(const char* sPath) {
  return std::filesystem::path(sPath != nullptr ? sPath : "").filename().string();
}

std::string MessageOf(const XqException& e) { return e.GetErrorMessage() != nullptr ? e.GetErrorMessage() : ""; }

}  // namespace

std::unique_ptr<XqFile> OpenCohortDataFile(const char* sPath) try {
  // An empty file has no field names to look the grouping variables up by:
  // say so, rather than that the first variable is missing.
  std::error_code ec;
  const std::uintmax_t ullSize = std::filesystem::file_size(sPath != nullptr ? sPath : "", ec);
  if (!ec && ullSize == 0)
    XqGenerateException("The cohort data file \"%s\" is empty: it should begin with a line naming its fields (the "
                        "grouping variables, Model, the incidence and survival parameters) followed by one line per "
                        "parameter set.",
                        "OpenCohortDataFile", BaseName(sPath).c_str());
  auto pFile = std::make_unique<CSVFile>(',', '"', nullptr, nullptr);
  try {
    pFile->GuessOpen(sPath, 1, true);
  } catch (XqException& e) {
    const std::string sMessage = MessageOf(e);
    e.SetMessage("The cohort data file \"%s\" cannot be read: %s", BaseName(sPath).c_str(), sMessage.c_str());
    throw;
  }
  if (pFile->GetNumFields() == 0)
    XqGenerateException("The cohort data file \"%s\" holds no field names: its first line should name its fields "
                        "(the grouping variables, Model, the incidence and survival parameters).",
                        "OpenCohortDataFile", BaseName(sPath).c_str());
  return pFile;
}
XQ_CATCH("OpenCohortDataFile(const char *)", "dataSource")

// ---- TCohortDataSource ---------------------------------------------------------------

TCohortDataSource::TCohortDataSource(XqFile& file) : m_file(file), m_sFileName(BaseName(file.GetFileName())) {}

void TCohortDataSource::AddContext(XqException& e, uint16_t uwField) const {
  const XqField* pField = uwField < m_file.GetNumFields() ? m_file.FieldGetInfo(uwField) : nullptr;
  const std::string sMessage = MessageOf(e);
  e.SetMessage("Record %d of \"%s\", field \"%s\": %s", static_cast<int>(m_lRecord), m_sFileName.c_str(),
               pField != nullptr ? pField->GetName() : "?", sMessage.c_str());
}

void TCohortDataSource::GotoRecord(int32_t lRecNum) try {
  if (lRecNum < 1) XqGenerateException("Invalid record number %d", "TCohortDataSource", lRecNum);
  m_lRecord = lRecNum;
  try {
    m_file.GotoRecord(static_cast<uint32_t>(lRecNum), nullptr);
  } catch (XqException& e) {
    const std::string sMessage = MessageOf(e);
    e.SetMessage("Record %d of \"%s\": %s", static_cast<int>(lRecNum), m_sFileName.c_str(), sMessage.c_str());
    throw;
  }
}
XQ_CATCH("GotoRecord(long lRecNum)", "TCohortDataSource")

uint16_t TCohortDataSource::GetFieldNumber(const char* sName) try {
  std::string sKey(sName != nullptr ? sName : "");
  const auto known = m_fields.find(sKey);
  if (known != m_fields.end()) {
    if (known->second.pMissing) throw XqFieldNotFoundException(*known->second.pMissing);
    return known->second.uwNumber;
  }
  try {
    const uint16_t uwNumber = m_file.GetFieldNumber(sName);
    m_fields.emplace(std::move(sKey), TField{uwNumber, nullptr});
    return uwNumber;
  } catch (XqFieldNotFoundException& e) {
    // The engine asks for optional fields too: the failure keeps its kind.
    e.SetMessage("The cohort data file \"%s\" has no field \"%s\".", m_sFileName.c_str(), sName != nullptr ? sName : "");
    m_fields.emplace(std::move(sKey), TField{0, std::make_shared<XqFieldNotFoundException>(e)});
    throw;
  }
}
XQ_CATCH("GetFieldNumber(const char *sName)", "TCohortDataSource")

void TCohortDataSource::GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) try {
  try {
    m_file.GetCurrentRecord()->GetAlpha(uwField, sBuffer, uwSize, bDeblank);
  } catch (XqException& e) {
    AddContext(e, uwField);
    throw;
  }
}
XQ_CATCH("GetAlpha(unsigned short uwField, char *sBuffer, unsigned short uwSize, bool bDeblank)", "TCohortDataSource")

double TCohortDataSource::GetNumber(uint16_t uwField) try {
  try {
    return m_file.GetCurrentRecord()->GetNumber(uwField);
  } catch (XqException& e) {
    AddContext(e, uwField);
    throw;
  }
}
XQ_CATCH("GetNumber(unsigned short uwField)", "TCohortDataSource")

int16_t TCohortDataSource::GetShort(uint16_t uwField) try {
  try {
    return m_file.GetCurrentRecord()->GetShort(uwField);
  } catch (XqException& e) {
    AddContext(e, uwField);
    throw;
  }
}
XQ_CATCH("GetShort(unsigned short uwField)", "TCohortDataSource")

// ---- TCohortIndex ------------------------------------------------------------------

unsigned TCohortIndex::MaskOf(const TCodes& codes) {
  unsigned uMask = 1;
  for (size_t k = 1; k < codes.size(); ++k) {
    if (codes[k] > 0) uMask |= 1u << k;
  }
  return uMask;
}

uint64_t TCohortIndex::KeyOf(const TCodes& values, unsigned uMask) {
  uint64_t ullKey = 0;
  for (size_t k = 0; k < values.size(); ++k) {
    const uint16_t uwValue = (uMask & (1u << k)) != 0 ? static_cast<uint16_t>(values[k]) : 0;
    ullKey = (ullKey << 16) | uwValue;
  }
  return ullKey;
}

TCohortIndex::TCohortIndex(XqFile& file, const std::array<XqString, 4>& sNames, const std::vector<TCodes>& cohorts) try {
  const std::string sFileName = BaseName(file.GetFileName());
  unsigned uNeeded = 0;
  for (const TCodes& codes : cohorts) {
    bool bPossible = true;
    for (size_t k = 1; k < codes.size(); ++k) bPossible = bPossible && codes[k] >= 0;
    if (!bPossible) continue;  // such a cohort matches no record
    const unsigned uMask = MaskOf(codes);
    m_maps[uMask];
    uNeeded |= uMask;
  }
  if (uNeeded == 0) return;

  std::array<int, 4> fields{-1, -1, -1, -1};
  for (size_t k = 0; k < fields.size(); ++k) {
    if ((uNeeded & (1u << k)) == 0) continue;
    try {
      fields[k] = file.GetFieldNumber(sNames[k].GetCString());
    } catch (XqFieldNotFoundException& e) {
      e.SetMessage("The cohort data file \"%s\" has no field \"%s\", the grouping variable Var%d of the session.",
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
      e.SetMessage("Record %u of \"%s\": %s", static_cast<unsigned>(i), sFileName.c_str(), sMessage.c_str());
      throw;
    }
    const XqFileRecord* pRecord = file.GetCurrentRecord();
    TCodes values{0, 0, 0, 0};
    unsigned uValid = 0;
    bool bNoted = false;
    for (size_t k = 0; k < fields.size(); ++k) {
      if (fields[k] < 0) continue;
      try {
        values[k] = pRecord->GetShort(static_cast<uint16_t>(fields[k]));
        uValid |= 1u << k;
      } catch (XqException& e) {
        // A code that is no 16-bit whole number is no cohort's: the record
        // belongs to none, and the user is told which it is.
        if (!bNoted) {
          bNoted = true;
          ++m_lUnreadable;
          if (m_notes.size() < kMaxNotes) {
            char sNote[512];
            std::snprintf(sNote, sizeof sNote, "Record %u of \"%s\", field \"%s\": %s; the record belongs to no cohort.",
                          static_cast<unsigned>(i), sFileName.c_str(), sNames[k].GetCString(), MessageOf(e).c_str());
            m_notes.emplace_back(sNote);
          }
        }
      }
    }
    for (auto& [uMask, map] : m_maps) {
      if ((uValid & uMask) != uMask) continue;
      TEntry& entry = map[KeyOf(values, uMask)];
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
    if (codes[k] < 0) return {};
  }
  const unsigned uMask = MaskOf(codes);
  const auto map = m_maps.find(uMask);
  if (map == m_maps.end()) return {};
  const auto entry = map->second.find(KeyOf(codes, uMask));
  return entry == map->second.end() ? TRun{} : entry->second.run;
}
