#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "audio/platform/av.h"
#include "audio/platform/error.h"

// The simulated audio engine and its input device: one world shared by every engine of the
// process. The device's format, start failures and configuration changes are set by the test;
// captured buffers are handed to each running engine's tap block on that engine's own thread.
//
// Unit tests drive it through the functions below. The test-only program reads the script's
// "engine" lines instead (script.h), over the defaults of resetEngineWorld() but for the tone: a
// started engine delivers 4096-frame buffers of a 1000 Hz sine at real-time pace. A scripted
// change is counted from the first start() call, failed or not.
namespace cv::sim {

struct EngineCounters {
    int tapsInstalled = 0;
    int tapsRemoved = 0;     // removeTap() calls that found a tap
    int removeTapCalls = 0;  // with or without a tap to remove
    int starts = 0;          // start() calls, failed ones included
    int failedStarts = 0;
    int stops = 0;             // stop() calls of the client (not the stop a change makes)
    int observers = 0;         // configuration-change observers registered
    int buffersDelivered = 0;  // buffers handed to tap blocks
    int liveEngines = 0;       // engines constructed and not yet destroyed
};

// Back to a 48000 Hz mono input device, starts that succeed, no tone, counters at zero. The
// engines that exist stay registered.
void resetEngineWorld();

// The input device's format: float32, non-interleaved, the given rate and channel count.
void setInputFormat(double rate, uint32_t channels);
av::AudioFormat inputFormat();

// The next count start() calls fail with error; a negative count: every one until reset.
void failStarts(Error error, int count = -1);
// The error a failing start reports unless a test gives its own.
Error defaultStartError();

// The device changes to the format (or stays as it is): running engines stop, as a real one does
// when its device changes, and every observer block of every engine is posted to the main queue.
void changeConfiguration(double rate, uint32_t channels);
void changeConfiguration();

// Gives count buffers of frames frames of a sine (amplitude 0.1, phase running on from buffer to
// buffer) in the tap's format to every running engine that has a tap, on its engine thread.
// Returns the number of engines that took them.
int deliverTone(uint32_t frames, double hz = 1000, int count = 1);
// Gives a copy of buffer to every running engine that has a tap, on its engine thread.
int deliver(const av::PCMBuffer& buffer);

// Waits until every engine thread has handed over what it was given and no tap block runs.
// False when the deadline passed first.
bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(20));

EngineCounters engineCounters();

}  // namespace cv::sim
