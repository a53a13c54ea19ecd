// The clustered table the storage benchmarks fill: an integer key, a
// number and a short text, the key first.
#pragma once

#include <filesystem>

#include "padfile.h"

inline void CreatePadFile(const std::filesystem::path& path) {
  vecXqFieldVector fields;
  fields.push_back(new XqField("k", 0, 'I', 4, 0, 0));
  fields.push_back(new XqField("v", 1, 'N', 8, 0, 0));
  fields.push_back(new XqField("s", 2, 'A', 16, 0, 0));
  PADFileClustered maker;
  maker.PackFields(fields);
  maker.Create(path.c_str(), fields, 1, false);
}
