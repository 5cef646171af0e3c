// Checks on what the sound device received.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace e2e {

// Waits until the capture holds `periods` whole plays of a file of `fileFrames`
// frames after its first sound; returns whether it got there.
inline bool WaitForCapturedPeriods(Player& player, size_t fileFrames, double periods, milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        Pcm c = ReadCapture(player.CapturePath());
        size_t first = FirstSoundFrame(c);
        if (first < c.Frames() && static_cast<double>(c.Frames() - first) >= periods * static_cast<double>(fileFrames))
            return true;
        if (Clock::now() >= deadline || !player.Running())
            return false;
        std::this_thread::sleep_for(milliseconds(100));
    }
}

// The capture, from its first sound on, is the file again and again, sample for
// sample, for at least `minPeriods` plays. The last `tailFrames` are not
// compared: the output may stop in the middle of a buffer when the program ends.
inline ::testing::AssertionResult LoopsBitExact(const Pcm& capture, const Pcm& file, double minPeriods,
                                                size_t tailFrames) {
    if (file.channels != capture.channels || file.rate != capture.rate)
        return ::testing::AssertionFailure() << "file format differs from the output's";
    size_t capFirst = FirstSoundFrame(capture);
    size_t fileFirst = FirstSoundFrame(file);
    if (capFirst == capture.Frames())
        return ::testing::AssertionFailure() << "the capture is silent";
    if (capFirst < fileFirst)
        return ::testing::AssertionFailure() << "sound starts at frame " << capFirst
                                             << " of the capture, before the file's first sound frame " << fileFirst;
    const size_t offset = capFirst - fileFirst;
    const size_t n = file.Frames();
    const int ch = file.channels;
    size_t end = capture.Frames() > tailFrames ? capture.Frames() - tailFrames : 0;
    if (end < offset || static_cast<double>(end - offset) < minPeriods * static_cast<double>(n))
        return ::testing::AssertionFailure()
               << "only " << (end > offset ? end - offset : 0) << " frames captured after the start of the sound; need "
               << minPeriods << " x " << n;
    size_t mismatches = 0, firstBad = 0;
    for (size_t f = offset; f < end; ++f) {
        size_t k = (f - offset) % n;
        for (int c = 0; c < ch; ++c)
            if (capture.samples[f * ch + c] != file.samples[k * ch + c]) {
                if (mismatches++ == 0)
                    firstBad = f;
                break;
            }
    }
    if (mismatches) {
        size_t k = (firstBad - offset) % n;
        std::ostringstream s;
        s << mismatches << " of " << (end - offset) << " frames differ; the first at capture frame " << firstBad
          << " (play " << (firstBad - offset) / n + 1 << ", file frame " << k << "): got "
          << capture.samples[firstBad * ch] << "," << capture.samples[firstBad * ch + 1] << " expected "
          << file.samples[k * ch] << "," << file.samples[k * ch + 1];
        return ::testing::AssertionFailure() << s.str();
    }
    return ::testing::AssertionSuccess() << (end - offset) << " frames equal";
}

// Normalised correlation of two stretches of the left channels.
inline double Correlation(const Pcm& a, size_t aFrom, const Pcm& b, size_t bFrom, size_t frames) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < frames; ++i) {
        double x = a.samples[(aFrom + i) * a.channels], y = b.samples[((bFrom + i) % b.Frames()) * b.channels];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The capture follows `reference` (an independent decode of the same file)
// around the loop: aligned at the start by correlation, then window by window,
// period after period, still aligned with no drift. A gap or an overlap at the
// seam shifts every later window and breaks the match.
// `compareFrames`, when non-zero, limits the check to that many frames from the start.
inline ::testing::AssertionResult LoopsLike(const Pcm& capture, const Pcm& reference, double minPeriods,
                                            double minCorrelation, size_t tailFrames, size_t compareFrames = 0) {
    const size_t n = reference.Frames();
    size_t first = FirstSoundFrame(capture);
    if (first == capture.Frames())
        return ::testing::AssertionFailure() << "the capture is silent";
    const size_t window = 2205;  // 50 ms
    // Where in the capture does the reference's frame 0 fall? Search the first
    // period's worth around the first sound.
    size_t searchFrom = first > 4410 ? first - 4410 : 0;
    size_t best = searchFrom;
    double bestC = -2;
    size_t probe = std::min<size_t>(n / 2, 44100);
    for (size_t o = searchFrom; o < first + 4410 && o + probe < capture.Frames(); ++o) {
        double c = Correlation(capture, o, reference, 0, probe);
        if (c > bestC) {
            bestC = c;
            best = o;
        }
    }
    if (bestC < minCorrelation)
        return ::testing::AssertionFailure()
               << "the start of the capture does not match the file (correlation " << bestC << ")";
    size_t end = capture.Frames() > tailFrames ? capture.Frames() - tailFrames : 0;
    if (end < best || static_cast<double>(end - best) < minPeriods * static_cast<double>(n))
        return ::testing::AssertionFailure() << "too little captured: " << (end > best ? end - best : 0)
                                             << " frames, need " << minPeriods << " x " << n;
    if (compareFrames)
        end = std::min(end, best + compareFrames);
    for (size_t f = best; f + window <= end; f += window) {
        // Windows of near silence in the reference say nothing about alignment.
        double energy = 0;
        for (size_t i = 0; i < window; ++i) {
            double y = reference.samples[(((f - best) + i) % n) * reference.channels];
            energy += y * y;
        }
        if (energy / window < 100.0 * 100.0)
            continue;
        double c = Correlation(capture, f, reference, (f - best) % n, window);
        if (c < minCorrelation)
            return ::testing::AssertionFailure()
                   << "at capture frame " << f << " (play " << (f - best) / n + 1 << ", file frame " << (f - best) % n
                   << ") the sound no longer matches the file: correlation " << c;
    }
    return ::testing::AssertionSuccess();
}

// Longest run of frames that are exactly zero on every channel, treating the
// buffer as circular when `circular` is set.
inline size_t LongestSilence(const Pcm& pcm, size_t from, size_t to, bool circular) {
    size_t best = 0, run = 0;
    size_t n = to - from;
    for (size_t i = 0; i < (circular ? 2 * n : n); ++i) {
        size_t f = from + i % n;
        bool zero = true;
        for (int c = 0; c < pcm.channels && zero; ++c)
            zero = pcm.samples[f * pcm.channels + c] == 0;
        run = zero ? run + 1 : 0;
        best = std::max(best, std::min(run, n));
    }
    return best;
}

}  // namespace e2e
