// The transaction status record: its transitions and its serialised form.
#include "xqtransactionstatus.h"

#include "xqexcept.h"
#include "xqstream.h"

namespace {

// Class name passed to every exception raised in this file.
constexpr const char* kClass = "XqFileTransactionStatus";

// Maps a state letter to its display name, or nullptr for any other letter; GetStatusString and
// Read both treat nullptr as an invalid state.
const char* NameOf(char c) {
  switch (c) {
    case '.': return "Building";
    case 'K': return "Ready";
    case 'k': return "Ready (Examining)";
    case '?': return "Committing";
    case 'C': return "Committed";
    case 'c': return "Committed (Examining)";
    case 'R': return "Rolled Back";
    case 'r': return "Rolled Back (Examining)";
    case 'F': return "Failed";
    case 'f': return "Failed (Examining)";
    default: return nullptr;
  }
}

// Reads the day number and then the milliseconds; this order must match WriteTime.
void ReadTime(XqInputStreamInterface& in, XqTimestamp& t) {
  const uint32_t ulDay = in.ReadUnsignedLong();
  const uint32_t ulMilliseconds = in.ReadUnsignedLong();
  t.SetJulianDayFromCalendarStart(ulDay);
  t.SetTimeInMilliseconds(ulMilliseconds);
}

void WriteTime(XqOutputStreamInterface& out, const XqTimestamp& t) {
  out.WriteUnsignedLong(t.GetJulianDayFromCalendarStart());
  out.WriteUnsignedLong(t.GetTimeInMilliseconds());
}

}  // namespace

// A null text is stored as empty; the status starts at 'K' (Ready) from its member initializer.
XqFileTransactionStatus::XqFileTransactionStatus(uint32_t ulNumber, const char* sText, const XqTimestamp& creation) try
    : m_creation(creation), m_ulNumber(ulNumber), m_sText(sText != nullptr ? sText : "") {}
XQ_CATCH("XqFileTransactionStatus()", kClass)

const char* XqFileTransactionStatus::GetStatusString() const try {
  // A letter NameOf does not know raises an exception instead of returning a name; the %d argument
  // shows the byte's signed code.
  const char* s = NameOf(m_cStatus);
  if (s == nullptr)
    XqGenerateException("Unknown transaction status '%c' (%d)", kClass, m_cStatus, static_cast<int>(static_cast<signed char>(m_cStatus)));
  return s;
}
XQ_CATCH("GetStatusString()", kClass)

void XqFileTransactionStatus::Building() try {
  // Building is allowed only from Ready.
  if (m_cStatus != 'K') XqGenerateException("Cannot begin building when in \"%s\" state", kClass, GetStatusString());
  m_cStatus = '.';
}
XQ_CATCH("Building()", kClass)

void XqFileTransactionStatus::Committing() try {
  // Committing is allowed from Ready or from Building.
  if (m_cStatus != 'K' && m_cStatus != '.')
    XqGenerateException("Cannot begin committing when in \"%s\" state", kClass, GetStatusString());
  m_cStatus = '?';
}
XQ_CATCH("Committing()", kClass)

void XqFileTransactionStatus::Failing(const XqTimestamp& when) try {
  // Failing is allowed only while committing, and it stamps the change time.
  if (m_cStatus != '?') XqGenerateException("Cannot begin failing when in \"%s\" state", kClass, GetStatusString());
  m_cStatus = 'F';
  m_change = when;
}
XQ_CATCH("Failing()", kClass)

void XqFileTransactionStatus::Rolledback(const XqTimestamp& when, bool bQuiet) try {
  // Rollback is allowed from Ready, Committing or Committed; for example, a second rollback from
  // 'R' with bQuiet returns without changing anything.
  if (m_cStatus != 'K' && m_cStatus != '?' && m_cStatus != 'C') {
    if (bQuiet) return;
    XqGenerateException("Cannot rollback a transaction which is \"%s\"", kClass, GetStatusString());
  }
  m_cStatus = 'R';
  m_change = when;
}
XQ_CATCH("Rolledback()", kClass)

void XqFileTransactionStatus::Stabilize(const XqTimestamp& when) try {
  // Examining forms settle to their plain letter and keep the change time, and Building returns to
  // Ready; only '?' stamps the time, as it becomes Committed; any settled state, such as 'K', is
  // refused.
  switch (m_cStatus) {
    case '.':
    case 'k':
      m_cStatus = 'K';
      break;
    case '?':
      m_cStatus = 'C';
      m_change = when;
      break;
    case 'c':
      m_cStatus = 'C';
      break;
    case 'r':
      m_cStatus = 'R';
      break;
    case 'f':
      m_cStatus = 'F';
      break;
    default:
      XqGenerateException("Unable to examine transaction in state \"%s\"", kClass, GetStatusString());
  }
}
XQ_CATCH("Stabilize()", kClass)

void XqFileTransactionStatus::Read(XqInputStreamInterface& in) try {
  // The version is checked before anything else is read, so a record with an unknown version
  // changes nothing.
  if (in.ReadUnsignedShort() != kVersion) XqGenerateException("Unknown version", kClass);
  char c = 0;
  in.Read(&c, 1, true);
  // A control byte would cut or garble the message; its code says what it was.
  if (NameOf(c) == nullptr)
    XqGenerateException("Status character '%c' (%d) is not recognized", kClass,
                        static_cast<unsigned char>(c) < 0x20 ? '?' : c, static_cast<int>(static_cast<signed char>(c)));
  // Read into a copy: a damaged record leaves this one as it was.
  XqFileTransactionStatus read(*this);
  read.m_cStatus = c;
  ReadTime(in, read.m_creation);
  ReadTime(in, read.m_change);
  read.m_ulNumber = in.ReadUnsignedLong();
  read.m_sText.Clear();
  // The text runs up to the NUL that Write ends it with.
  in.ReadString(read.m_sText, '\0');
  *this = read;
}
XQ_CATCH("Read()", kClass)

void XqFileTransactionStatus::Write(XqOutputStreamInterface& out) const try {
  // Fields are written in exactly the order Read expects them.
  out.WriteUnsignedShort(kVersion);
  out.Write(&m_cStatus, 1);
  WriteTime(out, m_creation);
  WriteTime(out, m_change);
  out.WriteUnsignedLong(m_ulNumber);
  out.WriteString(m_sText.GetCString(), true);
}
XQ_CATCH("Write()", kClass)
