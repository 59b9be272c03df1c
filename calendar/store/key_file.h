#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Key files of the INI kind that desktop programs keep their settings in (Mozilla's
// profiles.ini, Evolution's .source files): groups in brackets, key=value lines, comments
// after ';' or '#'.
namespace cv::cal {

using KeyGroup = std::map<std::string, std::string>;

// The groups of a key file in file order, each with its keys (the last of a repeated key
// wins; keys before the first group are left out). A byte order mark at the start is skipped.
// A missing or unreadable file has no groups, and a file that is not a regular one (a FIFO, a
// device) none either; only its first maxSettingsFileBytes are read.
std::vector<std::pair<std::string, KeyGroup>> readKeyFile(const std::filesystem::path& path);

// The same from the text of a key file.
std::vector<std::pair<std::string, KeyGroup>> keyFileOf(const std::string& text);

// A key's value, empty when the group has no such key.
std::string valueOf(const KeyGroup& group, const std::string& key);

}  // namespace cv::cal
