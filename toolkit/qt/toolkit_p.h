// Internals shared by the toolkit's sources; not part of its public header.
#pragma once

#include "raster_line.h"
#include "toolkit.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QSize>

class QPainter;
class QWindow;

namespace toolkit {

// 0x00BBGGRR -> Qt's 0xFFRRGGBB.
inline QRgb ToQRgb(TColor c) { return qRgb(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }
inline TColor FromQRgb(QRgb c) { return TColor(qRed(c)) | (TColor(qGreen(c)) << 8) | (TColor(qBlue(c)) << 16); }

// The font for a TFont: its name if installed, otherwise the default sans-serif
// (DejaVu Sans when present, so text is the same on every machine with it).
// Size is in points at 96 pixels per inch whatever the screen reports, so that
// text takes the same pixels on every machine (8 points: 11 pixels).
QFont ResolveFont(const TFont& font);
QFont ResolveFontName(const std::string& name, int pixelSize, bool bold);

// The virtual-key code of a Qt key, the number key handlers compare with
// (Escape 27, Return 13, letters 'A'..'Z', digits, arrows 37..40, F1 112...);
// other keys get a stable code from Qt's own key number.
WORD VirtualKeyFromQt(int qtKey);

// Whether Qt runs on Wayland (natively, not through Xwayland).
bool OnWayland();
// Tells the compositor that the window's size is fixed: its minimum and
// maximum are the client area of `clientSize` (device-independent pixels) and
// the frame that Qt draws on Wayland around it. Holds from the window's next
// frame on; false where the window is no Wayland toplevel (yet).
bool SetWaylandFixedSize(QWindow* window, QSize clientSize);
// On Wayland, keeps every window that Qt holds to one size (a dialog-style
// form, a message box) at that size through whatever the compositor and Qt's
// title bar ask of it (qt/wayland.cpp); elsewhere nothing. Once, after the
// application object is made.
void KeepFixedSizesOnWayland();

// Every canvas of this backend is its own device context: SetBkMode sets its
// background mode.
class QtCanvas : public TCanvas {
public:
    HDC Handle() override { return this; }
    int BkMode = OPAQUE;
};

// A canvas over a QPainter, valid while the paint event that made it runs.
class PainterCanvas : public QtCanvas {
public:
    void SetPainter(QPainter* painter) { m_painter = painter; }
    void FillRect(const TRect& r) override;
    void LineTo(int X, int Y) override;
    void TextOut(int X, int Y, const std::string& Text) override;
    void Draw(int X, int Y, TBitmap* Bitmap) override;

private:
    QPainter* m_painter = nullptr;
};

}  // namespace toolkit

struct TBitmap::Impl {
    QImage image;  // Format_RGB32, 96 dpi
    std::unique_ptr<TCanvas> canvas;
};
