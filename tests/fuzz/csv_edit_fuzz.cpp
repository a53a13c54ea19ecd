// Comma-separated edits against a model: a file of text records is appended
// to, inserted into, modified and deleted from as the input says; after every
// edit the open file, and at the end a fresh open, hold exactly the model's
// records.
#include <memory>
#include <string>
#include <vector>

#include "csvfile.h"
#include "fuzz_support.h"
#include "xqexcept.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

void Check(CSVFile& file, const Rows& model, const char* sWhen) {
  FUZZ_CHECK(file.GetNumRecords() == model.size(), "%s: %u records, the model has %zu", sWhen, file.GetNumRecords(),
             model.size());
  for (uint32_t r = 1; r <= model.size(); ++r) {
    file.GotoRecord(r, nullptr);
    const CSVRecord& record = dynamic_cast<const CSVRecord&>(*file.GetCurrentRecord());
    for (uint16_t f = 0; f < 3; ++f)
      FUZZ_CHECK(record.GetText(f) == model[r - 1][f], "%s: record %u field %u is \"%.*s\", not \"%s\"", sWhen, r, f,
                 static_cast<int>(record.GetText(f).size()), record.GetText(f).data(), model[r - 1][f].c_str());
  }
}

// Texts from the input, with the bytes that make comma-separated text hard:
// delimiters, quotes, line ends, and the bytes of encoding marks (FE FF,
// FF FE, EF BB BF) that a reader looks for at the start of a file.
std::string TakeValue(const uint8_t*& p, const uint8_t* pEnd) {
  static const char kAlphabet[] = "ab ,\"\r\n;x1.\xFE\xFF\xEF\xBB\xBF";
  const uint8_t ucLength = p < pEnd ? *p++ : 0;
  // Mostly with a leading letter; without it a value may begin with any byte.
  std::string s = (ucLength & 8) ? "" : "t";
  const size_t n = ucLength % 8;
  for (size_t i = 0; i < n && p < pEnd; ++i) s += kAlphabet[*p++ % (sizeof kAlphabet - 1)];
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  static const std::string sPath = fuzz::PathOf("edit.csv");
  if (uSize < 1) return 0;
  // The first byte: bit 0 set, the file has no header line, so that record 1
  // begins the file.
  const bool bHeader = (pData[0] & 1) == 0;
  const std::string sStart =
      std::string(bHeader ? "name,place,note\r\n" : "") + "ta,tb,tc\r\ntd,\"t,e\",tf\r\n";
  fuzz::WriteFile(sPath, sStart.data(), sStart.size());
  Rows model = {{"ta", "tb", "tc"}, {"td", "t,e", "tf"}};
  const uint8_t* p = pData + 1;
  const uint8_t* const pEnd = pData + uSize;
  {
    CSVFile file;
    file.GuessOpen(sPath.c_str(), 3, bHeader);
    for (int iStep = 0; p < pEnd && iStep < 32; ++iStep) {
      const uint8_t ucOp = *p++;
      const int32_t lAt = p < pEnd ? static_cast<int32_t>(*p++ % (model.size() + 2)) : 1;
      std::vector<std::string> values = {TakeValue(p, pEnd), TakeValue(p, pEnd), TakeValue(p, pEnd)};
      std::unique_ptr<XqFileRecord> record(file.GetNewRecord());
      for (uint16_t f = 0; f < 3; ++f) record->PutAlpha(f, values[f].c_str());
      const bool bInside = lAt >= 1 && static_cast<size_t>(lAt) <= model.size();
      try {
        switch (ucOp % 4) {
          case 0:
            file.DataAppend(record.get());
            model.push_back(values);
            break;
          case 1:
            file.DataInsert(lAt, record.get());
            FUZZ_CHECK(lAt >= 1 && static_cast<size_t>(lAt) <= model.size() + 1, "insert at %d accepted", lAt);
            model.insert(model.begin() + (lAt - 1), values);
            break;
          case 2:
            file.DataModify(lAt, record.get(), nullptr);
            FUZZ_CHECK(bInside, "modify of %d accepted", lAt);
            model[static_cast<size_t>(lAt - 1)] = values;
            break;
          case 3:
            file.DataDelete(lAt, nullptr);
            FUZZ_CHECK(bInside, "delete of %d accepted", lAt);
            model.erase(model.begin() + (lAt - 1));
            break;
        }
      } catch (XqException& e) {
        FUZZ_CHECK(!bInside && ucOp % 4 != 0 && !(ucOp % 4 == 1 && static_cast<size_t>(lAt) == model.size() + 1),
                   "edit %d at %d refused: %s", ucOp % 4, lAt, e.GetErrorMessage());
      }
      Check(file, model, "after an edit");
    }
  }
  CSVFile fresh;
  fresh.GuessOpen(sPath.c_str(), 1, bHeader);
  Check(fresh, model, "after reopening");
  return 0;
}
