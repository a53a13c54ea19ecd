/*
 * Progress-reporting helpers: a shared do-nothing receiver, range setters that order their two
 * sets so the minimum need not pass the maximum, a subtask wrapper that narrows the parent's
 * subrange, then forwards every call to a child the parent hands out and gives it back when
 * destroyed, and printf-style message setters that format into a bounded stack buffer.
 */
#include "xqprogress.h"

#include <cstdarg>
#include <cstdio>
#include <exception>

// constinit makes this object ready before any dynamic initialization, so other static objects may
// use it whatever their order.
constinit XqNullProgress gXqNullProgress;

namespace {

// Sets both ends of a range (the main range or the subrange) so that a
// stateful receiver never holds a minimum above its maximum in between.
void SetOrderedRange(XqProgressInterface& progress, int iMinimum, int iMaximum,
                     int (XqProgressInterface::*getMaximum)(), void (XqProgressInterface::*setMinimum)(int),
                     void (XqProgressInterface::*setMaximum)(int)) {
  // Strict comparison with the present maximum picks the order: with maximum 10 and range 20..30,
  // the maximum becomes 30 before the minimum becomes 20; with maximum 100 and range 0..50, the
  // minimum goes first, so an old minimum of 80 never sits above 50.
  if (iMinimum < (progress.*getMaximum)()) {
    (progress.*setMinimum)(iMinimum);
    (progress.*setMaximum)(iMaximum);
  } else {
    (progress.*setMaximum)(iMaximum);
    (progress.*setMinimum)(iMinimum);
  }
}

}  // namespace

void XqProgressInterface::SetRange(int iMinimum, int iMaximum) try {
  // Pointers to virtual members dispatch virtually, so a derived receiver's own getters and
  // setters are the ones called.
  SetOrderedRange(*this, iMinimum, iMaximum, &XqProgressInterface::GetMaximum, &XqProgressInterface::SetMinimum,
                  &XqProgressInterface::SetMaximum);
}
XQ_CATCH("SetRange(int iMinimum, int iMaximum)", "XqProgressInterface")

void XqProgressInterface::SetSubrange(int iMinimum, int iMaximum) try {
  SetOrderedRange(*this, iMinimum, iMaximum, &XqProgressInterface::GetSubrangeMaximum,
                  &XqProgressInterface::SetSubrangeMinimum, &XqProgressInterface::SetSubrangeMaximum);
}
XQ_CATCH("SetSubrange(int iMinimum, int iMaximum)", "XqProgressInterface")

XqSubProgress::XqSubProgress(XqProgressInterface& parent, int iMinimum, int iMaximum) try
    : m_pChild(nullptr), m_pParent(&parent) {
  // The parent's subrange is set before the child is asked for, so the parent already holds it
  // when it hands the child out.
  parent.SetSubrange(iMinimum, iMaximum);
  m_pChild = parent.GenerateNewSubProgressInterface();
  // Every call is forwarded to the child; a parent that hands out none would
  // make each of them a null call.
  if (!m_pChild) XqGenerateException("No progress interface was handed out for the sub-task", "XqSubProgress");
}
XQ_CATCH("constructor(XqProgressInterface &, int, int)", "XqSubProgress")

XqSubProgress::~XqSubProgress() {
  try {
    // The child goes back to the parent that made it; any failure is swallowed, since a destructor
    // that throws during unwinding would end the program.
    m_pParent->DisposeOfOldSubProgressInterface(m_pChild);
  } catch (...) {
  }
  m_pChild = nullptr;
}

// Every member from here on forwards unchanged to the child, so this wrapper keeps no state
// besides its two pointers.
void XqSubProgress::Reserved3() { m_pChild->Reserved3(); }
// Nested subtasks are made by the child, and DisposeOfOldSubProgressInterface below hands them
// back to that same child.
XqProgressInterface* XqSubProgress::GenerateNewSubProgressInterface() {
  return m_pChild->GenerateNewSubProgressInterface();
}
void XqSubProgress::Reserved5(uint16_t usValue) { m_pChild->Reserved5(usValue); }
void XqSubProgress::Reserved6(int32_t lValue) { m_pChild->Reserved6(lValue); }
int32_t XqSubProgress::Reserved7() { return m_pChild->Reserved7(); }
bool XqSubProgress::CancelRequested() { return m_pChild->CancelRequested(); }
bool XqSubProgress::ShouldContinue() { return m_pChild->ShouldContinue(); }
int XqSubProgress::GetMaximum() { return m_pChild->GetMaximum(); }
int XqSubProgress::GetMinimum() { return m_pChild->GetMinimum(); }
int XqSubProgress::Reserved12() { return m_pChild->Reserved12(); }
int XqSubProgress::Reserved13() { return m_pChild->Reserved13(); }
int XqSubProgress::Reserved14() { return m_pChild->Reserved14(); }
int XqSubProgress::GetSubrangeMaximum() { return m_pChild->GetSubrangeMaximum(); }
int XqSubProgress::GetSubrangeMinimum() { return m_pChild->GetSubrangeMinimum(); }
int XqSubProgress::Reserved17() { return m_pChild->Reserved17(); }
void XqSubProgress::Reserved18() { m_pChild->Reserved18(); }
void XqSubProgress::Finish() { m_pChild->Finish(); }
void XqSubProgress::Reserved20() { m_pChild->Reserved20(); }
void XqSubProgress::DisposeOfOldSubProgressInterface(XqProgressInterface* pChild) {
  m_pChild->DisposeOfOldSubProgressInterface(pChild);
}
void XqSubProgress::Start() { m_pChild->Start(); }
void XqSubProgress::Reserved23(int32_t lFirst, int32_t lSecond, int32_t lThird, char cByte) {
  m_pChild->Reserved23(lFirst, lSecond, lThird, cByte);
}
void XqSubProgress::SetMessage(const char* sMessage, uint16_t usNumber) { m_pChild->SetMessage(sMessage, usNumber); }
void XqSubProgress::SetPrimaryMessage(const char* sMessage) { m_pChild->SetPrimaryMessage(sMessage); }
void XqSubProgress::SetMaximum(int iMaximum) { m_pChild->SetMaximum(iMaximum); }
void XqSubProgress::SetMinimum(int iMinimum) { m_pChild->SetMinimum(iMinimum); }
void XqSubProgress::SetSecondaryMessage(const char* sMessage) { m_pChild->SetSecondaryMessage(sMessage); }
bool XqSubProgress::SetPercentage(uint16_t usPercent) { return m_pChild->SetPercentage(usPercent); }
void XqSubProgress::SetPosition(int iPosition) { m_pChild->SetPosition(iPosition); }
void XqSubProgress::Reserved32(int32_t lValue) { m_pChild->Reserved32(lValue); }
void XqSubProgress::Reserved34(bool bValue) { m_pChild->Reserved34(bValue); }
void XqSubProgress::SetSubrangeMaximum(int iMaximum) { m_pChild->SetSubrangeMaximum(iMaximum); }
void XqSubProgress::SetSubrangeMinimum(int iMinimum) { m_pChild->SetSubrangeMinimum(iMinimum); }
void XqSubProgress::Reserved37(int32_t lValue) { m_pChild->Reserved37(lValue); }
void XqSubProgress::StepBy(int32_t lCount) { m_pChild->StepBy(lCount); }
void XqSubProgress::StepIt() { m_pChild->StepIt(); }

namespace {

// Formats on the stack: at most min(iLimit, 1023) characters, always ended.
void FormatLimited(char (&sBuffer)[1024], int iLimit, const char* sFormat, va_list args) {
  // Clamps the limit to the buffer: 2000 becomes 1023 and -5 becomes 0, which yields an empty
  // string; the terminator at n keeps the text ended even where vsnprintf writes nothing.
  int n = iLimit < 0 ? 0 : (iLimit > 1023 ? 1023 : iLimit);
  sBuffer[n] = '\0';
  if (!sFormat) {
    sBuffer[0] = '\0';
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // A size of n + 1 lets vsnprintf write at most n characters and the terminator, cutting longer
  // output; with n = 0 only the terminator is written.
  std::vsnprintf(sBuffer, static_cast<size_t>(n) + 1, sFormat, args);
#pragma GCC diagnostic pop
}

}  // namespace

void XqProgressPrintfPrimary(XqProgressInterface& progress, int iLimit, const char* sFormat, ...) try {
  // The message lives in this frame, so a receiver that keeps it past SetPrimaryMessage must copy
  // it.
  char sBuffer[1024];
  va_list args;
  va_start(args, sFormat);
  FormatLimited(sBuffer, iLimit, sFormat, args);
  va_end(args);
  progress.SetPrimaryMessage(sBuffer);
}
XQ_CATCH("XqProgressPrintfPrimary(XqProgressInterface &progress, int iLimit, const char *sFormat, ...)", "xqprogress")

void XqProgressPrintfSecondary(XqProgressInterface& progress, int iLimit, const char* sFormat, ...) try {
  // Same as the primary form, but the text goes to SetSecondaryMessage.
  char sBuffer[1024];
  va_list args;
  va_start(args, sFormat);
  FormatLimited(sBuffer, iLimit, sFormat, args);
  va_end(args);
  progress.SetSecondaryMessage(sBuffer);
}
XQ_CATCH("XqProgressPrintfSecondary(XqProgressInterface &progress, int iLimit, const char *sFormat, ...)", "xqprogress")
