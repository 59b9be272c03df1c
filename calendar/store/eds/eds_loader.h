#pragma once

#include <filesystem>
#include <optional>

#include "calendar/store/backend.h"
#include "calendar/store/eds/service_child.h"

namespace cv::cal {

// The desktop's calendar service as the program sees it. libecal, GLib and their libraries
// live in a module of their own, opened only when a session bus is there, and only in a child
// process (service_child.h): the program itself never loads them (their loading alone costs
// more than a status word) and nothing they do can hold or end it. A module that is missing or
// does not load means no service; the other sources answer as before.
class EdsLoader : public Backend {
  public:
    EdsLoader();
    ~EdsLoader() override;
    EdsLoader(const EdsLoader&) = delete;
    EdsLoader& operator=(const EdsLoader&) = delete;

    Access access() override;
    std::vector<Event> events(Instant start, Instant end, Covered& covered) override;

  private:
    // Where the module lies: beside the program in the build tree and in the installed
    // layout alike, at the same place relative to the program's own file, so nothing from
    // the environment or the working directory chooses the code that is run.
    static std::filesystem::path modulePath();

    eds::ServiceChild* service();

    bool looked = false;
    std::optional<eds::ServiceChild> child;  // once a session bus was found
};

}  // namespace cv::cal
