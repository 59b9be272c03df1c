#pragma once

namespace cv {

// Gives each standard stream the parent left closed a /dev/null of its own, before anything
// else opens a descriptor: otherwise the first pipe, socket or file opened later takes its
// number, and output or log lines go into it, or a read of the input reads our own pipe.
// Input reads the end at once; output is opened for reading only, so that writing to it fails
// as it does when the reader went away; error takes and drops what is written.
void openClosedStandardStreams();

}  // namespace cv
