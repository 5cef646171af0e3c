// Start-up, the window, looped playback and every way to the end, driven
// through the real program as a user drives it.
#include "audio_checks.h"
#include "e2e_test.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace e2e {
namespace {

constexpr const char* kLoopWav = "wav_s16_44k_stereo.wav";
const milliseconds kExitLimit(1000);  // Escape or closing ends the program within a second

class Playback : public E2ETest {
protected:
    // The program has ended on its own, promptly, with status 0 and no crash or sanitizer report.
    void ExpectCleanExit(milliseconds limit, Clock::time_point since) {
        auto status = m_player->WaitExit(Scaled(limit) + milliseconds(2000));
        auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - since);
        ASSERT_TRUE(status) << "still running " << took.count() << " ms later";
        EXPECT_TRUE(status->CleanZero()) << status->Describe() << "\nstderr:\n" << m_player->Stderr();
        // Measured to the moment the harness saw it, so allow the polling slack.
        EXPECT_LE(took.count(), Scaled(limit).count() + 100) << "ended, but only after " << took.count() << " ms";
        auto reports = m_player->ErrorReports();
        EXPECT_TRUE(reports.empty()) << reports.front();
    }

    // Nothing but silence reached the output.
    void ExpectNoSound() {
        Pcm c = ReadCapture(m_player->CapturePath());
        EXPECT_EQ(FirstSoundFrame(c), c.Frames()) << "sound reached the output";
    }
};

TEST_F(Playback, WindowIs600x201At100_100AndTheWavLoopsBitExact) {
    Pcm file = ReadWav16(FixturePath(kLoopWav));
    ASSERT_EQ(file.rate, 44100);
    ASSERT_EQ(file.channels, 2);
    Player& p = StartPlayer();
    Window w = p.StartWith(FixturePath(kLoopWav));

    WindowGeometry g = m_session->Geometry(w);
    EXPECT_EQ(g.width, kDisplayWidth);
    EXPECT_EQ(g.height, kDisplayHeight);
    EXPECT_EQ(g.x, 100);
    EXPECT_EQ(g.y, 100);

    ASSERT_TRUE(WaitForCapturedPeriods(p, file.Frames(), 2.3, WaitCeiling()))
        << "the capture did not reach 2.3 plays of the file; running: " << p.Running();
    m_session->Key(w, "Escape");
    auto sent = Clock::now();
    ExpectCleanExit(kExitLimit, sent);

    Pcm capture = ReadCapture(p.CapturePath());
    EXPECT_TRUE(LoopsBitExact(capture, file, 2.0, 4410));
}

// Where PipeWire runs without its PulseAudio server, the program plays through
// PipeWire's own output: no driver chosen, no PulseAudio server, the looped
// WAV at PipeWire's sink as the file again and again, sample for sample.
TEST_F(Playback, TheWavLoopsBitExactThroughPipeWireWithoutItsPulseAudioServer) {
    if (ProgramSystem() == System::Windows)
        GTEST_SKIP() << "PipeWire is Linux's";
    Pcm file = ReadWav16(FixturePath(kLoopWav));
    PipeWireServer pw(*m_dir);
    SinkRecorder rec(pw, m_dir->File("sink.wav"));
    Player::Options o;
    o.audioDriver = "";  // as a desktop's user starts it
    o.extraEnv = pw.ClientVars();
    Player& p = StartPlayer(o);
    Window w = p.StartWith(FixturePath(kLoopWav));
    Pcm capture;
    auto deadline = Clock::now() + WaitCeiling();
    for (;;) {
        capture = rec.Capture();
        const size_t first = FirstSoundFrame(capture);
        if (first < capture.Frames() && capture.Frames() - first >= file.Frames() * 23 / 10)
            break;
        ASSERT_TRUE(Clock::now() < deadline && p.Running())
            << "the sink did not get 2.3 plays of the file; running: " << p.Running() << "\nstderr:\n"
            << p.Stderr();
        std::this_thread::sleep_for(milliseconds(100));
    }
    m_session->Key(w, "Escape");
    ExpectCleanExit(kExitLimit, Clock::now());
    EXPECT_TRUE(LoopsBitExact(capture, file, 2.0, 4410));
}

// The window carries the program's icon, which the desktop shows in its title
// bar and window list: among the images it gives the window manager, every
// size the program has, and the 32 px one is the project's own, pixel for
// pixel (Qt's from the icon theme or the program's resources; under Wine,
// what Wine makes of the window class's large and small icon).
TEST_F(Playback, WindowCarriesTheProgramsIcon) {
    Player& p = StartPlayer();
    Window w = p.StartWith(FixturePath(kLoopWav));
    std::vector<XSession::IconImage> icons;
    const auto deadline = Clock::now() + WaitCeiling();
    while ((icons = m_session->Icons(w)).empty() && Clock::now() < deadline)
        Sleep(milliseconds(20));
    std::vector<int> sizes;
    for (const auto& icon : icons) {
        EXPECT_EQ(icon.width, icon.height);
        sizes.push_back(icon.width);
    }
    const std::vector<int> wanted = ProgramSystem() == System::Linux
                                        ? std::vector<int>{16, 22, 24, 32, 48, 64, 128, 256}
                                        : std::vector<int>{16, 32};
    for (int size : wanted)
        EXPECT_NE(std::count(sizes.begin(), sizes.end(), size), 0) << "no " << size << " px image";

    // The project's 32 px image as RGBA bytes, compared premultiplied (a
    // toolkit may keep it so), within one step for the rounding that costs.
    RunResult png =
        e2e::Run({"convert", QUAVERN_E2E_ICON_DIR "/quavern-32.png", "-depth", "8", "rgba:-"}, WaitCeiling());
    ASSERT_TRUE(png.status.CleanZero() && png.out.size() == 32 * 32 * 4) << "ImageMagick cannot read the icon";
    auto icon32 = std::find_if(icons.begin(), icons.end(), [](const auto& i) { return i.width == 32; });
    ASSERT_NE(icon32, icons.end());
    int differing = 0;
    for (int i = 0; i < 32 * 32; ++i) {
        const std::uint32_t got = icon32->argb[i];
        const auto* want = reinterpret_cast<const unsigned char*>(png.out.data()) + 4 * i;
        const int alpha = int(got >> 24);
        if (alpha != want[3]) {
            ++differing;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            const int gotChannel = int((got >> (16 - 8 * c)) & 0xFF) * alpha / 255;
            const int wantChannel = int(want[c]) * alpha / 255;
            if (std::abs(gotChannel - wantChannel) > 1) {
                ++differing;
                break;
            }
        }
    }
    EXPECT_EQ(differing, 0) << "of the 32 px icon's 1024 pixels differ from " QUAVERN_E2E_ICON_DIR "/quavern-32.png";
    m_session->Key(w, "Escape");
    ExpectCleanExit(kExitLimit, Clock::now());
}

// Where the desktop offers its own file chooser (here GTK's, which Qt's GTK
// theme shows as on a GNOME-like desktop), the prompt is that dialog with the
// program's title; a path typed into it opens its location field, and Return
// plays the file.
TEST_F(Playback, TheDesktopsOwnFileChooserPlaysTheChosenFile) {
    if (ProgramSystem() == System::Windows)
        GTEST_SKIP() << "Qt's platform themes are the Linux program's";
    Pcm file = ReadWav16(FixturePath(kLoopWav));
    Player::Options options;
    // No accessibility bus or settings daemon to reach in the test's session.
    options.extraEnv = {"QT_QPA_PLATFORMTHEME=gtk3", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
    Player& p = StartPlayer(options);
    auto prompt = p.WaitForPrompt();
    ASSERT_TRUE(prompt) << "no file prompt; stderr: " << p.Stderr();
    EXPECT_EQ(m_session->Role(*prompt), "GtkFileChooserDialog") << "the prompt is not GTK's file chooser";
    p.ChooseFile(*prompt, FixturePath(kLoopWav));
    auto w = p.WaitForMainWindow();
    ASSERT_TRUE(w) << "no window \"Quavern\"; stderr: " << p.Stderr();
    ASSERT_TRUE(WaitForCapturedPeriods(p, file.Frames(), 1.3, WaitCeiling()));
    const Image shown = m_session->Screenshot(*w);  // the marker moves: it never settles
    EXPECT_NE(std::count(shown.pixels.begin(), shown.pixels.end(), kLime), 0) << "no curve drawn";
    m_session->Key(*w, "Escape");
    ExpectCleanExit(kExitLimit, Clock::now());
    EXPECT_TRUE(LoopsBitExact(ReadCapture(p.CapturePath()), file, 1.0, 4410));
}

// Lossless files other than WAV come out bit-exact too, loop after loop.
class LosslessLoop : public Playback, public ::testing::WithParamInterface<const char*> {};

TEST_P(LosslessLoop, IsTheFileAgainAndAgainBitExact) {
    std::string path = FixturePath(GetParam());
    Pcm file = DecodeWithFfmpeg(path);
    ASSERT_EQ(file.rate, 44100);
    ASSERT_EQ(file.channels, 2);
    Player& p = StartPlayer();
    Window w = p.StartWith(path);
    ASSERT_TRUE(WaitForCapturedPeriods(p, file.Frames(), 2.3, WaitCeiling()));
    m_session->Key(w, "Escape");
    ExpectCleanExit(kExitLimit, Clock::now());
    EXPECT_TRUE(LoopsBitExact(ReadCapture(p.CapturePath()), file, 2.0, 4410));
}

INSTANTIATE_TEST_SUITE_P(Files, LosslessLoop, ::testing::Values("flac_s16_44k_stereo.flac", "aiff_s16_44k_stereo.aif"),
                         [](const auto& info) { return TestNameOf(info.param); });

// Lossy files: the capture follows an independent decode (ffmpeg, gapless)
// around the loop with no drift, and has no run of silence longer than the file
// itself has. Modules: a second render of a module differs in its details
// (ramping, the tail after the last row, the channels' state carried over the
// seam), so only the first play is compared, and the seams are checked for
// silence.
struct LoopCase {
    const char* file;
    double minCorrelation;
    bool module = false;
};

class SeamlessLoop : public Playback, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(SeamlessLoop, HasNoGapAtTheSeam) {
    std::string path = FixturePath(GetParam().file);
    Pcm ref = DecodeWithFfmpeg(path, 44100, 2);
    ASSERT_GT(ref.Frames(), 0u);
    Player& p = StartPlayer();
    Window w = p.StartWith(path);
    ASSERT_TRUE(WaitForCapturedPeriods(p, ref.Frames(), 2.3, WaitCeiling()));
    m_session->Key(w, "Escape");
    ExpectCleanExit(kExitLimit, Clock::now());

    Pcm capture = ReadCapture(p.CapturePath());
    if (GetParam().module)
        EXPECT_TRUE(LoopsLike(capture, ref, 2.0, GetParam().minCorrelation, 4410, ref.Frames() * 9 / 10));
    else
        EXPECT_TRUE(LoopsLike(capture, ref, 2.0, GetParam().minCorrelation, 4410));
    size_t first = FirstSoundFrame(capture);
    size_t end = capture.Frames() - 4410;
    ASSERT_LT(first, end);
    size_t refSilence = LongestSilence(ref, 0, ref.Frames(), true);
    size_t capSilence = LongestSilence(capture, first, end, false);
    // 44 frames (1 ms) of slack for a decoder that rounds a quiet sample to 0
    // where ffmpeg does not.
    EXPECT_LE(capSilence, refSilence + 44)
        << "a run of " << capSilence << " silent frames; the file's longest is " << refSilence;
}

INSTANTIATE_TEST_SUITE_P(Files, SeamlessLoop,
                         ::testing::Values(LoopCase{"mp3_cbr128_44k_stereo.mp3", 0.95},
                                           LoopCase{"mp3_vbr_44k_stereo.mp3", 0.95},
                                           LoopCase{"ogg_vorbis_44k_stereo.ogg", 0.95}, LoopCase{"mtm.mtm", 0.9, true}),
                         [](const auto& info) { return TestNameOf(info.param.file); });

// The path goes to the engine as the bytes the user chose: spaces, non-ASCII
// letters and an upper-case extension included.
TEST_F(Playback, PlaysAFileWhosePathHasSpacesAndNonAsciiLetters) {
    std::string folder = m_dir->File("dir with spaces Ã©tÃ©");
    std::filesystem::create_directories(folder);
    std::string path = folder + "/SÃ¶ng NÂº 1.WAV";
    WriteFile(path, ReadFile(FixturePath(kLoopWav)));
    Pcm file = ReadWav16(path);
    Player& p = StartPlayer();
    Window w = p.StartWith(path);
    ASSERT_TRUE(WaitForCapturedPeriods(p, file.Frames(), 1.3, WaitCeiling()));
    m_session->Key(w, "Escape");
    ExpectCleanExit(kExitLimit, Clock::now());
    EXPECT_TRUE(LoopsBitExact(ReadCapture(p.CapturePath()), file, 1.0, 4410));
}

// A dialog-style frame: the window cannot be resized or maximised, and asks for
// no minimise or maximise box, so the picture's 600 x 201 holds for the whole
// run. (Openbox draws its buttons whatever the Motif hints say; what the
// program asks for is checked, and what the window manager then allows.)
TEST_F(Playback, WindowCannotBeResizedOrMaximised) {
    Player& p = StartPlayer();
    Window w = p.StartWith(FixturePath(kLoopWav));
    Sleep(milliseconds(300));

    XSession::SizeLimits limits = m_session->SizeHints(w);
    EXPECT_TRUE(limits.hasMin && limits.hasMax) << "no size limits set";
    EXPECT_EQ(limits.minWidth, kDisplayWidth);
    EXPECT_EQ(limits.maxWidth, kDisplayWidth);
    EXPECT_EQ(limits.minHeight, kDisplayHeight);
    EXPECT_EQ(limits.maxHeight, kDisplayHeight);
    std::vector<long> motif = m_session->MotifHints(w);
    ASSERT_GE(motif.size(), 3u) << "no Motif hints";
    constexpr long kFunctions = 1, kDecorations = 2;                     // flags
    constexpr long kFuncAll = 1, kFuncMinimize = 8, kFuncMaximize = 16;  // functions
    constexpr long kDecorAll = 1, kDecorMinimize = 32, kDecorMaximize = 64;
    if (motif[0] & kFunctions) {
        EXPECT_FALSE(motif[1] & kFuncAll) << "all functions allowed";
        EXPECT_FALSE(motif[1] & (kFuncMinimize | kFuncMaximize)) << "functions 0x" << std::hex << motif[1];
    }
    EXPECT_TRUE(motif[0] & kDecorations) << "decorations left to the window manager";
    EXPECT_FALSE(motif[2] & (kDecorAll | kDecorMinimize | kDecorMaximize)) << "decorations 0x" << std::hex << motif[2];

    auto actions = m_session->AllowedActions(w);
    ASSERT_FALSE(actions.empty()) << "the window manager lists no actions for the window";
    for (const char* forbidden :
         {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"})
        EXPECT_EQ(std::count(actions.begin(), actions.end(), forbidden), 0) << forbidden << " is allowed";

    m_session->Resize(w, 800, 400);
    Sleep(milliseconds(300));
    m_session->Maximize(w);
    Sleep(milliseconds(500));
    WindowGeometry g = m_session->Geometry(w);
    EXPECT_EQ(g.width, kDisplayWidth);
    EXPECT_EQ(g.height, kDisplayHeight);
    EXPECT_TRUE(p.Running());
    m_session->Key(w, "Escape");
    ExpectCleanExit(kExitLimit, Clock::now());
}

TEST_F(Playback, EscapeRightAfterAcceptingTheFileEnds) {
    Player& p = StartPlayer();
    auto prompt = p.WaitForPrompt();
    ASSERT_TRUE(prompt) << p.Stderr();
    p.ChooseFile(*prompt, FixturePath(kLoopWav));
    auto w = p.WaitForMainWindow();
    ASSERT_TRUE(w);
    m_session->Key(*w, "Escape");
    ExpectCleanExit(kExitLimit, Clock::now());
}

TEST_F(Playback, ClosingTheWindowEnds) {
    Player& p = StartPlayer();
    Window w = p.StartWith(FixturePath(kLoopWav));
    Sleep(milliseconds(700));
    m_session->Close(w);
    ExpectCleanExit(kExitLimit, Clock::now());
}

// A session that ends, or a service manager, asks with SIGTERM; the program
// must then end (by the signal or by exiting), not go on playing. (SDL's audio
// start would install a SIGTERM handler that only queues a quit event nobody
// reads; the engine keeps SDL's hands off the signals.)
TEST_F(Playback, TerminationSignalEndsIt) {
    Player& p = StartPlayer();
    p.StartWith(FixturePath(kLoopWav));
    Sleep(milliseconds(500));
    ASSERT_EQ(kill(p.Pid(), SIGTERM), 0);
    auto status = p.WaitExit(WaitCeiling());
    ASSERT_TRUE(status) << "still running " << WaitCeiling().count() << " ms after SIGTERM";
    EXPECT_TRUE(status->CleanZero() || status->signal == SIGTERM) << status->Describe();
}

TEST_F(Playback, KeysOtherThanEscapeChangeNothing) {
    Player& p = StartPlayer();
    Window w = p.StartWith(FixturePath(kLoopWav));
    WindowGeometry before = m_session->Geometry(w);
    for (const char* key :
         {"a", "Return", "space", "F1", "Left", "Right", "Up", "Down", "Tab", "q", "ctrl+w", "BackSpace"}) {
        m_session->Key(w, key);
        Sleep(milliseconds(50));
    }
    size_t capturedBefore = ReadCapture(p.CapturePath()).Frames();
    Sleep(milliseconds(800));
    ASSERT_TRUE(p.Running()) << "the program ended; " << p.WaitExit(milliseconds(0))->Describe();
    ASSERT_TRUE(m_session->Exists(w) && m_session->Viewable(w)) << "the window went away";
    WindowGeometry after = m_session->Geometry(w);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.height, before.height);
    EXPECT_GT(ReadCapture(p.CapturePath()).Frames(), capturedBefore) << "the sound stopped";
    // No second window (message, dialog) came up.
    for (Window other : m_session->ClientWindows(true))
        EXPECT_EQ(other, w) << "another window appeared: \"" << m_session->WindowName(other) << "\"";

    m_session->Key(w, "Escape");
    ExpectCleanExit(kExitLimit, Clock::now());
}

TEST_F(Playback, CancellingThePromptEndsWithNoSoundAndNoMessage) {
    Player& p = StartPlayer();
    auto prompt = p.WaitForPrompt();
    ASSERT_TRUE(prompt) << p.Stderr();
    m_session->Key(*prompt, "Escape");
    auto sent = Clock::now();
    // Watch for any window coming up until the program has ended.
    std::optional<ExitStatus> status;
    while (!(status = p.WaitExit(milliseconds(20))) && Clock::now() - sent < Scaled(milliseconds(3000))) {
        for (Window w : m_session->ClientWindows(true))
            ADD_FAILURE() << "a window appeared after cancelling: \"" << m_session->WindowName(w) << "\"";
        if (HasFailure())
            break;
    }
    ExpectCleanExit(kExitLimit, sent);
    ExpectNoSound();
}

// The two message dialogs the program shows: a fatal error's, and the failed
// start's error box.
enum class Dialog { Message, ErrorBox };

// The toolkit's dialog of that kind with `text`, drawn by the probe in this
// session; its inside as a screenshot.
// The probe is built by the program's own build: the Windows one draws Windows' dialogs.
std::string MessageProbe() {
    if (ProgramSystem() == System::Windows)
        return WindowsBuildDir() + "/tests/e2e/message-probe/quavern.exe";
    return QUAVERN_E2E_MESSAGE_PROBE;
}

Image ProbeMessage(XSession& session, const TempDir& dir, Dialog kind, const std::string& text, Window except) {
    Process::Options o;
    o.argv = ProgramCommand(MessageProbe());
    o.argv.insert(o.argv.end(), {kind == Dialog::Message ? "message" : "error", text});
    o.env = ProgramEnv(session, dir);
    Process probe(o);
    Image shot;
    auto box = session.WaitForWindow([&](Window w) { return w != except; }, WaitCeiling());
    if (box) {
        session.Activate(*box);
        shot = session.SettledScreenshot(*box);
        session.Key(*box, "Return");
        session.WaitGone(*box, WaitCeiling());
    }
    if (!probe.Wait(WaitCeiling()))
        probe.KillGroup();
    return shot;
}

bool SameImage(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// A message box comes up and the program waits for it; it shows `text` (the
// same dialog drawn with that text looks the same, pixel for pixel, and one
// drawn with `otherText` does not); OK (Return) ends the program with status 0.
// When the prompt comes up afterwards, it is cancelled.
struct MessageOutcome {
    bool messageSeen = false;
    bool endedBeforeDismissing = false;
    bool promptAfterwards = false;
    ::testing::AssertionResult text = ::testing::AssertionFailure() << "not checked";
    std::optional<ExitStatus> status;
};

MessageOutcome DismissMessageAndFinish(XSession& session, Player& p, const TempDir& dir, Dialog kind,
                                       const std::string& text, const std::string& otherText) {
    MessageOutcome out;
    auto msg = p.WaitForMessage(WaitCeiling());
    if (!msg)
        return out;
    out.messageSeen = true;
    session.Activate(*msg);
    std::this_thread::sleep_for(milliseconds(500));
    if (!p.Running()) {
        out.endedBeforeDismissing = true;
        out.status = p.WaitExit(milliseconds(0));
        return out;
    }
    Image shown = session.SettledScreenshot(*msg);
    Image expected = ProbeMessage(session, dir, kind, text, *msg);
    Image other = ProbeMessage(session, dir, kind, otherText, *msg);
    if (expected.pixels.empty() || other.pixels.empty())
        out.text = ::testing::AssertionFailure() << "the probe's dialog did not appear";
    else if (SameImage(expected, other))
        out.text = ::testing::AssertionFailure()
                   << "the comparison cannot tell \"" << text << "\" from \"" << otherText << "\"";
    else if (!SameImage(shown, expected)) {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        const std::string base = ArtifactDir() + "/" + name;
        shown.SavePpm(base + ".message.ppm");
        expected.SavePpm(base + ".message-expected.ppm");
        out.text = ::testing::AssertionFailure()
                   << "the message does not show \"" << text << "\" (dialog " << shown.width << "x" << shown.height
                   << ", expected " << expected.width << "x" << expected.height << "; see " << base << ".message.ppm)";
    } else
        out.text = ::testing::AssertionSuccess();

    session.Key(*msg, "Return");
    auto deadline = Clock::now() + WaitCeiling();
    while (Clock::now() < deadline) {
        if ((out.status = p.WaitExit(milliseconds(50))))
            return out;
        if (auto prompt = session.WaitForName(Player::kPromptTitle, milliseconds(0))) {
            out.promptAfterwards = true;
            session.Key(*prompt, "Escape");
            session.WaitGone(*prompt, WaitCeiling());
        }
    }
    return out;
}

// The message came up with its text, the program waited for it, and OK ended
// the program cleanly, with no prompt after it.
void ExpectMessageThenCleanEnd(const MessageOutcome& out, Player& p) {
    ASSERT_TRUE(out.messageSeen) << "no message box came up; stderr: " << p.Stderr();
    EXPECT_TRUE(out.text);
    EXPECT_FALSE(out.endedBeforeDismissing) << "the program did not wait for the message to be dismissed";
    EXPECT_FALSE(out.promptAfterwards) << "the file prompt came after the message";
    ASSERT_TRUE(out.status) << "still running after OK";
    EXPECT_TRUE(out.status->CleanZero()) << out.status->Describe();
    EXPECT_TRUE(p.ErrorReports().empty()) << p.Stderr();
}

struct BadFile {
    const char* name;
    std::string content;
};

class NotAudio : public Playback, public ::testing::WithParamInterface<BadFile> {};

TEST_P(NotAudio, ShowsCantPlayFileAndEndsAfterOk) {
    std::string path = m_dir->File(GetParam().name);
    WriteFile(path, GetParam().content);
    Player& p = StartPlayer();
    auto prompt = p.WaitForPrompt();
    ASSERT_TRUE(prompt) << p.Stderr();
    p.ChooseFile(*prompt, path);
    MessageOutcome out =
        DismissMessageAndFinish(*m_session, p, *m_dir, Dialog::Message, "Can't play file", "Can't initialize device");
    ExpectMessageThenCleanEnd(out, p);
    EXPECT_FALSE(m_session->WaitForName(Player::kWindowTitle, milliseconds(0)));
    ExpectNoSound();
}

std::string RandomBytes(size_t n) {
    std::mt19937 gen(1234);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

INSTANTIATE_TEST_SUITE_P(Files, NotAudio,
                         ::testing::Values(BadFile{"x.mp3", RandomBytes(100000)}, BadFile{"empty.wav", ""},
                                           BadFile{"notes.xm", "these are notes, not a module\n"}),
                         [](const auto& info) { return TestNameOf(info.param.name); });

struct BadDevice {
    const char* name;
    const char* driver;
    bool missingFolder;  // the disk driver's file lies in a folder that does not exist
};

class NoDevice : public Playback, public ::testing::WithParamInterface<BadDevice> {};

TEST_P(NoDevice, ShowsCantInitializeDeviceAndEnds) {
    Player::Options o;
    o.audioDriver = GetParam().driver;
    if (GetParam().missingFolder)
        o.captureFile = m_dir->File("no-such-folder/capture.raw");
    Player& p = StartPlayer(o);
    MessageOutcome out =
        DismissMessageAndFinish(*m_session, p, *m_dir, Dialog::Message, "Can't initialize device", "Can't play file");
    ExpectMessageThenCleanEnd(out, p);
    EXPECT_FALSE(m_session->WaitForName(Player::kWindowTitle, milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(Drivers, NoDevice,
                         ::testing::Values(BadDevice{"UnknownDriver", "nonexistent", false},
                                           BadDevice{"DiskFileInMissingFolder", "disk", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder of the engine library the program loads in `env`, as the dynamic
// linker resolves it; empty when it names none.
std::string LoadedEngineDir(const Environment& env) {
    RunResult r = Run({"ldd", BinaryPath()}, WaitCeiling(), env);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("libengine-quavern") == std::string::npos)
            continue;
        auto arrow = line.find("=> ");
        if (arrow == std::string::npos)
            return {};
        std::string path = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
        std::error_code ec;
        return std::filesystem::canonical(path, ec).parent_path().string();
    }
    return {};
}

// The DLLs a Windows program imports by name, in lower case.
std::vector<std::string> ImportedDlls(const std::string& exe) {
    RunResult r = Run({WindowsObjdump(), "-p", exe}, WaitCeiling());
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    const std::string tag = "DLL Name: ";
    while (std::getline(lines, line)) {
        auto at = line.find(tag);
        if (at == std::string::npos)
            continue;
        std::string name = line.substr(at + tag.size());
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
    }
    return names;
}

// Runs the program against the engine build that reports another version.
// Linux: that build's folder first on the library path, which comes before the
// program's run path. Windows: a copy of the program with that build's DLL
// beside it, where Windows looks first (the other DLLs come from the search path).
Player::Options WithWrongEngine(const TempDir& dir) {
    Player::Options o;
    if (ProgramSystem() == System::Linux) {
        const std::string wrongDir = std::filesystem::canonical(QUAVERN_E2E_WRONG_ENGINE_DIR).string();
        Environment env = CurrentEnvironment();
        SetVar(env, "LD_LIBRARY_PATH", wrongDir);
        EXPECT_EQ(LoadedEngineDir(env), wrongDir) << "the program would not load the other build";
        o.extraEnv = {"LD_LIBRARY_PATH=" + wrongDir};
        return o;
    }
    namespace fs = std::filesystem;
    const std::string folder = dir.File("wrong-engine");
    fs::create_directories(folder);
    o.binary = folder + "/quavern.exe";
    fs::copy_file(BinaryPath(), o.binary);
    const auto imported = ImportedDlls(BinaryPath());
    int engines = 0;
    for (const auto& e : fs::directory_iterator(WindowsBuildDir() + "/engine/wrong_version")) {
        std::string name = e.path().filename().string();
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (e.path().extension() != ".dll")
            continue;
        fs::copy_file(e.path(), folder + "/" + e.path().filename().string());
        engines += std::count(imported.begin(), imported.end(), name) > 0;
    }
    EXPECT_EQ(engines, 1) << "the other build's folder holds no DLL the program imports";
    return o;
}

// The start-up version check: against an engine build that reports another
// version, the program shows an error box with no owner and the default
// caption, never shows its window, and ends with status 0 once the box is
// dismissed.
TEST_F(Playback, AnotherEngineVersionShowsAnErrorBoxAndEndsAfterOk) {
    Player::Options o = WithWrongEngine(*m_dir);
    ASSERT_FALSE(HasFailure());

    WindowWatch mainWindow(*m_session, Player::kWindowTitle);
    Player& p = StartPlayer(o);
    auto box = m_session->WaitForName("Error", WaitCeiling());
    ASSERT_TRUE(box) << "no message box with the default caption \"Error\" came up; stderr: " << p.Stderr();
    // No owner, or at most a hidden helper window: never the program's window.
    if (auto owner = m_session->TransientFor(*box)) {
        EXPECT_NE(m_session->WindowName(*owner), Player::kWindowTitle) << "the box is owned by the program's window";
        EXPECT_FALSE(m_session->Viewable(*owner)) << "the box is owned by a window on the screen";
    }
    for (Window w : m_session->ClientWindows(true))
        EXPECT_EQ(w, *box) << "another window came up: \"" << m_session->WindowName(w) << "\"";

    MessageOutcome out =
        DismissMessageAndFinish(*m_session, p, *m_dir, Dialog::ErrorBox, "An incorrect version of BASS.DLL was loaded",
                                "Can't initialize device");
    ExpectMessageThenCleanEnd(out, p);
    EXPECT_FALSE(mainWindow.Seen()) << "the window \"Quavern\" was shown";
}

}  // namespace
}  // namespace e2e
