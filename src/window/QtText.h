#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace kelvor {

// Windows-1251 bytes as the text Qt shows.
QString FromCp1251(std::string_view text);
// What the user typed, as Windows-1251 ("?" for a character it lacks).
std::string ToCp1251(const QString& text);
// The system's own UTF-8 literals, for Qt.
inline QString Ui(const char* utf8) {
  return QString::fromUtf8(utf8);
}

}  // namespace kelvor
