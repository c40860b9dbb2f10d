#include "platform/widgets/HTMLDocument.h"

// Before the parser's header, whose short macros would clash with it.
#include "platform/ui/Image.h"

#include <litehtml.h>

#include <cairo.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/Text.h"
#include "platform/widgets/DrawnView.h"

namespace platform {

namespace {

// The defaults every page starts from.
constexpr const char* kBaseStyle = R"(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, frame, frameset, h1, h2, h3, h4, h5, h6,
noframes, ol, p, ul, center, dir, hr, menu, pre, header, footer, nav, section, article { display: block; }
li { display: list-item; }
img { display: inline-block; }
head, script, style, title, meta, link { display: none; }
body { margin: 8px; font-size: 16px; color: black; background-color: white; }
h1 { font-size: 2em; margin: .67em 0; font-weight: bold; }
h2 { font-size: 1.5em; margin: .75em 0; font-weight: bold; }
h3 { font-size: 1.17em; margin: .83em 0; font-weight: bold; }
h4, p, blockquote, ul, ol, dl { margin: 1.12em 0; }
h5 { font-size: .83em; margin: 1.5em 0; font-weight: bold; }
h6 { font-size: .75em; margin: 1.67em 0; font-weight: bold; }
h4 { font-weight: bold; }
b, strong { font-weight: bold; }
i, em, cite, var, address { font-style: italic; }
pre, tt, code, kbd, samp { font-family: monospace; }
pre { white-space: pre; }
ol, ul, dir, menu, dd { margin-left: 40px; }
ol { list-style-type: decimal; }
ul { list-style-type: disc; }
ul ul { list-style-type: circle; }
a { color: #1a55d8; text-decoration: underline; }
hr { border: 1px inset; margin: .5em 0; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
tr { display: table-row; }
thead { display: table-header-group; }
tbody { display: table-row-group; }
td, th { display: table-cell; padding: 1px; }
th { font-weight: bold; text-align: center; }
center { text-align: center; }
br { display: block; }
)";

struct FontHandle {
    Ref<Font> font;
    unsigned decoration = 0;
};

Color colorOf(const litehtml::web_color& c) {
    return {c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

// The work of showing a page is counted in steps of about a microsecond
// each at most (kMaxLayoutWork in all). Building an element (parsing it,
// styling it) takes kStepsToBuild, a word or a space of its text
// kStepsToBuildText (each space is one), every kAncestorsPerStep elements it
// is nested in one more (its styles are looked up through them), every byte
// of the text one (it is measured) and every kTagBytesPerStep bytes of its
// tags one (long attributes are read). A cell of a table's grid (its rows
// times its columns, as far as its cells span) takes kStepsPerGridCell, a
// byte of a style sheet kStepsPerStyleByte (its rules are parsed and
// sorted), and n more steps for every kNestedBytesPerStep bytes of a
// selector inside n parentheses (each level is parsed again);
// kMatchesPerStep checks of a selector against an element, or steps over an
// element's earlier siblings, take one.
constexpr std::uint64_t kStepsToBuild = 16;
constexpr std::uint64_t kStepsToBuildText = 4;
constexpr std::uint64_t kAncestorsPerStep = 2;
constexpr std::uint64_t kTagBytesPerStep = 8;
constexpr std::uint64_t kStepsPerStyleByte = 2;
constexpr std::uint64_t kStepsPerGridCell = 3;
constexpr std::uint64_t kNestedBytesPerStep = 32;
constexpr double kMatchesPerStep = 32;

// Sums over the page's elements of one tag (or all of them) of powers of
// their depth and of their place among their siblings (text included): what
// matching a selector against them costs (see selectorMatches).
struct ElementMoments {
    static constexpr int kPowers = 5;
    double depth[kPowers] = {};
    double place[kPowers] = {};

    void add(double atDepth, double atPlace) {
        double d = 1, p = 1;
        for (int k = 0; k < kPowers; ++k, d *= atDepth, p *= atPlace) {
            depth[k] += d;
            place[k] += p;
        }
    }
};

// What the page's text shows of its size before it is parsed: how deeply its
// elements nest, as the parser builds them, about how many elements it makes,
// and its style sheets. An opening tag goes on a stack of open elements, and
// a closing tag takes the stack back to its element when that is open and is
// ignored otherwise (a stray one). Void elements and those a sibling closes
// implicitly do not nest; a "/>" closes only void elements, as in the parser
// ("<div/>" opens a div). Every tag makes an element, and so does each word
// and each space of the text, as the layout splits text into words;
// comments and the text of scripts and style sheets make none.
struct PageScan {
    bool tooDeep = false;
    bool tablesTooDeep = false;
    std::uint64_t elements = 0;
    std::uint64_t ancestors = 0;  // of every element
    std::uint64_t tags = 0;
    std::uint64_t textBytes = 0;
    std::uint64_t tagBytes = 0;   // comments, scripts and style sheets not counted
    std::uint64_t gridCells = 0;  // of every table, times the layouts of the tables around it
    int deepest = 0;
    std::uint64_t widest = 0;  // the most children of one element
    ElementMoments all;
    std::map<std::string, ElementMoments> byTag;
    std::vector<std::string_view> styleSheets;
};

// The columns a table cell's tag says it spans (its colspan), at least one.
std::uint64_t columnsSpanned(std::string_view tag) {
    std::string lower(tag);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find("colspan");
    if (at == std::string::npos) return 1;
    at = lower.find_first_not_of(" \t\r\n=\"'", at + 7);
    std::uint64_t span = 0;
    for (; at < lower.size() && std::isdigit(static_cast<unsigned char>(lower[at])) && span < 1'000'000'000; ++at)
        span = span * 10 + static_cast<std::uint64_t>(lower[at] - '0');
    return std::max<std::uint64_t>(span, 1);
}

PageScan scanPage(const std::string& html, int depthLimit, int tableLimit) {
    static const char* const voids[] = {"br",   "hr",  "img", "meta",   "link",  "input", "area",
                                        "base", "col", "wbr", "source", "param", "embed", "track",
                                        "li",   "p",   "td",  "tr",     "th",    "option"};
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    PageScan scan;
    std::vector<std::string> open;
    std::vector<std::uint64_t> children{0};  // of the page and of each open element
    auto addChild = [&] {
        ++scan.elements;
        scan.ancestors += open.size();
        scan.widest = std::max(scan.widest, ++children.back());
    };
    bool inWord = false;
    // Each open table's rows and widest row, in columns: the table lays out
    // a grid of as many cells, whatever its cells span.
    struct OpenTable {
        std::uint64_t rows = 0, columns = 0, widest = 0;
    };
    std::vector<OpenTable> tables;
    auto closeTable = [&] {
        const OpenTable& table = tables.back();
        scan.gridCells += std::max<std::uint64_t>(table.rows, 1) * std::max(table.widest, table.columns) *
                          static_cast<std::uint64_t>(std::pow(3, tables.size() - 1));
        tables.pop_back();
    };
    for (std::size_t i = 0; i < html.size(); ++i) {
        const char c = html[i];
        if (c != '<' || i + 1 == html.size()) {
            ++scan.textBytes;
            const bool space = isSpace(c);
            if (space || !inWord) addChild();
            inWord = !space;
            continue;
        }
        inWord = false;
        if (html.compare(i, 4, "<!--") == 0) {
            i = std::min(html.find("-->", i + 4), html.size() - 3) + 2;
            continue;
        }
        const bool closing = html[i + 1] == '/';
        std::size_t j = i + (closing ? 2 : 1);
        std::string name;
        while (j < html.size() && std::isalnum(static_cast<unsigned char>(html[j])))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j++])));
        if (name.empty()) continue;
        // The tag's attributes are no text; a quoted value may hold a '>'.
        char quote = 0;
        for (; j < html.size() && (quote || html[j] != '>'); ++j) {
            if (quote && html[j] == quote)
                quote = 0;
            else if (!quote && (html[j] == '"' || html[j] == '\''))
                quote = html[j];
        }
        scan.tagBytes += j - i;
        const std::string_view tag = std::string_view(html).substr(i, j - i);
        i = j;
        if (closing) {
            const auto at = std::find(open.rbegin(), open.rend(), name);
            if (at != open.rend()) {
                const auto kept = static_cast<std::size_t>(std::distance(at, open.rend())) - 1;
                const auto closed = open.begin() + static_cast<std::ptrdiff_t>(kept);
                for (auto n = std::count(closed, open.end(), "table"); n > 0; --n) closeTable();
                open.resize(kept);
                children.resize(kept + 1);
            }
            continue;
        }
        const double place = static_cast<double>(children.back());
        addChild();
        ++scan.tags;
        const auto depth = static_cast<int>(open.size()) + 1;
        scan.deepest = std::max(scan.deepest, depth);
        scan.all.add(depth, place);
        scan.byTag[name].add(depth, place);
        if (name == "script" || name == "style") {
            // Raw text up to the element's own closing tag.
            const std::size_t textStart = std::min(i + 1, html.size());
            std::size_t end = i;
            while ((end = html.find("</", end + 1)) != std::string::npos) {
                std::string tag = html.substr(end + 2, name.size());
                for (char& t : tag) t = static_cast<char>(std::tolower(static_cast<unsigned char>(t)));
                if (tag == name) break;
            }
            end = std::min(end, html.size());
            if (name == "style")
                scan.styleSheets.emplace_back(std::string_view(html).substr(textStart, end - textStart));
            if (end == html.size()) break;
            i = end - 1;
            continue;
        }
        if (!tables.empty() && name == "tr") {
            OpenTable& table = tables.back();
            ++table.rows;
            table.widest = std::max(table.widest, std::exchange(table.columns, 0));
        } else if (!tables.empty() && (name == "td" || name == "th")) {
            tables.back().columns += columnsSpanned(tag);
        }
        if (std::find(std::begin(voids), std::end(voids), name) != std::end(voids)) continue;
        if (name == "table") tables.emplace_back();
        open.push_back(std::move(name));
        children.push_back(0);
        scan.tooDeep = open.size() > static_cast<std::size_t>(depthLimit);
        scan.tablesTooDeep = tables.size() > static_cast<std::size_t>(tableLimit);
        if (scan.tooDeep || scan.tablesTooDeep) return scan;
    }
    while (!tables.empty()) closeTable();
    return scan;
}

// How a selector is matched: from its last compound leftwards. A descendant
// combinator tries each ancestor in turn and a general sibling combinator
// each earlier sibling, each trying the rest of the selector from there, so
// the paths multiply; a pseudo-class about an element's place among its
// siblings (:nth-child, :last-child, ...) walks the siblings each time it is
// checked. What `:not(...)` and the like hold counts as part of the selector.
struct SelectorShape {
    int descendants = 0;
    int siblings = 0;
    int compounds = 0;         // checked on each element, those in parentheses too
    std::uint64_t nested = 0;  // bytes times the parentheses around them
    std::string tag;           // of the last compound; empty for any element
};

SelectorShape shapeOfSelector(std::string_view text) {
    SelectorShape shape;
    bool afterCombinator = true, pendingSpace = false;
    int parentheses = 0;
    auto isName = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || (c & 0x80);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        shape.nested += static_cast<std::uint64_t>(parentheses);
        if (c == '(' || c == ')') {
            parentheses += c == '(' ? 1 : parentheses > 0 ? -1 : 0;
            afterCombinator = c == '(';
            pendingSpace = false;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            pendingSpace = !afterCombinator;
            continue;
        }
        if (c == '>' || c == '+' || c == '~') {
            shape.siblings += c == '~';
            pendingSpace = false;
            afterCombinator = true;
            continue;
        }
        if (pendingSpace) {
            ++shape.descendants;
            afterCombinator = true;
        }
        pendingSpace = false;
        if (afterCombinator) {
            // A new compound: its tag, if it names one (the selector's own,
            // not one inside parentheses).
            std::size_t j = i;
            while (j < text.size() && isName(text[j])) ++j;
            ++shape.compounds;
            shape.nested += static_cast<std::uint64_t>(parentheses) * (j - i);
            if (parentheses == 0) {
                shape.tag.clear();
                for (char t : text.substr(i, j - i))
                    shape.tag += static_cast<char>(std::tolower(static_cast<unsigned char>(t)));
            }
            afterCombinator = false;
            if (j > i) {
                i = j - 1;
                continue;
            }
        }
        if (c == ':') {
            std::size_t j = i + 1;
            while (j < text.size() && (text[j] == ':' || isName(text[j]))) ++j;
            const std::string_view name = text.substr(i + 1, j - i - 1);
            for (std::string_view structural : {"nth-", "first-", "last-", "only-"})
                if (name.substr(0, structural.size()) == structural) ++shape.siblings;
            i = j - 1;
        } else if (c == '[') {
            // An attribute's value may hold spaces and combinators.
            char quote = 0;
            for (++i; i < text.size() && (quote || text[i] != ']'); ++i) {
                if (quote && text[i] == quote)
                    quote = 0;
                else if (!quote && (text[i] == '"' || text[i] == '\''))
                    quote = text[i];
            }
        }
    }
    return shape;
}

// Calls `selector` with each selector of a style sheet, inside the blocks of
// at-rules (@media and the like) too; declarations are skipped.
template <class Visit>
void forEachSelector(std::string_view css, Visit&& selector) {
    std::size_t i = 0;
    // The end of what starts at `from`: the first of `stops` outside quotes,
    // brackets, parentheses and comments.
    auto until = [&](std::size_t from, std::string_view stops) {
        int nesting = 0;
        for (std::size_t j = from; j < css.size(); ++j) {
            const char c = css[j];
            if (c == '"' || c == '\'') {
                const std::size_t end = css.find(c, j + 1);
                j = end == std::string_view::npos ? css.size() : end;
            } else if (css.compare(j, 2, "/*") == 0) {
                const std::size_t end = css.find("*/", j + 2);
                j = end == std::string_view::npos ? css.size() : end + 1;
            } else if (c == '(' || c == '[') {
                ++nesting;
            } else if ((c == ')' || c == ']') && nesting > 0) {
                --nesting;
            } else if (nesting == 0 && stops.find(c) != std::string_view::npos) {
                return j;
            }
        }
        return css.size();
    };
    // Past the block that opens at `open`, nested blocks included.
    auto pastBlock = [&](std::size_t open) {
        int level = 0;
        for (std::size_t j = open; j < css.size(); j = until(j + 1, "{}")) {
            if (css[j] == '{') ++level;
            if (css[j] == '}' && --level == 0) return j + 1;
        }
        return css.size();
    };
    while (i < css.size()) {
        const std::size_t end = until(i, "{};");
        if (end == css.size()) return;
        const std::string_view prelude = css.substr(i, end - i);
        const std::size_t at = prelude.find('@');
        if (css[end] != '{') {
            i = end + 1;  // an at-rule without a block, or a block's end
        } else if (at != std::string_view::npos && prelude.find_first_not_of(" \t\r\n") == at) {
            // Into the block: @media and the like hold rules; in others what
            // reads as a selector counts as one, which only counts more.
            i = end + 1;
        } else {
            for (std::size_t from = 0; from <= prelude.size();) {
                std::size_t comma = from;
                // The selector list's commas, outside parentheses.
                for (int level = 0; comma < prelude.size(); ++comma) {
                    if (prelude[comma] == '(') ++level;
                    if (prelude[comma] == ')' && level > 0) --level;
                    if (prelude[comma] == ',' && level == 0) break;
                }
                selector(prelude.substr(from, comma - from));
                from = comma + 1;
            }
            i = pastBlock(end);
        }
    }
}

// Checks of selectors against elements that styling the page takes: each
// selector is tried on every element, and on the elements its last compound
// names it follows its combinators' paths (see SelectorShape).
double selectorMatches(const PageScan& scan, std::string_view css, std::uint64_t& nested) {
    double matches = 0;
    const ElementMoments none;
    const double deepest = std::max(1, scan.deepest), widest = std::max<double>(1, scan.widest);
    forEachSelector(css, [&](std::string_view selector) {
        const SelectorShape shape = shapeOfSelector(selector);
        nested += shape.nested;
        const auto found = shape.tag.empty() ? scan.byTag.end() : scan.byTag.find(shape.tag);
        const ElementMoments& m = shape.tag.empty() ? scan.all : found == scan.byTag.end() ? none : found->second;
        auto power = [](const double* sums, int k, double most) {
            const int kept = std::min(k, ElementMoments::kPowers - 1);
            return sums[kept] * std::pow(most, k - kept);
        };
        double paths = m.depth[0];
        if (shape.descendants > 0 && shape.siblings > 0)
            paths = power(m.depth, shape.descendants, deepest) * std::pow(widest, shape.siblings);
        else if (shape.descendants > 0)
            paths = power(m.depth, shape.descendants, deepest);
        else if (shape.siblings > 0)
            paths = power(m.place, shape.siblings, widest);
        matches += static_cast<double>(scan.tags) * std::max(1, shape.compounds) + paths;
    });
    return matches;
}

// Reading the page's text, tags, tables and style sheets, and matching its
// selectors.
double readingWork(const PageScan& scan) {
    std::uint64_t nested = 0;
    double matches = selectorMatches(scan, kBaseStyle, nested);
    std::uint64_t steps = scan.textBytes + scan.tagBytes / kTagBytesPerStep + scan.gridCells * kStepsPerGridCell;
    for (std::string_view sheet : scan.styleSheets) {
        steps += sheet.size() * kStepsPerStyleByte;
        matches += selectorMatches(scan, sheet, nested);
    }
    return static_cast<double>(steps + nested / kNestedBytesPerStep) + matches / kMatchesPerStep;
}

// Building the elements the scan found (countLayout counts the same of
// those the parser built).
double buildingWork(const PageScan& scan) {
    return static_cast<double>(scan.tags * (kStepsToBuild + 1) + (scan.elements - scan.tags) * (kStepsToBuildText + 1) +
                               scan.ancestors / kAncestorsPerStep);
}

// The work of laying the parsed page out, counted before it is done. A block
// lays each child out once each time it is laid out itself, but some boxes
// lay their contents out more than once: a table measures every cell at its
// narrowest and widest before it lays it out at its width (three times), and
// a float, an inline block or a box placed absolutely is laid out again
// shrunk to what it holds (twice). Nested, these multiply, so an element
// costs the product of its ancestors' factors, and the page the sum over its
// elements, besides building each (see buildingWork). The count stops as
// soon as it passes the limit, so counting costs no more than the limit.
struct LayoutCount {
    std::uint64_t limit = 0;
    std::uint64_t work = 0;
    int tables = 0;  // the deepest nesting of tables
};

void countLayout(const litehtml::element& el, std::uint64_t times, int tables, std::uint64_t depth,
                 LayoutCount& count) {
    const litehtml::style_display display = el.get_display();
    count.work += (display == litehtml::display_inline_text ? kStepsToBuildText : kStepsToBuild) +
                  depth / kAncestorsPerStep + times;
    if (count.work > count.limit) return;
    std::uint64_t factor = 1;
    const litehtml::element_position position = el.get_element_position();
    if (display == litehtml::display_table || display == litehtml::display_inline_table) {
        factor = 3;
        count.tables = std::max(count.tables, ++tables);
    } else if (display == litehtml::display_inline_block || el.get_float() != litehtml::float_none ||
               position == litehtml::element_position_absolute || position == litehtml::element_position_fixed) {
        factor = 2;
    }
    // Past the limit the product no longer matters.
    times = std::min(times * factor, count.limit + 1);
    for (std::size_t i = 0; i < el.get_children_count() && count.work <= count.limit; ++i) {
        const litehtml::element::ptr child = el.get_child(static_cast<int>(i));
        if (!child) continue;
        // A list item's number counts the items before it.
        if (child->get_display() == litehtml::display_list_item)
            count.work += static_cast<std::uint64_t>(static_cast<double>(i) / kMatchesPerStep);
        countLayout(*child, times, tables, depth + 1, count);
    }
}

// The file an image address names inside `base`, or nothing: an empty base,
// another scheme, or a path that leads out of the folder.
std::optional<std::filesystem::path> localImagePath(const std::string& base, std::string address) {
    namespace fs = std::filesystem;
    if (base.empty() || address.empty()) return std::nullopt;
    constexpr std::string_view kFile = "file://";
    if (address.compare(0, kFile.size(), kFile) == 0)
        address.erase(0, kFile.size());
    else if (address.find(':') != std::string::npos)
        return std::nullopt;  // http:, data: and the like
    const fs::path folder = fs::path(base).lexically_normal();
    fs::path path = fs::path(address);
    path = (path.is_absolute() ? path : folder / path).lexically_normal();
    auto within = [](const fs::path& p, const fs::path& dir) {
        const fs::path inside = p.lexically_relative(dir);
        return !inside.empty() && *inside.begin() != "..";
    };
    if (!within(path, folder)) return std::nullopt;
    // Links inside the folder may not lead out of it either.
    std::error_code error;
    const fs::path real = fs::weakly_canonical(path, error);
    const fs::path realFolder = fs::weakly_canonical(folder, error);
    if (error || !within(real, realFolder)) return std::nullopt;
    return path;
}

}  // namespace

struct HTMLDocument::Impl final : litehtml::document_container {
    litehtml::context context;
    litehtml::document::ptr document;
    std::vector<std::unique_ptr<FontHandle>> fonts;
    double width = 0;
    std::uint64_t layoutWork = 0;
    std::string baseFolder;
    std::map<std::string, Ref<Image>> images;  // by address; null when unreadable
    std::string title;
    std::optional<std::string> clicked;
    Point origin;

    litehtml::uint_ptr create_font(const litehtml::tchar_t*, int size, int weight, litehtml::font_style italic,
                                   unsigned int decoration, litehtml::font_metrics* fm) override {
        std::string name = "DejaVu Sans";
        if (weight >= 600 && italic == litehtml::fontStyleItalic)
            name = "DejaVu Sans Bold Oblique";
        else if (weight >= 600)
            name = "DejaVu Sans Bold";
        else if (italic == litehtml::fontStyleItalic)
            name = "DejaVu Sans Oblique";
        Font* font = Font::fontWithName(name, std::clamp(size, 1, 512));
        if (!font) font = Font::systemFontOfSize(std::clamp(size, 1, 512));
        if (!font) return 0;
        auto handle = std::make_unique<FontHandle>();
        handle->font = font;
        handle->decoration = decoration;
        if (fm) {
            fm->ascent = static_cast<int>(std::ceil(font->ascender()));
            fm->descent = static_cast<int>(std::ceil(-font->descender()));
            fm->height = static_cast<int>(std::ceil(font->lineHeight()));
            fm->x_height = std::max(1, size / 2);
            fm->draw_spaces = false;
        }
        fonts.push_back(std::move(handle));
        return reinterpret_cast<litehtml::uint_ptr>(fonts.back().get());
    }
    void delete_font(litehtml::uint_ptr) override {}  // kept with the document
    int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr hFont) override {
        auto* f = reinterpret_cast<FontHandle*>(hFont);
        if (!f || !text) return 0;
        return static_cast<int>(sizeWithFont(text, f->font.get(), {1e9, 1e9}, LineBreakMode::Clip).width);
    }
    void draw_text(litehtml::uint_ptr hdc, const litehtml::tchar_t* text, litehtml::uint_ptr hFont,
                   litehtml::web_color color, const litehtml::position& pos) override {
        auto* canvas = reinterpret_cast<Canvas*>(hdc);
        auto* f = reinterpret_cast<FontHandle*>(hFont);
        if (!canvas || !f || !text) return;
        const Rect box{{origin.x + pos.x, origin.y + pos.y}, {pos.width + 4.0, f->font->lineHeight() + 1}};
        canvas->drawText(text, box, f->font.get(), TextAlignment::Left, colorOf(color), LineBreakMode::Clip);
        if (f->decoration & litehtml::font_decoration_underline)
            canvas->fillRect({{box.minX(), box.minY() + f->font->ascender() + 1.5}, {double(pos.width), 1}},
                             colorOf(color));
    }
    int pt_to_px(int pt) const override { return pt * 96 / 72; }
    int get_default_font_size() const override { return 16; }
    const litehtml::tchar_t* get_default_font_name() const override { return "DejaVu Sans"; }
    void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override {
        auto* canvas = reinterpret_cast<Canvas*>(hdc);
        if (!canvas) return;
        const Rect r{{origin.x + marker.pos.x, origin.y + marker.pos.y},
                     {double(marker.pos.width), double(marker.pos.height)}};
        const Color c = colorOf(marker.color);
        switch (marker.marker_type) {
            case litehtml::list_style_type_disc: canvas->fillRoundedRect(r, r.width() / 2, c); break;
            case litehtml::list_style_type_circle: canvas->strokeRoundedRect(r, r.width() / 2, 1, c); break;
            case litehtml::list_style_type_square: canvas->fillRect(r, c); break;
            case litehtml::list_style_type_decimal:
                if (auto* f = reinterpret_cast<FontHandle*>(marker.font)) {
                    const std::string number = std::to_string(marker.index) + ".";
                    const double w = sizeWithFont(number, f->font.get(), {1e9, 1e9}, LineBreakMode::Clip).width;
                    const double top = r.maxY() - f->font->lineHeight() + 2;
                    canvas->drawText(number, {{r.maxX() - w, top}, {w + 4, f->font->lineHeight() + 1}}, f->font.get(),
                                     TextAlignment::Left, c, LineBreakMode::Clip);
                }
                break;
            default: break;
        }
    }
    Image* image(const litehtml::tchar_t* src) const {
        auto found = src ? images.find(src) : images.end();
        return found == images.end() ? nullptr : found->second.get();
    }
    void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t*, bool) override {
        if (!src || images.count(src)) return;
        Ref<Image> loaded;
        if (auto path = localImagePath(baseFolder, src)) {
            std::error_code error;
            if (std::filesystem::is_regular_file(*path, error)) loaded = Image::imageWithContentsOfFile(path->string());
        }
        images.emplace(src, loaded);
    }
    void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t*, litehtml::size& sz) override {
        const Image* found = image(src);
        sz.width = found ? static_cast<int>(std::lround(found->size().width)) : 0;
        sz.height = found ? static_cast<int>(std::lround(found->size().height)) : 0;
    }
    void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& bg) override {
        auto* canvas = reinterpret_cast<Canvas*>(hdc);
        if (!canvas) return;
        const litehtml::position& b = bg.clip_box;
        const Rect clip{{origin.x + b.x, origin.y + b.y}, {double(b.width), double(b.height)}};
        if (bg.color.alpha != 0) canvas->fillRect(clip, colorOf(bg.color));
        const Image* picture = image(bg.image.c_str());
        if (!picture || bg.image_size.width <= 0 || bg.image_size.height <= 0) return;
        // Once, at its place, inside the clip box.
        cairo_t* cr = canvas->cairo();
        cairo_save(cr);
        cairo_rectangle(cr, clip.minX(), clip.minY(), clip.width(), clip.height());
        cairo_clip(cr);
        canvas->drawImage(picture, {{origin.x + bg.position_x, origin.y + bg.position_y},
                                    {double(bg.image_size.width), double(bg.image_size.height)}});
        cairo_restore(cr);
    }
    void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& borders, const litehtml::position& p,
                      bool) override {
        auto* canvas = reinterpret_cast<Canvas*>(hdc);
        if (!canvas) return;
        const double x = origin.x + p.x, y = origin.y + p.y, w = p.width, h = p.height;
        auto side = [&](const litehtml::border& b, const Rect& r) {
            if (b.width > 0 && b.style != litehtml::border_style_none && b.style != litehtml::border_style_hidden)
                canvas->fillRect(r, colorOf(b.color));
        };
        side(borders.top, {{x, y}, {w, double(borders.top.width)}});
        side(borders.bottom, {{x, y + h - borders.bottom.width}, {w, double(borders.bottom.width)}});
        side(borders.left, {{x, y}, {double(borders.left.width), h}});
        side(borders.right, {{x + w - borders.right.width, y}, {double(borders.right.width), h}});
    }
    void set_caption(const litehtml::tchar_t* caption) override { title = caption ? caption : ""; }
    void set_base_url(const litehtml::tchar_t*) override {}
    void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
    void on_anchor_click(const litehtml::tchar_t* url, const litehtml::element::ptr&) override {
        if (url) clicked = std::string(url);
    }
    void set_cursor(const litehtml::tchar_t*) override {}
    void transform_text(litehtml::tstring& text, litehtml::text_transform tt) override {
        if (tt == litehtml::text_transform_uppercase)
            for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else if (tt == litehtml::text_transform_lowercase)
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Nothing is fetched.
    void import_css(litehtml::tstring& text, const litehtml::tstring&, litehtml::tstring&) override { text.clear(); }
    void set_clip(const litehtml::position&, const litehtml::border_radiuses&, bool, bool) override {}
    void del_clip() override {}
    void get_client_rect(litehtml::position& client) const override {
        client.x = 0;
        client.y = 0;
        client.width = static_cast<int>(width);
        client.height = 1000;
    }
    std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                      const std::shared_ptr<litehtml::document>&) override {
        return nullptr;
    }
    void get_media_features(litehtml::media_features& media) const override {
        media.type = litehtml::media_type_screen;
        media.width = media.device_width = static_cast<int>(width);
        media.height = media.device_height = 1000;
        media.color = 8;
        media.color_index = 0;
        media.monochrome = 0;
        media.resolution = 96;
    }
    void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
        language = "en";
        culture.clear();
    }
};

HTMLDocument::HTMLDocument(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
HTMLDocument::~HTMLDocument() = default;

std::string HTMLDocument::refusalMessage(Refusal refusal) {
    switch (refusal) {
        case Refusal::None: break;
        case Refusal::TooLarge:
            return "The page is larger than the " + std::to_string(kMaxBytes) + " bytes the web view shows.";
        case Refusal::TooDeep:
            return "The page nests elements deeper than the " + std::to_string(kMaxDepth) +
                   " levels the web view shows.";
        case Refusal::TablesTooDeep:
            return "The page nests tables deeper than the " + std::to_string(kMaxTableNesting) +
                   " levels the web view shows.";
        case Refusal::TooMuchLayout:
            return "The page takes more than the " + std::to_string(kMaxLayoutWork) +
                   " steps of layout the web view spends on a page.";
    }
    return {};
}

std::unique_ptr<HTMLDocument> HTMLDocument::parse(const std::string& html, double width, const std::string& baseFolder,
                                                  Refusal* refusal) {
    auto refuse = [&](Refusal why) {
        if (refusal) *refusal = why;
        return nullptr;
    };
    if (refusal) *refusal = Refusal::None;
    if (!(width > 0) || width > 16384) return nullptr;
    if (html.size() > kMaxBytes) return refuse(Refusal::TooLarge);
    const PageScan scan = scanPage(html, kMaxDepth, kMaxTableNesting);
    if (scan.tooDeep) return refuse(Refusal::TooDeep);
    if (scan.tablesTooDeep) return refuse(Refusal::TablesTooDeep);
    // Building the elements is most of the work of a flat page: a page that
    // would take too much of it is not even parsed.
    const double reading = readingWork(scan);
    if (reading + buildingWork(scan) > static_cast<double>(kMaxLayoutWork)) return refuse(Refusal::TooMuchLayout);
    auto impl = std::make_unique<Impl>();
    impl->width = width;
    impl->baseFolder = baseFolder;
    impl->context.load_master_stylesheet(kBaseStyle);
    // The parser wants text without embedded NULs.
    const std::string text(html.c_str());
    impl->document = litehtml::document::createFromUTF8(text.c_str(), impl.get(), &impl->context);
    if (!impl->document) return nullptr;
    LayoutCount count{.limit = kMaxLayoutWork, .work = static_cast<std::uint64_t>(reading)};
    countLayout(*impl->document->root(), 1, 0, 0, count);
    if (count.tables > kMaxTableNesting) return refuse(Refusal::TablesTooDeep);
    if (count.work > kMaxLayoutWork) return refuse(Refusal::TooMuchLayout);
    impl->layoutWork = count.work;
    impl->document->render(static_cast<int>(width));
    return std::unique_ptr<HTMLDocument>(new HTMLDocument(std::move(impl)));
}

double HTMLDocument::width() const { return _impl->width; }
std::uint64_t HTMLDocument::layoutWork() const { return _impl->layoutWork; }
double HTMLDocument::height() const { return std::max(0, _impl->document->height()); }
std::string HTMLDocument::title() const { return _impl->title; }

void HTMLDocument::draw(Canvas& canvas, const Point& origin, const std::optional<Rect>& area) const {
    _impl->origin = origin;
    litehtml::position clip(0, 0, static_cast<int>(_impl->width), static_cast<int>(height()));
    if (area) {
        // Whole points around the area: elements outside it are skipped.
        const int top = static_cast<int>(std::floor(area->minY())), left = static_cast<int>(std::floor(area->minX()));
        clip = litehtml::position(left, top, static_cast<int>(std::ceil(area->maxX())) - left,
                                  static_cast<int>(std::ceil(area->maxY())) - top);
    }
    _impl->document->draw(reinterpret_cast<litehtml::uint_ptr>(&canvas), 0, 0, &clip);
}

std::optional<std::string> HTMLDocument::linkAt(const Point& point) {
    _impl->clicked.reset();
    litehtml::position::vector boxes;
    const int x = static_cast<int>(point.x), y = static_cast<int>(point.y);
    _impl->document->on_lbutton_down(x, y, x, y, boxes);
    _impl->document->on_lbutton_up(x, y, x, y, boxes);
    return _impl->clicked;
}

}  // namespace platform
