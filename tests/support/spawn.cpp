/*
 * Builds a child's environment from the test's own plus overrides, and starts a program by its
 * exact path with signal handling reset, leaving the wait for it to the caller.
 */
#include "tests/support/spawn.h"

#include <signal.h>

#include <map>

extern char** environ;

namespace cv::test {

std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Overrides replace inherited values, and an empty value stays as "KEY=" instead of removing
    // the variable.
    for (const auto& [k, v] : overrides) vars[k] = v;
    std::vector<std::string> text;
    for (const auto& [k, v] : vars) text.push_back(k + "=" + v);
    return text;
}

int spawnClean(pid_t& pid, const std::string& path, const posix_spawn_file_actions_t& actions,
               std::vector<std::string> argv, std::vector<std::string> env) {
    // argv and env are taken by value, so the pointers lead into strings that live until
    // posix_spawn returns.
    std::vector<char*> args, envp;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags posix_spawn ignores the set and mask above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace cv::test
