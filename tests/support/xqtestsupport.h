// Small helpers that many test files need alike: the message of a thrown
// XqException, a private temporary folder, whole-file reads and writes, and a
// guard that switches to a comma-decimal locale. Kept in one place so every
// test checks failures and cleans up its files the same way.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>

#include "xqexcept.h"

namespace xqtest {

// What MessageOf returns when the call threw nothing; never a real message.
inline constexpr const char* kNoException = "(no exception)";

// Runs f and returns the message of the XqException it throws, or sNone when
// it throws none. Other exception types pass through to the test.
template <class F>
std::string MessageOf(F&& f, const char* sNone = kNoException) {
  try {
    f();
  } catch (XqException& e) {
    return e.GetErrorMessage();
  }
  return sNone;
}

// Runs f, which should throw an XqException; returns "message|class|callpath"
// so one comparison checks all three, or "no exception".
template <class F>
std::string FailureDetails(F&& f) {
  try {
    f();
  } catch (XqException& e) {
    return std::string(e.GetErrorMessage()) + "|" + e.GetClassName() + "|" + e.GetCallpath();
  }
  return "no exception";
}

// A fresh folder under the system's temporary directory, named from the
// prefix and random digits, removed with all its contents when this object
// goes. A folder that cannot be removed is reported as a test failure.
class TempDir {
 public:
  explicit TempDir(const std::string& sPrefix) {
    std::random_device rd;
    m_path = std::filesystem::temp_directory_path() / (sPrefix + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(m_path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
    if (ec) ADD_FAILURE() << "cannot remove " << m_path << ": " << ec.message();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  // The full name of a file in the folder.
  std::string Path(const std::string& sName) const { return (m_path / sName).string(); }

 private:
  std::filesystem::path m_path;
};

// The number of entries in a folder, transaction logs (".xlg") not counted:
// every data file opened for writing keeps its log beside it.
inline long CountFilesBesideLogs(const std::filesystem::path& dir) {
  long n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().extension() != ".xlg";
  return n;
}

// Replaces the file's contents with the bytes given (no newline translation).
inline void WriteFile(const std::filesystem::path& p, const std::string& sBytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << sBytes;
}

// Bytes that read as a field index file (its header: the tag, then the
// version) followed by sBody: what a rename, a delete or a copy takes for
// a table's index file.
inline std::string IndexFileBytes(const std::string& sBody) {
  return std::string("\x03\0\0\0\x1c\x02", 6) + sBody;
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Switches the locale category to the first installed candidate whose decimal
// point is a comma, for the lifetime of the object, and restores the old
// locale when it goes (or at Restore()). Active() tells whether one was found.
class CommaDecimalLocale {
 public:
  explicit CommaDecimalLocale(std::initializer_list<const char*> names = {"de_DE.UTF-8", "de_DE.utf8"},
                              int iCategory = LC_ALL)
      : m_iCategory(iCategory) {
    const char* sOld = std::setlocale(m_iCategory, nullptr);
    m_sOld = sOld ? sOld : "C";
    for (const char* sName : names) {
      if (std::setlocale(m_iCategory, sName) && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
        m_sActive = sName;
        return;
      }
    }
    std::setlocale(m_iCategory, m_sOld.c_str());
  }
  ~CommaDecimalLocale() { Restore(); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool Active() const { return !m_sActive.empty(); }
  // The name of the locale switched to; empty when none.
  const std::string& Name() const { return m_sActive; }
  // Goes back to the old locale now, e.g. before checking results with the
  // C library's formatting.
  void Restore() { std::setlocale(m_iCategory, m_sOld.c_str()); }

 private:
  int m_iCategory;
  std::string m_sOld;
  std::string m_sActive;
};

}  // namespace xqtest
