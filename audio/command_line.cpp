/*
 * Handles the runs that end before any frame is written: requests for help or the version, and
 * frame output aimed at a terminal. Each check either ends the process or returns so that main
 * goes on. main asks for the info request first, so --help still prints on a terminal that the
 * later check would refuse.
 */
#include "audio/command_line.h"

#include <unistd.h>

#include "audio/frame_stream.h"
#include "common/program_info.h"
#include "common/write_all.h"

namespace cv {

std::string helpText() {
    // The raw string is printed as it stands: text starts right after the parenthesis, so no blank
    // line leads.
    return R"(Usage: cvaudio [--koe [SECONDS] | --lupa]

Streams what this computer plays ('S', system audio) and the microphone ('M') as binary
frames of 16 kHz mono 32-bit float samples on standard output. A meeting recorder starts it
as a child process; to look at the frames, pipe them into cvframes or into a file.

Modes (a flag counts only as a whole argument, and may stand anywhere):
  (no flag)        capture until standard input ends or SIGTERM arrives (status 0);
                   status 1 when system audio cannot be captured (no sound server)
  --koe [SECONDS]  a 440 Hz test tone SECONDS long (1 when missing or not a number),
                   once as an 'S' and once as an 'M' frame; --koe wins over --lupa
  --lupa           print the microphone permission word (annettu, evätty or tuntematon)
  -h, --help       print this help and exit
  --version        print the version and exit
Any other argument is ignored. With standard output on a terminal, capture and the test
tone write no frames: one line on standard error and status 2.

Log lines go to standard error, one a line, beginning with "cvaudio: ".

Examples:
  cvaudio --koe | cvframes
  sleep 5 | cvaudio | cvframes --wav .

See cvaudio(1) for the frame format, every log line and the exit statuses.
)";
}

void answerInfoRequest(const std::vector<std::string>& args) {
    switch (infoRequest(args)) {
        case InfoRequest::help:
            // _exit never returns, so no case falls into the next; status 1 means the text could
            // not be written.
            _exit(writeAll(STDOUT_FILENO, helpText()) ? 0 : 1);
        case InfoRequest::version:
            _exit(writeAll(STDOUT_FILENO, versionLine("cvaudio")) ? 0 : 1);
        case InfoRequest::none:
            return;
    }
}

void refuseTerminalOutput() {
    // Tests the descriptor frames go to, not STDOUT_FILENO. isatty gives 0 for a pipe or file, so
    // those pass.
    if (::isatty(out.fd) != 1) return;
    log("vakiotuloste on pääte, eikä binäärikehyksiä kirjoiteta sinne: ohjaa ne putkella "
        "cvframesiin tai tiedostoon (cvaudio --koe | cvframes; sleep 5 | cvaudio > kehykset); "
        "ohje: cvaudio --help");
    _exit(2);
}

}  // namespace cv
