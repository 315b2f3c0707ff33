// SPDX-License-Identifier: GPL-2.0-or-later
// The frame of vardo's web pages: an HTML5 document that needs nothing
// but itself (its stylesheet inline, its pictures inline SVG, no font,
// image or script fetched), a print stylesheet that starts each disk on a
// page of its own, and the one small script that sorts a table by a
// column. A Content-Security-Policy allows no load at all and no script
// but that one (by its SHA-256), so that a text that escaped its escaping
// could still run nothing. Every text put in goes through xml_text().
#pragma once

#include <string>
#include <string_view>

// The document's head and the start of its body; with `sorting`, the
// table-sorting script is in it: a table of class "sortable" sorts by a
// header cell's column when it is clicked, the cells' data-key (numbers
// when the header has data-type="number") or their text.
std::string html_page_begin(std::string_view title, bool sorting);
// The body and the document closed; `sorting` as html_page_begin's.
std::string html_page_end(bool sorting);

// The text as HTML, escaped (device text shows as text, controls and
// bidirectional controls as \xHH).
std::string html_text(std::string_view text);
// "a.html" as an attribute value for a link within the folder: only a
// name without '/', percent-encoded but for letters, digits and -_.
std::string html_link_target(std::string_view file_name);
// An SVG document made for a file, as an element of the page: without its
// XML declaration, and its patterns' ids (and the fills that name them)
// given the prefix, so that several pictures on one page keep their own.
std::string html_inline_svg(const std::string &svg_document, const std::string &id_prefix = "");
// A verdict's severity, for sorting: healthy 0, interrupted 1, weak 2,
// failing 3 (anything else 4).
int html_verdict_severity(std::string_view verdict);

// "228.4": the value with `decimals` decimals in the C locale's form
// whatever the process's (a decimal comma would break the sorting keys);
// not a finite number: "0".
std::string html_fixed(double value, int decimals);
