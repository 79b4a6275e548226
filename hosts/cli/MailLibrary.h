#pragma once

#include <string>

#include "kelvor/KelvorMailClient.h"

namespace kelvor::cli {

// The mail client library loaded with dlopen, as any host loads it: only
// through its exported names.
class TMailLibrary {
 public:
  // Beside the program first, then the loader's search path. Throws
  // std::runtime_error with dlerror's text.
  TMailLibrary();
  ~TMailLibrary();
  TMailLibrary(const TMailLibrary&) = delete;
  TMailLibrary& operator=(const TMailLibrary&) = delete;

  decltype(&::LoadMailDLL) LoadMailDLL;
  decltype(&::GetUserNewMails) GetUserNewMails;
  decltype(&::ChooseMail) ChooseMail;
  decltype(&::SetEmailUsed) SetEmailUsed;
  decltype(&::UnloadMailDLL) UnloadMailDLL;
  decltype(&::KelvorStringCreate) StringCreate;
  decltype(&::KelvorStringRetain) StringRetain;
  decltype(&::KelvorStringRelease) StringRelease;
  decltype(&::KelvorStringData) StringData;
  decltype(&::KelvorStringLength) StringLength;
  // Null with a library that does not have it.
  decltype(&::SetMailCheckOptions) SetMailCheckOptions = nullptr;
  decltype(&::SetMailTokenProvider) SetMailTokenProvider = nullptr;

  std::string ToString(KelvorString s) const { return std::string(StringData(s), StringLength(s)); }

 private:
  void* handle_ = nullptr;
};

}  // namespace kelvor::cli
