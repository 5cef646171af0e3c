// The engine called at once from the main thread, a scan thread and the sync
// callback, with BASS_Free racing all of them. Run under ThreadSanitizer too.
#include "core_test_support.h"
#include "engine_loop.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#endif

using testsupport::openSynthetic;
using testsupport::SyntheticParams;
using namespace std::chrono_literals;

namespace {

std::atomic<int> g_syncs{0};
std::atomic<int> g_syncsDone{0};  // callbacks that have returned
std::atomic<bool> g_insideSync{false};
std::atomic<int> g_syncAction{0};

std::atomic<int> g_syncFrees{0};

enum SyncAction { LoopQuery = 0, SlowLoop = 1, FreeChannel = 2, FreeEngine = 3, SlowFreeEngine = 4 };

void BusySync(HSYNC, HCHANNEL channel, uint32_t, uint32_t) {
    g_syncs.fetch_add(1);
    switch (g_syncAction.load()) {
        case SlowLoop:
            g_insideSync = true;
            std::this_thread::sleep_for(30ms);
            [[fallthrough]];
        case LoopQuery:
            BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
            BASS_ChannelIsActive(channel);
            BASS_ChannelBytes2Seconds(channel, 4);
            if (!BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE))
                BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE);
            break;
        case FreeChannel:
            BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE);
            BASS_StreamFree(channel);
            BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
            break;
        case SlowFreeEngine:
            g_insideSync = true;
            std::this_thread::sleep_for(30ms);
            [[fallthrough]];
        case FreeEngine:
            g_syncFrees += BASS_Free();
            BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE);
            break;
    }
    g_insideSync = false;
    g_syncsDone.fetch_add(1);
}

// Reads levels until the channel ends or is released, as the scan does.
void scanUntilDead(std::uint32_t ch, std::atomic<int>* readings) {
    for (int i = 0; i < 1000000; ++i) {
        const std::uint32_t level = BASS_ChannelGetLevel(ch);
        BASS_ChannelGetPosition(ch, BASS_POS_BYTE);
        if (BASS_ChannelIsActive(ch) != BASS_ACTIVE_PLAYING || level == 0xFFFFFFFFu)
            break;
        readings->fetch_add(1);
    }
    BASS_StreamFree(ch);
}

// Every level of a decoding channel, to its end; the channel is freed.
std::vector<std::uint32_t> levelsOf(std::uint32_t ch) {
    std::vector<std::uint32_t> levels = testsupport::ReadEveryLevel(ch);
    BASS_StreamFree(ch);
    return levels;
}

}  // namespace

// The first Init prepares the module library on a thread of its own; songs
// opened at the same moment, on two threads, render as they do afterwards.
// First in this file, so that it runs before anything else has started the
// engine in this process.
TEST(CoreThreads, SongsOpenWhileTheEnginePreparesForThem) {
    const testsupport::Fixture* song = testsupport::FindFixture("xm.xm");
    ASSERT_TRUE(song);
    auto open = [&] { return BASS_MusicLoad(0, song->path.c_str(), 0, 0, BASS_MUSIC_DECODE | BASS_MUSIC_PRESCAN, 0); };
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    std::vector<std::uint32_t> first, second;
    std::thread other([&] { first = levelsOf(open()); });
    second = levelsOf(open());
    other.join();
    const std::vector<std::uint32_t> later = levelsOf(open());
    EXPECT_FALSE(later.empty());
    EXPECT_EQ(first, later);
    EXPECT_EQ(second, later);
    EXPECT_EQ(BASS_Free(), 1);
}

TEST(CoreThreads, FreeRacesScanPollingAndSyncs) {
    g_syncAction = LoopQuery;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
        g_syncs = 0;
        // A 5 ms loop at 22,050 Hz so the sync fires often, through the resampler.
        const std::uint32_t play = openSynthetic({.rate = 22050, .channels = 2, .frames = 110}, 0);
        const std::uint32_t scan =
            openSynthetic({.rate = 48000, .channels = 6, .frames = 48000 * 600, .maxChunk = 333}, BASS_STREAM_DECODE);
        ASSERT_NE(play, 0u);
        ASSERT_NE(scan, 0u);
        ASSERT_NE(BASS_ChannelSetSync(play, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, BusySync, 0), 0u);
        ASSERT_EQ(BASS_ChannelPlay(play, 0), 1);

        std::atomic<int> readings{0};
        std::atomic<bool> stopPolling{false};
        std::thread scanner(scanUntilDead, scan, &readings);
        std::thread poller([&] {
            while (!stopPolling.load()) {
                BASS_ChannelGetPosition(play, BASS_POS_BYTE);
                BASS_ChannelIsActive(play);
                std::this_thread::yield();
            }
        });
        // Even rounds free the engine while everything is starting; odd rounds
        // once the sync and the scan are both under way.
        if (round % 2 == 1) {
            EXPECT_TRUE(testsupport::WaitFor([&] { return g_syncs.load() > 0 && readings.load() > 0; }));
            EXPECT_GT(g_syncs.load(), 0);
            EXPECT_GT(readings.load(), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
        EXPECT_EQ(BASS_Free(), 1);
        scanner.join();  // ends because its handle is released
        stopPolling = true;
        poller.join();
        EXPECT_EQ(BASS_ChannelGetLevel(scan), 0xFFFFFFFFu);
        EXPECT_EQ(BASS_ChannelGetPosition(play, BASS_POS_BYTE), ~std::uint64_t{0});
    }
}

// Free on one thread while the sync callback runs, which calls into the engine
// afterwards, Free included: one of the two Frees does it, neither waits for
// the other, and Free returns only once the mixing thread has stopped.
TEST(CoreThreads, FreeWhileTheSyncCallbackRuns) {
    for (const SyncAction action : {SlowLoop, SlowFreeEngine}) {
        SCOPED_TRACE(action);
        g_syncAction = action;
        g_insideSync = false;
        g_syncFrees = 0;
        ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
        const std::uint32_t play = openSynthetic({.rate = 44100, .channels = 2, .frames = 441}, 0);
        ASSERT_NE(BASS_ChannelSetSync(play, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, BusySync, 0), 0u);
        ASSERT_EQ(BASS_ChannelPlay(play, 0), 1);
        ASSERT_TRUE(testsupport::WaitFor([] { return g_insideSync.load(); })) << "the sync never ran";
        const int freed = BASS_Free();
        if (action == SlowLoop) {
            EXPECT_EQ(freed, 1);
            EXPECT_FALSE(g_insideSync.load()) << "Free returns after the mixing thread has stopped";
        } else {
            EXPECT_EQ(freed + g_syncFrees.load(), 1);
        }
    }
    g_syncAction = LoopQuery;
    // Whoever freed it, the engine starts again.
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    EXPECT_EQ(BASS_Free(), 1);
}

TEST(CoreThreads, SyncCallbackMayFreeItsChannelOrTheEngine) {
    // Frees its own channel: playback stops, nothing deadlocks.
    g_syncAction = FreeChannel;
    g_syncs = 0;
    g_syncsDone = 0;
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    const std::uint32_t first = openSynthetic({.rate = 44100, .channels = 2, .frames = 441}, 0);
    ASSERT_NE(BASS_ChannelSetSync(first, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, BusySync, 0), 0u);
    ASSERT_EQ(BASS_ChannelPlay(first, 0), 1);
    ASSERT_TRUE(testsupport::WaitFor([] { return g_syncsDone.load() > 0; })) << "the sync never ran";
    EXPECT_EQ(g_syncs.load(), 1);
    EXPECT_EQ(BASS_ChannelIsActive(first), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_StreamFree(first), 0) << "already freed by the callback";

    // Frees the whole engine from the mixing thread.
    g_syncAction = FreeEngine;
    g_syncs = 0;
    g_syncsDone = 0;
    const std::uint32_t second = openSynthetic({.rate = 44100, .channels = 2, .frames = 441}, 0);
    ASSERT_NE(BASS_ChannelSetSync(second, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, BusySync, 0), 0u);
    ASSERT_EQ(BASS_ChannelPlay(second, 0), 1);
    ASSERT_TRUE(testsupport::WaitFor([] { return g_syncsDone.load() > 0; })) << "the sync never ran";
    EXPECT_EQ(g_syncs.load(), 1);
    EXPECT_EQ(BASS_Free(), 0) << "already freed by the callback";
    EXPECT_EQ(BASS_ChannelIsActive(second), BASS_ACTIVE_STOPPED);
    // The stopped mixing thread is joined here; the engine starts again.
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    EXPECT_EQ(BASS_Free(), 1);
    g_syncAction = LoopQuery;
}

// Two threads start and stop the engine over and over while a third opens
// channels to play: the output's start and stop never overlap, and every
// successful Init is matched by exactly one successful Free.
TEST(CoreThreads, InitRacesFree) {
    std::atomic<int> inits{0};
    std::atomic<int> frees{0};
    std::atomic<bool> cycling{true};
    auto cycle = [&] {
        for (int i = 0; i < 40; ++i) {
            inits += BASS_Init(-1, 44100, 0, nullptr, nullptr);
            frees += BASS_Free();
        }
    };
    std::thread opener([&] {
        while (cycling.load()) {
            const std::uint32_t ch = openSynthetic({.rate = 44100, .channels = 2, .frames = 4410}, 0);
            BASS_ChannelPlay(ch, 0);
            BASS_ChannelGetPosition(ch, BASS_POS_BYTE);
        }
    });
    std::thread first(cycle);
    std::thread second(cycle);
    first.join();
    second.join();
    cycling = false;
    opener.join();
    EXPECT_GT(inits.load(), 0);
    EXPECT_EQ(inits.load(), frees.load());
    ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    EXPECT_EQ(BASS_Free(), 1);
}

namespace {

std::atomic<bool> g_openHeld{false};
std::atomic<bool> g_openGoOn{false};

void HoldOpenBeforeRegistering() {
    g_openHeld = true;
    while (!g_openGoOn.load())
        std::this_thread::sleep_for(1ms);
}

}  // namespace

// An open that has passed its checks when Free runs: Free releases its channel
// too, whether it plays or decodes, and the next Init does not bring it back.
TEST(CoreThreads, FreeReleasesAChannelBeingOpened) {
    for (const std::uint32_t flags : {0u, BASS_STREAM_DECODE}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
        g_openHeld = false;
        g_openGoOn = false;
        engine::setBeforeRegisterHookForTesting(HoldOpenBeforeRegistering);
        std::atomic<std::uint32_t> opened{0};
        std::thread opener([&] { opened = openSynthetic({.rate = 44100, .channels = 2, .frames = 44100}, flags); });
        const bool held = testsupport::WaitFor([] { return g_openHeld.load(); });
        engine::setBeforeRegisterHookForTesting(nullptr);
        EXPECT_TRUE(held);
        EXPECT_EQ(BASS_Free(), 1);
        g_openGoOn = true;
        opener.join();
        const std::uint32_t ch = opened.load();
        EXPECT_EQ(BASS_ChannelGetLength(ch, BASS_POS_BYTE), ~std::uint64_t{0}) << "handle " << ch << " outlived Free";
        ASSERT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
        EXPECT_EQ(BASS_ChannelPlay(ch, 0), 0);
        EXPECT_EQ(BASS_ChannelGetLevel(ch), 0xFFFFFFFFu);
        EXPECT_EQ(BASS_Free(), 1);
    }
}

TEST(CoreThreads, HandlesStayUniqueAcrossThreads) {
    std::vector<std::uint32_t> handles[3];
    std::vector<std::thread> threads;
    for (auto& mine : handles) {
        threads.emplace_back([&mine] {
            for (int i = 0; i < 300; ++i) {
                const std::uint32_t ch =
                    openSynthetic({.rate = 8000, .channels = 1, .frames = 100}, BASS_STREAM_DECODE);
                mine.push_back(ch);
                BASS_ChannelGetLevel(ch);
                BASS_StreamFree(ch);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<std::uint32_t> all;
    for (const auto& mine : handles) {
        for (std::uint32_t h : mine) {
            EXPECT_NE(h, 0u);
            EXPECT_TRUE(all.insert(h).second) << "handle " << h << " reused";
        }
    }
}

// What the end sync does in the exit cases below.
enum class SyncExit { No, Exit, FreeThenExit, ExitWhileFreed };
std::atomic<SyncExit> g_syncExit{SyncExit::No};
std::atomic<bool> g_freeCalled{false};

void ExitingSync(HSYNC, HCHANNEL channel, uint32_t, uint32_t) {
    g_syncs.fetch_add(1);
    switch (g_syncExit.load()) {
        case SyncExit::No:
            BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE);
            break;
        case SyncExit::Exit:
            std::exit(0);
        case SyncExit::FreeThenExit:
            BASS_Free();
            std::exit(0);
        case SyncExit::ExitWhileFreed:
            // Until Free, on the main thread, waits for this thread to end.
            g_insideSync = true;
            for (int i = 0; i < 500 && !g_freeCalled.load(); ++i)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(50ms);
            std::exit(0);
    }
}

// For a case whose exit comes from another thread: waits for it with the
// no-hang bound, and ends the process with status 4 if it never came.
[[noreturn]] void awaitTheExit() {
    testsupport::WaitFor([] { return false; });
    std::exit(4);
}

// Plays a short looped channel whose end sync is ExitingSync; ends the process
// with status 3 when the engine does not start.
std::uint32_t playWithExitingSync(SyncExit action) {
    g_syncExit = action;
    if (BASS_Init(-1, 44100, 0, nullptr, nullptr) != 1)
        std::_Exit(3);
    const std::uint32_t play = openSynthetic({.rate = 22050, .channels = 2, .frames = 300}, 0);
    BASS_ChannelSetSync(play, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, ExitingSync, 0);
    BASS_ChannelPlay(play, 0);
    return play;
}

// A decoding channel that workers read ahead of its reader, slowly
// enough to be in the middle of it whenever the process ends.
std::uint32_t openReadAhead() {
    SyntheticParams params{
        .rate = 44100, .channels = 2, .frames = 44100 * 60, .maxChunk = 441, .entersMidStream = true};
    SyntheticParams slow = params;
    // Slowed by work of its own, not by sleeping: a thread stopped by the
    // process's end inside the C runtime could hold one of its locks.
    slow.sample = [](std::uint64_t frame, int channel) {
        volatile std::uint64_t spin = frame;
        for (int i = 0; i < 40; ++i)
            spin = spin * 6364136223846793005u + 1;
        return testsupport::rampSample(frame, channel);
    };
    return engine::adoptDecoderForTesting(std::make_unique<testsupport::SyntheticDecoder>(params), BASS_STREAM_DECODE,
                                          [slow] { return std::make_unique<testsupport::SyntheticDecoder>(slow); });
}

// However a program ends, from whichever thread, with the engine in whatever
// state, the process ends normally with the status given: no abort, no hang
// (each case runs in a child process). Status 4 means the case never got as far
// as its exit.
TEST(CoreThreadsDeathTest, EveryExitEndsNormally) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"on the main thread while a channel plays and its sync fires, without Free",
         [] {
             playWithExitingSync(SyncExit::No);
             testsupport::WaitFor([] { return g_syncs.load() > 0; });
             std::this_thread::sleep_for(50ms);
             std::exit(g_syncs.load() > 0 ? 0 : 4);
         }},
        {"inside the end sync, on the mixing thread",
         [] {
             playWithExitingSync(SyncExit::Exit);
             awaitTheExit();
         }},
        {"inside the end sync while a program thread scans a channel read ahead",
         [] {
             const std::uint32_t scan = openReadAhead();
             std::atomic<int> readings{0};
             std::thread(scanUntilDead, scan, &readings).detach();
             if (!testsupport::WaitFor([&] { return readings.load() > 100; }))
                 std::exit(4);
             playWithExitingSync(SyncExit::Exit);
             awaitTheExit();
         }},
        {"inside the end sync, after the sync freed the engine",
         [] {
             playWithExitingSync(SyncExit::FreeThenExit);
             awaitTheExit();
         }},
        {"inside the end sync while the main thread's Free waits for it",
         [] {
             playWithExitingSync(SyncExit::ExitWhileFreed);
             if (!testsupport::WaitFor([] { return g_insideSync.load(); }))
                 std::exit(4);
             g_freeCalled = true;
             BASS_Free();
             awaitTheExit();
         }},
        {"on a thread of the program's own while another scans and the main thread polls",
         [] {
             const std::uint32_t play = playWithExitingSync(SyncExit::No);
             const std::uint32_t scan = openReadAhead();
             std::atomic<int> readings{0};
             // Let go, as a program's threads are that it never joins.
             std::thread(scanUntilDead, scan, &readings).detach();
             std::thread([&] {
                 testsupport::WaitFor([&] { return readings.load() > 100 && g_syncs.load() > 0; });
                 std::exit(readings.load() > 100 ? 0 : 4);
             }).detach();
             for (;;) {
                 BASS_ChannelGetPosition(play, BASS_POS_BYTE);
                 BASS_ChannelIsActive(play);
                 BASS_ChannelGetPosition(scan, BASS_POS_BYTE);
                 std::this_thread::yield();
             }
         }},
        {"on the main thread while a decoding channel is read ahead, without Init",
         [] {
             const std::uint32_t scan = openReadAhead();
             for (int i = 0; i < 100; ++i)
                 BASS_ChannelGetLevel(scan);
             std::exit(BASS_ChannelGetLevel(scan) != 0xFFFFFFFFu ? 0 : 4);
         }},
        {"on a thread of the program's own while the main thread waits for a reading made ahead",
         [] {
             const std::uint32_t scan = openReadAhead();
             std::thread([] {
                 std::this_thread::sleep_for(100ms);
                 std::exit(0);
             }).detach();
             for (;;)
                 BASS_ChannelGetLevel(scan);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.run(), testing::ExitedWithCode(0), "");
    }
}

#ifdef _WIN32
namespace {

// GCC's emulated thread-locals (libgcc's __emutls_get_address) make a
// thread-local on its first use in the process under winpthreads' once and
// mutex; they are counted here, on threads other than the test's own, by
// pointing libgcc's imports of the two at these.
DWORD g_testThread = 0;
std::atomic<int> g_runtimeLocks{0};
int (*g_realOnce)(void*, void (*)()) = nullptr;
int (*g_realLock)(void*) = nullptr;

int CountedOnce(void* once, void (*init)()) {
    if (GetCurrentThreadId() != g_testThread)
        g_runtimeLocks.fetch_add(1);
    return g_realOnce(once, init);
}

int CountedLock(void* mutex) {
    if (GetCurrentThreadId() != g_testThread)
        g_runtimeLocks.fetch_add(1);
    return g_realLock(mutex);
}

// Points `module`'s import `name` from `dll` at `replacement`; returns what it
// pointed at, or null when the module imports no such function.
void* replaceImport(HMODULE module, const char* dll, const char* name, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* from = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); from->Name; ++from) {
        if (_stricmp(reinterpret_cast<const char*>(base + from->Name), dll) != 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + from->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + from->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0)
                continue;
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
            void* was = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return was;
        }
    }
    return nullptr;
}

// Points libgcc's imports of winpthreads' once and mutex lock at the
// counters; false when it has none.
bool countTheRuntimesLocks() {
    g_testThread = GetCurrentThreadId();
    HMODULE libgcc = GetModuleHandleW(L"libgcc_s_seh-1.dll");
    if (!libgcc)
        libgcc = GetModuleHandleW(L"libgcc_s_dw2-1.dll");
    if (!libgcc)
        return false;
    g_realOnce = reinterpret_cast<int (*)(void*, void (*)())>(
        replaceImport(libgcc, "libwinpthread-1.dll", "pthread_once", reinterpret_cast<void*>(&CountedOnce)));
    g_realLock = reinterpret_cast<int (*)(void*)>(
        replaceImport(libgcc, "libwinpthread-1.dll", "pthread_mutex_lock", reinterpret_cast<void*>(&CountedLock)));
    return g_realOnce && g_realLock;
}

// Runs a read-ahead thread and a mixing thread (the engine's warm-up thread
// beside it), then a thread of the program's own that makes the runtime's
// exception state as the libraries' unload code does; exits 0 if none of them
// took the runtime's locks.
[[noreturn]] void runTheEnginesThreadsCountingTheRuntimesLocks() {
    if (!countTheRuntimesLocks()) {
        std::fprintf(stderr, "libgcc's imports of winpthreads were not found\n");
        std::_Exit(3);
    }
    static std::atomic<bool> aheadOpened{false};
    const SyntheticParams params{.rate = 44100, .channels = 2, .frames = 44100 * 60, .entersMidStream = true};
    const std::uint32_t scan = engine::adoptDecoderForTesting(
        std::make_unique<testsupport::SyntheticDecoder>(params), BASS_STREAM_DECODE, [params] {
            aheadOpened = true;
            return std::make_unique<testsupport::SyntheticDecoder>(params);
        });
    playWithExitingSync(SyncExit::No);
    testsupport::WaitFor([] { return aheadOpened.load() && g_syncs.load() > 0; });
    const int byEngineThreads = g_runtimeLocks.load();
    std::thread([] {
        [[maybe_unused]] static volatile int sink;
        sink = std::uncaught_exceptions();
    }).join();
    const int byExceptionState = g_runtimeLocks.load() - byEngineThreads;
    std::fprintf(stderr,
                 "read ahead: %d, synced: %d; the runtime's locks taken by the engine's threads: %d, "
                 "by a thread's exception state: %d\n",
                 aheadOpened.load() ? 1 : 0, g_syncs.load(), byEngineThreads, byExceptionState);
    BASS_StreamFree(scan);
    std::_Exit(aheadOpened.load() && g_syncs.load() > 0 && byEngineThreads == 0 && byExceptionState == 0 ? 0 : 4);
}

}  // namespace

// When a process ends, Windows stops its other threads wherever they stand and
// then runs the libraries' unload code on the exiting thread, which makes
// thread-local state too (libstdc++'s exception state, from the iostreams of
// libopenmpt). A thread stopped inside a first use would leave the runtime's
// lock taken and the exit hung (a few exits in a hundred did, under Wine on a
// busy machine). So once the engine is loaded, none of its threads, nor a
// thread's exception state, takes those locks. In a child process, where
// nothing but the libraries' loading and GoogleTest have made thread-local
// state yet.
TEST(CoreThreadsDeathTest, NoThreadMakesTheRuntimesThreadLocalsFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(runTheEnginesThreadsCountingTheRuntimesLocks(), testing::ExitedWithCode(0), "");
}
#endif
