// Allocation with the emergency reserve, and the character-buffer helpers.
#pragma once

#include <cstdint>

#include "xqexcept.h"

// A block of lSize bytes whose first byte is NUL (when lSize > 0). Never null:
// a negative size or exhausted memory releases the 32000-byte reserve and
// throws XqMemoryException. Release with XqFree.
char* XqAlloc(int32_t lSize);
void XqFree(char* p);

// The emergency reserve shared by XqAlloc and the chunk resize: released just
// before an allocation failure is reported, made again after the next success.
void XqReleaseEmergencyReserve();
void XqRenewEmergencyReserve();  // throws std::bad_alloc when it cannot be made
bool XqHasEmergencyReserve();
// Releases the reserve and throws XqMemoryException with the size in sFormat
// (a format with one %d), the message cut at 127 characters.
[[noreturn]] void XqThrowMemoryException(const char* sFormat, int32_t lSize);
