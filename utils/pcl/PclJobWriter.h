#pragma once

// Print jobs in the command subset that the fax printer's filter writes and the PCL converter
// reads (page size, orientation, resolution, positions, 24-bit raster rows, rectangle fills and
// form feeds), built from page images such as the pages ghostscript renders to PPM at fax
// resolution. Used by the filter itself and by the tests and benchmarks of the converter.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <istream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kvl::pcl {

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

// Reads one binary PNM image from the stream: P4 (bitmap), P5 (gray) or P6 (RGB), maximum value
// 255. Images follow one another in a stream (ghostscript writes every page so); false at the
// stream's end before an image begins. Throws for a malformed or truncated image.
inline bool readPnm(std::istream& in, BgrImage& image) {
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
    auto number = [&token](int limit) {
        const std::string t = token();
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
            throw std::runtime_error("malformed PNM header");
        const int value = std::stoi(t);
        if (value <= 0 || value > limit)
            throw std::runtime_error("PNM dimension out of range: " + t);
        return value;
    };
    const std::string magic = token();
    if (magic.empty())
        return false;
    if (magic != "P4" && magic != "P5" && magic != "P6")
        throw std::runtime_error("unsupported PNM type " + magic);
    // At most 100 x 100 inches at 600 dpi.
    const int width = number(60000);
    const int height = number(60000);
    if (magic != "P4" && number(65535) != 255)
        throw std::runtime_error("unsupported PNM maximum");
    image = BgrImage(width, height);
    const std::size_t bytesPerRow = magic == "P4"   ? std::size_t(width + 7) / 8
                                    : magic == "P5" ? std::size_t(width)
                                                    : std::size_t(width) * 3;
    std::vector<std::uint8_t> line(bytesPerRow);
    for (int y = 0; y < height; ++y) {
        if (!in.read(reinterpret_cast<char*>(line.data()), std::streamsize(line.size())))
            throw std::runtime_error("truncated PNM image");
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
    return true;
}

// Reads the first PNM image of a file.
inline BgrImage readPnm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    BgrImage image;
    try {
        if (!readPnm(in, image))
            throw std::runtime_error("no image");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + " in " + path);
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
    // The bytes written so far, leaving the writer empty: a long job goes out page by page.
    std::string take() { return std::exchange(bytes_, std::string()); }

    void save(const std::string& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes_.data(), std::streamsize(bytes_.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }

  private:
    std::string bytes_;
};

}  // namespace kvl::pcl
