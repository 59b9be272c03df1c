#pragma once

namespace cv {

// The capture mode: system tap, then microphone, until standard input ends or SIGTERM.
[[noreturn]] void runCapture();

}  // namespace cv
