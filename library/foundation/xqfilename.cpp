/*
 * Splits a path into drive, directory, file name and extension, and joins the parts back on
 * request. Set first resolves the path to a full name through the port layer and strips blanks at
 * both ends. It then cuts the extension at the last dot and the file name at the last slash. On
 * POSIX the rest is all directory, and the drive stays empty. Each setter normalises its own part,
 * so copies made through the setters follow the same rules, and the three getters that join parts
 * share one result string.
 */
#include "xqfilename.h"

#include <cstring>
#include <string>

#include "port/xqport.h"

namespace {

constexpr char kSeparator = '/';
constexpr const char* kClass = "XqFileName";

// Strips bytes up to the blank at both ends, as the library's deblanking does.
std::string Stripped(const char* s) {
  // Trims any byte at or below the space, control characters included, while inner blanks stay.
  // Example: " /a b " becomes "/a b".
  std::string w(s);
  size_t b = 0, e = w.size();
  while (e > b && static_cast<unsigned char>(w[e - 1]) <= ' ') --e;
  while (b < e && static_cast<unsigned char>(w[b]) <= ' ') ++b;
  return w.substr(b, e - b);
}

}  // namespace

// A null path leaves every part empty instead of raising, unlike Set.
XqFileName::XqFileName(const char* sPath) try {
  if (sPath) Set(sPath);
}
XQ_CATCH("Constructor", kClass)

XqFileName::XqFileName(const XqFileName& other) try { Copy(other); }
XQ_CATCH("Copy Constructor", kClass)

XqFileName& XqFileName::operator=(const XqFileName& other) try {
  // Assigning an object to itself does nothing.
  if (this != &other) Copy(other);
  return *this;
}
XQ_CATCH("Assignment operator", kClass)

XqFileName::~XqFileName() = default;

void XqFileName::Copy(const XqFileName& other) try {
  // Copied through the setters, so each part is normalised again: a drive gains its colon and a
  // directory its trailing slash.
  SetDrive(other.m_sDrive.GetCString());
  SetDirectory(other.m_sDirectory.GetCString());
  SetFileName(other.m_sFileName.GetCString());
  SetExtension(other.m_sExtension.GetCString());
}
XQ_CATCH("Copy", "XqFilename")

void XqFileName::Set(const char* sPath) try {
  if (!sPath) XqGenerateException("Null pointer", kClass);
  std::string full;
  // An empty path skips the full-path lookup and leaves every part empty.
  if (*sPath && !xqport::FullPathName(sPath, full))
    XqGenerateOSException("Could not get full path name -- ", false, kClass);
  // Stripping comes after the lookup, so FullPathName receives the text exactly as it was passed
  // in.
  std::string work = Stripped(full.c_str());

  // Extension: from the last dot, unless a separator or another character
  // that cannot stand in a name follows it.
  size_t dot = work.rfind('.');
  // A dot inside a directory is rejected by the scan. In /a.b/c the slash after the dot means no
  // extension, and the dot stays in the directory.
  bool bExtension = dot != std::string::npos;
  for (size_t i = dot; bExtension && i < work.size(); ++i)
    if (IsInvalidChar(work[i])) bExtension = false;
  if (bExtension) {
    SetExtension(work.c_str() + dot);
    work.resize(dot);
  } else {
    SetExtension("");
  }

  // Example: /home/u/a.txt gives extension .txt, file name a and directory /home/u/. A path with
  // no slash is all file name.
  size_t sep = work.rfind(kSeparator);
  if (sep == std::string::npos) {
    SetFileName(work.c_str());
    work.clear();
  } else {
    SetFileName(work.c_str() + sep + 1);
    work.resize(sep + 1);
  }
  SplitLocation(work.c_str());
}
XQ_CATCH("Set()", kClass)

void XqFileName::SetLocation(const char* sLocation) try {
  if (!sLocation) XqGenerateException("Null pointer", kClass);
  SplitLocation(Stripped(sLocation).c_str());
}
XQ_CATCH("SetLocation()", kClass)

// A POSIX path has no drive or share: all of it is the directory.
void XqFileName::SplitLocation(const char* sWork) {
  SetDrive("");
  SetDirectory(sWork);
}

void XqFileName::ConvertToAbsolutePath() try {
  // The current parts are joined, resolved again and parsed afresh by Set; an empty name stays
  // empty.
  const char* sCurrent = GetFullPath();
  std::string full;
  if (*sCurrent && !xqport::FullPathName(sCurrent, full))
    XqGenerateOSException("Could not convert \"%s\" into an absolute name -- ", false, kClass, sCurrent);
  Set(full.c_str());
}
XQ_CATCH("ConvertToAbsolutePath()", kClass)

void XqFileName::SetDrive(const char* sDrive) try {
  if (!sDrive) XqGenerateException("Null parameter", kClass);
  m_sDrive = sDrive;
  // A colon is appended unless the drive is empty, begins with two backslashes, or already ends
  // with one.
  if (*sDrive && std::strncmp(sDrive, "\\\\", 2) != 0 && !m_sDrive.EndsWith(':')) m_sDrive.Append(':');
}
XQ_CATCH("SetDrive()", kClass)

void XqFileName::SetDirectory(const char* sDirectory) try {
  if (!sDirectory) XqGenerateException("Null parameter", kClass);
  m_sDirectory = sDirectory;
  // A non-empty directory always ends with a slash, so GetFullPath can join it to the file name as
  // it is.
  if (*sDirectory && !m_sDirectory.EndsWith(kSeparator)) m_sDirectory.Append(kSeparator);
}
XQ_CATCH("SetDirectory()", kClass)

void XqFileName::SetFileName(const char* sFileName) try {
  if (!sFileName) XqGenerateException("Null parameter", kClass);
  m_sFileName = sFileName;
}
XQ_CATCH("SetFileName()", kClass)

void XqFileName::SetExtension(const char* sExtension) try {
  if (!sExtension) XqGenerateException("Null parameter", kClass);
  // Built aside: the text may be this object's own extension (Copy of itself).
  XqString sNew;
  // Example: "txt" and ".txt" both become ".txt", and an empty text stays empty.
  if (*sExtension && *sExtension != '.') sNew.Append('.');
  sNew.Append(sExtension);
  m_sExtension = sNew;
}
XQ_CATCH("SetExtension()", kClass)

const char* XqFileName::GetFullPath() const try {
  // GetFullPath, GetLocation and GetCompleteFileName all write m_sResult and return its text, so
  // each call replaces the text that the previous call returned.
  m_sResult = m_sDrive;
  m_sResult << m_sDirectory << m_sFileName << m_sExtension;
  return m_sResult.GetCString();
}
XQ_CATCH("GetFullPath()", kClass)

const char* XqFileName::GetLocation() const try {
  m_sResult = m_sDrive;
  m_sResult << m_sDirectory;
  return m_sResult.GetCString();
}
XQ_CATCH("GetLocation()", kClass)

const char* XqFileName::GetCompleteFileName() const try {
  m_sResult = m_sFileName;
  m_sResult << m_sExtension;
  return m_sResult.GetCString();
}
XQ_CATCH("GetCompleteFileName()", kClass)

bool XqFileName::IsInvalidChar(char c) { return c && std::strchr("<>:\"/\\|", c) != nullptr; }
