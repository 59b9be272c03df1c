#include "audio/capture_run.h"

#include <unistd.h>

#include "audio/frame_stream.h"

namespace cv {

// Capture is not built yet: say so instead of pretending to run.
void runCapture() {
    log("koneen ääni: prosessitappi ei käynnisty (capture not built)");
    _exit(1);
}

}  // namespace cv
