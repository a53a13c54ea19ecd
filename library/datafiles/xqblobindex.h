// The index of a blob field: every 3-character piece of a blob's text
// (upper case, up to its first zero byte) is a key, carrying the records
// whose blobs contain it. An equivalence search returns the records whose
// blobs contain every piece of the search text that the index knows; a text
// of fewer than 3 characters matches every record. Range searches are refused.
//
// The index reads blobs from a store of its own (opened read-only by the
// data file), which it owns.
#pragma once

#include <cstdint>

#include "xqindex.h"

class XqBlobFile;

class XqBlobIndex : public XqIndex {
 public:
  // Takes ownership of the store (deleted on failure too).
  XqBlobIndex(XqBlobFile* pBlobFile, int32_t lRecords);
  ~XqBlobIndex() override;

  // The key text is searched for equivalence; sHigh must be null; the order
  // flag is not used.
  void Search(const char* sLow, const char* sHigh, XqSet& result, bool bAlternate) override;
  // sValue points to the record's 32-bit blob identifier; identifiers below
  // 1 index nothing. Returns -1.
  int32_t SetRecord(int32_t lRecord, const char* sValue) override;

  XqBlobFile* GetBlobFile() const { return m_pBlobFile; }

 private:
  XqBlobFile* m_pBlobFile;
};
