#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/platform/error.h"

// Formats, PCM buffers, the converter, the engine with its input node, and capture
// authorization: what the program needs of an audio framework, and nothing more.
namespace cv::av {

enum class CommonFormat : uint32_t { Float32 = 1, Float64 = 2, Int16 = 3, Int32 = 4 };

// An audio format, compared by value.
struct AudioFormat {
    CommonFormat commonFormat = CommonFormat::Float32;
    double sampleRate = 0;
    uint32_t channelCount = 0;
    bool interleaved = false;
    // 0: the default layout of the channel count. No Linux backend names another, but the
    // comparison counts it: a source whose layout changes gets a converter of its own.
    uint32_t channelLayoutTag = 0;

    bool operator==(const AudioFormat&) const = default;

    // Bytes of one sample of one channel; 0 for a sample type we do not know.
    uint32_t bytesPerSample() const;
    // Separate memory blocks a buffer of this format has: one per channel, or one if interleaved.
    uint32_t bufferCount() const { return interleaved ? 1 : channelCount; }
    // Bytes of one frame in one of those blocks.
    uint32_t bytesPerFrame() const { return bytesPerSample() * (interleaved ? channelCount : 1); }
};

// The layout of a linear PCM stream as the hardware layer describes it: 40 bytes.
struct StreamDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;
};
static_assert(sizeof(StreamDescription) == 40);

constexpr uint32_t kFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kFormatFlagIsBigEndian = 1u << 1;
constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// Float32, interleaved and packed: how a process tap describes its stream on every backend.
StreamDescription floatStreamDescription(double sampleRate, uint32_t channels);

// The format of a stream description, or none when it describes no PCM we can hold (not linear
// PCM, big-endian, a sample size other than the four common types, no channels, a bad rate).
std::optional<AudioFormat> formatFromStreamDescription(const StreamDescription& description);

// One block of sample memory as a device hands it over.
struct AudioBuffer {
    uint32_t numberChannels = 0;
    uint32_t dataByteSize = 0;
    void* data = nullptr;
};
using AudioBufferList = std::span<const AudioBuffer>;

// A PCM buffer: owned, zero-filled memory of a given capacity, or a view of memory someone else
// owns (valid only as long as that memory is).
class PCMBuffer {
  public:
    // An empty buffer of the format with room for frameCapacity frames; none when the format has
    // no channels or an unknown sample type, or the size does not fit memory.
    static std::optional<PCMBuffer> make(const AudioFormat& format, uint32_t frameCapacity);
    // A view of a device's buffer list without a copy; the frame length is the smallest block's
    // byte size divided by the bytes per frame. None when the list does not match the format.
    static std::optional<PCMBuffer> wrap(const AudioFormat& format, AudioBufferList buffers);

    // Move-only: the block pointers refer to this buffer's own storage.
    PCMBuffer(PCMBuffer&&) = default;
    PCMBuffer& operator=(PCMBuffer&&) = default;
    PCMBuffer(const PCMBuffer&) = delete;
    PCMBuffer& operator=(const PCMBuffer&) = delete;

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return capacity_; }
    uint32_t frameLength() const { return length_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }

    // The memory of block i (a channel, or all of them when interleaved).
    void* data(uint32_t block) { return blocks_[block]; }
    const void* data(uint32_t block) const { return blocks_[block]; }
    uint32_t blockCount() const { return static_cast<uint32_t>(blocks_.size()); }
    // Per-channel float pointers for a float32 buffer (one pointer, interleaved, for an
    // interleaved one); null for other sample types.
    float* const* floatChannelData() const { return floats_.empty() ? nullptr : floats_.data(); }

  private:
    PCMBuffer(const AudioFormat& format, uint32_t capacity);
    void setBlocks(std::vector<void*> blocks);

    AudioFormat format_;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    std::vector<std::byte> storage_;
    std::vector<void*> blocks_;
    std::vector<float*> floats_;
};

enum class ConverterInputStatus { HaveData = 0, NoDataNow = 1, EndOfStream = 2 };
enum class ConverterOutputStatus { HaveData = 0, InputRanDry = 1, EndOfStream = 2, Error = 3 };

// Asked by the converter for input: sets the status and returns a buffer (with HaveData) or null.
using ConverterInputBlock =
    std::function<const PCMBuffer*(uint32_t packetCount, ConverterInputStatus& status)>;

// The block for a buffer handed over whole: the buffer once, then "no data now", so that the
// converter keeps what it did not use for the next call. `buffer` must outlive the block.
inline ConverterInputBlock handOverOnce(const PCMBuffer& buffer) {
    return [&buffer, handedOver = false](uint32_t,
                                         ConverterInputStatus& status) mutable -> const PCMBuffer* {
        if (handedOver) {
            status = ConverterInputStatus::NoDataNow;
            return nullptr;
        }
        handedOver = true;
        status = ConverterInputStatus::HaveData;
        return &buffer;
    };
}

// A stateful sample-rate and channel converter. Input that it has not yet turned into output,
// and its filter history, are kept from one convert() to the next.
class Converter {
  public:
    virtual ~Converter() = default;
    // When on, all input channels are mixed into the output; otherwise surplus channels drop.
    virtual void setDownmix(bool on) = 0;
    // Pulls input through the block until it reports no data, fills output and sets its frame
    // length to what was produced. On failure sets error and returns Error.
    virtual ConverterOutputStatus convert(PCMBuffer& output, std::optional<Error>& error,
                                          const ConverterInputBlock& input) = 0;
};

// A converter between two formats, or none when either cannot be served.
std::unique_ptr<Converter> makeConverter(const AudioFormat& from, const AudioFormat& to);

// ---- The engine: the default input device, tapped in buffers ----

using TapBlock = std::function<void(const PCMBuffer& buffer)>;

class AudioEngine;

// The engine's input node: the current default input device. Bus 0 is its only bus: on another
// one removeTap() and installTap() do nothing and outputFormat() reports no device.
class InputNode {
  public:
    // Removes the tap, if there is one.
    void removeTap(uint32_t bus);
    // The format the device delivers; a sample rate of 0 (or 0 channels) when there is none.
    AudioFormat outputFormat(uint32_t bus);
    // The block is called on one audio thread, which it must not hold up, with each captured
    // buffer, of about bufferSize frames, as float32 non-interleaved at the format's rate and
    // channel count. A tap already on the bus is replaced. A format without a rate or without
    // channels installs nothing.
    void installTap(uint32_t bus, uint32_t bufferSize, const AudioFormat& format, TapBlock block);

  private:
    friend class AudioEngine;
    explicit InputNode(AudioEngine& engine) : engine_(engine) {}
    AudioEngine& engine_;
};

class AudioEngine {
  public:
    AudioEngine();
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    InputNode& inputNode() { return node_; }
    // Starts pulling from the input; none on success.
    std::optional<Error> start();
    void stop();

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
    InputNode node_;
};

// Registration of a configuration-change observer. Letting go of the token does not unregister.
using ObserverToken = std::shared_ptr<void>;
// The block runs on the main queue each time the engine's configuration changes (the input
// device switched, went away or changed its format).
ObserverToken observeConfigurationChange(AudioEngine& engine, std::function<void()> block);

// ---- Capture authorization for audio ----

enum AuthorizationStatus : int {
    kNotDetermined = 0,
    kRestricted = 1,
    kDenied = 2,
    kAuthorized = 3,
};
// The current status; other values than the four above may come and mean "unrecognised".
int captureAuthorizationStatus();
// Asks for access. The completion runs once, on a thread of the platform's, also when access was
// decided earlier.
void requestCaptureAccess(std::function<void(bool granted)> completion);

}  // namespace cv::av
