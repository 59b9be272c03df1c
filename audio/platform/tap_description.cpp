/*
 * Builds the description of a tap that leaves out the given processes, with a new UUID each time.
 */
#include "audio/platform/hal.h"
#include "audio/platform/uuid.h"

namespace cv::hal {

TapDescription TapDescription::stereoGlobalTapButExcludeProcesses(std::vector<ObjectID> processes) {
    TapDescription d;
    d.excludedProcesses = std::move(processes);
    d.uuid = newUUID();
    return d;
}

}  // namespace cv::hal
