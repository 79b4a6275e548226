#pragma once

#include <string>

namespace kelvor {

// A path for a new temporary file in directory, ending in extension (dot
// included): the time of day in units of 0.864 s and three letters A to X.
// Creates the directory with its parents when missing; does not create the
// file, nor check whether one of that name exists.
std::string MakeTempFileName(const std::string& directory, const std::string& extension);

}  // namespace kelvor
