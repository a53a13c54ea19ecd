#include "port/xqport.h"

#include <cstring>

namespace xqport {

char* ErrorText(int iErrorCode, char* sBuffer, size_t uBufferSize) {
  if (uBufferSize == 0) return sBuffer;
  sBuffer[0] = '\0';
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* s = strerror_r(iErrorCode, sBuffer, uBufferSize);
  if (s != sBuffer) {
    std::strncpy(sBuffer, s ? s : "", uBufferSize - 1);
    sBuffer[uBufferSize - 1] = '\0';
  }
  return sBuffer;
}

}  // namespace xqport
