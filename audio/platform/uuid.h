#pragma once

#include <string>

namespace cv {

// A new random UUID in its canonical 36-character text form, upper-case hexadecimal.
std::string newUUID();

}  // namespace cv
