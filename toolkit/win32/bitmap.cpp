// TBitmap as a 32-bit DIB section in a memory device context, and the canvas
// over any GDI context: fills, lines and text are GDI's own, so the line-to
// rule (end point not painted) is the system's.
#include "raster_line.h"
#include "win32_p.h"

#include <algorithm>
#include <climits>

struct TBitmap::Impl {
    class Canvas : public toolkit::GdiCanvas {
    public:
        void Attach(HDC dc, std::uint32_t* pixels, int width, int height) {
            GdiCanvas::Attach(dc, 96, width, height);
            SetPixels(pixels);
        }
    };

    // One memory context for the bitmap's life, so that what SetBkMode and the
    // canvas set on it stays; SetSize swaps the DIB selected into it.
    HDC dc = nullptr;
    HBITMAP dib = nullptr;
    HGDIOBJ initialBitmap = nullptr;  // the context's own, selected back before it goes
    std::uint32_t* pixels = nullptr;  // 0x00RRGGBB, top row first
    int width = 0, height = 0;
    Canvas canvas;
};

namespace toolkit {

namespace {

// GDI keeps coordinates to 27 bits on some systems; lines reaching beyond this
// are clipped (or drawn by hand) before GDI sees them.
constexpr int kGdiLimit = 1 << 26;

bool InGdiRange(int v) { return v >= -kGdiLimit && v <= kGdiLimit; }

}  // namespace

GdiCanvas::GdiCanvas() {
    m_fontMadeFor.Size = -1;  // no font made yet
}

GdiCanvas::~GdiCanvas() {
    if (m_font != nullptr)
        DeleteObject(m_font);
}

void GdiCanvas::Attach(HDC dc, int dpi, int width, int height) {
    m_dc = dc;
    m_dpi = dpi;
    m_width = width;
    m_height = height;
    m_pixels = nullptr;
}

void GdiCanvas::FillRect(const TRect& r) {
    if (m_dc == nullptr)
        return;
    RECT device{ScaleToDpi(r.Left, m_dpi), ScaleToDpi(r.Top, m_dpi), ScaleToDpi(r.Right, m_dpi),
                ScaleToDpi(r.Bottom, m_dpi)};
    SetDCBrushColor(m_dc, FBrush.Color);  // TColor is GDI's COLORREF
    ::FillRect(m_dc, &device, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
}

void GdiCanvas::LineTo(int X, int Y) {
    const int x0 = FPenX, y0 = FPenY;
    FPenX = X;
    FPenY = Y;
    if (m_dc == nullptr)
        return;
    // Nothing of a line outside the surface is seen.
    if (std::max(x0, X) < 0 || std::min(x0, X) >= m_width || std::max(y0, Y) < 0 || std::min(y0, Y) >= m_height)
        return;
    int fromX = x0, fromY = y0, toX = X, toY = Y;
    if (!InGdiRange(fromX) || !InGdiRange(fromY) || !InGdiRange(toX) || !InGdiRange(toY)) {
        // A straight line keeps its pixels on the surface when its ends are
        // moved to just outside it; a slanted one would change its slope, so
        // it is drawn by hand into the pixels, where there are pixels.
        auto clamp = [](int v, int size) { return std::clamp(v, -1, size); };
        if (fromX == toX) {
            fromY = clamp(fromY, m_height);
            toY = clamp(toY, m_height);
        } else if (fromY == toY) {
            fromX = clamp(fromX, m_width);
            toX = clamp(toX, m_width);
        } else {
            if (m_pixels == nullptr || m_dpi != 96)
                return;
            GdiFlush();
            const std::uint32_t colour =
                ((FPen.Color & 0xFF) << 16) | (FPen.Color & 0xFF00) | ((FPen.Color >> 16) & 0xFF);
            RasterLine(fromX, fromY, toX, toY, m_width, m_height, [&](int x, int y) {
                m_pixels[std::size_t(y) * std::size_t(m_width) + std::size_t(x)] = colour;
            });
            return;
        }
    }
    SelectObject(m_dc, GetStockObject(DC_PEN));
    SetDCPenColor(m_dc, FPen.Color);
    // On a scaled screen a paint box's lines are the system's at device
    // resolution; the program draws its picture at 96 dpi and scales it whole.
    MoveToEx(m_dc, ScaleToDpi(fromX, m_dpi), ScaleToDpi(fromY, m_dpi), nullptr);
    ::LineTo(m_dc, ScaleToDpi(toX, m_dpi), ScaleToDpi(toY, m_dpi));
}

HFONT GdiCanvas::FontFor(const TFont& font) {
    if (m_font != nullptr && m_fontDpi == m_dpi && font.Name == m_fontMadeFor.Name && font.Size == m_fontMadeFor.Size &&
        font.Style == m_fontMadeFor.Style)
        return m_font;
    if (m_font != nullptr)
        DeleteObject(m_font);
    // The system's default for a canvas is MS Sans Serif, 8 points. Points at
    // 96 pixels per inch, as on every backend (8 points: 11 pixels), then scaled
    // with the surface.
    const std::wstring name = WideFromUtf8(font.Name.empty() ? std::string("MS Sans Serif") : font.Name);
    const int height = -MulDiv(std::max(font.Size, 1), m_dpi, 72);
    // Not smoothed: the label's pixels are the font's own, the same on every
    // machine with that font, and the colours stay the colours asked for.
    m_font = CreateFontW(height, 0, 0, 0, (font.Style & fsBold) != 0 ? FW_BOLD : FW_NORMAL,
                         (font.Style & fsItalic) != 0, (font.Style & fsUnderline) != 0, (font.Style & fsStrikeOut) != 0,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY,
                         DEFAULT_PITCH | FF_SWISS, name.c_str());
    m_fontMadeFor = font;
    m_fontDpi = m_dpi;
    return m_font;
}

void GdiCanvas::TextOut(int X, int Y, const std::string& Text) {
    if (m_dc == nullptr)
        return;
    const std::wstring text = WideFromUtf8(Text);
    HGDIOBJ previous = SelectObject(m_dc, FontFor(FFont));
    SetTextColor(m_dc, FFont.Color);
    SetBkColor(m_dc, FBrush.Color);  // the cell's background when the mode is OPAQUE
    SetTextAlign(m_dc, TA_LEFT | TA_TOP | TA_NOUPDATECP);
    ::TextOutW(m_dc, ScaleToDpi(X, m_dpi), ScaleToDpi(Y, m_dpi), text.c_str(), int(text.size()));
    SelectObject(m_dc, previous);
}

void GdiCanvas::Draw(int X, int Y, TBitmap* Bitmap) {
    if (m_dc == nullptr || Bitmap == nullptr || Bitmap->GetImpl()->dib == nullptr || Bitmap->GetImpl()->dc == m_dc)
        return;
    const TBitmap::Impl& source = *Bitmap->GetImpl();
    if (m_dpi == 96) {
        BitBlt(m_dc, X, Y, source.width, source.height, source.dc, 0, 0, SRCCOPY);
        return;
    }
    // On a scaled screen every picture pixel becomes whole device pixels of
    // its own colour: nearest neighbour, never smoothed into its neighbours.
    const int left = ScaleToDpi(X, m_dpi), top = ScaleToDpi(Y, m_dpi);
    const int right = ScaleToDpi(X + source.width, m_dpi), bottom = ScaleToDpi(Y + source.height, m_dpi);
    const int previousMode = SetStretchBltMode(m_dc, COLORONCOLOR);
    StretchBlt(m_dc, left, top, right - left, bottom - top, source.dc, 0, 0, source.width, source.height, SRCCOPY);
    SetStretchBltMode(m_dc, previousMode);
}

}  // namespace toolkit

TBitmap::TBitmap() : FImpl(std::make_unique<Impl>()) {
    FImpl->dc = CreateCompatibleDC(nullptr);
    FImpl->canvas.Attach(FImpl->dc, nullptr, 0, 0);
}

TBitmap::~TBitmap() {
    if (FImpl->initialBitmap != nullptr)
        SelectObject(FImpl->dc, FImpl->initialBitmap);
    if (FImpl->dib != nullptr)
        DeleteObject(FImpl->dib);
    if (FImpl->dc != nullptr)
        DeleteDC(FImpl->dc);
}

void TBitmap::SetSize(int Width, int Height) {
    Width = std::max(Width, 0);
    Height = std::max(Height, 0);
    Impl& impl = *FImpl;
    if (impl.dc == nullptr || (Width == impl.width && Height == impl.height))
        return;
    HBITMAP dib = nullptr;
    void* bits = nullptr;
    if (Width > 0 && Height > 0) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = Width;
        info.bmiHeader.biHeight = -Height;  // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dib = CreateDIBSection(impl.dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (dib == nullptr)
            return;  // out of memory: the bitmap keeps its size
        std::fill_n(static_cast<std::uint32_t*>(bits), std::size_t(Width) * std::size_t(Height), 0xFFFFFFu);
        // Keep what was drawn where the sizes overlap.
        if (impl.pixels != nullptr) {
            GdiFlush();
            const int w = std::min(Width, impl.width), h = std::min(Height, impl.height);
            for (int y = 0; y < h; ++y)
                std::copy_n(impl.pixels + std::size_t(y) * std::size_t(impl.width), w,
                            static_cast<std::uint32_t*>(bits) + std::size_t(y) * std::size_t(Width));
        }
    }
    HGDIOBJ previous = SelectObject(impl.dc, dib != nullptr ? static_cast<HGDIOBJ>(dib) : impl.initialBitmap);
    if (impl.initialBitmap == nullptr)
        impl.initialBitmap = previous;
    if (impl.dib != nullptr)
        DeleteObject(impl.dib);
    impl.dib = dib;
    impl.pixels = static_cast<std::uint32_t*>(bits);
    impl.width = dib != nullptr ? Width : 0;
    impl.height = dib != nullptr ? Height : 0;
    impl.canvas.Attach(impl.dc, impl.pixels, impl.width, impl.height);
}

int TBitmap::Width() const { return FImpl->width; }
int TBitmap::Height() const { return FImpl->height; }
TCanvas* TBitmap::Canvas() { return &FImpl->canvas; }

TColor TBitmap::Pixel(int X, int Y) const {
    const Impl& impl = *FImpl;
    if (impl.pixels == nullptr || X < 0 || Y < 0 || X >= impl.width || Y >= impl.height)
        return 0xFFFFFFFF;  // outside: no colour
    GdiFlush();             // GDI may batch what it draws into the DIB
    const std::uint32_t p = impl.pixels[std::size_t(Y) * std::size_t(impl.width) + std::size_t(X)];
    return ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF);  // 0x..RRGGBB -> 0x00BBGGRR
}
