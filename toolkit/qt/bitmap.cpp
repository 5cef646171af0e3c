// TBitmap and its canvas: pixels in a QImage, fills and lines written straight
// into the pixels (pixel-exact, and fast enough for 1,200 lines a frame), text
// through a QPainter on the same image.
#include "toolkit_p.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace toolkit {

namespace {

constexpr int kDotsPerMeter96Dpi = 3780;  // 96 / 0.0254

bool FamilyInstalled(const QString& family) {
    // QFontDatabase answers from the main thread's font database; remember the
    // answers, as a label is drawn 50 times a second.
    static std::mutex lock;
    static std::map<QString, bool> known;
    std::lock_guard<std::mutex> guard(lock);
    auto it = known.find(family);
    if (it == known.end())
        it = known.emplace(family, QFontDatabase::hasFamily(family)).first;
    return it->second;
}

QString DefaultSansSerif() {
    static const QString family = [] {
        const QString dejaVu = QStringLiteral("DejaVu Sans");
        if (QFontDatabase::hasFamily(dejaVu))
            return dejaVu;
        QFont probe;
        probe.setStyleHint(QFont::SansSerif);
        return probe.defaultFamily();
    }();
    return family;
}

// Fills the part of [left, right) x [top, bottom) inside the image.
void FillPixels(QImage& image, int left, int top, int right, int bottom, QRgb colour) {
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, image.width());
    bottom = std::min(bottom, image.height());
    if (left >= right || top >= bottom)
        return;
    for (int y = top; y < bottom; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        std::fill(row + left, row + right, colour);
    }
}

class BitmapCanvas : public QtCanvas {
public:
    explicit BitmapCanvas(QImage& image) : m_image(image) {}

    void FillRect(const TRect& r) override {
        FillPixels(m_image, r.Left, r.Top, r.Right, r.Bottom, ToQRgb(FBrush.Color));
    }

    void LineTo(int X, int Y) override {
        const QRgb colour = ToQRgb(FPen.Color);
        const int w = m_image.width(), h = m_image.height();
        if (X == FPenX) {
            // Vertical: the waveform's case, one clipped span.
            if (X >= 0 && X < w)
                Span(Axis::Vertical, X, FPenY, Y, colour, h);
        } else if (Y == FPenY) {
            if (Y >= 0 && Y < h)
                Span(Axis::Horizontal, Y, FPenX, X, colour, w);
        } else {
            RasterLine(FPenX, FPenY, X, Y, w, h,
                       [&](int x, int y) { reinterpret_cast<QRgb*>(m_image.scanLine(y))[x] = colour; });
        }
        FPenX = X;
        FPenY = Y;
    }

    void TextOut(int X, int Y, const std::string& Text) override {
        const QString text = QString::fromUtf8(Text.data(), qsizetype(Text.size()));
        const QFont font = ResolveFont(FFont);
        QPainter painter(&m_image);
        painter.setFont(font);
        const QFontMetrics metrics(font, &m_image);
        if (BkMode != TRANSPARENT)
            painter.fillRect(X, Y, metrics.horizontalAdvance(text), metrics.height(), QColor(ToQRgb(FBrush.Color)));
        painter.setPen(QColor(ToQRgb(FFont.Color)));
        painter.drawText(X, Y + metrics.ascent(), text);
    }

    void Draw(int X, int Y, TBitmap* Bitmap) override {
        if (Bitmap == nullptr)
            return;
        const QImage& src = Bitmap->GetImpl()->image;
        const int left = std::max(X, 0), top = std::max(Y, 0);
        const int right = std::min(X + src.width(), m_image.width());
        const int bottom = std::min(Y + src.height(), m_image.height());
        if (left >= right || top >= bottom || &src == &m_image)
            return;
        for (int y = top; y < bottom; ++y) {
            const auto* from = reinterpret_cast<const QRgb*>(src.constScanLine(y - Y)) + (left - X);
            auto* to = reinterpret_cast<QRgb*>(m_image.scanLine(y)) + left;
            std::memcpy(to, from, std::size_t(right - left) * sizeof(QRgb));
        }
    }

private:
    enum class Axis { Vertical, Horizontal };

    // Paints a straight span along one axis from `from` up to but not including
    // `to`, clipped to [0, limit); `at` is the fixed column or row.
    void Span(Axis axis, int at, int from, int to, QRgb colour, int limit) {
        // 64-bit: from + 1 must not overflow.
        std::int64_t first = from < to ? from : std::int64_t(to) + 1;
        std::int64_t end = from < to ? to : std::int64_t(from) + 1;  // exclusive
        first = std::max<std::int64_t>(first, 0);
        end = std::min<std::int64_t>(end, limit);
        if (first >= end)
            return;
        const qsizetype stride = m_image.bytesPerLine() / qsizetype(sizeof(QRgb));
        QRgb* p = reinterpret_cast<QRgb*>(m_image.bits());
        qsizetype step = 1;
        if (axis == Axis::Vertical) {
            p += first * stride + at;
            step = stride;
        } else {
            p += at * stride + first;
        }
        for (std::int64_t i = first; i < end; ++i, p += step)
            *p = colour;
    }

    QImage& m_image;
};

}  // namespace

QFont ResolveFontName(const std::string& name, int pixelSize, bool bold) {
    QString family = QString::fromStdString(name);
    if (family.isEmpty() || !FamilyInstalled(family))
        family = DefaultSansSerif();
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(std::max(pixelSize, 1));
    font.setBold(bold);
    return font;
}

QFont ResolveFont(const TFont& font) {
    // Points at 96 pixels per inch: 8 points are 11 pixels.
    const int pixelSize = int(std::lround(font.Size * 96.0 / 72.0));
    QFont result = ResolveFontName(font.Name, pixelSize, (font.Style & fsBold) != 0);
    result.setItalic((font.Style & fsItalic) != 0);
    result.setUnderline((font.Style & fsUnderline) != 0);
    result.setStrikeOut((font.Style & fsStrikeOut) != 0);
    return result;
}

}  // namespace toolkit

TBitmap::TBitmap() : FImpl(std::make_unique<Impl>()) {
    FImpl->canvas = std::make_unique<toolkit::BitmapCanvas>(FImpl->image);
}

TBitmap::~TBitmap() = default;

void TBitmap::SetSize(int Width, int Height) {
    Width = std::max(Width, 0);
    Height = std::max(Height, 0);
    QImage& image = FImpl->image;
    if (Width == image.width() && Height == image.height())
        return;
    QImage resized(Width, Height, QImage::Format_RGB32);
    resized.setDotsPerMeterX(toolkit::kDotsPerMeter96Dpi);
    resized.setDotsPerMeterY(toolkit::kDotsPerMeter96Dpi);
    resized.fill(qRgb(255, 255, 255));
    // Keep what was drawn where the sizes overlap.
    const int w = std::min(Width, image.width()), h = std::min(Height, image.height());
    for (int y = 0; y < h; ++y)
        std::memcpy(resized.scanLine(y), image.constScanLine(y), std::size_t(w) * sizeof(QRgb));
    image = std::move(resized);  // the canvas refers to FImpl->image, which stays the same object
}

int TBitmap::Width() const { return FImpl->image.width(); }
int TBitmap::Height() const { return FImpl->image.height(); }
TCanvas* TBitmap::Canvas() { return FImpl->canvas.get(); }

TColor TBitmap::Pixel(int X, int Y) const {
    const QImage& image = FImpl->image;
    if (X < 0 || Y < 0 || X >= image.width() || Y >= image.height())
        return 0xFFFFFFFF;  // outside: no colour
    return toolkit::FromQRgb(reinterpret_cast<const QRgb*>(image.constScanLine(Y))[X]);
}

int SetBkMode(HDC Dc, int Mode) {
    auto* canvas = static_cast<toolkit::QtCanvas*>(Dc);  // every canvas of this backend is one
    if (canvas == nullptr)
        return 0;
    const int previous = canvas->BkMode;
    canvas->BkMode = Mode;
    return previous;
}
