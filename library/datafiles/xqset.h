// XqSet: a set of the record numbers 1..N of one data file, one bit per
// record. Record r is bit 0x80 >> ((r - 1) % 8) of byte (r - 1) / 8, so byte 0
// holds records 1 to 8 from its most significant bit down.
//
// Unpacked, the chunk holds the bits (byte length = (N - 1) / 8 + 1, 0 for an
// empty set) followed by at least 8 spare bytes; every bit behind record N is
// 0, so the bulk operations work on whole 8-byte blocks without end tests.
// Packed, the chunk holds exactly the run-length form: a 0x00 or 0xFF byte is
// followed by its run count (1..255), any other byte stands for itself. Every
// operation that needs the bits unpacks a packed set first; that is why the
// set operations take their other sets by non-constant reference.
//
// The member count is cached (-1: recount on demand). Stream form: header
// (tag 11, version 400), N, byte length, member count, then the packed form.
#pragma once

#include <cstdint>

#include "xqchunk.h"

class XqInputStreamInterface;
class XqOutputStreamInterface;

class XqSet {
 public:
  // N records (N >= 0), all members when bAllIn, else none; unpacked.
  explicit XqSet(int32_t lSize = 0, bool bAllIn = false);
  XqSet(const XqSet& other);
  XqSet& operator=(const XqSet& other);
  virtual ~XqSet();
  // A new copy, owned by the caller.
  virtual XqSet* Clone() const;

  // Becomes a full copy of other: size, byte length, form, count and bytes.
  void Copy(const XqSet& other);
  // Sets N (refused below 0), count 0, byte length from N, unpacked; leaves
  // the bytes as they are (the caller fills them).
  void Init(int32_t lSize);

  int32_t GetSize() const { return m_lSize; }
  int32_t GetByteLength() const { return m_lByteLength; }
  bool IsPacked() const { return m_bPacked; }
  // The raw bytes: the bits and spare bytes, or the packed form.
  const XqResizableChunk& GetBytes() const { return m_bytes; }

  // The member count; recounted (after unpacking) when it is not known.
  int32_t GetNumberOfMembers();
  // Whether r (1..N) is a member; r outside fails.
  bool GetIsSelected(int32_t r) {
    if (m_bPacked || r < 1 || r > m_lSize) return GetIsSelectedChecked(r);
    return (m_bytes.AsPtr<uint8_t>()[(r - 1) >> 3] & (0x80u >> ((r - 1) & 7))) != 0;
  }
  // Makes r (1..N) a member or a non-member.
  void SelectRecord(int32_t r, bool bMember);
  void AllRecords();
  void NoRecords();
  // N records again (the bytes grow but never shrink), all in or all out.
  void Reset(int32_t lSize, bool bAllIn);

  // Inserts a record position r (1..N + 1): later records move up by one;
  // the new record joins when bMember.
  void AddToSet(int32_t r, bool bMember);
  // Removes record position r (1..N): later records move down by one.
  void DeleteFromSet(int32_t r);
  // Keeps records 1..n when n < N (count unknown afterwards).
  void Truncate(int32_t n);

  // this = this AND other; this = this OR other; this = this OR (other AND
  // mask). The sets must have one size; the count is unknown afterwards.
  void AndSet(XqSet& other);
  void OrSet(XqSet& other);
  void MaskedOrSet(XqSet& other, XqSet& mask);
  // Appends other's records behind this set's; N must be a multiple of 8.
  // A packed other is joined in packed form (this set gets packed too).
  void ByteAppend(XqSet& other);

  // The smallest member above r, or 0 (r = 0: the first member).
  int32_t GetNextInSet(int32_t r);
  // The smallest non-member above r (never beyond N), or 0.
  int32_t GetNextNotInSet(int32_t r);
  // The largest non-member below r, or 0.
  int32_t GetPreviousNotInSet(int32_t r);

  // Packs the bits into the run-length form (a packed set stays as it is).
  void PrivateCompress();
  // Unpacks; a damaged packed form (ending early, a run count of 0, a run
  // past the byte length) is refused and the set left packed as it was.
  void PrivateExpand();

  // Writes the stream form; the set is left packed.
  void Write(XqOutputStreamInterface& out);
  // Reads the stream form into this set, which is left packed. Every stored
  // number is checked before it sizes anything; on failure the set is
  // unchanged.
  void Read(XqInputStreamInterface& in);

 private:
  bool GetIsSelectedChecked(int32_t r);
  void CheckRecord(int32_t r, int32_t lLast) const;
  void CheckSameSize(const XqSet& other) const;
  template <class Combine>
  void CombineBlocks(XqSet& other, XqSet* pMask, Combine combine);
  void ClearTail();
  uint8_t* Bits() { return m_bytes.AsPtr<uint8_t>(); }

  int32_t m_lMembers = 0;
  int32_t m_lByteLength = 0;
  int32_t m_lSize = 0;
  bool m_bPacked = false;
  XqResizableChunk m_bytes;
};
