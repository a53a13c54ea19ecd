// Ini files: whatever a file holds reads as sections and lines that write back
// as a file which reads as the same thing and writes again byte for byte; and
// values and keys set through the API read back unchanged after a write.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xqexcept.h"
#include "xqini.h"
#include "xqio.h"

namespace {

struct Model {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
  bool operator==(const Model&) const = default;
};

// The sections that a write keeps (those with key lines), loaded through the
// file object as a program would.
Model Load(const std::string& sPath) {
  XqIniFile ini(sPath.c_str(), false, false, 0x301);
  Model m;
  for (int32_t i = 0; i < ini.GetNumSections(); ++i) {
    const XqIniSection* s = ini.GetSection(i);
    if (s->GetNumLines() == 0) continue;
    auto& lines = m.sections.emplace_back(s->GetName(), std::vector<std::pair<std::string, std::string>>{}).second;
    for (int32_t k = 0; k < s->GetNumLines(); ++k) lines.emplace_back(s->GetLine(k)->GetKey(), s->GetLine(k)->GetValue());
  }
  return m;
}

void Rewrite(const std::string& sPath) {
  XqIniFile ini(sPath.c_str(), false, false, 0x301);
  ini.Write(true, 0x301);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static const std::string sPath = fuzz::PathOf("fuzz.ini");
  const fuzz::Split input(pData, uSize);
  fuzz::WriteFile(sPath, input.head.data(), input.head.size());
  Model first;
  try {
    Rewrite(sPath);
    first = Load(sPath);
  } catch (XqException&) {
    return 0;  // refused (a lone CR): nothing more to check
  }
  const std::string sWritten = fuzz::ReadFile(sPath);
  Rewrite(sPath);
  FUZZ_CHECK(fuzz::ReadFile(sPath) == sWritten, "a second write changed the file");
  FUZZ_CHECK(Load(sPath) == first, "the written file reads differently");

  // The tail: key and value pairs, one a line, "key<TAB>value".
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t p = 0;
  while (p < input.tail.size() && pairs.size() < 64) {
    size_t e = input.tail.find('\n', p);
    if (e == std::string::npos) e = input.tail.size();
    const std::string sLine = input.tail.substr(p, e - p);
    p = e + 1;
    const size_t t = sLine.find('\t');
    if (t == std::string::npos) continue;
    pairs.emplace_back(sLine.substr(0, t), sLine.substr(t + 1));
  }
  if (pairs.empty()) return 0;
  std::vector<std::pair<std::string, std::string>> set;
  fuzz::WriteFile(sPath, "", 0);
  try {
    XqIniFile ini(sPath.c_str(), false, false, 0x301);
    XqIniSection* s = ini.GetSection("Fuzz Values");
    for (const auto& [sKey, sValue] : pairs) {
      try {
        s->SetString(sKey.c_str(), sValue.c_str());
        set.emplace_back(sKey, sValue);
      } catch (XqException&) {
        // a key or value that could not be read back is refused: fine
      }
    }
    ini.Write(true, 0x301);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "writing set values failed: %s", e.GetErrorMessage());
  }
  XqIniFile ini(sPath.c_str(), false, false, 0x301);
  XqIniSection* s = ini.GetSection("Fuzz Values");
  // The same calls on a section in memory say what must come back.
  XqIniSection expected("Fuzz Values");
  for (const auto& [sKey, sValue] : set) expected.SetString(sKey.c_str(), sValue.c_str());
  FUZZ_CHECK(s->GetNumLines() == expected.GetNumLines(), "%d lines read back, %d set", s->GetNumLines(),
             expected.GetNumLines());
  for (int32_t k = 0; k < expected.GetNumLines(); ++k) {
    FUZZ_CHECK(std::strcmp(s->GetLine(k)->GetKey(), expected.GetLine(k)->GetKey()) == 0, "key \"%s\" read as \"%s\"",
               expected.GetLine(k)->GetKey(), s->GetLine(k)->GetKey());
    FUZZ_CHECK(std::strcmp(s->GetLine(k)->GetValue(), expected.GetLine(k)->GetValue()) == 0,
               "value \"%s\" read as \"%s\"", expected.GetLine(k)->GetValue(), s->GetLine(k)->GetValue());
  }
  return 0;
}
