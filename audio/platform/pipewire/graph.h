#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the backend knows of the PipeWire graph, as the registry announces it: nodes, their
// clients, and the defaults of the "default" metadata. Plain values, fed on the loop thread, so
// that the rules below are tested without a server.
namespace cv::pipewire {

using Props = std::map<std::string, std::string>;

struct Client {
    uint32_t id = 0;
    // The pid PipeWire took from the socket's credentials (pipewire.sec.pid); a client cannot
    // set it.
    std::optional<pid_t> verifiedPid;
    // The pid the client says it is (application.process.id).
    std::optional<pid_t> statedPid;
    std::string api;  // client.api: "pipewire-pulse" for a client of the pulse translation
    // Its info has come: until then what it states is not known, and no exclusion is decided.
    bool described = false;
};

struct Node {
    uint32_t id = 0;
    std::string name;        // node.name
    std::string mediaClass;  // "Stream/Output/Audio", "Audio/Sink", "Audio/Source", ...
    std::optional<uint32_t> client;
    uint64_t serial = 0;  // object.serial: a target for a stream, never reused
    // audio.rate, where the node states its own (a device's, a pipe's): the graph may run at
    // another and convert it.
    std::optional<uint32_t> rate;

    bool isPlayedStream() const { return mediaClass == "Stream/Output/Audio"; }
    bool isSink() const { return mediaClass == "Audio/Sink"; }
    // A real source: PipeWire has no monitor node of a sink (a sink's monitor is its own ports),
    // so every Audio/Source node is a device or a virtual source, never what a sink plays.
    bool isSource() const {
        return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual";
    }
};

Client clientOf(uint32_t id, const Props& props);
Node nodeOf(uint32_t id, const Props& props);

// A pid of a property text: a decimal number above 0, all of it.
std::optional<pid_t> pidOf(const std::string& text);

// The node name of a "default" metadata value ({"name":"..."}); none for anything else.
std::optional<std::string> defaultName(const std::string& json);

// The pid a client's sound is counted to. A native client's is its socket's credential, whatever
// it states. A client of the pulse translation shares the translation's connection, whose
// credential is the translation's own; for it the stated pid counts, as on the pulse path, but
// only when the credential really is a PipeWire server's process (`serverProcess` asks, by pid),
// so that a native client stating another api and another pid is still known by its own.
// When the server's pids are not ours (`credentialsOurs` false: we run in a PID namespace of our
// own, and the server counts in another), a credential names nobody we can see, so the stated pid
// counts for every client, as on the pulse path.
std::optional<pid_t> attributedPid(const Client& client,
                                   const std::function<bool(pid_t)>& serverProcess,
                                   bool credentialsOurs = true);

// Whether the executable of a process, by its name, is one of PipeWire's servers.
bool isServerExecutable(const std::string& basename);

class Graph {
  public:
    void add(const Node& node) { nodes_[node.id] = node; }
    void add(const Client& client) { clients_[client.id] = client; }
    // A client's full properties, as its info tells them: what it states (the registry's
    // announcement carries only the credential). The credential is never taken from here.
    void describe(uint32_t clientID, const Props& props);
    // A node's full properties, as its info tells them: its own rate.
    void describeNode(uint32_t nodeID, const Props& props);
    // A global went: a node, a client or anything else by its id.
    void remove(uint32_t id);
    void clear();

    void setDefault(const std::string& key, std::optional<std::string> name);
    const std::optional<std::string>& defaultSinkName() const { return defaultSink_; }
    const std::optional<std::string>& defaultSourceName() const { return defaultSource_; }

    const Node* node(uint32_t id) const;
    const Node* nodeByName(const std::string& name) const;
    const Node* nodeBySerial(uint64_t serial) const;
    const Client* client(uint32_t id) const;
    // The default sink and default source as nodes, when they are there.
    const Node* defaultSink() const;
    const Node* defaultSource() const;
    // Our own client, by its id: whether the server sees us by the pid we know ourselves by.
    void setSelf(uint32_t clientID) { self_ = clientID; }
    // Whether the server's credentials are pids of our own PID namespace: our own client's
    // credential is our pid. True while that is not known yet.
    bool credentialsOurs(pid_t ownPid) const;
    // Every played stream's node, by id.
    std::vector<const Node*> playedStreams() const;

  private:
    std::map<uint32_t, Node> nodes_;
    std::map<uint32_t, Client> clients_;
    std::optional<std::string> defaultSink_;
    std::optional<std::string> defaultSource_;
    std::optional<uint32_t> self_;
};

}  // namespace cv::pipewire
