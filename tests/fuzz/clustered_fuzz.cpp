// Clustered data files (.xqf leaves of 8192 bytes) with their B+-tree index
// (.xqx blocks of 4096 bytes) under a fixed structure: an 8-character text
// key and a number. The first byte gives the leaves (low nibble, at most 6)
// and index blocks (bits 4-6; none: the index is rebuilt from the leaves);
// each page is then a 16-bit length and that many bytes, padded with zeros
// to the page. Every record is read (the index's dump too); bit 7 opens the
// files for writing and edits them from the rest of the input against a
// model in key order, which a fresh open must show.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "driver_fuzz.h"
#include "padfile.h"
#include "xqbtreeindex.h"
#include "xqfield.h"
#include "xqstring.h"

namespace {

const std::vector<fuzz::Column> kColumns = {{0, 'A', 8}, {1, 'I', 0}};
using Model = std::map<std::string, std::string>;

const std::string& Structure() {
  static const std::string s = [] {
    const std::string sMaker = fuzz::PathOf("maker.xqf");
    vecXqFieldVector fields;
    fields.push_back(new XqField("Key", 0, 'A', 8, 0, 0));
    fields.push_back(new XqField("Value", 1, 'I', 4, 0, 0));
    PADFileClustered maker;
    maker.PackFields(fields);
    maker.Create(sMaker.c_str(), fields, 1, false);
    return fuzz::ReadFile(fuzz::PathOf("maker.xqs"));
  }();
  return s;
}

std::string TakePages(const uint8_t*& p, const uint8_t* pEnd, int iPages, size_t uPage) {
  std::string s;
  for (int i = 0; i < iPages; ++i) {
    std::string sPage = fuzz::TakePart(p, pEnd);
    sPage.resize(uPage, '\0');
    s += sPage;
  }
  return s;
}

// A short key of few letters, so that adds meet keys already there.
std::string TakeKey(const uint8_t*& p, const uint8_t* pEnd) {
  const uint8_t b = fuzz::TakeByte(p, pEnd);
  std::string s(1 + b % 3, 'a');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (b >> (2 + 2 * i)) % 4);
  return s;
}

std::vector<fuzz::Row> Rows(const Model& model) {
  std::vector<fuzz::Row> rows;
  for (const auto& [key, value] : model) rows.push_back({key, value});
  return rows;
}

void Edit(PADFileClustered& file, Model& model, const uint8_t*& p, const uint8_t* pEnd) {
  for (int iStep = 0; p < pEnd && iStep < 16; ++iStep) {
    const uint8_t ucOp = *p++;
    const std::string sKey = TakeKey(p, pEnd);
    const std::string sValue = std::to_string(static_cast<int8_t>(fuzz::TakeByte(p, pEnd)));
    std::unique_ptr<XqFileRecord> record(file.GetNewRecord());
    record->Clear();
    fuzz::PutRow(*record, kColumns, {sKey, sValue});
    const bool bThere = model.count(sKey) != 0;
    const int32_t lAt = static_cast<int32_t>(ucOp / 4 % (model.size() + 2));
    const bool bInside = lAt >= 1 && static_cast<size_t>(lAt) <= model.size();
    try {
      switch (ucOp % 4) {
        case 0:
          file.DataAdd(record.get());
          FUZZ_CHECK(!bThere, "a second record of key \"%s\" was added", sKey.c_str());
          model[sKey] = sValue;
          break;
        case 1:
          file.DataRemove(record.get(), nullptr);
          FUZZ_CHECK(bThere, "a record of key \"%s\" that is not there was removed", sKey.c_str());
          model.erase(sKey);
          break;
        case 2: {
          file.DataDelete(lAt, nullptr);
          FUZZ_CHECK(bInside, "delete of %d of %zu accepted", lAt, model.size());
          model.erase(std::next(model.begin(), lAt - 1));
          break;
        }
        case 3: {
          file.DataUpdate(record.get(), nullptr);
          FUZZ_CHECK(bThere, "an update of key \"%s\" that is not there was accepted", sKey.c_str());
          model[sKey] = sValue;
          break;
        }
      }
    } catch (XqException&) {
    }
    fuzz::CheckRows(file, kColumns, Rows(model), "after an edit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  if (uSize < 1) return 0;
  static const std::string sPath = fuzz::PathOf("k.xqf");
  static const std::string sIndex = fuzz::PathOf("k.xqx");
  const uint8_t* p = pData + 1;
  const uint8_t* const pEnd = pData + uSize;
  const int iLeaves = (pData[0] & 15) % 7;
  const int iBlocks = (pData[0] >> 4) & 7;
  const bool bEdit = (pData[0] & 0x80) != 0;
  const std::string sLeaves = TakePages(p, pEnd, iLeaves, PADFileClustered::kLeafLength);
  const std::string sBlocks = TakePages(p, pEnd, iBlocks, 4096);
  std::error_code ec;
  for (const char* sExtra : {"k.xqf-journal", "k.xqx-journal", "k.xqb", "k.xlg"})
    std::filesystem::remove(fuzz::PathOf(sExtra), ec);
  fuzz::WriteFile(fuzz::PathOf("k.xqs"), Structure().data(), Structure().size());
  fuzz::WriteFile(sPath, sLeaves.data(), sLeaves.size());
  if (iBlocks > 0)
    fuzz::WriteFile(sIndex, sBlocks.data(), sBlocks.size());
  else
    std::filesystem::remove(sIndex, ec);

  Model model;
  {
    std::unique_ptr<PADFileClustered> pFile;
    try {
      pFile = std::make_unique<PADFileClustered>(sPath.c_str(), bEdit ? 3 : 1);
    } catch (XqException&) {
      return 0;
    }
    uint32_t ulCount = 0;
    try {
      ulCount = pFile->GetNumRecords();
    } catch (XqException&) {
      return 0;
    }
    std::vector<fuzz::Row> rows;
    for (uint32_t r = 1; r <= ulCount; ++r) {
      try {
        pFile->GotoRecord(r, nullptr);
        fuzz::ReadFields(*pFile->GetCurrentRecord());
        rows.push_back(fuzz::RowOf(*pFile->GetCurrentRecord(), kColumns));
      } catch (XqException&) {
        return 0;  // damage found on the way
      }
    }
    try {
      XqString sDump;
      pFile->GetBTreeIndex()->Dump(sDump);
    } catch (XqException&) {
    }
    if (!bEdit) return 0;
    // Edits are checked only on files whose keys ascend, as the model's do.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i > 0 && !(rows[i - 1][0] < rows[i][0])) return 0;
      model[rows[i][0]] = rows[i][1];
    }
    Edit(*pFile, model, p, pEnd);
  }
  try {
    PADFileClustered again(sPath.c_str(), 1);
    fuzz::CheckRows(again, kColumns, Rows(model), "after reopening");
  } catch (XqException& e) {
    FUZZ_CHECK(false, "the edited file does not open: %s", e.GetErrorMessage());
  }
  return 0;
}
