// The library's locking primitives within one process: a re-entrant critical
// section and its scope guard.
#pragma once

#include <cstddef>
#include <mutex>

// One critical section, re-entrant for the thread that holds it.
class XqMutex {
 public:
  XqMutex() = default;
  XqMutex(const XqMutex&) = delete;
  XqMutex& operator=(const XqMutex&) = delete;
  ~XqMutex() = default;

  void Acquire();
  void Release();

 private:
  std::recursive_mutex m_section;
};

// Holds a mutex for its own lifetime, also while an exception passes. Guards
// belong on the stack, so they cannot be made with new.
class XqLock {
 public:
  explicit XqLock(XqMutex* pMutex);
  explicit XqLock(XqMutex& mutex) : XqLock(&mutex) {}
  XqLock(const XqLock&) = delete;
  XqLock& operator=(const XqLock&) = delete;
  ~XqLock();

  static void* operator new(std::size_t) = delete;
  static void* operator new[](std::size_t) = delete;

 private:
  XqMutex* m_pMutex;
};
