// The program as a native Wayland client, under weston: Qt draws the title bar
// itself there, with the same buttons on every window, and the compositor has
// requests of its own. None of them may end or break the fixed-size window.
#include "audio_checks.h"
#include "e2e_test.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace e2e {
namespace {

constexpr const char* kLoopWav = "wav_s16_44k_stereo.wav";
// The compositor's configure of a window: its size and states.
const std::vector<std::string> kConfigure = {"] xdg_toplevel@", ".configure("};

// Qt's own title bar on Wayland: 30 px above the client area and 3 px on its
// other sides; its buttons, 18 px wide, sit at the right with 8 px to spare
// and 5 px between them: close, maximize, minimize.
constexpr int kFrameSide = 3, kFrameTop = 30;
constexpr int kFrameWidth = kDisplayWidth + 2 * kFrameSide, kFrameHeight = kDisplayHeight + kFrameTop + kFrameSide;
constexpr int kMaximizeFromRight = 8 + 18 + 5 + 9, kMinimizeFromRight = kMaximizeFromRight + 18 + 5;
constexpr int kButtonY = kFrameTop / 2;

struct Frame {
    int left = 0, top = 0;  // the title bar's upper-left corner, output coordinates
    int PictureX() const { return left + kFrameSide; }
    int PictureY() const { return top + kFrameTop; }
};

// The program's window, found by its frame's bottom edge: the lowest row with
// a run of one colour as wide as the frame less its rounded corners, which is
// neither the desktop nor a colour of the picture (whose rows may be all black
// or all lime). Nothing when the window shows no frame.
std::optional<Frame> FindFrame(const Image& img) {
    for (int y = img.height - 1; y >= kFrameHeight; --y) {
        for (int x = 0; x < img.width;) {
            const std::uint32_t c = img.At(x, y);
            int end = x;
            while (end < img.width && img.At(end, y) == c)
                ++end;
            const int run = end - x;
            if (run >= kDisplayWidth && run <= kFrameWidth && c != kBlack && c != kLime && c != kWhite &&
                c != WestonSession::kBackground) {
                const int right = x + run + (kFrameWidth - run) / 2;  // exclusive: the corners are centred
                return Frame{right - kFrameWidth, y + 1 - kFrameHeight};
            }
            x = end;
        }
    }
    return std::nullopt;
}

Image Picture(const Image& output, const Frame& f) {
    Image p;
    p.width = kDisplayWidth;
    p.height = kDisplayHeight;
    p.pixels.resize(static_cast<size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const int ox = f.PictureX() + x, oy = f.PictureY() + y;
            p.At(x, y) = ox >= 0 && oy >= 0 && ox < output.width && oy < output.height ? output.At(ox, oy) : 0xFF00FF;
        }
    return p;
}

class Wayland : public E2ETest {
protected:
    // No window manager: weston's output is the session's one window, and
    // openbox, now and then, left it unmapped for good.
    Wayland() { m_windowManager = XSession::WindowManager::Absent; }

    void SetUp() override {
        E2ETest::SetUp();
        if (HasFatalFailure())
            return;
        if (ProgramSystem() != System::Linux)
            GTEST_SKIP() << "native Wayland is the Linux program's";
        try {
            m_weston = std::make_unique<WestonSession>(*m_session, *m_dir);
        } catch (const std::exception& e) {
            GTEST_FAIL() << e.what();
        }
    }

    void TearDown() override {
        if (HasFailure() && m_weston) {
            const std::string base =
                ArtifactDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
            m_weston->Screenshot().SavePpm(base + ".weston.ppm");
            if (m_player)
                WriteFile(base + ".stderr.txt", m_player->Stderr());
        }
        m_player.reset();  // the client before its compositor
        m_weston.reset();
        E2ETest::TearDown();
    }

    // Protocol lines the program has exchanged so far that hold every one of
    // `parts`. (WAYLAND_DEBUG makes libwayland write every request and event
    // to standard error, a line each; events are "[time] object.event(...)",
    // requests "[time]  -> object.request(...)".)
    size_t ProtocolLines(const std::vector<std::string>& parts) const {
        std::istringstream err(m_player->Stderr());
        size_t n = 0;
        for (std::string line; std::getline(err, line);)
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& part) { return line.find(part) != std::string::npos; }))
                ++n;
        return n;
    }

    bool WaitForLines(const std::vector<std::string>& parts, size_t count) {
        const auto deadline = Clock::now() + WaitCeiling();
        while (ProtocolLines(parts) < count) {
            if (!m_player->Running() || Clock::now() >= deadline)
                return false;
            Sleep(milliseconds(20));
        }
        return true;
    }

    // Starts the program as a Wayland client, types `path` into its prompt
    // once the prompt has the keyboard, and waits for the window titled
    // `title` to take the keyboard in turn.
    Player& StartAndChoose(const std::string& path, const std::string& title) {
        Player::Options options;
        options.extraEnv = m_weston->ClientVars();
        options.extraEnv.push_back("WAYLAND_DEBUG=1");
        Player& p = StartPlayer(options);
        const std::vector<std::string> keyboardEnter = {"] wl_keyboard@", ".enter("};
        if (!WaitForLines(keyboardEnter, 1)) {
            ADD_FAILURE() << "no keyboard for the prompt; " << Ended();
            return p;
        }
        const size_t focusBefore = ProtocolLines(keyboardEnter);
        m_weston->Type(path);
        m_weston->Key("Return");
        if (!WaitForLines({"set_title(\"" + title + "\")"}, 1))
            ADD_FAILURE() << "no window " << title << "; " << Ended();
        else if (!WaitForLines(keyboardEnter, focusBefore + 1))
            ADD_FAILURE() << "the window " << title << " has no keyboard; " << Ended();
        return p;
    }

    std::string Ended() {
        auto status = m_player->WaitExit(milliseconds(0));
        const std::string err = m_player->Stderr();
        return (status ? "the program ended: " + status->Describe() : std::string("the program runs")) +
               "\nits standard error ends:\n" + err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    }

    // The window is on the output with its frame, and has drawn the marker at
    // `columns` places one after the other since this was asked: the program
    // is alive and drawing, its window at its own size.
    ::testing::AssertionResult KeepsDrawing(int columns, Frame* where = nullptr) {
        std::set<int> seen;
        const auto deadline = Clock::now() + WaitCeiling();
        std::optional<Frame> f;
        while (Clock::now() < deadline) {
            if (!m_player->Running())
                return ::testing::AssertionFailure() << Ended();
            const Image out = m_weston->Screenshot();
            f = FindFrame(out);
            if (f) {
                const std::vector<int> marker = MarkerColumns(Picture(out, *f));
                if (marker.size() == 1)
                    seen.insert(marker.front());
                if (static_cast<int>(seen.size()) >= columns) {
                    if (where != nullptr)
                        *where = *f;
                    return ::testing::AssertionSuccess();
                }
            }
            Sleep(milliseconds(15));
        }
        return ::testing::AssertionFailure() << "the marker was seen at " << seen.size() << " places; "
                                             << (f ? "the window is there" : "no window frame on the output");
    }

    std::unique_ptr<WestonSession> m_weston;
};

// Every title-bar action and the compositor's own requests, one after the
// other on one playing window: the maximize button, a double click on the
// title, the compositor's maximize binding (Super+Shift+M, toggled twice), the
// minimize button (and the window switcher to bring it back) and the full
// screen binding (Super+Shift+F, there and back). After each the
// window is back at its size and drawing; the sound loops on bit-exact
// throughout, and Escape still ends the program.
TEST_F(Wayland, TitleBarAndCompositorRequestsLeaveTheWindowPlaying) {
    Pcm file = ReadWav16(FixturePath(kLoopWav));
    Player& p = StartAndChoose(FixturePath(kLoopWav), "Quavern");
    if (HasFailure())
        return;
    ASSERT_TRUE(WaitForCapturedPeriods(p, file.Frames(), 0.3, WaitCeiling()));
    Frame frame;
    ASSERT_TRUE(KeepsDrawing(3, &frame));

    struct Action {
        const char* what;
        std::function<void(const Frame&)> act;
        int configures;  // compositor's answers to wait for: a configure each
    };
    const std::vector<Action> actions = {
        {"the maximize button",
         [&](const Frame& f) { m_weston->Click(f.left + kFrameWidth - kMaximizeFromRight, f.top + kButtonY); }, 1},
        {"a double click on the title", [&](const Frame& f) { m_weston->Click(f.left + 60, f.top + kButtonY, 2); }, 0},
        {"the maximize button again",
         [&](const Frame& f) { m_weston->Click(f.left + kFrameWidth - kMaximizeFromRight, f.top + kButtonY); }, 1},
        {"the compositor's maximize", [&](const Frame&) { m_weston->Key("super+shift+m"); }, 1},
        {"the compositor's maximize again", [&](const Frame&) { m_weston->Key("super+shift+m"); }, 1},
        {"the minimize button, then weston's window switcher (Super+Tab)",
         [&](const Frame& f) {
             m_weston->Click(f.left + kFrameWidth - kMinimizeFromRight, f.top + kButtonY);
             // Hidden (and still playing) before it is brought back.
             const auto deadline = Clock::now() + WaitCeiling();
             bool shown = true;
             while ((shown = FindFrame(m_weston->Screenshot()).has_value()) && Clock::now() < deadline)
                 Sleep(milliseconds(20));
             EXPECT_FALSE(shown) << "the window was not minimized";
             m_weston->Key("super+Tab");
         },
         0},
        {"the compositor's full screen, there and back",
         [&](const Frame&) {
             const size_t before = ProtocolLines(kConfigure);
             m_weston->Key("super+shift+f");
             // Shown full screen (no frame, at its own size) before it is asked back.
             WaitForLines(kConfigure, before + 1);
             m_weston->Key("super+shift+f");
         },
         2},
    };
    for (const Action& a : actions) {
        SCOPED_TRACE(a.what);
        const size_t configures = ProtocolLines(kConfigure);
        a.act(frame);
        if (a.configures > 0) {
            ASSERT_TRUE(WaitForLines(kConfigure, configures + a.configures))
                << "no answer from the compositor; " << Ended();
        }
        ASSERT_TRUE(KeepsDrawing(4, &frame));
    }

    ASSERT_TRUE(WaitForCapturedPeriods(p, file.Frames(), 1.3, WaitCeiling()));
    m_weston->Key("Escape");
    auto status = p.WaitExit(Scaled(milliseconds(1000)) + milliseconds(2000));
    ASSERT_TRUE(status) << "Escape did not end the program";
    EXPECT_TRUE(status->CleanZero()) << status->Describe();
    EXPECT_TRUE(p.ErrorReports().empty()) << p.ErrorReports().front();
    EXPECT_TRUE(LoopsBitExact(ReadCapture(p.CapturePath()), file, 1.0, 4410));
}

// A message box is held to one size as the window is: the compositor's
// maximize leaves it showing, and OK still ends the program with status 0.
TEST_F(Wayland, MessageBoxSurvivesTheCompositorsMaximize) {
    const std::string path = m_dir->File("notes.txt");
    WriteFile(path, "these are notes, not audio\n");
    // "Can't play file", in a box captioned with the program's name.
    Player& p = StartAndChoose(path, "quavern");
    if (HasFailure())
        return;

    const size_t configures = ProtocolLines(kConfigure);
    m_weston->Key("super+shift+m");
    // Maximized, then restored at the box's own request.
    ASSERT_TRUE(WaitForLines(kConfigure, configures + 2)) << Ended();
    ASSERT_TRUE(WaitForLines({"unset_maximized("}, 1)) << Ended();
    m_weston->Key("Return");
    auto status = p.WaitExit(WaitCeiling());
    ASSERT_TRUE(status) << "OK did not end the program";
    EXPECT_TRUE(status->CleanZero()) << status->Describe() << "\n" << Ended();
}

// Where Qt can start no platform at all (here: a Wayland display that does
// not answer, as when Qt's Wayland platform is missing, and no X display; or no
// display named at all), the program says why on standard error and ends with
// status 1, not with Qt's abort and a core dump.
TEST(WaylandStart, NoDisplayToOpenAWindowOnIsSaidAndEndsWithStatus1) {
    TempDir dir;
    struct Case {
        const char* what;
        Environment vars;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"a Wayland display that does not answer", {"WAYLAND_DISPLAY=" + dir.File("nowhere")}, "qt6-wayland"},
        {"no display", {}, "no display is named"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Environment env = CurrentEnvironment();
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            UnsetVar(env, v);
        SetVar(env, "HOME", dir.File("home"));
        SetVar(env, "XDG_RUNTIME_DIR", dir.Path());
        SetVar(env, "SDL_AUDIODRIVER", "dummy");
        for (const std::string& v : c.vars)
            SetVar(env, v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        RunResult r = e2e::Run({BinaryPath()}, WaitCeiling(), env);
        ASSERT_FALSE(r.timedOut) << "the program runs on";
        EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.Describe() << "\n" << r.err;
        EXPECT_NE(r.err.find("quavern: cannot open a window: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace e2e
