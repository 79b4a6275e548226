#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvor/DBBaseMan.h"

namespace kelvor {

// A downloaded message header, parsed. Stands in for the mail library's
// message object: what the synchronisation stores comes from here.
class TMailMessage {
 public:
  // Everything empty, the date zero.
  void Clear();
  // Parses header lines as TOP n 0 delivers them (no line ends). Never
  // throws on bad input: what cannot be read stays empty.
  void ParseHeader(const std::vector<std::string>& lines);

  // The value of the first header of that name (case-insensitive): the text
  // after the colon with its continuation lines joined by one blank, trimmed
  // of blanks and control characters at both ends. "" when absent.
  std::string HeaderValue(std::string_view name) const;

  // The Message-ID header value, undecoded, angle brackets included.
  std::string MessageId;
  // The header lines as received, without the empty ones; continuation lines
  // stay lines of their own.
  std::vector<std::string> Headers;
  // From, as Windows-1251 text: each part decoded as a subject is.
  std::string FromAddress;
  std::string FromName;
  // To, decoded the same way, written back as one text: "a@b, Name <c@d>".
  std::string Recipients;
  // Date converted to local time; 0 when missing or unreadable.
  TDateTime Date = 0;
};

}  // namespace kelvor
