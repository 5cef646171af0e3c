// Ending the program while the scan of a long file is still running: the scan
// thread must be stopped and awaited, the engine freed, and nothing may crash.
// These also run against sanitizer builds (QUAVERN_E2E_BINARY), where any
// AddressSanitizer or ThreadSanitizer report in standard error fails them.
#include "e2e_test.h"
#include "picture_checks.h"

namespace e2e {
namespace {

const std::string kLongMp3 = std::string(QUAVERN_E2E_MEDIA_DIR) + "/long_60min.mp3";

enum class How { Escape, Close };

class WhileScanning : public E2ETest, public ::testing::WithParamInterface<How> {
protected:
    // True when the right part of the curve is still empty: the scan has not got there.
    bool ScanStillRunning(Window w) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            Image img = m_session->Screenshot(w);
            auto cols = MarkerColumns(img);
            if (cols.size() != 1)
                continue;
            Box label = LabelBox(cols[0]);
            for (int x = 500; x < img.width; ++x)
                for (int y = 0; y < img.height; ++y)
                    if (x != cols[0] && !label.Contains(x, y) && img.At(x, y) != kBlack)
                        return false;
            return true;
        }
        return false;
    }
};

TEST_P(WhileScanning, EndsWithinASecondCleanly) {
    ASSERT_TRUE(FileExists(kLongMp3)) << kLongMp3;
    Player& p = StartPlayer();
    Window w = p.StartWith(kLongMp3);
    Sleep(milliseconds(500));
    ASSERT_TRUE(ScanStillRunning(w)) << "the scan had already reached the right edge, or no marker was found";

    if (GetParam() == How::Escape)
        m_session->Key(w, "Escape");
    else
        m_session->Close(w);
    auto sent = Clock::now();
    auto status = p.WaitExit(Scaled(milliseconds(1000)) + milliseconds(3000));
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
    ASSERT_TRUE(status) << "still running " << took.count() << " ms later";
    EXPECT_TRUE(status->CleanZero()) << status->Describe() << "\nstderr:\n" << p.Stderr();
    EXPECT_LE(took.count(), Scaled(milliseconds(1000)).count() + 100);
    auto reports = p.ErrorReports();
    EXPECT_TRUE(reports.empty()) << "first report: " << reports.front() << "\nstderr:\n" << p.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Ways, WhileScanning, ::testing::Values(How::Escape, How::Close),
                         [](const auto& info) { return info.param == How::Escape ? "Escape" : "CloseWindow"; });

}  // namespace
}  // namespace e2e
