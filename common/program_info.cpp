/*
 * Finds the first help or version request, scanning from index 1 so that an empty list gives none,
 * and builds the version text from CV_VERSION.
 */
#include "common/program_info.h"

namespace cv {

InfoRequest infoRequest(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return InfoRequest::help;
        if (args[i] == "--version") return InfoRequest::version;
    }
    return InfoRequest::none;
}

const char* packageVersion() {
    return CV_VERSION;
}

std::string versionLine(const std::string& program) {
    return program + " " + packageVersion() + "\n";
}

}  // namespace cv
