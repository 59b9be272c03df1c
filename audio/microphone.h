#pragma once

#include <memory>

#include "audio/platform/av.h"
#include "audio/to16k.h"

namespace cv {

// The default input device, read through the audio engine's input node and streamed as 'M'
// frames. Asks for permission first, and starts afresh whenever the engine's configuration
// changes. Problems are logged; none ends the process.
//
// Always owned by a shared_ptr (std::make_shared): the blocks handed to the platform refer to it
// weakly, the one-shot permission completion strongly.
class Microphone : public std::enable_shared_from_this<Microphone> {
  public:
    // Opens no device and asks for nothing yet. Frames go to `frames` when given (the capture
    // timeline), which also hears when the microphone stays off for good (no permission); else
    // straight out.
    explicit Microphone(std::shared_ptr<FrameSink> frames = nullptr);

    // Logs the current permission and asks for access; returns at once. Capture begins later on
    // the main queue if access is granted. Call once, on the main thread.
    void start();

  private:
    // (Re)starts capture from the current input device. Main thread only.
    void run();

    // Registers the configuration-change observer, once. Main thread only.
    void observe();

    // Tells `frames` that no 'M' will ever come.
    void endStream();

    av::AudioEngine engine;
    std::shared_ptr<FrameSink> frames;
    To16k conv;
    av::ObserverToken observer;  // set by the first run
};

}  // namespace cv
