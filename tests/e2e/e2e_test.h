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
        if (!FileExists(BinaryPath())) GTEST_FAIL() << "no program at " << BinaryPath();
        dir_ = std::make_unique<TempDir>();
        if (ProgramSystem() == System::Windows) {
            try {
                wine_ = std::make_unique<WineSession>();
            } catch (const std::exception& e) {
                GTEST_FAIL() << e.what();
            }
        }
        try {
            session_ = std::make_unique<XSession>(dir_->File("home"));
        } catch (const std::exception& e) {
            GTEST_FAIL() << "cannot start the X session: " << e.what();
        }
    }

    void TearDown() override {
        if (HasFailure()) {
            std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
            for (char& c : name)
                if (c == '/') c = '_';
            std::string base = ArtifactDir() + "/" + name;
            if (session_) {
                session_->ScreenshotAll().SavePpm(base + ".screen.ppm");
                WriteFile(base + ".windows.txt", session_->DescribeWindows());
            }
            if (player_) {
                WriteFile(base + ".stderr.txt", player_->Stderr());
                WriteFile(base + ".capture.raw", ReadFile(player_->CapturePath()));
            }
        }
        player_.reset();
        wine_.reset();  // Wine's programs go before their display does
        session_.reset();
        dir_.reset();
    }

    Player& StartPlayer(const Player::Options& options = {}) {
        player_ = std::make_unique<Player>(*session_, *dir_, options);
        return *player_;
    }

    // Saves an image beside the test's other artifacts and returns its path.
    std::string SaveArtifact(const Image& img, const std::string& what) {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            if (c == '/') c = '_';
        std::string path = ArtifactDir() + "/" + name + "." + what + ".ppm";
        img.SavePpm(path);
        return path;
    }

    static void Sleep(milliseconds d) { std::this_thread::sleep_for(d); }

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<WineSession> wine_;  // under Wine only
    std::unique_ptr<XSession> session_;
    std::unique_ptr<Player> player_;
};

}  // namespace e2e
