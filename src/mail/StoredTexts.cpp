#include "StoredTexts.h"

#include <string>

#include "KelCodeHeader.h"

namespace kelvor {

TStoredTexts StoredTexts(const TMailMessage& message) {
  TStoredTexts texts;
  texts.subject = DecodeHeaderText(message.HeaderValue("Subject"));
  // The header parser decoded the parts of From and To as a subject is.
  texts.fromMail = message.FromAddress;
  // An address has no use for a zero byte.
  std::erase(texts.fromMail, '\0');
  texts.fromName = message.FromName;
  texts.to = message.Recipients.substr(0, 100);
  return texts;
}

}  // namespace kelvor
