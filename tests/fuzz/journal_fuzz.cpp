// The rollback journal, two ways. Made: a fixed-width data file (the
// input's first part) is edited under a real journal of ranges the input
// chooses, as a process killed after its writes would leave it: the journal
// is copied, the edit written and committed, and the copy (damaged as the
// input says: a byte changed, bytes cut or added) put back beside the file.
// Recover must give back the old file exactly from a whole journal; from a
// damaged one it either refuses, keeping the journal (under its name or set
// aside) and the file as it is, or drops it only where the file was never
// touched. A made journal may say how long its edit can make the file, and
// another program may append to the file after the kill: then an edit that
// kept the length gets its old bytes back before the appended ones, and one
// that grew the file has its journal set aside, the file left as it is.
// Raw: the rest of the input is the journal itself, with its last
// four bytes the right checksum when the first byte's bit 2 is set; such a
// journal is applied only where it names the file it sits beside, and a
// refused one is kept and leaves the data as it was. Either way the file then
// opens (or is refused) and every record reads.
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver_fuzz.h"
#include "txd_structure.h"
#include "txdfile.h"
#include "xqfield.h"
#include "xqio.h"
#include "xqjournal.h"

namespace {

// The little-endian number of iBytes bytes at the offset.
uint64_t Get(const std::string& s, size_t at, int iBytes) {
  uint64_t u = 0;
  for (int i = iBytes - 1; i >= 0; --i) u = u << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return u;
}

// Whether a journal (of any form) names a file of the leaf name given: a
// journal is told from another file's by its name and what it needs of the
// file's bytes, so a raw one that names the file may be applied.
bool NamesTheFile(const std::string& s, const std::string& sLeaf) {
  size_t uAt = 0, uLength = 0;
  if (s.size() >= 20 && (s.compare(0, 8, "XQJRNL02") == 0 || s.compare(0, 8, "XQJRNL03") == 0 ||
                         s.compare(0, 8, "XQJRNL05") == 0)) {
    uLength = static_cast<size_t>(Get(s, 16, 4));
    uAt = 20;
  } else if (s.size() >= 28 && s.compare(0, 8, "XQJRNL07") == 0) {
    uLength = static_cast<size_t>(Get(s, 24, 4));  // after the bound
    uAt = 28;
  } else if (s.size() >= 16 && (s.compare(0, 8, "XQJRNL04") == 0 || s.compare(0, 8, "XQJRNL06") == 0 ||
                                s.compare(0, 8, "XQJRNL08") == 0)) {
    uLength = static_cast<size_t>(Get(s, 12, 4));
    uAt = 16;
  } else {
    return false;
  }
  if (uLength > s.size() - uAt) return false;
  return std::filesystem::path(s.substr(uAt, uLength)).filename() == sLeaf;
}

// The journal as Recover left it: under its name or set aside beside it.
std::string KeptJournal(const std::string& sJournalPath) {
  if (std::filesystem::exists(sJournalPath)) return fuzz::ReadFile(sJournalPath);
  if (std::filesystem::exists(sJournalPath + "-unapplied")) return fuzz::ReadFile(sJournalPath + "-unapplied");
  return {};
}

void RemoveJournals(const std::string& sJournalPath) {
  std::error_code ec;
  std::filesystem::remove(sJournalPath, ec);
  std::filesystem::remove(sJournalPath + "-unapplied", ec);
}

const std::string& Structure() {
  static const std::string s = fuzz::FixedWidthStructure({{"a", 'A', 6}});
  return s;
}

// Edits the data file under a real journal (of the file alone, or of an
// edit of several files, its ranges added as the edit goes) and leaves the
// journal (as the input damages it) beside the edited file. Answers the journal's bytes as
// left, and whether they were damaged.
// lost marks the data bytes whose old copy a cut took off the journal.
// bBound: the journal says how long the edit can make the file; bGrew:
// the edit wrote past the file's end.
bool MakeJournal(const std::string& sData, const std::string& sJournalPath, const std::string& sBefore,
                 const uint8_t*& p, const uint8_t* pEnd, std::string& sLeft, std::vector<bool>& lost, bool bBound,
                 bool& bGrew) {
  const uint64_t ullLength = sBefore.size();
  std::vector<XqRollbackJournal::Range> ranges;
  const int iRanges = 1 + fuzz::TakeByte(p, pEnd) % 4;
  for (int i = 0; i < iRanges && ullLength > 0; ++i) {
    const uint64_t ullAt = (fuzz::TakeByte(p, pEnd) | uint64_t{fuzz::TakeByte(p, pEnd)} << 8) % ullLength;
    const uint64_t ullBytes = 1 + fuzz::TakeByte(p, pEnd) % (ullLength - ullAt);
    ranges.push_back({ullAt, ullBytes});
  }
  const uint8_t uGrow = fuzz::TakeByte(p, pEnd);
  const uint8_t uDamage = fuzz::TakeByte(p, pEnd);
  const size_t uWhere = fuzz::TakeByte(p, pEnd) | size_t{fuzz::TakeByte(p, pEnd)} << 8;
  const std::string sFill = fuzz::TakePart(p, pEnd);
  // The journal of one file, or the journal of an edit of several files
  // (here one), whose ranges after the first are added as the edit goes.
  const bool bSet = (uGrow & 2) != 0;
  bGrew = (uGrow & 1) != 0;
  const uint64_t ullLongest = !bBound ? XqRollbackJournal::kUnknownLength
                              : bGrew ? ullLength + 1 + uGrow / 2
                                      : XqRollbackJournal::kKeepsLength;
  {
    XqIO data;
    data.Open(sData.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    std::unique_ptr<XqRollbackJournal> pJournal;
    std::unique_ptr<XqJournalSession> pSession;
    if (bSet) {
      pSession = std::make_unique<XqJournalSession>(
          std::vector<XqJournalSession::File>{{&data, {ranges.begin(), ranges.begin() + 1}, ullLongest}});
      for (size_t i = 1; i < ranges.size(); ++i) pSession->Add(data, {ranges[i]});
    } else {
      pJournal = std::make_unique<XqRollbackJournal>(data, ranges, ullLongest);
    }
    sLeft = fuzz::ReadFile(sJournalPath);
    size_t uFill = 0;
    for (const XqRollbackJournal::Range& r : ranges)
      for (uint64_t i = 0; i < r.ullLength; ++i) {
        const char c = sFill.empty() ? static_cast<char>(~sBefore[static_cast<size_t>(r.ullOffset + i)])
                                     : sFill[uFill++ % sFill.size()];
        data.WriteTo(r.ullOffset + i, &c, 1);
      }
    if (uGrow & 1) {
      const std::string sMore(1 + uGrow / 2, 'g');
      data.WriteTo(ullLength, sMore.data(), static_cast<uint32_t>(sMore.size()));
    }
    if (bSet) {
      pSession->NoteWritten(data);
      pSession->Commit();
    } else {
      pJournal->Commit();
    }
  }
  // Damage after the head: a head cut or changed in its counts looks like a
  // journal that was never finished, and only its bytes can be checked.
  // Each stretch of the journal that holds old bytes: where it lies, and
  // the data offset of its first byte.
  std::vector<std::pair<uint64_t, XqRollbackJournal::Range>> held;
  uint64_t ullHead = 0;
  if (bSet) {
    // The head: magic, count, the name's length, the name, the length, the
    // bound, the identity, the samples (a count and 20 bytes each), its
    // checksum, and where the records end.
    const uint64_t ullSamples = 8 + 4 + 4 + XqRollbackJournal::JournalName(sData.c_str()).size() - 8 + 16 + 56;
    ullHead = ullSamples + 4 + 20 * Get(sLeft, static_cast<size_t>(ullSamples), 4) + 4 + 12;
    for (uint64_t ullAt = ullHead; ullAt + 24 <= sLeft.size();) {
      const XqRollbackJournal::Range r{Get(sLeft, static_cast<size_t>(ullAt + 4), 8),
                                       Get(sLeft, static_cast<size_t>(ullAt + 12), 8)};
      held.push_back({ullAt + 20, r});
      ullAt += 24 + r.ullLength;
    }
  } else {
    ullHead = sLeft.size() - 4;
    for (const XqRollbackJournal::Range& r : ranges) ullHead -= r.ullLength;
    uint64_t ullAt = ullHead;
    for (const XqRollbackJournal::Range& r : ranges) {
      held.push_back({ullAt, r});
      ullAt += r.ullLength;
    }
  }
  const size_t uBody = sLeft.size() - static_cast<size_t>(ullHead);
  // The data bytes whose old copy lies in [from, to) of the journal.
  auto lose = [&](uint64_t ullFrom, uint64_t ullTo) {
    for (const auto& [ullStart, r] : held)
      for (uint64_t i = 0; i < r.ullLength; ++i)
        if (ullStart + i >= ullFrom && ullStart + i < ullTo) lost[static_cast<size_t>(r.ullOffset + i)] = true;
  };
  bool bDamaged = true;
  switch (uDamage % 8) {
    case 0: {  // a byte changed
      const size_t uAt = static_cast<size_t>(ullHead) + uWhere % uBody;
      sLeft[uAt] ^= static_cast<char>(1 + uDamage / 8);
      lose(uAt, uAt + 1);
      break;
    }
    case 1: {  // cut
      const size_t uCut = static_cast<size_t>(ullHead) + uWhere % uBody;
      lose(uCut, sLeft.size());
      sLeft.resize(uCut);
      break;
    }
    case 2:  // bytes added
      sLeft.append(1 + uDamage / 8, '\0');
      break;
    default:
      bDamaged = false;
  }
  fuzz::WriteFile(sJournalPath, sLeft.data(), sLeft.size());
  return bDamaged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  if (uSize < 1) return 0;
  static const std::string sData = fuzz::PathOf("j.txd");
  static const std::string sJournalPath = XqRollbackJournal::JournalName(sData.c_str());
  RemoveJournals(sJournalPath);
  const uint8_t* p = pData + 1;
  const uint8_t* const pEnd = pData + uSize;
  const std::string sBefore = fuzz::TakePart(p, pEnd);
  fuzz::WriteFile(fuzz::PathOf("j.xqs"), Structure().data(), Structure().size());
  fuzz::WriteFile(sData, sBefore.data(), sBefore.size());

  const bool bMade = (pData[0] & 1) && !sBefore.empty();
  const bool bBound = (pData[0] & 8) != 0;
  std::string sJournal, sAppended;
  bool bDamaged = true, bGrew = false;
  std::vector<bool> lost(sBefore.size(), false);
  if (bMade) {
    bDamaged = MakeJournal(sData, sJournalPath, sBefore, p, pEnd, sJournal, lost, bBound, bGrew);
    // Another program appends to the file after the kill.
    if (pData[0] & 16) {
      sAppended.assign(1 + fuzz::TakeByte(p, pEnd) % 16, 'a');
      const std::string sNow = fuzz::ReadFile(sData) + sAppended;
      fuzz::WriteFile(sData, sNow.data(), sNow.size());
    }
  } else {
    sJournal.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(pEnd - p));
    if ((pData[0] & 4) && sJournal.size() >= 4) {
      const size_t uBody = sJournal.size() - 4;
      const uint32_t ulCrc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(sJournal.data()), uBody));
      for (int i = 0; i < 4; ++i) sJournal[uBody + static_cast<size_t>(i)] = static_cast<char>(ulCrc >> (8 * i));
    }
    fuzz::WriteFile(sJournalPath, sJournal.data(), sJournal.size());
  }
  const std::string sLeft = fuzz::ReadFile(sData);

  bool bApplied = false;
  try {
    bApplied = XqRollbackJournal::Recover(sData.c_str());
  } catch (XqException&) {
    FUZZ_CHECK(KeptJournal(sJournalPath) == sJournal, "a refused journal was not kept as it was");
    FUZZ_CHECK(fuzz::ReadFile(sData) == sLeft, "a refused journal changed the data");
    FUZZ_CHECK(bDamaged || !bMade || (bBound && bGrew && !sAppended.empty()),
               "a whole journal made for the file was refused");
    if (!bDamaged && bMade)
      FUZZ_CHECK(std::filesystem::exists(sJournalPath + "-unapplied"), "a journal past its bound was not set aside");
  }
  if (bApplied) {
    FUZZ_CHECK(bMade || NamesTheFile(sJournal, "j.txd"), "a journal that does not name its file was applied");
    if (bMade) {
      // Bytes appended past an edit that kept the length stay.
      const std::string sExpected = bBound && !bGrew ? sBefore + sAppended : sBefore;
      FUZZ_CHECK(!(bBound && bGrew && !sAppended.empty()), "a journal past its bound was applied");
      FUZZ_CHECK(fuzz::ReadFile(sData) == sExpected, "the journal restored %zu bytes, not the %zu expected",
                 fuzz::ReadFile(sData).size(), sExpected.size());
    }
    FUZZ_CHECK(!std::filesystem::exists(sJournalPath), "an applied journal was kept");
  } else if (KeptJournal(sJournalPath).empty() && !sJournal.empty()) {
    // Dropped as restoring nothing: only where the file holds every byte
    // the journal holds and its length.
    FUZZ_CHECK(fuzz::ReadFile(sData) == sLeft, "a dropped journal changed the data");
    if (bMade) {
      FUZZ_CHECK(sLeft.size() == sBefore.size(), "a journal was dropped beside a file of another length");
      for (size_t i = 0; i < sBefore.size(); ++i)
        FUZZ_CHECK(sLeft[i] == sBefore[i] || lost[i], "a journal was dropped though byte %zu differs from it", i);
    }
  }
  TXDFile file;
  try {
    file.Open(sData.c_str(), (pData[0] & 2) ? 3 : 1, nullptr, nullptr, nullptr);
  } catch (XqException&) {
    RemoveJournals(sJournalPath);
    return 0;
  }
  FUZZ_CHECK(!std::filesystem::exists(sJournalPath), "a file opened with its journal still beside it");
  fuzz::ReadAllRecords(file, false);
  return 0;
}
