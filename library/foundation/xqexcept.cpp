/*
 * Implements the exception objects: each holds three heap strings, message, class name and call
 * path, that it owns and frees, created through NewCopy so that none is null. Where a string is
 * replaced, the new one is allocated before the old one is freed. Messages are formatted with
 * vsnprintf, once to measure and once to write. The throw functions build one object, fill in its
 * message, class and, for file exceptions, the file name or record length, then throw it by value.
 */
#include "xqexcept.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "port/xqport.h"

namespace {

// Returns a new[] copy that the caller frees with delete[]; a null source gives an empty string.
char* NewCopy(const char* s) {
  if (!s) s = "";
  size_t n = std::strlen(s);
  char* p = new char[n + 1];
  std::memcpy(p, s, n + 1);
  return p;
}

}  // namespace

XqException::XqException()
    : m_sMessage(NewCopy(nullptr)), m_sClassName(NewCopy(nullptr)), m_sCallpath(NewCopy(nullptr)), m_cLevel(0) {}

// Delegates to the default constructor first because SetMessageV reads and may reuse the existing
// message buffer.
XqException::XqException(const char* sFormat, const char* sClassName, int iLevel, ...) : XqException() {
  va_list args;
  va_start(args, iLevel);
  SetMessageV(sFormat, args);
  va_end(args);
  SetClassName(sClassName);
  m_cLevel = static_cast<char>(iLevel);
}

XqException::XqException(va_list args, const char* sFormat, const char* sClassName, char cLevel) : XqException() {
  SetMessageV(sFormat, args);
  SetClassName(sClassName);
  m_cLevel = cLevel;
}

XqException::XqException(const std::exception& e, const char* sMethod, const char* sClassName) : XqException() {
  const char* sWhat = e.what();
  // The text goes in through "%s" so a percent sign in it is not read as a format.
  if (sWhat) SetMessage("%s", sWhat);
  SetClassName(sClassName);
  if (sMethod) AddCallpath(sMethod, sClassName, nullptr);
}

XqException::XqException(const XqException& other)
    : m_sMessage(NewCopy(other.m_sMessage)),
      m_sClassName(NewCopy(other.m_sClassName)),
      m_sCallpath(NewCopy(other.m_sCallpath)),
      m_cLevel(other.m_cLevel) {}

XqException& XqException::operator=(const XqException& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

XqException::~XqException() {
  delete[] m_sMessage;
  delete[] m_sClassName;
  delete[] m_sCallpath;
}

const char* XqException::GetMessage() const { return m_sMessage; }

void XqException::AddCallpath(const char* sMethod, const char* sClassName, const char* sExtra) {
  size_t uOld = std::strlen(m_sCallpath);
  // The 32 spare bytes cover CR LF, " of ", " (", ")" and the NUL, 10 bytes in all. Example: an
  // empty path plus "Close()" and "XqIO" gives "Close() of XqIO".
  size_t uSize = uOld + 32 + (sMethod ? std::strlen(sMethod) : 0) + (sClassName ? std::strlen(sClassName) : 0) +
                 (sExtra ? std::strlen(sExtra) : 0);
  char* p = new char[uSize];
  // The old path is copied with its NUL so that the strcat calls below append to it.
  std::memcpy(p, m_sCallpath, uOld + 1);
  if (uOld) std::strcat(p, "\r\n");
  if (sMethod) std::strcat(p, sMethod);
  if (sClassName) {
    std::strcat(p, " of ");
    std::strcat(p, sClassName);
  }
  if (sExtra) {
    std::strcat(p, " (");
    std::strcat(p, sExtra);
    std::strcat(p, ")");
  }
  delete[] m_sCallpath;
  m_sCallpath = p;
}

void XqException::AddOSErrorMessage(bool bBefore) { AddOSErrorMessage(bBefore, errno); }

void XqException::AddOSErrorMessage(bool bBefore, int iErrorCode) {
  char sText[4096];
  // Two bytes less than the buffer are passed so the CR LF appended below still fits.
  xqport::ErrorText(iErrorCode, sText, sizeof sText - 2);
  // The system text ends with its own line break, as the message tables do.
  if (sText[0]) std::strcat(sText, "\r\n");
  AddToMessage(sText, bBefore);
}

void XqException::AddToMessage(const char* sText, bool bBefore) {
  if (!sText) return;
  size_t n = std::strlen(m_sMessage) + std::strlen(sText) + 2;
  char* p = new char[n];
  // With bBefore the new text comes first; the buffer has room for both texts and the NUL.
  std::snprintf(p, n, "%s%s", bBefore ? sText : m_sMessage, bBefore ? m_sMessage : sText);
  delete[] m_sMessage;
  m_sMessage = p;
}

void XqException::SetCallpath(const char* sCallpath) {
  char* p = NewCopy(sCallpath);
  delete[] m_sCallpath;
  m_sCallpath = p;
}

void XqException::SetClassName(const char* sClassName) {
  char* p = NewCopy(sClassName);
  delete[] m_sClassName;
  m_sClassName = p;
}

void XqException::SetMessage(const char* sFormat, ...) {
  va_list args;
  va_start(args, sFormat);
  SetMessageV(sFormat, args);
  va_end(args);
}

void XqException::SetMessageV(const char* sFormat, va_list args) {
  if (!sFormat) {
    m_sMessage[0] = '\0';
    return;
  }
  // The length is measured on a copy because one vsnprintf uses up a va_list; the second call
  // formats from the original.
  va_list copy;
  va_copy(copy, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::vsnprintf(nullptr, 0, sFormat, copy);
  va_end(copy);
  if (n < 0) n = 0;
  // The old buffer holds at least its length plus the NUL, so it is reused when the new text is
  // not longer; otherwise the new buffer is allocated before the old one is freed.
  if (static_cast<size_t>(n) > std::strlen(m_sMessage)) {
    char* p = new char[n + 1];
    delete[] m_sMessage;
    m_sMessage = p;
  }
  std::vsnprintf(m_sMessage, n + 1, sFormat, args);
#pragma GCC diagnostic pop
}

// All three copies are made before anything is freed, so a failing allocation leaves the object as
// it was.
void XqException::CopyFrom(const XqException& other) {
  char* sMessage = NewCopy(other.m_sMessage);
  char* sClass = NewCopy(other.m_sClassName);
  char* sPath = NewCopy(other.m_sCallpath);
  delete[] m_sMessage;
  delete[] m_sClassName;
  delete[] m_sCallpath;
  m_sMessage = sMessage;
  m_sClassName = sClass;
  m_sCallpath = sPath;
  m_cLevel = other.m_cLevel;
}

XqFileException::XqFileException(const XqFileException& other)
    : XqException(other), m_sFileName(NewCopy(other.m_sFileName)) {}

XqFileException& XqFileException::operator=(const XqFileException& other) {
  if (this != &other) {
    XqException::operator=(other);
    SetFileName(other.m_sFileName);
  }
  return *this;
}

XqFileException::~XqFileException() { delete[] m_sFileName; }

void XqFileException::SetFileName(const char* sFileName) {
  char* p = NewCopy(sFileName);
  delete[] m_sFileName;
  m_sFileName = p;
}

void XqGenerateException(const char* sFormat, const char* sClassName, ...) {
  va_list args;
  va_start(args, sClassName);
  XqException e(args, sFormat, sClassName, 0);
  va_end(args);
  throw e;
}

void XqGenerateOSException(const char* sFormat, bool bBefore, const char* sClassName, ...) {
  // errno is saved first: building the message allocates and formats, which may change it.
  int iError = errno;
  va_list args;
  va_start(args, sClassName);
  XqException e(args, sFormat, sClassName, 0);
  va_end(args);
  e.AddOSErrorMessage(bBefore, iError);
  throw e;
}

void XqGenerateFileException(const char* sFormat, const char* sClassName, const char* sFileName, ...) {
  // Built by default construction and setters, so the level stays 0.
  XqFileException e;
  e.SetClassName(sClassName);
  e.SetFileName(sFileName);
  va_list args;
  va_start(args, sFileName);
  e.SetMessageV(sFormat, args);
  va_end(args);
  throw e;
}

void XqGenerateLRECLException(const char* sMessage, const char* sClassName, const char* sFileName,
                              uint32_t ulRecordLength) {
  XqLRECLException e;
  // The message is passed as a "%s" argument, so its percent signs stay plain text.
  e.SetMessage("%s", sMessage ? sMessage : "");
  e.SetClassName(sClassName);
  e.SetFileName(sFileName);
  e.SetRecordLength(ulRecordLength);
  throw e;
}

void XqGenerateNotImplementedError(const char* sFormat, const char* sClassName, ...) {
  va_list args;
  va_start(args, sClassName);
  XqNotImplementedError e(args, sFormat, sClassName, 3);
  va_end(args);
  throw e;
}
