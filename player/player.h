// The main window and the state one run of the program shares between its
// threads. Everything here runs on the main thread unless a comment says so.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "columns.h"
#include "engine.h"
#include "toolkit.h"

// ---- Shared state of the run ----------------------------------------------

// The playing channel: a stream or a music. Main thread only.
extern HCHANNEL PlayChannel;
// Bytes of PlayChannel per display column; 0 means nothing to show. Set before
// the scan starts, cleared at closing; read by the scan thread, ticks and paints.
extern std::atomic<std::uint32_t> BytesPerColumn;
// Byte position the end sync returns to: 0 for the whole run. Read by the end
// sync on the engine's mixing thread.
extern std::atomic<std::uint32_t> LoopStart;
// Set by the main thread at the end; the scan ends before its next pass.
extern std::atomic<bool> StopScan;
// DisplayWidth peaks each, all 0 at start. Written by the scan thread, read by
// ticks. Never resized; released only once the scan thread has ended (EndRun).
extern std::unique_ptr<std::atomic<std::int16_t>[]> LevelsLeft;
extern std::unique_ptr<std::atomic<std::int16_t>[]> LevelsRight;
// The off-screen picture, DisplayWidth x DisplayHeight: from FormCreate to
// FormCloseQuery (or EndRun, on the ways that do not close the window).
extern std::unique_ptr<TBitmap> BackBuffer;

// ---- The window --------------------------------------------------------------

class TForm1 : public TForm {
public:
    explicit TForm1(TComponent* Owner);

    // Components, owned by the form.
    TPaintBox* PB;
    TOpenDialog* OpenDialog1;
    TTimer* Timer1;

    void FormCreate(TObject* Sender);
    void FormKeyDown(TObject* Sender, WORD& Key, TShiftState Shift);
    void FormCloseQuery(TObject* Sender, bool& CanClose);
    void Timer1Timer(TObject* Sender);
    void PBPaint(TObject* Sender);

    // Shows Message, then asks the application to end; returns to the caller.
    void ReportFatal(const std::string& Message);
    // Asks for a file and plays it looped; true when it plays.
    bool OpenAndPlay();
    // The body of the scan thread (runs on that thread).
    void ScanLevels(HCHANNEL Channel);
    void RenderWaveform();
    // Position: a byte position of PlayChannel.
    void RenderPositionMarker(int TextTop, TColor Colour, std::int64_t Position);

private:
    // What the last frame on screen was drawn from. A frame depends only on the
    // levels, the marker's column and the label's seconds; a tick that would
    // draw the same pixels again skips the render and the copy to the screen
    // (once the scan has ended, nearly every tick). Main thread only.
    struct TFrameKey {
        std::array<std::int16_t, 2 * DisplayWidth> Levels{};
        std::int32_t X = 0;
        std::int64_t Seconds = 0;
        bool operator==(const TFrameKey&) const = default;
    };
    TFrameKey FShownFrame;
    bool FFrameShown = false;
};

extern TForm1* Form1;

// The end sync: runs on the engine's mixing thread each time PlayChannel's data
// ends, and moves playback back to LoopStart.
void LoopBackSync(HSYNC Handle, HCHANNEL Channel, std::uint32_t Data, std::uint32_t User);

// The first steps of every way to the end, closing or not: no more ticks, nothing
// more to show, and the scan asked to stop before its next pass.
void StopShowingAndScanning();

// After the event loop has ended, on every way there (closing, Escape, a
// cancelled prompt, a fatal error): stops and awaits the scan thread, frees the
// engine, then releases the picture and the level arrays. Main thread, before
// the application and its window are destroyed.
void EndRun();
