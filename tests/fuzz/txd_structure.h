// The structure file the fixed-width driver writes for a list of fields laid
// end to end, made once per target through the library itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "driver_fuzz.h"
#include "txdfile.h"
#include "xqfield.h"

namespace fuzz {

struct FieldSpec {
  const char* sName;
  char cType;
  uint16_t uwLength;
};

inline std::string FixedWidthStructure(std::initializer_list<FieldSpec> specs) {
  vecXqFieldVector fields;
  uint16_t uwOffset = 0;
  for (const FieldSpec& spec : specs) {
    auto* pField = new XqField();
    pField->SetName(spec.sName);
    pField->SetType(spec.cType);
    pField->SetLength(spec.uwLength);
    if (uwOffset != 0) pField->SetByteOffset(uwOffset);
    uwOffset = static_cast<uint16_t>(uwOffset + spec.uwLength);
    fields.push_back(pField);
  }
  const std::string sMaker = PathOf("maker");
  TXDFile().Create(sMaker.c_str(), fields, 0, false);
  return ReadFile(sMaker + ".xqs");
}

}  // namespace fuzz
