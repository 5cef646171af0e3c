// The thread that runs the level scan: started running, once per run; it frees
// itself when the scan ends (TThread::AwaitSelfFreeing tells when).
#pragma once

#include "engine.h"
#include "toolkit.h"

class TScanThread : public TThread {
public:
    // Channel: the decoding channel to scan (0 allowed); the scan frees it.
    explicit TScanThread(HCHANNEL Channel);

protected:
    void Execute() override;

private:
    HCHANNEL FChannel;
};
