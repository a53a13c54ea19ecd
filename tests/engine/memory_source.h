// An in-memory cohort data file for the engine's tests and benchmarks: named
// fields and records of text cells, read with the rules and failure texts of
// the comma-separated driver's records.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pLook.h"
#include "xqexcept.h"

// One record: field name -> text. A name absent from every record is a field
// the file does not have.
using TCohortRecord = std::map<std::string, std::string>;

// Serves records through the TParameterSource calls: GotoRecord picks a row, GetFieldNumber turns
// a name into a column, and the Get readers take that column's text in the current row, which is
// the first record until GotoRecord runs.
class TMemoryParameterSource : public TParameterSource {
 public:
  // Names are gathered in order of first appearance, and a name is kept once however its letters
  // are cased, so the first spelling stands.
  explicit TMemoryParameterSource(const std::vector<TCohortRecord>& records) {
    for (const auto& record : records)
      for (const auto& [name, value] : record)
        if (FindName(name.c_str()) < 0) m_names.push_back(name);
    // Each row follows that column order; a field the record lacks reads as empty text.
    for (const auto& record : records) {
      std::vector<std::string> row;
      for (const auto& name : m_names) {
        auto it = record.find(name);
        row.push_back(it == record.end() ? std::string() : it->second);
      }
      m_rows.push_back(row);
    }
  }

  // Records count from 1: record 1 is row 0, and 0 or a number past the last record throws.
  void GotoRecord(int32_t lRecNum) override {
    if (lRecNum < 1 || lRecNum > static_cast<int32_t>(m_rows.size()))
      XqGenerateException("Record %d is out of range [1, %d]", "CSVFile", lRecNum, static_cast<int>(m_rows.size()));
    m_current = lRecNum - 1;
  }

  uint16_t GetFieldNumber(const char* sName) override {
    if (sName == nullptr) XqGenerateException("Invalid parameter (null) in GetFieldNumber", "CSVFile");
    const int i = FindName(sName);
    // The column is the name's position in first-appearance order.
    if (i < 0) XqGenerateException<XqFieldNotFoundException>("Field \"%s\" not found", "CSVFile", sName);
    return static_cast<uint16_t>(i);
  }

  void GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) override {
    std::string text = Cell(uwField);
    // Any byte at or below a space counts as blank and is cut from both ends.
    if (bDeblank) {
      while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
      while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.erase(0, 1);
    }
    // strncpy copies at most uwSize bytes, and the forced terminator then cuts a text of uwSize or
    // more characters to uwSize - 1.
    std::strncpy(sBuffer, text.c_str(), uwSize);
    sBuffer[uwSize - 1] = '\0';
  }

  double GetNumber(uint16_t uwField) override {
    const std::string& text = Cell(uwField);
    // A blank cell reads as 0 rather than failing.
    if (text.empty()) return 0.0;
    double d = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // The whole text must parse: "2" gives 2.0, while " 2", "+2" or "2x" throw, since from_chars
    // takes no leading blank or plus sign.
    if (ec != std::errc() || end != text.data() + text.size())
      XqGenerateException("\"%.*s\" is not a valid DOUBLE", "CSVRecord", static_cast<int>(text.size()), text.data());
    return d;
  }

  int16_t GetShort(uint16_t uwField) override {
    const std::string& text = Cell(uwField);
    if (text.empty()) return 0;  // blank, as the driver reads it
    long long l = 0;
    const char* p = text.data();
    const char* e = p + text.size();
    int base = 10;
    // A 0x or 0X prefix with a digit after it switches to base 16, so "0x1F" gives 31; "0x" alone
    // is read in base 10, stops after the 0 and throws.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      p += 2;
      base = 16;
    }
    auto [end, ec] = std::from_chars(p, e, l, base);
    if (text.empty() || ec != std::errc() || end != e)
      XqGenerateException("\"%.*s\" is not a valid LONG", "CSVRecord", static_cast<int>(text.size()), text.data());
    // Values outside int16_t throw: "40000" parses, then fails here.
    if (l < -32768 || l > 32767) XqGenerateException("%d does not fit in a SHORT", "CSVRecord", static_cast<int>(l));
    return static_cast<int16_t>(l);
  }

 private:
  static bool SameName(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
  int FindName(const char* sName) const {
    for (size_t i = 0; i < m_names.size(); ++i)
      if (SameName(m_names[i], sName)) return static_cast<int>(i);
    return -1;
  }
  // at() throws std::out_of_range for a column past the names instead of reading outside the row.
  const std::string& Cell(uint16_t uwField) const { return m_rows.at(m_current).at(uwField); }

  std::vector<std::string> m_names;
  std::vector<std::vector<std::string>> m_rows;
  int m_current = 0;
};

// A complete one-record cohort (Exponential model, one parameter set for
// every age and year) that tests change field by field.
inline TCohortRecord DefaultCohortRecord() {
  // The loops below write only the upper triangle, i <= j, of each covariance matrix: 0.01 on the
  // diagonal for the seven incidence coefficients, 0.001 for the six survival ones, and 0
  // elsewhere.
  TCohortRecord r = {
      {"Site", "1"},      {"Sex", "2"},          {"Model", "Exponential"}, {"Validation", "0"},
      {"RaceCoef", "0"},  {"PeriodRef", "1990"}, {"ShiftConst", "55"},     {"ScaleConst", "30"},
      {"TrendBest", "0"}, {"CTTrend", "0"},      {"PropNotCured", "0.5"},  {"Scale", "0.3"},
      {"Shape", "1.2"},   {"AgeCoef", "0.01"},   {"PeriodCoef", "-0.02"},  {"AgeRef", "60"},
      {"StartAge", "0"},  {"EndAge", "87"},      {"StartYear", "1890"},    {"EndYear", "2004"},
  };
  r["Inc1"] = "2";
  for (int k = 2; k <= 7; ++k) r["Inc" + std::to_string(k)] = "0";
  for (int i = 1; i <= 7; ++i)
    for (int j = i; j <= 7; ++j) r["IncCov" + std::to_string(i) + "_" + std::to_string(j)] = i == j ? "0.01" : "0";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) r["SurvCov" + std::to_string(i) + "_" + std::to_string(j)] = i == j ? "0.001" : "0";
  return r;
}
