#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cv::cal::ics {

// One calendar source: an iCalendar file (Evolution's calendar.ics) or a vdir collection, a
// folder of .ics files.
struct Source {
    std::filesystem::path path;
    bool isFile = false;
};

// The user's calendar sources that exist, each once, in a fixed order: Evolution's local
// calendars, the vdir collections under the data home's calendars/, then the paths of khal's
// configuration. Either parent folder, when it is there but cannot be listed, stands as one
// source that cannot be read.
std::vector<Source> findSources();

// Whether the source can be read at all.
bool readable(const Source& source);

// The .ics files of a source, sorted by name.
std::vector<std::filesystem::path> calendarFiles(const Source& source);

// The .ics files of all sources, each source's sorted by name; a folder or file that two
// sources or two links reach is listed once.
std::vector<std::filesystem::path> calendarFiles(const std::vector<Source>& sources);

// The same as plain strings, which a vdir of thousands of files lists faster.
std::vector<std::string> calendarFilePaths(const std::vector<Source>& sources);

// The collection a request of access creates when there is no source yet.
std::filesystem::path defaultCollection();

// $HOME, else the account's home directory: never a path relative to wherever we run.
std::filesystem::path homeDirectory();

// The text without the spaces, tabs and carriage returns at its ends.
std::string trimmed(const std::string& s);

}  // namespace cv::cal::ics
