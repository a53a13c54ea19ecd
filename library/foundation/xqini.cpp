#include "xqini.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "port/xqport.h"
#include "xqblob.h"
#include "xqfilename.h"
#include "xqiointerface.h"
#include "xqstream.h"

namespace {

constexpr int32_t kReadLock = 0x100;

// The run time's upper-case mapping of the C locale: only a to z change,
// whatever the process locale.
char UpperC(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperText(const char* s) {
  std::string sUpper(s != nullptr ? s : "");
  for (char& c : sUpper) c = UpperC(c);
  return sUpper;
}

// Room for one more element, so that the push_back that follows cannot fail;
// growing geometrically keeps a long run of additions linear.
template <class V>
void ReserveOneMore(V& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(8, v.capacity() * 2));
}

// Sections below this many lines are searched directly: cheaper than hashing.
constexpr size_t kKeyIndexMinLines = 8;

bool EqualNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (UpperC(*a) != UpperC(*b)) return false;
  return *a == *b;
}

bool BeginsWithNoCase(const char* sText, const char* sPrefix) {
  for (; *sPrefix; ++sText, ++sPrefix)
    if (!*sText || UpperC(*sText) != UpperC(*sPrefix)) return false;
  return true;
}

bool IsTrimmed(unsigned char c) { return c <= 32; }

constexpr const char* kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr uint32_t kUtf8ByteOrderMarkLength = 3;

// The text with every byte up to 32 removed at both ends.
std::string Trimmed(const char* sBegin, const char* sEnd) {
  while (sBegin < sEnd && IsTrimmed(static_cast<unsigned char>(*sBegin))) ++sBegin;
  while (sEnd > sBegin && IsTrimmed(static_cast<unsigned char>(sEnd[-1]))) --sEnd;
  return std::string(sBegin, sEnd);
}

std::string Trimmed(const char* sText) { return Trimmed(sText, sText + std::strlen(sText)); }

bool IsHeader(const char* sLine) {
  const size_t n = std::strlen(sLine);
  return n > 0 && sLine[0] == '[' && sLine[n - 1] == ']';
}

// The leading decimal number of a text as the C run time's atoi reads it
// (sign, then digits up to the first other character), kept inside 32 bits.
int32_t LeadingDecimal(const char* s) {
  bool bNegative = false;
  if (*s == '-' || *s == '+') bNegative = (*s++ == '-');
  int64_t llValue = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    llValue = llValue * 10 + (*s - '0');
    if (llValue > 2147483648LL) llValue = 2147483648LL;
  }
  if (bNegative) llValue = -llValue;
  if (llValue > INT32_MAX) llValue = INT32_MAX;
  return static_cast<int32_t>(llValue);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A READ lock on the whole file for the duration of one read.
class WholeFileReadLock {
 public:
  // Waited for by the library's one wait (XqLockWait), then refused naming
  // the file: a writer that keeps the file never stops a reader for ever.
  explicit WholeFileReadLock(XqIOInterface& io) : m_io(io) {
    if (!m_io.WaitLock(kReadLock, 0, 0))
      XqGenerateFileException("\"%s\" is being written by another user; try again later", "XqIniFile",
                              m_io.GetFileName(), m_io.GetFileName());
    m_bHeld = true;
  }
  WholeFileReadLock(const WholeFileReadLock&) = delete;
  WholeFileReadLock& operator=(const WholeFileReadLock&) = delete;
  void Release() {
    if (!m_bHeld) return;
    m_bHeld = false;
    m_io.UnLock(kReadLock, 0, 0);
  }
  ~WholeFileReadLock() {
    // Only reached with the lock still held when a failure is on its way.
    if (m_bHeld) try {
        m_io.UnLock(kReadLock, 0, 0);
      } catch (...) {
      }
  }

 private:
  XqIOInterface& m_io;
  bool m_bHeld = false;
};

// Moves to the start of the file, dropping whatever the file object's buffer
// holds: those bytes may have been read before the lock was taken. A seek
// from the end always goes to the file, and the start then lies outside the
// (empty) buffer.
void RewindFromDisk(XqIOInterface& io) {
  io.Seek(0, 2);
  io.Seek(0, 0);
}

}  // namespace

// ---- XqIniLine ----------------------------------------------------------------

XqIniLine::XqIniLine(const char* sLine) try {
  const char* sEqual = sLine != nullptr ? std::strchr(sLine, '=') : nullptr;
  if (sEqual == nullptr) {
    AssignKey(sLine);
    return;
  }
  const std::string sKey(sLine, sEqual);
  AssignKey(sKey.c_str());
  SetValue(sEqual + 1);
}
XQ_CATCH("Constructor(char *sLine)", "XqIniLine")

XqIniLine::XqIniLine(const char* sKey, const char* sValue) try {
  AssignKey(sKey);
  SetValue(sValue);
}
XQ_CATCH("Constructor(char *sKey, char *sValue)", "XqIniLine")

XqIniLine::XqIniLine(const XqIniLine& other) try {
  XqCopyString(&m_sKey.p, other.m_sKey.p);
  if (other.m_sValue.p != nullptr) XqCopyString(&m_sValue.p, other.m_sValue.p);
}
XQ_CATCH("Copy()", "XqIniLine")

XqIniLine& XqIniLine::operator=(const XqIniLine& other) try {
  if (this != &other) {
    XqCopyString(&m_sKey.p, other.m_sKey.p);
    s_ullKeyChanges.fetch_add(1, std::memory_order_relaxed);
    if (other.m_sValue.p != nullptr) {
      XqCopyString(&m_sValue.p, other.m_sValue.p);
    } else {
      XqFree(m_sValue.p);
      m_sValue.p = nullptr;
    }
  }
  return *this;
}
XQ_CATCH("Assignment operator", "XqIniLine")

XqIniLine::~XqIniLine() = default;

XqIniLine* XqIniLine::Clone() const try { return new XqIniLine(*this); }
XQ_CATCH("Clone()", "XqIniLine")

void XqIniLine::SetKey(const char* sKey) try {
  AssignKey(sKey);
  s_ullKeyChanges.fetch_add(1, std::memory_order_relaxed);
}
XQ_CATCH("SetKey()", "XqIniLine")

void XqIniLine::AssignKey(const char* sKey) {
  const std::string sTrimmed = Trimmed(sKey != nullptr ? sKey : "");
  // Written as "key=value", such a key would come back as another key, a
  // comment, the end of the section or more than one line.
  if (sTrimmed.find_first_of("=\r\n") != std::string::npos || (!sTrimmed.empty() && (sTrimmed[0] == '[' || sTrimmed[0] == ';')))
    XqGenerateException("Invalid key \"%s\": a key may not hold \"=\" or a line break, nor begin with \"[\" or \";\"",
                        "XqIniLine", sTrimmed.c_str());
  XqCopyString(&m_sKey.p, sTrimmed.c_str());
}

void XqIniLine::SetValue(const char* sValue) try {
  if (sValue != nullptr && std::strpbrk(sValue, "\r\n") != nullptr)
    XqGenerateException("Invalid value for key \"%s\": a value may not hold a line break", "XqIniLine", GetKey());
  XqCopyString(&m_sValue.p, sValue);
}
XQ_CATCH("SetValue()", "XqIniLine")

// ---- XqIniSection -------------------------------------------------------------

XqIniSection::XqIniSection(const char* sName) try {
  m_comments.emplace_back();
  SetName(sName);
  m_bModified = false;
}
XQ_CATCH("Constructor(char *sName)", "XqIniSection")

XqIniSection::XqIniSection(const XqIniSection& other) try
    : m_lines(other.m_lines), m_comments(other.m_comments), m_bModified(other.m_bModified), m_bLoaded(other.m_bLoaded) {
  if (other.m_sName.p != nullptr) XqCopyString(&m_sName.p, other.m_sName.p);
}
XQ_CATCH("Copy constructor", "XqIniSection")

XqIniSection::~XqIniSection() = default;

XqIniSection* XqIniSection::Clone() const try { return new XqIniSection(*this); }
XQ_CATCH("Clone()", "XqIniSection")

void XqIniSection::SetName(const char* sName) try {
  if (sName == nullptr || sName == m_sName.p) return;
  if (sName[0] == '[') {
    XqCopyString(&m_sName.p, sName);
  } else {
    const std::string sBracketed = std::string("[") + sName + "]";
    XqCopyString(&m_sName.p, sBracketed.c_str());
  }
  m_bModified = true;
  if (m_pOwner != nullptr) m_pOwner->SectionRenamed();
}
XQ_CATCH("SetName()", "XqIniSection")

XqIniLine* XqIniSection::GetLine(int32_t i) try { return m_lines[i]; }
XQ_CATCH("GetLine()", "XqIniSection")

const XqIniLine* XqIniSection::GetLine(int32_t i) const try { return m_lines[i]; }
XQ_CATCH("GetLine()", "XqIniSection")

const XqVector<XqString>& XqIniSection::GetComments(int32_t i) const try { return m_comments[i]; }
XQ_CATCH("GetComments()", "XqIniSection")

int32_t XqIniSection::FindKey(const char* sKey) const {
  if (sKey == nullptr) return -1;
  if (m_lines.size() < kKeyIndexMinLines) {
    for (size_t i = 0; i < m_lines.size(); ++i)
      if (EqualNoCase(m_lines.at(i)->GetKey(), sKey)) return static_cast<int32_t>(i);
    return -1;
  }
  if (!m_bKeyIndexValid || m_ullKeyChangesSeen != XqIniLine::KeyChanges()) {
    m_keyIndex.clear();
    m_keyIndex.reserve(m_lines.size());
    for (size_t i = 0; i < m_lines.size(); ++i)
      m_keyIndex.emplace(UpperText(m_lines.at(i)->GetKey()), static_cast<int32_t>(i));  // the first one stays
    m_bKeyIndexValid = true;
    m_ullKeyChangesSeen = XqIniLine::KeyChanges();
  }
  const auto it = m_keyIndex.find(UpperText(sKey));
  return it != m_keyIndex.end() ? it->second : -1;
}

const char* XqIniSection::ValueOf(const char* sKeyName) const {
  const int32_t i = FindKey(sKeyName);
  return i >= 0 ? m_lines.at(static_cast<size_t>(i))->GetValue() : "";
}

const char* XqIniSection::GetString(const char* sKeyName, const char* sDefault) try {
  const int32_t i = FindKey(sKeyName);
  const char* sValue = i >= 0 ? m_lines[i]->GetValue() : sDefault;
  // The default may be this section's own return buffer: XqCopyString keeps it.
  XqCopyString(&m_sReturn.p, sValue);
  return m_sReturn.p;
}
XQ_CATCH("GetString(char *sKeyName, char *sDefault)", "XqIniSection")

char* XqIniSection::GetString(const char* sKeyName, const char* sDefault, char* sReturn, uint32_t ulSize) try {
  if (sReturn == nullptr) XqGenerateException("null pointer: sReturn", "XqIniSection");
  if (ulSize == 0) XqGenerateException("A buffer of size 0 cannot hold the value of \"%s\"", "XqIniSection", sKeyName ? sKeyName : "");
  const char* sValue = GetString(sKeyName, sDefault);
  const size_t n = std::min<size_t>(std::strlen(sValue), ulSize - 1);
  std::memcpy(sReturn, sValue, n);
  sReturn[n] = '\0';
  return sReturn;
}
XQ_CATCH("GetString(char *sKeyName, char *sDefault, char *sReturn, unsigned long ulSize)", "XqIniSection")

int32_t XqIniSection::GetInt(const char* sKeyName, int32_t lDefault) try {
  const std::string sValue = Trimmed(ValueOf(sKeyName));
  if (sValue.empty()) return lDefault;
  if (sValue.find_first_not_of("-0123456789") == std::string::npos) return LeadingDecimal(sValue.c_str());
  if (sValue.compare(0, 2, "0x") == 0) {
    // Hexadecimal digits after the prefix up to the first other character;
    // none keeps the default. Large values stop at all bits set.
    uint64_t ullValue = 0;
    size_t k = 2;
    for (; k < sValue.size() && HexDigit(sValue[k]) >= 0; ++k) {
      ullValue = ullValue * 16 + static_cast<uint64_t>(HexDigit(sValue[k]));
      if (ullValue > 0xFFFFFFFFull) ullValue = 0xFFFFFFFFull;
    }
    if (k == 2) return lDefault;
    return static_cast<int32_t>(static_cast<uint32_t>(ullValue));
  }
  return lDefault;
}
XQ_CATCH("GetInt()", "XqIniSection")

bool XqIniSection::GetBool(const char* sKeyName, bool bDefault) try {
  const std::string sValue = Trimmed(ValueOf(sKeyName));
  if (sValue.empty()) return bDefault;
  if (EqualNoCase(sValue.c_str(), "true") || EqualNoCase(sValue.c_str(), "yes")) return true;
  return LeadingDecimal(sValue.c_str()) == 1;
}
XQ_CATCH("GetBool()", "XqIniSection")

char* XqIniSection::GetBinaryString(const char* sKeyName, char* sReturn, uint32_t ulSize, char cFill) try {
  if (sReturn == nullptr) XqGenerateException("null pointer: sReturn", "XqIniSection");
  // Every step below writes size - 1 bytes or relies on room for a NUL.
  if (ulSize == 0) XqGenerateException("A buffer of size 0 cannot hold the binary string \"%s\"", "XqIniSection", sKeyName ? sKeyName : "");
  const char* sValue = ValueOf(sKeyName);
  std::memset(sReturn, 0, ulSize);
  const size_t n = std::strlen(sValue);
  if (n == 0) {
    std::memset(sReturn, cFill, ulSize - 1);
    return sReturn;
  }
  if (ulSize - 1 < n / 2) XqGenerateException("sReturn string not big enough", "XqIniSection");
  int iHigh = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = sValue[k];
    int iDigit;
    if (c >= '0' && c <= '9')
      iDigit = c - '0';
    else if (c >= 'A' && c <= 'F')
      iDigit = c - 'A' + 10;
    else
      XqGenerateException("Invalid binary string", "XqIniSection");
    if (k % 2 == 0)
      iHigh = iDigit;  // an unpaired last digit is never stored
    else
      sReturn[k / 2] = static_cast<char>((iHigh << 4) | iDigit);
  }
  return sReturn;
}
XQ_CATCH("GetBinaryString()", "XqIniSection")

void XqIniSection::SetString(const char* sKeyName, const char* sValue) try {
  if (sKeyName == nullptr || sValue == nullptr) return;
  const int32_t i = FindKey(sKeyName);
  if (i >= 0) {
    if (*sValue)
      m_lines[i]->SetValue(sValue);
    else
      DeleteLine(i);
    m_bModified = true;
  } else if (*sValue) {
    AppendLine(new XqIniLine(sKeyName, sValue));
    m_bModified = true;
  }
}
XQ_CATCH("SetString()", "XqIniSection")

void XqIniSection::SetInt(const char* sKeyName, int32_t lValue) try {
  char sText[16];
  std::snprintf(sText, sizeof sText, "%d", static_cast<int>(lValue));
  SetString(sKeyName, sText);
}
XQ_CATCH("SetInt()", "XqIniSection")

void XqIniSection::SetBool(const char* sKeyName, bool bValue) try { SetString(sKeyName, bValue ? "true" : "false"); }
XQ_CATCH("SetBool()", "XqIniSection")

void XqIniSection::SetBinaryString(const char* sKeyName, const void* pBytes, uint32_t ulCount) try {
  if (pBytes == nullptr && ulCount != 0) XqGenerateException("null pointer: pBytes", "XqIniSection");
  static const char kDigits[] = "0123456789ABCDEF";
  std::string sHex;
  sHex.reserve(static_cast<size_t>(ulCount) * 2);
  const auto* p = static_cast<const unsigned char*>(pBytes);
  for (uint32_t k = 0; k < ulCount; ++k) {
    sHex += kDigits[p[k] >> 4];
    sHex += kDigits[p[k] & 0x0F];
  }
  SetString(sKeyName, sHex.c_str());
}
XQ_CATCH("SetBinaryString()", "XqIniSection")

void XqIniSection::AddLine(const char* sLine) try {
  if (sLine == nullptr || *sLine == '\0') return;
  AppendLine(new XqIniLine(sLine));
  m_bModified = true;
}
XQ_CATCH("AddLine(char *sLine)", "XqIniSection")

void XqIniSection::AppendLine(XqIniLine* pLine) {
  std::unique_ptr<XqIniLine> line(pLine);
  ReserveOneMore(m_lines);
  ReserveOneMore(m_comments);
  // The comments gathered in the last group now stand before the new line.
  m_comments.emplace_back();
  m_lines.push_back(line.release());
  if (m_bKeyIndexValid) m_keyIndex.emplace(UpperText(m_lines.back()->GetKey()), static_cast<int32_t>(m_lines.size() - 1));
}

void XqIniSection::DeleteLine(int32_t i) {
  // The comments that stood before the deleted line move on to the next key
  // line (or to the end), so that no comment is lost.
  XqVector<XqString>& next = m_comments.at(i + 1);
  XqVector<XqString>& mine = m_comments.at(i);
  next.insert(next.begin(), mine.begin(), mine.end());
  m_comments.erase(m_comments.begin() + i);
  m_lines.DeleteRange(m_lines.begin() + i, m_lines.begin() + i + 1);
  m_bKeyIndexValid = false;
}

void XqIniSection::LoadSection(XqIOInterface& io) try {
  // A read that fails part-way takes back the lines it added, so that a
  // later load does not add them twice.
  const size_t uLines = m_lines.size();
  const size_t uLastComments = m_comments.back().size();
  struct Rollback {
    XqIniSection& section;
    size_t uLines, uLastComments;
    bool bDone = false;
    ~Rollback() {
      if (bDone) return;
      section.m_lines.DeleteRange(section.m_lines.begin() + static_cast<ptrdiff_t>(uLines), section.m_lines.end());
      section.m_bKeyIndexValid = false;
      section.m_comments.resize(uLines + 1);
      section.m_comments.back().resize(uLastComments);
    }
  } rollback{*this, uLines, uLastComments};

  XqString sLine;
  for (;;) {
    const uint32_t ulStart = io.Tell();
    if (io.ReadLine(sLine) == 0) break;
    sLine.Deblank();
    const char* s = sLine.GetCString();
    if (*s == '\0') continue;
    if (*s == '[') {
      io.Seek(static_cast<int32_t>(ulStart), 0);
      break;
    }
    if (*s == ';') {
      m_comments.back().push_back(XqString(s + 1));
      continue;
    }
    const char* sEqual = std::strchr(s, '=');
    const std::string sKey = sEqual ? Trimmed(s, sEqual) : std::string(s);
    std::string sValue = sEqual ? Trimmed(sEqual + 1) : std::string();
    if (sValue.size() >= 2 && sValue.front() == '"' && sValue.back() == '"') sValue = sValue.substr(1, sValue.size() - 2);
    AppendLine(new XqIniLine(sKey.c_str(), sValue.c_str()));
  }
  rollback.bDone = true;
  m_bLoaded = true;
  m_bModified = false;
}
XQ_CATCH("LoadSection()", "XqIniSection")

void XqIniSection::Write(XqOutputStreamInterface& out) try {
  if (m_sName.p == nullptr) XqGenerateException("Cannot write a section which does not have a name.", "XqIniSection");
  if (!m_lines.empty()) {
    // A value that reading would change goes inside double quotes, which
    // reading removes again: one that begins or ends with a byte that reading
    // trims, or one that is itself inside double quotes (reading would take
    // those off). Keys are trimmed when set and never lose quotes.
    auto quoted = [](const char* s) {
      const size_t n = std::strlen(s);
      const bool bTrimmed = n > 0 && (IsTrimmed(static_cast<unsigned char>(s[0])) || IsTrimmed(static_cast<unsigned char>(s[n - 1])));
      const bool bInQuotes = n >= 2 && s[0] == '"' && s[n - 1] == '"';
      if (bTrimmed || bInQuotes) return std::string("\"") + s + "\"";
      return std::string(s);
    };
    std::string sText = m_sName.p;
    sText += "\r\n";
    for (size_t i = 0; i <= m_lines.size(); ++i) {
      for (const XqString& sComment : m_comments.at(i)) {
        sText += ';';
        sText += sComment.GetCString();
        sText += "\r\n";
      }
      if (i == m_lines.size()) break;
      const XqIniLine* pLine = m_lines.at(i);
      sText += pLine->GetKey();
      sText += '=';
      sText += quoted(pLine->GetValue());
      sText += "\r\n";
    }
    sText += "\r\n";
    out.Write(sText.data(), static_cast<uint32_t>(sText.size()));
  }
  m_bModified = false;
}
XQ_CATCH("Write()", "XqIniSection")

// ---- XqIniFile ----------------------------------------------------------------

XqIniFile::XqIniFile() = default;

XqIniFile::XqIniFile(const char* sFileName, bool bLoadAll, bool bCreate, int32_t lOpenFlags) try {
  XqFileName name(sFileName);
  XqCopyString(&m_sFileName.p, name.GetFullPath());
  if (!XqIOInterface::Exists(m_sFileName.p)) {
    if (!bCreate) XqGenerateFileException("\"%s\" does not exist.", "XqIniFile", sFileName, sFileName);
    XqIOInterface::Create(m_sFileName.p);
  }
  m_io.Open(m_sFileName.p, lOpenFlags);
  ReadSectionNames(bLoadAll);
}
XQ_CATCH("Constructor(char *sFileName, bool bLoadAll, bool bCreate, long lOpenFlags)", "XqIniFile")

XqIniFile::~XqIniFile() {
  try {
    m_io.Close();
  } catch (...) {
    // Nothing was written through the file: a failing close loses nothing.
  }
}

void XqIniFile::ReadSectionNames(bool bLoadAll) {
  WholeFileReadLock lock(m_io);
  RewindFromDisk(m_io);
  XqString sHeader;
  while (SeekToNextSection()) {
    m_io.ReadLine(sHeader);
    sHeader.Deblank();
    std::unique_ptr<XqIniSection> section(new XqIniSection(sHeader.GetCString()));
    if (bLoadAll) section->LoadSection(m_io);
    m_fileHeaders.emplace_back(sHeader.GetCString());
    AppendSection(section.get());
    section.release();
  }
  lock.Release();
}

const char* XqIniFile::GetSectionName(int32_t index) const try { return m_sections[index]->GetName(); }
XQ_CATCH("GetSectionName()", "XqIniFile")

// Takes ownership only when it returns: a failure leaves the section to the caller.
void XqIniFile::AppendSection(XqIniSection* pSection) {
  ReserveOneMore(m_sections);
  const int32_t lIndex = static_cast<int32_t>(m_sections.size());
  if (m_bIndexValid && pSection->GetName() != nullptr) {
    try {
      m_index[UpperText(pSection->GetName())].push_back(lIndex);
    } catch (...) {
      m_bIndexValid = false;  // rebuilt at the next lookup
    }
  }
  pSection->m_pOwner = this;
  m_sections.push_back(pSection);
}

const std::vector<int32_t>* XqIniFile::IndexesOf(const std::string& sUpperName) const {
  if (!m_bIndexValid) {
    m_index.clear();
    for (size_t i = 0; i < m_sections.size(); ++i) {
      const char* sStored = m_sections.at(i)->GetName();
      if (sStored != nullptr) m_index[UpperText(sStored)].push_back(static_cast<int32_t>(i));
    }
    m_bIndexValid = true;
  }
  const auto it = m_index.find(sUpperName);
  return it != m_index.end() ? &it->second : nullptr;
}

int32_t XqIniFile::GetSectionIndex(const char* sName, int32_t lStart, bool bPrefix) const try {
  if (sName == nullptr) return -1;
  std::string sWanted = sName;
  if (bPrefix) {
    if (sWanted.empty() || sWanted[0] != '[') sWanted.insert(0, 1, '[');
    if (sWanted.size() > 1 && sWanted.back() == ']') sWanted.pop_back();
  } else if (sWanted.empty() || sWanted[0] != '[') {
    sWanted = "[" + sWanted + "]";
  }
  if (!bPrefix) {
    const std::vector<int32_t>* pIndexes = IndexesOf(UpperText(sWanted.c_str()));
    if (pIndexes == nullptr) return -1;
    const auto it = std::lower_bound(pIndexes->begin(), pIndexes->end(), lStart);
    return it != pIndexes->end() ? *it : -1;
  }
  for (int32_t i = lStart < 0 ? 0 : lStart; i < GetNumSections(); ++i) {
    const char* sStored = m_sections.at(static_cast<size_t>(i))->GetName();
    if (sStored == nullptr) continue;
    if (bPrefix ? BeginsWithNoCase(sStored, sWanted.c_str()) : EqualNoCase(sStored, sWanted.c_str())) return i;
  }
  return -1;
}
XQ_CATCH("GetSectionIndex()", "XqIniFile")

XqIniSection* XqIniFile::GetSection(const char* sSectionName) try {
  if (sSectionName == nullptr || *sSectionName == '\0') return nullptr;
  const int32_t i = GetSectionIndex(sSectionName, 0, false);
  if (i >= 0) return GetSection(i);
  return AddSection(sSectionName);
}
XQ_CATCH("GetSection(char *sSectionName)", "XqIniFile")

XqIniSection* XqIniFile::GetSection(int32_t index) try {
  XqIniSection* pSection = m_sections[index];
  if (!pSection->IsLoaded()) LoadSection(index);
  return pSection;
}
XQ_CATCH("GetSection(long index)", "XqIniFile")

const XqIniSection* XqIniFile::GetSection(int32_t index) const try {
  // Loading fills in what the object already stands for; it changes no
  // visible state, so the constant form may do it.
  return const_cast<XqIniFile*>(this)->GetSection(index);
}
XQ_CATCH("GetSection(long index) const", "XqIniFile")

XqIniSection* XqIniFile::AddSection(const char* sName) try {
  std::unique_ptr<XqIniSection> section(new XqIniSection(sName));
  XqIniSection* pSection = AddSection(section.get());
  section.release();
  return pSection;
}
XQ_CATCH("AddSection(char *sName)", "XqIniFile")

XqIniSection* XqIniFile::AddSection(XqIniSection* pSection) try {
  if (pSection == nullptr) XqGenerateException("null pointer: pSection", "XqIniFile");
  if (GetSectionIndex(pSection->GetName(), 0, false) >= 0) XqGenerateException("Section already exists.", "XqIniFile");
  pSection->SetLoaded(true);
  AppendSection(pSection);
  return pSection;
}
XQ_CATCH("AddSection(XqIniSection *pSection)", "XqIniFile")

bool XqIniFile::SeekToNextSection() try {
  if (m_sFileName.p == nullptr) XqGenerateException("Cannot find section without a file", "XqIniFile");
  XqString sLine;
  for (;;) {
    uint32_t ulStart = m_io.Tell();
    if (m_io.ReadLine(sLine) == 0) return false;
    // Editors that save UTF-8 may put a byte-order mark before the first
    // line: it is not part of that line, which may be the first header.
    if (ulStart == 0 && sLine.BeginsWith(kUtf8ByteOrderMark)) {
      sLine.Remove(0, kUtf8ByteOrderMarkLength);
      ulStart = kUtf8ByteOrderMarkLength;
    }
    sLine.Deblank();
    if (IsHeader(sLine.GetCString())) {
      m_io.Seek(static_cast<int32_t>(ulStart), 0);
      return true;
    }
  }
}
XQ_CATCH("SeekToNextSection()", "XqIniFile")

void XqIniFile::LoadSection(int32_t index) try {
  XqIniSection* pSection = m_sections[index];
  if (m_sFileName.p == nullptr) XqGenerateException("Cannot load section %ld without a file", "XqIniFile", static_cast<long>(index));
  if (static_cast<size_t>(index) >= m_fileHeaders.size()) {
    // Added in memory: there is nothing on disk to read.
    pSection->SetLoaded(true);
    return;
  }
  LoadFromFile(static_cast<size_t>(index));
}
XQ_CATCH("LoadSection()", "XqIniFile")

void XqIniFile::LoadUnLoadedSections() try { LoadFromFile(kAllSections); }
XQ_CATCH("LoadUnLoadedSections()", "XqIniFile")

void XqIniFile::LoadFromFile(size_t uOnly) {
  // Each wanted section is found by the exact header text it had when the
  // file was opened and by which of the equal headers gave it, whatever it
  // is called now and whatever headers came or went on disk since.
  std::map<std::pair<std::string, size_t>, size_t> wanted;
  std::map<std::string, size_t> occurrences;
  for (size_t k = 0; k < m_fileHeaders.size(); ++k) {
    const size_t uOccurrence = occurrences[m_fileHeaders[k]]++;
    if ((uOnly == kAllSections || k == uOnly) && !m_sections.at(k)->IsLoaded())
      wanted.emplace(std::make_pair(m_fileHeaders[k], uOccurrence), k);
  }
  if (wanted.empty()) return;

  WholeFileReadLock lock(m_io);
  RewindFromDisk(m_io);
  occurrences.clear();
  XqString sLine;
  while (!wanted.empty() && SeekToNextSection()) {
    m_io.ReadLine(sLine);
    sLine.Deblank();
    const std::string sHeader = sLine.GetCString();
    const auto it = wanted.find(std::make_pair(sHeader, occurrences[sHeader]++));
    if (it == wanted.end()) continue;
    m_sections.at(it->second)->LoadSection(m_io);
    wanted.erase(it);
  }
  lock.Release();
}

void XqIniFile::Write(bool bLoadUnloaded, int32_t lReopenFlags) try {
  if (m_sFileName.p == nullptr) XqGenerateException("Cannot write sections without a file", "XqIniFile");
  if (bLoadUnloaded) LoadUnLoadedSections();

  // The whole new text is made first; the file on disk is replaced only once
  // it is complete, so a failure on the way leaves the old file and this
  // object as they were.
  std::vector<bool> modified;
  modified.reserve(m_sections.size());
  for (const XqIniSection* pSection : m_sections) modified.push_back(pSection->IsModified());
  try {
    XqBlob text;
    for (XqIniSection* pSection : m_sections) pSection->Write(text);
    ReplaceFileText(m_sFileName.p, text.GetData(), text.GetSize(), "ini file");
  } catch (...) {
    for (size_t i = 0; i < modified.size(); ++i) m_sections.at(i)->SetModified(modified[i]);
    throw;
  }

  // The file now is a new one: read it through a new handle.
  m_io.Close();
  m_io.Open(m_sFileName.p, lReopenFlags);
}
XQ_CATCH("Write()", "XqIniFile")

namespace {

namespace fs = std::filesystem;

// A write holds an exclusive lock on its temporary file (one of the
// library's own) from its creation to the rename; one of them that nobody
// holds is what a killed write left behind. Other files of the folder stay,
// whatever their names.
void RemoveLeftoverTemps(const std::string& sTarget) { xqport::RemoveOwnLeftovers(sTarget.c_str(), ""); }

[[noreturn]] void ThrowWriteFailure(const char* sWhat, const std::string& sTarget, int iError) {
  XqException e(nullptr, "XqIniFile", 0);
  e.SetMessage("Could not write the %s \"%s\" -- ", sWhat, sTarget.c_str());
  e.AddOSErrorMessage(false, iError);
  throw e;
}

}  // namespace

void XqIniFile::ReplaceFileText(const char* sFileName, const void* pData, size_t uCount, const char* sWhat) try {
  if (sFileName == nullptr || (pData == nullptr && uCount != 0)) XqGenerateException("null pointer passed to ReplaceFileText", "XqIniFile");
  if (sWhat == nullptr) sWhat = "file";
  // The name itself is replaced, a link there too: a new file is made
  // beside it and renamed over it, and nothing a link leads to is ever
  // written. A link put there by someone who could have changed its file
  // anyway lends that file's bits, and its read-only mark is kept.
  const std::string sTarget = sFileName;
  std::error_code ec;
  const fs::file_status here = fs::symlink_status(sTarget, ec);
  const bool bLink = !ec && fs::is_symlink(here);
  const bool bTrustedLink = bLink && xqport::MayFollowLinkAt(sTarget.c_str(), nullptr);
  const char* sModel = bTrustedLink ? sTarget.c_str() : nullptr;

  // A read-only file stays as it is, also for a user whom the system would
  // let replace it: its owner made it so on purpose.
  const fs::file_status status = bLink ? fs::status(sTarget, ec) : here;
  if ((!bLink || bTrustedLink) && !ec && fs::exists(status)) {
    constexpr fs::perms kAnyWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if ((status.permissions() & kAnyWrite) == fs::perms::none) {
      const std::string sShown = bLink ? fs::canonical(sTarget, ec).string() : sTarget;
      XqGenerateException("Cannot write the %s \"%s\": the file is read-only", "XqIniFile", sWhat,
                          (ec || sShown.empty() ? sTarget : sShown).c_str());
    }
    if (!bLink) {
      const int iProbe = xqport::OpenFile(sTarget.c_str(), xqport::kOpenWrite | xqport::kOpenNoFollow, true);
      if (iProbe < 0) ThrowWriteFailure(sWhat, sTarget, xqport::LastError());
      xqport::CloseFile(iProbe);
    }
  }

  RemoveLeftoverTemps(sTarget);

  if (!xqport::ReplaceFileContents(sTarget.c_str(), pData, uCount, sModel))
    ThrowWriteFailure(sWhat, sTarget, xqport::LastError());
}
XQ_CATCH("ReplaceFileText()", "XqIniFile")

void XqIniFile::RemoveLeftoverWrites(const char* sFileName) {
  if (sFileName == nullptr || *sFileName == '\0') return;
  try {
    RemoveLeftoverTemps(sFileName);
  } catch (...) {
    // What cannot be looked at now is looked at again by the next write.
  }
}
