#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace cv::test {

// The test's own environment with the overrides applied, as "KEY=VALUE" texts.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& overrides);

// posix_spawn of path with argv and env, the file actions given, and default signal
// dispositions with nothing blocked, whatever the test process set for itself. Returns
// posix_spawn's result.
int spawnClean(pid_t& pid, const std::string& path, const posix_spawn_file_actions_t& actions,
               std::vector<std::string> argv, std::vector<std::string> env);

}  // namespace cv::test
