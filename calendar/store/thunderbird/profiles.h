#pragma once

#include <filesystem>
#include <vector>

namespace cv::cal::thunderbird {

// The folders where Thunderbird keeps profiles.ini: its own under the home, and those of the
// Snap and Flatpak packages.
std::vector<std::filesystem::path> profileRoots();

// The profiles in use under one root, as profiles.ini and installs.ini name them: the Default
// of each installation, else the profile marked Default=1, else the only profile there is.
// Folders that do not exist are left out.
std::vector<std::filesystem::path> profilesInUse(const std::filesystem::path& root);

}  // namespace cv::cal::thunderbird
