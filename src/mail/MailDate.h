#pragma once

#include <string_view>

#include "kelvor/DBBaseMan.h"

namespace kelvor {

// Reads a Date header value: RFC 5322 and its obsolete forms (two-digit
// years, zone names and military letters, comments anywhere, a missing day of
// week or seconds, leap second 60), and the asctime() order "Mon Dec 22
// 16:20:04 2026" that old gateways still write. The instant is converted to
// the local time of the process (TZ) and returned as days since 1899-12-30
// 00:00 with the time of day as fraction. 0 when the text cannot be read as a
// date between the years 1900 and 9999.
TDateTime ParseMailDate(std::string_view value);

}  // namespace kelvor
