// The libsoxr converter, alone and behind To16k: streaming across buffer seams, frequency and
// level, rejection of what cannot be carried at 16 kHz, downmix, format changes, and the rules of
// the converter interface (capacity, copies of input, end of stream, refused formats).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio/frame_stream.h"
#include "audio/to16k.h"
#include "tests/audio/converter/pcm_fixtures.h"
#include "tools/signal_measure.h"

namespace cv::test {
namespace {

using av::CommonFormat;

const char* typeName(CommonFormat t) {
    switch (t) {
        case CommonFormat::Float32:
            return "float32";
        case CommonFormat::Float64:
            return "float64";
        case CommonFormat::Int16:
            return "int16";
        case CommonFormat::Int32:
            return "int32";
    }
    return "?";
}

std::string describe(const av::AudioFormat& f) {
    return std::to_string(static_cast<int>(f.sampleRate)) + " Hz " +
           std::to_string(f.channelCount) + " ch " + typeName(f.commonFormat) +
           (f.interleaved ? " interleaved" : " split");
}

// Pushes `seconds` of the signal through a fresh To16k in buffers of `block` frames and returns
// the joined 16 kHz output.
std::vector<float> convertAll(const av::AudioFormat& f, double seconds,
                              const std::function<double(uint32_t, uint64_t)>& signal,
                              uint32_t block = 4096) {
    FrameCapture capture;
    To16k t('S');
    const auto total = static_cast<uint64_t>(f.sampleRate * seconds);
    for (uint64_t at = 0; at < total; at += block) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(block, total - at));
        t.push(makeBuffer(f, n, signal, at));
    }
    return frames::joined(capture.frames(), 'S');
}

// The tone's start is a broadband edge; measures skip it.
std::span<const float> steady(const std::vector<float>& x) {
    const size_t skip = std::min<size_t>(x.size(), 2000);
    return std::span(x).subspan(skip);
}

TEST(ConverterTest, RandomBufferSeamsMatchOnePieceConversion) {
    const av::AudioFormat f = format(CommonFormat::Float32, 48000, 2, false);
    const uint32_t total = 48000 * 4;
    // Left and right differ, so the mix is not one channel's copy.
    auto signal = [](uint32_t c, uint64_t i) {
        const double t = static_cast<double>(i) / 48000;
        return 0.6 * std::sin(2 * std::numbers::pi * 440 * t + (c == 0 ? 0.0 : 1.3));
    };

    std::vector<float> whole;
    {
        FrameCapture capture;
        To16k t('M');
        t.push(makeBuffer(f, total, signal));
        whole = frames::joined(capture.frames(), 'M');
    }

    FrameCapture capture;
    To16k t('M');
    std::mt19937 random(20260101);
    std::uniform_int_distribution<uint32_t> size(1, 5000);
    size_t pushes = 0;
    size_t framesSoFar = 0;
    for (uint32_t at = 0; at < total; ++pushes) {
        const uint32_t n = std::min(size(random), total - at);
        t.push(makeBuffer(f, n, signal, at));
        at += n;
        // At most one frame per push, never beyond that push's capacity.
        const auto now = capture.frames();
        ASSERT_LE(now.size(), framesSoFar + 1);
        if (now.size() > framesSoFar) {
            EXPECT_LE(now.back().samples.size(), 16000u * n / 48000 + 64) << n << " frames in";
        }
        framesSoFar = now.size();
    }
    const auto frames = capture.frames();
    const auto pieces = frames::joined(frames, 'M');
    EXPECT_GT(frames.size(), pushes / 2);

    // All but what libsoxr still holds back (a few ms) has come out, in both runs.
    const double expected = total / 3.0;
    EXPECT_GT(whole.size(), expected - 16000 * 0.02);
    EXPECT_GT(pieces.size(), expected - 16000 * 0.02);
    const size_t common = std::min(whole.size(), pieces.size());
    double worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < common; ++i) {
        const double d = std::fabs(static_cast<double>(whole[i]) - pieces[i]);
        if (d > worst) worst = d, worstAt = i;
    }
    EXPECT_LE(worst, 1e-6) << "at output sample " << worstAt;
}

// 440 Hz in gives 440 Hz out at the input's RMS, for every rate, channel count, sample type and
// layout; 16 kHz mono float goes through the converter all the same.
TEST(ConverterTest, KeepsFrequencyAndLevel) {
    std::vector<av::AudioFormat> formats;
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (uint32_t channels : {1u, 2u})
            for (CommonFormat type : {CommonFormat::Float32, CommonFormat::Float64,
                                      CommonFormat::Int16, CommonFormat::Int32})
                for (bool interleaved : {false, true})
                    formats.push_back(format(type, rate, channels, interleaved));
    // Already the output format, and a rate below it.
    formats.push_back(format(CommonFormat::Float32, 16000, 1, false));
    formats.push_back(format(CommonFormat::Int16, 8000, 1, true));

    const double amplitude = 0.5;
    for (const av::AudioFormat& f : formats) {
        SCOPED_TRACE(describe(f));
        const auto out = convertAll(f, 1.0, sine(440, f.sampleRate, amplitude));
        ASSERT_GT(out.size(), 15000u);
        const auto x = steady(out);
        EXPECT_NEAR(signal::dominantFrequency(x, 16000), 440.0, 0.5);
        const double levelDb = signal::dbfs(signal::rms(x) / (amplitude / std::sqrt(2.0)));
        EXPECT_NEAR(levelDb, 0.0, 0.1);
    }
}

// Nothing above 8 kHz may fold back into the 16 kHz output: each tone comes out at least 100 dB
// below a 440 Hz tone of the same level.
TEST(ConverterTest, RemovesTonesAbove8kHz) {
    struct Case {
        double rate;
        std::vector<double> tones;
    };
    const Case cases[] = {
        {44100, {8050, 8500, 9000, 12000, 15000, 18000, 22000}},
        {48000, {8050, 8500, 10000, 15000, 16000, 20000, 23900}},
        {96000, {8050, 9000, 12000, 20000, 32000, 40000, 47900}},
    };
    const double amplitude = 0.5;
    for (const Case& c : cases) {
        const av::AudioFormat f = format(CommonFormat::Float32, c.rate, 1, false);
        const double reference =
            signal::rms(steady(convertAll(f, 1.0, sine(440, c.rate, amplitude))));
        for (double tone : c.tones) {
            const auto out = convertAll(f, 1.0, sine(tone, c.rate, amplitude));
            const double rejectionDb = signal::dbfs(reference / signal::rms(steady(out)));
            EXPECT_GE(rejectionDb, 100.0) << tone << " Hz at " << c.rate << " Hz";
        }
    }
}

// Every channel reaches the one output channel, at 1/channels of its level.
TEST(ConverterTest, MixesAllChannelsIntoOne) {
    struct Case {
        const char* what;
        av::AudioFormat format;
        // Channel c carries a 0.5 amplitude tone of freqs[c] (0: silent).
        std::vector<double> freqs;
    };
    const Case cases[] = {
        {"left 440, right 1000", format(CommonFormat::Float32, 48000, 2, false), {440, 1000}},
        {"left 440, right 1000, interleaved int16",
         format(CommonFormat::Int16, 44100, 2, true),
         {440, 1000}},
        {"right only", format(CommonFormat::Float32, 48000, 2, true), {0, 440}},
        {"left only", format(CommonFormat::Float64, 96000, 2, false), {440, 0}},
        {"sixth of six channels",
         format(CommonFormat::Int32, 48000, 6, true),
         {0, 0, 0, 0, 0, 1000}},
        {"three split channels", format(CommonFormat::Float32, 44100, 3, false), {440, 0, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const double rate = c.format.sampleRate;
        auto signal = [&](uint32_t ch, uint64_t i) {
            const double freq = c.freqs[ch];
            return freq == 0 ? 0.0
                             : 0.5 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) /
                                              rate);
        };
        const auto out = convertAll(c.format, 1.0, signal);
        const auto x = steady(out);
        const double expected = 0.5 / static_cast<double>(c.freqs.size());
        for (double freq : c.freqs) {
            if (freq == 0) continue;
            EXPECT_NEAR(signal::dbfs(signal::toneAmplitude(x, freq, 16000) / expected), 0.0, 0.1)
                << freq << " Hz";
        }
    }
}

TEST(ConverterTest, WithoutDownmixMonoOutputIsTheFirstChannel) {
    const av::AudioFormat f = format(CommonFormat::Float32, 48000, 2, true);
    auto converter = av::makeConverter(f, monoOut);
    ASSERT_TRUE(converter);
    auto input = makeBuffer(f, 48000, [](uint32_t ch, uint64_t i) {
        return 0.5 * std::sin(2 * std::numbers::pi * (ch == 0 ? 440 : 1000) * i / 48000.0);
    });
    auto output = av::PCMBuffer::make(monoOut, 20000);
    std::optional<Error> error;
    bool given = false;
    converter->convert(*output, error, [&](uint32_t, av::ConverterInputStatus& st) {
        st = given ? av::ConverterInputStatus::NoDataNow : av::ConverterInputStatus::HaveData;
        return given ? nullptr : (given = true, &input);
    });
    ASSERT_FALSE(error);
    std::vector<float> out(output->floatChannelData()[0],
                           output->floatChannelData()[0] + output->frameLength());
    const auto x = steady(out);
    EXPECT_NEAR(signal::toneAmplitude(x, 440, 16000), 0.5, 0.5 * 0.012);
    EXPECT_LT(signal::toneAmplitude(x, 1000, 16000), 1e-5);
}

// 48 kHz then 44.1 kHz: one new converter, and the output stays 16 kHz frames of the same kind.
// Equal formats in different objects share one converter.
TEST(ConverterTest, FormatChangeBuildsOneNewConverter) {
    int builds = 0;
    ConverterFactory counting = [&](const av::AudioFormat& from, const av::AudioFormat& to) {
        ++builds;
        return av::makeConverter(from, to);
    };
    FrameCapture capture;
    To16k t('S', counting);
    size_t framesOf48 = 0;
    for (double rate : {48000.0, 44100.0}) {
        const auto total = static_cast<uint64_t>(rate);
        for (uint64_t at = 0; at < total; at += 1024) {
            // A new format object for every buffer.
            const av::AudioFormat f = format(CommonFormat::Float32, rate, 2, false);
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(1024, total - at));
            t.push(makeBuffer(f, n, sine(440, rate, 0.5), at));
        }
        EXPECT_EQ(builds, rate == 48000 ? 1 : 2);
        if (rate == 48000) framesOf48 = capture.frames().size();
    }
    const auto frames = capture.frames();
    size_t samples = 0;
    for (const auto& f : frames) {
        EXPECT_EQ(f.kind, 'S');
        samples += f.samples.size();
    }
    // Two seconds at 16 kHz, less what each converter still held (some ms).
    EXPECT_GT(samples, 32000u - 2 * 400);
    EXPECT_LE(samples, 32000u);
    // The 44.1 kHz part is the same tone at the same level.
    const std::vector<frames::Frame> second(frames.begin() + static_cast<ptrdiff_t>(framesOf48),
                                            frames.end());
    const auto tail = frames::joined(second, 'S');
    EXPECT_GT(tail.size(), 15000u);
    const auto x = steady(tail);
    EXPECT_NEAR(signal::dominantFrequency(x, 16000), 440.0, 0.5);
    EXPECT_NEAR(signal::dbfs(signal::rms(x) / (0.5 / std::sqrt(2.0))), 0.0, 0.1);
}

// The interface's own rules, on the converter alone.
class ConverterDirect : public testing::Test {
  protected:
    // One convert() into a buffer of `capacity` frames, offering `input` once (or nothing).
    std::vector<float> convertOnce(av::Converter& c, uint32_t capacity, const av::PCMBuffer* input,
                                   av::ConverterOutputStatus* status = nullptr,
                                   bool endAfter = false) {
        auto output = av::PCMBuffer::make(monoOut, capacity);
        EXPECT_TRUE(output);
        std::optional<Error> error;
        bool given = input == nullptr;
        const auto s = c.convert(*output, error, [&](uint32_t, av::ConverterInputStatus& st) {
            if (!given) {
                given = true;
                st = av::ConverterInputStatus::HaveData;
                return input;
            }
            st = endAfter ? av::ConverterInputStatus::EndOfStream
                          : av::ConverterInputStatus::NoDataNow;
            return static_cast<const av::PCMBuffer*>(nullptr);
        });
        EXPECT_FALSE(error) << error->description();
        EXPECT_LE(output->frameLength(), capacity);
        if (status) *status = s;
        const float* p = output->floatChannelData()[0];
        return std::vector<float>(p, p + output->frameLength());
    }

    const av::AudioFormat f = format(CommonFormat::Int16, 48000, 2, true);
};

// Output that does not fit comes out in later calls, from the converter's own copy of the
// input: the caller's buffer is gone by then.
TEST_F(ConverterDirect, KeepsWhatDidNotFitFromItsOwnCopy) {
    auto reference = av::makeConverter(f, monoOut);
    reference->setDownmix(true);
    auto input = makeBuffer(f, 48000, sine(440, 48000, 0.5));
    const auto expected = convertOnce(*reference, 20000, &input);
    ASSERT_GT(expected.size(), 15500u);

    auto c = av::makeConverter(f, monoOut);
    c->setDownmix(true);
    std::vector<float> got;
    {
        auto transient = makeBuffer(f, 48000, sine(440, 48000, 0.5));
        av::ConverterOutputStatus status{};
        got = convertOnce(*c, 100, &transient, &status);
        EXPECT_EQ(got.size(), 100u);
        EXPECT_EQ(status, av::ConverterOutputStatus::HaveData);
        // Scribble over the caller's memory before the rest is asked for.
        std::fill_n(static_cast<int16_t*>(transient.data(0)), 96000, int16_t{12345});
    }
    for (int i = 0; i < 1000; ++i) {
        av::ConverterOutputStatus status{};
        const auto more = convertOnce(*c, 100, nullptr, &status);
        got.insert(got.end(), more.begin(), more.end());
        if (more.size() < 100) {
            EXPECT_EQ(status, av::ConverterOutputStatus::InputRanDry);
            break;
        }
    }
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "sample " << i;
}

// End of stream flushes what the filter holds: all input comes out; input after that starts a
// new stream.
TEST_F(ConverterDirect, EndOfStreamFlushesTheTail) {
    auto c = av::makeConverter(f, monoOut);
    auto input = makeBuffer(f, 4800, sine(440, 48000, 0.5));
    av::ConverterOutputStatus status{};
    const auto held = convertOnce(*c, 4000, &input, &status);
    EXPECT_EQ(status, av::ConverterOutputStatus::InputRanDry);
    EXPECT_LT(held.size(), 1600u);
    const auto tail = convertOnce(*c, 4000, nullptr, &status, true);
    EXPECT_EQ(status, av::ConverterOutputStatus::EndOfStream);
    EXPECT_NEAR(static_cast<double>(held.size() + tail.size()), 1600.0, 1.0);

    const auto again = convertOnce(*c, 4000, &input, &status);
    EXPECT_EQ(again.size(), held.size());
}

// A source that always has data is pulled only until the output is full.
TEST_F(ConverterDirect, PullsOnlyWhileThereIsRoom) {
    auto c = av::makeConverter(f, monoOut);
    auto input = makeBuffer(f, 480, sine(440, 48000, 0.5));
    auto output = av::PCMBuffer::make(monoOut, 1000);
    std::optional<Error> error;
    int pulls = 0;
    const auto status = c->convert(*output, error, [&](uint32_t, av::ConverterInputStatus& st) {
        ++pulls;
        st = av::ConverterInputStatus::HaveData;
        return &input;
    });
    EXPECT_FALSE(error);
    EXPECT_EQ(status, av::ConverterOutputStatus::HaveData);
    EXPECT_EQ(output->frameLength(), 1000u);
    // 1000 output frames need about 3000 input frames: 7 buffers of 480, and a few more for
    // what the filter holds back.
    EXPECT_GE(pulls, 7);
    EXPECT_LE(pulls, 9);
}

TEST_F(ConverterDirect, InputOfAnotherFormatIsAnError) {
    auto c = av::makeConverter(f, monoOut);
    auto other =
        makeBuffer(format(CommonFormat::Int16, 44100, 2, true), 441, sine(440, 44100, 0.5));
    auto output = av::PCMBuffer::make(monoOut, 1000);
    std::optional<Error> error;
    bool given = false;
    const auto status = c->convert(*output, error, [&](uint32_t, av::ConverterInputStatus& st) {
        st = given ? av::ConverterInputStatus::NoDataNow : av::ConverterInputStatus::HaveData;
        return given ? nullptr : (given = true, &other);
    });
    EXPECT_EQ(status, av::ConverterOutputStatus::Error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "soxr");
    EXPECT_FALSE(error->description().empty());
    EXPECT_EQ(output->frameLength(), 0u);
}

TEST(ConverterFormatsTest, RefusesWhatItCannotServe) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const av::AudioFormat good = format(CommonFormat::Float32, 48000, 2, false);
    struct Case {
        const char* what;
        av::AudioFormat from, to;
        bool served;
    };
    const Case cases[] = {
        {"48 kHz stereo float to monoOut", good, monoOut, true},
        {"8 channels int32 interleaved", format(CommonFormat::Int32, 8000, 8, true), monoOut, true},
        {"no channels", format(CommonFormat::Float32, 48000, 0, false), monoOut, false},
        {"unknown sample type", format(static_cast<CommonFormat>(9), 48000, 2, false), monoOut,
         false},
        {"rate 0", format(CommonFormat::Float32, 0, 2, false), monoOut, false},
        {"negative rate", format(CommonFormat::Float32, -48000, 2, false), monoOut, false},
        {"NaN rate", format(CommonFormat::Float32, nan, 2, false), monoOut, false},
        {"infinite rate", format(CommonFormat::Float32, inf, 2, false), monoOut, false},
        {"int16 target", good, format(CommonFormat::Int16, 16000, 1, false), false},
        {"stereo target", good, format(CommonFormat::Float32, 16000, 2, false), false},
        {"target rate 0", good, format(CommonFormat::Float32, 0, 1, false), false},
        // Rates from 1 kHz to 1.024 MHz into 16 kHz; libsoxr misbehaves far beyond.
        {"1 kHz", format(CommonFormat::Int16, 1000, 1, true), monoOut, true},
        {"1.024 MHz", format(CommonFormat::Float32, 1024000, 2, false), monoOut, true},
        {"999 Hz", format(CommonFormat::Int16, 999, 1, true), monoOut, false},
        {"2 Hz", format(CommonFormat::Float32, 2, 1, false), monoOut, false},
        {"1.1 MHz", format(CommonFormat::Float32, 1100000, 1, false), monoOut, false},
        {"1e300 Hz", format(CommonFormat::Float32, 1e300, 1, false), monoOut, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(av::makeConverter(c.from, c.to) != nullptr, c.served) << c.what;
}

// Through the real converter: buffers at rates that are no rates give no frame and no message,
// and the source goes on once a sound format comes.
TEST(ConverterFormatsTest, BuffersWithoutARealRateAreSilentBehindTo16k) {
    FrameCapture capture;
    To16k t('M');
    testing::internal::CaptureStderr();
    for (double rate : {0.0, -44100.0, std::numeric_limits<double>::quiet_NaN()})
        t.push(makeBuffer(format(CommonFormat::Float32, rate, 2, false), 480,
                          [](uint32_t, uint64_t) { return 0.25; }));
    EXPECT_TRUE(capture.frames().empty());
    t.push(makeBuffer(format(CommonFormat::Float32, 48000, 1, false), 4800, sine(440, 48000, 0.5)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(capture.frames().size(), 1u);
}

}  // namespace
}  // namespace cv::test
