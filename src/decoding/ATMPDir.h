// ATMPDir: the names of temporary files (MakeTempFileName) and their folder.
#pragma once

#include <string>

namespace kelvor {

// A path for a new temporary file in directory, ending in extension (dot
// included): the time of day in units of 0.864 s and three letters A to X.
// Creates the directory with its parents when missing; does not create the
// file, nor check whether one of that name exists.
std::string MakeTempFileName(const std::string& directory, const std::string& extension);

// The folder the paths of MakeTempFileName(directory, ...) lie in ("." for an
// empty directory), made as MakeTempFileName makes it, but at once: the
// pause of a name is not needed to learn where its file will be.
std::string TempFileFolder(const std::string& directory);

}  // namespace kelvor
