#include "xqutil.h"

#include <cstdio>
#include <new>

namespace {

constexpr int kReserveSize = 32000;
char* g_pEmergencyReserve = nullptr;

}  // namespace

void XqReleaseEmergencyReserve() {
  delete[] g_pEmergencyReserve;
  g_pEmergencyReserve = nullptr;
}

void XqRenewEmergencyReserve() {
  if (!g_pEmergencyReserve) g_pEmergencyReserve = new char[kReserveSize];
}

bool XqHasEmergencyReserve() { return g_pEmergencyReserve != nullptr; }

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
