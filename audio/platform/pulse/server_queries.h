#pragma once

#include <pulse/pulseaudio.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the backend asks the server: the defaults, sinks, sources, sink inputs and clients, as
// plain copies. The asynchronous forms run on the loop thread (lock held) and answer there,
// exactly once, also when the connection fails (with nothing); the waiting forms are for other
// threads, lock held.
namespace cv::pulse {

struct SinkState {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string monitorSource;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

struct SourceState {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    pa_sample_spec spec{};
    pa_channel_map map{};
    // The monitor of a sink: what the speakers play, never a microphone.
    bool monitor = false;
};

struct SinkInputState {
    uint32_t index = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;
    uint32_t client = PA_INVALID_INDEX;
    std::optional<pid_t> pid;  // from the stream's own properties, else its client's
};

struct ClientState {
    uint32_t index = PA_INVALID_INDEX;
    std::optional<pid_t> pid;
};

struct ServerState {
    pa_sample_spec spec{};  // the server's default
    // PipeWire's pulse server: every stream is converted to the graph's rate, the default one.
    bool pipeWire = false;
};

template <class T>
using Answer = std::function<void(std::optional<T>)>;

// Asynchronous: the answer comes on the loop thread; none when it failed or does not exist.
void queryDefaultSink(pa_context* c, Answer<SinkState> answer);
void querySinkByName(pa_context* c, const std::string& name, Answer<SinkState> answer);
void querySinkByIndex(pa_context* c, uint32_t index, Answer<SinkState> answer);
void querySinks(pa_context* c, Answer<std::vector<SinkState>> answer);
void queryServer(pa_context* c, Answer<ServerState> answer);
void queryDefaultSource(pa_context* c, Answer<SourceState> answer);
// Sink inputs with the pid of each resolved through the client list where the stream lacks it.
void querySinkInputs(pa_context* c, Answer<std::vector<SinkInputState>> answer);
// One sink input, its pid resolved through its client the same way.
void querySinkInput(pa_context* c, uint32_t index, Answer<SinkInputState> answer);

// Waiting forms; none also on a timeout or with no connection.
std::optional<SinkState> defaultSink();
std::optional<SinkState> sinkByName(const std::string& name);
std::optional<SinkState> sinkByIndex(uint32_t index);
std::optional<SourceState> defaultSource();

}  // namespace cv::pulse
