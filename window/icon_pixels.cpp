// Build step: turns the icon's PNG into a C++ array of ARGB pixels, so that the program
// shows its icon without decoding an image (which makes Qt scan its image plugins: 4 ms
// and 0.9 MB at every start).
#include <cstdio>
#include <QImage>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: icon_pixels IN.png OUT.h\n");
        return 2;
    }
    const QImage image = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
        std::fprintf(stderr, "icon_pixels: cannot read %s\n", argv[1]);
        return 1;
    }
    FILE* out = std::fopen(argv[2], "w");
    if (!out)
        return 1;
    std::fprintf(out,
                 "// Generated at build time from the icon's SVG.\n#pragma once\n#include <cstdint>\n\n"
                 "inline constexpr int kIconWidth = %d, kIconHeight = %d;\n"
                 "inline constexpr std::uint32_t kIconPixels[] = {",
                 image.width(), image.height());
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            std::fprintf(out, "%s0x%08x,", x % 8 ? " " : "\n    ", row[x]);
    }
    std::fprintf(out, "\n};\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
