// The rollback journal: a fixed-width data file (the input's first part,
// after a 16-bit length) under a fixed structure, and beside it a leftover
// journal: the rest of the input, whose last four bytes are replaced by the
// right checksum when the first byte's bit 0 is set (the fuzzer cannot find
// it). Recover either applies the journal, giving exactly the bytes the
// journal describes, or drops an unfinished one, leaving the data as it was,
// or refuses and keeps it (or sets it aside as another file's), leaving the
// data as it was. The file then opens
// (or is refused) and every record reads.
#include <zlib.h>

#include <filesystem>
#include <string>

#include "driver_fuzz.h"
#include "txd_structure.h"
#include "txdfile.h"
#include "xqfield.h"
#include "xqjournal.h"

namespace {

uint64_t Get(const std::string& s, size_t at, int iBytes) {
  uint64_t u = 0;
  for (int i = iBytes - 1; i >= 0; --i) u = u << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return u;
}

// The data the journal restores, when it is whole and well formed.
bool Expected(const std::string& sJournal, std::string sData, std::string& sOut) {
  if (sJournal.size() < 28 || sJournal.compare(0, 8, "XQJRNL01") != 0) return false;
  const size_t uBody = sJournal.size() - 4;
  if (Get(sJournal, uBody, 4) != crc32_z(0, reinterpret_cast<const Bytef*>(sJournal.data()), uBody)) return false;
  const uint64_t ullLength = Get(sJournal, 8, 8);
  const uint64_t ullName = Get(sJournal, 16, 4);
  if (24 + ullName > uBody) return false;
  size_t at = 20 + static_cast<size_t>(ullName);
  const uint64_t ullCount = Get(sJournal, at, 4);
  at += 4;
  for (uint64_t i = 0; i < ullCount; ++i) {
    if (uBody - at < 16) return false;
    const uint64_t ullOffset = Get(sJournal, at, 8), ullBytes = Get(sJournal, at + 8, 8);
    at += 16;
    if (ullOffset > ullLength || ullBytes > ullLength - ullOffset || ullBytes > uBody - at) return false;
    if (sData.size() < ullOffset + ullBytes) sData.resize(static_cast<size_t>(ullOffset + ullBytes), '\0');
    sData.replace(static_cast<size_t>(ullOffset), static_cast<size_t>(ullBytes), sJournal, at,
                  static_cast<size_t>(ullBytes));
    at += static_cast<size_t>(ullBytes);
  }
  if (at != uBody) return false;
  sData.resize(static_cast<size_t>(ullLength), '\0');
  sOut = sData;
  return true;
}

const std::string& Structure() {
  static const std::string s = fuzz::FixedWidthStructure({{"a", 'A', 6}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  if (uSize < 1) return 0;
  static const std::string sData = fuzz::PathOf("j.txd");
  static const std::string sJournalPath = XqRollbackJournal::JournalName(sData.c_str());
  const uint8_t* p = pData + 1;
  const uint8_t* const pEnd = pData + uSize;
  const std::string sBefore = fuzz::TakePart(p, pEnd);
  std::string sJournal(reinterpret_cast<const char*>(p), static_cast<size_t>(pEnd - p));
  // A length to restore beyond a megabyte would make a sparse file of any
  // size: kept small, so that the check can read it.
  if (sJournal.size() >= 16) {
    for (size_t i = 11; i < 16; ++i) sJournal[i] = '\0';
    sJournal[10] = static_cast<char>(sJournal[10] & 0x0f);
  }
  if ((pData[0] & 1) && sJournal.size() >= 4) {
    const size_t uBody = sJournal.size() - 4;
    const uint32_t ulCrc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(sJournal.data()), uBody));
    for (int i = 0; i < 4; ++i) sJournal[uBody + static_cast<size_t>(i)] = static_cast<char>(ulCrc >> (8 * i));
  }
  fuzz::WriteFile(fuzz::PathOf("j.xqs"), Structure().data(), Structure().size());
  fuzz::WriteFile(sData, sBefore.data(), sBefore.size());
  fuzz::WriteFile(sJournalPath, sJournal.data(), sJournal.size());

  std::string sRestored;
  const bool bWhole = Expected(sJournal, sBefore, sRestored);
  bool bApplied = false;
  try {
    bApplied = XqRollbackJournal::Recover(sData.c_str());
  } catch (XqException&) {
    // Kept, or set aside as one made for another file (or of a form that
    // cannot tell its file).
    FUZZ_CHECK(std::filesystem::exists(sJournalPath) || std::filesystem::exists(sJournalPath + "-unapplied"),
               "a refused journal was removed");
    FUZZ_CHECK(fuzz::ReadFile(sData) == sBefore, "a refused journal changed the data");
  }
  std::error_code ecAside;
  std::filesystem::remove(sJournalPath + "-unapplied", ecAside);
  if (bApplied) {
    FUZZ_CHECK(bWhole, "a journal that is not whole was applied");
    FUZZ_CHECK(fuzz::ReadFile(sData) == sRestored, "the journal restored %zu bytes, not the %zu it holds",
               fuzz::ReadFile(sData).size(), sRestored.size());
    FUZZ_CHECK(!std::filesystem::exists(sJournalPath), "an applied journal was kept");
  } else if (!std::filesystem::exists(sJournalPath)) {
    FUZZ_CHECK(fuzz::ReadFile(sData) == sBefore, "a dropped journal changed the data");
  }
  TXDFile file;
  try {
    file.Open(sData.c_str(), (pData[0] & 2) ? 3 : 1, nullptr, nullptr, nullptr);
  } catch (XqException&) {
    std::error_code ec;
    std::filesystem::remove(sJournalPath, ec);
    return 0;
  }
  FUZZ_CHECK(!std::filesystem::exists(sJournalPath), "a file opened with its journal still beside it");
  fuzz::ReadAllRecords(file, false);
  return 0;
}
