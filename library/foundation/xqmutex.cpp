/*
 * Implements the re-entrant mutex and its guard, which locks on construction.
 */
#include "xqmutex.h"

#include "xqexcept.h"

void XqMutex::Acquire() { m_section.lock(); }

void XqMutex::Release() { m_section.unlock(); }

XqLock::XqLock(XqMutex* pMutex) try : m_pMutex(pMutex) {
  // A null mutex is refused before anything is locked.
  if (!m_pMutex) XqGenerateException("%s", "XqLock", "Null pointer passed to Constructor");
  m_pMutex->Acquire();
}
XQ_CATCH("Constructor(XqMutex *pMutex)", "XqLock")

XqLock::~XqLock() { m_pMutex->Release(); }
