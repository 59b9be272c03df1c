#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/platform/hal.h"
#include "audio/platform/sim/hal.h"

// The world of the test-only program build, read once from the file that CVAUDIO_SIM_SCRIPT
// names. Unit tests script the sim through its C++ interfaces instead and never set the variable.
//
// One setting per line: words separated by white space; '#' starts a comment. Lines (all
// optional; a later line of the same setting wins, except where several make several):
//   hal fail <operation> <status> [<nth>]
//       the operation returns <status> and has no effect: on every call (no <nth>, or 0), or only
//       on its <nth> call (1 = the first). <operation> is a HalOp name (see hal.h).
//   hal output <uid>|none           the default output device has that UID, or there is none
//   hal process parent|self <id>    the audio process object of the parent, or of this process
//   hal format <rate> <channels>    the tap's format, float32 interleaved
//   hal tone <hz>                   the sine the tap carries (0 is silence)
//   hal outputchange <ms> <uid>|none    <ms> after the first device start the default output
//                                   becomes <uid> (or none) and its listeners are told
//   engine format <rate> [<channels>]   the input device's format at start (0: no device)
//   engine startfail [<count>]      the first count start() calls fail (no count: all)
//   engine tone <hz>                the sine a started engine delivers (0 delivers nothing)
//   engine change <ms> <rate> <channels>   ms after the first start() the device changes
//   auth <status>                   what captureAuthorizationStatus() says
//   answer granted|refused [<status>]   what a request answers, and the status from then on
// Defaults and effects are described with each world (hal.h, engine.h, authorization.h).
//
// Numbers: every number is read by the one rule of common/number_text (so "0x..." hex and
// exponents count; "2s", "2,5" and "" do not). Rates and tones take any such number; the others
// are whole numbers and must also be integral and fit: <status> from -2147483648 to 0xFFFFFFFF
// (taken as its 32-bit pattern, so four-character codes may be written in hex), <id> and
// <channels> from 0 to 0xFFFFFFFF, <nth>, <count> and <ms> from 0 to 2147483647, auth statuses
// any int. A script with a bad number is refused whole: the program's first touch of the sim
// writes one line to standard error,
//   cvaudio-sim: script line <n>: bad number "<word>"
// and ends the program with status 65 (EX_DATAERR), before any output. Lines with an unknown key
// or first word, and a fail line for an unknown operation, are ignored.
namespace cv::sim {

struct Script {
    struct Format {
        double rate = 0;
        uint32_t channels = 0;
    };
    struct Failure {
        HalOp op;
        hal::Status status = 0;
        int nth = 0;
    };
    struct Process {
        bool parent = false;
        hal::ObjectID object = 0;
    };
    struct OutputChange {
        std::chrono::milliseconds after{0};
        std::optional<std::string> uid;
    };
    struct EngineChange {
        std::chrono::milliseconds after{0};
        Format format;
    };

    struct Hal {
        std::vector<Failure> failures;
        std::optional<std::optional<std::string>> output;  // set: that UID, or none
        std::vector<Process> processes;
        std::optional<Format> format;
        std::optional<double> tone;
        std::vector<OutputChange> outputChanges;
    } hal;
    struct Engine {
        std::optional<Format> format;
        std::optional<int> startFailures;  // -1: every start
        std::optional<double> tone;
        std::vector<EngineChange> changes;  // in file order
    } engine;
    struct Auth {
        std::optional<int> status;
        std::optional<bool> granted;
        std::optional<int> statusAfterAnswer;
    } auth;
};

// Where a script breaks the number rule.
struct BadNumber {
    int line = 0;  // 1 = the first line of the file
    std::string word;
};

// The script of a text, or the first bad number in it.
std::variant<Script, BadNumber> parseScript(const std::string& text);

// The program's script, read at the first call; none when CVAUDIO_SIM_SCRIPT is not set. A bad
// number ends the program as described above.
const std::optional<Script>& script();

}  // namespace cv::sim
