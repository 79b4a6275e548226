#include "QtText.h"

#include "Cp1251.h"

namespace kelvor {

QString FromCp1251(std::string_view text) {
  // Byte by byte into UTF-16: every Windows-1251 character lies in the BMP,
  // and this runs for every grid cell painted.
  QString out(static_cast<qsizetype>(text.size()), Qt::Uninitialized);
  QChar* p = out.data();
  for (unsigned char c : text) {
    *p++ = c < 0x80 ? QChar(c) : QChar(static_cast<char16_t>(Cp1251ToUnicode(c)));
  }
  return out;
}

std::string ToCp1251(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  return Utf8ToCp1251(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

}  // namespace kelvor
