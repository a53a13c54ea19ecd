// Stream lines: ReadLine of a whole line and ReadLine into a small buffer read
// the same lines as a plain reference split (LF or CR LF ends a line, a lone
// CR is refused), and count the bytes they consume.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xqblob.h"
#include "xqexcept.h"
#include "xqstring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize < 1) return 0;
  const uint8_t ucSmall = static_cast<uint8_t>(pData[0] % 15 + 2);  // buffer size 2..16 (1 is refused)
  const char* p = reinterpret_cast<const char*>(pData + 1);
  const size_t n = uSize - 1;

  // The reference: lines and the bytes each consumes; refused at a lone CR.
  std::vector<std::string> lines;
  std::vector<size_t> consumed;
  bool bLoneCR = false;
  for (size_t i = 0; i < n && !bLoneCR;) {
    size_t j = i;
    while (j < n && p[j] != '\n' && p[j] != '\r') ++j;
    std::string sLine(p + i, j - i);
    // Text stops at a NUL byte: the stored line is a C text.
    sLine.resize(std::strlen(sLine.c_str()));
    if (j == n) {
      lines.push_back(sLine);
      consumed.push_back(j - i);
      break;
    }
    if (p[j] == '\r') {
      if (j + 1 >= n || p[j + 1] != '\n') {
        bLoneCR = true;
        break;
      }
      lines.push_back(sLine);
      consumed.push_back(j + 2 - i);
      i = j + 2;
    } else {
      lines.push_back(sLine);
      consumed.push_back(j + 1 - i);
      i = j + 1;
    }
  }

  XqBlob blob(p, static_cast<uint32_t>(n));
  XqString sLine;
  size_t k = 0;
  try {
    for (;; ++k) {
      const uint32_t ulCount = blob.ReadLine(sLine);
      if (ulCount == 0) break;
      FUZZ_CHECK(k < lines.size(), "more lines than the reference (%zu)", lines.size());
      FUZZ_CHECK(ulCount == consumed[k], "line %zu consumed %u bytes, not %zu", k, ulCount, consumed[k]);
      FUZZ_CHECK(lines[k] == sLine.GetCString(), "line %zu differs", k);
    }
    FUZZ_CHECK(!bLoneCR, "a lone CR was not refused");
    FUZZ_CHECK(k == lines.size(), "%zu lines read, %zu expected", k, lines.size());
  } catch (XqException& e) {
    FUZZ_CHECK(bLoneCR && k == lines.size(), "refused without a lone CR at line %zu: %s", k, e.GetErrorMessage());
  }

  // Pieces of at most ucSmall - 1 bytes consume the whole stream, never
  // overrunning their buffer.
  XqBlob again(p, static_cast<uint32_t>(n));
  std::vector<char> buffer(static_cast<size_t>(ucSmall) + 1, 'x');
  size_t uTotal = 0;
  try {
    for (int iGuard = 0;; ++iGuard) {
      FUZZ_CHECK(iGuard <= static_cast<int>(n) + 1, "pieces never reach the end");
      buffer[ucSmall] = 'x';
      const int32_t lCount = again.ReadLine(buffer.data(), ucSmall);
      FUZZ_CHECK(buffer[ucSmall] == 'x', "a piece wrote past its buffer");
      FUZZ_CHECK(std::strlen(buffer.data()) <= static_cast<size_t>(ucSmall) - 1, "a piece is longer than its buffer");
      if (lCount == 0) break;
      uTotal += static_cast<size_t>(lCount);
    }
    FUZZ_CHECK(uTotal == n, "pieces consumed %zu of %zu bytes", uTotal, n);
  } catch (XqException&) {
    FUZZ_CHECK(bLoneCR, "pieces refused without a lone CR");
  }
  return 0;
}
