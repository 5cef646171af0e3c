// One frame of the picture: the whole curve (every column full) and the marker.
#include "display.h"
#include "reference.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>

#include <array>
#include <cstdlib>

namespace {

using testsupport::kDisplayHeight;
using testsupport::kDisplayWidth;

using Levels = std::array<std::atomic<std::int16_t>, kDisplayWidth>;

// Every column but the first at full scale: close to the most a frame draws.
struct FullLevels {
    Levels left{}, right{};
    FullLevels()
    {
        for (int i = 1; i < kDisplayWidth; ++i) {
            left[i] = 32767;
            right[i] = 32767;
        }
    }
};

const FullLevels& FullScaleLevels()
{
    static const FullLevels levels;
    return levels;
}

void BM_Frame(benchmark::State& state)
{
    TBitmap bitmap;
    bitmap.SetSize(kDisplayWidth, kDisplayHeight);
    const auto& [left, right] = FullScaleLevels();
    std::int32_t x = 0;
    for (auto _ : state) {
        RenderWaveform(&bitmap, left.data(), right.data(), kDisplayWidth);
        DrawPositionMarker(&bitmap, 0, clWhite, x, x / 10);
        x = (x + 1) % kDisplayWidth;
        benchmark::DoNotOptimize(bitmap.Pixel(1, 1));
    }
}
BENCHMARK(BM_Frame)->Unit(benchmark::kMicrosecond);

void BM_WaveformOnly(benchmark::State& state)
{
    TBitmap bitmap;
    bitmap.SetSize(kDisplayWidth, kDisplayHeight);
    const auto& [left, right] = FullScaleLevels();
    for (auto _ : state) {
        RenderWaveform(&bitmap, left.data(), right.data(), kDisplayWidth);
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
