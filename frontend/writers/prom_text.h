// SPDX-License-Identifier: GPL-2.0-or-later
// The Prometheus text exposition format (version 0.0.4), as far as a file
// for node_exporter's textfile collector needs it: families with their HELP
// and TYPE, samples with escaped label values, no timestamps of our own.
// Parsing is lenient line by line, so that one damaged line of an existing
// file costs that line and not the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PromLabel {
    std::string name;
    std::string value;  // unescaped
};

struct PromSample {
    std::string name;  // the sample's own name, e.g. "vardo_test_block_seconds_sum"
    std::vector<PromLabel> labels;
    std::string value;      // as written: "12", "0.25", "NaN", "+Inf"
    std::string timestamp;  // "" when the line has none (ours never have one)
};

struct PromFamily {
    std::string name;
    std::string help;  // unescaped; "" when the file has no HELP line
    std::string type;  // "counter", "gauge", "summary", "histogram" or "untyped"
    std::vector<PromSample> samples;
};

struct PromText {
    std::vector<PromFamily> families;  // in the order they first appear
    size_t dropped_lines = 0;          // lines that were neither comment, blank nor a valid sample
};

PromText prom_parse(std::string_view text);
// Every family that has samples: HELP (when known), TYPE, then its samples.
std::string prom_render(const std::vector<PromFamily> &families);

// The value of a label, nullptr when the sample has none.
const std::string *prom_label(const PromSample &sample, std::string_view name);

// A label value as the format requires it: backslash, double quote and line
// feed escaped; bytes that are not valid UTF-8 (which the collector refuses)
// replaced by U+FFFD.
std::string prom_escape_label_value(std::string_view value);
// A sample value: an integer as it is, a fraction in the shortest form that
// reads back to the same double, NaN and infinities as Prometheus spells them.
std::string prom_value(uint64_t value);
std::string prom_value(double value);
