#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "audio/platform/hal.h"

// Reads of audio-object properties: one generic read, and the two lookups built on it.
namespace cv {

// Reads a property of global scope and main element into value, passing sizeof(T) as the data
// size. Returns the platform's status unchanged; the caller pre-sets value and judges both.
template <class T>
hal::Status getProp(hal::ObjectID object, uint32_t selector, T& value,
                    const void* qualifier = nullptr, uint32_t qualifierSize = 0) {
    static_assert(std::is_trivially_copyable_v<T>, "a property value is plain bytes");
    const hal::PropertyAddress address{selector, hal::kScopeGlobal, hal::kElementMain};
    uint32_t dataSize = sizeof(T);
    return hal::getPropertyData(object, address, qualifierSize, qualifier, dataSize, &value);
}

// The audio process object of a process id; none when the read fails or names no object.
std::optional<hal::ObjectID> processObject(int32_t pid);

// The UID of the default output device; none when there is no such device or its UID cannot be
// read. An empty UID is an empty text.
std::optional<std::string> defaultOutputUID();

// The platform's name for the way it reaches the sound server; none when it does not say.
std::optional<std::string> audioServerName();

}  // namespace cv
