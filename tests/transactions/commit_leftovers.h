// What a table's log and folder say after a commit was killed or recovered.
#pragma once

#include <filesystem>
#include <string>

#include "xqfile.h"
#include "xqtransaction.h"

namespace committest {

// The state of the newest transaction in the table's log.
inline char NewestState(XqFile& file) {
  XqFileTransactionLog& log = *file.GetTransactionLog();
  auto pWalk = log.GetTransactions().begin();
  if (pWalk->AtEnd()) return 0;
  const char c = (**pWalk).GetStatus();
  pWalk->End();
  return c;
}

// The names of a commit's inverse files, markers and journals left in dir.
inline std::string LeftOvers(const std::filesystem::path& dir) {
  std::string sNames;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string s = e.path().filename().string();
    if (s.rfind("Yv_", 0) == 0 || s.find("-journal") != std::string::npos) sNames += s + " ";
  }
  return sNames;
}

}  // namespace committest
