// SPDX-License-Identifier: GPL-2.0-or-later
#include "writers/html_page.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nettle/base64.h>
#include <nettle/sha2.h>

#include "writers/xml_text.h"

namespace {

// Laptop screens first; printed, each disk's page (.disk) starts a sheet
// of its own and the screen's colours become ink that reads in grey.
constexpr const char *STYLE = R"(
:root{--healthy:#1a7f37;--weak:#9a6700;--failing:#cf222e;--interrupted:#57606a}
body{font-family:"DejaVu Sans",Verdana,sans-serif;margin:1.2em auto;max-width:1320px;padding:0 1em;color:#1f2328;background:#fff}
h1{font-size:1.5em;margin:.2em 0}h2{font-size:1.15em;margin:1.2em 0 .4em;border-bottom:1px solid #d0d7de}
table{border-collapse:collapse;margin:.4em 0;font-size:.9em}
th,td{border:1px solid #d0d7de;padding:.25em .5em;text-align:left;vertical-align:top}
th{background:#f6f8fa}td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
table.sortable th{cursor:pointer}table.sortable th[aria-sort=ascending]::after{content:" \25b2"}
table.sortable th[aria-sort=descending]::after{content:" \25bc"}
.verdict{font-weight:bold;padding:.1em .4em;border-radius:3px;color:#fff;white-space:nowrap}
.verdict.healthy{background:var(--healthy)}.verdict.weak{background:var(--weak)}
.verdict.failing{background:var(--failing)}.verdict.interrupted{background:var(--interrupted)}
.slower{color:var(--failing);font-weight:bold}.note{color:#57606a}
tr.changed td{background:#fff8c5;font-weight:bold}
.picture svg,.plot svg{display:block;max-width:100%;height:auto;border:1px solid #d0d7de}
.disk{margin-top:2.5em}.plot{margin:.4em 0}.facts th{width:14em}ul.reasons{margin:.3em 0}
table.batch{width:100%}table.batch td:nth-child(2){min-width:9em;max-width:14em;overflow-wrap:anywhere}table.batch td:nth-child(3){max-width:9em;overflow-wrap:anywhere}
table.batch td:nth-child(6){white-space:nowrap}table.batch td:nth-child(8){min-width:14em}
@media print{
@page{size:A4;margin:12mm}
body{max-width:none;margin:0;font-size:9pt}a{color:inherit;text-decoration:none}
.disk{break-before:page}.disk.alone{break-before:auto}
.picture svg{width:auto;max-width:100%;max-height:120mm}.plot svg{width:auto;max-width:100%;max-height:42mm}
.picture,.plot,tr{break-inside:avoid}h1{font-size:14pt}h2{font-size:11pt;break-after:avoid}
.verdict{color:#000;background:none!important;border:1.5px solid #000}
table.sortable th::after{content:""!important}
table.batch{width:100%;font-size:7.5pt}table.batch td{overflow-wrap:break-word}table.batch td.num{white-space:nowrap}
}
)";

// Sorts a table.sortable by the clicked header's column: data-key or the
// text, as numbers where the header says data-type="number"; again the
// other way round.
constexpr const char *SORT_SCRIPT = R"(
document.querySelectorAll("table.sortable").forEach(function(table){
 var heads=table.tHead.rows[0].cells;
 Array.prototype.forEach.call(heads,function(th,column){
  th.addEventListener("click",function(){
   var number=th.dataset.type==="number";
   var up=th.getAttribute("aria-sort")!=="ascending";
   Array.prototype.forEach.call(heads,function(h){h.removeAttribute("aria-sort");});
   th.setAttribute("aria-sort",up?"ascending":"descending");
   var body=table.tBodies[0];
   var rows=Array.prototype.slice.call(body.rows);
   function key(row){var c=row.cells[column];var k=c.dataset.key!==undefined?c.dataset.key:c.textContent;return number?parseFloat(k):k;}
   rows.sort(function(a,b){var x=key(a),y=key(b);
    if(number){if(isNaN(x))return isNaN(y)?0:1;if(isNaN(y))return -1;return up?x-y:y-x;}
    return up?String(x).localeCompare(String(y)):String(y).localeCompare(String(x));});
   rows.forEach(function(r){body.appendChild(r);});
  });
 });
});
)";

// Hashes the text and encodes the 32-byte digest as 44 base64 characters, the form a
// Content-Security-Policy hash source takes. The bytes go in exactly as given, so one changed
// character in the script gives another hash.
std::string base64_sha256(std::string_view text)
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t *>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    // The encoder writes no terminator. The extra byte, zeroed with the rest, ends the string for
    // the conversion on return.
    char encoded[BASE64_ENCODE_RAW_LENGTH(SHA256_DIGEST_SIZE) + 1] = {};
    base64_encode_raw(encoded, sizeof digest, digest);
    return encoded;
}

}  // namespace

// Builds everything up to the open body. The caller appends its content and then html_page_end
// with the same `sorting`. The title is escaped here, while STYLE goes in as it stands because it
// is a constant of this program.
std::string html_page_begin(std::string_view title, bool sorting)
{
    // Starts from nothing allowed and opens only what the page uses. The stylesheet is inline, so
    // styles need 'unsafe-inline'; without it the browser would ignore the style element.
    std::string policy = "default-src 'none'; style-src 'unsafe-inline'; script-src ";
    // A browser hashes the exact text between the script tags, its leading newline included.
    // html_page_end must therefore put SORT_SCRIPT there with nothing added, or the browser
    // refuses to run it.
    policy += sorting ? "'sha256-" + base64_sha256(SORT_SCRIPT) + "'" : std::string("'none'");
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<title>" + html_text(title) + "</title>\n<style>" + STYLE + "</style>\n";
    out += "</head>\n<body>\n";
    return out;
}

// `sorting` must match the value given to html_page_begin: after a head made without it, the
// policy says script-src 'none' and the script added here would not run.
std::string html_page_end(bool sorting)
{
    // At the end of the body, where the tables it sorts are there already.
    return std::string(sorting ? std::string("<script>") + SORT_SCRIPT + "</script>\n" : "") + "</body>\n</html>\n";
}

// The one gate for text on its way into a page. What it returns is markup already, so passing it
// through a second time would show the escapes themselves.
std::string html_text(std::string_view text) { return xml_text(text); }

// Encodes byte by byte, so a UTF-8 character becomes several %HH groups. "a b.html" gives
// "./a%20b.html". The result holds only letters, digits and "-_.%/", so it can stand in a quoted
// attribute without further escaping.
std::string html_link_target(std::string_view file_name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : file_name) {
        // A plain char may be signed, and a byte from 0x80 up would then shift to a negative index
        // into `hex`.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (plain) {
            out += c;
        } else {
            out += '%';
            // High half first, then the low one: a space, 0x20, becomes "%20".
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    // "./" keeps a name with a colon from being read as a scheme.
    return "./" + out;
}

namespace {

// `from` must not be empty, since an empty text is found at every position. The search goes on
// behind the inserted text: html_inline_svg passes replacements that contain `from`, and searching
// inside them would never end.
void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string html_inline_svg(const std::string &svg_document, const std::string &id_prefix)
{
    std::string svg = svg_document;
    // An XML declaration may stand only at the very start of a document, not inside a page. The
    // whole first line is dropped, so the declaration must have that line to itself; with no
    // newline after it the result is empty.
    if (svg.rfind("<?xml", 0) == 0) {
        const size_t end = svg.find('\n');
        svg = end == std::string::npos ? std::string() : svg.substr(end + 1);
    }
    // Escaped text holds no '<' nor '"': only the writer's own elements
    // and attributes match.
    if (!id_prefix.empty()) {
        // Both replacements must use the same prefix, or a fill would point to a pattern that no
        // longer has that id. With the prefix "d1", the id "p" becomes "d1-p" and "url(#p)"
        // becomes "url(#d1-p)".
        replace_all(svg, "<pattern id=\"", "<pattern id=\"" + id_prefix + "-");
        replace_all(svg, "=\"url(#", "=\"url(#" + id_prefix + "-");
    }
    return svg;
}

// The numbers serve as sorting keys, so their order matters more than their values: a worse
// verdict must keep the higher number.
int html_verdict_severity(std::string_view verdict)
{
    if (verdict == "failing")
        return 3;
    if (verdict == "weak")
        return 2;
    if (verdict == "interrupted")
        return 1;
    // An unknown word ranks above failing, so it is not sorted in among the healthy.
    return verdict == "healthy" ? 0 : 4;
}

std::string html_fixed(double value, int decimals)
{
    // Must come before the clamp, which lets a NaN through unchanged.
    if (!std::isfinite(value))
        value = 0;
    // Bounds the length of the text: 1e15 has 16 digits, which with a sign and a point leaves room
    // for 46 decimals in the 64 characters. The outcome of to_chars is not looked at, so callers
    // must stay within that.
    value = std::clamp(value, -1e15, 1e15);
    char text[64];
    // to_chars ignores the locale and writes no terminator, hence the string made from its end
    // pointer. 228.44 with one decimal gives "228.4".
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    return std::string(text, written.ptr);
}
