// Makes the screenshot shipped with the package metadata: the real program on a
// private X server plays a fixture, and once the whole curve is drawn and the
// marker has moved well into the file, the window's inside is saved as PPM.
//
// Usage: quavern_e2e_screenshot OUTPUT.ppm [FIXTURE [MARKER_COLUMN]]
//   FIXTURE        a file of the fixture folder (default: xm.xm)
//   MARKER_COLUMN  the shot is taken once the marker has reached it (default: 200)
// packaging/make_screenshot.sh turns the result into the committed PNG.
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

namespace {

using namespace e2e;

// The same curve in both shots: every pixel equal except in the marker columns
// and the label boxes, which move; and some curve is drawn.
bool SameCurve(const Image& a, int markerA, const Image& b, int markerB) {
    Box labelA = LabelBox(markerA), labelB = LabelBox(markerB);
    bool drawn = false;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            if (x == markerA || x == markerB || labelA.Contains(x, y) || labelB.Contains(x, y))
                continue;
            if (a.At(x, y) != b.At(x, y))
                return false;
            drawn = drawn || a.At(x, y) == kLime;
        }
    return drawn;
}

// A screenshot holding exactly one marker column (one frame, not parts of two).
bool Shot(XSession& session, Window w, Image& image, int& markerX) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        image = session.Screenshot(w);
        auto cols = MarkerColumns(image);
        if (cols.size() == 1) {
            markerX = cols[0];
            return true;
        }
        std::this_thread::sleep_for(milliseconds(7));
    }
    return false;
}

int Make(const std::string& output, const std::string& fixture, int wantedMarker) {
    TempDir dir;
    XSession session(dir.File("home"));
    Player::Options options;
    options.audioDriver = "dummy";
    Player player(session, dir, options);
    auto prompt = player.WaitForPrompt();
    if (!prompt) {
        std::fprintf(stderr, "no file prompt:\n%s", player.Stderr().c_str());
        return 1;
    }
    player.ChooseFile(*prompt, FixturePath(fixture));
    auto w = player.WaitForMainWindow();
    if (!w) {
        std::fprintf(stderr, "no main window:\n%s", player.Stderr().c_str());
        return 1;
    }

    // The scan is done when the curve stops growing; the marker is then where
    // it was asked to be. The marker only moves forward until the end of the file.
    Image image, last;
    int markerX = -1, lastMarkerX = -1;
    int stableShots = 0;
    auto until = Clock::now() + Scaled(milliseconds(120000));
    while (Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(250));
        if (!player.Running()) {
            std::fprintf(stderr, "the program ended:\n%s", player.Stderr().c_str());
            return 1;
        }
        if (!Shot(session, *w, image, markerX))
            continue;
        stableShots = (lastMarkerX >= 0 && SameCurve(image, markerX, last, lastMarkerX)) ? stableShots + 1 : 0;
        last = image;
        lastMarkerX = markerX;
        if (stableShots >= 4 && markerX >= wantedMarker) {
            image.SavePpm(output);
            std::printf("%s: %d x %d, marker at column %d\n", output.c_str(), image.width, image.height, markerX);
            return 0;
        }
    }
    std::fprintf(stderr, "the curve did not settle or the marker did not reach column %d (last at %d)\n", wantedMarker,
                 markerX);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s OUTPUT.ppm [FIXTURE [MARKER_COLUMN]]\n", argv[0]);
        return 2;
    }
    try {
        return Make(argv[1], argc > 2 ? argv[2] : "xm.xm", argc > 3 ? std::atoi(argv[3]) : 200);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
