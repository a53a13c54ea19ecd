// The file type of one of the library's drivers. A type class derives from
// XqDriverFileType<itself, its driver>, names itself in kClassName and
// supplies what tells formats apart (description, extension, the two flags,
// the supported field types); cloning, the factories and the one static
// instance are the same for every driver.
#pragma once

#include <memory>

#include "xqfile.h"

template <class Self, class Driver>
class XqDriverFileType : public XqFileType {
 public:
  XqFileType* Clone() const override try { return new Self(); }
  XQ_CATCH("Clone()", Self::kClassName)

  // A new unopened driver with its default arguments.
  XqFile* Instantiate() const override try { return new Driver(); }
  XQ_CATCH("Instantiate()", Self::kClassName)

  // The driver reads itself from the stream (the library's drivers refuse).
  XqFile* InstantiateFromStream(XqInputStreamInterface& in) const override try {
    std::unique_ptr<XqFile> pFile(Instantiate());
    pFile->Read(in);
    return pFile.release();
  }
  XQ_CATCH("InstantiateFromStream()", Self::kClassName)

  static Self& GetStaticInstance() {
    static Self instance;
    return instance;
  }
};
