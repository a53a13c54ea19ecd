// A file record that keeps each field's value in memory, for tests of the
// record layer without a driver. Its GetAlpha refuses a buffer shorter than
// the field's length + 1, like the drivers do, so callers that size their
// buffers too small are caught.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "xqfilerecord.h"
#include "xqtestsupport.h"

// Each field number indexes one Slot in m_slots. Every Put except PutBlank marks its slot
// non-blank through Set, and PutBlank and Clear reset slots to blank defaults. Clone copies the
// object, m_slots included, so writes to a clone leave the original's values alone.
class MemoryRecord : public XqFileRecord {
 public:
  // m_slots is sized one past the highest field number rather than by the field count, so field
  // numbers index it directly even when they have gaps.
  explicit MemoryRecord(vecXqFields* pFields, XqBlobFile* pBlobFile = nullptr)
      : XqFileRecord(pFields, pBlobFile), m_slots(SlotCount(pFields)) {}

  MemoryRecord* Clone() const override { return new MemoryRecord(*this); }
  void Clear() override { m_slots.assign(m_slots.size(), Slot()); }

  // Room for the whole field plus a NUL is required even when the stored text is shorter: a 6-long
  // field needs ulSize of at least 7. Trimming drops trailing blanks only. An all-blank text
  // becomes empty because find_last_not_of returns npos, and npos + 1 wraps to 0.
  char* GetAlpha(uint16_t n, char* sBuffer, uint32_t ulSize, bool bTrim) const override {
    const uint32_t ulNeed = static_cast<uint32_t>(Length(n)) + 1;
    if (ulSize < ulNeed) XqGenerateException("Buffer %d too small in GetAlpha(); need %d", "MemoryRecord", ulSize, ulNeed);
    std::string s = At(n).text;
    if (bTrim) s.erase(s.find_last_not_of(' ') + 1);
    std::memcpy(sBuffer, s.c_str(), s.size() + 1);
    return sBuffer;
  }
  // The stored bytes are cut or NUL-padded to the field length, so exactly Length(n) bytes reach
  // p. A 4-byte field holding one byte gives that byte and three NULs.
  void GetBinary(uint16_t n, void* p) const override {
    std::string s = At(n).text;
    s.resize(Length(n), '\0');
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
  }
  bool GetBoolean(uint16_t n) const override { return At(n).number != 0; }
  XqDate& GetDate(uint16_t n, XqDate& date) const override { return date = XqDate(At(n).stamp); }
  bool GetIsBlank(uint16_t n) const override { return At(n).blank; }
  int32_t GetLong(uint16_t n) const override { return static_cast<int32_t>(At(n).number); }
  double GetNumber(uint16_t n) const override { return At(n).number; }
  int16_t GetShort(uint16_t n) const override { return static_cast<int16_t>(At(n).number); }
  XqTime& GetTime(uint16_t n, XqTime& time) const override { return time = XqTime(At(n).stamp); }
  XqTimestamp& GetTimestamp(uint16_t n, XqTimestamp& stamp) const override { return stamp = At(n).stamp; }
  uint32_t GetUnsignedLong(uint16_t n) const override { return static_cast<uint32_t>(At(n).number); }
  uint16_t GetUnsignedShort(uint16_t n) const override { return static_cast<uint16_t>(At(n).number); }
  XqBlob& GetBLOB(uint16_t n, XqBlob& blob) const override {
    blob.SetBlob(At(n).text.data(), static_cast<uint32_t>(At(n).text.size()));
    return blob;
  }
  int32_t GetBLOBIndex(uint16_t n) const override { return static_cast<int32_t>(At(n).number); }

  // At most Length(n) characters are kept. s must point to a NUL-terminated text, since a
  // std::string is built from it.
  void PutAlpha(uint16_t n, const char* s) override { Set(n).text = std::string(s).substr(0, Length(n)); }
  void PutBinary(uint16_t n, const void* p) override {
    Set(n).text.assign(static_cast<const char*>(p), Length(n));
  }
  // Replacing the whole slot clears text, number and stamp, not only the blank flag.
  void PutBlank(uint16_t n) override { At(n) = Slot(); }
  void PutBoolean(uint16_t n, bool b) override { Set(n).number = b ? 1 : 0; }
  void PutDate(uint16_t n, const XqDate& d) override { Set(n).stamp = d.GetTimestamp(); }
  void PutLong(uint16_t n, int32_t l) override { Set(n).number = l; }
  void PutNumber(uint16_t n, double d) override { Set(n).number = d; }
  void PutShort(uint16_t n, int16_t s) override { Set(n).number = s; }
  void PutTime(uint16_t n, const XqTime& t) override { Set(n).stamp = t.GetTimestamp(); }
  void PutTimestamp(uint16_t n, const XqTimestamp& t) override { Set(n).stamp = t; }
  void PutUnsignedLong(uint16_t n, uint32_t ul) override { Set(n).number = ul; }
  void PutUnsignedShort(uint16_t n, uint16_t us) override { Set(n).number = us; }
  void PutBLOB(uint16_t n, const XqBlob& blob) override { Set(n).text.assign(blob.GetData(), blob.GetSize()); }

  // The record layout: each text field's bytes at its offset, blank-padded.
  void ReadFromBuffer(const char* p) override {
    // Each field's bytes are cut out by offset and length and stored through PutAlpha. Every
    // field, whatever its type, therefore lands in text and is marked non-blank.
    for (XqField* f : *GetFields()) PutAlpha(f->GetFieldNumber(), std::string(p + f->GetByteOffset(), f->GetLength()).c_str());
  }
  void WriteToBuffer(char* p) const override {
    // The whole record is blank-filled first, so gaps between fields and the unused tail of short
    // texts read as blanks. Each text is then copied at most up to its field length.
    std::memset(p, ' ', GetRecordLength());
    for (XqField* f : *GetFields()) {
      const std::string& s = At(f->GetFieldNumber()).text;
      std::memcpy(p + f->GetByteOffset(), s.data(), std::min<size_t>(s.size(), f->GetLength()));
    }
  }

 private:
  // blank starts true, so a fresh or cleared field reads as blank until a Put. text, number and
  // stamp are separate stores, so a getter of another kind than the Put returns that store's
  // default.
  struct Slot {
    bool blank = true;
    std::string text;
    double number = 0;
    XqTimestamp stamp;
  };

  // Fields numbered 0, 1 and 4 give 5 slots; an empty field list gives 0.
  static size_t SlotCount(const vecXqFields* pFields) {
    size_t n = 0;
    for (const XqField* f : *pFields) n = std::max<size_t>(n, f->GetFieldNumber() + 1u);
    return n;
  }
  // A negative field length is clamped to 0, so buffer needs and cut lengths derived from it never
  // go below zero.
  int16_t Length(uint16_t n) const { return std::max<int16_t>(GetFieldLength(n), 0); }
  // CheckFieldIndexRange runs first, so an index outside the fields throws the record's own
  // exception before vector::at is reached.
  const Slot& At(uint16_t n) const {
    CheckFieldIndexRange(n);
    return m_slots.at(n);
  }
  Slot& At(uint16_t n) {
    CheckFieldIndexRange(n);
    return m_slots.at(n);
  }
  // Every typed Put except PutBlank comes through here, and that is what clears the blank flag.
  Slot& Set(uint16_t n) {
    Slot& s = At(n);
    s.blank = false;
    return s;
  }

  std::vector<Slot> m_slots;
};

// A field list built from (name, type, length, precision) rows, numbered and
// laid out one after another.
struct FieldRow {
  const char* name;
  char type;
  int16_t length;
  int16_t precision;
};

// Fields are numbered by position and packed back to back: rows of length 3 and 5 get offsets 0
// and 3, and the next field would start at 8. Each field is created with new and only its pointer
// goes into the returned vector.
inline vecXqFields MakeFields(std::initializer_list<FieldRow> rows) {
  vecXqFields fields;
  uint16_t usOffset = 0;
  for (const FieldRow& r : rows) {
    auto* f = new XqField(r.name, static_cast<uint16_t>(fields.size()), r.type, r.length, r.precision, 0xFFFF);
    f->SetByteOffset(usOffset);
    usOffset = static_cast<uint16_t>(usOffset + r.length);
    fields.push_back(f);
  }
  return fields;
}

// Runs f and returns the message of the XqException it throws ("" when none).
template <class F>
std::string FailureOf(F&& f) {
  return xqtest::MessageOf(std::forward<F>(f), "");
}
