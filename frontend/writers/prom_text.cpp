// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/prom_text.h"

#include <charconv>
#include <cmath>
#include <map>

#include "base/utf8.h"

namespace {

// Reads Prometheus text into families of samples and writes such families back out. The parser
// goes line by line: comment lines feed a family's help and type, sample lines are split into
// name, labels, value and timestamp, and a line that does not parse is counted and skipped. A
// table over the result's own vector finds or creates the family a line belongs to, which keeps
// the order of first appearance. Values and timestamps stay as the text they were read as, while
// help texts and label values are unescaped on reading and escaped again on writing.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool is_name_start(char c, bool colon_allowed)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_allowed && c == ':');
}

bool is_name_char(char c, bool colon_allowed)
{
    return is_name_start(c, colon_allowed) || (c >= '0' && c <= '9');
}

// Metric names may hold colons, label names may not.
bool is_name(std::string_view text, bool colon_allowed)
{
    if (text.empty() || !is_name_start(text[0], colon_allowed))
        return false;
    for (char c : text)
        if (!is_name_char(c, colon_allowed))
            return false;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view line, size_t &at)
{
    while (at < line.size() && is_blank(line[at]))
        ++at;
}

// Skips leading blanks, then takes everything up to the next blank. At the end of the line it
// returns an empty view, which callers use as the sign that nothing more follows.
std::string_view take_word(std::string_view line, size_t &at)
{
    skip_blanks(line, at);
    const size_t start = at;
    while (at < line.size() && !is_blank(line[at]))
        ++at;
    return line.substr(start, at - start);
}

// Stops at the first character that cannot be in a name. The result may be empty or start with a
// digit, so callers still check it with is_name.
std::string_view take_name(std::string_view line, size_t &at, bool colon_allowed)
{
    const size_t start = at;
    while (at < line.size() && is_name_char(line[at], colon_allowed))
        ++at;
    return line.substr(start, at - start);
}

std::string escape_help(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Undoes the escapes of a HELP text or (with the quote) of a label value;
// none when an escape is not one the format knows.
std::optional<std::string> unescape(std::string_view text, bool quote_allowed)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        if (text[i] == '\\')
            out += '\\';
        else if (text[i] == 'n')
            out += '\n';
        else if (text[i] == '"' && quote_allowed)
            out += '"';
        else
            return std::nullopt;
    }
    return out;
}

bool is_value(std::string_view text)
{
    if (text == "NaN" || text == "+Inf" || text == "-Inf" || text == "Inf")
        return true;
    // std::from_chars takes no leading plus sign, so it is removed first: "+1.5" is checked as
    // "1.5".
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    double value;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool is_timestamp(std::string_view text)
{
    int64_t value;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// The quoted value after `=`, with `at` on its opening quote; none when the
// closing quote is missing or an escape is unknown.
std::optional<std::string> take_quoted(std::string_view line, size_t &at)
{
    if (at >= line.size() || line[at] != '"')
        return std::nullopt;
    const size_t start = ++at;
    // A backslash is stepped over together with the character after it, so an escaped quote does
    // not end the value: in "a\"b" the scan stops at the last quote. A backslash that ends the
    // line moves `at` past the size, which the check below takes as a missing closing quote.
    while (at < line.size() && line[at] != '"')
        at += line[at] == '\\' ? 2 : 1;
    if (at >= line.size())
        return std::nullopt;
    std::optional<std::string> value = unescape(line.substr(start, at - start), true);
    ++at;
    return value;
}

// `{name="value",...}` with `at` just after the brace; a trailing comma is allowed.
std::optional<std::vector<PromLabel>> take_labels(std::string_view line, size_t &at)
{
    std::vector<PromLabel> labels;
    // Each turn takes one pair and the comma after it, if there is one. The closing brace is
    // looked for at the top of the turn, which is what lets both {} and {a="1",} through.
    for (;;) {
        skip_blanks(line, at);
        if (at < line.size() && line[at] == '}') {
            ++at;
            return labels;
        }
        const std::string_view name = take_name(line, at, false);
        if (!is_name(name, false))
            return std::nullopt;
        skip_blanks(line, at);
        if (at >= line.size() || line[at] != '=')
            return std::nullopt;
        ++at;
        skip_blanks(line, at);
        std::optional<std::string> value = take_quoted(line, at);
        if (!value)
            return std::nullopt;
        labels.push_back({std::string(name), std::move(*value)});
        skip_blanks(line, at);
        if (at < line.size() && line[at] == ',')
            ++at;
        else if (at >= line.size() || line[at] != '}')
            return std::nullopt;
    }
}

std::optional<PromSample> parse_sample(std::string_view line)
{
    PromSample sample;
    size_t at = 0;
    skip_blanks(line, at);
    const std::string_view name = take_name(line, at, true);
    if (!is_name(name, true))
        return std::nullopt;
    sample.name = name;
    skip_blanks(line, at);
    if (at < line.size() && line[at] == '{') {
        ++at;
        std::optional<std::vector<PromLabel>> labels = take_labels(line, at);
        if (!labels)
            return std::nullopt;
        sample.labels = std::move(*labels);
    }
    const std::string_view value = take_word(line, at);
    const std::string_view timestamp = take_word(line, at);
    // An empty value fails is_value, and a third word after the value and the timestamp makes the
    // line invalid: "up 1 1700 x" is dropped.
    if (!is_value(value) || (!timestamp.empty() && !is_timestamp(timestamp)) ||
        !take_word(line, at).empty())
        return std::nullopt;
    sample.value = value;
    sample.timestamp = timestamp;
    return sample;
}

// Maps a family's name to its position in a vector the table does not own and which must outlive
// it. Positions are kept instead of pointers because adding a family can move the elements; for
// the same reason a returned reference is good only until the next family is added. Families
// already in the vector at construction are not indexed.
class FamilyTable {
public:
    explicit FamilyTable(std::vector<PromFamily> &families) : families_(families) {}

    PromFamily &named(const std::string &name)
    {
        auto found = index_.find(name);
        if (found != index_.end())
            return families_[found->second];
        index_.emplace(name, families_.size());
        families_.push_back({name, "", "", {}});
        return families_.back();
    }

    // The family a sample belongs to: its own name, or a summary's or a
    // histogram's whose name it extends with _sum, _count or _bucket.
    PromFamily &of_sample(const std::string &sample_name)
    {
        // A family of exactly the sample's name wins over the suffix rule. Otherwise the type
        // known so far decides, so the TYPE line has to come before the samples: after "# TYPE x
        // summary", x_sum goes to x, but x_bucket gets a family of its own.
        if (index_.count(sample_name) == 0) {
            for (std::string_view suffix : {"_sum", "_count", "_bucket"}) {
                const std::string_view name = sample_name;
                if (!name.ends_with(suffix))
                    continue;
                auto base = index_.find(std::string(name.substr(0, name.size() - suffix.size())));
                if (base == index_.end())
                    continue;
                const std::string &type = families_[base->second].type;
                if (type == "histogram" || (type == "summary" && suffix != "_bucket"))
                    return families_[base->second];
            }
        }
        return named(sample_name);
    }

private:
    std::vector<PromFamily> &families_;
    std::map<std::string, size_t> index_;
};

bool is_type(std::string_view type)
{
    return type == "counter" || type == "gauge" || type == "summary" || type == "histogram" ||
           type == "untyped";
}

// Takes a "# HELP name text" or "# TYPE name type" line into its family;
// false for such a line that does not parse. Other comments are no data.
bool take_comment(std::string_view line, FamilyTable &table)
{
    size_t at = 1;  // after '#'
    const std::string_view keyword = take_word(line, at);
    if (keyword != "HELP" && keyword != "TYPE")
        return true;
    const std::string_view name = take_word(line, at);
    if (!is_name(name, true))
        return false;
    // The family is entered even when the rest of the line turns out to be bad; as long as it has
    // no samples, prom_render leaves it out.
    PromFamily &family = table.named(std::string(name));
    if (keyword == "TYPE") {
        const std::string_view type = take_word(line, at);
        if (!is_type(type) || !take_word(line, at).empty())
            return false;
        // The first type seen stays: a later valid TYPE line for the same name is accepted but
        // changes nothing. HELP lines below follow the same rule.
        if (family.type.empty())
            family.type = type;
        return true;
    }
    skip_blanks(line, at);
    // The help text is the whole rest of the line, inner and trailing blanks included. Quotes
    // stand unescaped in it, so a backslash before a quote makes the line invalid.
    std::optional<std::string> help = unescape(line.substr(at), false);
    if (!help)
        return false;
    if (family.help.empty())
        family.help = std::move(*help);
    return true;
}

}  // namespace

PromText prom_parse(std::string_view text)
{
    PromText parsed;
    FamilyTable table(parsed.families);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its line feed; find then gives npos, the line is all that is
        // left, and removing it ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        size_t at = 0;
        skip_blanks(line, at);
        if (at == line.size())
            continue;
        if (line[at] == '#') {
            if (!take_comment(line.substr(at), table))
                parsed.dropped_lines += 1;
            continue;
        }
        std::optional<PromSample> sample = parse_sample(line);
        if (!sample) {
            parsed.dropped_lines += 1;
            continue;
        }
        table.of_sample(sample->name).samples.push_back(std::move(*sample));
    }
    return parsed;
}

std::string prom_render(const std::vector<PromFamily> &families)
{
    std::string out;
    for (const PromFamily &family : families) {
        if (family.samples.empty())
            continue;
        if (!family.help.empty())
            out += "# HELP " + family.name + " " + escape_help(family.help) + "\n";
        if (!family.type.empty())
            out += "# TYPE " + family.name + " " + family.type + "\n";
        for (const PromSample &sample : family.samples) {
            // The sample's own name is written, not the family's, because the samples of a summary
            // or histogram can carry a suffix such as _sum.
            out += sample.name;
            if (!sample.labels.empty()) {
                out += '{';
                for (size_t i = 0; i < sample.labels.size(); ++i) {
                    if (i != 0)
                        out += ',';
                    out += sample.labels[i].name + "=\"" +
                           prom_escape_label_value(sample.labels[i].value) + "\"";
                }
                out += '}';
            }
            out += " " + sample.value;
            if (!sample.timestamp.empty())
                out += " " + sample.timestamp;
            out += '\n';
        }
    }
    return out;
}

const std::string *prom_label(const PromSample &sample, std::string_view name)
{
    // With a repeated label name the first one is returned. The pointer refers into the sample, so
    // it is valid only while the sample's labels stay unchanged.
    for (const PromLabel &label : sample.labels)
        if (label.name == name)
            return &label.value;
    return nullptr;
}

std::string prom_escape_label_value(std::string_view value)
{
    std::string out;
    for (size_t at = 0; at < value.size();) {
        char32_t code_point = 0;
        const size_t length = utf8_sequence_length(value, at, &code_point);
        // A bad byte is replaced on its own and decoding resumes at the next one, so a run of bad
        // bytes can give several replacement characters.
        if (length == 0) {
            out += REPLACEMENT_CHARACTER;
            at += 1;
            continue;
        }
        const char c = value[at];
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out.append(value.substr(at, length));
        at += length;
    }
    return out;
}

std::string prom_value(uint64_t value) { return std::to_string(value); }

std::string prom_value(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308,
    // so 32 are enough. std::to_chars writes no terminating zero, which is why the string is built
    // from the end pointer.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : "NaN";
}
