#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "audio/platform/hal.h"
#include "audio/platform/platform_string.h"

// What a Linux backend's property read writes into the caller's buffer.
namespace cv::hal {

template <class T>
Status putProperty(const T& value, uint32_t& dataSize, void* data) {
    if (!data || dataSize < sizeof(T)) return kStatusBadPropertySize;
    std::memcpy(data, &value, sizeof(T));
    dataSize = sizeof(T);
    return kStatusOK;
}

// A string the caller releases; nothing is made where it does not fit.
inline Status putString(std::string text, uint32_t& dataSize, void* data) {
    if (!data || dataSize < sizeof(StringRef)) return kStatusBadPropertySize;
    const StringRef ref =
        std::make_unique<PlatformString>(PlatformString{std::move(text)}).release();
    return putProperty(ref, dataSize, data);
}

}  // namespace cv::hal
