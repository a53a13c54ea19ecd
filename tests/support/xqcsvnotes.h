// A comma-separated file of names with a blob note each, as the blob tests
// of several areas use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "csvfile.h"
#include "xqini.h"

namespace xqtest {

// Opens sPath with the fields name (A 12) and note (B 11).
inline void OpenNamesAndNotes(CSVFile& file, const std::string& sPath, int32_t lFlags = 3) {
  vecXqFieldVector fields;
  fields.push_back(new CSVField("name", 0, 'A', 12, 0, 0));
  fields.push_back(new CSVField("note", 1, 'B', 11, 0, 0));
  file.PackFields(fields);
  XqIniFile structure;
  file.WriteStructure(&structure, &fields);
  file.Open(sPath.c_str(), lFlags, nullptr, nullptr, &structure);
}

// A new object on sPath with the fields id (I 8) and note (B 11).
inline std::unique_ptr<CSVFile> OpenIdsAndNotes(const std::string& sPath, int32_t lFlags) {
  auto p = std::make_unique<CSVFile>();
  vecXqFieldVector fields;
  fields.push_back(new CSVField("id", 0, 'I', 8, 0, 0));
  fields.push_back(new CSVField("note", 1, 'B', 11, 0, 0));
  p->PackFields(fields);
  XqIniFile structure;
  p->WriteStructure(&structure, &fields);
  p->Open(sPath.c_str(), lFlags, nullptr, nullptr, &structure);
  return p;
}

}  // namespace xqtest
