// Built where libpulse is not: no PulseAudio server is ever fed directly, and
// the output goes through SDL alone.
#include "pulse_sink.h"

namespace engine {

std::unique_ptr<PulseSink> PulseSink::connect(Fill, void*) { return nullptr; }
PulseSink::~PulseSink() = default;
bool PulseSink::start() { return false; }
void PulseSink::stop() {}
double PulseSink::heardFrame() const { return -1.0; }
void PulseSink::onWrite(pa_stream*, std::size_t, void*) {}

}  // namespace engine
