// The clustered table many driver and transaction tests edit: an integer
// "Key" and a text "Text". The text's width sets how many records a leaf
// holds, so each test picks the width that makes the splits it needs.
#pragma once

#include <string>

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

}  // namespace xqtest
