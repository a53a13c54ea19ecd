// The rename record (".xqr") as the opens of a table's two names read it. A
// comma-separated table "renamed" with a blob store, whose store has a
// second name "d.xqb", as a rename from "d" killed after its data file moved
// leaves them (bit 1 of the input's first byte set: the store has no second
// name); the input after its first byte is the record beside both names,
// its checksum line made right when the first byte's bit 0 is set. A
// folder beside it holds files of the same names, none of them a copy of
// the table's. Whatever the record says, the opens of both names finish or
// refuse; the data file keeps its bytes, the store keeps a name that holds
// its bytes, and nothing in the other folder changes.
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "csvfile.h"
#include "xqcsvnotes.h"
#include "driver_fuzz.h"
#include "xqblob.h"
#include "xqini.h"

namespace {

namespace fs = std::filesystem;

std::unique_ptr<CSVFile> OpenNotes(const std::string& sPath, int32_t lFlags) {
  return xqtest::OpenIdsAndNotes(sPath, lFlags);
}

// The table's files as its making left them: data and store.
struct Table {
  std::string sData, sStore;
};

const Table& TheTable() {
  static const Table table = [] {
    fuzz::Init();
    const fs::path dir = fuzz::Folder() / "made";
    fs::create_directories(dir);
    const std::string sPath = (dir / "renamed.csv").string();
    fuzz::WriteFile(sPath, "", 0);
    {
      std::unique_ptr<CSVFile> f = OpenNotes(sPath, 3);
      std::unique_ptr<XqFileRecord> r(f->GetNewRecord());
      for (int32_t id = 1; id <= 2; ++id) {
        r->Clear();
        r->PutLong(0, id);
        const std::string s = "the note of " + std::to_string(id) + std::string(100, '.');
        r->PutBLOB(1, XqBlob(s.data(), static_cast<uint32_t>(s.size())));
        f->DataAppend(r.get());
      }
    }
    return Table{fuzz::ReadFile(sPath), fuzz::ReadFile((dir / "renamed.xqb").string())};
  }();
  return table;
}

std::map<std::string, std::string> FilesOf(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = fuzz::ReadFile(entry.path().string());
  return files;
}

// Puts the right checksum in a record's "crc" line, so that the rest of it
// is what gets read.
void MendChecksum(std::string& s) {
  const size_t at = s.rfind("\ncrc ");
  if (at == std::string::npos || s.size() < at + 13) return;
  char sCrc[16];
  std::snprintf(sCrc, sizeof sCrc, "%08x",
                static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(at + 1))));
  s.replace(at + 5, 8, sCrc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  const Table& table = TheTable();
  if (uSize == 0) return 0;
  std::string sRecord(reinterpret_cast<const char*>(pData) + 1, uSize - 1);
  if (pData[0] & 1) MendChecksum(sRecord);
  const fs::path dir = fuzz::Folder() / "work";
  const fs::path other = fuzz::Folder() / "other";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(other, ec);
  fs::create_directories(dir);
  fs::create_directories(other);
  const std::string sData = (dir / "renamed.csv").string();
  const std::string sStore = (dir / "renamed.xqb").string();
  fuzz::WriteFile(sData, table.sData.data(), table.sData.size());
  fuzz::WriteFile(sStore, table.sStore.data(), table.sStore.size());
  if ((pData[0] & 2) == 0) fs::create_hard_link(sStore, dir / "d.xqb");
  for (const char* sName : {"d.csv", "d.xqb", "d.xlg", "renamed.csv", "renamed.xqb", "renamed.xlg"}) {
    const std::string s = std::string("another table's ") + sName;
    fuzz::WriteFile((other / sName).string(), s.data(), s.size());
  }
  const auto others = FilesOf(other);
  fuzz::WriteFile((dir / "d.xqr").string(), sRecord.data(), sRecord.size());
  fuzz::WriteFile((dir / "renamed.xqr").string(), sRecord.data(), sRecord.size());

  for (const char* sName : {"renamed.csv", "d.csv"}) {
    try {
      std::unique_ptr<CSVFile> f = OpenNotes((dir / sName).string(), 1);
      fuzz::ReadAllRecords(*f, false);
    } catch (XqException&) {
    }
  }
  FUZZ_CHECK(fuzz::ReadFile(sData) == table.sData, "the data file changed");
  FUZZ_CHECK(fuzz::ReadFile(sStore) == table.sStore || fuzz::ReadFile((dir / "d.xqb").string()) == table.sStore,
             "the store lost its every name");
  FUZZ_CHECK(FilesOf(other) == others, "a file of the other folder changed");
  return 0;
}
