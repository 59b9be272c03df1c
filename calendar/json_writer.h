#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv::cal {

// Compact JSON text builder. Strings come out as valid UTF-8 whatever bytes go in: each
// ill-formed sequence becomes U+FFFD. Every "/" is written as "\/", control characters as
// escapes, so the text is safe to embed and matches what the host already parses.
class JsonWriter {
  public:
    void beginArray();
    void endArray();
    void beginObject();
    void endObject();
    void key(std::string_view name);
    void string(std::string_view value);
    void boolean(bool value);

    const std::string& text() const { return out; }

  private:
    void separate();

    std::string out;
    std::vector<bool> first;  // one entry per open container: no element written yet
    bool afterKey = false;
};

// Appends value as a JSON string literal (quotes included) to out.
void appendJsonString(std::string& out, std::string_view value);

}  // namespace cv::cal
