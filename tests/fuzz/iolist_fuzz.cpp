// List files: a file of any content (after the first byte, which tells the
// binding how many lists the file has, 0 for not told, and a 16-bit length)
// is bound as a list of texts (list 0) and walked, its free list too. When the walk succeeds, the rest of the input inserts, drops and
// rewrites elements against a model of the list's texts; after every step,
// and after the file is closed and opened again, the walk gives the model.
#include <memory>
#include <string>
#include <vector>

#include "driver_fuzz.h"
#include "xqiolist.h"
#include "xqiounbuffered.h"
#include "xqstring.h"

namespace {

// An element that serialises as its text and a NUL.
struct Text {
  std::string s;
  void Read(XqInputStreamInterface& in) {
    XqString t;
    in.ReadString(t, '\0');
    s = t.GetCString();
  }
  void Write(XqOutputStreamInterface& out) const { out.WriteString(s.c_str(), true); }
};

using List = XqIOList<Text>;

std::vector<std::string> Walk(List& list) {
  std::vector<std::string> out;
  for (auto it = list.begin(); !it->AtEnd(); ++*it) out.push_back((**it).s);
  return out;
}

void WalkFree(XqIOListBase& list) {
  XqIOListBase::void_iterator it(list, XqIOListBase::kFreeListBlock);
  for (; !it.AtEnd(); ++it) (void)list.ReadWord(it.GetPosition());
}

std::string Show(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& t : v) s += "[" + t + "]";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  fuzz::Init();
  if (uSize < 1) return 0;
  static const std::string sPath = fuzz::PathOf("l.lst");
  // List 0 only: a binding that is not told how many lists the file has
  // checks no list after its own, so a free block laid over the head of
  // list 1 or later is not refused, and an allocation from it changes a list
  // the model does not hold.
  const uint64_t uBlock = XqIOListBase::ListBlock(0);
  const int32_t lLists = pData[0] % 4;
  const uint8_t* p = pData + 1;
  const uint8_t* const pEnd = pData + uSize;
  const std::string sFile = fuzz::TakePart(p, pEnd);
  fuzz::WriteFile(sPath, sFile.data(), sFile.size());
  XqIOUnbuffered file;
  std::vector<std::string> model;
  std::unique_ptr<List> pList;
  try {
    file.Open(sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    pList = std::make_unique<List>(&file, uBlock, Text{}, lLists);
    WalkFree(*pList);
    model = Walk(*pList);
  } catch (XqException&) {
    return 0;
  }
  for (int iStep = 0; p < pEnd && iStep < 24; ++iStep) {
    const uint8_t ucOp = *p++;
    const size_t uAt = fuzz::TakeByte(p, pEnd) % (model.size() + 1);
    const std::string sText = fuzz::TakeText(p, pEnd, (ucOp & 0x80) ? 60 : 12);
    try {
      auto it = pList->begin();
      for (size_t i = 0; i < uAt; ++i) ++*it;
      switch (ucOp % 4) {
        case 0:
          pList->insert(*it, Text{sText});
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(uAt), sText);
          break;
        case 1:
          if (uAt == model.size()) continue;
          it->Drop();
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(uAt));
          break;
        case 2:
          if (uAt == model.size()) continue;
          it->Modify().s = sText;
          it->End();
          model[uAt] = sText;
          break;
        case 3:
          pList.reset();
          file.Close();
          file.Open(sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
          pList = std::make_unique<List>(&file, uBlock, Text{}, lLists);
          break;
      }
    } catch (XqException& e) {
      // A list that walked whole may still hold damage elsewhere (its free
      // list, the blocks it does not reach); the file must then be as before.
      if (!pList) {
        FUZZ_CHECK(false, "the list file does not open again: %s", e.GetErrorMessage());
      }
    }
    std::vector<std::string> now;
    try {
      now = Walk(*pList);
    } catch (XqException& e) {
      FUZZ_CHECK(false, "the list does not walk after a step: %s", e.GetErrorMessage());
    }
    FUZZ_CHECK(now == model, "after a step the list is %s, the model %s", Show(now).c_str(), Show(model).c_str());
  }
  pList.reset();
  file.Close();
  XqIOUnbuffered again;
  again.Open(sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);  // walks lock for writing
  std::vector<std::string> now;
  try {
    List list(&again, uBlock, Text{}, lLists);
    now = Walk(list);
  } catch (XqException& e) {
    FUZZ_CHECK(false, "the list does not walk after reopening: %s", e.GetErrorMessage());
  }
  FUZZ_CHECK(now == model, "after reopening the list is %s, the model %s", Show(now).c_str(), Show(model).c_str());
  return 0;
}
