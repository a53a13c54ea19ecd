// A path value: made absolute through the operating system and split into
// drive, directory, file name and extension, which can be replaced one at a
// time and joined again. The data files derive the names of their companion
// files from it by swapping the extension.
//
// On POSIX the separator is '/', and Set and SetLocation leave the drive
// empty (there are no drive letters or shares); SetDrive still stores what it
// is given.
#pragma once

#include "xqstring.h"

class XqFileName {
 public:
  explicit XqFileName(const char* sPath = nullptr);
  XqFileName(const XqFileName& other);
  XqFileName& operator=(const XqFileName& other);
  virtual ~XqFileName();

  // Copies the four parts through the setters.
  void Copy(const XqFileName& other);
  // Makes the path absolute and splits it; an empty path empties every part.
  void Set(const char* sPath);
  // Sets drive and directory from a text that holds only those two, without
  // resolving it; file name and extension stay.
  void SetLocation(const char* sLocation);
  // Passes GetFullPath() through the system's full-path call and Sets it.
  void ConvertToAbsolutePath();

  void SetDrive(const char* sDrive);          // ':' appended unless empty, a share or ending in ':'
  void SetDirectory(const char* sDirectory);  // '/' appended unless empty or ending in '/'
  void SetFileName(const char* sFileName);    // stored unchanged
  void SetExtension(const char* sExtension);  // '.' put in front unless empty or starting with '.'

  const char* GetDrive() const { return m_sDrive.GetCString(); }
  const char* GetDirectory() const { return m_sDirectory.GetCString(); }
  const char* GetFileName() const { return m_sFileName.GetCString(); }  // without extension
  const char* GetExtension() const { return m_sExtension.GetCString(); }  // with its dot

  // Joined into one result buffer: valid until the next joining call.
  const char* GetFullPath() const;          // drive + directory + file name + extension
  const char* GetLocation() const;          // drive + directory
  const char* GetCompleteFileName() const;  // file name + extension

  // True for the seven characters < > : " / \ |.
  static bool IsInvalidChar(char c);

 private:
  void SplitLocation(const char* sWork);

  XqString m_sDrive;
  XqString m_sDirectory;
  XqString m_sFileName;
  XqString m_sExtension;
  mutable XqString m_sResult;
};
