// timer_tick (Windows): how often a 20 ms timer really ticks. The baseline is
// the plain window timer (SetTimer, WM_TIMER) measured in the same run; then
// the toolkit's TTimer, which the program's picture runs on. Prints the mean,
// median, 95th percentile and longest interval of each, and the mean against
// the 20 ms asked for. Not a test: it asserts nothing.
//
//   timer_tick [seconds per timer, default 5]
#include "toolkit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kIntervalMs = 20;

std::vector<Clock::time_point> g_ticks;

void Pump(Clock::time_point until) {
    MSG msg;
    while (Clock::now() < until) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

void Report(const char* name, double seconds) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < g_ticks.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(g_ticks[i] - g_ticks[i - 1]).count());
    if (gaps.empty()) {
        std::printf("%-28s no ticks in %.0f s\n", name, seconds);
        return;
    }
    double sum = 0;
    for (double g : gaps)
        sum += g;
    const double mean = sum / double(gaps.size());
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps[gaps.size() / 2];
    const double p95 = gaps[std::min(gaps.size() - 1, gaps.size() * 95 / 100)];
    std::printf("%-28s ticks %4zu  mean %6.2f ms  median %6.2f ms  p95 %6.2f ms  max %6.2f ms  mean/%u ms %.3f\n", name,
                gaps.size() + 1, mean, median, p95, gaps.back(), kIntervalMs, mean / kIntervalMs);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER) {
        g_ticks.push_back(Clock::now());
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    TApplication app;
    app.Initialize();

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"TimerTickBaseline";
    RegisterClassExW(&windowClass);
    HWND window = CreateWindowExW(0, L"TimerTickBaseline", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);

    g_ticks.clear();
    SetTimer(window, 1, kIntervalMs, nullptr);
    Pump(Clock::now() + span);
    KillTimer(window, 1);
    Report("SetTimer (baseline)", seconds);

    g_ticks.clear();
    TTimer timer(nullptr);
    timer.OnTimer = [](TObject*) { g_ticks.push_back(Clock::now()); };
    timer.SetInterval(kIntervalMs);
    timer.SetEnabled(true);
    Pump(Clock::now() + span);
    timer.SetEnabled(false);
    Report("TTimer", seconds);

    DestroyWindow(window);
    return 0;
}
