#pragma once

#include <string>

namespace kelvor {

// How the mail layer speaks to the user. The window layer supplies the Qt
// dialogs; hosts without a display use StdErrMessages. All text is
// Windows-1251.
class TUserMessages {
 public:
  virtual ~TUserMessages() = default;
  // A message dialog of the error type with a single OK button.
  virtual void ErrorDialog(const std::string& text) = 0;
  // A plain message box with an OK button.
  virtual void ShowMessage(const std::string& text) = 0;
  // A confirmation with Yes and No; true for Yes.
  virtual bool AskYesNo(const std::string& text) = 0;
  // A modal input dialog; false when cancelled. value holds the initial text
  // and receives the answer.
  virtual bool InputQuery(const std::string& caption, const std::string& prompt,
                          std::string& value) = 0;
  // Lets the pending window messages of the thread be processed.
  virtual void ProcessMessages() = 0;
};

// Messages as UTF-8 lines on standard error; questions get their negative
// answer, since nobody can answer them.
class TStdErrMessages : public TUserMessages {
 public:
  void ErrorDialog(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  bool InputQuery(const std::string& caption, const std::string& prompt,
                  std::string& value) override;
  void ProcessMessages() override {}
};

// The window's progress bar, as the synchronisation drives it.
class TProgressHook {
 public:
  virtual ~TProgressHook() = default;
  virtual void SetMin(int value) = 0;
  virtual void SetMax(int value) = 0;
  virtual void SetPosition(int value) = 0;
  virtual void StepIt() = 0;
  // Of the headers new on the account's server, how many are stored so far:
  // (0, fresh) once the new ones are known, then after each one.
  virtual void ShowStored(int stored, int fresh) {}
};

// The window's account label.
class TLabelHook {
 public:
  virtual ~TLabelHook() = default;
  virtual void SetText(const std::string& text) = 0;
};

// The progress of a check as one line on standard error, redrawn in place,
// for a session without a window whose standard error is a terminal: the
// account being checked, then its new headers stored so far. A message
// printed by TStdErrMessages meanwhile clears the line first; the end of the
// check (an empty account text) clears it for good.
class TTerminalProgress : public TProgressHook, public TLabelHook {
 public:
  ~TTerminalProgress() override;
  void SetMin(int) override {}
  void SetMax(int) override {}
  void SetPosition(int) override {}
  void StepIt() override {}
  void ShowStored(int stored, int fresh) override;
  void SetText(const std::string& text) override;

 private:
  void Draw(const std::string& utf8, bool force);
  std::string account_;  // UTF-8, control characters made visible
  long long lastDrawMs_ = 0;
};

}  // namespace kelvor
