// The gzip text file over zlib's gz stream functions; ISA-L inflates.
#include "gzipfile.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <typeinfo>
#include <memory>
#include <vector>

#include "port/xqport.h"
#include "xqbytes.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqio.h"
#include "xqiointerface.h"
#include "xqjournal.h"

namespace {

constexpr const char* kClass = "GZipFile";
constexpr const char* kRecClass = "GZipRec";
// The compressed bytes read at a time, and the window of content that
// records are read from.
constexpr size_t kInputBlock = 256u * 1024u;
constexpr size_t kContentWindow = 128u * 1024u;
constexpr int32_t kMaxRecordLength = 32765;  // the line must fit 16 bits with its CR LF

// The header of a member this driver writes: deflate, no name, no time.
constexpr unsigned char kMemberHeader[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
// A member's ending: an empty last block with fixed codes (03 00), then the
// trailer, CRC-32 and size of the member's content.
constexpr uint64_t kEndingBytes = 10;

// The record as a GZipRec. The exact class is recognised by its type alone:
// a full dynamic_cast for every record costs about as much as the rest of
// a sequential read's own work.
GZipRec* AsZipRecord(XqFileRecord* pRecord) {
  if (pRecord != nullptr && typeid(*pRecord) == typeid(GZipRec)) return static_cast<GZipRec*>(pRecord);
  return dynamic_cast<GZipRec*>(pRecord);
}

// zlib's own reason for the stream's last failure.
const char* StreamError(gzFile pStream) {
  int iCode = Z_OK;
  const char* s = gzerror(pStream, &iCode);
  if (iCode == Z_ERRNO) return std::strerror(errno);
  return s != nullptr && *s != '\0' ? s : "unknown error";
}

// A blob field is refused: the driver writes no blob store beside the data
// file (its appends journal the data file alone), so a record could never
// hold a blob.
void RefuseBlobFields(const vecXqFieldVector& fields, const char* sFileName) {
  for (const XqField* pField : fields)
    if (pField != nullptr && pField->GetType() == XQ_BLOB_FLD)
      XqGenerateFileException("Field \"%s\" of \"%s\" is a blob field; a gzip file can hold no blobs", kClass,
                              sFileName, pField->GetName(), sFileName);
}

}  // namespace

// The member an object appends to. Its compressed bytes are flushed to a byte
// boundary after each record (Z_SYNC_FLUSH), so that an ending written behind
// them makes the file whole, and the next record's bytes replace the ending.
struct GZipFile::Member {
  z_stream z{};
  bool bStarted = false;      // deflate is set up
  bool bOpen = false;         // the file ends with this member, as written
  uint64_t ullEndingAt = 0;   // where its ending lies
  uint32_t ulCrc = 0;
  uint32_t ulSize = 0;        // the content's size modulo 2^32, as the trailer holds it

  Member() = default;
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;
  ~Member() {
    if (bStarted) deflateEnd(&z);
  }

  void Start() {
    if (!bStarted) {
      if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        XqGenerateException("zlib could not start compressing a record", kClass);
      bStarted = true;
    } else if (deflateReset(&z) != Z_OK) {
      XqGenerateException("zlib could not start compressing a record", kClass);
    }
    ulCrc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    ulSize = 0;
  }

  // Compresses the bytes onto sOut, flushed to a byte boundary.
  void Add(const char* p, uint32_t n, std::string& sOut) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = n;
    unsigned char block[16384];
    do {
      z.next_out = block;
      z.avail_out = sizeof block;
      const int iResult = deflate(&z, Z_SYNC_FLUSH);
      if (iResult != Z_OK && iResult != Z_BUF_ERROR)
        XqGenerateException("zlib could not compress a record (error %d)", kClass, iResult);
      sOut.append(reinterpret_cast<const char*>(block), sizeof block - z.avail_out);
    } while (z.avail_out == 0);
    ulCrc = static_cast<uint32_t>(crc32(ulCrc, reinterpret_cast<const Bytef*>(p), n));
    ulSize += n;
  }

  void PutEnding(std::string& sOut) const {
    char trailer[kEndingBytes] = {3, 0};
    xqbytes::PutU32(trailer + 2, ulCrc);
    xqbytes::PutU32(trailer + 6, ulSize);
    sOut.append(trailer, sizeof trailer);
  }
};

// The content of a gzip file, inflated member after member from its start
// as zlib and gzip read it: bytes after the last member that begin no member
// end the content. Reads compressed blocks through positioned reads, so that
// the file object's position does not matter. Inflates with ISA-L, whose
// inflate is several times faster than zlib's: counting the records at open
// and reading them again then takes less time than one zcat of the file.
class GZipFile::Inflater {
 public:
  // pGuard: the data file's, for a reader of the records, whose reads wait
  // for the read lock unless the file is opening.
  Inflater(XqIO& in, const char* sName, const XqDataFileGuard* pGuard = nullptr)
      : m_in(in),
        m_sName(sName),
        m_pGuard(pGuard),
        m_pState(std::make_unique<inflate_state>()),
        m_input(new unsigned char[kInputBlock]) {
    m_ullFileSize = in.GetFileSize64();
    StartMember();
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() = default;

  // Up to n bytes of content into p, n unless the content ends; 0 at its end.
  // Every member's check sum and size are verified as it ends.
  size_t Read(char* p, size_t n) {
    if (m_bDone || n == 0) return 0;
    inflate_state& s = *m_pState;
    s.next_out = reinterpret_cast<uint8_t*>(p);
    s.avail_out = static_cast<uint32_t>(std::min<size_t>(n, 1u << 30));
    const uint32_t uRoom = s.avail_out;
    while (s.avail_out > 0) {
      if (s.avail_in == 0 && !m_bAtEnd) Fill();
      if (m_bMemberStart) CheckMemberFlags();
      const uint32_t uBefore = s.avail_out;
      const uint32_t uInBefore = s.avail_in;
      const int iResult = isal_inflate(&s);
      if (iResult < 0 || iResult == ISAL_NEED_DICT) Damaged(Reason(iResult));
      if (s.block_state == ISAL_BLOCK_FINISH) {
        // Another member, or the end of the data.
        while (s.avail_in < 2 && !m_bAtEnd) Fill();
        if (s.avail_in >= 2 && s.next_in[0] == 0x1F && s.next_in[1] == 0x8B) {
          StartMember();
          continue;
        }
        if (s.avail_in > 0) m_ullTrailing = std::max(m_ullFileSize, m_ullRead) - (m_ullRead - s.avail_in);
        m_bDone = true;
        break;
      }
      if (s.avail_out == uBefore && s.avail_in == uInBefore && m_bAtEnd) Damaged("unexpected end of file");
    }
    return uRoom - s.avail_out;
  }

  // Exactly n bytes through a window of content; false when the content
  // ends first.
  bool ReadExactly(char* p, size_t n) {
    if (!m_window) m_window.reset(new char[kContentWindow]);
    while (n > 0) {
      if (m_ulWindowAt == m_ulWindowFill) {
        m_ulWindowFill = Read(m_window.get(), kContentWindow);
        m_ulWindowAt = 0;
        if (m_ulWindowFill == 0) return false;
      }
      const size_t ulTaken = std::min(n, m_ulWindowFill - m_ulWindowAt);
      std::memcpy(p, m_window.get() + m_ulWindowAt, ulTaken);
      m_ulWindowAt += ulTaken;
      p += ulTaken;
      n -= ulTaken;
    }
    return true;
  }

  // Back to the first byte of the content.
  void Rewind() {
    m_pState->avail_in = 0;
    StartMember();
    m_ullRead = 0;
    m_bAtEnd = false;
    m_bDone = false;
    m_ullTrailing = 0;
    m_ulWindowAt = m_ulWindowFill = 0;
    m_ullFileSize = m_in.GetFileSize64();
  }

  // Known at the end of the content: the bytes after the last member that
  // are no member, and the compressed bytes (a file that grew while it was
  // read counts with what was read of it).
  uint64_t Trailing() const { return m_ullTrailing; }
  uint64_t CompressedBytes() const { return std::max(m_ullFileSize, m_ullRead); }

 private:
  // A member begins at next_in: its header is parsed and its check sum and
  // size verified by the inflate itself.
  void StartMember() {
    // The start clears the buffers' pointers too: they carry on.
    inflate_state& s = *m_pState;
    uint8_t* const pIn = s.next_in;
    const uint32_t uIn = s.avail_in;
    uint8_t* const pOut = s.next_out;
    const uint32_t uOut = s.avail_out;
    isal_inflate_init(&s);
    s.next_in = pIn;
    s.avail_in = uIn;
    s.next_out = pOut;
    s.avail_out = uOut;
    s.crc_flag = ISAL_GZIP;
    m_bMemberStart = true;
  }

  // A member whose header sets a reserved flag bit (5 to 7) is refused, as
  // zlib and gzip refuse it: what such a header holds cannot be told.
  void CheckMemberFlags() {
    inflate_state& s = *m_pState;
    while (s.avail_in < 4 && !m_bAtEnd) Fill();
    m_bMemberStart = false;
    if (s.avail_in >= 4 && s.next_in[0] == 0x1F && s.next_in[1] == 0x8B && (s.next_in[3] & 0xE0) != 0)
      Damaged("unknown header flags set");
  }

  // Moves what is left of the input to the front and reads more behind it.
  void Fill() {
    inflate_state& s = *m_pState;
    if (s.avail_in > 0 && s.next_in != m_input.get()) std::memmove(m_input.get(), s.next_in, s.avail_in);
    s.next_in = m_input.get();
    // Each block under the read lock, so that no append of another is read
    // half-way; the open's count, which tells an append caught half-way by
    // itself, does not wait for another object's lock kept between appends.
    const XqDataFileGuard::ReadHold hold(m_in, kClass, m_pGuard != nullptr && !m_pGuard->Opening());
    const uint32_t n =
        m_in.ReadFrom(m_ullRead, m_input.get() + s.avail_in, static_cast<uint32_t>(kInputBlock - s.avail_in), false);
    m_ullRead += n;
    s.avail_in += n;
    if (n == 0) m_bAtEnd = true;
  }
  static const char* Reason(int iResult) {
    switch (iResult) {
      case ISAL_INVALID_BLOCK: return "invalid block type";
      case ISAL_INVALID_SYMBOL: return "invalid code";
      case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
      case ISAL_INVALID_WRAPPER: return "incorrect header check";
      case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
      case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
      default: return "invalid compressed data";
    }
  }
  [[noreturn]] void Damaged(const char* sReason) const {
    XqGenerateFileException("The gzip file \"%s\" is damaged: %s", kClass, m_sName.c_str(), m_sName.c_str(), sReason);
  }

  XqIO& m_in;
  std::string m_sName;
  const XqDataFileGuard* m_pGuard;
  std::unique_ptr<inflate_state> m_pState;
  std::unique_ptr<unsigned char[]> m_input;
  uint64_t m_ullRead = 0;
  uint64_t m_ullFileSize = 0;
  bool m_bAtEnd = false;
  bool m_bDone = false;
  bool m_bMemberStart = true;  // the next input bytes begin a member
  uint64_t m_ullTrailing = 0;
  std::unique_ptr<char[]> m_window;
  size_t m_ulWindowAt = 0;
  size_t m_ulWindowFill = 0;
};

// ---- The record --------------------------------------------------------------------------

GZipRec::GZipRec(vecXqFields* pFields, int16_t sLineLength, int16_t sEolType) try
    : TXDRec(pFields, nullptr, sLineLength, sEolType) {}
XQ_CATCH("Constructor", kRecClass)

GZipRec::~GZipRec() = default;

void GZipRec::ReadZipRecord(gzFile_s* pStream) try {
  if (pStream == nullptr) XqGenerateException("GZIPEOF: End of file encountered", kRecClass);
  const unsigned uLength = GetBufferLength();
  const int iRead = gzread(pStream, GetLine(), uLength);
  if (iRead < 0) XqGenerateException("The gzip stream is damaged: %s", kRecClass, StreamError(pStream));
  if (static_cast<unsigned>(iRead) < uLength) {
    int iCode = Z_OK;
    gzerror(pStream, &iCode);
    if (iCode != Z_OK) XqGenerateException("The gzip stream is damaged: %s", kRecClass, StreamError(pStream));
    XqGenerateException("GZIPEOF: End of file encountered", kRecClass);
  }
}
XQ_CATCH("ReadZipRecord()", kRecClass)

void GZipRec::WriteZipRecord(gzFile_s* pStream) try {
  if (pStream == nullptr) XqGenerateException("The gzip stream is not open", kRecClass);
  const unsigned uLength = GetBufferLength();
  if (gzwrite(pStream, GetLine(), uLength) != static_cast<int>(uLength))
    XqGenerateException("Could not write a record to the gzip stream: %s", kRecClass, StreamError(pStream));
}
XQ_CATCH("WriteZipRecord()", kRecClass)

// ---- Construction ----------------------------------------------------------------------------

GZipFile::GZipFile(const char* sFileName, int32_t lFlags, const char* sPassword, const char* sAlternateStructure) try
    : XqFile(nullptr, 1, nullptr), m_pIO(std::make_unique<XqIO>()), m_pMember(std::make_unique<Member>()) {
  if (sFileName != nullptr) Open(sFileName, lFlags, sPassword, sAlternateStructure, nullptr);
}
XQ_CATCH("Constructor", kClass)

GZipFile::~GZipFile() {
  // The base destructor runs only the base's close, once the data file
  // object is gone: appends made under a write lock still held become
  // durable here, through it. Nothing is passed on.
  XqDataFileGuard::EndAtDestruction(*this, [this] {
    StopReading();
    if (m_pIO) m_pIO->Close();
  });
}

void GZipFile::StartReading() {
  m_pReader = std::make_unique<Inflater>(*m_pIO, GetFileName(), &Guard());
  m_sMode = "rb";
}

void GZipFile::StopReading() { m_pReader.reset(); }

void GZipFile::Close() try {
  std::unique_ptr<XqException> failure;
  // The base first: a batch of appends under a write lock still held is
  // made durable through the data file, which must still be open.
  try {
    XqFile::Close();
  } catch (XqException& e) {
    failure = std::make_unique<XqException>(e);
  }
  StopReading();
  try {
    if (m_pIO) m_pIO->Close();
  } catch (XqException& e) {
    if (!failure) failure = std::make_unique<XqException>(e);
  }
  if (m_pMember) m_pMember->bOpen = false;
  m_ullCountedSize = 0;
  m_sMode = "rb";
  m_lLastRead = 0;
  ForgetContent();
  if (failure) throw *failure;
}
XQ_CATCH("Close()", kClass)

// ---- Opening ---------------------------------------------------------------------------------

int32_t GZipFile::ReadUncompressedSize(const char* sFileName) try {
  XqIO in(sFileName, XqIOInterface::kRead);
  unsigned char id[2] = {0, 0};
  in.ReadFrom(0, id, 2, false);
  if (id[0] != 0x1F || id[1] != 0x8B)
    XqGenerateException("Expected ID characters 0x1F and 0x8B at start of file, but found 0x%02X and 0x%02X", kClass,
                        id[0], id[1]);
  const uint64_t ullSize = in.GetFileSize64();
  if (ullSize < 5) XqGenerateException("Error finding end of gzip file", kClass);
  char size[4];
  if (in.ReadFrom(ullSize - 4, size, 4, false) != 4) XqGenerateException("Error reading size of gzip file", kClass);
  return static_cast<int32_t>(xqbytes::GetU32(size));
}
XQ_CATCH("ReadUncompressedSize()", kClass)

namespace {
// Small content is kept by the open's pass, so that reading it inflates the
// file once; larger content is inflated again as its records are read,
// rather than held whole in memory.
std::atomic<uint64_t> g_ullKeptContentLimit{4ull << 20};
}  // namespace

uint64_t GZipFile::GetKeptContentLimit() { return g_ullKeptContentLimit; }
void GZipFile::SetKeptContentLimit(uint64_t ullBytes) { g_ullKeptContentLimit = ullBytes; }

void GZipFile::ForgetContent() {
  m_pContent.reset();
  m_ullContentSize = 0;
}

void GZipFile::Measure(bool bKeep, uint64_t& ullSize, std::string& sSample, uint64_t& ullTrailing,
                       uint64_t& ullFileBytes) {
  ForgetContent();
  std::unique_ptr<XqIO> pIn;
  try {
    pIn = std::make_unique<XqIO>(GetFileName(), XqIOInterface::kRead);
  } catch (XqException&) {
    XqGenerateFileException("Unable to open \"%s\" for reading", kClass, GetFileName(), GetFileName());
  }
  XqIO& in = *pIn;
  const uint64_t ullFileSize = in.GetFileSize64();
  Inflater inflater(in, GetFileName());

  // Content that fits the limit goes straight into the kept buffer, sized
  // from the trailer's size (exact for a file of one member); any other
  // through a small scratch buffer, which stays in the processor's cache.
  const uint64_t ullLimit = bKeep ? GetKeptContentLimit() : 0;
  char trailer[4] = {0, 0, 0, 0};
  if (ullLimit > 0 && ullFileSize >= 4) in.ReadFrom(ullFileSize - 4, trailer, 4, false);
  const uint64_t ullTrailerSize = xqbytes::GetU32(trailer);
  bool bKeeping = ullLimit > 0 && ullTrailerSize < ullLimit;
  std::unique_ptr<char[]> content;
  uint64_t ullCapacity = 0;
  std::unique_ptr<char[]> scratch;
  if (bKeeping) {
    ullCapacity = std::min<uint64_t>(std::max<uint64_t>(ullTrailerSize + 1ull, 1u << 16), ullLimit);
    content.reset(new char[ullCapacity]);
  } else {
    scratch.reset(new char[kContentWindow]);
  }

  const size_t ulSampleSize = 2 * (static_cast<size_t>(m_sRecordLength) + 2);
  ullSize = 0;
  sSample.clear();
  for (;;) {
    if (bKeeping && ullSize == ullCapacity) {
      if (ullCapacity >= ullLimit) {
        // Too large to keep: the records will be inflated again when read.
        bKeeping = false;
        content.reset();
        scratch.reset(new char[kContentWindow]);
      } else {
        const uint64_t ullGrown = std::min<uint64_t>(ullCapacity * 2, ullLimit);
        std::unique_ptr<char[]> grown(new char[ullGrown]);
        std::memcpy(grown.get(), content.get(), ullSize);
        content = std::move(grown);
        ullCapacity = ullGrown;
      }
    }
    char* pOut = bKeeping ? content.get() + ullSize : scratch.get();
    const size_t ulMade = inflater.Read(pOut, bKeeping ? static_cast<size_t>(ullCapacity - ullSize) : kContentWindow);
    if (ulMade == 0) break;
    if (sSample.size() < ulSampleSize) sSample.append(pOut, std::min(ulMade, ulSampleSize - sSample.size()));
    ullSize += ulMade;
  }
  ullTrailing = inflater.Trailing();
  ullFileBytes = inflater.CompressedBytes();
  if (bKeeping) {
    m_pContent = std::move(content);
    m_ullContentSize = ullSize;
  }
}

void GZipFile::LayoutFromSample(uint64_t ullSize, const std::string& sSample) {
  if (ullSize == 0) {
    // No line to measure: the line ends the structure names, else CR LF.
    if (m_sEolType < 1 || m_sEolType > 3) m_sEolType = 3;
    m_sLineLength = static_cast<int16_t>(m_sRecordLength + (m_sEolType == 3 ? 2 : 1));
    return;
  }
  // The first line decides the terminator and the line length.
  const std::string_view first(sSample.data(), std::min<size_t>(sSample.size(), m_sRecordLength + 2u));
  int32_t L = 0;
  // A return as the last byte the first line may have, followed by a line
  // feed, ends a CR LF line one byte too long, not a line of its own.
  if (!TXDFile::LayoutOfFirstLine(first, m_sEolType, L) ||
      (m_sEolType == 1 && static_cast<size_t>(L) == first.size() && sSample.size() > first.size() &&
       sSample[first.size()] == '\n'))
    XqGenerateLRECLException("EOL indicator (CR or LF) not found at end of first record.", kClass, GetFileName(),
                             static_cast<uint32_t>(m_sRecordLength));
  m_sLineLength = static_cast<int16_t>(L);
}

void GZipFile::CheckSecondLine(const std::string& sSample) const {
  const size_t L = static_cast<size_t>(m_sLineLength);
  if (sSample.size() < 2 * L)
    XqGenerateLRECLException("Invalid line length in second record.", kClass, GetFileName(), static_cast<uint32_t>(L));
  const std::string_view second(sSample.data() + L, L);
  const size_t ulReturn = second.find_first_of("\r\n");
  if (L >= 2 && ulReturn < L - 2) {
    const std::string sMessage =
        "CR or LF found in first " + std::to_string(L - 2) + " characters of second record.";
    XqGenerateLRECLException(sMessage.c_str(), kClass, GetFileName(), static_cast<uint32_t>(L));
  }
  const bool bEnds = m_sEolType == 1   ? second[L - 1] == '\r'
                     : m_sEolType == 2 ? second[L - 1] == '\n'
                                       : L >= 2 && second[L - 2] == '\r' && second[L - 1] == '\n';
  if (!bEnds)
    XqGenerateLRECLException("Invalid line length in second record.", kClass, GetFileName(), static_cast<uint32_t>(L));
}

void GZipFile::CountOnce(bool bWrite) {
  ForgetContent();
  m_lRecordCount = 0;
  m_ullCountedSize = 0;
  if (!bWrite || (XqIOInterface::Exists(GetFileName()) && XqIOInterface::GetFileSize(GetFileName()) > 0)) {
    ReadUncompressedSize(GetFileName());  // the ID bytes
    uint64_t ullSize = 0;
    uint64_t ullTrailing = 0;
    uint64_t ullFileBytes = 0;
    std::string sSample;
    Measure(!bWrite, ullSize, sSample, ullTrailing, ullFileBytes);
    if (bWrite && ullTrailing > 0)
      XqGenerateFileException("\"%s\" ends in %llu bytes that are no gzip member; records appended behind them "
                              "would not be read back, so it is not opened for writing",
                              kClass, GetFileName(), GetFileName(), static_cast<unsigned long long>(ullTrailing));
    LayoutFromSample(ullSize, sSample);
    const uint64_t L = static_cast<uint64_t>(m_sLineLength);
    const uint64_t ullCount = TXDFile::CountFromSize(ullSize, m_sLineLength, kClass, GetFileName());
    if (ullSize < ullCount * L) XqGenerateException("The end-of-line indicator is missing from the last record.", kClass);
    if (ullCount >= 2) CheckSecondLine(sSample);
    // New records go after everything there: behind a part of a line they
    // would be read out of step, and the file would no longer open.
    if (bWrite && ullSize != ullCount * L)
      XqGenerateFileException("\"%s\" ends with a part of a line; records appended to it could not be read", kClass,
                              GetFileName(), GetFileName());
    m_lRecordCount = static_cast<int32_t>(ullCount);
    m_ullCountedSize = ullFileBytes;
  } else {
    // A new file: CR LF unless the structure names other line ends.
    if (m_sEolType == 0) m_sEolType = 3;
    m_sLineLength = static_cast<int16_t>(m_sRecordLength + (m_sEolType == 3 ? 2 : 1));
  }
}

void GZipFile::Count(bool bWrite) {
  // Read under the read lock, so that no append of another is caught
  // half-way; but a write lock that another object keeps between its
  // appends is not waited for (the file is whole meanwhile) unless the
  // file reads as caught in an append.
  if (GetExclusiveLockCount() != 0 || GetSharedLockCount() != 0) {
    CountUnderLock(bWrite);  // the object's own lock
    return;
  }
  XqIO& io = *m_pIO;
  if (!io.TryLock(XqIOInterface::kLockRead, 0, 0)) {
    // The refused try leaves its range in the table, where it would stand
    // in the way of this object's write lock.
    io.UnLock(XqIOInterface::kLockRead, 0, 0);
    try {
      Guard().NoteIdentity(GetFileName());
      CountOnce(bWrite);
      return;
    } catch (XqException&) {
      if (!io.WaitLock(XqIOInterface::kLockRead, 0, 0)) throw;
    }
  }
  try {
    CountUnderLock(bWrite);
  } catch (XqException&) {
    io.UnLock(XqIOInterface::kLockRead, 0, 0);
    throw;
  }
  io.UnLock(XqIOInterface::kLockRead, 0, 0);
}

void GZipFile::CountUnderLock(bool bWrite) {
  for (int iTry = 1;; ++iTry) {
    // The file is noted before it is read: should it grow meanwhile, the
    // bytes read differ from the size noted, and appends wait for a refresh.
    Guard().NoteIdentity(GetFileName());
    xqport::FileStatus before;
    const bool bBefore = xqport::StatPath(GetFileName(), before);
    try {
      CountOnce(bWrite);
      return;
    } catch (XqException&) {
      // Another process's append caught half-way reads as a member cut
      // short; its journal tells, or the file moved on while it was read.
      xqport::FileStatus after;
      const bool bMoved = !bBefore || !xqport::StatPath(GetFileName(), after) || !(after == before);
      const bool bJournal = xqport::PathExists(XqRollbackJournal::JournalName(GetFileName()).c_str());
      if (iTry >= 4 || !(bMoved || bJournal)) throw;
    }
    // Waits for that append to end (or applies what a kill left of it).
    XqRollbackJournal::Recover(GetFileName());
  }
}

void GZipFile::TakeStamp() {
  m_pIO->Flush();
  m_ullCountedSize = m_pIO->GetFileSize64();
  Guard().NoteIdentity(GetFileName());
}

void GZipFile::Open(const char* sFileName, int32_t lOpenFlags, const char* sPassword, const char* sAlternateStructure,
                    XqIniFile* pAlternateStructure) try {
  if (sFileName == nullptr) XqGenerateException("Null pointer to filename", kClass);
  if (sPassword != nullptr && *sPassword != '\0')
    XqGenerateNotImplementedError("GZipFile does not support passwords", kClass);
  Close();
  OpenSetup(sFileName, lOpenFlags, sAlternateStructure, pAlternateStructure);
  try {
    RefuseBlobFields(GetFields(), GetFileName());
    if (m_sRecordLength < 1 || m_sRecordLength > kMaxRecordLength)
      XqGenerateFileException("Record length (value=%d) is out of range [1..%d] in the structure of \"%s\"", kClass,
                              GetFileName(), static_cast<int>(m_sRecordLength), static_cast<int>(kMaxRecordLength),
                              GetFileName());
    if (TXDFile::CalculateRecordLength(GetFields()) > m_sRecordLength)
      XqGenerateFileException("GZip record length is %d, but last field ends on %d", kClass, GetFileName(),
                              static_cast<int>(m_sRecordLength),
                              static_cast<int>(TXDFile::CalculateRecordLength(GetFields())));
    const bool bWrite = (lOpenFlags & XqFile::kOpenWrite) != 0;
    // The data file stays open for the object's locks and, when it is opened
    // for writing, its appends. One that does not exist yet is made empty
    // only for a structure the caller gives: where a structure file says a
    // table is, a missing data file is a copy or a rename stopped part-way,
    // or another's table not made whole yet, never an empty table. Made only
    // where none was a moment ago: one that goes meanwhile (a rename moved
    // it) is not made anew by this open.
    const bool bOwnStructure = pAlternateStructure == nullptr && sAlternateStructure == nullptr;
    const bool bMake = bWrite && !bOwnStructure && !xqport::PathExists(GetFileName());
    m_pIO->Open(GetFileName(), bWrite ? XqIOInterface::kRead | XqIOInterface::kWrite |
                                            (bMake ? XqIOInterface::kCreate | XqIOInterface::kNoFollow : 0)
                                      : XqIOInterface::kRead);
    // Made after a rename moved the table away (its record is still beside
    // the name): what this open made is no table's, and goes again.
    if (bMake && xqport::PathExists(GetCompanionName(".xqr").GetCString())) {
      const bool bEmpty = m_pIO->GetFileSize64() == 0;
      m_pIO->Close();
      if (bEmpty) xqport::RemoveFile(GetFileName());
      XqGenerateFileException("\"%s\" is being renamed by another user; try again later", kClass, GetFileName(),
                              GetFileName());
    }
    Count(bWrite);
    if (bWrite) {
      // New records go into a new member at the end; nothing already there is lost.
      m_sMode = "ab";
      // An empty file gets its (empty) member now, so that it reads as a
      // gzip file of no records even when nothing is appended.
      if (m_ullCountedSize == 0) {
        try {
          AppendToMember(nullptr, 0);
        } catch (XqException&) {
          // Another writer was first: its records count at the next refresh.
          if (!Guard().Changed(GetFileName(), m_ullCountedSize)) throw;
        }
      }
    } else if (m_pContent) {
      m_sMode = "rb";  // the records come from the content kept
    } else {
      StartReading();
    }
    m_lLastRead = 0;
    m_lCurrentRecord = 0;
    m_bOpening = true;
    OpenFinish();
    m_bOpening = false;
  } catch (XqException&) {
    m_bOpening = false;
    try {
      Close();
    } catch (XqException&) {
    }
    throw;
  }
}
XQ_CATCH("Open()", kClass)

// ---- Records -----------------------------------------------------------------------------------

XqFileRecord* GZipFile::GetNewRecord() try {
  const int16_t sEol = m_sEolType >= 1 && m_sEolType <= 3 ? m_sEolType : 3;
  int32_t L = m_sLineLength;
  if (L <= 0) L = m_sRecordLength + (sEol == 3 ? 2 : 1);
  return new GZipRec(&GetFields(), static_cast<int16_t>(L), sEol);
}
XQ_CATCH("GetNewRecord()", kClass)

void GZipFile::GotoRecord(uint32_t ulRecNum, XqFileRecord* pRecord) try {
  GZipRec* pZip = AsZipRecord(pRecord != nullptr ? pRecord : GetCurrentRecord());
  if (pZip == nullptr) XqGenerateException("'pRecordBuffer' doesn't point to a record of type GZipRec.", kClass);
  if (ulRecNum != static_cast<uint32_t>(m_lLastRead) + 1 && ulRecNum != 1)
    XqGenerateException("Non-sequential access attempted in gZip file", kClass);
  if (IsOpenForWriting()) {
    // The open's first-record read finds nothing to read in a file that
    // takes appends; any later read is refused.
    if (m_bOpening) {
      pZip->Clear();
      return;
    }
    XqGenerateFileException("GZIPEOF: End of file encountered in \"%s\"", kRecClass, GetFileName(), GetFileName());
  }
  if (pZip->GetBufferLength() != static_cast<uint32_t>(m_sLineLength))
    XqGenerateException("The record's line of %u bytes does not match the lines of \"%s\" (%d bytes)", kClass,
                        pZip->GetBufferLength(), GetFileName(), static_cast<int>(m_sLineLength));
  if (ulRecNum > static_cast<uint32_t>(m_lRecordCount))
    XqGenerateFileException("GZIPEOF: End of file encountered in \"%s\"", kRecClass, GetFileName(), GetFileName());
  if (m_pContent) {
    const uint64_t ullAt = static_cast<uint64_t>(ulRecNum - 1) * static_cast<uint64_t>(m_sLineLength);
    if (ullAt + static_cast<uint64_t>(m_sLineLength) > m_ullContentSize)
      XqGenerateFileException("GZIPEOF: End of file encountered in \"%s\"", kRecClass, GetFileName(), GetFileName());
    std::memcpy(pZip->GetLine(), m_pContent.get() + ullAt, static_cast<size_t>(m_sLineLength));
  } else {
    if (!m_pReader)
      XqGenerateFileException("GZIPEOF: End of file encountered in \"%s\"", kRecClass, GetFileName(), GetFileName());
    if (ulRecNum == 1 && m_lLastRead != 0) m_pReader->Rewind();
    if (!m_pReader->ReadExactly(pZip->GetLine(), static_cast<size_t>(m_sLineLength))) {
      // The open counted this record: content that ends before it was cut
      // or replaced since.
      m_lLastRead = -1;
      XqGenerateFileException("The gzip file \"%s\" is damaged: it ends before record %u of the %d it had when it "
                              "was opened",
                              kClass, GetFileName(), GetFileName(), ulRecNum, static_cast<int>(m_lRecordCount));
    }
  }
  const char* p = pZip->GetLine() + pZip->TextLength();
  const bool bEnds = TXDRec::TerminatorAt(p, m_sEolType);
  m_lLastRead = static_cast<int32_t>(ulRecNum);
  m_lCurrentRecord = static_cast<int32_t>(ulRecNum);
  if (!bEnds) {
    // A line of another length shifts every later line.
    m_lLastRead = -1;
    XqGenerateFileException("Record %u of \"%s\" does not end with the line terminator; the lines of the file are "
                            "not all %d bytes long",
                            kClass, GetFileName(), ulRecNum, GetFileName(), static_cast<int>(m_sLineLength));
  }
}
XQ_CATCH("GotoRecord()", kClass)

void GZipFile::AppendToMember(const char* pBytes, uint32_t ulCount) {
  // Under the write lock no other writer is half-way through a member of its
  // own, and the file is the one counted or the append is refused.
  XqIO& io = *m_pIO;
  // The guard's hold: the object's own write lock, or one waited for (not
  // forever: the holder may be another object of this very thread) and
  // given back after this append; refused under a read lock alone. The
  // file is checked against the size this driver counted, below.
  const XqDataFileGuard::EditHold hold = Guard().HoldForEdit(*this, io, kClass, false);
  {
    // Moving to the end empties the buffer: no block read before another
    // writer's change is read, or written back over it.
    io.Seek64FromEnd(0);
    Guard().CheckUnchanged(GetFileName(), m_ullCountedSize, kClass);
    Member& member = *m_pMember;
    // The member goes on while the file still ends with its ending.
    const bool bGoOn = member.bOpen && member.ullEndingAt + kEndingBytes == m_ullCountedSize;
    member.bOpen = false;  // until these bytes are on disk in it
    std::vector<XqRollbackJournal::Range> ranges;
    std::string sBytes;
    uint64_t ullAt = m_ullCountedSize;
    if (bGoOn) {
      // The ending is overwritten: the journal keeps it.
      ullAt = member.ullEndingAt;
      ranges.push_back({ullAt, kEndingBytes});
    } else {
      member.Start();
      sBytes.assign(reinterpret_cast<const char*>(kMemberHeader), sizeof kMemberHeader);
    }
    if (ulCount > 0) member.Add(pBytes, ulCount, sBytes);
    const uint64_t ullEndingAt = ullAt + sBytes.size();
    member.PutEnding(sBytes);
    XqDataFileGuard::Journaled(
        io, ranges, [&] { io.WriteTo(ullAt, sBytes.data(), static_cast<uint32_t>(sBytes.size())); },
        [this] { TakeStamp(); }, ullAt + sBytes.size());
    member.bOpen = true;
    member.ullEndingAt = ullEndingAt;
  }
}

int32_t GZipFile::DataAppend(XqFileRecord* pRecord) try {
  if (!IsOpenForWriting() || !m_pIO->IsOpen())
    XqGenerateFileException("File \"%s\" is open for reading only", kClass, GetFileName(), GetFileName());
  GZipRec* pZip = AsZipRecord(pRecord);
  if (pZip == nullptr) XqGenerateException("'pRecordBuffer' doesn't point to a record of type GZipRec.", kClass);
  if (pZip->GetBufferLength() != static_cast<uint32_t>(m_sLineLength) || pZip->GetEolType() != m_sEolType)
    XqGenerateException("The record's line of %u bytes does not match the lines of \"%s\" (%d bytes)", kClass,
                        pZip->GetBufferLength(), GetFileName(), static_cast<int>(m_sLineLength));
  if (m_lRecordCount == INT32_MAX) XqGenerateFileException("File \"%s\" is full", kClass, GetFileName(), GetFileName());

  AppendToMember(pZip->GetLine(), pZip->GetBufferLength());
  ++m_lRecordCount;
  m_lCurrentRecord = m_lRecordCount;
  return m_lRecordCount;
}
XQ_CATCH("DataAppend()", kClass)

void GZipFile::DataDelete(int32_t, XqFileRecord*) try {
  XqGenerateException("GZipFiles do not support record deletion", kClass);
}
XQ_CATCH("DataDelete()", kClass)

int32_t GZipFile::DataModify(int32_t, XqFileRecord*, XqFileRecord*) try {
  XqGenerateException("GZipFiles do not support record modification", kClass);
}
XQ_CATCH("DataModify()", kClass)

// ---- Structure and files -------------------------------------------------------------------------

void GZipFile::ReadStructure(XqIniFile* pStructure) try {
  std::unique_ptr<XqIniFile> pOwned(pStructure == nullptr ? GetIniFile(GetFileName()) : nullptr);
  XqIniFile& ini = pStructure != nullptr ? *pStructure : *pOwned;
  XqFile::ReadStructure(&ini);
  XqIniSection& info = *ini.GetSection("FileInfo");
  const int32_t lFields = info.GetInt("NumberOfFields", 0);
  const int32_t lLength = info.GetInt("RecordLength", 0);
  if (lFields < 0 || lFields > 0x7FFF || lLength < 0 || lLength > 0x7FFF)
    XqGenerateFileException("Invalid record layout in the structure of \"%s\" (NumberOfFields %d, RecordLength %d)",
                            kClass, GetFileName(), GetFileName(), static_cast<int>(lFields), static_cast<int>(lLength));
  m_sNumberOfFields = static_cast<int16_t>(lFields);
  m_sRecordLength = static_cast<int16_t>(lLength);
  m_lRecordCount = std::max<int32_t>(info.GetInt("NumberOfRecords", 0), 0);
  m_sEolType = static_cast<int16_t>((info.GetString("Use CR", "")[0] == 'Y' ? 1 : 0) +
                                    (info.GetString("Use LF", "")[0] == 'Y' ? 2 : 0));
  const int32_t lStart = info.GetInt("StartingCol", 0);
  if (lStart != 0) {
    for (XqField* pField : GetFields()) {
      const int32_t lOffset = static_cast<int32_t>(pField->GetByteOffset()) - lStart;
      if (lOffset < 0 || lOffset > 0xFFFF)
        XqGenerateFileException("Field \"%s\" lies before StartingCol %d in the structure of \"%s\"", kClass,
                                GetFileName(), pField->GetName(), static_cast<int>(lStart), GetFileName());
      pField->SetByteOffset(static_cast<uint16_t>(lOffset));
    }
  }
}
XQ_CATCH("ReadStructure()", kClass)

static void WriteGZipKeys(XqIniSection& info, int16_t sFields, int32_t lRecords, int16_t sLength, int16_t sEol) {
  info.SetInt("NumberOfFields", sFields);
  info.SetInt("NumberOfRecords", lRecords);
  info.SetInt("StartingCol", 0);
  info.SetInt("RecordLength", sLength);
  if (sEol >= 1 && sEol <= 3) {
    info.SetString("Use CR", sEol != 2 ? "Y" : "N");
    info.SetString("Use LF", sEol != 1 ? "Y" : "N");
  }
}

void GZipFile::WriteStructure(XqIniFile* pStructure, vecXqFieldVector* pFields) try {
  XqIniFile memory;
  XqIniFile& ini = pStructure != nullptr ? *pStructure : memory;
  XqFile::WriteStructure(&ini, pFields);
  WriteGZipKeys(*ini.GetSection("FileInfo"), m_sNumberOfFields, m_lRecordCount, m_sRecordLength, m_sEolType);
  if (pStructure != nullptr) {
    if (*pStructure->GetFileName() != '\0') pStructure->Write(true, 0x301);
    return;
  }
  WriteStructureFile(GetCompanionName(".xqs").GetCString(), memory);
}
XQ_CATCH("WriteStructure()", kClass)

void GZipFile::Create(const char* sName, vecXqFieldVector& fields, uint16_t usPrimaryKeyCount, bool bBuildIndexes) try {
  if (sName == nullptr) XqGenerateException("Null pointer to filename", kClass);
  const XqString sStructure = GetCompanionName(sName, ".xqs");
  const XqString sData = GetCompanionName(sName, ".gz");
  // A delete a kill stopped under the name is finished first.
  FinishInterruptedDelete(sData.GetCString());
  // A create makes its files only where no link is: it never writes through one.
  RefuseLinkAt(sStructure.GetCString());
  RefuseLinkAt(sData.GetCString());
  if (XqIOInterface::Exists(sStructure.GetCString()))
    XqGenerateFileException("Header file \"%s\" already exists", kClass, sStructure.GetCString(),
                            sStructure.GetCString());
  RefuseSecondTable(sName, ".gz", fields.size());
  // Both names are checked before either file is written, so that a refusal
  // leaves no structure file beside someone else's data.
  if (XqIOInterface::Exists(sData.GetCString()))
    XqGenerateFileException("Data file \"%s\" already exists", kClass, sData.GetCString(), sData.GetCString());
  RefuseBlobFields(fields, sData.GetCString());
  const int32_t lLength = TXDFile::CalculateRecordLength(fields);
  if (lLength < 1 || lLength > kMaxRecordLength)
    XqGenerateException("Record length (value=%d) is out of range [1..%d]", kClass, static_cast<int>(lLength),
                        static_cast<int>(kMaxRecordLength));
  XqIniFile memory;
  const uint16_t usOldKeys = GetPrimaryKeyCount();
  SetPrimaryKeyCount(usPrimaryKeyCount);
  try {
    if (bBuildIndexes) {
      XqFileName name(sData.GetCString());
      BuildEmptyIndexes(&name);
    }
    XqFile::WriteStructure(&memory, &fields);
  } catch (...) {
    SetPrimaryKeyCount(usOldKeys);
    throw;
  }
  SetPrimaryKeyCount(usOldKeys);
  XqIniSection& info = *memory.GetSection("FileInfo");
  info.SetString("FileName", XqFileName(sData.GetCString()).GetCompleteFileName());
  WriteGZipKeys(info, static_cast<int16_t>(std::min<size_t>(fields.size(), 0x7FFF)), 0,
                static_cast<int16_t>(lLength), m_sEolType);
  WriteStructureFile(sStructure.GetCString(), memory);

  gzFile pStream = gzopen(sData.GetCString(), "wb");
  if (pStream == nullptr || gzclose(pStream) != Z_OK) {
    // No half-made pair: the structure goes with the data file it describes.
    for (const XqString* p : {&sStructure, &sData}) {
      try {
        if (XqIOInterface::Exists(p->GetCString())) XqIOInterface::Delete(p->GetCString());
      } catch (XqException&) {
      }
    }
    XqGenerateFileException("Unable to create \"%s\"", kClass, sData.GetCString(), sData.GetCString());
  }
}
XQ_CATCH("Create()", kClass)

void GZipFile::Rename(const char* sNewName, const char* sOldName, const char*) try {
  if (sNewName == nullptr || sOldName == nullptr) XqGenerateException("Invalid parameter (null) in Rename", kClass);
  RenameFileSet(sNewName, sOldName, ".gz");
}
XQ_CATCH("RenameFile()", kClass)

void GZipFile::PackFields(vecXqFieldVector& fields) try {
  uint32_t ulOffset = 0;
  for (XqField* p : fields) {
    if (ulOffset > 0xFFFF) XqGenerateException("The fields do not fit in a record", kClass);
    p->SetByteOffset(static_cast<uint16_t>(ulOffset));
    ulOffset += static_cast<uint32_t>(std::max<int16_t>(p->GetLength(), 0));
  }
}
XQ_CATCH("PackFields()", kClass)

// ---- Locks and refresh -------------------------------------------------------------------------

void GZipFile::Lock(int32_t lLockType) try { Guard().Lock(*this, *m_pIO, lLockType, m_ullCountedSize); }
XQ_CATCH("Lock()", kClass)

bool GZipFile::TryLock(int32_t lLockType) try { return Guard().TryLock(*this, *m_pIO, lLockType, m_ullCountedSize); }
XQ_CATCH("TryLock()", kClass)

bool GZipFile::Unlock(int32_t lLockType) try {
  // A batch of appends rolled back leaves a file that no longer ends with
  // the member, and a stamp that no longer matches: the next append waits
  // for a refresh. The last write lock made the batch durable, which may
  // move the file's time: the file is still the one this object counted.
  return Guard().UnlockConcluding(
      *this, *m_pIO, lLockType, [] {}, [this] { m_pMember->bOpen = false; }, [this] { TakeStamp(); });
}
XQ_CATCH("Unlock()", kClass)

void GZipFile::Refresh() try {
  if (!m_pIO->IsOpen()) XqGenerateException("Cannot refresh \"%s\"; it is not open", kClass, GetFileName());
  XqIO& io = *m_pIO;
  Guard().ReopenIfReplaced(io, *this, kClass);
  // Moving to the end empties the buffer of what was read before the change.
  io.Seek64FromEnd(0);
  const bool bWrite = IsOpenForWriting();
  const int16_t sOldLine = m_sLineLength;
  const int16_t sOldEol = m_sEolType;
  StopReading();
  m_pMember->bOpen = false;
  m_lLastRead = 0;
  try {
    Count(bWrite);
  } catch (XqException&) {
    // Nothing counted: no record is read or appended until a refresh succeeds.
    m_lRecordCount = 0;
    ForgetContent();
    Guard().NoteIdentity("");
    throw;
  }
  if (m_sLineLength != sOldLine || m_sEolType != sOldEol) {
    m_lRecordCount = 0;
    ForgetContent();
    Guard().NoteIdentity("");
    XqGenerateFileException("The lines of \"%s\" are now %d bytes long, not %d; open it again", kClass,
                            GetFileName(), GetFileName(), static_cast<int>(m_sLineLength), static_cast<int>(sOldLine));
  }
  if (!bWrite && !m_pContent) StartReading();
  m_lCurrentRecord = 0;
  // The base reads record 1 again, which a file open for writing answers
  // with an empty record.
  m_bOpening = true;
  try {
    XqFile::Refresh();
  } catch (XqException&) {
    m_bOpening = false;
    throw;
  }
  m_bOpening = false;
}
XQ_CATCH("Refresh()", kClass)

void GZipFile::Read(XqInputStreamInterface&) try {
  XqGenerateNotImplementedError("GZipFile is not streamable", "Read()");
}
XQ_CATCH("Read()", kClass)

void GZipFile::Write(XqOutputStreamInterface&) try {
  XqGenerateNotImplementedError("GZipFile is not streamable", "Write()");
}
XQ_CATCH("Write()", kClass)

// ---- The file type -----------------------------------------------------------------------------

XqFileType* GZipFile::GetFileType() const { return &GZipFileType::GetStaticInstance(); }

void GZipFileType::GetSupportedFieldTypes(XqVector<const XqFieldType*>& types) const try {
  // No blob field: the driver keeps no blob store.
  for (char c : {'A', 'Y', 'L', 'D', 'I', 'N', 'S', '@', 'T', 'U', 'W'}) types.push_back(XqFieldType::Find(c));
}
XQ_CATCH("GetSupportedFieldTypes()", "GZipFileType")

extern "C" const bool velmora_gzip_type_anchor = (XqSetLibraryFileType(XqLibraryFileType::kGZip,
                                                                       &GZipFileType::GetStaticInstance()),
                                                  true);
