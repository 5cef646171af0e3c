// TThread on the system's threads. A thread that frees itself has no owner to
// join it, so a latch (a count of such threads still running, with a
// condition variable) tells the program when all have ended.
#include "win32_p.h"

#include <process.h>

#include <atomic>

namespace {

SRWLOCK g_selfFreeingLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_selfFreeingEnded = CONDITION_VARIABLE_INIT;
int g_selfFreeingRunning = 0;  // guarded by g_selfFreeingLock

int SystemPriority(TThreadPriority priority)
{
    switch (priority) {
    case tpIdle: return THREAD_PRIORITY_IDLE;
    case tpLowest: return THREAD_PRIORITY_LOWEST;
    case tpLower: return THREAD_PRIORITY_BELOW_NORMAL;
    case tpNormal: return THREAD_PRIORITY_NORMAL;
    case tpHigher: return THREAD_PRIORITY_ABOVE_NORMAL;
    case tpHighest: return THREAD_PRIORITY_HIGHEST;
    case tpTimeCritical: return THREAD_PRIORITY_TIME_CRITICAL;
    }
    return THREAD_PRIORITY_NORMAL;
}

void SelfFreeingEnded()
{
    AcquireSRWLockExclusive(&g_selfFreeingLock);
    if (--g_selfFreeingRunning == 0)
        WakeAllConditionVariable(&g_selfFreeingEnded);
    ReleaseSRWLockExclusive(&g_selfFreeingLock);
}

}  // namespace

struct TThread::Impl {
    bool createSuspended = false;
    bool started = false;      // main thread (Start) only
    bool selfFreeing = false;  // counted in g_selfFreeingRunning
    std::atomic<bool> terminated{false};
    HANDLE thread = nullptr;
    unsigned id = 0;

    static unsigned __stdcall Body(void* object)
    {
        auto* self = static_cast<TThread*>(object);
        const bool selfFreeing = self->FImpl->selfFreeing;
        self->Execute();
        if (selfFreeing) {
            delete self;
            SelfFreeingEnded();  // after the object is gone: whatever it read may go now
        }
        return 0;
    }
};

TThread::TThread(bool CreateSuspended) : FImpl(std::make_unique<Impl>())
{
    FImpl->createSuspended = CreateSuspended;
}

TThread::~TThread()
{
    if (FImpl->thread == nullptr)
        return;
    if (GetCurrentThreadId() != FImpl->id) {
        FImpl->terminated.store(true);
        WaitForSingleObject(FImpl->thread, INFINITE);
    }
    CloseHandle(FImpl->thread);  // on its own thread: freeing itself at the end of its body
}

void TThread::AfterConstruction()
{
    if (!FImpl->createSuspended)
        Start();
}

void TThread::Start()
{
    if (FImpl->started)
        return;
    FImpl->started = true;
    if (FreeOnTerminate) {
        FImpl->selfFreeing = true;
        AcquireSRWLockExclusive(&g_selfFreeingLock);
        ++g_selfFreeingRunning;
        ReleaseSRWLockExclusive(&g_selfFreeingLock);
    }
    // Created suspended, so that the handle is stored before the body can run
    // (and free the object); the C run-time's own call, as the body uses it.
    const auto handle = _beginthreadex(nullptr, 0, &Impl::Body, this, CREATE_SUSPENDED, &FImpl->id);
    if (handle == 0) {
        if (FImpl->selfFreeing)
            SelfFreeingEnded();
        return;
    }
    FImpl->thread = reinterpret_cast<HANDLE>(handle);
    SetThreadPriority(FImpl->thread, SystemPriority(Priority));
    ResumeThread(FImpl->thread);
}

void TThread::Terminate() { FImpl->terminated.store(true); }

bool TThread::Terminated() const { return FImpl->terminated.load(); }

void TThread::WaitFor()
{
    if (FImpl->selfFreeing)
        return;  // the object may be gone already; use AwaitSelfFreeing
    if (FImpl->thread != nullptr && GetCurrentThreadId() != FImpl->id)
        WaitForSingleObject(FImpl->thread, INFINITE);
}

void TThread::AwaitSelfFreeing()
{
    AcquireSRWLockExclusive(&g_selfFreeingLock);
    while (g_selfFreeingRunning != 0)
        SleepConditionVariableSRW(&g_selfFreeingEnded, &g_selfFreeingLock, INFINITE, 0);
    ReleaseSRWLockExclusive(&g_selfFreeingLock);
}
