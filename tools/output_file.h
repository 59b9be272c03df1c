#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cv::frames {

// A file that cvframes writes, opened before the input is read, so that a target it cannot
// write fails at once with its reason instead of after an hour of capture. Until begin() an
// existing file is left as it was; discard() removes the file again if this run created it.
class OutputFile {
  public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    bool ok() const { return error_.empty(); }
    // Why the last operation failed (strerror), empty while none did.
    const std::string& error() const { return error_; }

    // Empties the file, for the output to start.
    bool begin();
    bool write(const void* data, std::size_t size);
    bool writeAt(uint64_t offset, const void* data, std::size_t size);
    // Closes the file, reporting a late write error (a full disk on NFS, say).
    bool close();
    void discard();

  private:
    bool fail();

    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    std::string error_;
};

}  // namespace cv::frames
