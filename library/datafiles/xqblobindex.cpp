#include "xqblobindex.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "xqblob.h"
#include "xqblobfile.h"
#include "xqfield.h"
#include "xqset.h"
#include "xqstring.h"

namespace {

constexpr const char* kClass = "XqBlobIndex";
constexpr size_t kPiece = 3;

// The text of a blob (bytes up to the first zero byte) or of a search, in
// upper case.
std::string UpperText(const char* p, size_t n) {
  const void* pZero = std::memchr(p, '\0', n);
  if (pZero != nullptr) n = static_cast<size_t>(static_cast<const char*>(pZero) - p);
  XqString s(std::string(p, n).c_str());
  s.ToUpper();
  return std::string(s.GetCString());
}

}  // namespace

XqBlobIndex::XqBlobIndex(XqBlobFile* pBlobFile, int32_t lRecords) try
    : XqIndex(XQ_ALPHA_FLD, static_cast<uint16_t>(kPiece), lRecords), m_pBlobFile(pBlobFile) {
}
catch (XqException& e) {
  delete pBlobFile;
  e.AddCallpath("Constructor", kClass);
  throw;
} catch (...) {
  delete pBlobFile;
  throw;
}

XqBlobIndex::~XqBlobIndex() { delete m_pBlobFile; }

int32_t XqBlobIndex::SetRecord(int32_t lRecord, const char* sValue) try {
  if (sValue == nullptr) XqGenerateException("Null value passed to an index", kClass);
  int32_t lId = 0;
  std::memcpy(&lId, sValue, sizeof lId);
  if (lId < 1) return -1;
  XqBlob blob;
  m_pBlobFile->GetBlob(lId, blob);
  const std::string sText = UpperText(blob.GetData(), blob.GetSize());
  // Each piece once per record, however often the text repeats it: a key
  // lists a record only once.
  std::set<std::string> pieces;
  for (size_t i = 0; i + kPiece <= sText.size(); ++i) pieces.insert(sText.substr(i, kPiece));
  for (const std::string& sPiece : pieces) XqIndex::SetRecord(lRecord, sPiece.c_str());
  m_bModified = true;
  return -1;
}
XQ_CATCH("InsertRecord()", kClass)

void XqBlobIndex::Search(const char* sLow, const char* sHigh, XqSet& result, bool) try {
  XqSet work(result.GetSize(), false);
  if (sHigh != nullptr) XqGenerateException("Blob fields may only be searched for equivalence", kClass);
  const std::string sText = sLow != nullptr ? UpperText(sLow, std::strlen(sLow)) : std::string();
  result.AllRecords();
  for (size_t i = 0; i + kPiece <= sText.size(); ++i) {
    XqIndexKey* pKey = FindKey(sText.substr(i, kPiece).c_str());
    if (pKey == nullptr) continue;  // a piece that no blob holds leaves the result alone
    work.Reset(result.GetSize(), false);
    pKey->GetSet(work);
    result.AndSet(work);
  }
}
XQ_CATCH("Search", kClass)
