#include "audio/platform/sim/script.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cv::sim {

const std::vector<ScriptLine>& scriptLines() {
    static const std::vector<ScriptLine> lines = [] {
        std::vector<ScriptLine> result;
        const char* path = std::getenv("CVAUDIO_SIM_SCRIPT");
        if (path == nullptr) return result;
        std::ifstream in(path);
        std::string text;
        while (std::getline(in, text)) {
            if (const auto hash = text.find('#'); hash != std::string::npos) text.erase(hash);
            std::istringstream words(text);
            ScriptLine line;
            if (!(words >> line.key)) continue;
            for (std::string w; words >> w;) line.words.push_back(w);
            result.push_back(std::move(line));
        }
        return result;
    }();
    return lines;
}

}  // namespace cv::sim
