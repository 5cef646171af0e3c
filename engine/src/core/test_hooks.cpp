// The hooks of test_hooks.h that only reach into other parts of the engine;
// those that keep state of their own are defined beside it.
#include "test_hooks.h"

#include "decode_ahead.h"
#include "lifetime.h"
#include "output.h"

namespace engine {

std::uint32_t adoptDecoderForTesting(std::unique_ptr<Decoder> decoder, std::uint32_t flags,
                                     std::function<std::unique_ptr<Decoder>()> reopen) {
    return adoptChannel(std::move(decoder), channelKindOf(flags), std::move(reopen));
}

void setDecodeAheadReaderWaitsForTesting(bool wait) { DecodeAhead::setReaderWaitsForTesting(wait); }

void setBeforeReadAheadOpenHookForTesting(void (*hook)()) { DecodeAhead::setBeforeOpenHookForTesting(hook); }

void setDecodeAheadFreeCoresForTesting(int cores) { DecodeAhead::setFreeCoresForTesting(cores); }

std::uint64_t decodeAheadReadingsForTesting() { return DecodeAhead::readingsTaken(); }

std::uint64_t outputShortBuffersForTesting() { return Output::underruns(); }

void setOutputLeadOnEveryDriverForTesting(bool everyDriver) { Output::setLeadOnEveryDriver(everyDriver); }

}  // namespace engine
