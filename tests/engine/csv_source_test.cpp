// The engine reading a cohort from a real comma-separated data file agrees
// with the same cohort read from memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "csvfile.h"
#include "memory_source.h"
#include "pLookCSV.h"
#include "xqinit.h"

namespace fs = std::filesystem;

TEST(CSVParameterSource, CohortFromFileMatchesMemory) {
  XqInitialize();
  const fs::path dir = fs::temp_directory_path() / "velmora_csv_source_test";
  fs::create_directories(dir);
  const fs::path file = dir / "cohorts.txt";

  TCohortRecord first = DefaultCohortRecord();
  std::vector<TCohortRecord> records = {first};
  {
    std::ofstream out(file, std::ios::binary);
    bool bFirst = true;
    for (const auto& [name, value] : first) {
      out << (bFirst ? "" : ",") << name;
      bFirst = false;
    }
    out << "\r\n";
    bFirst = true;
    for (const auto& [name, value] : first) {
      out << (bFirst ? "" : ",") << value;
      bFirst = false;
    }
    out << "\r\n";
  }

  const XqString sSite("Site"), sSex("Sex"), sNone("");
  TMemoryParameterSource memory(records);
  TPLook fromMemory(&memory, 1, 2000, 2010, 0, true, false, false, 65.0, 1, sSite, sSex, sNone, sNone, nullptr,
                    nullptr, nullptr, nullptr, false, 0, 0, false);

  CSVFile csv(',', '"', nullptr, nullptr);
  csv.GuessOpen(file.c_str(), 1, true);
  TPLook fromFile = MakeCohort(&csv, 1, 2000, 2010, 0, true, false, false, 65.0, 1, sSite, sSex, sNone, sNone,
                               nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
  // A run of records longer than the file is a failure, never a read past it.
  EXPECT_THROW(MakeCohort(&csv, 1, 2000, 2010, 0, true, false, false, 65.0, 2, sSite, sSex, sNone, sNone, nullptr,
                          nullptr, nullptr, nullptr, false, 0, 0, false),
               XqException);
  csv.Close();

  EXPECT_EQ(fromFile.GetCalcError(), fromMemory.GetCalcError());
  for (int r = 0; r < 18; ++r) {
    EXPECT_DOUBLE_EQ(fromFile.GetCompleteIndex(r), fromMemory.GetCompleteIndex(r)) << r;
    EXPECT_DOUBLE_EQ(fromFile.GetIndexStdErr(r), fromMemory.GetIndexStdErr(r)) << r;
  }
  EXPECT_STREQ(fromFile.GetReport(), fromMemory.GetReport());

  // A field the engine needs but the file lacks is a clear failure.
  {
    std::ofstream out(file, std::ios::binary);
    out << "Model,Inc1\r\nE,2\r\n";
  }
  CSVFile broken(',', '"', nullptr, nullptr);
  broken.GuessOpen(file.c_str(), 1, true);
  EXPECT_THROW(MakeCohort(&broken, 1, 2000, 2010, 0, true, false, false, 65.0, 1, sSite, sSex, sNone, sNone, nullptr,
                          nullptr, nullptr, nullptr, false, 0, 0, false),
               XqException);
  broken.Close();
  fs::remove_all(dir);
  XqShutdown();
}

// A blank line inside a cohort's records ends its run there; the records
// before it then leave ages uncovered, and the message says that the blank
// line cut them, naming the line, rather than only that an age is missing.
TEST(CSVParameterSource, BlankLineThatCutsTheRecordsIsNamed) {
  XqInitialize();
  const fs::path dir = fs::temp_directory_path() / "velmora_csv_blank_line_test";
  fs::create_directories(dir);
  const fs::path file = dir / "cohorts.txt";
  TCohortRecord young = DefaultCohortRecord(), old = DefaultCohortRecord();
  young["EndAge"] = "64";
  old["StartAge"] = "65";
  auto line = [](const TCohortRecord& r, bool bNames) {
    std::string s;
    for (const auto& [name, value] : r) s += (s.empty() ? "" : ",") + (bNames ? name : value);
    return s + "\r\n";
  };
  const XqString sSite("Site"), sSex("Sex"), sNone("");
  for (bool bBlank : {true, false}) {
    SCOPED_TRACE(bBlank ? "blank line" : "no blank line");
    {
      std::ofstream out(file, std::ios::binary);
      out << line(young, true) << line(young, false) << (bBlank ? "\r\n" : "") << line(old, false);
    }
    CSVFile csv(',', '"', nullptr, nullptr);
    csv.GuessOpen(file.c_str(), 1, true);
    try {
      MakeCohort(&csv, 1, 2000, 2010, 0, true, false, false, 65.0, 1, sSite, sSex, sNone, sNone, nullptr, nullptr,
                 nullptr, nullptr, false, 0, 0, false);
      ADD_FAILURE() << "no exception";
    } catch (XqException& e) {
      const std::string sCut = "A blank line (line 3) cuts the cohort's records after line 2, so they end there. ";
      const std::string sMessage = e.GetErrorMessage();
      EXPECT_EQ(sMessage.rfind(sCut, 0) == 0, bBlank) << sMessage;
      EXPECT_NE(sMessage.find("No parameter set covers the age \"65\""), std::string::npos) << sMessage;
    }
    csv.Close();
  }
  fs::remove_all(dir);
  XqShutdown();
}

// Read from a file, the loader's refusals name what a user finds in an
// editor: records out of order by the lines that hold them, and a value with
// blanks around it as the file holds it, blanks included.
TEST(CSVParameterSource, RefusalsNameTheFileAsItIs) {
  XqInitialize();
  const fs::path dir = fs::temp_directory_path() / "velmora_csv_refusal_test";
  fs::create_directories(dir);
  const fs::path file = dir / "cohorts.txt";
  auto line = [](const TCohortRecord& r, bool bNames) {
    std::string s;
    bool bFirst = true;
    for (const auto& [name, value] : r) {
      s += (bFirst ? "" : ",") + (bNames ? name : value);
      bFirst = false;
    }
    return s + "\r\n";
  };
  // Two age bands of two periods, the second band's periods reversed; a
  // cohort of another site on the first data line, so that records and
  // lines are numbered apart.
  const char* const periods[2][2] = {{"1890", "1979"}, {"1980", "2004"}};
  std::vector<TCohortRecord> records;
  for (int b = 0; b < 2; ++b) {
    for (int q = 0; q < 2; ++q) {
      TCohortRecord r = DefaultCohortRecord();
      r["StartAge"] = b == 0 ? "0" : "45";
      r["EndAge"] = b == 0 ? "44" : "87";
      const int p = b == 0 ? q : 1 - q;
      r["StartYear"] = periods[p][0];
      r["EndYear"] = periods[p][1];
      records.push_back(r);
    }
  }
  TCohortRecord other = DefaultCohortRecord();
  other["Site"] = "9";
  const XqString sSite("Site"), sSex("Sex"), sNone("");
  const auto refusal = [&](const std::vector<TCohortRecord>& cohort) {
    {
      std::ofstream out(file, std::ios::binary);
      out << line(other, true) << line(other, false);
      for (const TCohortRecord& r : cohort) out << line(r, false);
    }
    CSVFile csv(',', '"', nullptr, nullptr);
    csv.GuessOpen(file.c_str(), 1, true);
    std::string sMessage;
    try {
      MakeCohort(&csv, 2, 2000, 2010, 0, true, false, false, 65.0, static_cast<int16_t>(cohort.size()), sSite, sSex,
                 sNone, sNone, nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
    } catch (XqException& e) {
      sMessage = e.GetErrorMessage();
    }
    csv.Close();
    return sMessage;
  };

  EXPECT_EQ(refusal(records),
            "The cohort's records are out of order: the age \"45\" (the age band that starts at line 5) and the year "
            "of diagnosis \"1923\" (the period of line 3) lead to line 5, which covers the ages 45-87 and the years "
            "1980-2010. The records must run by age band (\"StartAge\", \"EndAge\"), and each age band must list the "
            "same periods (\"StartYear\", \"EndYear\") in the same order.");

  // A spreadsheet's padding: the file's reader drops the blank before a
  // value and takes a number followed by a blank for no number; the message
  // shows the value as the file holds it, blanks and all.
  std::vector<TCohortRecord> padded = {DefaultCohortRecord()};
  padded[0]["Scale"] = " 0.3 ";
  EXPECT_EQ(refusal(padded),
            "The field \"Scale\" on line 3 holds \" 0.3 \", which is not a number. Remove the blanks around the "
            "value.");
  fs::remove_all(dir);
  XqShutdown();
}

// Every refusal of the loader reading a file names the line an editor shows:
// lines are counted through quoted line breaks in earlier records, in files
// with LF and with CR LF line ends alike; a missing field names the line of
// field names, records past the end the last line, and a value is quoted as
// the file holds it.
TEST(CSVParameterSource, RefusalsNameTheFilesRealLines) {
  XqInitialize();
  const fs::path dir = fs::temp_directory_path() / "velmora_csv_lines_test";
  fs::create_directories(dir);
  const fs::path file = dir / "cohorts.txt";
  // Records of the first record's fields, one per line; a "Note" of each
  // record, quoted, may hold line breaks.
  const auto text = [](const std::vector<TCohortRecord>& records, const char* sEnd) {
    std::string s;
    for (const auto& [name, value] : records.front()) s += (s.empty() ? "" : ",") + name;
    s += "\n";
    for (const TCohortRecord& r : records) {
      std::string sLine;
      for (const auto& [name, value] : records.front()) sLine += (sLine.empty() ? "" : ",") + r.at(name);
      s += sLine + "\n";
    }
    std::string sOut;
    for (char c : s) c == '\n' ? sOut += sEnd : sOut += c;
    return sOut;
  };
  // Another site's record of three lines, then the cohort's records: the
  // cohort begins on line 5.
  const auto file3 = [](const std::function<void(TCohortRecord&)>& edit, int iRecords = 1) {
    TCohortRecord other = DefaultCohortRecord(), cohort = DefaultCohortRecord();
    other["Site"] = "9";
    other["Note"] = "\"measured\nover \"\"two\"\"\nyears\"";
    cohort["Note"] = "\"\"";
    edit(cohort);
    std::vector<TCohortRecord> records = {other};
    for (int i = 0; i < iRecords; ++i) records.push_back(cohort);
    return records;
  };
  const auto set = [](const char* sField, const char* sValue) {
    return [=](TCohortRecord& r) { r[sField] = sValue; };
  };
  struct Case {
    const char* sName;
    std::vector<TCohortRecord> records;
    int16_t iRecords;  // the cohort's, from record 2
    const char* sMessage;
  } const cases[] = {
      {"text in a number", file3(set("Scale", "abc")), 1,
       "The field \"Scale\" on line 5 holds \"abc\", which is not a number."},
      {"a padded number", file3(set("Scale", " 0.3 ")), 1,
       "The field \"Scale\" on line 5 holds \" 0.3 \", which is not a number. Remove the blanks around the value."},
      {"a padded number in a line without quotes", file3([](TCohortRecord& r) { r["Scale"] = "  7 "; r["Note"] = ""; }),
       1, "The field \"Scale\" on line 5 holds \"  7 \", which is not a number. Remove the blanks around the value."},
      {"an empty required number", file3(set("Shape", "")), 1,
       "The required field \"Shape\" is missing on line 5: its value is empty or the record ends before it."},
      {"an unknown model", file3(set("Model", "Weibull")), 1,
       "Invalid value for model - \"W\". The field \"Model\" on line 5 holds \"Weibull\"; it must begin with \"E\" "
       "(Exponential) or \"P\" (Polynomial)."},
      {"an empty model", file3(set("Model", "")), 1,
       "Invalid value for model - \"\". The field \"Model\" on line 5 is empty; it must begin with \"E\" "
       "(Exponential) or \"P\" (Polynomial)."},
      {"a missing field", [&] {
         std::vector<TCohortRecord> records = file3([](TCohortRecord&) {});
         for (TCohortRecord& r : records) r.erase("Scale");
         return records;
       }(),
       1,
       "The cohort data file \"cohorts.txt\" has no field \"Scale\" among the field names on its line 1."},
      {"a second record after a quoted line break", file3([](TCohortRecord& r) { r["Note"] = "\"a\nb\""; }, 2), 3,
       "The cohort's records run past the end of the cohort data file \"cohorts.txt\": its last record ends on line "
       "8."},
      {"a bad value in the cohort's second record", [&] {
         std::vector<TCohortRecord> records = file3([](TCohortRecord& r) { r["Note"] = "\"a\nb\""; }, 2);
         records[2]["Scale"] = "\"0,3\"";
         return records;
       }(),
       // The record begins on line 7; its Scale lies after its Note's break.
       2, "The field \"Scale\" on line 8 holds \"0,3\", which is not a number."},
      // A field after a quoted line break of its own record ("Note" comes
      // before "Scale" and "Shape", after "Model") is named on its own line.
      {"text in a number after a quoted line break", file3([](TCohortRecord& r) {
         r["Note"] = "\"a\nb\"";
         r["Scale"] = "abc";
       }),
       1, "The field \"Scale\" on line 6 holds \"abc\", which is not a number."},
      {"an empty required number after a quoted line break", file3([](TCohortRecord& r) {
         r["Note"] = "\"a\nb\"";
         r["Shape"] = "";
       }),
       1, "The required field \"Shape\" is missing on line 6: its value is empty or the record ends before it."},
      {"an unknown model before a quoted line break", file3([](TCohortRecord& r) {
         r["Note"] = "\"a\nb\"";
         r["Model"] = "Weibull";
       }),
       1,
       "Invalid value for model - \"W\". The field \"Model\" on line 5 holds \"Weibull\"; it must begin with \"E\" "
       "(Exponential) or \"P\" (Polynomial)."},
      // Blanks inside quotes before a value that is no number.
      {"quoted blanks before text in a number", file3(set("Scale", "\"  0.5e\"")), 1,
       "The field \"Scale\" on line 5 holds \"  0.5e\", which is not a number. Remove the blanks around the value."},
      {"records past the end", file3([](TCohortRecord&) {}), 2,
       "The cohort's records run past the end of the cohort data file \"cohorts.txt\": its last record ends on line "
       "5."},
  };
  const XqString sSite("Site"), sSex("Sex"), sNone("");
  for (const char* sEnd : {"\n", "\r\n"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.sName) + (sEnd[0] == '\r' ? ", CR LF" : ", LF"));
      {
        std::ofstream out(file, std::ios::binary);
        out << text(c.records, sEnd);
      }
      CSVFile csv(',', '"', nullptr, nullptr);
      csv.GuessOpen(file.c_str(), 1, true);
      std::string sMessage;
      try {
        MakeCohort(&csv, 2, 2000, 2010, 0, true, false, false, 65.0, c.iRecords, sSite, sSex, sNone, sNone, nullptr,
                   nullptr, nullptr, nullptr, false, 0, 0, false);
      } catch (XqException& e) {
        sMessage = e.GetErrorMessage();
      }
      csv.Close();
      EXPECT_EQ(sMessage, c.sMessage);
    }
  }
  fs::remove_all(dir);
  XqShutdown();
}
