#include "display.h"

#include <cstdio>

namespace {

// trunc(level / 32768 * mid): a full-scale element reaches mid rows.
int LevelRows(std::int16_t level, int mid) { return static_cast<int>(static_cast<double>(level) / 32768.0 * mid); }

}  // namespace

void RenderWaveform(TBitmap* backBuffer, const std::atomic<std::int16_t>* levelsLeft,
                    const std::atomic<std::int16_t>* levelsRight, int count) {
    if (backBuffer == nullptr)
        return;
    TCanvas* canvas = backBuffer->Canvas();
    canvas->Brush()->Color = clBlack;
    canvas->FillRect(Rect(0, 0, backBuffer->Width(), backBuffer->Height()));
    if (levelsLeft == nullptr || levelsRight == nullptr)
        return;
    const int mid = backBuffer->Height() / 2;
    canvas->Pen()->Color = clLime;
    for (int i = 0; i < count; ++i) {
        // Relaxed: each element is one whole value; columns still being scanned
        // simply show their latest peak.
        const int left = LevelRows(levelsLeft[i].load(std::memory_order_relaxed), mid);
        const int right = LevelRows(levelsRight[i].load(std::memory_order_relaxed), mid);
        canvas->MoveTo(i, mid);
        canvas->LineTo(i, mid - left);
        canvas->MoveTo(i, mid + 2);
        canvas->LineTo(i, mid + 2 + right);
    }
}

std::string FormatElapsed(std::int64_t seconds) {
    if (seconds < 0)
        seconds = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02d", static_cast<long long>(seconds / 60), static_cast<int>(seconds % 60));
    return text;
}

void DrawPositionMarker(TBitmap* backBuffer, int textTop, TColor colour, std::int32_t x, std::int64_t seconds) {
    if (backBuffer == nullptr)
        return;
    TCanvas* canvas = backBuffer->Canvas();
    canvas->Pen()->Color = colour;
    canvas->MoveTo(x, 0);
    canvas->LineTo(x, backBuffer->Height());

    canvas->Font()->Color = colour;
    canvas->Font()->Style = fsBold;
    // Near the right edge the label moves to the line's left, where it fits.
    const int textLeft = x > backBuffer->Width() - 20 ? x - 38 : x + 2;
    SetBkMode(canvas->Handle(), TRANSPARENT);
    canvas->TextOut(textLeft, textTop, FormatElapsed(seconds));
}
