// Fuzz target of the limited-duration export reader. The input is the
// dictionary text, then a line "@@", then the statistics file's text; both
// are written to a private folder (the dictionary's "Output filename" names
// the statistics file beside it) and read as an import would read them.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ldReader.h"
#include "xqexcept.h"
#include "xqini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t ulSize) {
  const std::string_view input(reinterpret_cast<const char*>(pData), ulSize);
  const size_t ulSplit = input.find("\n@@\n");
  const std::string_view dictionary = input.substr(0, ulSplit);
  const std::string_view statistics = ulSplit == std::string_view::npos ? std::string_view() : input.substr(ulSplit + 4);
  const std::string sDictionary = fuzz::PathOf("export.dic");
  fuzz::WriteFile(sDictionary, dictionary.data(), dictionary.size());
  const std::string sStatistics = fuzz::PathOf("stats.txt");
  fuzz::WriteFile(sStatistics, statistics.data(), statistics.size());

  for (bool bChildhood : {false, true}) {
    try {
      XqIniFile dict(sDictionary.c_str(), true, true, 0x301);
      TLdImport imp;
      imp.bChildhood = bChildhood;
      imp.bVarianceOn = true;
      const TLdCheck check = ReadLimitedDuration(dict, sDictionary.c_str(), imp);
      if (check == TLdCheck::kPassed && imp.HasStatistics()) {
        // Every array the reader fills has one entry per age group.
        const size_t n = static_cast<size_t>(imp.n);
        for (const auto* v : {&imp.percent, &imp.percent2, &imp.count, &imp.count2, &imp.population, &imp.lost})
          if (!v->empty() && v->size() != n) std::abort();
        if (imp.n != 18 && imp.n != 19 && imp.n != 86) std::abort();
      }
      (void)LdMessageOf(check, imp);
    } catch (XqException&) {
      // A library failure on bad input is a clean refusal.
    }
  }
  return 0;
}
