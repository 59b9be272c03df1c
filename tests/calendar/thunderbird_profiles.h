// The Thunderbird profiles that the CTest fixture made with the real Thunderbird
// (thunderbird/make_profiles.py), in CV_TB_PROFILES.

#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace cv::cal::test {

// The fixture sets that the CTest fixture made: Thunderbird quit cleanly, or killed so that
// the data is only in the -wal files.
struct Made {
    const char* name;
    std::filesystem::path out;
};

inline std::vector<Made> madeProfiles() {
    return {{"quit", std::filesystem::path(CV_TB_PROFILES) / "quit"},
            {"killed", std::filesystem::path(CV_TB_PROFILES) / "killed"}};
}

inline bool made(const Made& m) {
    return std::filesystem::exists(m.out / "calendars.json");
}

#define SKIP_WITHOUT_THUNDERBIRD(m)                                                           \
    if (!made(m)) {                                                                           \
        GTEST_SKIP() << "no profile made by Thunderbird in " << (m).out                       \
                     << " (Thunderbird not installed, or no network namespace to run it in)"; \
    }

}  // namespace cv::cal::test
