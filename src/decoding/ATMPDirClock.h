#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelvor::detail {

// MakeTempFileName with its clock, its random letters and its pause given
// from outside, so that the name can be checked for a known time of day.
// drawLetter returns 0 to 23; pause runs before each of the three letters.
std::string MakeTempFileName(const std::string& directory, const std::string& extension,
                             std::chrono::milliseconds timeOfDay,
                             const std::function<int()>& drawLetter,
                             const std::function<void()>& pause);

}  // namespace kelvor::detail
