// The end-to-end harness (harness.h): pixels.
#include "harness.h"

#include <fstream>

namespace e2e {

// Writes a binary PPM: a text header, then three bytes per pixel from the low 24 bits, so
// 0x00FF8000 becomes FF 80 00.
void Image::SavePpm(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (std::uint32_t p : pixels) {
        char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
        out.write(rgb, 3);
    }
}

}  // namespace e2e
