/*
 * Decides whether a node's sound is left out of a tap: the node leads to its client, attributedPid
 * turns the client into a pid, and that pid is looked up in the excluded family.
 */
#include "audio/platform/pipewire/exclusion.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace cv::pipewire {

bool runsServer(pid_t pid, const std::string& procRoot) {
    std::error_code ec;
    // With the error code, a process that has ended or whose link cannot be read counts as no
    // server instead of throwing.
    const auto exe = std::filesystem::read_symlink(
        std::filesystem::path(procRoot) / std::to_string(pid) / "exe", ec);
    return !ec && isServerExecutable(exe.filename().string());
}

std::optional<pid_t> Exclusion::pidOf(const Graph& graph, const Node& node) const {
    const Client* client = node.client ? graph.client(*node.client) : nullptr;
    if (!client) return std::nullopt;
    return attributedPid(
        *client, [this](pid_t pid) { return runsServer(pid, procRoot_); },
        graph.credentialsOurs(getpid()));
}

bool Exclusion::excludes(const Graph& graph, const Node& node) const {
    if (!family_ || family_->empty()) return false;
    const auto pid = pidOf(graph, node);
    return pid && family_->contains(*pid);
}

}  // namespace cv::pipewire
