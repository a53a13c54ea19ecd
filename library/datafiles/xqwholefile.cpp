// Whole-file operations as one edit of the table's own files (see the header).
#include "xqwholefile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "port/xqport.h"
#include "xqexcept.h"
#include "xqfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqiointerface.h"
#include "xqiounbuffered.h"
#include "xqjournal.h"

#include <zlib.h>

namespace {

constexpr const char* kClass = "XqWholeFile";
// The block each file's new content is written in: large enough for the
// disk, small beside any table.
constexpr uint32_t kBlock = 1u << 20;

// Files built aside are the library's own temporaries ".<file>.aside.XXXXXX".
constexpr const char* kAsideKind = "aside.";

std::string ReadWhole(int iFile, const std::string& sName, int64_t llLength) {
  std::string s(static_cast<std::size_t>(llLength), '\0');
  if (xqport::ReadFileAt(iFile, 0, s.data(), s.size()) != llLength)
    XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, sName.c_str());
  return s;
}

// Whether the file already under pair.sTo holds the very bytes a copy of
// pair.sFrom gives it, and lets no user read it whom the source keeps out.
bool HoldsTheCopy(const XqWholeFile::CopyPair& pair) {
  std::error_code ec;
  const auto from = std::filesystem::status(pair.sFrom, ec).permissions();
  if (ec) return false;
  const auto to = std::filesystem::status(pair.sTo, ec).permissions();
  if (ec || (to & ~from & std::filesystem::perms::all) != std::filesystem::perms::none) return false;
  const xqport::ScopedFile a(xqport::OpenFile(pair.sFrom.c_str(), xqport::kOpenRead, false));
  const xqport::ScopedFile b(xqport::OpenFile(pair.sTo.c_str(), xqport::kOpenRead, false));
  if (a.Get() < 0 || b.Get() < 0) return false;
  const int64_t llFrom = xqport::FileSize(a.Get()), llTo = xqport::FileSize(b.Get());
  if (llFrom < 0 || llTo < 0) return false;
  if (pair.transform)
    return ReadWhole(b.Get(), pair.sTo, llTo) == pair.transform(ReadWhole(a.Get(), pair.sFrom, llFrom));
  if (llFrom != llTo) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (uint64_t ullAt = 0; ullAt < static_cast<uint64_t>(llFrom);) {
    const int64_t n = xqport::ReadFileAt(a.Get(), ullAt, x.data(), x.size());
    if (n <= 0 || xqport::ReadFileAt(b.Get(), ullAt, y.data(), static_cast<size_t>(n)) != n ||
        std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) != 0)
      return false;
    ullAt += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

void XqWholeFile::RefusePastLimit(const char* sFile, uint64_t ullLength) {
  if (ullLength > kMaxLength)
    XqGenerateFileException("\"%s\" is %llu bytes long, past the 4 GiB (%llu bytes) a whole-file operation can "
                            "put back through its journal; nothing was changed",
                            kClass, sFile, sFile, static_cast<unsigned long long>(ullLength),
                            static_cast<unsigned long long>(kMaxLength));
}

void XqWholeFile::WriteBack(const std::vector<Content>& files) try {
  if (files.empty()) return;
  // Refused before the journal begins: a journal of such a file could not
  // be put back, and journaling it would copy every byte first.
  for (const Content& f : files) {
    if (f.pTarget == nullptr) XqGenerateException("Invalid parameter (null) in WriteBack", kClass);
    f.pTarget->Flush();
    RefusePastLimit(f.pTarget->GetFileName(), std::max(f.pTarget->GetFileSize64(), f.ullLength));
  }
  // Every byte of the old content is journaled at once: the new content
  // may differ anywhere.
  std::vector<XqJournalSession::File> members;
  for (const Content& f : files) {
    if (f.pTarget == nullptr) XqGenerateException("Invalid parameter (null) in WriteBack", kClass);
    f.pTarget->Flush();
    const uint64_t ullOld = f.pTarget->GetFileSize64();
    std::vector<XqRollbackJournal::Range> ranges;
    if (ullOld > 0) ranges.push_back({0, ullOld});
    members.push_back({f.pTarget, ranges});
  }
  XqJournalSession session(members);
  try {
    // No bigger than the longest content, and not cleared: each read fills
    // what it writes (a small table's pack would otherwise clear a mebibyte).
    uint64_t ullLongest = 0;
    for (const Content& f : files) ullLongest = std::max(ullLongest, f.ullLength);
    const auto block = std::make_unique_for_overwrite<char[]>(std::min<uint64_t>(kBlock, ullLongest));
    for (const Content& f : files) {
      const uint32_t ulUnit = std::clamp<uint32_t>(f.ulUnit, 1, kBlock);
      const uint32_t ulBlock = kBlock / ulUnit * ulUnit;
      for (uint64_t ullAt = 0; ullAt < f.ullLength;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ulBlock, f.ullLength - ullAt));
        f.read(ullAt, block.get(), n);
        f.pTarget->WriteTo(ullAt, block.get(), n);
        // On its way to the disk while the next block is made, so that the
        // commit's force waits for little.
        if (n == ulBlock) session.StartWriteBack(*f.pTarget, ullAt, n);
        ullAt += n;
      }
      f.pTarget->Flush();
      const uint64_t ullSize = f.pTarget->GetFileSize64();
      if (ullSize > f.ullLength) f.pTarget->Truncate64(ullSize - f.ullLength);
      session.NoteWritten(*f.pTarget);
    }
    session.Commit();
  } catch (XqException&) {
    try {
      session.Rollback();
    } catch (XqException&) {
    }
    throw;
  }
}
XQ_CATCH("WriteBack()", kClass)

std::function<void(uint64_t, char*, uint32_t)> XqWholeFile::FromFile(int iFile, const std::string& sName) {
  return [iFile, sName](uint64_t ullAt, char* pBuffer, uint32_t ulCount) {
    const int64_t llRead = xqport::ReadFileAt(iFile, ullAt, pBuffer, ulCount);
    if (llRead < 0) XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, sName.c_str());
    if (static_cast<uint64_t>(llRead) != ulCount)
      XqGenerateException("\"%s\" ended before the content built in it", kClass, sName.c_str());
  };
}

int XqWholeFile::MakeAside(const char* sTable, std::string& sPath) try {
  // Locked and marked as the library's own from its making: an open
  // removes only one nobody holds that carries its mark. It takes the
  // permission bits (and, made by root, the owner) of the file it is built
  // for, where that is there already.
  const int iFile = xqport::CreateOwnTempFile(sTable, kAsideKind, sPath, sTable);
  if (iFile < 0) XqGenerateOSException("Could not create a file beside \"%s\" -- ", false, kClass, sTable);
  return iFile;
}
XQ_CATCH("MakeAside()", kClass)

void XqWholeFile::RemoveLeftAside(const char* sTable) { xqport::RemoveOwnLeftovers(sTable, kAsideKind); }

void XqWholeFile::CopyOnto(const std::vector<CopyPair>& files) try {
  std::vector<std::unique_ptr<xqport::ScopedFile>> sources;
  std::vector<std::unique_ptr<XqIOUnbuffered>> targets;
  std::vector<std::string> made;
  try {
    std::vector<Content> contents;
    for (const CopyPair& pair : files) {
      sources.push_back(std::make_unique<xqport::ScopedFile>(
          xqport::OpenFile(pair.sFrom.c_str(), xqport::kOpenRead, false)));
      const int iFrom = sources.back()->Get();
      if (iFrom < 0) XqGenerateOSException("Could not open \"%s\" -- ", false, kClass, pair.sFrom.c_str());
      const int64_t llLength = xqport::FileSize(iFrom);
      if (llLength < 0) XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, pair.sFrom.c_str());
      if (!xqport::PathExists(pair.sTo.c_str())) {
        const xqport::ScopedFile to(xqport::CreateNewFile(pair.sTo.c_str(), pair.sFrom.c_str()));
        if (to.Get() < 0) XqGenerateOSException("Could not create \"%s\" -- ", false, kClass, pair.sTo.c_str());
        made.push_back(pair.sTo);
        xqport::CopyPermissions(iFrom, to.Get());
      }
      targets.push_back(
          std::make_unique<XqIOUnbuffered>(pair.sTo.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite));
      if (pair.transform) {
        auto bytes = std::make_shared<std::string>(pair.transform(ReadWhole(iFrom, pair.sFrom, llLength)));
        contents.push_back({targets.back().get(), bytes->size(), [bytes](uint64_t ullAt, char* p, uint32_t n) {
                              std::memcpy(p, bytes->data() + ullAt, n);
                            }});
      } else {
        contents.push_back({targets.back().get(), static_cast<uint64_t>(llLength), FromFile(iFrom, pair.sFrom)});
      }
    }
    WriteBack(contents);
  } catch (XqException&) {
    targets.clear();
    for (const std::string& s : made) xqport::RemoveFile(s.c_str());
    throw;
  }
}
XQ_CATCH("CopyOnto()", kClass)

void XqWholeFile::CopyToNew(const std::vector<CopyPair>& files, const std::function<void()>& beforeData) try {
  if (files.empty()) return;
  const char* sData = files.front().sTo.c_str();
  // A new file of the copy: its descriptor, and its name aside where the
  // file system makes no file without a name.
  struct Made {
    xqport::ScopedFile file;
    std::string sAside;
    xqport::FileIdentity identity;
    bool bPlaced = false;
    bool bKept = false;  // the file under the name holds the copy already
  };
  std::vector<std::unique_ptr<Made>> made;
  auto refuseTaken = [&](const std::string& sName) {
    XqGenerateFileException("\"%s\" was made by another user meanwhile; the copy was not made", kClass,
                            sName.c_str(), sName.c_str());
  };
  try {
    if (xqport::PathExists(sData)) refuseTaken(files.front().sTo);
    // A companion under its name beside no data file is not this copy's to
    // remove: another creator may have made it before its data file. Only
    // one that holds the copy already (a killed copy's) stays in the set.
    std::vector<std::optional<xqport::FileIdentity>> before;
    for (const CopyPair& pair : files) {
      xqport::FileIdentity identity;
      before.push_back(xqport::StatPath(pair.sTo.c_str(), identity) ? std::optional(identity) : std::nullopt);
      if (before.back() && !HoldsTheCopy(pair)) RefuseInTheWay(pair.sTo, files.front().sTo);
    }
    std::vector<char> buffer(kBlock);
    for (size_t i = 0; i < files.size(); ++i) {
      const CopyPair& pair = files[i];
      made.push_back(std::make_unique<Made>());
      Made& m = *made.back();
      if (before[i]) {
        m.bKept = true;
        continue;
      }
      const xqport::ScopedFile from(xqport::OpenFile(pair.sFrom.c_str(), xqport::kOpenRead, false));
      if (from.Get() < 0) XqGenerateOSException("Could not open \"%s\" -- ", false, kClass, pair.sFrom.c_str());
      m.file.Reset(xqport::CreateUnnamedFileBeside(pair.sTo.c_str(), pair.sFrom.c_str()));
      if (m.file.Get() < 0 && xqport::LastError() == EOPNOTSUPP) m.file.Reset(MakeAside(pair.sTo.c_str(), m.sAside));
      if (m.file.Get() < 0) XqGenerateOSException("Could not create \"%s\" -- ", false, kClass, pair.sTo.c_str());
      xqport::CopyPermissions(from.Get(), m.file.Get());
      if (pair.transform) {
        const int64_t llLength = xqport::FileSize(from.Get());
        if (llLength < 0) XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, pair.sFrom.c_str());
        const std::string sBytes = pair.transform(ReadWhole(from.Get(), pair.sFrom, llLength));
        if (xqport::WriteFileAt(m.file.Get(), 0, sBytes.data(), sBytes.size()) != static_cast<int64_t>(sBytes.size()))
          XqGenerateOSException("Could not write \"%s\" -- ", false, kClass, pair.sTo.c_str());
      }
      for (uint64_t ullAt = 0; !pair.transform;) {
        const int64_t n = xqport::ReadFileAt(from.Get(), ullAt, buffer.data(), buffer.size());
        if (n < 0) XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, pair.sFrom.c_str());
        if (n == 0) break;
        if (xqport::WriteFileAt(m.file.Get(), ullAt, buffer.data(), static_cast<size_t>(n)) != n)
          XqGenerateOSException("Could not write \"%s\" -- ", false, kClass, pair.sTo.c_str());
        ullAt += static_cast<uint64_t>(n);
      }
      if (!xqport::SyncFile(m.file.Get()) || !xqport::StatFile(m.file.Get(), m.identity))
        XqGenerateOSException("Could not write \"%s\" -- ", false, kClass, pair.sTo.c_str());
    }
    // The data file's name last: until then no table stands under it.
    for (std::size_t i = files.size(); i-- > 0;) {
      const std::string& sTo = files[i].sTo;
      Made& m = *made[i];
      if (i == 0 && beforeData) beforeData();
      if (xqport::PathExists(sData)) refuseTaken(files.front().sTo);
      xqport::FileIdentity now;
      const bool bThere = xqport::StatPath(sTo.c_str(), now);
      if (m.bKept) {
        // Still the very file that held the copy.
        if (!bThere || !(now == *before[i])) refuseTaken(sTo);
        continue;
      }
      if (bThere) refuseTaken(sTo);
      const bool bNamed = m.sAside.empty() ? xqport::NameUnnamedFile(m.file.Get(), sTo.c_str())
                                           : xqport::RenameFileNoReplace(m.sAside.c_str(), sTo.c_str());
      if (!bNamed) {
        if (xqport::LastError() == EEXIST) refuseTaken(sTo);
        XqGenerateOSException("Could not create \"%s\" -- ", false, kClass, sTo.c_str());
      }
      m.sAside.clear();
      m.bPlaced = true;
    }
    if (!xqport::SyncDirectoryOf(sData)) XqGenerateOSException("Could not write \"%s\" -- ", false, kClass, sData);
  } catch (XqException&) {
    // What the copy put under a name goes again while it is still the copy's
    // as it made it (a table made there meanwhile may have taken it up).
    for (std::size_t i = 0; i < made.size(); ++i) {
      Made& m = *made[i];
      xqport::FileIdentity now;
      if (m.bPlaced && xqport::StatPath(files[i].sTo.c_str(), now) && now.SameFileAs(m.identity) &&
          now.ullSize == m.identity.ullSize && now.llModifiedNs == m.identity.llModifiedNs)
        xqport::RemoveFile(files[i].sTo.c_str());
      if (!m.sAside.empty()) xqport::RemoveFile(m.sAside.c_str());
    }
    throw;
  }
}
XQ_CATCH("CopyToNew()", kClass)

void XqWholeFile::RefuseInTheWay(const std::string& sFile, const std::string& sData) {
  XqGenerateFileException("\"%s\" is in the way of the copy to \"%s\": it is no file of the copy; move it away, or "
                          "delete the table, and copy again",
                          kClass, sFile.c_str(), sFile.c_str(), sData.c_str());
}

std::string XqWholeFile::NameInStructure(const std::string& sText, const std::string& sName) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  bool bInInfo = false;
  for (std::size_t at = 0; at < sText.size();) {
    std::size_t end = sText.find('\n', at);
    if (end == std::string::npos) end = sText.size();
    const std::string_view line = trim(std::string_view(sText).substr(at, end - at));
    if (!line.empty() && line.front() == '[') {
      bInInfo = same(line, "[FileInfo]");
    } else if (bInInfo && !line.empty() && line.front() != ';') {
      const std::size_t equals = sText.find('=', at);
      if (equals < end && same(trim(std::string_view(sText).substr(at, equals - at)), "FileName")) {
        std::size_t valueEnd = end;
        if (valueEnd > equals + 1 && sText[valueEnd - 1] == '\r') --valueEnd;
        return sText.substr(0, equals + 1) + sName + sText.substr(valueEnd);
      }
    }
    at = end + 1;
  }
  return sText;
}

// ---- The whole-file hold and the rename ------------------------------------------------------
//
// XqFile's hold of a data file by its name (every driver's, through
// FileHold::HoldByName) and its rename, with the finishing of a rename a
// kill stopped: the operations that move a table's names or hold its files
// whole, apart from any object that has them open.

namespace {

// These act for XqFile: their failures name it.
constexpr const char* kFileClass = "XqFile";
using namespace xqcompanion;
// The record a rename keeps beside both names while the companions have
// two names (its forms: "Rename records" below).
constexpr const char* kRenameExtension = ".xqr";
constexpr const char* kRenameMagic = "XQRENAME1";

}  // namespace

namespace {

// ---- Rename records -----------------------------------------------------------------
//
// A rename writes a record beside each of the two names while the
// companions have both: the data file's identity and samples of its bytes,
// and every (new, old) pair of names. The form written now ("XQRENAME2")
// names the files beside the record (the other name's folder relative to
// the record's own), says which of the two names it lies beside, and ends
// with a checksum; the first form ("XQRENAME1", one file under both names)
// names them by absolute path and is read as its writer meant where it fits
// the folder it lies in.

constexpr const char* kRenameMagic2 = "XQRENAME2";
// The bytes of the data file at each end that identify a copy of it.
constexpr uint64_t kSampleBytes = 64 * 1024;


std::string FolderOf(const std::string& sPath) { return std::filesystem::path(sPath).parent_path().string(); }
std::string LeafOf(const std::string& sPath) { return std::filesystem::path(sPath).filename().string(); }
std::string InFolder(const std::string& sFolder, const std::string& sName) {
  return (std::filesystem::path(sFolder) / sName).string();
}

// The size of a data file and checksums of its first and last bytes, by
// which a copy of it (a copied folder) is told from another file.
struct DataSamples {
  uint64_t ullSize = 0;
  uint32_t ulHead = 0;
  uint32_t ulTail = 0;
  bool operator==(const DataSamples&) const = default;
};

uint32_t Crc(uint32_t ulCrc, const void* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(ulCrc, static_cast<const Bytef*>(p), n));
}

// False when the file cannot be read.
bool ReadSamples(const std::string& sPath, DataSamples& samples) {
  xqport::ScopedFile file(xqport::OpenFile(sPath.c_str(), xqport::kOpenRead, false));
  if (file.Get() < 0) return false;
  const int64_t llSize = xqport::FileSize(file.Get());
  if (llSize < 0) return false;
  samples.ullSize = static_cast<uint64_t>(llSize);
  const uint64_t ullRun = std::min(samples.ullSize, kSampleBytes);
  std::vector<char> buffer(static_cast<size_t>(ullRun));
  auto crcAt = [&](uint64_t ullOffset, uint32_t& ulCrc) {
    if (ullRun > 0 && xqport::ReadFileAt(file.Get(), ullOffset, buffer.data(), buffer.size()) !=
                          static_cast<int64_t>(buffer.size()))
      return false;
    ulCrc = Crc(0, buffer.data(), buffer.size());
    return true;
  };
  return crcAt(0, samples.ulHead) && crcAt(samples.ullSize - ullRun, samples.ulTail);
}

// Whether two files hold the same bytes.
bool SameBytes(const std::string& sA, const std::string& sB) {
  xqport::ScopedFile a(xqport::OpenFile(sA.c_str(), xqport::kOpenRead, false));
  xqport::ScopedFile b(xqport::OpenFile(sB.c_str(), xqport::kOpenRead, false));
  if (a.Get() < 0 || b.Get() < 0 || xqport::FileSize(a.Get()) != xqport::FileSize(b.Get())) return false;
  std::vector<char> bufferA(64 * 1024), bufferB(64 * 1024);
  for (;;) {
    const int64_t nA = xqport::ReadFile(a.Get(), bufferA.data(), bufferA.size());
    const int64_t nB = xqport::ReadFile(b.Get(), bufferB.data(), bufferB.size());
    if (nA < 0 || nA != nB || std::memcmp(bufferA.data(), bufferB.data(), static_cast<size_t>(nA)) != 0) return false;
    if (nA == 0) return true;
  }
}

// Two names of one directory entry (one spelt "./b.xqb", say) are one name:
// removing either removes the file.
bool SameEntry(const std::string& sA, const std::string& sB) {
  return LeafOf(sA) == LeafOf(sB) &&
         (FolderOf(sA) == FolderOf(sB) || xqport::SameFile(FolderOf(sA).c_str(), FolderOf(sB).c_str()));
}

// What a rename record holds. moves: (to, from), the data file's first;
// paths as written in the first form, names without folder in the second.
struct RenameRecord {
  int iForm = 2;
  xqport::FileIdentity data;  // device, inode, birth
  DataSamples samples;        // the second form only
  bool bNewSide = false;      // the second form: the record lies beside the new name
  std::string sOtherFolder;   // the second form: the other name's folder, relative to the record's
  std::vector<std::pair<std::string, std::string>> moves;
};

void PutText(std::string& s, const std::string& sText) {
  s += std::to_string(sText.size());
  s += ':';
  s += sText;
  s += '\n';
}

std::string CrcText(uint32_t ulCrc) {
  char s[16];
  std::snprintf(s, sizeof s, "%08x", static_cast<unsigned>(ulCrc));
  return s;
}

std::string EncodeRenameRecord(const RenameRecord& r) {
  std::string s = kRenameMagic2;
  s += '\n';
  s += r.bNewSide ? "new\n" : "old\n";
  s += std::to_string(r.data.ullDevice) + ' ' + std::to_string(r.data.ullInode) + ' ' +
       std::to_string(r.data.llBirthNs) + ' ' + (r.data.bHasBirth ? '1' : '0') + ' ' +
       std::to_string(r.samples.ullSize) + ' ' + std::to_string(r.samples.ulHead) + ' ' +
       std::to_string(r.samples.ulTail) + ' ' + std::to_string(r.moves.size()) + '\n';
  PutText(s, r.sOtherFolder);
  for (const auto& move : r.moves) {
    PutText(s, move.first);
    PutText(s, move.second);
  }
  s += "crc " + CrcText(Crc(0, s.data(), s.size())) + "\nend\n";
  return s;
}

// Reads the text of a rename or delete record: whole lines, numbers within a
// line, and texts written with their length ("<n>:<text>\n"). Every read
// fails rather than reach past the text.
class RecordReader {
 public:
  explicit RecordReader(const std::string& s) : m_s(s) {}
  size_t At() const { return m_at; }
  bool Line(std::string& sLine) {
    const size_t e = m_s.find('\n', m_at);
    if (e == std::string::npos) return false;
    sLine = m_s.substr(m_at, e - m_at);
    m_at = e + 1;
    return true;
  }
  template <class T>
  static bool Number(const std::string& sText, size_t& i, T& value) {
    if (i < sText.size() && sText[i] == ' ') ++i;
    const auto [p, ec] = std::from_chars(sText.data() + i, sText.data() + sText.size(), value);
    if (ec != std::errc() || p == sText.data() + i) return false;
    i = static_cast<size_t>(p - sText.data());
    return true;
  }
  // False for an empty text too: every text of a record names something.
  bool Text(std::string& sText) {
    const size_t colon = m_s.find(':', m_at);
    if (colon == std::string::npos || colon - m_at > 10) return false;
    size_t n = 0;
    const auto [p, ec] = std::from_chars(m_s.data() + m_at, m_s.data() + colon, n);
    if (ec != std::errc() || p != m_s.data() + colon || n >= m_s.size() || colon + 1 + n >= m_s.size() ||
        m_s[colon + 1 + n] != '\n')
      return false;
    sText = m_s.substr(colon + 1, n);
    m_at = colon + 2 + n;
    return !sText.empty();
  }

 private:
  const std::string& m_s;
  size_t m_at = 0;
};

// Removes a file by name; one already gone is no failure.
void RemoveNamed(const std::string& sPath) {
  if (!xqport::RemoveFile(sPath.c_str()) && xqport::PathExists(sPath.c_str()))
    XqGenerateOSException("Could not remove \"%s\" -- ", false, kFileClass, sPath.c_str());
}

// False when the text is not a whole record of either form.
bool DecodeRenameRecord(const std::string& s, RenameRecord& r) {
  RecordReader in(s);
  auto line = [&](std::string& sLine) { return in.Line(sLine); };
  auto number = [](const std::string& sText, size_t& i, auto& value) { return RecordReader::Number(sText, i, value); };
  auto text = [&](std::string& sText) { return in.Text(sText); };
  std::string sLine;
  if (!line(sLine)) return false;
  if (sLine == kRenameMagic2) {
    r.iForm = 2;
    if (!line(sLine) || (sLine != "old" && sLine != "new")) return false;
    r.bNewSide = sLine == "new";
  } else if (sLine == kRenameMagic) {
    r.iForm = 1;
  } else {
    return false;
  }
  if (!line(sLine)) return false;
  size_t i = 0;
  int iBirth = 0;
  size_t ulMoves = 0;
  if (!number(sLine, i, r.data.ullDevice) || !number(sLine, i, r.data.ullInode) ||
      !number(sLine, i, r.data.llBirthNs) || !number(sLine, i, iBirth))
    return false;
  if (r.iForm == 2 && (!number(sLine, i, r.samples.ullSize) || !number(sLine, i, r.samples.ulHead) ||
                       !number(sLine, i, r.samples.ulTail)))
    return false;
  if (!number(sLine, i, ulMoves) || i != sLine.size() || iBirth < 0 || iBirth > 1 || ulMoves < 1 ||
      ulMoves > 0x10001)
    return false;
  r.data.bHasBirth = iBirth == 1;
  if (r.iForm == 2 && !text(r.sOtherFolder)) return false;
  r.moves.clear();
  for (size_t k = 0; k < ulMoves; ++k) {
    std::string sTo, sFrom;
    if (!text(sTo) || !text(sFrom)) return false;
    r.moves.emplace_back(std::move(sTo), std::move(sFrom));
  }
  if (r.iForm == 2) {
    const size_t ulChecked = in.At();
    if (!line(sLine) || sLine != "crc " + CrcText(Crc(0, s.data(), ulChecked))) return false;
  }
  return line(sLine) && sLine == "end" && in.At() == s.size();
}

// The text of a rename record; false when there is none.
bool ReadRenameRecord(const char* sPath, std::string& sText) {
  sText.clear();
  const int iFile = xqport::OpenFile(sPath, xqport::kOpenRead, false);
  if (iFile < 0) {
    if (!xqport::PathExists(sPath)) return false;
    XqGenerateOSException("Could not read \"%s\" -- ", false, kFileClass, sPath);
  }
  char buffer[4096];
  int64_t n = 0;
  while ((n = xqport::ReadFile(iFile, buffer, sizeof buffer)) > 0 && sText.size() < (1u << 24))
    sText.append(buffer, static_cast<size_t>(n));
  xqport::CloseFile(iFile);
  return true;
}

// Has a moved structure name its data file, where it does not yet.
void NameStructure(const char* sStructure, const char* sDataFile) {
  if (!XqIOInterface::Exists(sStructure)) return;
  XqIniFile structure(sStructure, true, false, kIniFlags);
  if (structure.GetSectionIndex("FileInfo") < 0) return;
  XqIniSection* pInfo = structure.GetSection("FileInfo");
  const XqString sName = XqFileName(sDataFile).GetCompleteFileName();
  if (std::strcmp(pInfo->GetString("FileName", ""), sName.GetCString()) == 0) return;
  pInfo->SetString("FileName", sName.GetCString());
  structure.Write(true, kIniFlags);
}

// Writes a rename record, whole, under a name where none is: a file without
// a name is written, forced to disk and only then named, so that a kill
// leaves neither a half record nor a temporary file. Where the file system
// cannot make one, a temporary beside it is renamed (locked while written;
// the next rename removes one a kill left). False (errno set) on failure.
// It takes the permission bits of the data file sModel from its making.
bool WriteRecordFile(const char* sPath, const std::string& sText, const char* sModel) {
  xqport::ScopedFile file(xqport::CreateUnnamedFileBeside(sPath, sModel));
  if (file.Get() < 0)
    return xqport::LastError() == EOPNOTSUPP &&
           xqport::ReplaceFileContents(sPath, sText.data(), sText.size(), sModel);
  xqport::SetLastError(0);
  if (xqport::WriteFile(file.Get(), sText.data(), sText.size()) != static_cast<int64_t>(sText.size())) {
    if (xqport::LastError() == 0) xqport::SetLastError(EIO);
    return false;
  }
  if (!xqport::SyncFile(file.Get()) || !xqport::NameUnnamedFile(file.Get(), sPath)) return false;
  xqport::SyncDirectoryOf(sPath);  // named: this only hastens its durability
  return true;
}

// The extensions a rename moves besides the data file's: the structure, the
// blob store, the transaction log, a clustered file's key index, and the
// field index files.
bool IsCompanionExtension(const std::string& sExtension) {
  if (sExtension == kStructureExtension || sExtension == kBlobExtension || sExtension == kLogExtension ||
      sExtension == ".xqx")
    return true;
  if (sExtension.size() < 4 || sExtension[0] != '.') return false;
  return std::all_of(sExtension.begin() + 1, sExtension.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ExtensionOf(const std::string& sPath) { return std::filesystem::path(sPath).extension().string(); }

}  // namespace

void XqWholeFile::RemoveLeftovers(const char* sDataFile) try {
  if (sDataFile == nullptr || *sDataFile == '\0') return;
  const std::filesystem::path data(xqport::FullPath(sDataFile));
  const std::string sStem = data.stem().string();
  const std::string sDataExtension = data.extension().string();
  const std::string sJournal = std::filesystem::path(XqRollbackJournal::JournalName(sDataFile)).filename().string();
  // One look at the folder for names of the form of a temporary of one of
  // the table's files (".<file>.XXXXXX", ".<file>.aside.XXXXXX"); the port
  // then removes those that carry its mark and nobody holds.
  std::vector<std::pair<std::string, const char*>> targets;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string sName = it->path().filename().string();
    if (sName.size() < 9 || sName[0] != '.' || sName[sName.size() - 7] != '.') continue;
    sName = sName.substr(1, sName.size() - 8);
    const char* sKind = "";
    if (sName.size() > 6 && sName.compare(sName.size() - 6, 6, ".aside") == 0) {
      sName.resize(sName.size() - 6);
      sKind = kAsideKind;
    }
    const std::string sExtension = ExtensionOf(sName);
    const bool bOfTable = sName == sJournal ||
                          (sName.size() == sStem.size() + sExtension.size() && sName.compare(0, sStem.size(), sStem) == 0 &&
                           (sExtension == sDataExtension || IsCompanionExtension(sExtension)));
    const std::pair<std::string, const char*> target{(data.parent_path() / sName).string(), sKind};
    if (bOfTable && std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
  }
  for (const auto& [sTarget, sKind] : targets) xqport::RemoveOwnLeftovers(sTarget.c_str(), sKind);
}
XQ_CATCH("RemoveLeftovers()", kClass)

namespace {

// The companion of a data file under another extension, as a rename names it.
std::string CompanionPath(const std::string& sDataFile, const char* sExtension) {
  XqFileName name(sDataFile.c_str());
  name.SetExtension(sExtension);
  return name.GetFullPath();
}

// A record read beside its own file, its names full paths there: moves as
// (to, from), the data file's first.
struct PlacedRecord {
  RenameRecord record;
  std::vector<std::pair<std::string, std::string>> moves;
  bool bNewSide = false;  // the record lies beside the new name
};

// Places the record's names in the folder it lies in and checks them: the
// two data files' names and, for every other move, the one companion name
// of each under one extension. Empty when it fits, else why not.
std::string PlaceRecord(const std::string& sRecordPath, const RenameRecord& r, PlacedRecord& placed) {
  placed.record = r;
  placed.moves.clear();
  const std::string sOwnFolder = FolderOf(sRecordPath);
  std::string sToFolder, sFromFolder;
  std::vector<std::pair<std::string, std::string>> leaves;
  if (r.iForm == 1) {
    // Absolute paths: every new name in one folder, every old name in one.
    sToFolder = FolderOf(r.moves.front().first);
    sFromFolder = FolderOf(r.moves.front().second);
    for (const auto& [sTo, sFrom] : r.moves) {
      if (FolderOf(sTo) != sToFolder || FolderOf(sFrom) != sFromFolder)
        return "its names are not all in the two tables' folders";
      leaves.emplace_back(LeafOf(sTo), LeafOf(sFrom));
    }
    // A rename within one folder is read in the folder the record lies in
    // now (the folder moved or copied since); one across folders only
    // where it was made.
    if (sToFolder == sFromFolder) {
      sToFolder = sFromFolder = sOwnFolder;
    } else if (sOwnFolder != sToFolder && sOwnFolder != sFromFolder) {
      return "it names files of two other folders";
    }
  } else {
    for (const auto& [sTo, sFrom] : r.moves) {
      if (sTo.find('/') != std::string::npos || sFrom.find('/') != std::string::npos)
        return "its names are not names of files beside it";
      leaves.emplace_back(sTo, sFrom);
    }
    const std::string sOther = xqport::FullPath(InFolder(sOwnFolder, r.sOtherFolder).c_str());
    sToFolder = r.bNewSide ? sOwnFolder : sOther;
    sFromFolder = r.bNewSide ? sOther : sOwnFolder;
  }
  for (const auto& [sTo, sFrom] : leaves) {
    for (const std::string* p : {&sTo, &sFrom})
      if (p->empty() || *p == "." || *p == "..") return "its names are not names of files";
    placed.moves.emplace_back(InFolder(sToFolder, sTo), InFolder(sFromFolder, sFrom));
  }
  const std::string& sToData = placed.moves.front().first;
  const std::string& sFromData = placed.moves.front().second;
  const std::string sDataExtension = ExtensionOf(sToData);
  if (ExtensionOf(sFromData) != sDataExtension || IsCompanionExtension(sDataExtension) ||
      SameEntry(sToData, sFromData))
    return "its data file names are not a table's two names";
  std::vector<std::string> seen;
  for (size_t i = 1; i < placed.moves.size(); ++i) {
    const auto& [sTo, sFrom] = placed.moves[i];
    const std::string sExtension = ExtensionOf(sTo);
    if (!IsCompanionExtension(sExtension) || std::find(seen.begin(), seen.end(), sExtension) != seen.end() ||
        sTo != CompanionPath(sToData, sExtension.c_str()) || sFrom != CompanionPath(sFromData, sExtension.c_str()))
      return "\"" + LeafOf(sTo) + "\" and \"" + LeafOf(sFrom) + "\" are not companions of \"" + LeafOf(sToData) +
             "\" and \"" + LeafOf(sFromData) + "\"";
    seen.push_back(sExtension);
  }
  // The record is one of the two names' own.
  const bool bBesideNew = sRecordPath == CompanionPath(sToData, kRenameExtension);
  const bool bBesideOld = sRecordPath == CompanionPath(sFromData, kRenameExtension);
  if (r.iForm == 2 ? !(r.bNewSide ? bBesideNew : bBesideOld) : !(bBesideNew || bBesideOld))
    return "it lies beside neither of its two names";
  placed.bNewSide = r.iForm == 2 ? r.bNewSide : bBesideNew && !bBesideOld;
  return std::string();
}

bool IsFile(const std::string& sPath, const xqport::FileIdentity& identity) {
  xqport::FileIdentity now;
  return xqport::StatPath(sPath.c_str(), now) && now.SameFileAs(identity);
}

// What an interrupted rename's record asks for now.
struct RenamePlan {
  enum Kind { kNothing, kForward, kUndo } kind = kNothing;
  std::string sTable;  // the renamed table's data file, which the settling holds
  // The table is not the very file the rename held: the folder is a copy
  // (a name and its second name may then be two files of the same bytes).
  bool bCopied = false;
};

// Which of the two names leads to the renamed table; refuses (sWhy) where
// the files do not tell.
RenamePlan PlanRename(const PlacedRecord& placed, bool bLeaving, std::string& sWhy) {
  const std::string& sToData = placed.moves.front().first;
  const std::string& sFromData = placed.moves.front().second;
  const bool bFromThere = xqport::PathExists(sFromData.c_str());
  const bool bToThere = xqport::PathExists(sToData.c_str());
  RenamePlan plan;
  bool bMoved = false;
  if (bFromThere && bToThere) {
    // A table under each name: the renamed one is the very file, or, in a
    // copied folder, the one whose bytes the record's samples match.
    const bool bFromIs = IsFile(sFromData, placed.record.data);
    const bool bToIs = IsFile(sToData, placed.record.data);
    bool bFromCopy = false, bToCopy = false;
    if (!bFromIs && !bToIs && placed.record.iForm == 2) {
      DataSamples from, to;
      bFromCopy = ReadSamples(sFromData, from) && from == placed.record.samples;
      bToCopy = ReadSamples(sToData, to) && to == placed.record.samples;
    }
    if (bFromIs == bToIs && bFromCopy == bToCopy) {
      sWhy = "neither \"" + sFromData + "\" nor \"" + sToData + "\" can be told to be the renamed data file";
      return plan;
    }
    bMoved = bToIs || (!bFromIs && bToCopy);
  } else if (bToThere) {
    bMoved = true;  // only the new name is there
  } else if (!bFromThere) {
    sWhy = "neither \"" + sFromData + "\" nor \"" + sToData + "\" is there";
    return plan;
  }
  plan.sTable = bMoved ? sToData : sFromData;
  plan.bCopied = !IsFile(plan.sTable, placed.record.data);
  // Not moved: the names it gave the companions beside their old ones go,
  // and the records with them (a rename under way holds the table until it
  // ends, and the settling waits for it); where this process may not change
  // the folder, they stay until a table is made or opened under the new
  // name, or the old name is moved away.
  if (bMoved)
    plan.kind = RenamePlan::kForward;
  else if (bToThere || placed.bNewSide || bLeaving || xqport::MayWrite(FolderOf(sFromData).c_str()))
    plan.kind = RenamePlan::kUndo;
  return plan;
}

}  // namespace

XqFile::FileHold::~FileHold() = default;

int XqFile::FileHold::HoldByName(const char* sDataFile, OpenAs openAs, int iTimeoutMs, const TakeLocks& lock) {
  const int64_t llDeadline = iTimeoutMs < 0 ? 0 : xqport::MonotonicMs() + iTimeoutMs;
  for (int iTry = 0;; ++iTry) {
    bool bWritable = openAs != OpenAs::kRead;
    xqport::ScopedFile file(xqport::OpenFile(sDataFile, bWritable ? xqport::kOpenWrite : xqport::kOpenRead, false));
    if (file.Get() < 0 && openAs == OpenAs::kWriteElseRead &&
        xqport::ClassifyError(xqport::LastError()) == xqport::ErrorKind::kPermissionDenied) {
      bWritable = false;
      file.Reset(xqport::OpenFile(sDataFile, xqport::kOpenRead, false));
    }
    if (file.Get() < 0) XqGenerateOSException("Could not open \"%s\" -- ", false, kFileClass, sDataFile);
    const int64_t llLeft = std::max<int64_t>(0, llDeadline - xqport::MonotonicMs());
    lock(file.Get(), bWritable, iTimeoutMs < 0 ? -1 : static_cast<int>(llLeft));
    if (xqport::IsUnderName(file.Get(), sDataFile)) return file.Release();
    if (iTimeoutMs >= 0 && xqport::MonotonicMs() >= llDeadline)
      XqGenerateFileException("\"%s\" is being replaced by another user; try again later", kFileClass, sDataFile,
                              sDataFile);
    file.Close();
    xqport::PauseBeforeRetry(iTry);
  }
}

void XqFile::FileHold::LockWhole(int iFile, const char* sDataFile, bool bExclusive, int iTimeoutMs,
                                 const char* sClass) {
  const xqport::LockResult result = xqport::LockRangeWaiting(iFile, bExclusive, 0, 0, iTimeoutMs);
  if (result == xqport::LockResult::kFailed)
    XqGenerateOSException("Could not lock \"%s\" -- ", false, sClass, sDataFile);
  if (result == xqport::LockResult::kBusy) XqDataFileGuard::RefuseBusy(sDataFile, sClass);
}

namespace {

// The base's hold: a descriptor of the data file and its lock over the
// whole file, which goes with the descriptor.
class FileLockHold : public XqFile::FileHold {
 public:
  FileLockHold(const char* sDataFile, bool bWrite) {
    for (;;) {
      // A journal is applied with the file held alone.
      bool bApply = false, bAlone = false;
      m_file.Reset(HoldByName(sDataFile, OpenAs::kWriteElseRead, XqLockWait::GetTimeout(),
                              [&](int iFile, bool bWritable, int iTimeoutMs) {
                                bApply = bWrite || XqRollbackJournal::HasLeftover(sDataFile);
                                bAlone = bApply && bWritable;
                                LockWhole(iFile, sDataFile, bAlone, iTimeoutMs, kFileClass);
                              }));
      if (bApply) XqRollbackJournal::Recover(sDataFile);
      if (!bWrite && bAlone) xqport::TryLockRange(m_file.Get(), false, 0, 0);  // shared again
      // A kill that left a journal between the look and the lock: again, alone.
      if (bApply || !XqRollbackJournal::HasLeftover(sDataFile)) break;
      m_file.Close();
    }
    if (!xqport::StatFile(m_file.Get(), m_identity))
      XqGenerateOSException("Could not read \"%s\" -- ", false, kFileClass, sDataFile);
  }

 private:
  xqport::ScopedFile m_file;  // its lock goes with it
};

}  // namespace

std::unique_ptr<XqFile::FileHold> XqFile::HoldFile(const char* sDataFile, bool bWrite) try {
  if (sDataFile == nullptr) XqGenerateException("Invalid parameter (null) in HoldFile", kFileClass);
  // This object's own lock would keep the hold waiting for itself.
  if (IsOpen() && (GetExclusiveLockCount() > 0 || (bWrite && GetSharedLockCount() > 0)) &&
      xqport::SameFile(GetFileName(), sDataFile))
    XqGenerateFileException("\"%s\" is locked by this object; unlock it first", kFileClass, sDataFile, sDataFile);
  return std::make_unique<FileLockHold>(sDataFile, bWrite);
}
XQ_CATCH("HoldFile()", kFileClass)

void XqFile::FinishInterruptedRename(const char* sDataFile, const FileHold* pHeld, bool bLeaving) try {
  if (sDataFile == nullptr || *sDataFile == '\0') return;
  const XqString sRecord = GetCompanionName(sDataFile, kRenameExtension);
  const std::string sRecordPath = xqport::FullPath(sRecord.GetCString());
  auto refuse = [&](const char* sHow, const std::string& sWhy) {
    XqGenerateFileException("The rename record \"%s\" %s%s; the companions of \"%s\" may be another table's too. "
                            "Compare them with the renamed table's before deleting it",
                            kFileClass, sRecord.GetCString(), sRecord.GetCString(), sHow, sWhy.c_str(), sDataFile);
  };
  // Read and planned without a hold, then again under the renamed table's
  // write hold, which a rename under way holds until it ends.
  std::unique_ptr<FileHold> hold;
  const FileHold* pHolding = pHeld;
  PlacedRecord placed;
  RenamePlan plan;
  for (int iLook = 0;; ++iLook) {
    std::string sText;
    if (!ReadRenameRecord(sRecord.GetCString(), sText)) return;  // the rename ended meanwhile
    RenameRecord record;
    if (!DecodeRenameRecord(sText, record)) refuse("is damaged", "");
    const std::string sMisfit = PlaceRecord(sRecordPath, record, placed);
    if (!sMisfit.empty()) refuse("does not fit the files beside it: ", sMisfit);
    std::string sWhy;
    plan = PlanRename(placed, bLeaving, sWhy);
    if (!sWhy.empty()) refuse("does not fit the files beside it: ", sWhy);
    if (plan.kind == RenamePlan::kNothing) return;
    if (pHolding != nullptr && IsFile(plan.sTable, pHolding->Identity())) break;
    if (iLook > 0)
      XqGenerateFileException("\"%s\" is being renamed by another user; try again later", kFileClass,
                              plan.sTable.c_str(), plan.sTable.c_str());
    try {
      hold = HoldFile(plan.sTable.c_str(), true);
    } catch (XqException&) {
      // A rename under way that ended while it was waited for took the
      // name away with its record.
      if (!xqport::PathExists(sRecord.GetCString())) return;
      throw;
    }
    pHolding = hold.get();
  }
  const bool bForward = plan.kind == RenamePlan::kForward;
  const std::string& sToData = placed.moves.front().first;
  const std::string& sFromData = placed.moves.front().second;
  // A name goes only where another keeps its file: its second name, or, in
  // a copied folder (which "cp -r" copies without its links), a copy of the
  // same bytes, unless another table's data file stands beside it (a table
  // of the same fields made there has a structure of the same bytes). In
  // the table's own folder a copy put in place of a name is another
  // program's file, and stays.
  const bool bOtherTableBeside = xqport::PathExists((bForward ? sFromData : sToData).c_str());
  std::string sLeft;
  // Copies of the table's companions beside another table's data file: no
  // file says whose they are.
  std::string sUnclaimed;
  for (size_t i = placed.moves.size(); i-- > 1;) {
    const std::string& sKeep = bForward ? placed.moves[i].first : placed.moves[i].second;
    const std::string& sDrop = bForward ? placed.moves[i].second : placed.moves[i].first;
    if (!xqport::PathExists(sDrop.c_str())) continue;
    const bool bSecondName = xqport::SameFile(sDrop.c_str(), sKeep.c_str()) && !SameEntry(sDrop, sKeep);
    if (bSecondName || (plan.bCopied && !bOtherTableBeside && xqport::PathExists(sKeep.c_str()) &&
                        !xqport::SameFile(sDrop.c_str(), sKeep.c_str()) && SameBytes(sDrop, sKeep))) {
      RemoveNamed(sDrop);
    } else {
      sLeft += sLeft.empty() ? "\"" : ", \"";
      sLeft += sDrop + "\"";
      if (plan.bCopied && bOtherTableBeside && xqport::PathExists(sKeep.c_str()) &&
          !xqport::SameFile(sDrop.c_str(), sKeep.c_str()) && SameBytes(sDrop, sKeep)) {
        sUnclaimed += sUnclaimed.empty() ? "\"" : ", \"";
        sUnclaimed += sDrop + "\"";
      }
    }
  }
  // Names under the new one that are none of these are the files of the
  // table made there (its open came before the record had that name too),
  // except copies of the table's own: the table made there may never have
  // opened, and the copy would pass for its file.
  // Names under the old one that are none of these stay in the way of the
  // old name only: an open of the renamed table goes on, and the record
  // stays.
  if (!bForward) sLeft = sUnclaimed;
  // Settled from the new name with the old name's record gone, the rename
  // had removed every old name first: names there now are another table's.
  if (bForward && placed.bNewSide && placed.record.iForm == 2 &&
      !xqport::PathExists(CompanionPath(sFromData, kRenameExtension).c_str()))
    sLeft.clear();
  if (!sLeft.empty() && placed.bNewSide) return;
  if (!sLeft.empty())
    XqGenerateFileException("A rename of \"%s\" to \"%s\" was interrupted; %s, left beside the other name, %s not "
                            "the files of \"%s\". Move %s away and open the table again",
                            kFileClass, sRecord.GetCString(), sFromData.c_str(), sToData.c_str(), sLeft.c_str(),
                            sLeft.find(',') == std::string::npos ? "is" : "are", plan.sTable.c_str(),
                            sLeft.find(',') == std::string::npos ? "it" : "them");
  xqport::SyncDirectoryOf(plan.sTable.c_str());
  if (bForward) NameStructure(CompanionPath(sToData, kStructureExtension).c_str(), sToData.c_str());
  // The record beside the other name, when it is this one's twin, then this
  // one, the one found last.
  const std::string sOtherRecord =
      CompanionPath(placed.bNewSide ? sFromData : sToData, kRenameExtension);
  std::string sOtherText;
  RenameRecord other;
  PlacedRecord otherPlaced;
  if (!SameEntry(sOtherRecord, sRecordPath) && ReadRenameRecord(sOtherRecord.c_str(), sOtherText) &&
      DecodeRenameRecord(sOtherText, other) && PlaceRecord(sOtherRecord, other, otherPlaced).empty() &&
      otherPlaced.moves.front() == placed.moves.front() && other.data.SameFileAs(placed.record.data)) {
    RemoveNamed(sOtherRecord);
    xqport::SyncDirectoryOf(sOtherRecord.c_str());
  }
  RemoveNamed(sRecord.GetCString());
  xqport::SyncDirectoryOf(sRecord.GetCString());
}
XQ_CATCH("FinishInterruptedRename()", kFileClass)

void XqFile::Rename(const char* sNewName, const char* sOldName, const char* sPassword) try {
  if (sPassword != nullptr && *sPassword != '\0')
    XqGenerateFileException("XqFile's Rename can not handle passwords", kFileClass, sOldName);
  if (sNewName == nullptr || sOldName == nullptr) XqGenerateException("Invalid parameter (null) in Rename", kFileClass);
  RenameFileSet(sNewName, sOldName, GetDefaultExtension());
}
XQ_CATCH("Rename(const char *sNewName, const char *sOldName, const char *sPassword)", kFileClass)

void XqFile::RenameFileSet(const char* sNewName, const char* sOldName, const char* sDataExtension,
                           std::initializer_list<const char*> sCompanions) try {
  if (sNewName == nullptr || sOldName == nullptr || sDataExtension == nullptr)
    XqGenerateException("Invalid parameter (null) in Rename", kFileClass);
  const XqString sFromData = GetCompanionName(sOldName, sDataExtension);
  const XqString sToData = GetCompanionName(sNewName, sDataExtension);
  const XqString sFromStructure = GetCompanionName(sOldName, kStructureExtension);
  const XqString sToStructure = GetCompanionName(sNewName, kStructureExtension);
  // A delete that a kill stopped under either name is finished first, and
  // a rename that a kill stopped after it moved a data file to the old name
  // before the name is looked for.
  FinishInterruptedDelete(sFromData.GetCString());
  FinishInterruptedDelete(sToData.GetCString());
  if (!xqport::PathExists(sFromData.GetCString())) FinishInterruptedRename(sFromData.GetCString());
  // The data file is held alone from here until the files are under their
  // new names: no edit of another object runs meanwhile, to be lost with a
  // journal left under the old name, and one that waits for the hold finds
  // the name no longer leads to its file. A journal a killed edit left is
  // applied under the hold first, before the file moves away from it.
  const std::unique_ptr<FileHold> hold = HoldFile(sFromData.GetCString(), true);
  // A rename of either name that a kill stopped is finished first; one from
  // the old name that never moved gives way to this one.
  FinishInterruptedRename(sFromData.GetCString(), hold.get(), true);
  FinishInterruptedRename(sToData.GetCString(), hold.get());
  // A logged commit killed part-way is undone by the next writable open,
  // from files named after the table: moved away from them, the table would
  // keep the half commit for good. Files of that kind under the new name
  // would be taken for the renamed table's own.
  if (const XqTransactionHooks* pHooks = XqGetTransactionHooks(); pHooks != nullptr && pHooks->pHasCommitFiles) {
    std::string sFound;
    if (pHooks->pHasCommitFiles(sFromData.GetCString(), sFound))
      XqGenerateFileException("A commit to \"%s\" was interrupted or is under way (\"%s\"); open it for writing to "
                              "finish it before renaming it",
                              kFileClass, sFromData.GetCString(), sFromData.GetCString(), sFound.c_str());
    if (pHooks->pHasCommitFiles(sToData.GetCString(), sFound))
      XqGenerateFileException("\"%s\" is in the way of renaming to \"%s\"", kFileClass, sFound.c_str(), sFound.c_str(),
                              sToData.GetCString());
  }

  // What killed operations left beside the table (files a pack built
  // aside, a structure's write) is none of the set to move: it goes, held
  // by no one, so that no copy of the records stays under the old name.
  XqWholeFile::RemoveLeftovers(sFromData.GetCString());

  // The set moves as TableFileSet proves it: the companions travel along
  // (left behind, the blob numbers of the records would name blobs of a new,
  // empty store); another table's files under the stem stay.
  const TableFiles set = TableFileSet(sOldName, sDataExtension, sCompanions);
  std::vector<std::pair<XqString, XqString>> moves;  // (to, from)
  moves.emplace_back(sToData, sFromData);
  if (!set.sStructure.empty()) moves.emplace_back(sToStructure, sFromStructure);
  for (const std::string& sFrom : set.companions)
    moves.emplace_back(GetCompanionName(sNewName, ExtensionOf(sFrom).c_str()), XqString(sFrom.c_str()));

  // A blob store, log or index file under the new stem that the set does
  // not bring is another table's: the moved structure would claim it.
  {
    std::vector<std::string> targets;
    for (const auto& m : moves) targets.emplace_back(m.first.GetCString());
    RefuseSecondTable(sNewName, sDataExtension, static_cast<size_t>(std::max<int32_t>(set.lFields, 0)), targets,
                      false);
  }
  // Nothing is overwritten: a set half made of another file's parts is
  // worse than a refused rename. A companion that already is the very file
  // under its new name is a rename's that a kill stopped.
  auto isOwnLink = [&](size_t i) {
    return i > 0 && xqport::SameFile(moves[i].first.GetCString(), moves[i].second.GetCString()) &&
           !SameEntry(moves[i].first.GetCString(), moves[i].second.GetCString());
  };
  for (size_t i = 0; i < moves.size(); ++i)
    if (XqIOInterface::Exists(moves[i].first.GetCString()) && !isOwnLink(i))
      XqGenerateFileException("Data file \"%s\" already exists", kFileClass, moves[i].first.GetCString(),
                              moves[i].first.GetCString());

  // Each move refuses a target that another program made after the check
  // above, instead of replacing it.
  auto move = [](const char* sTo, const char* sFrom) {
    if (xqport::RenameFileNoReplace(sFrom, sTo)) return;
    if (xqport::LastError() == EEXIST)
      XqGenerateFileException("Data file \"%s\" already exists", kFileClass, sTo, sTo);
    XqGenerateOSException("Could not rename \"%s\" to \"%s\" -- ", false, kFileClass, sFrom, sTo);
  };
  auto nameStructure = [&] { NameStructure(sToStructure.GetCString(), sToData.GetCString()); };

  // The companions take their new names beside their old ones (hard links);
  // the data file then moves in one step, and only after it do the old names
  // of the companions go. A kill at any moment leaves the whole set under
  // the old name (the data file not yet moved) or under the new one.
  //
  // While they have both names, a record beside each name tells which file
  // is the data file and where the set goes: an open or rename of either
  // name after a kill finishes the rename from it (a table made anew under
  // the old name would otherwise take the renamed table's blob store and
  // log for its own, structure file or none; one made anew under the new
  // name would take the links made there).
  const XqString sRecord = GetCompanionName(sFromData.GetCString(), kRenameExtension);
  const XqString sNewRecord = GetCompanionName(sToData.GetCString(), kRenameExtension);
  // The record beside the name the set has left goes first, and the other
  // only once it has gone (a removal that fails is tried once more): one a
  // kill or a failure leaves beside the set's name is found by the next
  // open of the table, which settles both. A record beside the new name
  // without its twin thus tells that every old name had gone.
  auto removeRecord = [&](bool bMoved) {
    const XqString* order[] = {bMoved ? &sRecord : &sNewRecord, bMoved ? &sNewRecord : &sRecord};
    for (const XqString* p : order) {
      if (!xqport::RemoveFile(p->GetCString()) && xqport::PathExists(p->GetCString()) &&
          !xqport::RemoveFile(p->GetCString()))
        return;
      xqport::SyncDirectoryOf(p->GetCString());
    }
  };
  {
    // What a kill left of a record's writing, where it needed a temporary.
    XqIniFile::RemoveLeftoverWrites(sRecord.GetCString());
    XqIniFile::RemoveLeftoverWrites(sNewRecord.GetCString());
    // One beside the new name that its settling left is another rename's,
    // which stands in the way.
    if (xqport::PathExists(sNewRecord.GetCString()))
      XqGenerateFileException("\"%s\" is in the way of renaming to \"%s\"", kFileClass, sNewRecord.GetCString(),
                              sNewRecord.GetCString(), sToData.GetCString());
    RenameRecord record;
    if (!xqport::StatPath(sFromData.GetCString(), record.data) || !ReadSamples(sFromData.GetCString(), record.samples))
      XqGenerateOSException("Could not read \"%s\" -- ", false, kFileClass, sFromData.GetCString());
    for (const auto& m : moves) record.moves.emplace_back(LeafOf(m.first.GetCString()), LeafOf(m.second.GetCString()));
    const std::string sFromFolder = FolderOf(xqport::FullPath(sFromData.GetCString()));
    const std::string sToFolder = FolderOf(xqport::FullPath(sToData.GetCString()));
    auto relative = [](const std::string& sTo, const std::string& sFrom) {
      const std::string s = std::filesystem::path(sTo).lexically_relative(sFrom).string();
      return s.empty() ? sTo : s;
    };
    record.bNewSide = false;
    record.sOtherFolder = relative(sToFolder, sFromFolder);
    const std::string sText = EncodeRenameRecord(record);
    record.bNewSide = true;
    record.sOtherFolder = relative(sFromFolder, sToFolder);
    const std::string sNewText = EncodeRenameRecord(record);
    if (!WriteRecordFile(sRecord.GetCString(), sText, sFromData.GetCString()))
      XqGenerateOSException("Could not write \"%s\" -- ", false, kFileClass, sRecord.GetCString());
    if (!WriteRecordFile(sNewRecord.GetCString(), sNewText, sFromData.GetCString())) {
      const int iError = xqport::LastError();
      removeRecord(false);
      xqport::SetLastError(iError);
      XqGenerateOSException("Could not write \"%s\" -- ", false, kFileClass, sNewRecord.GetCString());
    }
  }
  std::vector<size_t> linked;
  auto unlinkMade = [&] {
    for (size_t i : linked) xqport::RemoveFile(moves[i].first.GetCString());
  };
  bool bLinks = true;
  try {
    for (size_t i = 1; i < moves.size() && bLinks; ++i) {
      if (isOwnLink(i)) continue;
      if (xqport::LinkFile(moves[i].second.GetCString(), moves[i].first.GetCString())) {
        linked.push_back(i);
        continue;
      }
      const int iError = xqport::LastError();
      if (iError == EEXIST)
        XqGenerateFileException("Data file \"%s\" already exists", kFileClass, moves[i].first.GetCString(),
                                moves[i].first.GetCString());
      if (iError != EXDEV && iError != EPERM && iError != ENOTSUP && iError != EOPNOTSUPP && iError != EMLINK)
        XqGenerateOSException("Could not name \"%s\" \"%s\" too -- ", false, kFileClass, moves[i].second.GetCString(),
                              moves[i].first.GetCString());
      bLinks = false;  // a file system without hard links: moved one by one below
    }
    if (bLinks) move(sToData.GetCString(), sFromData.GetCString());
  } catch (XqException&) {
    unlinkMade();
    removeRecord(false);
    throw;
  }
  if (bLinks) {
    // The rename is made. The structure's old name goes after the other old
    // names, and the records last of all, once the structure names its new
    // data file: while any old name is left by a kill, a record stays
    // beside it, and a table made anew under the old name does not take the
    // renamed table's companions. What a failure leaves from here on (the
    // records, the structure's old data file name) the next open of the
    // table finishes.
    const bool bStructure = moves.size() > 1 && moves[1].first == sToStructure;
    bool bOldNamesGone = true;
    for (size_t i = moves.size() - 1; i >= 1; --i)
      bOldNamesGone = (xqport::RemoveFile(moves[i].second.GetCString()) ||
                       !xqport::PathExists(moves[i].second.GetCString())) &&
                      bOldNamesGone;
    xqport::SyncDirectoryOf(sToData.GetCString());
    // Written anew, the structure would no longer be the old name's file:
    // it is named only once every old name has gone.
    try {
      if (bOldNamesGone && bStructure) nameStructure();
      if (bOldNamesGone) removeRecord(true);
    } catch (XqException&) {
    }
    return;
  }
  unlinkMade();
  size_t ulDone = 0;
  try {
    for (; ulDone < moves.size(); ++ulDone) move(moves[ulDone].first.GetCString(), moves[ulDone].second.GetCString());
    nameStructure();
    removeRecord(true);
  } catch (XqException&) {
    // What moved goes back, so that the set stays whole under one name.
    while (ulDone > 0) {
      --ulDone;
      try {
        move(moves[ulDone].second.GetCString(), moves[ulDone].first.GetCString());
      } catch (XqException&) {
      }
    }
    // A set back under the old name needs no record; one left part-way
    // keeps it, for the next open of the old name to refuse, naming files.
    if (xqport::PathExists(sFromData.GetCString()) && !xqport::PathExists(sToData.GetCString())) removeRecord(false);
    throw;
  }
}
XQ_CATCH("RenameFileSet()", kFileClass)

// ---- A table's files, and its delete ---------------------------------------------------------
//
// Which files are a table's is decided here alone (TableFileSet), from what
// the files say, for the rename, the delete and the copy. A delete writes
// what it removes, each name with its file's identity, to a record beside
// the table before it removes anything; the next operation on the name
// finishes it from there.

namespace {

constexpr const char* kDeleteExtension = ".xqd";
// Records of the first form prove a file by device, inode and birth time;
// those of the second add the change time, for file systems that keep no
// birth time (a new file under the name may get the inode back, never the
// change time: it moves with every write, link, unlink and change of mode).
constexpr const char* kDeleteMagicFirst = "XQDELETE1";
constexpr const char* kDeleteMagic = "XQDELETE2";

bool SameNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A regular file that starts as a field index file of a form the library
// writes or has written (the header's tag, then its version).
bool ReadsAsIndexFile(const std::string& sPath) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(sPath, ec)) return false;
  const xqport::ScopedFile file(xqport::OpenFile(sPath.c_str(), xqport::kOpenRead, false));
  unsigned char header[6] = {};
  if (file.Get() < 0 || xqport::ReadFileAt(file.Get(), 0, header, sizeof header) != static_cast<int64_t>(sizeof header))
    return false;
  const unsigned uVersion = header[4] | (header[5] << 8);
  return header[0] == 3 && header[1] == 0 && header[2] == 0 && header[3] == 0 &&
         (uVersion == 400 || uVersion == 420 || uVersion == 510 || uVersion == 520 || uVersion == 530 ||
          uVersion == 540);
}

// The fields a structure file describes: its count, or its field sections
// where it keeps no count (a clustered table's).
int32_t FieldsInStructure(XqIniFile& structure) {
  int32_t lCount = 0;
  if (structure.GetSectionIndex("FileInfo") >= 0) lCount = structure.GetSection("FileInfo")->GetInt("NumberOfFields", 0);
  int32_t lSections = 0;
  while (lSections < 0xFFFF && structure.GetSectionIndex(("Field" + std::to_string(lSections + 1)).c_str()) >= 0)
    ++lSections;
  return std::clamp<int32_t>(std::max(lCount, lSections), 0, 0xFFFF);
}

// What a delete record holds: the names of the files it removes, beside
// it, each with the identity of the file it removes under that name.
struct DeleteEntry {
  std::string sLeaf;
  xqport::FileIdentity identity;
  bool bHasChanged = false;  // identity.llChangedNs was recorded
  // Still the very file recorded: the same device and inode, and born at
  // the same time where both sides know it, else changed last at the same
  // time where the record kept it.
  bool Proves(const xqport::FileIdentity& now) const {
    if (!now.SameFileAs(identity)) return false;
    if (identity.bHasBirth && now.bHasBirth) return true;
    return !bHasChanged || now.llChangedNs == identity.llChangedNs;
  }
};

std::string EncodeDeleteRecord(const std::vector<DeleteEntry>& entries) {
  std::string s = kDeleteMagic;
  s += '\n';
  s += std::to_string(entries.size()) + '\n';
  for (const DeleteEntry& e : entries) {
    PutText(s, e.sLeaf);
    s += std::to_string(e.identity.ullDevice) + ' ' + std::to_string(e.identity.ullInode) + ' ' +
         std::to_string(e.identity.llBirthNs) + ' ' + (e.identity.bHasBirth ? '1' : '0') + ' ' +
         std::to_string(e.identity.llChangedNs) + '\n';
  }
  s += "crc " + CrcText(Crc(0, s.data(), s.size())) + "\nend\n";
  return s;
}

// Whether sLeaf may be a file of the set of the table whose delete record
// is sRecordLeaf: a name under its stem ("<stem>.<extension>"), or a commit's
// transaction file named after its data file ("Yv_<stem>.<...>").
bool UnderRecordStem(const std::string& sLeaf, const std::string& sRecordLeaf) {
  const std::string sStem = std::filesystem::path(sRecordLeaf).stem().string() + '.';
  if (sLeaf == sRecordLeaf || sLeaf.size() <= sStem.size()) return false;
  return sLeaf.compare(0, sStem.size(), sStem) == 0 ||
         (sLeaf.size() > sStem.size() + 3 && sLeaf.compare(0, 3 + sStem.size(), "Yv_" + sStem) == 0);
}

// False when the text is not a whole record of the table whose record is
// named sRecordLeaf (one naming a file outside its set is none).
bool DecodeDeleteRecord(const std::string& s, std::vector<DeleteEntry>& entries, const std::string& sRecordLeaf) {
  RecordReader in(s);
  auto line = [&](std::string& sLine) { return in.Line(sLine); };
  auto number = [](const std::string& sText, size_t& i, auto& value) { return RecordReader::Number(sText, i, value); };
  std::string sLine;
  size_t ulCount = 0;
  if (!line(sLine) || (sLine != kDeleteMagic && sLine != kDeleteMagicFirst)) return false;
  const bool bChanged = sLine == kDeleteMagic;
  if (!line(sLine)) return false;
  size_t i = 0;
  if (!number(sLine, i, ulCount) || i != sLine.size() || ulCount > 0x10010) return false;
  entries.clear();
  for (size_t k = 0; k < ulCount; ++k) {
    DeleteEntry e;
    if (!in.Text(e.sLeaf)) return false;
    if (e.sLeaf.find('/') != std::string::npos || e.sLeaf == "." || e.sLeaf == ".." ||
        !UnderRecordStem(e.sLeaf, sRecordLeaf))
      return false;
    int iBirth = 0;
    i = 0;
    if (!line(sLine) || !number(sLine, i, e.identity.ullDevice) || !number(sLine, i, e.identity.ullInode) ||
        !number(sLine, i, e.identity.llBirthNs) || !number(sLine, i, iBirth) || iBirth < 0 || iBirth > 1)
      return false;
    if (bChanged && !number(sLine, i, e.identity.llChangedNs)) return false;
    if (i != sLine.size()) return false;
    e.bHasChanged = bChanged;
    e.identity.bHasBirth = iBirth == 1;
    entries.push_back(std::move(e));
  }
  const size_t ulChecked = in.At();
  return line(sLine) && sLine == "crc " + CrcText(Crc(0, s.data(), ulChecked)) && line(sLine) && sLine == "end" &&
         in.At() == s.size();
}

}  // namespace

int32_t XqFile::CountFieldsWithoutStructure(const char*) const { return 0; }

bool XqFile::TakesStructureNaming(const std::string&, const std::string&) const { return false; }

void XqFile::AddEarlierFormFiles(const std::string&, TableFiles&) const {}

namespace {

// The value of "FileName" in a structure file's "FileInfo" section; false
// where the name is no readable structure file.
bool NamedInStructure(const std::string& sStructure, std::string& sNamed) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(sStructure, ec)) return false;
  XqIniFile structure(sStructure.c_str(), true, false, kIniFlags);
  sNamed.clear();
  if (structure.GetSectionIndex("FileInfo") >= 0) sNamed = structure.GetSection("FileInfo")->GetString("FileName", "");
  return true;
}

// Whether a structure naming sNamed names another data file of the stem of
// sOwn (a leaf): one naming none, or a file under another stem (a structure
// copied or moved by hand keeps its old name), names no table beside it.
bool NamesAnotherOfTheStem(const std::string& sNamed, const std::string& sOwn) {
  const std::filesystem::path named(sNamed), own(sOwn);
  return !sNamed.empty() && !SameNoCase(sNamed, sOwn) && SameNoCase(named.stem().string(), own.stem().string());
}

}  // namespace

std::string XqFile::ClaimingStructure(const char* sDataFile) const try {
  if (sDataFile == nullptr || *sDataFile == '\0') return {};
  const std::string sStructure = GetCompanionName(sDataFile, kStructureExtension).GetCString();
  std::string sNamed;
  if (!NamedInStructure(sStructure, sNamed)) return {};
  const std::string sOwn = XqFileName(sDataFile).GetCompleteFileName();
  if (!NamesAnotherOfTheStem(sNamed, sOwn) || TakesStructureNaming(sNamed, sDataFile)) return {};
  return sStructure;
}
XQ_CATCH("ClaimingStructure()", kFileClass)

void XqFile::RefuseClaimedCompanions(const char* sWhat) const {
  if (m_sClaimedBy.empty()) return;
  std::string sNamed;
  try {
    NamedInStructure(m_sClaimedBy, sNamed);
  } catch (XqException&) {
  }
  XqGenerateFileException("\"%s\" cannot use %s beside it: the files under its stem are the table \"%s\"'s, whose "
                          "structure \"%s\" names it. Give \"%s\" a name of its own",
                          kFileClass, m_sClaimedBy.c_str(), GetFileName(), sWhat, sNamed.c_str(), m_sClaimedBy.c_str(),
                          GetFileName());
}

void XqFile::RefuseSecondTable(const char* sName, const char* sDataExtension, size_t ulFields,
                               const std::vector<std::string>& except, bool bSettle) try {
  if (sName == nullptr || sDataExtension == nullptr) return;
  const std::string sData = GetCompanionName(sName, sDataExtension).GetCString();
  // What a rename a kill stopped left under the name is the renamed
  // table's: the open of the name settles it from the rename's record.
  if (bSettle && xqport::NameTaken(GetCompanionName(sName, kRenameExtension).GetCString())) return;
  auto excepted = [&](const std::string& s) { return std::find(except.begin(), except.end(), s) != except.end(); };
  // Companions are another table's only where another table is: a data
  // file of another driver under the stem (files a person left beside no
  // table are no table's).
  bool bAnother = false;
  if (const vecXqFileTypes* pTypes = XqGetFileTypes(); pTypes != nullptr)
    for (const XqFileType* pType : *pTypes) {
      const char* sExtension = pType != nullptr ? pType->GetDefaultExtension() : nullptr;
      if (sExtension == nullptr || *sExtension == '\0' || SameNoCase(sExtension, sDataExtension)) continue;
      std::error_code ec;
      bAnother = bAnother || std::filesystem::is_regular_file(
                                 std::string(GetCompanionName(sName, sExtension).GetCString()), ec);
    }
  if (!bAnother) return;
  std::vector<std::string> found;
  for (const char* sExtension : {kBlobExtension, kLogExtension}) {
    const std::string s = GetCompanionName(sName, sExtension).GetCString();
    if (xqport::NameTaken(s.c_str()) && !excepted(s)) found.push_back(s);
  }
  for (size_t i = 0; i < std::min<size_t>(ulFields, 0xFFFF); ++i) {
    const std::string s = GetCompanionName(sName, IndexExtension(static_cast<uint32_t>(i)).GetCString()).GetCString();
    if (ReadsAsIndexFile(s) && !excepted(s)) found.push_back(s);
  }
  if (found.empty()) return;
  XqGenerateFileException("\"%s\" is another table's, under the stem of \"%s\": a stem holds one table. Give the "
                          "new table another name",
                          kFileClass, found.front().c_str(), found.front().c_str(), sData.c_str());
}
XQ_CATCH("RefuseSecondTable()", kFileClass)

XqFile::TableFiles XqFile::TableFileSet(const char* sName, const char* sDataExtension,
                                        const std::vector<const char*>& sCompanions) const try {
  if (sName == nullptr || sDataExtension == nullptr)
    XqGenerateException("Invalid parameter (null) in TableFileSet", kFileClass);
  TableFiles set;
  set.sData = GetCompanionName(sName, sDataExtension).GetCString();
  const std::string sStructure = GetCompanionName(sName, kStructureExtension).GetCString();
  // The blob store, log, the driver's companions and index files are the
  // table's unless the structure file under the stem is another table's.
  bool bShared = true;
  int32_t lFields = -1;
  std::error_code ec;
  if (std::filesystem::is_regular_file(sStructure, ec)) {
    XqIniFile structure(sStructure.c_str(), true, false, kIniFlags);
    const std::string sOwn = XqFileName(set.sData.c_str()).GetCompleteFileName();
    std::string sNamed;
    if (structure.GetSectionIndex("FileInfo") >= 0) sNamed = structure.GetSection("FileInfo")->GetString("FileName", "");
    // A structure naming another data file of the same stem is that
    // table's (unless the driver made it so in an earlier release).
    if (NamesAnotherOfTheStem(sNamed, sOwn) && !TakesStructureNaming(sNamed, set.sData)) {
      bShared = false;
    } else {
      set.sStructure = sStructure;
      lFields = FieldsInStructure(structure);
    }
  }
  if (!bShared) return set;
  if (lFields < 0) lFields = std::clamp<int32_t>(CountFieldsWithoutStructure(set.sData.c_str()), 0, 0xFFFF);
  set.lFields = lFields;
  auto add = [&](const char* sExtension) {
    const std::string s = GetCompanionName(sName, sExtension).GetCString();
    if (xqport::PathExists(s.c_str()) && std::find(set.companions.begin(), set.companions.end(), s) == set.companions.end())
      set.companions.push_back(s);
  };
  add(kBlobExtension);
  add(kLogExtension);
  for (const char* sExtension : sCompanions) add(sExtension);
  for (int32_t i = 0; i < lFields; ++i) {
    const std::string s = GetCompanionName(sName, IndexExtension(static_cast<uint32_t>(i)).GetCString()).GetCString();
    if (ReadsAsIndexFile(s)) set.companions.push_back(s);
  }
  if (!set.sStructure.empty()) AddEarlierFormFiles(set.sData, set);
  return set;
}
XQ_CATCH("TableFileSet()", kFileClass)

void XqFile::FinishInterruptedDelete(const char* sDataFile) try {
  if (sDataFile == nullptr || *sDataFile == '\0') return;
  const std::string sRecord = GetCompanionName(sDataFile, kDeleteExtension).GetCString();
  // The name is the library's: anything but a record there (a folder a
  // user made) stops every operation on the table until it is moved.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(sRecord, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    XqGenerateFileException("\"%s\" is not a delete record of \"%s\", but its name is the one the table's delete "
                            "record takes: move or rename it, then try again",
                            kFileClass, sRecord.c_str(), sRecord.c_str(), sDataFile);
  std::string sText;
  if (!ReadRenameRecord(sRecord.c_str(), sText)) return;
  std::vector<DeleteEntry> entries;
  if (!DecodeDeleteRecord(sText, entries, LeafOf(sRecord)))
    XqGenerateFileException("The delete record \"%s\" is damaged; the files of the table it names may be partly "
                            "deleted. Move it away once they are checked",
                            kFileClass, sRecord.c_str(), sRecord.c_str());
  const std::string sFolder = FolderOf(sRecord);
  // Only a file that is still the very one the delete took goes; a file
  // made under the name since is another's.
  for (const DeleteEntry& e : entries) {
    const std::string sPath = InFolder(sFolder, e.sLeaf);
    xqport::FileIdentity now;
    if (xqport::StatPath(sPath.c_str(), now) && e.Proves(now)) RemoveNamed(sPath);
  }
  xqport::SyncDirectoryOf(sRecord.c_str());
  RemoveNamed(sRecord);
  xqport::SyncDirectoryOf(sRecord.c_str());
}
XQ_CATCH("FinishInterruptedDelete()", kFileClass)

void XqFile::DeleteFileSet(const char* sName, bool bDeleteStructure, bool bDeleteData,
                           std::initializer_list<const char*> sCompanions) try {
  if (sName == nullptr) XqGenerateException("Invalid parameter (null) in DeleteFile", kFileClass);
  const std::string sData = GetCompanionName(sName, GetDefaultExtension()).GetCString();
  FinishInterruptedDelete(sData.c_str());
  std::unique_ptr<FileHold> hold;
  std::vector<std::string> remove;  // in the order they go
  if (bDeleteData) {
    // A rename a kill stopped after it moved the data file away leaves old
    // names here; one stopped before gave the companions new names too.
    if (!xqport::PathExists(sData.c_str())) FinishInterruptedRename(sData.c_str());
    if (xqport::PathExists(sData.c_str())) {
      // Held alone: a journal a killed edit left is applied first (removed
      // files would leave it beside no table, for a table made later under
      // the name), an earlier release's rewrite is finished, and no edit of
      // another object runs while the files go.
      hold = HoldFile(sData.c_str(), true);
      FinishInterruptedRename(sData.c_str(), hold.get(), true);
    }
    // What killed operations left beside the table (a pack's files aside,
    // a structure's write) goes with it.
    XqWholeFile::RemoveLeftovers(sData.c_str());
    // A commit a kill stopped left its files named after the table.
    if (const XqTransactionHooks* pHooks = XqGetTransactionHooks(); pHooks != nullptr && pHooks->pListCommitFiles)
      pHooks->pListCommitFiles(sData.c_str(), remove);
  }
  const TableFiles set = TableFileSet(sName, GetDefaultExtension(), sCompanions);
  // The companions before the data file: a delete stopped part-way is
  // finished from its record, and never leaves a companion beside no table.
  if (bDeleteData) remove.insert(remove.end(), set.companions.rbegin(), set.companions.rend());
  if (bDeleteStructure && !set.sStructure.empty()) remove.push_back(set.sStructure);
  if (bDeleteData) remove.push_back(sData);
  std::vector<DeleteEntry> entries;
  const std::string sFolder = FolderOf(xqport::FullPath(sData.c_str()));
  for (const std::string& s : remove) {
    DeleteEntry e;
    e.sLeaf = LeafOf(s);
    if (FolderOf(xqport::FullPath(s.c_str())) != sFolder || !xqport::StatPath(s.c_str(), e.identity)) continue;
    e.bHasChanged = true;
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return;
  const std::string sRecord = GetCompanionName(sData.c_str(), kDeleteExtension).GetCString();
  XqIniFile::RemoveLeftoverWrites(sRecord.c_str());
  if (!WriteRecordFile(sRecord.c_str(), EncodeDeleteRecord(entries), sData.c_str())) {
    if (xqport::LastError() == EEXIST)
      XqGenerateFileException("\"%s\" is in the way of deleting \"%s\"", kFileClass, sRecord.c_str(), sRecord.c_str(),
                              sData.c_str());
    XqGenerateOSException("Could not write \"%s\" -- ", false, kFileClass, sRecord.c_str());
  }
  FinishInterruptedDelete(sData.c_str());
}
XQ_CATCH("DeleteFileSet()", kFileClass)
