// A private PulseAudio server for tests: one null sink, "cap", at 44,100 Hz
// stereo, reached only through a socket in a folder of the test's own, and the
// recorder of that sink's monitor. This is the one description of both (their
// command lines and environment); each test program starts them with its own
// way of running programs, which it also kills them with. Linux only.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class PrivatePulseServer {
public:
    // `dir`: the server's home and runtime folder (it reads no user's
    // configuration and leaves nothing elsewhere); the socket is made in it.
    explicit PrivatePulseServer(std::string dir) : m_dir(std::move(dir)), m_socket(m_dir + "/pulse.sock") {}

    // What a client names the server by (PULSE_SERVER, --server=).
    std::string Server() const { return "unix:" + m_socket; }
    const std::string& Socket() const { return m_socket; }
    // Where the server's own messages are best kept.
    std::string LogPath() const { return m_dir + "/pulse.log"; }
    static constexpr const char* kSink = "cap";

    // The server's command line: in the foreground, never exiting for idleness,
    // no configuration file, anonymous clients on the private socket only.
    std::vector<std::string> Command() const {
        return {"pulseaudio",
                "--daemonize=no",
                "--exit-idle-time=-1",
                "-n",
                "--use-pid-file=no",
                std::string("--load=module-null-sink sink_name=") + kSink + " rate=44100 channels=2",
                "--load=module-native-protocol-unix auth-anonymous=1 socket=" + m_socket};
    }
    // The server's environment over the test's own: "NAME=value" to set,
    // "NAME" to leave out (no session bus: it must not take over the desktop's
    // sound or reserve a device).
    std::vector<std::string> Environment() const {
        return {"HOME=" + m_dir, "XDG_RUNTIME_DIR=" + m_dir, "DBUS_SESSION_BUS_ADDRESS"};
    }
    // A command that succeeds once the server answers.
    std::vector<std::string> ProbeCommand() const { return {"pactl", "--server=" + Server(), "info"}; }
    // What a client that should play into the sink sets.
    std::vector<std::string> ClientVars() const {
        return {"PULSE_SERVER=" + Server(), std::string("PULSE_SINK=") + kSink};
    }
    // Records the sink's monitor raw to standard output (s16 stereo at
    // 44,100 Hz), reading at most `latencyMs` late: short for measuring when
    // a sound came, longer to wake up less often under load. The monitor of a
    // null sink never pauses: once the output grows, the recorder runs.
    std::vector<std::string> MonitorCommand(int latencyMs) const {
        return {"parec",
                "--server=" + Server(),
                "-d",
                std::string(kSink) + ".monitor",
                "--raw",
                "--format=s16le",
                "--rate=44100",
                "--channels=2",
                "--latency-msec=" + std::to_string(latencyMs)};
    }

private:
    std::string m_dir;
    std::string m_socket;
};

}  // namespace testsupport
