// Whole-file operations as one edit of the table's own files (see the header).
#include "xqwholefile.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "port/xqport.h"
#include "xqexcept.h"
#include "xqiointerface.h"
#include "xqiounbuffered.h"
#include "xqjournal.h"

namespace {

constexpr const char* kClass = "XqWholeFile";
// The block each file's new content is written in: large enough for the
// disk, small beside any table.
constexpr uint32_t kBlock = 1u << 20;

std::string AsidePrefix(const char* sTable) {
  return "." + std::filesystem::path(xqport::FullPath(sTable)).filename().string() + ".aside.";
}

std::string ReadWhole(int iFile, const std::string& sName, int64_t llLength) {
  std::string s(static_cast<std::size_t>(llLength), '\0');
  if (xqport::ReadFileAt(iFile, 0, s.data(), s.size()) != llLength)
    XqGenerateOSException("Could not read \"%s\" -- ", false, kClass, sName.c_str());
  return s;
}

}  // namespace

void XqWholeFile::WriteBack(const std::vector<Content>& files) try {
  if (files.empty()) return;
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
    std::vector<char> block(kBlock);
    for (const Content& f : files) {
      const uint32_t ulUnit = std::clamp<uint32_t>(f.ulUnit, 1, kBlock);
      const uint32_t ulBlock = kBlock / ulUnit * ulUnit;
      for (uint64_t ullAt = 0; ullAt < f.ullLength;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(ulBlock, f.ullLength - ullAt));
        f.read(ullAt, block.data(), n);
        f.pTarget->WriteTo(ullAt, block.data(), n);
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
  const std::filesystem::path table(xqport::FullPath(sTable));
  const int iFile = xqport::CreateTempFile(table.parent_path().c_str(), AsidePrefix(sTable).c_str(), sPath);
  if (iFile < 0) XqGenerateOSException("Could not create a file beside \"%s\" -- ", false, kClass, sTable);
  // Locked while its writer lives: an open removes only one nobody holds.
  if (!xqport::LockRange(iFile, true, 0, 0)) {
    xqport::CloseFile(iFile);
    xqport::RemoveFile(sPath.c_str());
    XqGenerateOSException("Could not lock \"%s\" -- ", false, kClass, sPath.c_str());
  }
  return iFile;
}
XQ_CATCH("MakeAside()", kClass)

void XqWholeFile::RemoveLeftAside(const char* sTable) {
  const std::filesystem::path table(xqport::FullPath(sTable));
  const std::string sPrefix = AsidePrefix(sTable);
  std::error_code error;
  std::vector<std::string> found;
  for (std::filesystem::directory_iterator it(table.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string sName = it->path().filename().string();
    // The prefix and the six characters the temporary name adds.
    if (sName.size() == sPrefix.size() + 6 && sName.compare(0, sPrefix.size(), sPrefix) == 0)
      found.push_back(it->path().string());
  }
  for (const std::string& s : found) {
    const xqport::ScopedFile file(xqport::OpenFile(s.c_str(), xqport::kOpenWrite, false));
    if (file.Get() < 0) continue;
    if (xqport::TryLockRange(file.Get(), true, 0, 0) != xqport::LockResult::kGranted) continue;
    xqport::RemoveFile(s.c_str());
  }
}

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
        const xqport::ScopedFile to(xqport::CreateNewFile(pair.sTo.c_str()));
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
  };
  std::vector<std::unique_ptr<Made>> made;
  auto refuseTaken = [&](const std::string& sName) {
    XqGenerateFileException("\"%s\" was made by another user meanwhile; the copy was not made", kClass,
                            sName.c_str(), sName.c_str());
  };
  try {
    if (xqport::PathExists(sData)) refuseTaken(files.front().sTo);
    // A companion under its name beside no data file belongs to no table: it
    // is replaced, unless it changes meanwhile.
    std::vector<std::optional<xqport::FileIdentity>> before;
    for (const CopyPair& pair : files) {
      xqport::FileIdentity identity;
      before.push_back(xqport::StatPath(pair.sTo.c_str(), identity) ? std::optional(identity) : std::nullopt);
    }
    std::vector<char> buffer(kBlock);
    for (const CopyPair& pair : files) {
      made.push_back(std::make_unique<Made>());
      Made& m = *made.back();
      const xqport::ScopedFile from(xqport::OpenFile(pair.sFrom.c_str(), xqport::kOpenRead, false));
      if (from.Get() < 0) XqGenerateOSException("Could not open \"%s\" -- ", false, kClass, pair.sFrom.c_str());
      m.file.Reset(xqport::CreateUnnamedFileBeside(pair.sTo.c_str()));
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
      if (bThere != before[i].has_value() || (bThere && !now.SameFileAs(*before[i]))) refuseTaken(sTo);
      if (bThere && i > 0 && !xqport::RemoveFile(sTo.c_str()))
        XqGenerateOSException("Could not remove \"%s\" -- ", false, kClass, sTo.c_str());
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
