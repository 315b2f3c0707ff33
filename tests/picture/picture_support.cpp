// SPDX-License-Identifier: GPL-2.0-or-later
#include "picture_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rig.h"
#include "writers/picture_command.h"

namespace picture {

namespace {

// Runs external tools through rig::run and turns their output into small structs for the picture
// tests. parse_svg and render report a failing tool in the struct they return, while the file
// helpers, ScratchDir, pixels and picture_command_run throw std::runtime_error. pixels reads a PNG
// that must already be at the given path, so render comes first. Both probe modes print the size
// on the first line and the payload below it, which is why their output goes through lines_of.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

ScratchDir::ScratchDir()
{
    // mkdtemp overwrites the six X in place, so the pattern must be writable and afterwards holds
    // the real directory name.
    std::string pattern = "/tmp/vardo-rig-picture-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    // With an error_code, remove_all reports a filesystem failure there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    // A failed open or write leaves the stream failed, so this one check covers both; the flush
    // brings out errors the destructor would swallow.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // Inserting an empty buffer only sets failbit on text, so an empty file still comes back as
    // "".
    text << in.rdbuf();
    return text.str();
}

ParsedSvg parse_svg(const std::string &svg_path)
{
    ParsedSvg parsed;
    const rig::Result lint = rig::run({"xmllint", "--noout", "--nonet", svg_path}, "", 60);
    const rig::Result probe = rig::run({PICTURE_PYTHON, PICTURE_PROBE_PATH, "texts", svg_path}, "", 60);
    parsed.error = lint.err + probe.err;
    // xmllint can exit 0 and still print a warning, so its silence is required as well.
    parsed.valid = lint.exit_status == 0 && lint.err.empty() && probe.exit_status == 0;
    if (probe.exit_status != 0)
        return parsed;
    std::vector<std::string> lines = lines_of(probe.out);
    if (lines.empty())
        return parsed;
    // Width and height stay strings, so a test sees the attributes exactly as written, unit
    // included.
    std::istringstream size(lines.front());
    size >> parsed.width >> parsed.height;
    parsed.texts.assign(lines.begin() + 1, lines.end());
    return parsed;
}

// The weights add up to 1, so white gives 255 and pure red 76.
int Rgb::luminance() const { return static_cast<int>(std::lround(0.299 * r + 0.587 * g + 0.114 * b)); }

bool near(const Rgb &a, const Rgb &b, int tolerance)
{
    // The tolerance holds for each channel separately, not for their sum.
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

Rgb rgb_of(const char *hex)
{
    // Skips the '#': "#0a1b2c" becomes 0x0a1b2c, then 10, 27 and 44.
    const unsigned long value = std::strtoul(hex + 1, nullptr, 16);
    return {static_cast<int>(value >> 16 & 0xff), static_cast<int>(value >> 8 & 0xff), static_cast<int>(value & 0xff)};
}

std::string to_string(const Rgb &c)
{
    return std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b);
}

Png render(const std::string &svg_path, const std::string &png_path)
{
    Png png;
    const rig::Result convert = rig::run({"rsvg-convert", svg_path, "-o", png_path}, "", 60);
    png.status = convert.exit_status;
    png.warnings = convert.err;
    if (png.status != 0)
        return png;
    const rig::Result probe = rig::run({PICTURE_PYTHON, PICTURE_PROBE_PATH, "pixels", png_path}, "", 60);
    std::istringstream size(probe.out);
    size >> png.width >> png.height;
    return png;
}

std::vector<Rgb> pixels(const std::string &png_path, const std::vector<Point> &points)
{
    std::vector<std::string> argv = {PICTURE_PYTHON, PICTURE_PROBE_PATH, "pixels", png_path};
    // floor picks the pixel that holds the point, so 3.7 is read from pixel 3.
    for (const Point &p : points) {
        argv.push_back(std::to_string(static_cast<long>(std::floor(p.x))));
        argv.push_back(std::to_string(static_cast<long>(std::floor(p.y))));
    }
    const rig::Result probe = rig::run(argv, "", 60);
    if (probe.exit_status != 0)
        throw std::runtime_error("picture_probe.py pixels: " + probe.err);
    std::vector<Rgb> colours;
    const std::vector<std::string> lines = lines_of(probe.out);
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream line(lines[i]);
        Rgb c{};
        line >> c.r >> c.g >> c.b;
        colours.push_back(c);
    }
    // Callers pair colours with points by index, so a short or long answer must not get through.
    if (colours.size() != points.size())
        throw std::runtime_error("picture_probe.py pixels: " + probe.out);
    return colours;
}

CommandRun picture_command_run(const std::string &report, const std::string &out)
{
    // picture_command writes to a FILE, so a temporary one catches its messages; it is rewound
    // before reading, and at most 4096 bytes are kept.
    FILE *err = tmpfile();
    if (err == nullptr)
        throw std::runtime_error("no temporary file for the error stream");
    const int status = picture_command(report, out, err);
    rewind(err);
    char buf[4096];
    const size_t n = fread(buf, 1, sizeof buf, err);
    fclose(err);
    return {status, std::string(buf, n)};
}

}  // namespace picture
