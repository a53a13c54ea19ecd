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

// Character-buffer helpers.

// Replaces the owned text *pDest (released with array delete) by a copy of
// sSource followed by usExtra spare bytes, allocated with XqAlloc; a null
// source gives an empty text with the spare bytes. Nothing happens when
// sSource is *pDest itself. Returns the new pointer.
char* XqCopyString(char** pDest, const char* sSource, uint16_t usExtra = 0);
// Strips, in place, every byte with a value up to 32 (blanks and control
// characters) at the end (bEnd) and at the start (bStart). Returns sString.
char* XqDeblank(char* sString, bool bStart = true, bool bEnd = true);
// Moves the text of sBuffer right by strlen(sText) and puts sText in front;
// the caller provides the room.
char* XqInsertAtFront(char* sBuffer, const char* sText);
// Moves the text of sBuffer right by sCount and fills the first sCount bytes
// with c; the caller provides the room.
char* XqPadLeft(char* sBuffer, char c, int16_t sCount);
