// TThread: starts after construction, frees itself, and the latch for
// self-freeing threads.
#include "toolkit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Counted outside the objects, since each TSleeper is already deleted when the test reads the
// total.
std::atomic<int> g_destroyed{0};

class TSleeper : public TThread {
public:
    TSleeper(std::atomic<bool>* release, std::atomic<int>* progress)
        : TThread(false), FRelease(release), FProgress(progress) {
        FreeOnTerminate = true;
        Priority = tpLower;
        // The body must not run before construction is complete.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        FConstructed = true;
    }
    ~TSleeper() override { g_destroyed.fetch_add(1); }

protected:
    void Execute() override {
        EXPECT_TRUE(FConstructed);
        while (!FRelease->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Keeps both bodies busy after release, so AwaitSelfFreeing normally has to block rather
        // than find the count already at 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        FProgress->fetch_add(1);
    }

private:
    std::atomic<bool>* FRelease;
    std::atomic<int>* FProgress;
    // A plain bool is enough: Create calls Start only after the constructor returns, and starting
    // a std::thread makes earlier writes visible to its body.
    bool FConstructed = false;
};

TEST(Thread, AwaitSelfFreeingWaitsForEverySelfFreeingThread) {
    g_destroyed = 0;
    // The threads hold pointers to these locals, so AwaitSelfFreeing must return before the test's
    // scope ends.
    std::atomic<bool> release{false};
    std::atomic<int> progress{0};
    TThread::Create<TSleeper>(&release, &progress);
    TThread::Create<TSleeper>(&release, &progress);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(progress.load(), 0);
    release = true;
    TThread::AwaitSelfFreeing();
    EXPECT_EQ(progress.load(), 2);
    // The thread runs delete this before it lowers the latch's count, so both destructors have
    // finished once the wait returns.
    EXPECT_EQ(g_destroyed.load(), 2) << "freed before the latch opens";
    TThread::AwaitSelfFreeing();  // none running: returns at once
}

class TCounter : public TThread {
public:
    TCounter() : TThread(false) {}
    std::atomic<int> loops{0};

protected:
    void Execute() override {
        while (!Terminated()) {
            loops.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST(Thread, OwnedThreadStopsOnTerminateAndWaitFor) {
    TCounter* thread = TThread::Create<TCounter>();
    // Proves the body is looping before Terminate; otherwise the thread could stop with loops
    // still at 0.
    while (thread->loops.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(thread->Terminated());
    thread->Terminate();
    thread->WaitFor();
    // WaitFor has joined the thread, so this value is final; a body still running would add
    // several loops in the next 10 ms.
    const int loops = thread->loops.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(thread->loops.load(), loops);
    delete thread;
}

class TInstant : public TThread {
public:
    explicit TInstant(std::atomic<int>* runs) : TThread(true), FRuns(runs) { FreeOnTerminate = true; }

protected:
    void Execute() override { FRuns->fetch_add(1); }

private:
    std::atomic<int>* FRuns;
};

TEST(Thread, SuspendedStartsOnlyWhenStartedAndManyEndingAtOnceAreSafe) {
    std::atomic<int> runs{0};
    TInstant* suspended = TThread::Create<TInstant>(&runs);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs.load(), 0);
    // The object may delete itself any time from here, so the pointer must not be used again.
    suspended->Start();
    for (int i = 0; i < 50; ++i)
        TThread::Create<TInstant>(&runs)->Start();
    TThread::AwaitSelfFreeing();
    // One suspended thread plus 50 from the loop gives 51.
    EXPECT_EQ(runs.load(), 51);
}

}  // namespace
