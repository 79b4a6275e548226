#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "UserMessages.h"

namespace kelvor::test {

// Records every message the user would have seen, and answers questions from
// a script (the negative answer once the script runs out).
class TRecordingMessages : public TUserMessages {
 public:
  struct TEntry {
    std::string kind;  // "error", "message", "question", "input", "process"
    std::string text;  // Windows-1251, as the library produced it
  };
  void ErrorDialog(const std::string& text) override;
  void ShowMessage(const std::string& text) override;
  bool AskYesNo(const std::string& text) override;
  bool InputQuery(const std::string& caption, const std::string& prompt,
                  std::string& value) override;
  void ProcessMessages() override;

  // The texts of the entries of one kind ("error" and "message" by default),
  // as UTF-8 for readable assertions.
  std::vector<std::string> Texts() const;
  std::vector<std::string> Texts(const std::string& kind) const;

  std::vector<TEntry> entries;
  std::vector<bool> yesNoAnswers;         // consumed from the front
  std::vector<std::string> inputAnswers;  // consumed from the front
  std::vector<bool> inputAccepted;        // parallel to inputAnswers; true when missing
};

// A fresh directory under the system's temporary directory, removed with its
// content at the end of the scope.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope and restores it after.
class TScopedEnv {
 public:
  TScopedEnv(const std::string& name, const char* value);
  ~TScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

std::string ReadFile(const std::string& path);

}  // namespace kelvor::test
