// The end-to-end harness (harness.h): the picture.
#include "harness.h"

namespace e2e {

// Draws the waveform expected for given levels and finds markers and their label areas by column.
// Left levels rise from row 100 and right ones descend from row 102, so row 101 stays black; a
// level of 16384 gives 50 lime pixels.
Image ExpectedWaveform(const Levels& levels) {
    Image img;
    img.width = kDisplayWidth;
    img.height = kDisplayHeight;
    img.pixels.assign(static_cast<size_t>(kDisplayWidth) * kDisplayHeight, kBlack);
    constexpr int kMid = 100;
    for (int i = 0; i < kDisplayWidth; ++i) {
        int l = static_cast<int>(levels.left[i] / 32768.0 * kMid);
        int r = static_cast<int>(levels.right[i] / 32768.0 * kMid);
        for (int k = 0; k < l; ++k)
            img.At(i, kMid - k) = kLime;
        for (int k = 0; k < r; ++k)
            img.At(i, kMid + 2 + k) = kLime;
    }
    return img;
}

std::vector<int> MarkerColumns(const Image& image) {
    std::vector<int> cols;
    for (int x = 0; x < image.width; ++x) {
        bool all = true;
        for (int y = 0; y < image.height && all; ++y)
            all = image.At(x, y) == kWhite;
        if (all)
            cols.push_back(x);
    }
    return cols;
}

Box LabelBox(int markerX) {
    // Past 580 the label goes left of the marker: 600 gives 562, while 100 gives 102.
    int left = markerX > 580 ? markerX - 38 : markerX + 2;
    return Box{left - 1, 0, left + 45, 16};
}

}  // namespace e2e
