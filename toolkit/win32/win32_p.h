// Internals shared by the Win32 backend's sources; not part of the public header.
#pragma once

#include "toolkit.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace toolkit {

// ---- Text --------------------------------------------------------------------

// UTF-8 to UTF-16 and back: the one place where the backend converts. A
// Windows name may hold a lone surrogate, which no valid UTF-8 carries; it
// travels in its three-byte form (as in WTF-8), which the engine's file
// functions take, so any name the open dialog offers also opens. Bytes that
// are not UTF-8 become U+FFFD.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// The open dialog's filter ("Description|*.a;*.b|...") as the system's file
// dialog takes it: pairs of zero-ended strings, a second zero at the end.
std::wstring SystemFilter(const std::string& filter);

// ---- Screen scale ------------------------------------------------------------

// The pixels per inch of the screen a window is on (96 at 100 %), as the
// process sees them: 96 unless the program declares itself aware of scaling.
int WindowDpi(HWND window);
// A length in picture pixels (96 per inch) in device pixels at dpi.
inline int ScaleToDpi(int length, int dpi) { return MulDiv(length, dpi, 96); }

// ---- Canvas ------------------------------------------------------------------

// A canvas over a GDI device context: a bitmap's memory context, or the
// context a paint box paints into. Coordinates are picture pixels; Dpi()
// scales them to the context's device pixels (96: one to one).
class GdiCanvas : public TCanvas {
public:
    GdiCanvas();
    ~GdiCanvas() override;
    GdiCanvas(const GdiCanvas&) = delete;
    GdiCanvas& operator=(const GdiCanvas&) = delete;

    HDC Handle() override { return m_dc; }
    void FillRect(const TRect& r) override;
    void LineTo(int X, int Y) override;
    void TextOut(int X, int Y, const std::string& Text) override;
    void Draw(int X, int Y, TBitmap* Bitmap) override;

protected:
    // The context drawn into (none: drawing does nothing), its scale, and the
    // size of its surface in picture pixels.
    void Attach(HDC dc, int dpi, int width, int height);
    // The pixels of a 32-bit top-down DIB behind the context, when there is one:
    // lines GDI cannot take are drawn into them by hand.
    void SetPixels(std::uint32_t* pixels) { m_pixels = pixels; }

private:
    HFONT FontFor(const TFont& font);

    HDC m_dc = nullptr;
    int m_dpi = 96;
    int m_width = 0, m_height = 0;
    std::uint32_t* m_pixels = nullptr;
    // The font last made for a TFont, kept while the TFont stays the same
    // (the label is drawn 50 times a second).
    HFONT m_font = nullptr;
    TFont m_fontMadeFor;
    int m_fontDpi = 0;
};

// The form's window procedure, for the window class that TApplication registers.
LRESULT CALLBACK FormWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace toolkit
