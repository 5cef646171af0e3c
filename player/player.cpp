#include "player.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "display.h"
#include "open_filter.h"
#include "scan.h"
#include "scanthread.h"

HCHANNEL PlayChannel = 0;
std::atomic<std::uint32_t> BytesPerColumn{0};
std::atomic<std::uint32_t> LoopStart{0};
std::atomic<bool> StopScan{false};
std::unique_ptr<std::atomic<std::int16_t>[]> LevelsLeft;
std::unique_ptr<std::atomic<std::int16_t>[]> LevelsRight;
std::unique_ptr<TBitmap> BackBuffer;

TForm1* Form1 = nullptr;

namespace {

constexpr std::uint32_t RequiredEngineVersion = 0x0204;  // high 16 bits of BASS_GetVersion
constexpr WORD KeyEscape = 27;
constexpr unsigned TickMs = 20;  // smooth marker; a full redraw of 600 columns is cheap
constexpr std::uint32_t MusicPlayFlags = BASS_MUSIC_RAMPS | BASS_MUSIC_POSRESET | BASS_MUSIC_PRESCAN;

// Seconds as a whole number, truncated toward zero; a value that fits no
// integer (NaN from a broken conversion) reads as 0 rather than undefined.
std::int64_t WholeSeconds(double Seconds) {
    if (!(Seconds > -9.0e18 && Seconds < 9.0e18))
        return 0;
    return static_cast<std::int64_t>(Seconds);
}

// Where the marker of a byte position stands: its column (64-bit division kept
// in 32 bits) and the whole seconds of its label. ColumnBytes is never 0 here.
struct TMarkerPlace {
    std::int32_t X;
    std::int64_t Seconds;
};
TMarkerPlace MarkerPlace(std::int64_t Position, std::uint32_t ColumnBytes) {
    return {static_cast<std::int32_t>(Position / static_cast<std::int64_t>(ColumnBytes)),
            WholeSeconds(BASS_ChannelBytes2Seconds(PlayChannel, static_cast<std::uint64_t>(Position)))};
}

}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm(Owner) {
    SetBorderStyle(bsDialog);
    SetCaption("Quavern");
    SetColor(clBtnFace);
    // Fixed on purpose: the form's font as the window was designed, whatever
    // the system substitutes for it.
    SetFontName("MS Sans Serif");
    SetFontHeight(-11);
    OnCreate = [this](TObject* Sender) { FormCreate(Sender); };
    OnKeyDown = [this](TObject* Sender, WORD& Key, TShiftState Shift) { FormKeyDown(Sender, Key, Shift); };
    OnCloseQuery = [this](TObject* Sender, bool& CanClose) { FormCloseQuery(Sender, CanClose); };

    PB = new TPaintBox(this);
    PB->SetAlign(alClient);
    PB->OnPaint = [this](TObject* Sender) { PBPaint(Sender); };

    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->Title = "Select a file to play";
    OpenDialog1->Filter = OpenDialogFilter;

    Timer1 = new TTimer(this);
    Timer1->SetEnabled(false);
    Timer1->OnTimer = [this](TObject* Sender) { Timer1Timer(Sender); };
}

void TForm1::FormCreate(TObject* /*Sender*/) {
    if ((BASS_GetVersion() >> 16) != RequiredEngineVersion) {
        // The text is fixed on purpose, engine library name included: users and
        // support know the program by this message.
        MessageBoxA(nullptr, "An incorrect version of BASS.DLL was loaded", nullptr, MB_ICONERROR);
        // Nothing has started yet (no engine, no thread, no window shown):
        // end here, without running the destructors of a half-built program.
        std::fflush(nullptr);
        std::_Exit(0);
    }

    SetClientHeight(DisplayHeight);
    SetClientWidth(DisplayWidth);
    SetTop(100);
    SetLeft(100);

    BackBuffer = std::make_unique<TBitmap>();
    BackBuffer->SetSize(PB->Width(), PB->Height());

    SetDoubleBuffered(true);

    LevelsLeft = std::make_unique<std::atomic<std::int16_t>[]>(DisplayWidth);
    LevelsRight = std::make_unique<std::atomic<std::int16_t>[]>(DisplayWidth);

    LoopStart.store(0, std::memory_order_relaxed);

    // The engine takes a window handle for its own use; ours is the main form.
    if (!BASS_Init(-1, 44100, 0, Handle(), nullptr))
        ReportFatal("Can't initialize device");

    Timer1->SetInterval(TickMs);
    Timer1->SetEnabled(true);

    // After a failed engine start the application is already ending: asking
    // for a file that cannot play would only delay that.
    if (Application->Terminated() || !OpenAndPlay()) {
        BASS_Free();
        Application->Terminate();
    }
}

void TForm1::FormKeyDown(TObject* /*Sender*/, WORD& Key, TShiftState /*Shift*/) {
    if (Key == KeyEscape)
        Application->Terminate();
}

void TForm1::FormCloseQuery(TObject* /*Sender*/, bool& /*CanClose*/) {
    StopShowingAndScanning();
    BackBuffer.reset();
    BASS_Free();
}

void TForm1::ReportFatal(const std::string& Message) {
    ShowMessage(Message);
    Application->Terminate();
}

bool TForm1::OpenAndPlay() {
    if (!OpenDialog1->Execute())
        return false;

    BringWindowToTop(Handle());
    SetForegroundWindow(Handle());

    const std::string Path = OpenDialog1->FileName;
    PlayChannel = BASS_StreamCreateFile(0, Path.c_str(), 0, 0, 0);
    if (PlayChannel == 0)
        PlayChannel = BASS_MusicLoad(0, Path.c_str(), 0, 0, MusicPlayFlags, 0);
    if (PlayChannel == 0) {
        ReportFatal("Can't play file");
        return false;
    }

    BytesPerColumn.store(BytesPerColumnFor(BASS_ChannelGetLength(PlayChannel, BASS_POS_BYTE),
                                           BASS_ChannelSeconds2Bytes(PlayChannel, 0.02)),
                         std::memory_order_relaxed);

    BASS_ChannelSetSync(PlayChannel, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, LoopBackSync, 0);
    BASS_ChannelPlay(PlayChannel, 0);

    // The scan reads the same file through a decoding channel of its own. A
    // file that plays but does not open for the scan still plays: the thread
    // then stores one empty element and ends.
    HCHANNEL ScanChannel = BASS_StreamCreateFile(0, Path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (ScanChannel == 0)
        ScanChannel = BASS_MusicLoad(0, Path.c_str(), 0, 0, BASS_MUSIC_DECODE, 0);
    TThread::Create<TScanThread>(ScanChannel);

    return true;
}

void LoopBackSync(HSYNC /*Handle*/, HCHANNEL Channel, std::uint32_t /*Data*/, std::uint32_t /*User*/) {
    if (!BASS_ChannelSetPosition(Channel, LoopStart.load(std::memory_order_relaxed), BASS_POS_BYTE))
        BASS_ChannelSetPosition(Channel, 0, BASS_POS_BYTE);
}

void TForm1::ScanLevels(HCHANNEL Channel) {
    ::ScanLevels(Channel, TScanTarget{LevelsLeft.get(), LevelsRight.get(), static_cast<std::uint32_t>(DisplayWidth),
                                      &BytesPerColumn, &StopScan});
}

void TForm1::Timer1Timer(TObject* /*Sender*/) {
    const std::uint32_t ColumnBytes = BytesPerColumn.load(std::memory_order_relaxed);
    if (ColumnBytes == 0 || BackBuffer == nullptr)
        return;
    const auto Position = static_cast<std::int64_t>(BASS_ChannelGetPosition(PlayChannel, BASS_POS_BYTE));

    TFrameKey Frame;
    for (int i = 0; i < DisplayWidth; ++i) {
        Frame.Levels[i] = LevelsLeft[i].load(std::memory_order_relaxed);
        Frame.Levels[DisplayWidth + i] = LevelsRight[i].load(std::memory_order_relaxed);
    }
    const TMarkerPlace Marker = MarkerPlace(Position, ColumnBytes);
    Frame.X = Marker.X;
    Frame.Seconds = Marker.Seconds;
    if (FFrameShown && Frame == FShownFrame)
        return;

    RenderWaveform();
    RenderPositionMarker(0, clWhite, Position);
    PB->Refresh();
    FShownFrame = Frame;
    FFrameShown = true;
}

void TForm1::PBPaint(TObject* /*Sender*/) {
    if (BytesPerColumn.load(std::memory_order_relaxed) == 0 || BackBuffer == nullptr)
        return;
    PB->Canvas()->Draw(0, 0, BackBuffer.get());
}

void TForm1::RenderWaveform() { ::RenderWaveform(BackBuffer.get(), LevelsLeft.get(), LevelsRight.get(), DisplayWidth); }

void TForm1::RenderPositionMarker(int TextTop, TColor Colour, std::int64_t Position) {
    // Read once: a column count of 0 means nothing to show, and never a divisor.
    const std::uint32_t ColumnBytes = BytesPerColumn.load(std::memory_order_relaxed);
    if (ColumnBytes == 0)
        return;
    const TMarkerPlace Marker = MarkerPlace(Position, ColumnBytes);
    DrawPositionMarker(BackBuffer.get(), TextTop, Colour, Marker.X, Marker.Seconds);
}

void StopShowingAndScanning() {
    if (Form1 != nullptr)
        Form1->Timer1->SetEnabled(false);
    BytesPerColumn.store(0, std::memory_order_relaxed);
    StopScan.store(true, std::memory_order_relaxed);
}

void EndRun() {
    // Closing the window has done the first steps already; Escape, a cancelled
    // prompt and a fatal error reach here with the timer and the scan running.
    StopShowingAndScanning();
    // The scan ends within one pass (one 20 ms reading) and frees its channel;
    // only then may the arrays, and the form whose operation it runs, go.
    TThread::AwaitSelfFreeing();
    BASS_Free();  // harmless when already freed
    BackBuffer.reset();
    LevelsLeft.reset();
    LevelsRight.reset();
}
