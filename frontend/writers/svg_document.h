// SPDX-License-Identifier: GPL-2.0-or-later
// A small SVG 1.1 writer: a document of a fixed size with rectangles, lines,
// paths, texts and tile patterns, written as text. Numbers are written in
// the C locale's form whatever the process's locale (a decimal comma would
// break every coordinate), and every text goes through xml_text().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// "12", "12.5", "-0.25": at most two decimals, no trailing zeros.
std::string svg_number(double value);

struct SvgStroke {
    std::string_view colour = "none";
    double width = 1;
    std::string_view dash = {};  // a stroke-dasharray, "" for a solid line
};

struct SvgTextStyle {
    double size_px = 14;
    bool bold = false;
    std::string_view anchor = "start";  // "start", "middle" or "end"
    std::string_view colour = "#000000";
};

// Path data, built step by step: "M x y H x V y ... Z".
class SvgPath {
public:
    SvgPath &move_to(double x, double y);
    SvgPath &line_to(double x, double y);
    SvgPath &horizontal_to(double x);
    SvgPath &vertical_to(double y);
    SvgPath &close();
    const std::string &data() const { return data_; }
    bool empty() const { return data_.empty(); }

private:
    std::string data_;
};

class SvgDocument {
public:
    // `title` becomes the document's <title>, as viewers show it.
    SvgDocument(int width_px, int height_px, std::string_view title);

    void rect(double x, double y, double width, double height, std::string_view fill,
              const SvgStroke &stroke = {});
    void line(double x1, double y1, double x2, double y2, const SvgStroke &stroke);
    void path(const SvgPath &path, std::string_view fill, const SvgStroke &stroke = {});
    // The text, cut after max_chars characters.
    void text(double x, double y, std::string_view text, const SvgTextStyle &style,
              size_t max_chars = SIZE_MAX);

    // A tile repeated over the plane from (x, y), referred to as a fill
    // "url(#id)"; the elements written between the two calls are the tile.
    void begin_pattern(std::string_view id, double x, double y, double width, double height);
    void end_pattern();

    // The document, closed; the writer is not to be used afterwards.
    std::string finish();

private:
    void stroke_attributes(const SvgStroke &stroke);

    std::string out_;
};
