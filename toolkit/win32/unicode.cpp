// UTF-8 <-> UTF-16 for the Win32 backend (see win32_p.h).
#include "win32_p.h"

namespace toolkit {

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

bool IsHighSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

// Each malformed sequence becomes a single U+FFFD and decoding resumes at the first byte not yet
// taken, so the loop advances on any input. The reserve is enough: no sequence yields more UTF-16
// units than it has bytes.
std::wstring WideFromUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::uint32_t c = *p++;
        int extra = 0;
        // The smallest value that needs this sequence length; a smaller result is an overlong form
        // and is refused, as C0 80, which decodes to 0.
        std::uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            extra = 1, c &= 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, c &= 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, c &= 0x07, min = 0x10000;
        } else {
            // A continuation byte with no lead before it, or F8 to FF.
            out.push_back(kReplacement);
            continue;
        }
        int taken = 0;
        // A byte that does not continue the sequence is left for the next round: E2 82 41 gives
        // U+FFFD, then A.
        while (taken < extra && p < end && (*p & 0xC0) == 0x80) {
            c = (c << 6) | (*p++ & 0x3F);
            ++taken;
        }
        if (taken < extra || c < min || c > 0x10FFFF) {
            out.push_back(kReplacement);
            continue;
        }
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600: the top ten bits, 0x3D, give D83D and the low ten, 0x200,
            // give DE00.
            c -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));  // a lone surrogate stays one
        }
    }
    return out;
}

std::string Utf8FromWide(std::wstring_view text) {
    std::string out;
    // Only a first guess: one unit can take three bytes, so the string may still grow.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(text[i]);
        // The bounds test comes before the look ahead, so a high surrogate at the very end counts
        // as a lone one.
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(static_cast<std::uint16_t>(text[i + 1]))) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(text[i + 1]) - 0xDC00);
            ++i;
        }
        // A lone surrogate is written in its three-byte form, like any other
        // code unit below 0x10000.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC comes out as E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace toolkit
