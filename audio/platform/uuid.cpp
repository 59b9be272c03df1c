/*
 * Draws a random UUID with libuuid; 37 bytes hold its 36 characters and terminator.
 */
#include "audio/platform/uuid.h"

#include <uuid/uuid.h>

namespace cv {

std::string newUUID() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

}  // namespace cv
