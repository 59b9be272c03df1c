// The backends of the shipped store, in the order they are asked. The desktop's calendar
// service comes first: it answers for Evolution's local calendar files, which the file
// backend then leaves alone. A new backend is one entry here and one link in CMake.

#include "calendar/store/backend.h"
#include "calendar/store/eds/eds_loader.h"
#include "calendar/store/ics/ics_store.h"
#include "calendar/store/thunderbird/thunderbird_backend.h"

namespace cv::cal {

std::vector<std::unique_ptr<Backend>> makeBackends() {
    std::vector<std::unique_ptr<Backend>> all;
    all.push_back(std::make_unique<EdsLoader>());
    all.push_back(std::make_unique<IcsStore>());
    all.push_back(std::make_unique<ThunderbirdStore>());
    return all;
}

}  // namespace cv::cal
