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

// How deeply the page's elements nest, as the parser builds them: an opening
// tag goes on a stack of open elements, and a closing tag takes the stack
// back to its element when that is open and is ignored otherwise (a stray
// one). Void elements and those a sibling closes implicitly do not count; a
// "/>" closes only void elements, as in the parser ("<div/>" opens a div).
bool nestsTooDeeply(const std::string& html, int limit) {
    static const char* const voids[] = {"br",   "hr",  "img", "meta",   "link",  "input", "area",
                                        "base", "col", "wbr", "source", "param", "embed", "track",
                                        "li",   "p",   "td",  "tr",     "th",    "option"};
    std::vector<std::string> open;
    for (std::size_t i = 0; i + 1 < html.size(); ++i) {
        if (html[i] != '<') continue;
        const bool closing = html[i + 1] == '/';
        std::size_t j = i + (closing ? 2 : 1);
        std::string name;
        while (j < html.size() && std::isalnum(static_cast<unsigned char>(html[j])))
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j++])));
        if (name.empty()) continue;
        if (std::find(std::begin(voids), std::end(voids), name) != std::end(voids)) continue;
        if (closing) {
            const auto at = std::find(open.rbegin(), open.rend(), name);
            if (at != open.rend()) open.erase(std::next(at).base(), open.end());
            continue;
        }
        open.push_back(std::move(name));
        if (open.size() > static_cast<std::size_t>(limit)) return true;
    }
    return false;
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

std::unique_ptr<HTMLDocument> HTMLDocument::parse(const std::string& html, double width,
                                                  const std::string& baseFolder) {
    if (html.size() > kMaxBytes || !(width > 0) || width > 16384) return nullptr;
    if (nestsTooDeeply(html, kMaxDepth)) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->width = width;
    impl->baseFolder = baseFolder;
    impl->context.load_master_stylesheet(kBaseStyle);
    // The parser wants text without embedded NULs.
    const std::string text(html.c_str());
    impl->document = litehtml::document::createFromUTF8(text.c_str(), impl.get(), &impl->context);
    if (!impl->document) return nullptr;
    impl->document->render(static_cast<int>(width));
    return std::unique_ptr<HTMLDocument>(new HTMLDocument(std::move(impl)));
}

double HTMLDocument::width() const { return _impl->width; }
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
