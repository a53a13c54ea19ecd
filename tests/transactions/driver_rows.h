// The drivers that take part in logged transactions, as rows of a table:
// each makes a small table of registry-like records, opens it writable or
// read-only, and fills a new record that no other row number repeats (the
// clustered table keys its records).
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "cbffile.h"
#include "commit_support.h"
#include "csvfile.h"
#include "padfile.h"
#include "xqclusteredtable.h"
#include "txdfile.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqtestsupport.h"

namespace driverrows {

// One row per kind of table. Tests call make once to write the table, open it as often as they
// need with the flags shown below, and fill each new record by a row number; sName is all that
// PrintTo shows of a row.
struct Driver {
  const char* sName;
  // Writes a table of iRows records in dir; returns its data file.
  std::string (*make)(const std::filesystem::path& dir, int iRows);
  // lFlags 3 opens for writing, 1 for reading.
  std::unique_ptr<XqFile> (*open)(const std::string& sPath, int32_t lFlags);
  void (*fill)(XqFileRecord& record, int i);
};

// The csv row uses the same registry.csv table, header line included, that the commit tests build.
inline std::string MakeCsv(const std::filesystem::path& dir, int iRows) {
  return committest::MakeRegistryCsv(dir, iRows);
}
inline std::unique_ptr<XqFile> OpenCsv(const std::string& sPath, int32_t lFlags) {
  auto p = std::make_unique<CSVFile>();
  p->GuessOpen(sPath.c_str(), lFlags, true);
  return p;
}
// Site is i mod 7, the year is always 2024 and cases is i. For example, i = 9 gives "2", "2024"
// and "9".
inline void FillCsv(XqFileRecord& r, int i) {
  r.PutField(0, std::to_string(i % 7).c_str(), 0);
  r.PutField(1, "2024", 0);
  r.PutField(2, std::to_string(i).c_str(), 0);
}

// TXDFile().Create describes one alpha field of 18 characters, and the data file is then written
// directly. Each line is "case i" padded with dots to the field's width and ended with CRLF. For
// example, "case 3" gets 12 dots.
inline std::string MakeTxd(const std::filesystem::path& dir, int iRows) {
  const std::string sBase = (dir / "registry").string();
  vecXqFieldVector fields;
  auto* p = new XqField();
  p->SetName("text");
  p->SetType('A');
  p->SetLength(18);
  fields.push_back(p);
  TXDFile().Create(sBase.c_str(), fields, 0, false);
  std::string s;
  for (int i = 0; i < iRows; ++i) {
    std::string line = "case " + std::to_string(i);
    // resize pads short lines and cuts long ones, so each line holds exactly 18 characters before
    // its CRLF.
    line.resize(18, '.');
    s += line + "\r\n";
  }
  xqtest::WriteFile(sBase + ".txd", s);
  return sBase + ".txd";
}
inline std::unique_ptr<XqFile> OpenTxd(const std::string& sPath, int32_t lFlags) {
  return std::make_unique<TXDFile>(sPath.c_str(), lFlags);
}
inline void FillTxd(XqFileRecord& r, int i) { r.PutField(0, ("new " + std::to_string(i)).c_str(), 0); }

// The inner block lets maker go before the table is opened again with flags 3 to be filled.
inline std::string MakeCbf(const std::filesystem::path& dir, int iRows) {
  const std::string sPath = (dir / "registry.cbf").string();
  {
    CBFFile maker(nullptr, 1, nullptr, nullptr, 0);
    vecXqFieldVector fields;
    for (auto [sName, cType, iLength] : {std::tuple{"id", 'I', 0}, std::tuple{"site", 'A', 8}}) {
      auto* p = new CBFField();
      p->SetName(sName);
      p->SetType(cType);
      // Only a positive length is set, so the 'I' field keeps the length its type gives it.
      if (iLength > 0) p->SetLength(static_cast<int16_t>(iLength));
      fields.push_back(p);
    }
    maker.PackFields(fields);
    maker.Create(sPath.c_str(), fields, 0, false);
  }
  CBFFile file;
  file.Open(sPath.c_str(), 3, nullptr, nullptr, nullptr);
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  // All rows are appended under one write lock that is released at the end: id is i and site is
  // "s" followed by i mod 7.
  file.Lock(XqFile::kLockWrite);
  for (int i = 0; i < iRows; ++i) {
    r->PutLong(0, i);
    r->PutAlpha(1, ("s" + std::to_string(i % 7)).c_str());
    file.DataAppend(r.get());
  }
  file.Unlock(XqFile::kLockWrite);
  return sPath;
}
inline std::unique_ptr<XqFile> OpenCbf(const std::string& sPath, int32_t lFlags) {
  auto p = std::make_unique<CBFFile>();
  p->Open(sPath.c_str(), lFlags, nullptr, nullptr, nullptr);
  return p;
}
inline void FillCbf(XqFileRecord& r, int i) {
  // New ids start at 100000, above the ids 0 to iRows-1 that MakeCbf wrote whenever iRows is at
  // most 100000.
  r.PutLong(0, 100000 + i);
  r.PutAlpha(1, ("n" + std::to_string(i % 100)).c_str());
}

inline std::string MakeClustered(const std::filesystem::path& dir, int iRows) {
  const std::string sPath = (dir / "registry.xqf").string();
  xqtest::CreateKeyTextClustered(sPath, 60);
  PADFileClustered file(sPath.c_str(), 3);
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  file.Lock(XqFile::kLockWrite);
  for (int32_t k = 0; k < iRows; ++k) {
    // Keys step by ten: 0, 10, 20 and so on.
    r->PutLong(0, 10 * k);
    r->PutAlpha(1, ("case " + std::to_string(k)).c_str());
    file.DataAdd(r.get());
  }
  file.Unlock(XqFile::kLockWrite);
  return sPath;
}
inline std::unique_ptr<XqFile> OpenClustered(const std::string& sPath, int32_t lFlags) {
  return std::make_unique<PADFileClustered>(sPath.c_str(), lFlags);
}
inline void FillClustered(XqFileRecord& r, int i) {
  // These keys end in 1, so none is a multiple of ten like a made key. For example, i = 2 gives
  // 1000021.
  r.PutLong(0, 1000001 + 10 * i);
  r.PutAlpha(1, ("new " + std::to_string(i)).c_str());
}

inline const Driver kCsv{"csv", &MakeCsv, &OpenCsv, &FillCsv};
inline const Driver kTxd{"txd", &MakeTxd, &OpenTxd, &FillTxd};
inline const Driver kCbf{"cbf", &MakeCbf, &OpenCbf, &FillCbf};
inline const Driver kClustered{"clustered", &MakeClustered, &OpenClustered, &FillClustered};

// gtest prints a Driver parameter by its name through this overload.
inline void PrintTo(const Driver& d, std::ostream* os) { *os << d.sName; }

}  // namespace driverrows
