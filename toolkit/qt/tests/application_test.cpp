// Form and paint box on the offscreen platform: keys, the window's frame,
// what the screen shows at any scale factor.
#include "application_test_support.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <vector>

namespace {

using namespace toolkit_test;

TEST(Form, KeysArriveAsVirtualKeyCodesAndEscapeCanEndTheLoop) {
    const KeysSeen seen = KeysSeenBy([](TForm& form) {
        QWidget* w = form.Handle();
        QTest::keyClick(w, Qt::Key_A);
        QTest::keyClick(w, Qt::Key_Return);
        QTest::keyClick(w, Qt::Key_Space);
        QTest::keyClick(w, Qt::Key_5, Qt::ShiftModifier);
        QTest::keyClick(w, Qt::Key_Left);
        QTest::keyClick(w, Qt::Key_Down);
        QTest::keyClick(w, Qt::Key_F1);
        QTest::keyClick(w, Qt::Key_Escape);
    });
    // Shift itself arrives too (16): a handler sees every key that goes down, modifiers included.
    EXPECT_EQ(seen.keys, (std::vector<WORD>{'A', 13, 32, 16, '5', 37, 40, 112, 27}));
    ASSERT_EQ(seen.shifts.size(), 9u);
    EXPECT_EQ(seen.shifts[4], TShiftState(ssShift));
    EXPECT_EQ(seen.shifts[0], 0u);
}

TEST(Form, DialogHasFixedClientSizeAndNoMinMaxBox) {
    TTestForm form(nullptr);
    SetUpProgramWindow(form);
    QWidget* w = form.Handle();
    EXPECT_EQ(form.ClientWidth(), 600);
    EXPECT_EQ(form.ClientHeight(), 201);
    EXPECT_EQ(w->minimumSize(), QSize(600, 201));
    EXPECT_EQ(w->maximumSize(), QSize(600, 201));
    EXPECT_EQ(w->geometry(), QRect(100, 100, 600, 201));
    EXPECT_EQ(w->windowTitle(), "Quavern");
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
}

// Every window carries the program's icon: here the images this test
// program carries under :/icon (no icon theme has one named "toolkit_tests"),
// each size of them, pixel for pixel.
TEST(Form, WindowShowsTheProgramsIconInEverySizeItCarries) {
    TTestForm form(nullptr);
    const QIcon icon = form.Handle()->windowIcon();
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE(size);
        EXPECT_TRUE(sizes.contains(QSize(size, size)));
        const QImage shown = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage file = QImage(QString::fromUtf8(QUAVERN_ICON_DIR "/quavern-%1.png").arg(size))
                                .convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(file.isNull());
        EXPECT_EQ(shown, file);
    }
}

// The paint box covers the client area before the window is shown (the
// program sizes its bitmap from it), and Refresh paints through OnPaint at once.
TEST(PaintBox, CoversClientAreaAndRefreshPaintsAtOnce) {
    PaintBoxForm f;
    EXPECT_EQ(f.box->Width(), 60);
    EXPECT_EQ(f.box->Height(), 21);
    f.form.Show();
    QTest::qWait(20);
    const int before = f.paints;
    f.box->Refresh();
    EXPECT_EQ(f.paints, before + 1) << "Refresh must paint before it returns";

    const QImage shown = f.form.Handle()->grab().toImage();
    const qreal scale = shown.devicePixelRatio();
    if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
        EXPECT_DOUBLE_EQ(scale, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
    }
    ASSERT_EQ(shown.width(), qRound(60 * scale));
    // Each picture pixel becomes whole device pixels of its own colour: no
    // smoothing into neighbours, at any scale factor. The one-pixel line is a
    // run of whole device columns, lime from top to bottom.
    std::vector<int> limeColumns;
    for (int x = 0; x < shown.width(); ++x) {
        int lime = 0;
        for (int y = 0; y < shown.height(); ++y) {
            const QRgb device = shown.pixel(x, y) & 0xFFFFFF;
            ASSERT_TRUE(device == 0x000000 || device == 0x00FF00) << x << "," << y << " " << std::hex << device;
            lime += device == 0x00FF00;
        }
        if (lime > 0) {
            EXPECT_EQ(lime, shown.height()) << "column " << x;
            limeColumns.push_back(x);
        }
    }
    ASSERT_FALSE(limeColumns.empty());
    EXPECT_GE(int(limeColumns.size()), int(std::floor(scale)));
    EXPECT_LE(int(limeColumns.size()), int(std::ceil(scale)));
    EXPECT_EQ(limeColumns.back() - limeColumns.front() + 1, int(limeColumns.size()));
    EXPECT_NEAR(limeColumns.front(), 7 * scale, 1.0);
}

}  // namespace
