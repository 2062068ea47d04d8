#pragma once

// Test input for the PCL converter: builds print jobs in the command subset of the fax printer
// driver (page size, orientation, resolution, positions, 24-bit raster rows, rectangle fills and
// form feeds) from page images, e.g. pages that ghostscript rendered to PPM at fax resolution.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvl::test {

// A page image as the driver sends it: three bytes per pixel in the order blue, green, red.
struct BgrImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    BgrImage() = default;
    BgrImage(int w, int h) : width(w), height(h), pixels(std::size_t(w) * h * 3, 255) {}
    std::uint8_t* row(int y) { return pixels.data() + std::size_t(y) * width * 3; }
    const std::uint8_t* row(int y) const { return pixels.data() + std::size_t(y) * width * 3; }
};

// Reads a binary PNM file: P4 (bitmap), P5 (gray) or P6 (RGB), maximum value 255.
inline BgrImage readPnm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    auto token = [&in]() {
        std::string t;
        char c;
        while (in.get(c)) {
            if (c == '#') {
                std::string skip;
                std::getline(in, skip);
            } else if (!std::isspace(static_cast<unsigned char>(c))) {
                t.push_back(c);
                break;
            }
        }
        while (in.get(c) && !std::isspace(static_cast<unsigned char>(c)))
            t.push_back(c);
        return t;
    };
    const std::string magic = token();
    const int width = std::stoi(token());
    const int height = std::stoi(token());
    if (magic != "P4" && std::stoi(token()) != 255)
        throw std::runtime_error("unsupported PNM maximum in " + path);
    BgrImage image(width, height);
    const std::size_t bytesPerRow = magic == "P4"   ? std::size_t(width + 7) / 8
                                    : magic == "P5" ? std::size_t(width)
                                    : magic == "P6" ? std::size_t(width) * 3
                                                    : 0;
    if (bytesPerRow == 0)
        throw std::runtime_error("unsupported PNM type " + magic + " in " + path);
    std::vector<std::uint8_t> line(bytesPerRow);
    for (int y = 0; y < height; ++y) {
        if (!in.read(reinterpret_cast<char*>(line.data()), std::streamsize(line.size())))
            throw std::runtime_error("truncated PNM " + path);
        std::uint8_t* out = image.row(y);
        for (int x = 0; x < width; ++x, out += 3) {
            if (magic == "P4") {
                const bool black = line[x / 8] & (0x80 >> (x % 8));
                out[0] = out[1] = out[2] = black ? 0 : 255;
            } else if (magic == "P5") {
                out[0] = out[1] = out[2] = line[x];
            } else {
                out[0] = line[3 * x + 2];
                out[1] = line[3 * x + 1];
                out[2] = line[3 * x];
            }
        }
    }
    return image;
}

class PclJobWriter {
  public:
    static constexpr char kEsc = '\x1b';
    static constexpr char kFormFeed = '\x0c';

    // Reset, page size (2 Letter, 26 A4), orientation (0 portrait, 1 landscape), resolution,
    // start of raster graphics and the page set-up text.
    PclJobWriter& header(int pageFormat = 26, int orientation = 0, int dpi = 200) {
        command("E");
        command("&l" + std::to_string(pageFormat) + "A");
        command("&l" + std::to_string(orientation) + "O");
        command("*t" + std::to_string(dpi) + "R");
        command("*r1A");
        const bool letter = pageFormat == 2;
        const std::string size = orientation == 1 ? (letter ? "2156x1728Y" : "2292x1728Y")
                                                  : (letter ? "1728x2156Y" : "1728x2292Y");
        command("*c" + size);
        if (orientation == 1)
            command("*pCC90x0Y");
        return *this;
    }

    // One page of raster rows and its form feed. White rows are left out (a position command
    // moves past them) and each row stops after its last non-white byte, as a driver sends it;
    // a row dark up to its last byte loses that byte, since full-width rows are not drawn.
    PclJobWriter& rasterPage(const BgrImage& page) {
        command("*p0X");
        int nextRow = -1;
        const std::size_t full = std::size_t(page.width) * 3;
        for (int y = 0; y < page.height; ++y) {
            const std::uint8_t* row = page.row(y);
            std::size_t n = full;
            while (n > 0 && row[n - 1] == 255)
                --n;
            if (n == 0)
                continue;
            if (n == full)
                --n;
            if (y != nextRow)
                command("*p" + std::to_string(y * 3) + "Y");
            rasterRow(row, n);
            nextRow = y + 1;
        }
        return formFeed();
    }

    // One raster row command with its data.
    PclJobWriter& rasterRow(const std::uint8_t* data, std::size_t n) {
        command("*b" + std::to_string(n) + "W");
        bytes_.append(reinterpret_cast<const char*>(data), n);
        return *this;
    }

    // A rectangle of width x height dots at X position x (PCL units) and row (dots), filled with
    // pattern 0 (black), 1 (white), 2 (shade percent) or another pattern (mid gray).
    PclJobWriter& rectangle(int x, int row, int width, int height, int pattern, int shade = 0) {
        command("*p" + std::to_string(x) + "X");
        command("*p" + std::to_string(row * 3) + "Y");
        command("*c" + std::to_string(width * 3) + "A");
        command("*c" + std::to_string(height * 3) + "B");
        command("*c" + std::to_string(shade) + "G");
        command("*c" + std::to_string(pattern) + "P");
        return *this;
    }

    PclJobWriter& command(const std::string& text) {
        bytes_.push_back(kEsc);
        bytes_ += text;
        return *this;
    }
    PclJobWriter& raw(const std::string& data) {
        bytes_ += data;
        return *this;
    }
    PclJobWriter& formFeed() {
        bytes_.push_back(kFormFeed);
        return *this;
    }

    const std::string& bytes() const { return bytes_; }

    void save(const std::string& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes_.data(), std::streamsize(bytes_.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }

  private:
    std::string bytes_;
};

}  // namespace kvl::test
