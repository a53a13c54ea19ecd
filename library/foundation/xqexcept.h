// Exceptions of the library. Every failure is thrown as an XqException (or a
// subclass) by value and caught by reference; every library method on the way
// adds one line to the call path (XQ_CATCH) and rethrows the same object.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <new>

#define XQ_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

class XqException {
 public:
  static constexpr char kLevel = 0;

  XqException();
  // The message is formatted from sFormat and the arguments (no format: empty).
  // The level travels as an int: va_start after a char parameter is undefined.
  XqException(const char* sFormat, const char* sClassName, int iLevel, ...) XQ_PRINTF(2, 5);
  XqException(va_list args, const char* sFormat, const char* sClassName, char cLevel);
  // Wraps a standard exception; adds one call-path line when sMethod is given.
  XqException(const std::exception& e, const char* sMethod, const char* sClassName);
  XqException(const XqException& other);
  XqException& operator=(const XqException& other);
  virtual const char* GetMessage() const;
  virtual ~XqException();

  // Appends the line: method, " of " class, " (" extra ")"; CR LF between lines.
  void AddCallpath(const char* sMethod, const char* sClassName, const char* sExtra = nullptr);
  const char* GetErrorMessage() const { return m_sMessage; }
  const char* GetCallpath() const { return m_sCallpath; }
  const char* GetClassName() const { return m_sClassName; }
  char GetLevel() const { return m_cLevel; }

  // Adds the system text of the last error (errno) in front of or behind the message.
  void AddOSErrorMessage(bool bBefore);
  void AddOSErrorMessage(bool bBefore, int iErrorCode);

  void SetCallpath(const char* sCallpath);
  void SetClassName(const char* sClassName);
  void SetLevel(char cLevel) { m_cLevel = cLevel; }
  void SetMessage(const char* sFormat, ...) XQ_PRINTF(2, 3);
  void SetMessageV(const char* sFormat, va_list args);
  void CopyFrom(const XqException& other);

 protected:
  void AddToMessage(const char* sText, bool bBefore);

 private:
  char* m_sMessage;
  char* m_sClassName;
  char* m_sCallpath;
  char m_cLevel;
};

// Declares a subclass that holds its XqException part as a virtual base: the
// most derived class initialises that part itself.
#define XQ_DECLARE_EXCEPTION(Name, Base, Level)                                         \
  class Name : public Base {                                                            \
   public:                                                                              \
    static constexpr char kLevel = Level;                                               \
    Name() : XqException(nullptr, nullptr, Level) {}                                    \
    Name(va_list args, const char* sFormat, const char* sClassName, char cLevel = Level) \
        : XqException(args, sFormat, sClassName, cLevel) {}                             \
    ~Name() override = default;                                                         \
  }

// Declares a subclass over a plain (non-virtual) base.
#define XQ_DECLARE_PLAIN_EXCEPTION(Name, Base, Level)                                   \
  class Name : public Base {                                                            \
   public:                                                                              \
    static constexpr char kLevel = Level;                                               \
    Name() { SetLevel(Level); }                                                         \
    Name(va_list args, const char* sFormat, const char* sClassName, char cLevel = Level) \
        : Base(args, sFormat, sClassName, cLevel) {}                                    \
    ~Name() override = default;                                                         \
  }

class XqMemoryException : public std::bad_alloc, public virtual XqException {
 public:
  static constexpr char kLevel = 0;
  XqMemoryException() = default;
  XqMemoryException(va_list args, const char* sFormat, const char* sClassName, char cLevel = 0)
      : XqException(args, sFormat, sClassName, cLevel) {}
  const char* what() const noexcept override { return GetErrorMessage(); }
  ~XqMemoryException() override = default;
};

class XqFileException : public virtual XqException {
 public:
  static constexpr char kLevel = 0;
  XqFileException() : m_sFileName(nullptr) { SetFileName(nullptr); }
  XqFileException(va_list args, const char* sFormat, const char* sClassName, char cLevel = 0)
      : XqException(args, sFormat, sClassName, cLevel), m_sFileName(nullptr) { SetFileName(nullptr); }
  XqFileException(const XqFileException& other);
  XqFileException& operator=(const XqFileException& other);
  ~XqFileException() override;
  const char* GetFileName() const { return m_sFileName; }
  void SetFileName(const char* sFileName);

 private:
  char* m_sFileName;
};

class XqLRECLException : public XqFileException {
 public:
  XqLRECLException() = default;
  ~XqLRECLException() override = default;
  uint32_t GetRecordLength() const { return m_ulRecordLength; }
  void SetRecordLength(uint32_t ulLength) { m_ulRecordLength = ulLength; }

 private:
  uint32_t m_ulRecordLength = 0;
};

XQ_DECLARE_EXCEPTION(XqNotImplementedError, virtual XqException, 3);
XQ_DECLARE_EXCEPTION(XqFieldNotFoundException, virtual XqException, 0);
XQ_DECLARE_EXCEPTION(XqFileOpenFailedException, virtual XqException, 0);
XQ_DECLARE_EXCEPTION(XqCanceledException, virtual XqException, 3);
XQ_DECLARE_EXCEPTION(XqFileCanceledException, XqCanceledException, 3);
XQ_DECLARE_EXCEPTION(XqIndexBuildCanceled, XqCanceledException, 3);
XQ_DECLARE_EXCEPTION(XqSortCanceledException, XqCanceledException, 3);
XQ_DECLARE_EXCEPTION(XqIOCanceledException, XqCanceledException, 3);
XQ_DECLARE_EXCEPTION(XqCommissionCanceled, XqCanceledException, 3);
XQ_DECLARE_EXCEPTION(XqStringTokenizerException, virtual XqException, 0);
XQ_DECLARE_PLAIN_EXCEPTION(XqFilterException, XqException, 0);
XQ_DECLARE_PLAIN_EXCEPTION(XqFilterUninterpretableStringException, XqFilterException, 0);
XQ_DECLARE_PLAIN_EXCEPTION(XqFilterRegistryException, XqFilterException, 0);
XQ_DECLARE_PLAIN_EXCEPTION(XqRecordActionException, XqException, 0);
XQ_DECLARE_PLAIN_EXCEPTION(XqRecordActionUnknown, XqRecordActionException, 0);
XQ_DECLARE_PLAIN_EXCEPTION(XqRecordActionAgain, XqRecordActionException, 0);
XQ_DECLARE_EXCEPTION(XqTransactionException, virtual XqException, 0);
XQ_DECLARE_EXCEPTION(XqCommitFailure, XqTransactionException, 0);
XQ_DECLARE_EXCEPTION(XqRollbackFailure, XqTransactionException, 2);

// A stream object header that does not match; plain base, level 3.
class XqIOStreamingException : public XqException {
 public:
  static constexpr char kLevel = 3;
  XqIOStreamingException() { SetLevel(3); }
  XqIOStreamingException(va_list args, const char* sFormat, const char* sClassName, char cLevel = 3)
      : XqException(args, sFormat, sClassName, cLevel) {}
  ~XqIOStreamingException() override = default;
  unsigned char GetCode() const { return m_ucCode; }
  void SetCode(unsigned char ucCode) { m_ucCode = ucCode; }

 private:
  unsigned char m_ucCode = 0;
};

// The picture filter's failure with its numeric error code.
class XqStringException : public virtual XqException {
 public:
  static constexpr char kLevel = 0;
  XqStringException() = default;
  XqStringException(va_list args, const char* sFormat, const char* sClassName, char cLevel = 0)
      : XqException(args, sFormat, sClassName, cLevel) {}
  ~XqStringException() override = default;
  unsigned char GetCode() const { return m_ucCode; }
  void SetCode(unsigned char ucCode) { m_ucCode = ucCode; }

 private:
  unsigned char m_ucCode = 0;
};

// Throw functions: format, build and throw by value. Outside text (a file or
// field name) is always passed as an argument to "%s", never as the format.
[[noreturn]] void XqGenerateException(const char* sFormat, const char* sClassName, ...) XQ_PRINTF(1, 3);
[[noreturn]] void XqGenerateOSException(const char* sFormat, bool bBefore, const char* sClassName, ...)
    XQ_PRINTF(1, 4);
[[noreturn]] void XqGenerateFileException(const char* sFormat, const char* sClassName, const char* sFileName, ...)
    XQ_PRINTF(1, 4);
[[noreturn]] void XqGenerateLRECLException(const char* sMessage, const char* sClassName, const char* sFileName,
                                           uint32_t ulRecordLength);
[[noreturn]] void XqGenerateNotImplementedError(const char* sFormat, const char* sClassName, ...) XQ_PRINTF(1, 3);

// Throws the subclass E (which has the va_list constructor) at its own level.
template <class E>
[[noreturn]] void XqGenerateException(const char* sFormat, const char* sClassName, ...) XQ_PRINTF(1, 3);

template <class E>
void XqGenerateException(const char* sFormat, const char* sClassName, ...) {
  va_list args;
  va_start(args, sClassName);
  E e(args, sFormat, sClassName, E::kLevel);
  va_end(args);
  throw e;
}

// The one call-path helper. Wrap a method body as a function-try-block:
//   void XqIO::Close() try { ... } XQ_CATCH("Close()", "XqIO")
// or close an inner try block with it. Adds the line and rethrows unchanged.
#define XQ_CATCH(sMethod, sClassName)          \
  catch (XqException & xqCaught_) {            \
    xqCaught_.AddCallpath(sMethod, sClassName); \
    throw;                                     \
  }
