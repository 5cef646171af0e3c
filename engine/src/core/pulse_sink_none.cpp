// Built where libpulse is not: no PulseAudio server is ever fed directly, and
// the output goes through SDL alone.
#include "pulse_sink.h"

namespace engine {

std::unique_ptr<PulseSink> PulseSink::connect(Fill, Lost, void*) { return nullptr; }
PulseSink::~PulseSink() = default;
void PulseSink::startStream() {}
void PulseSink::stopStream() {}
void PulseSink::stop() {}
double PulseSink::heardFrame() { return -1.0; }
std::uint64_t PulseSink::writtenFrames() { return 0; }

}  // namespace engine
