#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "HostDataSet.h"

namespace kelvor::pghost {

// Values between the server's text forms and the manager's datasets.

// A whole number of the server's integer text; false for anything else.
bool ParseInteger(const char* text, int64_t& value);
// bytea in the hex output format the connection asks for: \x then two
// digits a byte. False for anything else.
bool DecodeHex(std::string_view text, std::string& bytes);
// PostgreSQL text cannot hold NUL, and text goes to libpq as a C string, so
// a NUL travels as U+0080; these turn it into that character and back.
std::string NulsToU0080(const std::string& utf8);
void AddDbText(hostdb::TResult& data, std::string_view utf8, std::string& scratch);
constexpr const char* kUnreadableBinary = "a binary value the manager cannot read";
// The columns of a result, and what each row's cells are read as.
void AddColumns(hostdb::TResult& data, const PGresult* result, std::vector<Oid>& types);
// One row of a result as the manager's cells, each by its column's type;
// false for a binary value the manager cannot read.
bool AddRow(hostdb::TResult& data, const PGresult* result, int row, const std::vector<Oid>& types,
            std::string& bytes, std::string& scratch);
// A name quoted for SQL, its quotes doubled.
std::string QuoteIdentifier(const std::string& name);

}  // namespace kelvor::pghost
