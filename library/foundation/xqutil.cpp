#include "xqutil.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int kReserveSize = 32000;
// Atomic: the engine computes cohorts on several threads, and every one of
// them allocates through XqAlloc.
std::atomic<char*> g_pEmergencyReserve{nullptr};

}  // namespace

void XqReleaseEmergencyReserve() { delete[] g_pEmergencyReserve.exchange(nullptr); }

void XqRenewEmergencyReserve() {
  if (g_pEmergencyReserve.load() != nullptr) return;
  char* pNew = new char[kReserveSize];
  char* pExpected = nullptr;
  // Another thread may have made it meanwhile: then this one is not needed.
  if (!g_pEmergencyReserve.compare_exchange_strong(pExpected, pNew)) delete[] pNew;
}

bool XqHasEmergencyReserve() { return g_pEmergencyReserve.load() != nullptr; }

void XqThrowMemoryException(const char* sFormat, int32_t lSize) {
  XqReleaseEmergencyReserve();
  char sMessage[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(sMessage, sizeof sMessage, sFormat, static_cast<int>(lSize));
#pragma GCC diagnostic pop
  XqMemoryException e;
  e.SetMessage("%s", sMessage);
  throw e;
}

char* XqAlloc(int32_t lSize) {
  if (lSize < 0) XqThrowMemoryException("Bad memory allocation request - tried to allocate %d bytes.", lSize);
  char* p = nullptr;
  try {
    p = new char[static_cast<size_t>(lSize)];
    if (lSize) p[0] = '\0';
    XqRenewEmergencyReserve();
  } catch (...) {
    // The block must not leak when only the reserve could not be made again.
    delete[] p;
    XqThrowMemoryException("Out of memory - tried to allocate %d bytes.", lSize);
  }
  return p;
}

void XqFree(char* p) { delete[] p; }

char* XqCopyString(char** pDest, const char* sSource, uint16_t usExtra) try {
  if (!pDest) XqGenerateException("null pointer: pDest", "XqCopyString");
  if (sSource == *pDest) return *pDest;
  size_t uLength = sSource ? std::strlen(sSource) : 0;
  // The new block is made and filled before the old one is released: the old
  // text stays valid when the allocation fails or when the source lies in it.
  char* pNew = XqAlloc(static_cast<int32_t>(uLength + usExtra + 1));
  if (uLength) std::memcpy(pNew, sSource, uLength);
  pNew[uLength] = '\0';
  delete[] *pDest;
  *pDest = pNew;
  return pNew;
}
XQ_CATCH("XqCopyString", "XqAlloc")

char* XqDeblank(char* sString, bool bStart, bool bEnd) try {
  if (!sString) XqGenerateException("null pointer: sString", "XqDeblank");
  if (!*sString) return sString;
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  size_t uLength = std::strlen(sString);
  if (bEnd) {
    while (uLength && isBlank(sString[uLength - 1])) --uLength;
    sString[uLength] = '\0';
  }
  if (bStart) {
    size_t uLead = 0;
    while (uLead < uLength && isBlank(sString[uLead])) ++uLead;
    if (uLead) std::memmove(sString, sString + uLead, uLength - uLead + 1);
  }
  return sString;
}
XQ_CATCH("XqDeblank()", "XqDeblank")

char* XqInsertAtFront(char* sBuffer, const char* sText) try {
  if (!sBuffer) XqGenerateException("null pointer: sBuffer", "XqInsertAtFront");
  size_t uInsert = sText ? std::strlen(sText) : 0;
  if (!uInsert) return sBuffer;
  std::memmove(sBuffer + uInsert, sBuffer, std::strlen(sBuffer) + 1);
  std::memcpy(sBuffer, sText, uInsert);
  return sBuffer;
}
XQ_CATCH("XqInsertAtFront()", "XqInsertAtFront")

char* XqPadLeft(char* sBuffer, char c, int16_t sCount) try {
  if (!sBuffer) XqGenerateException("null pointer: sBuffer", "XqPadLeft");
  if (sCount <= 0) return sBuffer;
  size_t uCount = static_cast<size_t>(sCount);
  std::memmove(sBuffer + uCount, sBuffer, std::strlen(sBuffer) + 1);
  std::memset(sBuffer, c, uCount);
  return sBuffer;
}
XQ_CATCH("XqPadLeft()", "XqPadLeft")
