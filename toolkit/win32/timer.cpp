// TTimer: a timer-queue timer with the system timer at 1 ms while it runs,
// posting each tick to a message-only window, so that OnTimer runs on the main
// thread from its message loop.
//
// Why not SetTimer alone: on Windows a window timer fires on the system's
// clock interrupt, every 15.6 ms by default, so a 20 ms interval comes every
// 31.2 ms (two interrupts), and the marker would lag behind the sound.
// timeBeginPeriod(1) makes the interrupt come every millisecond while a timer
// runs, and a periodic timer-queue timer keeps its schedule from the start
// (no drift from late ticks). windows/NOTES.md has the measured ticks.
#include "win32_p.h"

#include <mmsystem.h>

#include <atomic>

namespace {

constexpr wchar_t kTimerClass[] = L"QuavernTimer";
constexpr UINT kTickMessage = WM_APP + 1;

LRESULT CALLBACK TimerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace

struct TTimer::Impl {
    TTimer* timer = nullptr;
    HWND window = nullptr;  // message-only: where the ticks are posted
    unsigned intervalMs = 1000;
    bool enabled = false;
    HANDLE queueTimer = nullptr;
    // Which enabling the posted ticks belong to: a tick still queued when the
    // timer was stopped (or stopped and started again) is dropped.
    WPARAM generation = 0;
    // Set by the timer thread when it posts, cleared by the main thread when
    // the tick runs: a busy main thread gets one tick, not a pile of them.
    std::atomic<bool> tickQueued{false};

    static VOID CALLBACK Fire(PVOID context, BOOLEAN) {
        // Timer thread: post, and nothing else.
        auto* impl = static_cast<Impl*>(context);
        if (!impl->tickQueued.exchange(true))
            PostMessageW(impl->window, kTickMessage, impl->generation, 0);
    }

    void Start() {
        ++generation;
        if (window == nullptr || intervalMs == 0)
            return;  // an interval of 0 never ticks
        tickQueued.store(false);
        timeBeginPeriod(1);
        if (!CreateTimerQueueTimer(&queueTimer, nullptr, &Impl::Fire, this, intervalMs, intervalMs,
                                   WT_EXECUTEINTIMERTHREAD)) {
            queueTimer = nullptr;
            timeEndPeriod(1);
        }
    }

    void Stop() {
        if (queueTimer == nullptr)
            return;
        // Waits for a tick being posted right now; none comes after this.
        DeleteTimerQueueTimer(nullptr, queueTimer, INVALID_HANDLE_VALUE);
        queueTimer = nullptr;
        timeEndPeriod(1);
    }
};

namespace {

LRESULT CALLBACK TimerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kTickMessage) {
        auto* impl = reinterpret_cast<TTimer::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (impl == nullptr || wParam != impl->generation || !impl->enabled)
            return 0;
        impl->tickQueued.store(false);
        if (impl->timer->OnTimer)
            impl->timer->OnTimer(impl->timer);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

TTimer::TTimer(TComponent* Owner) : TComponent(Owner), FImpl(std::make_unique<Impl>()) {
    static const bool registered = [] {
        WNDCLASSEXW timerClass{};
        timerClass.cbSize = sizeof(timerClass);
        timerClass.lpfnWndProc = TimerWindowProc;
        timerClass.hInstance = GetModuleHandleW(nullptr);
        timerClass.lpszClassName = kTimerClass;
        return RegisterClassExW(&timerClass) != 0;
    }();
    (void)registered;
    FImpl->timer = this;
    FImpl->window =
        CreateWindowExW(0, kTimerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (FImpl->window != nullptr)
        SetWindowLongPtrW(FImpl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(FImpl.get()));
}

TTimer::~TTimer() {
    FImpl->Stop();
    if (FImpl->window != nullptr)
        DestroyWindow(FImpl->window);  // ticks still queued for it go with it
}

void TTimer::SetInterval(unsigned Milliseconds) {
    if (Milliseconds == FImpl->intervalMs)
        return;
    FImpl->intervalMs = Milliseconds;
    if (FImpl->enabled) {
        FImpl->Stop();
        FImpl->Start();
    }
}

void TTimer::SetEnabled(bool Enabled) {
    if (Enabled == FImpl->enabled)
        return;
    FImpl->enabled = Enabled;
    if (Enabled)
        FImpl->Start();
    else
        FImpl->Stop();
}

bool TTimer::Enabled() const { return FImpl->enabled; }
