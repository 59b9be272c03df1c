/*
 * Runs a private sound server as child processes in a temporary directory and drives it through
 * pactl, paplay, sox and libpulse. The constructor makes the directory, and start() spawns the
 * daemons, sets address_ and polls until `pactl info` succeeds. Server commands then go through
 * pactl(), which takes its environment from clientEnv() and so from address_. Because servers may
 * act a moment after they answer, several setters and loaders poll with waitFor().
 * loadMicrophone() has to come before playMicrophone(), which looks up there how the microphone is
 * fed.
 */
#include "tests/audio/pulse/sound_server.h"

#include <pulse/pulseaudio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace cv::testpulse {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kindName(ServerKind kind) {
    switch (kind) {
        case ServerKind::PulseAudio:
            return "PulseAudio";
        case ServerKind::PipeWire:
            return "PipeWire";
        case ServerKind::PipeWireNative:
            return "PipeWireNative";
    }
    return "?";
}

std::string runOutput(const std::vector<std::string>& argv, const Env& env, int* status,
                      std::chrono::milliseconds timeout) {
    cv::test::RunOptions o;
    o.env = env;
    o.timeout = timeout;
    const cv::test::RunResult r = cv::test::run(argv, o);
    // Folds three outcomes into one number: a timeout gives -1, a normal exit its own code, and a
    // death by signal 128 plus the signal, as shells report it (signal 15 gives 143).
    if (status) *status = r.timedOut ? -1 : r.exitStatus >= 0 ? r.exitStatus : 128 + r.signal;
    return r.out;
}

// The predicate is tested before the clock, so it runs at least once even with a zero timeout. The
// deadline is looked at only between calls: a predicate that itself runs pactl can carry the wait
// past `timeout`.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

namespace {

std::string makeTempDir() {
    std::string pattern = (fs::temp_directory_path() / "cvpulse.XXXXXX").string();
    // mkdtemp creates the directory for this user alone and overwrites the six X in place, so
    // `pattern` holds the real name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void writeFile(const fs::path& path, const std::string& text) {
    // ofstream creates the file but not its parent directories.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

// The catch block repeats the destructor's work because C++ does not run the destructor of an
// object whose constructor threw.
SoundServer::SoundServer(ServerKind kind) : kind_(kind), dir_(makeTempDir()) {
    try {
        start();
    } catch (...) {
        // No daemon and no directory outlives a server that did not come up.
        stop();
        // The error_code overload keeps a failed removal from throwing in place of the exception
        // being handled, which the caller needs for its log text.
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

// Also runs again after stop(): existing directories are accepted and each path derives from dir_,
// so the address stays the same.
void SoundServer::start() {
    const fs::path root(dir_);
    const fs::path run = root / "run";
    fs::create_directories(run);
    // The XDG rules ask for mode 0700 on a runtime directory, while create_directories leaves the
    // mode to the umask.
    chmod(run.c_str(), 0700);
    fs::create_directories(root / "config");
    fs::create_directories(root / "state");
    daemonEnv_ = {{"XDG_RUNTIME_DIR", run.string()},
                  {"XDG_CONFIG_HOME", (root / "config").string()},
                  {"XDG_STATE_HOME", (root / "state").string()},
                  {"HOME", root.string()},
                  {"DBUS_SESSION_BUS_ADDRESS", ""},
                  {"DISPLAY", ""},
                  {"PULSE_SERVER", ""},
                  {"PIPEWIRE_REMOTE", ""}};
    cv::test::ProcessOptions o;
    o.env = daemonEnv_;
    // Both streams of each daemon go to the one file that log() reads back for the exception
    // texts.
    o.out = o.err = cv::test::Redirect::file((root / "daemons.log").string());
    if (kind_ == ServerKind::PulseAudio) {
        const std::string socket = (run / "pa.sock").string();
        address_ = "unix:" + socket;
        // -n skips the default startup script, so the server begins with just the socket module
        // given by -L. Staying in the foreground keeps the Process tied to the daemon itself, the
        // idle time of -1 keeps it alive between clients, and module loading must stay allowed
        // because loadNullSink() and loadMicrophone() depend on it.
        daemons_.push_back(
            Process({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                     "--use-pid-file=no", "--system=no", "--realtime=no", "--high-priority=no",
                     "--log-target=stderr", "--disallow-module-loading=no", "-L",
                     "module-native-protocol-unix auth-anonymous=1 socket=" + socket},
                    o));
    } else {
        // These files must be on disk before wireplumber is spawned, as it reads them at startup.
        // They turn off the ALSA and Bluetooth monitors, so the machine's devices do not appear
        // among the test's sinks and sources.
        writeFile(root / "config/wireplumber/main.lua.d/51-headless.lua",
                  "default_access.properties[\"enable-flatpak-portal\"] = false\n"
                  "alsa_monitor.enabled = false\n");
        writeFile(root / "config/wireplumber/bluetooth.lua.d/51-headless.lua",
                  "bluez_monitor.enabled = false\n");
        // This path is not passed to any daemon: pipewire-pulse places its socket at pulse/native
        // below XDG_RUNTIME_DIR, and the address has to follow that.
        address_ = "unix:" + (run / "pulse/native").string();
        daemons_.emplace_back(std::vector<std::string>{"pipewire"}, o);
        // The next two daemons are clients of this socket, so they may start only once it exists.
        if (!waitFor([&] { return fs::exists(run / "pipewire-0"); }, 10s)) {
            throw std::runtime_error("pipewire did not come up:\n" + log());
        }
        daemons_.emplace_back(std::vector<std::string>{"wireplumber"}, o);
        daemons_.emplace_back(std::vector<std::string>{"pipewire-pulse"}, o);
    }
    // An answer to `pactl info` proves more than a socket file would: the server speaks the
    // protocol. pactl() reads address_ through clientEnv(), so both branches set it before this
    // point.
    const bool up = waitFor(
        [&] {
            int status = -1;
            pactl({"info"}, &status);
            return status == 0;
        },
        15s);
    if (!up) throw std::runtime_error(std::string(kindName(kind_)) + " did not answer:\n" + log());
}

// The daemons end before their directory is removed, so none is still writing there. The
// error_code overload matters because an exception leaving a destructor would terminate the test
// program.
SoundServer::~SoundServer() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void SoundServer::stop() {
    // The pulse server first, then the session manager, then the graph.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) it->stop();
    // Emptying the list makes a second stop() harmless, as when a test stops the server and the
    // destructor follows, and lets start() fill it afresh.
    daemons_.clear();
}

Env SoundServer::clientEnv() const {
    Env env{{"PULSE_SERVER", address_},
            {"XDG_RUNTIME_DIR", (fs::path(dir_) / "run").string()},
            {"PULSE_COOKIE", (fs::path(dir_) / "cookie").string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"DISPLAY", ""},
            // No native server answers on the pulse path, so cvaudio takes libpulse by its
            // own rule.
            {"PIPEWIRE_REMOTE", kind_ == ServerKind::PipeWire
                                    ? (fs::path(dir_) / "run/no-native-socket").string()
                                    : std::string()},
            // While libpulse is the default, the native path is asked for.
            {"CVAUDIO_BACKEND", kind_ == ServerKind::PipeWireNative ? "pipewire" : ""}};
    return env;
}

// Empty entries are unset and the others overwrite what was there. Call it before other threads
// run, since setenv and unsetenv may not race with getenv.
void SoundServer::exportToThisProcess() const {
    for (const auto& [k, v] : clientEnv()) {
        if (v.empty()) {
            unsetenv(k.c_str());
        } else {
            setenv(k.c_str(), v.c_str(), 1);
        }
    }
}

std::string SoundServer::log() const {
    std::ifstream in(fs::path(dir_) / "daemons.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string SoundServer::pactl(const std::vector<std::string>& args, int* status) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runOutput(argv, clientEnv(), status);
}

std::string SoundServer::loadNullSink(const std::string& name, int rate, int channels) const {
    int status = -1;
    std::string out = pactl(
        {"load-module", "module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate),
         "channels=" + std::to_string(channels), "format=float32le"},
        &status);
    // Past this check `out` is the new module's index with a line end, for example "42\n", trimmed
    // to "42" so that unloadModule() can pass it back.
    if (status != 0) throw std::runtime_error("cannot load a null sink " + name);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // PipeWire makes the node a moment after answering: wait until it is listed.
    waitFor([&] { return pactl({"list", "short", "sinks"}).find(name) != std::string::npos; }, 5s);
    return out;
}

std::string SoundServer::loadMicrophone(const std::string& name, const std::string& sink, int rate,
                                        int channels) {
    // Exactly one of `sink` and `pipe` is filled, and playMicrophone() chooses its way by that.
    Microphone mic{sink, "", channels};
    std::vector<std::string> args{"load-module", "module-remap-source", "source_name=" + name,
                                  "master=" + sink + ".monitor",
                                  "channels=" + std::to_string(channels)};
    // PulseAudio at 44100 keeps the remapped monitor, as does PipeWire at 48000; PipeWire at 44100
    // takes the pipe source, and then the `sink` argument plays no part.
    if (kind_ != ServerKind::PulseAudio && rate != 48000) {
        mic = Microphone{"", (fs::path(dir_) / (name + ".pipe")).string(), channels};
        args = {"load-module",
                "module-pipe-source",
                "source_name=" + name,
                "file=" + mic.pipe,
                "rate=" + std::to_string(rate),
                "channels=" + std::to_string(channels),
                "format=float32le"};
    }
    int status = -1;
    std::string out = pactl(args, &status);
    if (status != 0) throw std::runtime_error("cannot load a microphone " + name);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // The name is matched with its surrounding tabs as a whole field, so waiting for "mic" is not
    // satisfied by "mic2" or "mic.monitor".
    waitFor(
        [&] {
            std::stringstream lines(pactl({"list", "short", "sources"}));
            for (std::string line; std::getline(lines, line);)
                if (line.find("\t" + name + "\t") != std::string::npos) return true;
            return false;
        },
        5s);
    // Recorded only after the load succeeded; loading the same name again replaces the entry.
    microphones_[name] = mic;
    return out;
}

Process SoundServer::playMicrophone(const std::string& name, const std::string& file) const {
    // A name that loadMicrophone() has not recorded throws std::out_of_range here.
    const Microphone& mic = microphones_.at(name);
    if (!mic.sink.empty()) return play(mic.sink, file);
    // PipeWire's pipe source reads at the pace of its graph.
    cv::test::ProcessOptions o;
    o.out = o.err = cv::test::Redirect::file((fs::path(dir_) / "players.log").string());
    // Raw output has no header, so sample type, width and channel count must equal what
    // loadMicrophone() told the pipe source. No rate is converted: the file must already have the
    // microphone's.
    return Process({"sox", file, "-t", "raw", "-e", "floating-point", "-b", "32", "-c",
                    std::to_string(mic.channels), mic.pipe},
                   o);
}

void SoundServer::unloadModule(const std::string& module) const {
    pactl({"unload-module", module});
}

namespace {

// Any failure is retried, so a misspelt name also takes the full 10 s before it throws.
void retrySet(const SoundServer& s, const std::string& what, const std::string& name) {
    const bool ok = waitFor(
        [&] {
            int status = -1;
            s.pactl({what, name}, &status);
            return status == 0;
        },
        10s);
    if (!ok) throw std::runtime_error("pactl " + what + " " + name + " failed");
}

}  // namespace

void SoundServer::setDefaultSink(const std::string& name) const {
    retrySet(*this, "set-default-sink", name);
    // Reads the default back, so that a caller who looks next finds the new sink.
    waitFor([&] { return defaultSink() == name; }, 5s);
}

void SoundServer::setDefaultSource(const std::string& name) const {
    retrySet(*this, "set-default-source", name);
}

std::string SoundServer::defaultSink() const {
    std::string out = pactl({"get-default-sink"});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::vector<std::string> SoundServer::sourceOutputs() const {
    std::vector<std::string> lines;
    std::stringstream s(pactl({"list", "short", "source-outputs"}));
    for (std::string line; std::getline(s, line);) {
        // index, source, client ("-" for a module's), driver, format.
        std::stringstream fields(line);
        std::string index, source, client;
        std::getline(fields, index, '\t');
        std::getline(fields, source, '\t');
        std::getline(fields, client, '\t');
        // A line with client "12" is kept whole, its index first as killSourceOutput() needs it;
        // one with "-" is dropped.
        if (!line.empty() && client != "-") lines.push_back(line);
    }
    return lines;
}

bool SoundServer::killSourceOutput(uint32_t index) const {
    // pactl has no such command; the protocol has, and both servers serve it.
    const std::unique_ptr<pa_mainloop, void (*)(pa_mainloop*)> loop(pa_mainloop_new(),
                                                                    pa_mainloop_free);
    // Declared after the loop so that it is released first: the context uses the loop's API until
    // its end.
    const std::unique_ptr<pa_context, void (*)(pa_context*)> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "cv-test-kill"), pa_context_unref);
    // One deadline covers both the connecting and the kill request.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto iterateUntil = [&](const std::function<bool()>& done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (pa_mainloop_iterate(loop.get(), 1, nullptr) < 0) return false;
        }
        return true;
    };
    // NOAUTOSPAWN keeps libpulse from starting a daemon of its own when this server is gone.
    if (pa_context_connect(context.get(), address_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    const bool ready = iterateUntil([&] {
        const pa_context_state_t st = pa_context_get_state(context.get());
        // A failed or terminated context ends the wait too, so a refused connection does not use
        // up the 10 s; hence the state is checked again below.
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    bool killed = false;
    if (ready && pa_context_get_state(context.get()) == PA_CONTEXT_READY) {
        // The callback runs inside pa_mainloop_iterate on this thread, so it can write `killed`
        // without a lock. Without a reply `killed` stays false.
        pa_operation* op = pa_context_kill_source_output(
            context.get(), index,
            [](pa_context*, int success, void* result) { *static_cast<bool*>(result) = success; },
            &killed);
        if (op) {
            iterateUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
            pa_operation_unref(op);
        }
    }
    pa_context_disconnect(context.get());
    return killed;
}

Process SoundServer::play(const std::string& sink, const std::string& file) const {
    cv::test::ProcessOptions o;
    o.env = clientEnv();
    o.out = o.err = cv::test::Redirect::file((fs::path(dir_) / "players.log").string());
    // The low latency request keeps little sound buffered ahead of the sink. The process is
    // returned while still playing.
    return Process({"paplay", "--device=" + sink, "--latency-msec=20", file}, o);
}

std::string makeTone(const std::string& dir, const std::string& name, double seconds, int rate,
                     const std::vector<std::pair<double, double>>& sines) {
    const std::string path = (fs::path(dir) / (name + ".wav")).string();
    std::vector<std::string> argv{"sox", "-n", "-r", std::to_string(rate), "-c", "2",
                                  "-b",  "32", "-e", "floating-point",     path};
    // One synth per sine, mixed: "synth len sine F1 sine F2 ... " gives one sine per channel,
    // so build the sum with -m of separate generators instead.
    if (sines.size() == 1) {
        argv.insert(argv.end(),
                    {"synth", std::to_string(seconds), "sine", std::to_string(sines[0].first),
                     "vol", std::to_string(sines[0].second)});
    } else {
        argv = {"sox", "-m"};
        for (const auto& [f, a] : sines) {
            // SoX runs an input beginning with "|" as a command and reads its output. Each -v sets
            // the level of the input after it, and giving it for each one replaces SoX's default
            // scaling by the number of inputs: sines of 0.5 and 0.25 keep those amplitudes.
            argv.insert(argv.end(), {"-v", std::to_string(a),
                                     "|sox -n -r " + std::to_string(rate) +
                                         " -c 2 -b 32 -e floating-point "
                                         "-t wav - synth " +
                                         std::to_string(seconds) + " sine " + std::to_string(f)});
        }
        argv.insert(argv.end(), {"-b", "32", "-e", "floating-point", path});
    }
    int status = -1;
    runOutput(argv, {}, &status, std::chrono::milliseconds(60000));
    // A timeout arrives as -1, so a render longer than 60 s throws here as well.
    if (status != 0) throw std::runtime_error("sox failed for " + name);
    return path;
}

}  // namespace cv::testpulse
