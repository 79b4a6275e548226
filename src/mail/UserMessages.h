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
};

// The window's account label.
class TLabelHook {
 public:
  virtual ~TLabelHook() = default;
  virtual void SetText(const std::string& text) = 0;
};

}  // namespace kelvor
