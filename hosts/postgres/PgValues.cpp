/*
 * Turns the cells of a result, read in PostgreSQL's text format, into dataset values, and prepares
 * texts and names for the way to the server. AddColumns must run before AddRow on a result: it
 * fills the type list by which AddRow picks each cell's conversion. The working buffers belong to
 * the caller, so their memory serves one cell after another.
 */
#include "PgValues.h"

#include <cerrno>
#include <cstdlib>

#include "Ascii.h"

namespace kelvor::pghost {

namespace {

// PostgreSQL text cannot hold NUL, and text goes to libpq as a C string, so
// a NUL travels as U+0080: the converter never makes that character of a
// Windows-1251 byte, so every byte still comes back as it went in.
const std::string_view kUtf8Of80 = "\xC2\x80";

constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701;

}  // namespace

bool ParseInteger(const char* text, int64_t& value) {
  // strtoll sets errno on overflow but does not reset it on success, so an older error would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// "\x4a4B" has 6 characters and gives (6 - 2) / 2 = 2 bytes, "JK"; a bare "\x" gives an empty
// value. After false, bytes may be partly overwritten.
bool DecodeHex(std::string_view text, std::string& bytes) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
  bytes.resize((text.size() - 2) / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigitValue(text[2 + 2 * i]), low = HexDigitValue(text[3 + 2 * i]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return true;
}

std::string NulsToU0080(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size() + 8);
  for (char c : utf8) {
    if (c == '\0')
      out += kUtf8Of80;
    else
      out += c;
  }
  return out;
}

void AddDbText(hostdb::TResult& data, std::string_view utf8, std::string& scratch) {
  size_t hit = utf8.find(kUtf8Of80);
  if (hit == std::string_view::npos) {
    data.AddText(utf8);
    return;
  }
  scratch.clear();
  size_t pos = 0;
  for (; hit != std::string_view::npos; hit = utf8.find(kUtf8Of80, pos)) {
    scratch.append(utf8.substr(pos, hit - pos));
    scratch += '\0';
    pos = hit + kUtf8Of80.size();
  }
  scratch.append(utf8.substr(pos));
  data.AddText(scratch);
}

void AddColumns(hostdb::TResult& data, const PGresult* result, std::vector<Oid>& types) {
  const int columns = PQnfields(result);
  types.resize(columns);
  for (int c = 0; c < columns; ++c) {
    data.AddColumn(hostdb::FromDbText(PQfname(result, c)));
    types[c] = PQftype(result, c);
  }
}

// On false the row has already begun and holds the cells before the unreadable one.
bool AddRow(hostdb::TResult& data, const PGresult* result, int row, const std::vector<Oid>& types,
            std::string& bytes, std::string& scratch) {
  data.BeginRow();
  for (int c = 0; c < static_cast<int>(types.size()); ++c) {
    // Tested first, since PQgetvalue returns an empty string for a null too.
    if (PQgetisnull(result, row, c)) {
      data.AddNull();
      continue;
    }
    const char* value = PQgetvalue(result, row, c);
    const std::string_view text(value, PQgetlength(result, row, c));
    int64_t integer = 0;
    switch (types[c]) {
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid:
        if (ParseInteger(value, integer))
          data.AddInteger(integer);
        else
          AddDbText(data, text, scratch);
        break;
      case kBoolOid:
        data.AddInteger(text == "t" ? 1 : 0);
        break;
      case kFloat4Oid:
      case kFloat8Oid:
        data.AddFloat(std::strtod(value, nullptr));
        break;
      case kByteaOid:
        if (!DecodeHex(text, bytes)) return false;
        data.AddBlob(bytes);
        break;
      default:
        // Other types, numeric and timestamp among them, keep the server's text.
        AddDbText(data, text, scratch);
    }
  }
  return true;
}

// The name a"b becomes "a""b".
std::string QuoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace kelvor::pghost
