/*
 * Turns the platform's capture authorization status, read afresh at each call, into the word the
 * microphone logs at its start.
 */
#include "audio/mic_status.h"

#include "audio/platform/av.h"

namespace cv {

namespace {

std::string micStatusWord(int status) {
    switch (status) {
        case av::kNotDetermined:
            return "kysymättä";
        case av::kRestricted:
            return "rajoitettu";
        case av::kDenied:
            return "evätty";
        case av::kAuthorized:
            return "annettu";
        // A status outside the four above still yields a word.
        default:
            return "tuntematon";
    }
}

}  // namespace

std::string micStatus() {
    return micStatusWord(av::captureAuthorizationStatus());
}

}  // namespace cv
