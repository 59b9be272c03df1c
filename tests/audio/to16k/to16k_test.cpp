// To16k's own rules, through a converter the test controls: when a converter is built, what the
// converter is offered, how large the output may be, and what reaches the frame stream.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/frame_stream.h"
#include "audio/to16k.h"
#include "tests/audio/converter/pcm_fixtures.h"

namespace cv::test {
namespace {

using av::CommonFormat;

// What the scripted converter does in each convert(), and what it saw.
struct Script {
    // Per call: frames to produce (each sample is the call's number), or an error.
    int64_t produce = 10;
    std::optional<Error> failWith;

    int builds = 0;
    std::vector<av::AudioFormat> builtFor;
    std::vector<bool> downmix;  // per build, as last set
    std::vector<uint32_t> capacities;
    std::vector<uint32_t> pulledFrames;           // frames of each buffer handed over
    std::vector<av::ConverterInputStatus> pulls;  // every status the block gave
    int converts = 0;
};

class ScriptedConverter : public av::Converter {
  public:
    ScriptedConverter(Script& s, size_t index) : s_(s), index_(index) {}
    void setDownmix(bool on) override { s_.downmix[index_] = on; }
    av::ConverterOutputStatus convert(av::PCMBuffer& output, std::optional<Error>& error,
                                      const av::ConverterInputBlock& input) override {
        ++s_.converts;
        s_.capacities.push_back(output.frameCapacity());
        // Pull like a converter that wants more until told there is none.
        for (int i = 0; i < 4; ++i) {
            av::ConverterInputStatus status = av::ConverterInputStatus::EndOfStream;
            const av::PCMBuffer* b = input(1024, status);
            s_.pulls.push_back(status);
            if (status != av::ConverterInputStatus::HaveData) break;
            s_.pulledFrames.push_back(b ? b->frameLength() : 0);
        }
        if (s_.failWith) {
            error = s_.failWith;
            // Whatever it wrote must not reach the stream.
            output.setFrameLength(output.frameCapacity());
            return av::ConverterOutputStatus::Error;
        }
        const int64_t n = std::min<int64_t>(s_.produce, std::numeric_limits<uint32_t>::max());
        float* samples = output.floatChannelData()[0];
        for (uint32_t i = 0; i < std::min<uint64_t>(n, output.frameCapacity()); ++i)
            samples[i] = static_cast<float>(s_.converts);
        output.setFrameLength(static_cast<uint32_t>(n));
        return av::ConverterOutputStatus::InputRanDry;
    }

  private:
    Script& s_;
    size_t index_;
};

ConverterFactory scripted(Script& s) {
    return [&s](const av::AudioFormat& from,
                const av::AudioFormat& to) -> std::unique_ptr<av::Converter> {
        EXPECT_EQ(to, monoOut);
        ++s.builds;
        s.builtFor.push_back(from);
        s.downmix.push_back(false);
        return std::make_unique<ScriptedConverter>(s, s.downmix.size() - 1);
    };
}

const av::AudioFormat kStereo48 = format(CommonFormat::Float32, 48000, 2, false);
const av::AudioFormat kStereo44 = format(CommonFormat::Float32, 44100, 2, false);

av::PCMBuffer silence(const av::AudioFormat& f, uint32_t frames) {
    return makeBuffer(f, frames, [](uint32_t, uint64_t) { return 0.0; });
}

// The frames' kind is checked where they are emitted (EmitsWhatTheConverterProduced).
TEST(To16kTest, BuildsNoConverterBeforeItsFirstBuffer) {
    Script s;
    To16k t('M', scripted(s));
    EXPECT_EQ(s.builds, 0);
}

// Which buffers build a converter: a new format, including in a 0-frame buffer; never a format
// equal by value to the recorded one.
TEST(To16kTest, BuildsOneConverterPerFormatValue) {
    struct Step {
        av::AudioFormat format;
        uint32_t frames;
        int buildsAfter;
    };
    const av::AudioFormat layoutTagged{CommonFormat::Float32, 48000, 2, false, 0x650002};
    const Step steps[] = {
        {kStereo48, 480, 1},
        {format(CommonFormat::Float32, 48000, 2, false), 480, 1},  // another object, same value
        {kStereo48, 0, 1},
        {kStereo44, 0, 2},  // empty, but a new format
        {kStereo44, 441, 2},
        {format(CommonFormat::Float32, 44100, 1, false), 441, 3},  // channels
        {format(CommonFormat::Int16, 44100, 1, false), 441, 4},    // sample type
        {format(CommonFormat::Int16, 44100, 1, true), 441, 5},     // interleaving
        {format(CommonFormat::Float32, 48000, 2, false), 480, 6},
        {layoutTagged, 480, 7},  // channel layout
        {kStereo48, 480, 8},
    };
    Script s;
    FrameCapture capture;
    To16k t('S', scripted(s));
    for (size_t i = 0; i < std::size(steps); ++i) {
        t.push(silence(steps[i].format, steps[i].frames));
        EXPECT_EQ(s.builds, steps[i].buildsAfter) << "step " << i;
        EXPECT_EQ(s.builtFor.back(), steps[i].format) << "step " << i;
    }
    // Every converter had downmix switched on before its first use.
    for (bool on : s.downmix) EXPECT_TRUE(on);
    // A frame per non-empty buffer, all of this instance's kind.
    const auto frames = capture.frames();
    EXPECT_EQ(frames.size(), 9u);
    for (const auto& f : frames) EXPECT_EQ(f.kind, 'S');
}

TEST(To16kTest, OffersTheWholeBufferOnceThenNoDataNow) {
    Script s;
    FrameCapture capture;
    To16k t('M', scripted(s));
    t.push(silence(kStereo48, 4096));
    t.push(silence(kStereo48, 7));
    using St = av::ConverterInputStatus;
    EXPECT_EQ(s.pulls, (std::vector<St>{St::HaveData, St::NoDataNow, St::HaveData, St::NoDataNow}));
    EXPECT_EQ(s.pulledFrames, (std::vector<uint32_t>{4096, 7}));
}

// Capacity: (16000 * n) / rate, truncated, + 64.
TEST(To16kTest, OutputCapacityFollowsTheRate) {
    struct Case {
        uint32_t frames;
        double rate;
        uint32_t capacity;
    };
    const Case cases[] = {
        {4096, 48000, 1429}, {4096, 44100, 1550}, {512, 48000, 234},  {4096, 16000, 4160},
        {1, 48000, 64},      {1, 96000, 64},      {4096, 8000, 8256}, {480, 48000, 224},
    };
    for (const Case& c : cases) {
        Script s;
        FrameCapture capture;
        To16k t('S', scripted(s));
        t.push(silence(format(CommonFormat::Float32, c.rate, 1, false), c.frames));
        ASSERT_EQ(s.capacities.size(), 1u);
        EXPECT_EQ(s.capacities[0], c.capacity) << c.frames << " frames at " << c.rate;
    }
}

// The frame carries exactly what the converter produced, never beyond the capacity, and there is
// no frame when it produced nothing.
TEST(To16kTest, EmitsWhatTheConverterProduced) {
    struct Case {
        int64_t produce;
        size_t frames;     // expected frames in the stream
        uint32_t samples;  // and the length of the one frame
    };
    const Case cases[] = {
        {0, 0, 0},        {1, 1, 1},
        {160, 1, 160},    {224, 1, 224},  // exactly the capacity of 480 frames at 48 kHz
        {100000, 1, 224},                 // a converter that claims more than there is room for
    };
    for (const Case& c : cases) {
        Script s;
        s.produce = c.produce;
        FrameCapture capture;
        To16k t('M', scripted(s));
        t.push(silence(format(CommonFormat::Float32, 48000, 1, false), 480));
        const auto frames = capture.frames();
        ASSERT_EQ(frames.size(), c.frames) << "produce " << c.produce;
        if (c.frames == 1) {
            EXPECT_EQ(frames[0].kind, 'M');
            EXPECT_EQ(frames[0].samples.size(), c.samples) << "produce " << c.produce;
            EXPECT_EQ(frames[0].samples.front(), 1.0f);
        }
    }
}

TEST(To16kTest, ConversionErrorLogsOnceAndKeepsTheConverter) {
    Script s;
    s.failWith = Error{"soxr", -1, "input rate too high"};
    FrameCapture capture;
    To16k t('S', scripted(s));
    testing::internal::CaptureStderr();
    t.push(silence(kStereo48, 480));
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, "cvaudio: muunnos: input rate too high\n");
    EXPECT_TRUE(capture.frames().empty());

    // A message-less error is described by its domain and code.
    s.failWith = Error{"soxr", 7, ""};
    testing::internal::CaptureStderr();
    t.push(silence(kStereo48, 480));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cvaudio: muunnos: soxr error 7\n");

    s.failWith.reset();
    t.push(silence(kStereo48, 480));
    EXPECT_EQ(s.builds, 1);
    EXPECT_EQ(s.converts, 3);
    const auto frames = capture.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].samples.front(), 3.0f);  // the third convert of the same converter
}

// No converter for a format: that source is silent, without a message, until its format changes;
// the format is recorded, so it is not retried for each buffer.
TEST(To16kTest, NoConverterMeansSilenceUntilTheFormatChanges) {
    Script s;
    int attempts = 0;
    const av::AudioFormat refused = format(CommonFormat::Float32, 22050, 2, true);
    ConverterFactory factory = [&](const av::AudioFormat& from,
                                   const av::AudioFormat& to) -> std::unique_ptr<av::Converter> {
        ++attempts;
        if (from == refused) return nullptr;
        return scripted(s)(from, to);
    };
    FrameCapture capture;
    To16k t('M', factory);
    testing::internal::CaptureStderr();
    t.push(silence(kStereo48, 480));
    t.push(silence(refused, 441));
    t.push(silence(refused, 441));
    t.push(silence(refused, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(capture.frames().size(), 1u);
    t.push(silence(kStereo48, 480));
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(capture.frames().size(), 2u);
}

TEST(To16kTest, AnEmptyFactoryMeansNoConverter) {
    FrameCapture capture;
    To16k t('S', ConverterFactory{});
    t.push(silence(kStereo48, 480));
    EXPECT_TRUE(capture.frames().empty());
}

// Rates that are no rates, and buffers whose output would not fit a 32-bit count, are dropped
// before the converter sees them; the next sound buffer converts as usual.
TEST(To16kTest, DropsBuffersWithoutARealRateOrA32BitCapacity) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double rate;
        uint32_t frames;
    };
    // 4000 Hz makes x = 4n: 1073741808 frames would need 4294967232 + 64 frames of room.
    const Case cases[] = {{0, 480},    {-48000, 480}, {nan, 480},      {inf, 480},
                          {-inf, 480}, {1e-300, 480}, {1, 2000000000}, {4000, 1073741808}};
    std::vector<int16_t> memory(16);
    for (const Case& c : cases) {
        Script s;
        FrameCapture capture;
        To16k t('S', scripted(s));
        // A view whose stated size is the frame count; the memory is never read.
        const av::AudioFormat f = format(CommonFormat::Int16, c.rate, 1, true);
        const av::AudioBuffer block{1, c.frames * 2, memory.data()};
        const auto buffer = av::PCMBuffer::wrap(f, std::span(&block, 1));
        ASSERT_TRUE(buffer.has_value());
        ASSERT_EQ(buffer->frameLength(), c.frames);
        t.push(*buffer);
        EXPECT_EQ(s.converts, 0) << "rate " << c.rate << ", " << c.frames << " frames";
        t.push(silence(kStereo48, 480));
        EXPECT_EQ(s.converts, 1);
        EXPECT_EQ(capture.frames().size(), 1u);
    }
}

}  // namespace
}  // namespace cv::test
