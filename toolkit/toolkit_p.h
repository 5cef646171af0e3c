// Internals shared by the toolkit's sources; not part of its public header.
#pragma once

#include "toolkit.h"

#include <QColor>
#include <QFont>
#include <QImage>

#include <cstdint>

class QPainter;

namespace toolkit {

// 0x00BBGGRR -> Qt's 0xFFRRGGBB.
inline QRgb ToQRgb(TColor c)
{
    return qRgb(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}
inline TColor FromQRgb(QRgb c)
{
    return TColor(qRed(c)) | (TColor(qGreen(c)) << 8) | (TColor(qBlue(c)) << 16);
}

// The font for a TFont: its name if installed, otherwise the default sans-serif
// (DejaVu Sans when present, so text is the same on every machine with it).
// Size is in points at 96 pixels per inch whatever the screen reports, so that
// text takes the same pixels on every machine (8 points: 11 pixels).
QFont ResolveFont(const TFont& font);
QFont ResolveFontName(const std::string& name, int pixelSize, bool bold);

// Calls plot(x, y) for every point of the line from (x0, y0) to (x1, y1) except
// the end point (Bresenham); nothing for a line of length 0.
template <class Plot>
void RasterLine(int fromX, int fromY, int toX, int toY, Plot&& plot)
{
    // 64-bit steps: no overflow whatever the end points.
    std::int64_t x0 = fromX, y0 = fromY;
    const std::int64_t x1 = toX, y1 = toY;
    const std::int64_t dx = x1 > x0 ? x1 - x0 : x0 - x1;
    const std::int64_t dy = y1 > y0 ? y0 - y1 : y1 - y0;  // negative
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    std::int64_t err = dx + dy;
    while (x0 != x1 || y0 != y1) {
        plot(int(x0), int(y0));
        const std::int64_t e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

// The virtual-key code of a Qt key, the number key handlers compare with
// (Escape 27, Return 13, letters 'A'..'Z', digits, arrows 37..40, F1 112...);
// other keys get a stable code from Qt's own key number.
WORD VirtualKeyFromQt(int qtKey);

// A canvas over a QPainter, valid while the paint event that made it runs.
class PainterCanvas : public TCanvas {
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
