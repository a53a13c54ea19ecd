// The clustered table many driver and transaction tests edit: an integer
// "Key" and a text "Text". The text's width sets how many records a leaf
// holds, so each test picks the width that makes the splits it needs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "padfile.h"

namespace xqtest {

// Makes an empty clustered table at sPath keyed by "Key".
inline void CreateKeyTextClustered(const std::string& sPath, int iTextWidth) {
  vecXqFieldVector fields;
  fields.push_back(new XqField("Key", 0, 'I', 4, 0, 0));
  fields.push_back(new XqField("Text", 1, 'A', iTextWidth, 0, 0));
  PADFileClustered maker;
  maker.PackFields(fields);
  maker.Create(sPath.c_str(), fields, 1, false);
}

// Every record's key and text, read by number through an open object.
inline std::map<int32_t, std::string> KeyTexts(XqFile& file) {
  std::map<int32_t, std::string> texts;
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  std::vector<char> s(4096);
  for (uint32_t n = 1; n <= file.GetNumRecords(); ++n) {
    file.GotoRecord(n, r.get());
    texts[r->GetLong(0)] = r->GetAlpha(1, s.data(), static_cast<uint32_t>(s.size()), false);
  }
  return texts;
}

}  // namespace xqtest
