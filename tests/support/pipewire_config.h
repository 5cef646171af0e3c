// A private PipeWire's configuration, for the tests that play through one: the
// daemon with its socket in a folder of the test's own, its graph at 44,100 Hz
// so that nothing is resampled, a null sink "cap", and WirePlumber to link the
// streams and make "cap" the default sink, without a session bus. Header only;
// Linux.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

// The daemon: its own socket in the test's folder, the graph at 44,100 Hz so
// that nothing is resampled, and a null sink.
inline constexpr const char* kPipeWireConf = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 44100
    default.clock.allowed-rates = [ 44100 ]
    link.max-buffers = 16
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy
                 priority.driver = 20000 } }
    { factory = adapter
        args = { factory.name = support.null-audio-sink node.name = cap node.description = cap
                 media.class = Audio/Sink audio.rate = 44100 audio.channels = 2 audio.position = [ FL FR ]
                 object.linger = true } }
]
)";

// WirePlumber with the policy that links streams and picks the default sink,
// and none of the device monitors, portals or reservations, which want a
// session bus or hardware.
inline constexpr const char* kWirePlumberConf = R"(context.properties = {
  log.level = 2
  wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
  audio.convert.* = audioconvert/libspa-audioconvert
  support.* = support/libspa-support
}
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
)";
inline constexpr const char* kWirePlumberMain = R"(load_module("metadata")
device_defaults.enable()
load_script("intended-roles.lua")
)";
inline constexpr const char* kWirePlumberShare = "/usr/share/wireplumber";

inline std::string PipeWireConfigFile(const std::string& dir) { return dir + "/pipewire.conf"; }
inline std::string WirePlumberConfigDir(const std::string& dir) { return dir + "/wireplumber"; }

// Writes both configurations into `dir`: pipewire is run with `-c
// PipeWireConfigFile(dir)`, wireplumber with WIREPLUMBER_CONFIG_DIR set to
// WirePlumberConfigDir(dir); both with XDG_RUNTIME_DIR and HOME set to `dir`.
inline void WritePipeWireConfig(const std::string& dir) {
    namespace fs = std::filesystem;
    std::ofstream(PipeWireConfigFile(dir)) << kPipeWireConf;
    const std::string wp = WirePlumberConfigDir(dir);
    fs::create_directories(wp + "/main.lua.d");
    std::ofstream(wp + "/wireplumber.conf") << kWirePlumberConf;
    std::ofstream(wp + "/main.lua.d/90-test.lua") << kWirePlumberMain;
    for (const char* f : {"00-functions.lua", "40-device-defaults.lua", "40-stream-defaults.lua"})
        fs::create_symlink(std::string(kWirePlumberShare) + "/main.lua.d/" + f, wp + "/main.lua.d/" + f);
    fs::create_directory_symlink(std::string(kWirePlumberShare) + "/policy.lua.d", wp + "/policy.lua.d");
}

}  // namespace testsupport
