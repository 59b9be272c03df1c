#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "calendar/store/store.h"

// One kind of calendar source (files, the desktop's calendar service, ...). The shipped
// EventStore asks every backend of backends.cpp, in that order, and merges their answers.
namespace cv::cal {

// What a backend can say about access to its sources.
enum class Access {
    none,        // no source of this kind exists
    readable,    // at least one source can be read
    unreadable,  // sources exist, none can be read
};

// Calendar files that a backend earlier in the order has already answered for, so that later
// ones leave them alone. Paths are kept in their canonical form.
class Covered {
  public:
    void add(const std::filesystem::path& file) { files.insert(key(file)); }
    bool contains(const std::filesystem::path& file) const {
        return !files.empty() && files.contains(key(file));
    }

  private:
    static std::filesystem::path key(const std::filesystem::path& file) {
        std::error_code ec;
        std::filesystem::path canonical = std::filesystem::weakly_canonical(file, ec);
        return ec ? file : canonical;
    }
    std::set<std::filesystem::path> files;
};

class Backend {
  public:
    virtual ~Backend() = default;

    // Finds this kind's sources anew. A backend may keep what it found for its next events(),
    // which then reads those sources without looking for them again.
    virtual Access access() = 0;

    // Called on the first backend in order when no backend has a source: makes the place a
    // first calendar goes. Returns whether this backend makes one, and sets error on failure.
    virtual bool makeFirstCalendar(std::optional<std::string>& error) {
        (void)error;
        return false;
    }

    // The events of the window [start, end), skipping the files in covered and adding those
    // this backend answered for.
    virtual std::vector<Event> events(Instant start, Instant end, Covered& covered) = 0;
};

// Every backend of the shipped store, in the order they are asked.
std::vector<std::unique_ptr<Backend>> makeBackends();

}  // namespace cv::cal
