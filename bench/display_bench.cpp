// One frame of the picture: the whole curve (600 full columns) and the marker.
#include "display.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <array>
#include <cstdlib>

namespace {

void BM_Frame(benchmark::State& state)
{
    TBitmap bitmap;
    bitmap.SetSize(600, 201);
    static std::array<std::atomic<std::int16_t>, 600> left{}, right{};
    for (int i = 1; i < 600; ++i) {
        left[i] = 32767;
        right[i] = 32767;
    }
    std::int32_t x = 0;
    for (auto _ : state) {
        RenderWaveform(&bitmap, left.data(), right.data(), 600);
        DrawPositionMarker(&bitmap, 0, clWhite, x, x / 10);
        x = (x + 1) % 600;
        benchmark::DoNotOptimize(bitmap.Pixel(1, 1));
    }
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMicrosecond);

void BM_WaveformOnly(benchmark::State& state)
{
    TBitmap bitmap;
    bitmap.SetSize(600, 201);
    static std::array<std::atomic<std::int16_t>, 600> left{}, right{};
    for (int i = 1; i < 600; ++i) {
        left[i] = 32767;
        right[i] = 32767;
    }
    for (auto _ : state) {
        RenderWaveform(&bitmap, left.data(), right.data(), 600);
        benchmark::DoNotOptimize(bitmap.Pixel(1, 1));
    }
}
BENCHMARK(BM_WaveformOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);  // fonts for the label
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
