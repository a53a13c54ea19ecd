// The cohort data file as the main window uses it: the comma-separated file
// with its fields guessed from its first lines; the engine's view of it,
// whose failures name the file, the field and the record; and the index of
// the cohorts' runs of records, built in one pass over the file.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pLook.h"
#include "xqexcept.h"
#include "xqfilerecord.h"
#include "xqstring.h"

class XqFile;
class XqIniFile;

// A new ini file object over sPath, all sections read, created empty when
// missing, opened to read with others reading and writing (0x301). A file
// that cannot be read names itself and its role ("session file",
// "dictionary") in the failure.
std::unique_ptr<XqIniFile> OpenIniFile(const char* sPath, const char* sRole);

// A new comma-separated file object over sPath ("," between fields, values
// grouped by double quotes), opened for reading with the field names taken
// from its first line. A failure names the file.
std::unique_ptr<XqFile> OpenCohortDataFile(const char* sPath);

// The field numbers of an open cohort data file by name, read once from its
// fields. Names match without regard to ASCII case, the first field of a name
// counting, as the file itself looks them up. It never changes once made, so
// that sources on several threads share it.
class TCohortFields {
 public:
  explicit TCohortFields(const XqFile& file);
  // The number of the field of that name, or -1 when the file has none.
  int Find(const char* sName) const;
  // The name of a field, or "?" for a number the file does not have.
  const char* Name(uint16_t uwField) const;

 private:
  std::vector<std::string> m_names;
  std::unordered_map<std::string, uint16_t> m_numbers;  // by lower-case name
};

class TCohortRecords;

// The engine's view of a cohort data file. Every failure says which file,
// which field and which line: a missing field, or a value the field cannot
// be read as ("Line 13 of "data.txt", field "Scale": "abc" is not a valid
// DOUBLE"). Optional fields are looked up without an exception.
class TCohortRecordSource : public TParameterSource {
 public:
  uint16_t GetFieldNumber(const char* sName) override;
  int FindFieldNumber(const char* sName) override;
  void GetAlpha(uint16_t uwField, char* sBuffer, uint16_t uwSize, bool bDeblank) override;
  double GetNumber(uint16_t uwField) override;
  int16_t GetShort(uint16_t uwField) override;
  std::string GetTextAsWritten(uint16_t uwField) override;
  int32_t BreaksBeforeField(uint16_t uwField) override;

 protected:
  TCohortRecordSource(std::shared_ptr<const std::string> pFileName, std::shared_ptr<const TCohortFields> pFields)
      : m_pFileName(std::move(pFileName)), m_pFields(std::move(pFields)) {}
  // The current record; a source without one refuses to read.
  const XqFileRecord& Current() const;
  // Puts the file, the field and the line (the record where the line is not
  // known) before the driver's message.
  void AddContext(XqException& e, uint16_t uwField);

  std::shared_ptr<const std::string> m_pFileName;
  std::shared_ptr<const TCohortFields> m_pFields;
  int32_t m_lRecord = 0;
  const XqFileRecord* m_pRecord = nullptr;
};

// The view of the open file itself: records are read as the engine asks.
class TCohortDataSource : public TCohortRecordSource {
 public:
  // The file stays its caller's and must be open while the source is used.
  explicit TCohortDataSource(XqFile& file);
  void GotoRecord(int32_t lRecNum) override;
  int32_t BlankLineAt(int32_t lRecNum) override;
  int32_t LineOfRecord(int32_t lRecNum) override;
  // The lCount records from lFirst read now, into a source of their own that
  // needs the file no more (only open) and may be read on another thread. A
  // record that cannot be read ends them; its failure is kept, and reported
  // where the engine asks for that record, as this source would.
  std::unique_ptr<TCohortRecords> Snapshot(int32_t lFirst, int32_t lCount);

 private:
  // Reads the record, its failure named as the engine's reads name it.
  void ReadRecord(int32_t lRecNum);

  XqFile& m_file;
};

// A cohort's run of records read from the file beforehand (see
// TCohortDataSource::Snapshot).
class TCohortRecords : public TCohortRecordSource {
 public:
  TCohortRecords(std::shared_ptr<const std::string> pFileName, std::shared_ptr<const TCohortFields> pFields,
                 int32_t lFirst)
      : TCohortRecordSource(std::move(pFileName), std::move(pFields)), m_lFirst(lFirst) {}
  void GotoRecord(int32_t lRecNum) override;
  int32_t BlankLineAt(int32_t lRecNum) override;
  int32_t LineOfRecord(int32_t lRecNum) override;

 private:
  friend class TCohortDataSource;
  int32_t m_lFirst;
  // The line each record read begins on (and that of the record reading
  // stopped at), 0 where the file cannot tell.
  std::vector<int32_t> m_lines;
  // The blank line right after the records read, 0 when none.
  int32_t m_lBlankLineAfter = 0;
  std::vector<std::unique_ptr<XqFileRecord>> m_records;
  // The failure of the record after the last read, if reading stopped there.
  std::exception_ptr m_unreadable;
};

// The first run of consecutive records of each cohort, found in one pass
// over the file. A cohort is given by up to four codes, one per grouping
// variable: a record belongs to it when its first variable equals the first
// code and, for the others, when the code is 0 (the variable takes no part)
// or equals the record's value; a code below 0 for variables 2 to 4 matches
// no record. Only the first run counts: matching records after another
// record are not the cohort's.
class TCohortIndex {
 public:
  using TCodes = std::array<int16_t, 4>;
  struct TRun {
    int32_t lFirst = -1;  // first record, from 1; -1 when the cohort has none
    int32_t lCount = 0;   // records in the run
  };

  // Reads the grouping fields (named by sNames, empty names take no part)
  // of every record once, for the cohorts that will be looked up. A field
  // the file lacks is refused with a message naming the file and the field;
  // a record whose code cannot be read belongs to no cohort and is noted.
  TCohortIndex(XqFile& file, const std::array<XqString, 4>& sNames, const std::vector<TCodes>& cohorts);

  TRun Find(const TCodes& codes) const;
  // Records whose grouping code could not be read, one text each (at most
  // kMaxNotes), and how many there were.
  const std::vector<std::string>& Notes() const { return m_notes; }
  int32_t UnreadableRecords() const { return m_lUnreadable; }
  // Where a record whose code cannot be read lies right before or right
  // after the run of lCount records from lFirst, the words that name it (its
  // field, line and value) and say that it bounds the run; else empty. Reads
  // the file, which must still be open.
  std::string CutBy(int32_t lFirst, int32_t lCount) const;

  static constexpr size_t kMaxNotes = 20;

 private:
  // The variables a cohort compares: bit k for variable k + 1.
  static unsigned MaskOf(const TCodes& codes);
  static uint64_t KeyOf(const TCodes& values, unsigned uMask);

  struct TEntry {
    TRun run;
    bool bClosed = false;
  };
  // A record whose code cannot be read: its number, the field and the
  // variable (from 0) of the code.
  struct TUnreadable {
    int32_t lRecord;
    uint16_t uwField;
    uint8_t iVariable;
  };
  // Its field, line and value in words; the record must be the file's
  // current record.
  std::string UnreadableCode(const TUnreadable& record) const;

  XqFile* m_pFile;
  std::array<std::string, 4> m_sNames;
  std::unordered_map<unsigned, std::unordered_map<uint64_t, TEntry>> m_maps;
  // Every record whose code cannot be read, in file order.
  std::vector<TUnreadable> m_unreadable;
  std::vector<std::string> m_notes;
  int32_t m_lUnreadable = 0;
};
