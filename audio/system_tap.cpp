#include "audio/system_tap.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "audio/audio_props.h"
#include "audio/frame_stream.h"
#include "audio/platform/plist.h"
#include "audio/platform/uuid.h"
#include "common/number_text.h"

namespace cv {

namespace {

constexpr const char* kObjectName = "Corvelle";

Error failure(const char* domain, int64_t code) {
    return Error{domain, code, {}};
}

}  // namespace

SystemTap::SystemTap(ConverterFactory factory, std::shared_ptr<FrameSink> frames)
    : queue(std::make_shared<dispatch::Queue>("cvaudio.system")),
      conv(kSystemKind, std::move(factory), std::move(frames)) {}

std::optional<Error> SystemTap::start() {
    // The parent first, then ourselves; a process the audio layer does not know is left out.
    std::vector<hal::ObjectID> excluded;
    for (const pid_t pid : {getppid(), getpid()}) {
        if (const auto object = processObject(pid)) excluded.push_back(*object);
    }
    hal::TapDescription description =
        hal::TapDescription::stereoGlobalTapButExcludeProcesses(std::move(excluded));
    description.name = kObjectName;
    description.isPrivate = true;
    description.muteBehavior = hal::MuteBehavior::Unmuted;

    {
        const std::lock_guard lock(objectsLock);
        if (const hal::Status status = hal::createProcessTap(description, tapID); status != 0)
            return failure("cvaudio.tap", status);

        av::StreamDescription stream{};
        if (const hal::Status status = getProp(tapID, hal::kPropertyTapFormat, stream); status != 0)
            return failure("cvaudio.tapformat", status);
        const std::optional<av::AudioFormat> tapFormat = av::formatFromStreamDescription(stream);
        if (!tapFormat) return failure("cvaudio.tapformat", 0);
        format = tapFormat;

        if (std::optional<Error> error = buildAggregate(description.uuid)) return error;
    }

    log("koneen ääni: prosessitappi " + integerText(format->sampleRate) + " Hz, " +
        std::to_string(format->channelCount) + " kanavaa");
    // A parent outside our PID namespace (cvaudio started alone in one) has no pid here, and
    // the pids its helpers state are of another namespace: nothing of it can be left out.
    if (getppid() == 0)
        log("koneen ääni: isäntä on toisessa PID-nimiavaruudessa; sen ääni tallentuu");
    watchOutputDevice(description.uuid);
    return std::nullopt;
}

// Statuses of stopping and destroying are of no use: the ids are forgotten either way.
void SystemTap::removeAggregate() {
    if (aggID != 0) {
        if (procID != 0) {
            (void)hal::deviceStop(aggID, procID);
            (void)hal::destroyIOProcID(aggID, procID);
        }
        (void)hal::destroyAggregateDevice(aggID);
    }
    aggID = 0;
    procID = 0;
}

std::optional<Error> SystemTap::buildAggregate(const std::string& tapUID) {
    removeAggregate();

    const std::string outputUID = defaultOutputUID().value_or(std::string());
    plist::Dictionary description{
        {hal::kAggregateNameKey, kObjectName},
        {hal::kAggregateUIDKey, std::string(kUIDPrefix) + ".tap." + newUUID()},
        {hal::kAggregateIsPrivateKey, true},
        {hal::kAggregateIsStackedKey, false},
        {hal::kAggregateTapAutoStartKey, true},
        {hal::kAggregateTapListKey,
         plist::Array{plist::Dictionary{{hal::kSubTapDriftCompensationKey, true},
                                        {hal::kSubTapUIDKey, tapUID}}}},
    };
    if (!outputUID.empty()) {
        description.emplace(hal::kAggregateMainSubDeviceKey, outputUID);
        description.emplace(hal::kAggregateSubDeviceListKey,
                            plist::Array{plist::Dictionary{{hal::kSubDeviceUIDKey, outputUID}}});
    }

    if (const hal::Status status = hal::createAggregateDevice(description, aggID); status != 0)
        return failure("cvaudio.aggregate", status);

    hal::IOBlock block = [weak = weak_from_this()](const av::AudioBufferList& input) {
        if (const std::shared_ptr<SystemTap> self = weak.lock()) self->ioCycle(input);
    };
    if (const hal::Status status =
            hal::createIOProcIDWithBlock(procID, aggID, queue, std::move(block));
        status != 0)
        return failure("cvaudio.ioproc", status);

    if (const hal::Status status = hal::deviceStart(aggID, procID); status != 0)
        return failure("cvaudio.start", status);
    return std::nullopt;
}

void SystemTap::ioCycle(const av::AudioBufferList& input) {
    if (!format) return;
    // A view of the device's memory, valid for this cycle; push() is done with it on return.
    const std::optional<av::PCMBuffer> buffer = av::PCMBuffer::wrap(*format, input);
    if (!buffer) return;
    conv.push(*buffer);
}

void SystemTap::watchOutputDevice(const std::string& tapUID) {
    hal::ListenerBlock block = [weak = weak_from_this(), tapUID](uint32_t,
                                                                 const hal::PropertyAddress*) {
        if (const std::shared_ptr<SystemTap> self = weak.lock()) self->outputDeviceChanged(tapUID);
    };
    // Without the listener capture goes on, only without following the output device.
    (void)hal::addPropertyListenerBlock(hal::kSystemObject,
                                        hal::PropertyAddress{hal::kPropertyDefaultOutputDevice},
                                        queue, std::move(block));
}

void SystemTap::outputDeviceChanged(const std::string& tapUID) {
    std::optional<Error> error;
    {
        const std::lock_guard lock(objectsLock);
        // After stop() the tap is gone: a device built now would hold nothing.
        if (tapID == 0) return;
        error = buildAggregate(tapUID);
    }
    // Logged outside the lock: a host that stops reading standard error must not hold stop().
    if (error) {
        log("koneen ääni: laitteen vaihto epäonnistui " + error->description());
    } else {
        log("koneen ääni: ulostulolaite vaihtui");
    }
}

void SystemTap::stop() {
    // Run the teardown on queue, between two IO blocks and never inside a rebuild. An IO block
    // can be stuck in a write to a host that stopped reading; the process ends right after
    // stop(), so after a bounded wait the teardown runs here instead.
    const std::shared_ptr<SystemTap> self = weak_from_this().lock();
    if (self != nullptr && !queue->isCurrent()) {
        auto done = std::make_shared<dispatch::Semaphore>();
        queue->async([self, done] {
            self->teardown();
            done->signal();
        });
        if (done->waitFor(kStopWait)) return;
    }
    teardown();
}

void SystemTap::teardown() {
    const std::lock_guard lock(objectsLock);
    removeAggregate();
    if (tapID != 0) (void)hal::destroyProcessTap(tapID);
    tapID = 0;
}

}  // namespace cv
