// A GoogleTest fixture that gives each test its own X server, window manager and
// temporary folder, all gone when the test ends however it ends.
#pragma once

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

namespace e2e {

// A test's name from a file's: GoogleTest takes letters, digits and '_' only.
inline std::string TestNameOf(std::string file) {
    std::replace(file.begin(), file.end(), '.', '_');
    return file;
}

class E2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FileExists(BinaryPath()))
            GTEST_FAIL() << "no program at " << BinaryPath();
        m_dir = std::make_unique<TempDir>();
        if (ProgramSystem() == System::Windows) {
            try {
                m_wine = std::make_unique<WineSession>();
            } catch (const std::exception& e) {
                GTEST_FAIL() << e.what();
            }
        }
        try {
            m_session = std::make_unique<XSession>(m_dir->File("home"), 1920, 1200, m_windowManager);
        } catch (const std::exception& e) {
            GTEST_FAIL() << "cannot start the X session: " << e.what();
        }
    }

    void TearDown() override {
        if (HasFailure()) {
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            for (char& c : name)
                if (c == '/')
                    c = '_';
            std::string base = ArtifactDir() + "/" + name;
            if (m_session) {
                m_session->ScreenshotAll().SavePpm(base + ".screen.ppm");
                WriteFile(base + ".windows.txt", m_session->DescribeWindows());
            }
            if (m_player) {
                WriteFile(base + ".stderr.txt", m_player->Stderr());
                WriteFile(base + ".capture.raw", ReadFile(m_player->CapturePath()));
            }
        }
        m_player.reset();
        m_wine.reset();  // Wine's programs go before their display does
        m_session.reset();
        m_dir.reset();
    }

    Player& StartPlayer(const Player::Options& options = {}) {
        m_player = std::make_unique<Player>(*m_session, *m_dir, options);
        return *m_player;
    }

    // Saves an image beside the test's other artifacts and returns its path.
    std::string SaveArtifact(const Image& img, const std::string& what) {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        std::string path = ArtifactDir() + "/" + name + "." + what + ".ppm";
        img.SavePpm(path);
        return path;
    }

    static void Sleep(milliseconds d) { std::this_thread::sleep_for(d); }

    XSession::WindowManager m_windowManager = XSession::WindowManager::Openbox;  // set before SetUp
    std::unique_ptr<TempDir> m_dir;
    std::unique_ptr<WineSession> m_wine;  // under Wine only
    std::unique_ptr<XSession> m_session;
    std::unique_ptr<Player> m_player;
};

}  // namespace e2e
