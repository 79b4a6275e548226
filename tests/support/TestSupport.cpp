/*
 * Helpers for tests: a message recorder that answers from scripted queues, a temporary directory
 * and an environment variable that are undone by their destructors, and a file reader. The
 * recorder logs each call before looking for an answer, so questions that find an empty queue are
 * recorded as well.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Cp1251.h"

namespace kelvor::test {

void TRecordingMessages::ErrorDialog(const std::string& text) {
  entries.push_back({"error", text});
}
void TRecordingMessages::ShowMessage(const std::string& text) {
  entries.push_back({"message", text});
}

bool TRecordingMessages::AskYesNo(const std::string& text) {
  entries.push_back({"question", text});
  if (yesNoAnswers.empty()) return false;
  bool answer = yesNoAnswers.front();
  yesNoAnswers.erase(yesNoAnswers.begin());
  return answer;
}

bool TRecordingMessages::InputQuery(const std::string& caption, const std::string& prompt,
                                    std::string& value) {
  entries.push_back({"input", caption + "|" + prompt});
  if (inputAnswers.empty()) return false;
  // The value is filled in even when the scripted answer is then refused, and both queues advance
  // together.
  value = inputAnswers.front();
  inputAnswers.erase(inputAnswers.begin());
  bool accepted = true;
  if (!inputAccepted.empty()) {
    accepted = inputAccepted.front();
    inputAccepted.erase(inputAccepted.begin());
  }
  return accepted;
}

void TRecordingMessages::ProcessMessages() {
  entries.push_back({"process", ""});
}

std::vector<std::string> TRecordingMessages::Texts() const {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.kind == "error" || e.kind == "message") out.push_back(Cp1251ToUtf8(e.text));
  return out;
}

std::vector<std::string> TRecordingMessages::Texts(const std::string& kind) const {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.kind == kind) out.push_back(Cp1251ToUtf8(e.text));
  return out;
}

TTempDir::TTempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("kelvor-test-" + std::to_string(rd()) + std::to_string(attempt));
    // create_directory returns false when the name already exists, so a directory left by another
    // run is never adopted; the loop tries a new name.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TTempDir::~TTempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TScopedEnv::TScopedEnv(const std::string& name, const char* value) : name_(name) {
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  // Copied at once, because the pointer from getenv may not survive the setenv or unsetenv below.
  // A null value unsets the variable.
  if (had_) old_ = old;
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}

TScopedEnv::~TScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  // Streaming an empty file sets the fail bit on out, but str() still returns the empty string.
  out << in.rdbuf();
  return out.str();
}

}  // namespace kelvor::test
