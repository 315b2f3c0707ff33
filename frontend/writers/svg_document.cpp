// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/svg_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "writers/xml_text.h"

// Builds an SVG picture as one growing string: the constructor writes the header and title, the
// drawing calls append elements in the order they are made, so later shapes cover earlier ones,
// and finish closes the root and hands the string over. Coordinates and sizes given as double pass
// through svg_number, which makes the same value give the same short text in any locale. SvgPath
// gathers the commands of one outline before path() turns them into an element. Text content is
// escaped by xml_text, while colours, dashes and ids go in as given and must be plain attribute
// values.
std::string svg_number(double value)
{
    // Coordinates lie within the picture; anything far outside is cut, so
    // that the fixed form always fits.
    if (!std::isfinite(value))
        value = 0;
    // At this limit the longest text is "-1000000000000.00", 17 characters, so the conversion
    // below cannot run out of room.
    value = std::clamp(value, -1e12, 1e12);
    // std::to_chars ignores the locale.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
    std::string number(text, written.ptr);
    // Two decimals are always written, so the loop stops at the point at the latest and cannot eat
    // zeros of the whole part: "100.00" becomes "100." and then "100", "12.50" becomes "12.5".
    while (number.back() == '0')
        number.pop_back();
    if (number.back() == '.')
        number.pop_back();
    // A tiny negative value such as -0.001 is rounded to "-0.00" and arrives here as "-0".
    if (number == "-0")
        number = "0";
    return number;
}

// Capital letters are SVG's absolute commands, so the arguments are positions in the picture, not
// distances from the last point. Returning *this lets calls be chained.
SvgPath &SvgPath::move_to(double x, double y)
{
    data_.append(1, 'M').append(svg_number(x)).append(1, ' ').append(svg_number(y));
    return *this;
}

SvgPath &SvgPath::line_to(double x, double y)
{
    data_.append(1, 'L').append(svg_number(x)).append(1, ' ').append(svg_number(y));
    return *this;
}

// Keeps the current y, as vertical_to keeps the current x, which makes stepped outlines shorter
// than with line_to. Both need a move_to before them.
SvgPath &SvgPath::horizontal_to(double x)
{
    data_.append(1, 'H').append(svg_number(x));
    return *this;
}

SvgPath &SvgPath::vertical_to(double y)
{
    data_.append(1, 'V').append(svg_number(y));
    return *this;
}

SvgPath &SvgPath::close()
{
    data_ += "Z";
    return *this;
}

SvgDocument::SvgDocument(int width_px, int height_px, std::string_view title)
{
    const std::string width = std::to_string(width_px);
    const std::string height = std::to_string(height_px);
    // The viewBox has the same size as the picture, so one unit of a coordinate is one pixel at
    // the natural size.
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
           width + "\" height=\"" + height + "\" viewBox=\"0 0 " + width + " " + height +
           "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n";
    out_ += "<title>" + xml_text(title) + "</title>\n";
}

void SvgDocument::stroke_attributes(const SvgStroke &stroke)
{
    out_ += " stroke=\"";
    out_ += stroke.colour;
    out_ += "\"";
    // With no stroke, width and dash would have no effect, so they are left out.
    if (stroke.colour == "none")
        return;
    out_ += " stroke-width=\"" + svg_number(stroke.width) + "\"";
    if (!stroke.dash.empty()) {
        out_ += " stroke-dasharray=\"";
        out_ += stroke.dash;
        out_ += "\"";
    }
}

void SvgDocument::rect(double x, double y, double width, double height, std::string_view fill,
                       const SvgStroke &stroke)
{
    out_ += "<rect x=\"" + svg_number(x) + "\" y=\"" + svg_number(y) + "\" width=\"" +
            svg_number(width) + "\" height=\"" + svg_number(height) + "\" fill=\"";
    out_ += fill;
    out_ += "\"";
    stroke_attributes(stroke);
    out_ += "/>\n";
}

void SvgDocument::line(double x1, double y1, double x2, double y2, const SvgStroke &stroke)
{
    out_ += "<line x1=\"" + svg_number(x1) + "\" y1=\"" + svg_number(y1) + "\" x2=\"" +
            svg_number(x2) + "\" y2=\"" + svg_number(y2) + "\"";
    stroke_attributes(stroke);
    out_ += "/>\n";
}

void SvgDocument::path(const SvgPath &path, std::string_view fill, const SvgStroke &stroke)
{
    // A path without commands draws nothing, so callers may pass one they never added to.
    if (path.empty())
        return;
    out_ += "<path d=\"" + path.data() + "\" fill=\"";
    out_ += fill;
    out_ += "\"";
    stroke_attributes(stroke);
    out_ += "/>\n";
}

void SvgDocument::text(double x, double y, std::string_view text, const SvgTextStyle &style,
                       size_t max_chars)
{
    out_ += "<text x=\"" + svg_number(x) + "\" y=\"" + svg_number(y) + "\" font-size=\"" +
            svg_number(style.size_px) + "\"";
    if (style.bold)
        out_ += " font-weight=\"bold\"";
    // "start" is SVG's default and is not written. With the other anchors x is the middle or the
    // end of the text.
    if (style.anchor != "start") {
        out_ += " text-anchor=\"";
        out_ += style.anchor;
        out_ += "\"";
    }
    out_ += " fill=\"";
    out_ += style.colour;
    out_ += "\">" + xml_text(text, max_chars) + "</text>\n";
}

// What is drawn until end_pattern becomes the pattern's tile instead of part of the picture, so
// the two calls must come in pairs. The tile's place and size are in the picture's own
// coordinates, not relative to the shape it fills.
void SvgDocument::begin_pattern(std::string_view id, double x, double y, double width, double height)
{
    out_ += "<defs>\n<pattern id=\"";
    out_ += id;
    out_ += "\" patternUnits=\"userSpaceOnUse\" x=\"" + svg_number(x) + "\" y=\"" + svg_number(y) +
            "\" width=\"" + svg_number(width) + "\" height=\"" + svg_number(height) + "\">\n";
}

void SvgDocument::end_pattern()
{
    out_ += "</pattern>\n</defs>\n";
}

std::string SvgDocument::finish()
{
    out_ += "</svg>\n";
    // A member is not moved on return by itself, so std::move avoids a copy of the whole text. The
    // document must not be used afterwards.
    return std::move(out_);
}

