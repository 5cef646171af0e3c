// TThread on std::thread. A thread that frees itself is detached, so a latch
// (a count of such threads still running) tells the program when all have ended.
#include "toolkit.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::mutex g_selfFreeingLock;
std::condition_variable g_selfFreeingEnded;
int g_selfFreeingRunning = 0;  // guarded by g_selfFreeingLock

// Linux schedules ordinary threads by their nice value; raising it above 0
// needs privileges, so the higher priorities stay at normal when refused.
int NiceFor(TThreadPriority priority)
{
    switch (priority) {
    case tpIdle: return 19;
    case tpLowest: return 10;
    case tpLower: return 5;
    case tpNormal: return 0;
    case tpHigher: return -5;
    case tpHighest: return -10;
    case tpTimeCritical: return -15;
    }
    return 0;
}

}  // namespace

struct TThread::Impl {
    bool createSuspended = false;
    bool started = false;
    bool selfFreeing = false;  // counted in g_selfFreeingRunning
    std::atomic<bool> terminated{false};
    std::mutex startLock;  // held while the handle is stored, so the body sees it
    std::thread thread;
};

TThread::TThread(bool CreateSuspended) : FImpl(std::make_unique<Impl>())
{
    FImpl->createSuspended = CreateSuspended;
}

TThread::~TThread()
{
    if (FImpl->thread.joinable()) {
        if (FImpl->thread.get_id() == std::this_thread::get_id()) {
            FImpl->thread.detach();  // freeing itself at the end of its body
        } else {
            FImpl->terminated.store(true);
            FImpl->thread.join();
        }
    }
}

void TThread::AfterConstruction()
{
    if (!FImpl->createSuspended)
        Start();
}

void TThread::Start()
{
    std::lock_guard<std::mutex> guard(FImpl->startLock);
    if (FImpl->started)
        return;
    FImpl->started = true;
    if (FreeOnTerminate) {
        FImpl->selfFreeing = true;
        std::lock_guard<std::mutex> count(g_selfFreeingLock);
        ++g_selfFreeingRunning;
    }
    FImpl->thread = std::thread([this] {
        // The creating thread stores the handle under this lock; wait for it,
        // so that a body that ends at once can detach and free safely.
        { std::lock_guard<std::mutex> wait(FImpl->startLock); }
        const int nice = NiceFor(Priority);
        if (nice != 0)
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
        Execute();
        if (FImpl->selfFreeing) {
            delete this;
            std::lock_guard<std::mutex> count(g_selfFreeingLock);
            if (--g_selfFreeingRunning == 0)
                g_selfFreeingEnded.notify_all();
        }
    });
}

void TThread::Terminate() { FImpl->terminated.store(true); }

bool TThread::Terminated() const { return FImpl->terminated.load(); }

void TThread::WaitFor()
{
    if (FImpl->selfFreeing)
        return;  // the object may be gone already; use AwaitSelfFreeing
    if (FImpl->thread.joinable() && FImpl->thread.get_id() != std::this_thread::get_id())
        FImpl->thread.join();
}

void TThread::AwaitSelfFreeing()
{
    std::unique_lock<std::mutex> lock(g_selfFreeingLock);
    g_selfFreeingEnded.wait(lock, [] { return g_selfFreeingRunning == 0; });
}
