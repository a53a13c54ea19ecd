// The one place where the library meets the operating system. Everything the
// library needs of it is stated here as a function; port/xqport_posix.cpp is
// the POSIX implementation. No other unit includes <fcntl.h>, <sys/mman.h> or
// <unistd.h>.
#pragma once

#include <cstddef>

namespace xqport {

// The system's text for an error code (errno), written into sBuffer (always
// NUL-terminated, empty when the system has no text). Returns sBuffer.
char* ErrorText(int iErrorCode, char* sBuffer, size_t uBufferSize);

}  // namespace xqport
