// The status record the transaction log keeps for every logged transaction:
// its state letter, when it was created (also its identifier in the log),
// when it last settled, and a number and text of whoever started it. Each
// transition checks the state it finds and refuses what the state machine
// does not allow, leaving the record unchanged.
//
//   "." Building   "K" Ready   "?" Committing   "C" Committed   "R" Rolled Back
//   "F" Failed     and the examining forms "k" "c" "r" "f", which a record
//   read from a log may carry and Stabilize settles.
//
// Serialised form (little-endian): version 540 (2 bytes), the letter, the
// creation and change times as day number and milliseconds (4 + 4 bytes
// each), the number (4 bytes), the text and a NUL.
#pragma once

#include <cstdint>

#include "xqdatetime.h"
#include "xqstring.h"

class XqInputStreamInterface;
class XqOutputStreamInterface;

class XqFileTransactionStatus {
 public:
  static constexpr uint16_t kVersion = 540;

  XqFileTransactionStatus(uint32_t ulNumber, const char* sText, const XqTimestamp& creation);
  XqFileTransactionStatus(const XqFileTransactionStatus&) = default;
  XqFileTransactionStatus& operator=(const XqFileTransactionStatus&) = default;

  void Building();
  void Committing();
  void Failing(const XqTimestamp& when);
  // With bQuiet a state that allows no rollback stays unchanged without failing.
  void Rolledback(const XqTimestamp& when, bool bQuiet);
  void Stabilize(const XqTimestamp& when);
  const char* GetStatusString() const;

  void Read(XqInputStreamInterface& in);
  void Write(XqOutputStreamInterface& out) const;

  char GetStatus() const { return m_cStatus; }
  const XqTimestamp& GetCreationTime() const { return m_creation; }
  void SetCreationTime(const XqTimestamp& t) { m_creation = t; }
  const XqTimestamp& GetChangeTime() const { return m_change; }
  uint32_t GetNumber() const { return m_ulNumber; }
  const char* GetText() const { return m_sText.GetCString(); }

 private:
  char m_cStatus = 'K';
  XqTimestamp m_creation;
  XqTimestamp m_change;
  uint32_t m_ulNumber = 0;
  XqString m_sText;
};
