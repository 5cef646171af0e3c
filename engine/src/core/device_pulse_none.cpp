// Built where libpulse is not: no PulseAudio server is ever fed directly, and
// the output goes through SDL alone.
#include "device.h"

namespace engine {

std::unique_ptr<Device> openPulseDevice(DeviceFeed&, DriverChoice) { return nullptr; }

}  // namespace engine
