// The Win32 backend's own pieces: the filter as the system's dialog takes it,
// UTF-8 and UTF-16 with any Windows name, and a picture drawn onto a scaled
// screen pixel for pixel.
#include "application_test_support.h"
#include "player/open_filter.h"
#include "win32/win32_p.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(SystemFilter, PairsEndedByZerosAndASecondZeroAtTheEnd) {
    const std::wstring filter = toolkit::SystemFilter(OpenDialogFilter);
    const std::wstring expected = std::wstring(L"Playable files") + L'\0' +
                                  L"*.mp3;*.mp2;*.mp1;*.ogg;*.wav;*.aif;*.mo3;*.it;*.xm;*.s3m;*.mtm;*.mod;*.umx" +
                                  L'\0' + L"All files (*.*)" + L'\0' + L"*.*" + L'\0' + L'\0';
    EXPECT_EQ(filter, expected);
    EXPECT_EQ(toolkit::SystemFilter(""), std::wstring(1, L'\0'));
}

TEST(Unicode, EveryWindowsNameSurvivesTheRoundTrip) {
    struct Case {
        const char* name;
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {"ASCII", L"C:\\Music\\a.mp3", "C:\\Music\\a.mp3"},
        {"Latin-1 and Greek", L"\u00e9\u03a9", "\xc3\xa9\xce\xa9"},
        {"outside every ANSI code page", L"\u266b\u2603", "\xe2\x99\xab\xe2\x98\x83"},
        {"a pair: one code point of four bytes", L"\xD834\xDD1E", "\xf0\x9d\x84\x9e"},
        {"a lone high surrogate: its three-byte form", std::wstring(L"a") + wchar_t(0xD800) + L"b",
         "a\xed\xa0\x80"
         "b"},
        {"a lone low surrogate at the end", std::wstring(L"x") + wchar_t(0xDC01), "x\xed\xb0\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toolkit::Utf8FromWide(c.wide), c.utf8);
        EXPECT_EQ(toolkit::WideFromUtf8(c.utf8), c.wide);
    }
    // Bytes that are not UTF-8 become the replacement character, one each.
    EXPECT_EQ(toolkit::WideFromUtf8("a\xff"
                                    "b\xc3"),
              std::wstring(L"a\uFFFDb\uFFFD"));
}

// A canvas over a bitmap's device context at another scale, as a paint box's
// is on a scaled screen.
class ScaledCanvas : public toolkit::GdiCanvas {
public:
    ScaledCanvas(TBitmap& target, int dpi) { Attach(target.Canvas()->Handle(), dpi, target.Width(), target.Height()); }
};

TEST(Draw, OnAScaledScreenEveryPicturePixelBecomesWholeDevicePixels) {
    TBitmap picture;
    toolkit_test::DrawLimeColumnPicture(picture);
    for (const int dpi : {96, 120, 144, 192}) {
        SCOPED_TRACE(dpi);
        const double scale = dpi / 96.0;
        TBitmap screen;
        screen.SetSize(toolkit::ScaleToDpi(60, dpi), toolkit::ScaleToDpi(21, dpi));
        ScaledCanvas canvas(screen, dpi);
        canvas.Draw(0, 0, &picture);
        std::set<int> limeColumns;
        for (int x = 0; x < screen.Width(); ++x) {
            int lime = 0;
            for (int y = 0; y < screen.Height(); ++y) {
                const TColor device = screen.Pixel(x, y);
                ASSERT_TRUE(device == clBlack || device == clLime) << x << "," << y << " " << std::hex << device;
                lime += device == clLime;
            }
            if (lime > 0) {
                EXPECT_EQ(lime, screen.Height()) << "column " << x;
                limeColumns.insert(x);
            }
        }
        ASSERT_FALSE(limeColumns.empty());
        EXPECT_GE(int(limeColumns.size()), int(scale));
        EXPECT_LE(int(limeColumns.size()), int(scale + 0.999));
        EXPECT_EQ(*limeColumns.rbegin() - *limeColumns.begin() + 1, int(limeColumns.size()));
        EXPECT_NEAR(*limeColumns.begin(), 7 * scale, 1.0);
    }
}

// The canvas's default font is the system's, MS Sans Serif at 8 points (11
// pixels at 96 dpi), bold for the label, not smoothed: the label is exactly
// what GDI draws when asked for that font (Windows has it; Wine draws its
// nearest installed font, DejaVu Sans on Debian).
TEST(Font, TheLabelIsBoldMsSansSerifAtElevenPixels) {
    HFONT font = CreateFontW(-11, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
    ASSERT_NE(font, nullptr);
    TBitmap expected;
    expected.SetSize(40, 16);
    expected.Canvas()->Brush()->Color = clBlack;
    expected.Canvas()->FillRect(Rect(0, 0, 40, 16));
    HDC dc = expected.Canvas()->Handle();
    HGDIOBJ previous = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    TextOutW(dc, 2, 1, L"12:30", 5);
    SelectObject(dc, previous);
    DeleteObject(font);

    TBitmap label;
    label.SetSize(40, 16);
    label.Canvas()->Brush()->Color = clBlack;
    label.Canvas()->FillRect(Rect(0, 0, 40, 16));
    label.Canvas()->Font()->Color = clWhite;
    label.Canvas()->Font()->Style = fsBold;
    SetBkMode(label.Canvas()->Handle(), TRANSPARENT);
    label.Canvas()->TextOut(2, 1, "12:30");
    int white = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 40; ++x) {
            ASSERT_EQ(label.Pixel(x, y), expected.Pixel(x, y)) << x << "," << y;
            white += label.Pixel(x, y) == clWhite;
        }
    EXPECT_GT(white, 10);
}

}  // namespace
