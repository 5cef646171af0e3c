#include "lifetime.h"
#include "playing_voice.h"
#include "reading_channel.h"

#ifdef QUAVERN_ENGINE_TESTING
#include "test_hooks.h"
#endif

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace engine {

namespace {

// The engine's process-wide objects that are not plain values are made once
// and never destroyed. A program may end (exit) on one thread while others are
// still inside engine calls, or from a sync callback on the mixing thread,
// whose own thread object then can be neither joined nor destroyed: none of
// them may find these objects gone. An engine still running at exit is freed
// first all the same (ShutdownAtExit below).
template <class T>
T& immortal() {
    return *new T();
}

Registry& g_registry = immortal<Registry>();

// Guards g_output, g_orphan and the warm-up's thread (below); taken alone,
// never held while joining a thread or calling back into user code.
std::mutex& g_lifeMutex = immortal<std::mutex>();
std::shared_ptr<Output>& g_output = immortal<std::shared_ptr<Output>>();
// A mixing thread stopped from inside its own sync callback (the callback freed
// the engine): it cannot join itself, so the next Init/Free (or exit) joins it.
std::thread& g_orphan = immortal<std::thread>();

// Prepares the module library while the user is still choosing a file: started
// by the first successful Init, joined by the next Free (or at exit).
std::thread& g_warmUp = immortal<std::thread>();  // guarded by g_lifeMutex
bool g_warmUpStarted = false;                     // guarded by g_lifeMutex

void joinWarmUp() {
    std::thread warmUp;
    {
        std::lock_guard lock(g_lifeMutex);
        warmUp = std::move(g_warmUp);
    }
    if (warmUp.joinable())
        warmUp.join();
}

#ifdef QUAVERN_ENGINE_TESTING
// Runs in every open just before registration.
std::atomic<void (*)()> g_beforeRegisterHook{nullptr};
// Whether decoding channels may read ahead on workers of their own.
std::atomic<bool> g_decodeAhead{true};
#endif

// Init and Free take turns for their whole length: SDL's audio subsystem must
// never start on one thread while it stops on another. A sync callback calling
// Free must not wait for a Free that is stopping its mixing thread (that Free
// waits for the callback to return); it gives up instead, as the engine is
// being freed anyway. The turn is a flag under a mutex so that this wait can
// end on either condition; the mutex itself is held only for the flag.
std::mutex& g_turnMutex = immortal<std::mutex>();
std::condition_variable& g_turnChanged = immortal<std::condition_variable>();
bool g_turnTaken = false;      // guarded by g_turnMutex
bool g_stoppingMixer = false;  // guarded by g_turnMutex

class LifeTurn {
public:
    LifeTurn() = default;
    LifeTurn(const LifeTurn&) = delete;
    LifeTurn& operator=(const LifeTurn&) = delete;
    ~LifeTurn() { release(); }

    // Waits for the turn; false only on a mixing thread while the holder stops
    // a mixing thread.
    bool take() {
        const bool onMixer = onMixingThread();
        std::unique_lock lock(g_turnMutex);
        g_turnChanged.wait(lock, [onMixer] { return !g_turnTaken || (onMixer && g_stoppingMixer); });
        if (g_turnTaken)
            return false;
        g_turnTaken = true;
        m_held = true;
        return true;
    }
    // From here until release() the holder may wait for a mixing thread.
    void stoppingMixer() {
        {
            std::lock_guard lock(g_turnMutex);
            g_stoppingMixer = true;
        }
        g_turnChanged.notify_all();
    }
    void release() {
        if (!m_held)
            return;
        m_held = false;
        {
            std::lock_guard lock(g_turnMutex);
            g_turnTaken = false;
            g_stoppingMixer = false;
        }
        g_turnChanged.notify_all();
    }

private:
    bool m_held = false;
};

// Joins the stopped mixing thread left in g_orphan, unless it is the calling
// thread (a sync callback still running on it); that one is joined later.
void joinOrphan() {
    for (;;) {
        std::thread orphan;
        {
            std::lock_guard lock(g_lifeMutex);
            if (!g_orphan.joinable() || g_orphan.get_id() == std::this_thread::get_id())
                return;
            orphan = std::move(g_orphan);
        }
        orphan.join();
    }
}

// Keeps the calling mixing thread, just stopped by its own sync callback, for a
// later join; first joins an earlier one kept there.
void keepOrphan(std::thread self) {
    for (;;) {
        std::thread previous;
        {
            std::lock_guard lock(g_lifeMutex);
            if (!g_orphan.joinable()) {
                g_orphan = std::move(self);
                return;
            }
            previous = std::move(g_orphan);
        }
        previous.join();
    }
}

// The threads of the channels' own (a decoding channel's read-ahead), stopped
// by their release, have ended when this returns, also where a call in flight
// still holds a channel: none outlives the engine, or the process at exit.
void waitForChannelThreads(const std::vector<std::shared_ptr<Channel>>& released) {
    for (const auto& channel : released)
        channel->waitForThreads();
}

// Whether the library is being unloaded because the process ends. On Windows
// every other thread of the process has then been stopped wherever it stood,
// a lock of ours or of SDL's perhaps held (the audio thread holds its
// device's lock while it runs our callback): freeing the engine could wait
// for it forever, and the system reclaims everything anyway. On POSIX the
// other threads run on while the process exits, and the engine is freed.
bool processEnding() {
#ifdef _WIN32
    using ShutdownInProgress = BOOLEAN(WINAPI*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto inProgress = ntdll ? reinterpret_cast<ShutdownInProgress>(
                                        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
                                  : nullptr;
    return inProgress != nullptr && inProgress() != 0;
#else
    return false;
#endif
}

#ifdef _WIN32
// Thread-local state is made on its first use, and on Windows that first use
// takes locks of the runtime's (GCC's emulated thread-locals: a once and a
// mutex of winpthreads, which are not critical sections). When the process
// ends, the system stops every other thread wherever it stands and then runs
// the libraries' unload code on the exiting thread; that code uses
// thread-local state too (libstdc++'s exception state, from the destructor of
// the iostreams that libopenmpt holds). A read-ahead or mixing thread stopped
// inside the process's first use of one would leave such a lock taken for
// good, and the process would never end: under Wine a few exits in a hundred
// hung so on a busy machine. So the first uses of the runtime's (its
// exception state, std::call_once's) and of the engine's are made here, as
// the library loads, on the loading thread, before any thread of the engine's
// exists (the engine's own thread-locals: beside each).
struct MakeThreadStateAtLoad {
    MakeThreadStateAtLoad() {
        [[maybe_unused]] static volatile int sink;
        sink = std::uncaught_exceptions();  // declared pure: the store keeps the call
        static std::once_flag once;
        std::call_once(once, [] {});
    }
};
const MakeThreadStateAtLoad g_makeThreadStateAtLoad;
#endif

// Called at library unload: an engine left running is freed, so that its
// threads stop and the sound server sees its stream closed. An exit from a
// sync callback runs this on the mixing thread, which is then kept in
// g_orphan: it ends with the process.
struct ShutdownAtExit {
    ShutdownAtExit() = default;
    ShutdownAtExit(const ShutdownAtExit&) = delete;
    ShutdownAtExit& operator=(const ShutdownAtExit&) = delete;
    ~ShutdownAtExit() {
        if (processEnding())
            return;
        freeEngine();
        // Decoding channels need no output: without one (or opened since the
        // last Free) they are still here.
        waitForChannelThreads(g_registry.beginRelease());
        g_registry.endRelease();
        joinOrphan();
        joinWarmUp();
    }
};
ShutdownAtExit g_shutdownAtExit;

}  // namespace

Registry& registry() { return g_registry; }

std::shared_ptr<Output> currentOutput() {
    std::lock_guard lock(g_lifeMutex);
    return g_output;
}

bool initEngine() {
    if (onMixingThread())
        return false;  // not from a sync callback
    joinOrphan();
    LifeTurn turn;
    turn.take();  // never refused off the mixing thread
    if (currentOutput())
        return false;
    std::shared_ptr<Output> output;
    try {
        output = Output::open();
    } catch (...) {
        output = nullptr;
    }
    std::lock_guard lock(g_lifeMutex);
    g_output = std::move(output);
    if (g_output && !g_warmUpStarted) {
        g_warmUpStarted = true;
        try {
            g_warmUp = std::thread(warmUpMusicDecoder);
        } catch (const std::system_error&) {
            // Without a thread the first song pays for the set-up itself.
        }
    }
    return g_output != nullptr;
}

bool freeEngine() {
    LifeTurn turn;
    if (!turn.take())
        return false;
    std::shared_ptr<Output> output;
    {
        std::lock_guard lock(g_lifeMutex);
        output = std::move(g_output);
    }
    if (!output)
        return false;
    // Calls in flight keep their channel alive until they return; every new
    // call on these handles fails, and opens under way are refused.
    const auto released = g_registry.beginRelease();
    turn.stoppingMixer();
    std::thread self;
    output->shutdown(&self);
    waitForChannelThreads(released);
    g_registry.endRelease();
    turn.release();
    // Joins wait for sync callbacks, which may call Init or Free: the turn is
    // no longer held.
    if (self.joinable())
        keepOrphan(std::move(self));
    else
        joinOrphan();
    joinWarmUp();
    return true;
}

std::uint32_t adoptChannel(std::unique_ptr<Decoder> decoder, ChannelKind kind, DecodeAhead::Opener reopen) {
    if (!decoder)
        return 0;
    const AudioFormat format = decoder->format();
    const bool entersExactly = decoder->entersMidStreamExactly();
    if (format.rate <= 0 || format.channels <= 0 || decoder->lengthFrames() == 0)
        return 0;
    // Read before the checks: a Free from here on releases this channel too,
    // by refusing its registration below.
    const std::uint64_t epoch = g_registry.epoch();
    // A channel to play needs the output; a decoding channel does not.
    if (kind == ChannelKind::Play && !currentOutput())
        return 0;
    const std::uint32_t handle = g_registry.newHandle();
    if (handle == 0)
        return 0;
#ifdef QUAVERN_ENGINE_TESTING
    if (!g_decodeAhead.load(std::memory_order_relaxed))
        reopen = nullptr;
#endif
    std::shared_ptr<Channel> channel;
    if (kind == ChannelKind::Decode) {
        auto reading = std::make_shared<ReadingChannel>(handle, std::move(decoder));
        if (reopen && entersExactly)
            reading->startDecodeAhead(std::move(reopen));
        channel = std::move(reading);
    } else {
        channel = std::make_shared<PlayingVoice>(handle, std::move(decoder));
    }
    if (!channel->usable())
        return 0;
#ifdef QUAVERN_ENGINE_TESTING
    if (const auto hook = g_beforeRegisterHook.load(std::memory_order_acquire))
        hook();
#endif
    return g_registry.add(std::move(channel), epoch) ? handle : 0;
}

#ifdef QUAVERN_ENGINE_TESTING
void setBeforeRegisterHookForTesting(void (*hook)()) { g_beforeRegisterHook.store(hook, std::memory_order_release); }

void setDecodeAheadForTesting(bool enabled) { g_decodeAhead.store(enabled, std::memory_order_relaxed); }
#endif

}  // namespace engine
