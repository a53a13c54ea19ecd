// What the fuzz targets share: a private folder for the files a target writes,
// whole-file writes, and a check that stops the run with a readable message
// (libFuzzer keeps the input that caused it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fuzz {

// A folder of this process, removed at exit.
inline const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    std::string sTemplate = (std::filesystem::temp_directory_path() / "velmora_fuzz_XXXXXX").string();
    if (mkdtemp(sTemplate.data()) == nullptr) std::abort();
    std::filesystem::path p(sTemplate);
    static struct Cleaner {
      std::filesystem::path p;
      ~Cleaner() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } cleaner{p};
    return p;
  }();
  return folder;
}

inline std::string PathOf(const char* sName) { return (Folder() / sName).string(); }

inline void WriteFile(const std::string& sPath, const void* pData, size_t uSize) {
  std::ofstream out(sPath, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(pData), static_cast<std::streamsize>(uSize));
  if (!out) std::abort();
}

inline std::string ReadFile(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A property the target checks: failing it is a finding like a crash.
#define FUZZ_CHECK(cond, ...)                                         \
  do {                                                                \
    if (!(cond)) {                                                    \
      std::fprintf(stderr, "fuzz check failed: %s\n  ", #cond);       \
      std::fprintf(stderr, __VA_ARGS__);                              \
      std::fprintf(stderr, "\n");                                     \
      std::abort();                                                   \
    }                                                                 \
  } while (0)

// Splits the input at the first byte 0 into a head (settings) and a tail (data).
struct Split {
  std::string head, tail;
  Split(const uint8_t* pData, size_t uSize) {
    const std::string s(reinterpret_cast<const char*>(pData), uSize);
    const size_t k = s.find('\0');
    head = s.substr(0, k);
    if (k != std::string::npos) tail = s.substr(k + 1);
  }
};

}  // namespace fuzz
