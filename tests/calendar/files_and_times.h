// Files and times for the calendar tests: files written and read back whole, and instants
// written the ways calendars and cvcal write them.

#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace cv::cal::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void spit(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every file under a folder with its bytes: what "unchanged" is compared by.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[entry.path().string()] = slurp(entry.path());
    }
    return files;
}

inline long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A date and a time of day as calendar fields, in no zone yet.
inline std::tm wallTime(int year, int month, int day, int hour, int minute = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return tm;
}

inline long long utc(int year, int month, int day, int hour, int minute = 0) {
    std::tm tm = wallTime(year, month, day, hour, minute);
    return timegm(&tm);
}

inline std::string stamp(long long t, const char* format) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[40];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

inline std::string icsTime(long long t) {
    return stamp(t, "%Y%m%dT%H%M%SZ");
}
inline std::string isoTime(long long t) {
    return stamp(t, "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace cv::cal::test
