#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// Reading a file that anyone may have put where a calendar or a setting is expected: opened
// without blocking (a FIFO or a device is refused, never waited on), regular files only, and
// never more of it than a bound, whatever size it claims (a sparse file, a link to /dev/zero).
namespace cv::cal {

// Reads at most limit bytes of the regular file name (relative to the open folder, or
// AT_FDCWD) into text. truncated tells whether the file went on: text then ends at its last
// whole line. False when the file cannot be read or is not a regular file.
bool readBoundedFile(int folder, const char* name, std::size_t limit, std::string& text,
                     bool& truncated);

// The same for a configuration file, within maxSettingsFileBytes; an empty text when it
// cannot be read.
std::string readSettingsFile(const std::filesystem::path& path);

}  // namespace cv::cal
