#pragma once

#include <string>

namespace kelvor {

// A failure's message with a Bulgarian line for its common causes (no
// connection, no answer in time, login refused, TLS checks, connection lost)
// put in front of the line that holds the technical text; any other text
// unchanged. Windows-1251 in and out.
std::string WithFailureDetail(const std::string& text);

}  // namespace kelvor
