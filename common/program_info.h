#pragma once

#include <string>
#include <vector>

// What every program answers before it looks at its modes: --help and --version.
namespace cv {

enum class InfoRequest { none, help, version };

// The first of "--help", "-h" and "--version" among the arguments after the program's path;
// none when there is none of them. No other argument changes meaning: hosts never pass these.
InfoRequest infoRequest(const std::vector<std::string>& args);

// The package's version, the newest entry of its changelog.
const char* packageVersion();

// "<program> <version>" and a line feed, as --version prints it.
std::string versionLine(const std::string& program);

}  // namespace cv
