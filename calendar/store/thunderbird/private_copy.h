#pragma once

#include <ctime>
#include <filesystem>
#include <optional>

namespace cv::cal::thunderbird {

// A copy of an SQLite database with its -wal (and -journal, if any) in a fresh folder that
// only we can enter. Thunderbird keeps its stores locked while it runs and may hold recent
// changes only in the -wal file, so its own files are only ever read, never opened with SQLite.
// The folder and everything in it go when the copy does, and when a signal that can be caught
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, ...) ends the process while the
// copy exists (a copy of the user's calendar must not stay behind); a signal the parent set to
// be ignored, or that has a handler already, is left alone. What a SIGKILL leaves, the next
// copy of a later run removes.
class PrivateCopy {
  public:
    // How long a leftover folder stays untouched before a later run removes it: far longer
    // than a run holds its copy.
    static constexpr time_t leftoverAge = 60;

    // Nothing when the database cannot be read, is not a regular file, or it or one of its
    // logs holds more than maxBytes, or when it or its log changed while being copied (the
    // copy would be torn). Holes are copied as holes. The folder is made under
    // $XDG_RUNTIME_DIR (when it is ours alone), else TMPDIR, else /tmp, each when the one
    // before cannot take it (missing, not writable, full).
    static std::optional<PrivateCopy> of(const std::filesystem::path& database,
                                         std::size_t maxBytes);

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
                                            const std::filesystem::path& database,
                                            std::size_t maxBytes, bool& unwritten);
    static void removeLeftoversOnce();
    std::filesystem::path folder;
    std::filesystem::path copied;
    int slot = -1;  // where the signal handler finds the folder, if it could be told
};

}  // namespace cv::cal::thunderbird
