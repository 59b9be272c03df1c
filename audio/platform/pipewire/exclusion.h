#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "audio/platform/pipewire/graph.h"
#include "audio/platform/process_family.h"

// Which played streams a tap leaves out: those whose client's sound counts (attributedPid) to a
// process of the excluded family, with the same family rule as the pulse path.
namespace cv::pipewire {

// Whether the process of a pid runs one of PipeWire's servers, by its executable's name under
// `procRoot`; false when that cannot be read.
bool runsServer(pid_t pid, const std::string& procRoot = "/proc");

class Exclusion {
  public:
    explicit Exclusion(std::shared_ptr<platform::ProcessFamily> family,
                       std::string procRoot = "/proc")
        : family_(std::move(family)), procRoot_(std::move(procRoot)) {}

    // The pid a node's sound counts to; none for a node of no client (the server's own).
    std::optional<pid_t> pidOf(const Graph& graph, const Node& node) const;
    bool excludes(const Graph& graph, const Node& node) const;

  private:
    std::shared_ptr<platform::ProcessFamily> family_;
    std::string procRoot_;
};

}  // namespace cv::pipewire
