/*
 * Looks for the table's markers in the message, in table order, and puts the sentence of the first
 * one that holds on a line of its own above the marker's line. A marker whose further conditions
 * fail is passed over and the search goes on, so the table's order decides where a message
 * contains several.
 */
#include "FailureDetail.h"

#include <cstdlib>
#include <string_view>

#include "Cp1251.h"

namespace kelvor {
namespace {

// "within N ms" as whole seconds, rounded up; "" without one.
std::string Seconds(const std::string& text, size_t from) {
  // The search starts at the marker itself, since one such as "no connection within " already
  // contains the word; 8 below is the length of " within ".
  const size_t at = text.find(" within ", from);
  if (at == std::string::npos) return {};
  const char* digits = text.c_str() + at + 8;
  char* end = nullptr;
  const long ms = std::strtol(digits, &end, 10);
  if (end == digits || std::string_view(end).substr(0, 3) != " ms") return {};
  // 1500 gives 2499 / 1000 = 2, while 2000 stays 2.
  return std::to_string((ms + 999) / 1000);
}

struct TCause {
  const char* marker;  // in the technical text
  const char* detail;  // UTF-8; %s: the seconds of the wait
};

// The first that matches tells the cause.
const TCause kCauses[] = {
    {"TLS with ", "Защитената връзка (TLS) със сървъра не премина проверките."},
    {"STLS with ", "Защитената връзка (TLS) със сървъра не премина проверките."},
    {"no reply from ", "Сървърът не отговори в рамките на %s сек."},
    {"sent no complete line within ", "Сървърът не отговори в рамките на %s сек."},
    {"took no data within ", "Сървърът не отговори в рамките на %s сек."},
    {"no connection within ", "Сървърът не отговори в рамките на %s сек."},
    {"no answer within ", "Сървърът не отговори в рамките на %s сек."},
    {"cannot resolve host ", "Името на сървъра не може да бъде намерено."},
    {"cannot connect to ", "Не може да се осъществи връзка със сървъра."},
    {"USER ", "Сървърът отказа потребителското име или паролата."},
    {"PASS ****: ", "Сървърът отказа потребителското име или паролата."},
    {"the server closed the connection", "Връзката със сървъра прекъсна."},
    {" failed: Connection reset", "Връзката със сървъра прекъсна."},
    {" failed: Broken pipe", "Връзката със сървъра прекъсна."},
    {" is closed", "Връзката със сървъра прекъсна."},
};

}  // namespace

std::string WithFailureDetail(const std::string& text) {
  for (const TCause& cause : kCauses) {
    const size_t at = text.find(cause.marker);
    if (at == std::string::npos) continue;
    // The login's markers name the command at the start of the line only.
    const size_t line = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    const std::string_view marker(cause.marker);
    // A login command counts only with "-ERR" after it; the string_view makes == compare
    // characters, not pointers.
    if ((marker == "USER " || marker == "PASS ****: ") &&
        (at != line || text.find(": -ERR", at) == std::string::npos))
      continue;
    // Converted before joining, since the message is Windows-1251; the ASCII "%s" survives the
    // conversion.
    std::string detail = W1251(cause.detail);
    if (const size_t s = detail.find("%s"); s != std::string::npos) {
      const std::string seconds = Seconds(text, at);
      // A sentence that needs the seconds is not shown without them; a later marker may still fit.
      if (seconds.empty()) continue;
      detail.replace(s, 2, seconds);
    }
    return text.substr(0, line) + detail + "\r\n" + text.substr(line);
  }
  return text;
}

}  // namespace kelvor
