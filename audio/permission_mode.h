#pragma once

namespace cv {

// The "--lupa" mode: asks for microphone access and prints the outcome as one word.
[[noreturn]] void runPermission();

}  // namespace cv
