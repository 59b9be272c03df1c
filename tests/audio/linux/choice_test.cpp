// Which backend serves the boundary: the override decides alone; otherwise the native path only
// when it is the default and the server answers, and the server is asked only then.
#include "audio/platform/linux/choice.h"

#include <gtest/gtest.h>

namespace cv::platform {
namespace {

TEST(BackendChoice, OverrideDefaultAndAnswer) {
    struct Case {
        const char* override;
        bool nativeByDefault;
        bool answers;
        ServerPath path;
        bool asked;
    } cases[] = {
        {"pipewire", false, false, ServerPath::Native, false},
        {"pulse", true, true, ServerPath::Pulse, false},
        {nullptr, true, true, ServerPath::Native, true},
        {nullptr, true, false, ServerPath::Pulse, true},
        {nullptr, false, true, ServerPath::Pulse, false},
        // An override we do not know is no override.
        {"PipeWire", true, true, ServerPath::Native, true},
        {"", true, false, ServerPath::Pulse, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.override ? c.override : "(unset)") + " default " +
                     (c.nativeByDefault ? "native" : "pulse") + " answers " +
                     (c.answers ? "yes" : "no"));
        bool asked = false;
        EXPECT_EQ(choosePath(c.override, c.nativeByDefault,
                             [&] {
                                 asked = true;
                                 return c.answers;
                             }),
                  c.path);
        EXPECT_EQ(asked, c.asked);
    }
}

}  // namespace
}  // namespace cv::platform
