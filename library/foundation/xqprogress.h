// Progress and cancel channel of long operations. An operation takes an
// XqProgressInterface&, reports range and position through it and asks
// ShouldContinue at fixed steps. Callers with nothing to show pass
// gXqNullProgress; a caller handing a slice of its range to a sub-task wraps
// the sub-task in an XqSubProgress for the duration of the call.
#pragma once

#include <cstdint>

#include "xqexcept.h"

class XqProgressInterface {
 public:
  constexpr XqProgressInterface() = default;
  XqProgressInterface(const XqProgressInterface&) = delete;
  XqProgressInterface& operator=(const XqProgressInterface&) = delete;

  virtual ~XqProgressInterface() = default;
  virtual XqProgressInterface& GetInterface() { return *this; }
  virtual XqProgressInterface& GetBaseInterface() { return *this; }
  virtual void Reserved3() = 0;
  // The interface for a sub-task over the current subrange; handed back with
  // DisposeOfOldSubProgressInterface.
  virtual XqProgressInterface* GenerateNewSubProgressInterface() = 0;
  virtual void Reserved5(uint16_t usValue) = 0;
  virtual void Reserved6(int32_t lValue) = 0;
  virtual int32_t Reserved7() = 0;
  virtual bool CancelRequested() = 0;
  virtual bool ShouldContinue() = 0;  // false: the operation is to stop
  virtual int GetMaximum() = 0;
  virtual int GetMinimum() = 0;
  virtual int Reserved12() = 0;
  virtual int Reserved13() = 0;
  virtual int Reserved14() = 0;
  virtual int GetSubrangeMaximum() = 0;
  virtual int GetSubrangeMinimum() = 0;
  virtual int Reserved17() = 0;
  virtual void Reserved18() = 0;
  virtual void Finish() = 0;
  virtual void Reserved20() = 0;
  virtual void DisposeOfOldSubProgressInterface(XqProgressInterface* pChild) = 0;
  virtual void Start() = 0;
  virtual void Reserved23(int32_t lFirst, int32_t lSecond, int32_t lThird, char cByte) = 0;
  virtual void SetMessage(const char* sMessage, uint16_t usNumber) = 0;
  virtual void SetPrimaryMessage(const char* sMessage) = 0;
  virtual void SetMaximum(int iMaximum) = 0;
  virtual void SetMinimum(int iMinimum) = 0;
  virtual void SetSecondaryMessage(const char* sMessage) = 0;
  virtual bool SetPercentage(uint16_t usPercent) = 0;
  virtual void SetPosition(int iPosition) = 0;
  // Sets both ends in the order that never leaves a stateful receiver with its
  // minimum above its maximum in between.
  virtual void SetRange(int iMinimum, int iMaximum);
  virtual void Reserved32(int32_t lValue) = 0;
  virtual void SetSubrange(int iMinimum, int iMaximum);
  virtual void Reserved34(bool bValue) = 0;
  virtual void SetSubrangeMaximum(int iMaximum) = 0;
  virtual void SetSubrangeMinimum(int iMinimum) = 0;
  virtual void Reserved37(int32_t lValue) = 0;
  virtual void StepBy(int32_t lCount) = 0;
  virtual void StepIt() = 0;
};

// Shows nothing, never asks to stop, keeps no state: one object serves every
// caller at once.
class XqNullProgress : public XqProgressInterface {
 public:
  constexpr XqNullProgress() = default;
  ~XqNullProgress() override = default;

  void Reserved3() override {}
  XqProgressInterface* GenerateNewSubProgressInterface() override { return this; }
  void Reserved5(uint16_t) override {}
  void Reserved6(int32_t) override {}
  int32_t Reserved7() override { return 0; }
  bool CancelRequested() override { return false; }
  bool ShouldContinue() override { return true; }
  int GetMaximum() override { return GetMinimum() + 1; }
  int GetMinimum() override { return 0; }
  int Reserved12() override { return 0; }
  int Reserved13() override { return GetSubrangeMinimum(); }
  int Reserved14() override { return 1; }
  int GetSubrangeMaximum() override { return GetSubrangeMinimum() + 1; }
  int GetSubrangeMinimum() override { return 0; }
  int Reserved17() override { return 0; }
  void Reserved18() override {}
  void Finish() override {}
  void Reserved20() override {}
  void DisposeOfOldSubProgressInterface(XqProgressInterface*) override {}
  void Start() override {}
  void Reserved23(int32_t, int32_t, int32_t, char) override {}
  void SetMessage(const char*, uint16_t) override {}
  void SetPrimaryMessage(const char*) override {}
  void SetMaximum(int) override {}
  void SetMinimum(int) override {}
  void SetSecondaryMessage(const char*) override {}
  bool SetPercentage(uint16_t) override { return true; }
  void SetPosition(int) override {}
  void Reserved32(int32_t) override {}
  void Reserved34(bool) override {}
  void SetSubrangeMaximum(int) override {}
  void SetSubrangeMinimum(int) override {}
  void Reserved37(int32_t) override {}
  void StepBy(int32_t) override {}
  void StepIt() override {}
};

// The one do-nothing object. Constant-initialised, so code that runs during
// static initialisation may use it whatever the order of the units.
extern constinit XqNullProgress gXqNullProgress;

// Covers the subrange [iMinimum, iMaximum] of a parent for one sub-task call:
// construction sets the parent's subrange and obtains the child interface,
// destruction hands the child back. Every operation except the two range
// setters is forwarded to the child; mapping positions is the parent's work.
class XqSubProgress : public XqProgressInterface {
 public:
  XqSubProgress(XqProgressInterface& parent, int iMinimum, int iMaximum);
  // Hands the child back; a failure of the hand-back is dropped (a
  // destructor never throws).
  ~XqSubProgress() override;

  XqProgressInterface& GetInterface() override { return *this; }
  XqProgressInterface& GetBaseInterface() override { return *this; }
  void Reserved3() override;
  XqProgressInterface* GenerateNewSubProgressInterface() override;
  void Reserved5(uint16_t usValue) override;
  void Reserved6(int32_t lValue) override;
  int32_t Reserved7() override;
  bool CancelRequested() override;
  bool ShouldContinue() override;
  int GetMaximum() override;
  int GetMinimum() override;
  int Reserved12() override;
  int Reserved13() override;
  int Reserved14() override;
  int GetSubrangeMaximum() override;
  int GetSubrangeMinimum() override;
  int Reserved17() override;
  void Reserved18() override;
  void Finish() override;
  void Reserved20() override;
  void DisposeOfOldSubProgressInterface(XqProgressInterface* pChild) override;
  void Start() override;
  void Reserved23(int32_t lFirst, int32_t lSecond, int32_t lThird, char cByte) override;
  void SetMessage(const char* sMessage, uint16_t usNumber) override;
  void SetPrimaryMessage(const char* sMessage) override;
  void SetMaximum(int iMaximum) override;
  void SetMinimum(int iMinimum) override;
  void SetSecondaryMessage(const char* sMessage) override;
  bool SetPercentage(uint16_t usPercent) override;
  void SetPosition(int iPosition) override;
  void Reserved32(int32_t lValue) override;
  void Reserved34(bool bValue) override;
  void SetSubrangeMaximum(int iMaximum) override;
  void SetSubrangeMinimum(int iMinimum) override;
  void Reserved37(int32_t lValue) override;
  void StepBy(int32_t lCount) override;
  void StepIt() override;

 private:
  XqProgressInterface* m_pChild;   // handed out by the parent; not owned
  XqProgressInterface* m_pParent;  // not owned; must outlive this object
};

// Format a message of at most iLimit characters (and never more than 1023)
// on the stack and pass it to SetPrimaryMessage or SetSecondaryMessage.
void XqProgressPrintfPrimary(XqProgressInterface& progress, int iLimit, const char* sFormat, ...) XQ_PRINTF(3, 4);
void XqProgressPrintfSecondary(XqProgressInterface& progress, int iLimit, const char* sFormat, ...) XQ_PRINTF(3, 4);
