#pragma once

#include <functional>

// Which backend serves the boundary, chosen once at start.
namespace cv::platform {

enum class ServerPath { Native, Pulse };

// `override` is the text of CVAUDIO_BACKEND (null when unset): "pipewire" or "pulse" decide
// alone. Otherwise the native path when it is the default and a PipeWire server answers on the
// user's socket (asked only then), else libpulse, which also reaches PipeWire without its native
// socket.
ServerPath choosePath(const char* override, bool nativeByDefault,
                      const std::function<bool()>& nativeAnswers);

}  // namespace cv::platform
