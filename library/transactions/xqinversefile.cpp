// The names and the layout of a logged commit's files.
#include "xqinversefile.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "port/xqport.h"
#include "xqbytes.h"

namespace xqinverse {

namespace {

// Every header of this form starts with these 8 bytes; Read first compares only as many of them as
// the file holds, up to 5, to tell this form from the earlier one.
constexpr char kMagic[8] = {'X', 'Q', 'I', 'N', 'V', '0', '0', '1'};
// The length of a transaction's identifier; names, headers and batch notes all cut or pad an
// identifier to exactly this many bytes.
constexpr size_t kIdDigits = 17;

// A CRC-32 started from zlib's initial value; every checksum in the inverse file is made this way.
uint32_t Crc(const void* p, size_t n) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), static_cast<const Bytef*>(p), n));
}

// Appends the first uBytes of the 8 bytes PutU64 writes; the layout is little-endian, so with 4
// these are v's low 32 bits.
void PutLE(std::string& s, uint64_t v, size_t uBytes) {
  char b[8];
  xqbytes::PutU64(b, v);
  s.append(b, uBytes);
}

// The header's check of the first commit its batch note names: a note of
// another batch (whole, its own checksum good) does not match it.
uint32_t FirstCrc(const std::string& sFirstId) {
  // Cut to 17 bytes and padded with zero bytes, as PutBatchNote pads the note's body, so the
  // header's check matches the 17 bytes Read takes from a note that names the same commit.
  std::string sDigits = sFirstId.substr(0, kIdDigits);
  sDigits.resize(kIdDigits, '\0');
  return Crc(sDigits.data(), sDigits.size());
}

// For a data file "a.db" this gives "Yv_a.db."; For builds names with it and FindTransactions
// matches names against it.
std::string Prefix(const std::filesystem::path& data) { return "Yv_" + data.filename().string() + "."; }

// Counts as read only when all n bytes came back; a read stopped short at the end of the file is a
// failure.
bool ReadAt(int iFile, uint64_t uAt, void* p, size_t n) {
  return xqport::ReadFileAt(iFile, uAt, p, n) == static_cast<int64_t>(n);
}

}  // namespace

// Builds every name from one base beside the data file; for example data "/t/a.db" and id D give
// "/t/Yv_a.db.D", and the four other names only append ".n", ".j", ".c" or ".u" to it.
Names For(const std::string& sDataFile, const std::string& sId) {
  const std::filesystem::path data(sDataFile);
  Names names;
  names.sInverse = (data.parent_path() / (Prefix(data) + sId)).string();
  names.sMaking = names.sInverse + ".n";
  names.sMadeFirst = names.sInverse + ".j";
  names.sConcluded = names.sInverse + ".c";
  names.sRecovered = names.sInverse + ".u";
  return names;
}

std::set<std::string> FindTransactions(const std::string& sDataFile) {
  const std::filesystem::path data(sDataFile);
  const std::string sPrefix = Prefix(data);
  std::set<std::string> ids;
  std::error_code ec;
  std::filesystem::path folder = data.parent_path();
  // A bare file name has an empty parent path, so the current folder is searched instead.
  if (folder.empty()) folder = ".";
  // An error opening or stepping through the folder ends the walk, and the identifiers found so
  // far are returned.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string sName = it->path().filename().string();
    // Skips names too short to hold the prefix and 17 more characters, or that start otherwise.
    if (sName.size() < sPrefix.size() + kIdDigits || sName.compare(0, sPrefix.size(), sPrefix) != 0) continue;
    const std::string sDigits = sName.substr(sPrefix.size(), kIdDigits);
    const std::string sRest = sName.substr(sPrefix.size() + kIdDigits);
    if (sDigits.find_first_not_of("0123456789") != std::string::npos) continue;
    // After the digits there may be nothing or one of the four suffixes that For makes; any other
    // ending is not one of these files. Each identifier enters the set once, however many of its
    // files exist.
    if (!sRest.empty() && sRest != ".n" && sRest != ".j" && sRest != ".c" && sRest != ".u") continue;
    ids.insert(sDigits);
  }
  return ids;
}

void PutHeader(std::string& s, const std::string& sId, const TableState& before, bool bLogFirst,
               const std::string& sBatchOf) {
  const size_t uStart = s.size();
  s.append(kMagic, sizeof kMagic);
  std::string sDigits = sId.substr(0, kIdDigits);
  // 24 bytes: 17 digits, a byte for "L", a byte for "B", 4 bytes of check and one zero byte. With
  // the 8 of the magic and three 8-byte words that makes 56, then the checksum and 4 zero bytes
  // reach 64.
  sDigits.resize(kIdDigits + 7, '\0');
  if (bLogFirst) sDigits[kIdDigits] = kLogFirstMark;
  if (!sBatchOf.empty()) {
    sDigits[kIdDigits + 1] = kBatchNoteMark;
    xqbytes::PutU32(sDigits.data() + kIdDigits + 2, FirstCrc(sBatchOf));
  }
  s += sDigits;
  PutLE(s, before.ullDevice, 8);
  PutLE(s, before.ullInode, 8);
  PutLE(s, before.ullLength, 8);
  // The checksum covers only what was appended since uStart, so s may already hold other bytes.
  PutLE(s, Crc(s.data() + uStart, s.size() - uStart), 4);
  PutLE(s, 0, 4);
}

// The caller appends 8 placeholder bytes at uStart and then the record's bytes; for example uStart
// 64 and a size of 100 frame a record of 28 bytes.
void FrameRecord(std::string& s, size_t uStart) {
  const size_t n = s.size() - uStart - 8;
  xqbytes::PutU32(s.data() + uStart, static_cast<uint32_t>(n));
  xqbytes::PutU32(s.data() + uStart + 4, Crc(s.data() + uStart + 8, n));
}

// Read accepts this trailer only when the count equals the records it read and the offset equals
// where it found the trailer.
void PutTrailer(std::string& s, uint64_t ullCount, uint64_t ullOffset) {
  std::string sBody;
  PutLE(sBody, ullCount, 8);
  PutLE(sBody, ullOffset, 8);
  PutLE(s, kTrailerMark, 4);
  PutLE(s, Crc(sBody.data(), sBody.size()), 4);
  s += sBody;
}

// Read takes this mark only when it lies right after a trailer and its offset names that trailer.
void PutDurable(std::string& s, uint64_t ullTrailer) {
  std::string sBody;
  PutLE(sBody, ullTrailer, 8);
  PutLE(s, kDurableMark, 4);
  PutLE(s, Crc(sBody.data(), sBody.size()), 4);
  s += sBody;
}

void PutBatchNote(std::string& s, const std::string& sFirstId) {
  std::string sBody = sFirstId.substr(0, kIdDigits);
  // 24 bytes of body: the digits, then zero bytes up to kBatchNoteSize.
  sBody.resize(kBatchNoteSize - 8, '\0');
  PutLE(s, kBatchMark, 4);
  PutLE(s, Crc(sBody.data(), sBody.size()), 4);
  s += sBody;
}

Contents Read(int iFile, const std::string& sExpectedId) {
  Contents c;
  const int64_t llSize = xqport::FileSize(iFile);
  if (llSize < 0) {
    c.sDamage = "its length cannot be read";
    return c;
  }
  c.ullSize = static_cast<uint64_t>(llSize);
  // An empty file carries no damage; WhyNotWhole reports it as empty.
  if (c.ullSize == 0) return c;
  char head[kHeaderSize];
  // The earlier form starts with an element's state byte: a file that does
  // not start as this form's header does, as far as it goes, is of that form.
  const size_t uStart = static_cast<size_t>(std::min<uint64_t>(c.ullSize, 5));
  if (!ReadAt(iFile, 0, head, uStart)) {
    c.sDamage = "it cannot be read";
    return c;
  }
  if (std::string(head, uStart) != std::string(kMagic, uStart)) {
    // Unless the transaction's own digits stand where this form's header
    // keeps them: then it is such a header with its first bytes damaged.
    char digits[kIdDigits];
    // A file of at least 25 bytes whose digits at offset 8 equal the expected 17 is taken for this
    // form with a damaged magic.
    if (c.ullSize >= sizeof kMagic + kIdDigits && sExpectedId.size() == kIdDigits &&
        ReadAt(iFile, sizeof kMagic, digits, kIdDigits) && std::string(digits, kIdDigits) == sExpectedId) {
      c.sDamage = "its header is damaged";
      return c;
    }
    c.bEarlierForm = true;
    return c;
  }
  // The first bytes matched; from here on a file that does not hold all 64 header bytes is damage.
  if (c.ullSize < kHeaderSize || !ReadAt(iFile, 0, head, kHeaderSize)) {
    c.sDamage = "it is shorter than its header";
    return c;
  }
  if (std::string(head, sizeof kMagic) != std::string(kMagic, sizeof kMagic) ||
      Crc(head, 56) != xqbytes::GetU32(head + 56)) {
    c.sDamage = "its header is damaged";
    return c;
  }
  c.bHeader = true;
  c.sId.assign(head + 8, kIdDigits);
  c.bLogFirst = head[8 + kIdDigits] == kLogFirstMark;
  c.bBatchNote = head[8 + kIdDigits + 1] == kBatchNoteMark;
  const uint32_t ulFirstCrc = xqbytes::GetU32(head + 8 + kIdDigits + 2);
  if (c.bBatchNote) c.ulBatchOfCrc = ulFirstCrc;
  c.before.ullDevice = xqbytes::GetU64(head + 32);
  c.before.ullInode = xqbytes::GetU64(head + 40);
  c.before.ullLength = xqbytes::GetU64(head + 48);
  // The header's fields are kept even when the identifier differs, so a caller can see what the
  // file holds.
  if (c.sId != sExpectedId) {
    c.sDamage = "it belongs to another transaction (" + c.sId + ")";
    return c;
  }
  uint64_t uAt = kHeaderSize;
  std::string sBytes;
  // Fewer than 8 bytes left ends the walk without a trailer: the file is cut short, not damaged.
  while (c.ullSize - uAt >= 8) {
    char frame[8];
    if (!ReadAt(iFile, uAt, frame, 8)) {
      c.sDamage = "it cannot be read";
      return c;
    }
    const uint32_t ulLength = xqbytes::GetU32(frame);
    const uint32_t ulCrc = xqbytes::GetU32(frame + 4);
    if (ulLength == kTrailerMark) {
      char body[kTrailerSize - 8];
      // A trailer mark without its whole 24 bytes is also only a cut-short file.
      if (c.ullSize - uAt < kTrailerSize) break;  // a trailer cut short
      if (!ReadAt(iFile, uAt + 8, body, sizeof body) || Crc(body, sizeof body) != ulCrc) {
        c.sDamage = "its trailer is damaged";
        return c;
      }
      if (xqbytes::GetU64(body) != c.offsets.size() || xqbytes::GetU64(body + 8) != uAt) {
        c.sDamage = "its trailer does not match its records";
        return c;
      }
      c.bComplete = true;
      c.ullEnd = uAt + kTrailerSize;
      char mark[kDurableSize];
      c.bDurable = c.ullSize - c.ullEnd >= sizeof mark && ReadAt(iFile, c.ullEnd, mark, sizeof mark) &&
                   xqbytes::GetU32(mark) == kDurableMark && Crc(mark + 8, 8) == xqbytes::GetU32(mark + 4) &&
                   xqbytes::GetU64(mark + 8) == uAt;
      char note[kBatchNoteSize];
      // The note is looked for at the same place as the durable mark; for a file with one, the
      // other's check fails.
      const bool bWhole = c.ullSize - c.ullEnd >= sizeof note && ReadAt(iFile, c.ullEnd, note, sizeof note);
      const bool bReads = bWhole && xqbytes::GetU32(note) == kBatchMark &&
                          Crc(note + 8, sizeof note - 8) == xqbytes::GetU32(note + 4);
      const std::string sFirst = bReads ? std::string(note + 8, kIdDigits) : std::string();
      const bool bDigits = bReads && sFirst.find_first_not_of("0123456789") == std::string::npos;
      if (!c.bBatchNote) {
        // A file that does not say it carries a note (a first commit's, an
        // undone one's, or an earlier commit's) takes one that reads.
        if (bDigits) c.sBatchOf = sFirst;
        return c;
      }
      // The note alone tells whether the commit's edits stand: one that does
      // not read is damage, never taken for none.
      if (!bWhole)
        c.sDamage = "its batch note is cut short";
      else if (!bReads)
        c.sDamage = "its batch note is damaged";
      else if (!bDigits || FirstCrc(sFirst) != ulFirstCrc)
        c.sDamage = "its batch note names another batch than its header";
      else
        c.sBatchOf = sFirst;
      // Only a header that says "B" can reach this, so bNoteDamaged is never set for notes that
      // merely fail to read elsewhere.
      c.bNoteDamaged = !c.sDamage.empty();
      return c;
    }
    // The loop guarantees at least 8 bytes remain, so this subtraction cannot wrap.
    if (ulLength > c.ullSize - uAt - 8) break;  // a record cut short
    sBytes.resize(ulLength);
    if (!ReadAt(iFile, uAt + 8, sBytes.data(), ulLength)) {
      c.sDamage = "it cannot be read";
      return c;
    }
    if (Crc(sBytes.data(), ulLength) != ulCrc) {
      c.sDamage = "record " + std::to_string(c.offsets.size() + 1) + " fails its checksum";
      return c;
    }
    // Offsets point past the 8-byte frame, at the record's own bytes.
    c.offsets.push_back(uAt + 8);
    c.lengths.push_back(ulLength);
    uAt += 8 + ulLength;
  }
  return c;
}

std::string Contents::WhyNotWhole() const {
  // Damage comes first, including a damaged note, since that is always written to sDamage too.
  if (!sDamage.empty()) return sDamage;
  if (ullSize == 0) return "it is empty";
  if (!bComplete) return "it is cut short";
  return std::string();
}

bool HeaderNamesFirst(const Contents& c, const std::string& sFirstId) {
  // Compares only against the header's check, so it answers even when the note itself is damaged;
  // an identifier shorter than 17 never matches.
  return c.bHeader && c.bBatchNote && sFirstId.size() >= kIdDigits && FirstCrc(sFirstId) == c.ulBatchOfCrc;
}

}  // namespace xqinverse
