#pragma once

#include <string>

#include "MailMessage.h"

namespace kelvor {

// The texts a row of EMAILS keeps of a header, in Windows-1251: what a check
// stores and what redecoding a stored header gives again.
struct TStoredTexts {
  std::string subject;   // EML_SUBJECT
  std::string fromMail;  // EML_FROMMAIL
  std::string fromName;  // EML_FROMNAME
  std::string to;        // EML_TO, its first 100 characters
};

TStoredTexts StoredTexts(const TMailMessage& message);

}  // namespace kelvor
