#include "audio/microphone.h"

#include <string>

#include "audio/frame_stream.h"
#include "audio/mic_status.h"
#include "audio/platform/dispatch.h"
#include "common/number_text.h"

namespace cv {

namespace {

constexpr uint32_t kBus = 0;
constexpr uint32_t kTapFrames = 4096;

}  // namespace

Microphone::Microphone(std::shared_ptr<FrameSink> frames)
    : frames(frames), conv(kMicrophoneKind, av::makeConverter, std::move(frames)) {}

void Microphone::endStream() {
    if (frames) frames->end(kMicrophoneKind);
}

void Microphone::start() {
    log("mikrofoni: lupa " + micStatus());
    // Asked whatever the status: when it was decided earlier the answer comes without a dialog.
    av::requestCaptureAccess([self = shared_from_this()](bool granted) {
        if (!granted) {
            log("mikrofoni: ei lupaa");
            self->endStream();
            return;
        }
        dispatch::mainAsync([self] { self->run(); });
    });
}

void Microphone::run() {
    av::InputNode& node = engine.inputNode();
    node.removeTap(kBus);
    const av::AudioFormat format = node.outputFormat(kBus);
    // Written so that a NaN rate counts as no device too.
    if (!(format.sampleRate > 0) || format.channelCount == 0) {
        log("mikrofoni: ei syöttölaitetta");
        // Also at the first run: a microphone that comes later (a headset plugged in, a
        // desktop whose only source was the speakers' monitor) is then followed, and 'M' is
        // silence on the clock meanwhile.
        observe();
        return;
    }

    const std::weak_ptr<Microphone> weak = weak_from_this();
    node.installTap(kBus, kTapFrames, format, [weak](const av::PCMBuffer& buffer) {
        if (const auto self = weak.lock()) self->conv.push(buffer);
    });
    if (const auto error = engine.start()) {
        // The tap stays; the next configuration change tries again.
        log("mikrofoni: ei käynnisty " + error->description());
    } else {
        log("mikrofoni: " + integerText(format.sampleRate) + " Hz");
    }
    observe();
}

void Microphone::observe() {
    if (observer) return;
    observer = av::observeConfigurationChange(engine, [weak = weak_from_this()] {
        log("mikrofoni: laite vaihtui");
        if (const auto self = weak.lock()) {
            self->engine.stop();
            self->run();
        }
    });
}

}  // namespace cv
