#pragma once

#include <filesystem>
#include <optional>

namespace cv::cal::thunderbird {

// A copy of an SQLite database with its -wal (and -journal, if any) in a fresh folder that
// only we can enter. Thunderbird keeps its stores locked while it runs and may hold recent
// changes only in the -wal file, so its own files are only ever read, never opened with SQLite.
// The folder and everything in it go when the copy does, and when SIGTERM, SIGINT or SIGHUP
// ends the process while the copy exists (a copy of the user's calendar must not stay behind);
// a signal the parent set to be ignored, or that has a handler already, is left alone.
class PrivateCopy {
  public:
    // Nothing when the database cannot be read, or when it or its log changed while being
    // copied (the copy would be torn). The folder is made under TMPDIR, or under /tmp when
    // TMPDIR cannot take it (missing, not writable, full).
    static std::optional<PrivateCopy> of(const std::filesystem::path& database);

    PrivateCopy(PrivateCopy&& other) noexcept;
    PrivateCopy& operator=(PrivateCopy&&) = delete;
    PrivateCopy(const PrivateCopy&) = delete;
    ~PrivateCopy();

    // The copied database.
    const std::filesystem::path& database() const { return copied; }

  private:
    explicit PrivateCopy(std::filesystem::path folder);
    // The copy in a new folder under root; unwritten tells a root that had no room for it.
    static std::optional<PrivateCopy> under(const std::filesystem::path& root,
                                            const std::filesystem::path& database, bool& unwritten);
    std::filesystem::path folder;
    std::filesystem::path copied;
    int slot = -1;  // where the signal handler finds the folder, if it could be told
};

}  // namespace cv::cal::thunderbird
