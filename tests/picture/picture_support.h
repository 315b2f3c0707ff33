// SPDX-License-Identifier: GPL-2.0-or-later
// What the picture tests share: a scratch directory, the XML check, the
// rendering to PNG and the pixels of the rendering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace picture {

// /tmp/vardo-rig-picture-PID-XXXXXX, removed with its content.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);

// vardo-cli --picture's command run in this process: its status and what
// it said on its error stream.
struct CommandRun {
    int status;
    std::string err;
};
CommandRun picture_command_run(const std::string &report, const std::string &out);

struct ParsedSvg {
    bool valid = false;
    std::string error;               // the parsers' messages when not valid
    std::string width, height;       // the root's attributes
    std::vector<std::string> texts;  // every <text>, in document order
};
// Checked by xmllint and by Python's XML parser, both strict.
ParsedSvg parse_svg(const std::string &svg_path);

struct Rgb {
    int r, g, b;
    int luminance() const;  // ITU-R 601, as a greyscale printer sees it
};
bool near(const Rgb &a, const Rgb &b, int tolerance = 10);
Rgb rgb_of(const char *hex);  // "#rrggbb"
std::string to_string(const Rgb &c);

struct Png {
    int width = 0, height = 0;
    std::string warnings;  // rsvg-convert's standard error
    int status = -1;
};
// rsvg-convert SVG -o PNG.
Png render(const std::string &svg_path, const std::string &png_path);

struct Point {
    double x, y;  // picture pixels; the pixel that holds the point is read
};
std::vector<Rgb> pixels(const std::string &png_path, const std::vector<Point> &points);

}  // namespace picture
