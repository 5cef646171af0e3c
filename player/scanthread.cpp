/*
 * Passes the channel to Form1's scan, so Form1 must outlive the run.
 */
#include "scanthread.h"

#include "player.h"

TScanThread::TScanThread(HCHANNEL Channel) : TThread(false), FChannel(Channel) {
    Priority = tpNormal;
    FreeOnTerminate = true;
}

void TScanThread::Execute() {
    Form1->ScanLevels(FChannel);
    Terminate();
}
