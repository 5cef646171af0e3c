// TThread on std::thread, the same on every system (MinGW-w64's POSIX-threads
// compiler gives Windows builds std::thread too); only how a priority is set
// differs. A thread that frees itself is detached, with no owner to join it,
// so a latch (a count of such threads still running, with a condition
// variable) tells the program when all have ended.
#include "toolkit.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

std::mutex g_selfFreeingLock;
std::condition_variable g_selfFreeingEnded;
int g_selfFreeingRunning = 0;  // guarded by g_selfFreeingLock

void SelfFreeingEnded() {
    std::lock_guard<std::mutex> count(g_selfFreeingLock);
    if (--g_selfFreeingRunning == 0)
        g_selfFreeingEnded.notify_all();
}

#ifdef _WIN32
// Called on the new thread before its body runs.
void SetCurrentThreadPriority(TThreadPriority priority) {
    int system = THREAD_PRIORITY_NORMAL;
    switch (priority) {
        case tpIdle:
            system = THREAD_PRIORITY_IDLE;
            break;
        case tpLowest:
            system = THREAD_PRIORITY_LOWEST;
            break;
        case tpLower:
            system = THREAD_PRIORITY_BELOW_NORMAL;
            break;
        case tpNormal:
            system = THREAD_PRIORITY_NORMAL;
            break;
        case tpHigher:
            system = THREAD_PRIORITY_ABOVE_NORMAL;
            break;
        case tpHighest:
            system = THREAD_PRIORITY_HIGHEST;
            break;
        case tpTimeCritical:
            system = THREAD_PRIORITY_TIME_CRITICAL;
            break;
    }
    SetThreadPriority(GetCurrentThread(), system);
}
#else
// Called on the new thread before its body runs. Linux schedules ordinary
// threads by their nice value; raising it above 0 needs privileges, so the
// higher priorities stay at normal when refused.
void SetCurrentThreadPriority(TThreadPriority priority) {
    int nice = 0;
    switch (priority) {
        case tpIdle:
            nice = 19;
            break;
        case tpLowest:
            nice = 10;
            break;
        case tpLower:
            nice = 5;
            break;
        case tpNormal:
            nice = 0;
            break;
        case tpHigher:
            nice = -5;
            break;
        case tpHighest:
            nice = -10;
            break;
        case tpTimeCritical:
            nice = -15;
            break;
    }
    if (nice != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}
#endif

}  // namespace

struct TThread::Impl {
    bool createSuspended = false;
    bool started = false;
    bool selfFreeing = false;  // counted in g_selfFreeingRunning
    std::atomic<bool> terminated{false};
    std::mutex startLock;  // held while the handle is stored, so the body sees it
    std::thread thread;
};

TThread::TThread(bool CreateSuspended) : FImpl(std::make_unique<Impl>()) { FImpl->createSuspended = CreateSuspended; }

TThread::~TThread() {
    if (FImpl->thread.joinable()) {
        if (FImpl->thread.get_id() == std::this_thread::get_id()) {
            FImpl->thread.detach();  // freeing itself at the end of its body
        } else {
            FImpl->terminated.store(true);
            FImpl->thread.join();
        }
    }
}

void TThread::AfterConstruction() {
    if (!FImpl->createSuspended)
        Start();
}

void TThread::Start() {
    std::lock_guard<std::mutex> guard(FImpl->startLock);
    if (FImpl->started)
        return;
    FImpl->started = true;
    if (FreeOnTerminate) {
        FImpl->selfFreeing = true;
        std::lock_guard<std::mutex> count(g_selfFreeingLock);
        ++g_selfFreeingRunning;
    }
    try {
        FImpl->thread = std::thread([this] {
            // The creating thread stores the handle under this lock; wait for it,
            // so that a body that ends at once can detach and free safely.
            { std::lock_guard<std::mutex> wait(FImpl->startLock); }
            SetCurrentThreadPriority(Priority);
            const bool selfFreeing = FImpl->selfFreeing;
            Execute();
            if (selfFreeing) {
                delete this;
                SelfFreeingEnded();  // after the object is gone: whatever it read may go now
            }
        });
    } catch (const std::system_error&) {
        // The system made no thread: the body never runs, and nobody waits for it.
        if (FImpl->selfFreeing)
            SelfFreeingEnded();
    }
}

void TThread::Terminate() { FImpl->terminated.store(true); }

bool TThread::Terminated() const { return FImpl->terminated.load(); }

void TThread::WaitFor() {
    if (FImpl->selfFreeing)
        return;  // the object may be gone already; use AwaitSelfFreeing
    if (FImpl->thread.joinable() && FImpl->thread.get_id() != std::this_thread::get_id())
        FImpl->thread.join();
}

void TThread::AwaitSelfFreeing() {
    std::unique_lock<std::mutex> lock(g_selfFreeingLock);
    g_selfFreeingEnded.wait(lock, [] { return g_selfFreeingRunning == 0; });
}
