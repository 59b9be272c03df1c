#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/process.h"

// A private sound server for tests, in a fresh temporary directory: PulseAudio, or PipeWire with
// WirePlumber and PipeWire's pulse server. No D-Bus session, no hardware, nothing of the
// machine's own sound setup; every daemon is ended by its pid when the object goes.
namespace cv::testpulse {

using cv::test::Env;
using cv::test::Process;

// PipeWire: the clients reach it through its pulse server, its native socket hidden from them
// (PIPEWIRE_REMOTE names none); PipeWireNative: the same daemons, cvaudio on the native socket.
enum class ServerKind { PulseAudio, PipeWire, PipeWireNative };
const char* kindName(ServerKind kind);
// So that test names and failure messages say which server, not the enum's bytes.
inline void PrintTo(ServerKind kind, std::ostream* os) {
    *os << kindName(kind);
}

class SoundServer {
  public:
    // Starts the daemons and waits until the server answers; throws std::runtime_error (with
    // the daemons' log) when it does not come up.
    explicit SoundServer(ServerKind kind);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    ServerKind kind() const { return kind_; }
    const std::string& dir() const { return dir_; }
    // "unix:<socket>", for PULSE_SERVER.
    const std::string& address() const { return address_; }
    // What a client of this server needs in its environment.
    Env clientEnv() const;
    // Points this process's own libpulse at the server (before its first connection).
    void exportToThisProcess() const;

    std::string pactl(const std::vector<std::string>& args, int* status = nullptr) const;
    // Loads a null sink (a speaker; its monitor can be a microphone); returns the module index.
    std::string loadNullSink(const std::string& name, int rate, int channels = 2) const;
    // Loads a microphone, a real source (a monitor as the default source counts as none) at
    // `rate` and `channels`, that records what plays into `sink` (a null sink of that rate and
    // those channels); returns the module index. PipeWire runs a source remapped from a monitor
    // at the graph's rate (and asked for another, delivers nothing), so there a microphone of
    // another rate is a pipe source instead, fed by playMicrophone alone.
    std::string loadMicrophone(const std::string& name, const std::string& sink, int rate = 48000,
                               int channels = 2);
    // Plays a float32 wav file of the microphone's rate into it: through its sink, or into its
    // pipe at the pace of the clock.
    Process playMicrophone(const std::string& name, const std::string& file) const;
    void unloadModule(const std::string& module) const;
    // Retries: PipeWire's server answers "Not supported" until WirePlumber is ready.
    void setDefaultSink(const std::string& name) const;
    void setDefaultSource(const std::string& name) const;
    std::string defaultSink() const;
    // The clients' record streams on the server (ours): lines of `pactl list short
    // source-outputs`, without those of the server's own modules (a remapped microphone's).
    std::vector<std::string> sourceOutputs() const;
    // Ends a record stream from the server's side, as a mixer or a policy does; false when the
    // server refused or did not answer.
    bool killSourceOutput(uint32_t index) const;

    // Plays a file into a sink with paplay (a client process of its own).
    Process play(const std::string& sink, const std::string& file) const;
    // Ends every daemon now (a server that goes away).
    void stop();
    // Starts the daemons again after stop(), at the same address (a server that comes back);
    // its sinks are to be loaded anew.
    void start();

    std::string log() const;

  private:
    ServerKind kind_;
    std::string dir_;
    std::string address_;
    Env daemonEnv_;
    std::vector<Process> daemons_;
    struct Microphone {
        std::string sink;  // or, empty,
        std::string pipe;
        int channels = 2;
    };
    std::map<std::string, Microphone> microphones_;
};

// A float32 stereo wav file of sines (frequency and amplitude each), made with sox.
std::string makeTone(const std::string& dir, const std::string& name, double seconds, int rate,
                     const std::vector<std::pair<double, double>>& sines);

// Runs a program to its end (at most `timeout`) and returns its standard output; status is
// its exit status, -1 on a timeout.
std::string runOutput(const std::vector<std::string>& argv, const Env& env, int* status = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// Waits until pred() holds, checking every 20 ms, for at most `timeout`.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace cv::testpulse
