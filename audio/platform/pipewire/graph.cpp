/*
 * Turns property texts into Client and Node records, keeps them by id, and answers lookups and the
 * question which pid a client's sound counts to. A record is added first; describe and
 * describeNode then fill in what its full properties tell, and do nothing for an id not added yet.
 * Defaults are kept as names and resolved at each lookup. Graph takes no lock, so its callers must
 * not let a change overlap a read.
 */
#include "audio/platform/pipewire/graph.h"

#include <spa/utils/json.h>

#include <charconv>
#include <cstring>

namespace cv::pipewire {

namespace {

const std::string* find(const Props& props, const char* key) {
    auto it = props.find(key);
    return it == props.end() ? nullptr : &it->second;
}

// The whole text must be a decimal that fits 32 bits: "42" gives 42, while "42x", "-1" and
// "4294967296" give none.
std::optional<uint32_t> idOf(const std::string* text) {
    if (!text || text->empty()) return std::nullopt;
    uint32_t value = 0;
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || at != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<pid_t> pidOf(const std::string& text) {
    auto id = idOf(&text);
    // pid_t is signed, so 2147483648, which idOf still accepts, would turn negative here.
    if (!id || *id == 0 || *id > uint32_t(INT32_MAX)) return std::nullopt;
    return pid_t(*id);
}

Client clientOf(uint32_t id, const Props& props) {
    Client c;
    c.id = id;
    if (auto* t = find(props, "pipewire.sec.pid")) c.verifiedPid = pidOf(*t);
    if (auto* t = find(props, "application.process.id")) c.statedPid = pidOf(*t);
    if (auto* t = find(props, "client.api")) c.api = *t;
    return c;
}

Node nodeOf(uint32_t id, const Props& props) {
    Node n;
    n.id = id;
    if (auto* t = find(props, "node.name")) n.name = *t;
    if (auto* t = find(props, "media.class")) n.mediaClass = *t;
    n.client = idOf(find(props, "client.id"));
    // Without a readable serial it stays 0, and TapCapture opens no stream for such a node.
    if (auto serial = idOf(find(props, "object.serial"))) n.serial = *serial;
    return n;
}

std::optional<std::string> defaultName(const std::string& json) {
    // The value is JSON, so spa's own reader takes it, escapes and all.
    spa_json it[2];
    spa_json_init(&it[0], json.data(), json.size());
    if (spa_json_enter_object(&it[0], &it[1]) <= 0) return std::nullopt;
    char key[64];
    while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
        const char* value = nullptr;
        const int len = spa_json_next(&it[1], &value);
        if (len <= 0) return std::nullopt;
        // Only a key of the outer object counts: {"a":{"name":"x"},"name":"y"} gives y, as the
        // nested object is skipped whole.
        if (std::strcmp(key, "name") != 0) {
            // Past the whole value, nested or not.
            if (spa_json_is_container(value, len) &&
                spa_json_container_len(&it[1], value, len) <= 0)
                return std::nullopt;
            continue;
        }
        if (!spa_json_is_string(value, len)) return std::nullopt;
        // Unescaping does not lengthen the text, so the token's length and a terminator are
        // enough: "ab" with its quotes is 4 long, gets 5 bytes and is cut to 2 below.
        std::string name(std::size_t(len) + 1, '\0');
        if (spa_json_parse_stringn(value, len, name.data(), int(name.size())) < 0)
            return std::nullopt;
        name.resize(std::strlen(name.c_str()));
        return name;
    }
    return std::nullopt;
}

bool isServerExecutable(const std::string& basename) {
    return basename == "pipewire" || basename == "pipewire-pulse";
}

std::optional<pid_t> attributedPid(const Client& client,
                                   const std::function<bool(pid_t)>& serverProcess,
                                   bool credentialsOurs) {
    if (!credentialsOurs) return client.statedPid;
    // With no pid, Exclusion::excludes says false, so the stream stays in the tap.
    if (!client.verifiedPid) return std::nullopt;
    // With credential 900 and stated pid 4242, a pulse client counts as 4242 if 900 runs a server,
    // else as 900. The process is asked last, so other clients cost no look at it.
    if (client.api == "pipewire-pulse" && client.statedPid && serverProcess(*client.verifiedPid))
        return client.statedPid;
    return client.verifiedPid;
}

void Graph::describe(uint32_t clientID, const Props& props) {
    auto it = clients_.find(clientID);
    if (it == clients_.end()) return;
    const Client told = clientOf(clientID, props);
    // Replaced even by none, so `props` must be the full set: a partial one would wipe what was
    // told before.
    it->second.statedPid = told.statedPid;
    it->second.api = told.api;
    it->second.described = true;
}

void Graph::describeNode(uint32_t nodeID, const Props& props) {
    auto it = nodes_.find(nodeID);
    if (it == nodes_.end()) return;
    // A missing, unreadable or zero rate leaves the earlier one in place.
    if (auto rate = idOf(find(props, "audio.rate")); rate && *rate > 0) it->second.rate = *rate;
}

void Graph::remove(uint32_t id) {
    nodes_.erase(id);
    clients_.erase(id);
}

void Graph::clear() {
    nodes_.clear();
    clients_.clear();
    defaultSink_.reset();
    defaultSource_.reset();
    // Forgotten too, so an old client id is not looked up among a new server's clients.
    self_.reset();
}

void Graph::setDefault(const std::string& key, std::optional<std::string> name) {
    if (key == "default.audio.sink") defaultSink_ = std::move(name);
    if (key == "default.audio.source") defaultSource_ = std::move(name);
}

// The pointer goes straight into the map: it outlives the adding of other nodes, but not the
// removal of this one or a clear().
const Node* Graph::node(uint32_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

const Node* Graph::nodeByName(const std::string& name) const {
    for (const auto& [_, n] : nodes_)
        if (n.name == name) return &n;
    return nullptr;
}

const Node* Graph::nodeBySerial(uint64_t serial) const {
    for (const auto& [_, n] : nodes_)
        if (n.serial == serial) return &n;
    return nullptr;
}

const Client* Graph::client(uint32_t id) const {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : &it->second;
}

bool Graph::credentialsOurs(pid_t ownPid) const {
    const Client* own = self_ ? client(*self_) : nullptr;
    // True until setSelf has named a client that is here with a credential. If getpid() gives 7
    // and the server recorded 5120, the result is false.
    if (!own || !own->verifiedPid) return true;
    return *own->verifiedPid == ownPid;
}

const Node* Graph::defaultSink() const {
    // The name may be set before its node is added; until then, or if the node is no sink, there
    // is no default.
    const Node* n = defaultSink_ ? nodeByName(*defaultSink_) : nullptr;
    return n && n->isSink() ? n : nullptr;
}

const Node* Graph::defaultSource() const {
    const Node* n = defaultSource_ ? nodeByName(*defaultSource_) : nullptr;
    return n && n->isSource() ? n : nullptr;
}

std::vector<const Node*> Graph::playedStreams() const {
    std::vector<const Node*> out;
    for (const auto& [_, n] : nodes_)
        if (n.isPlayedStream()) out.push_back(&n);
    return out;
}

}  // namespace cv::pipewire
