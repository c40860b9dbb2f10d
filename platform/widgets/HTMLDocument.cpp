#include "platform/widgets/HTMLDocument.h"

// Before the parser's header, whose short macros would clash with it.
#include "platform/ui/Image.h"

#include <litehtml.h>

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/text/Text.h"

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

// The sanitizer builds do several times the work a page takes (and fault
// their shadow memory in besides): there the child has that many times the
// bound's processor time. The clock's bound is the same everywhere: it ends
// only a child that made no progress at all in that time.
constexpr auto kChildTime = HTMLDocument::kMaxLayoutTime * PageDrawing::kInstrumentedSlowdown;

// The faces of PageDrawing::Face, in its order.
const char* const kFaceNames[] = {"DejaVu Sans", "DejaVu Sans Bold", "DejaVu Sans Oblique", "DejaVu Sans Bold Oblique"};

// What a child's answer starts with: the drawing follows a page.
enum class Outcome : char { Page = 'P', TooDeep = 'D', DrawingTooLarge = 'L' };

// ---------------------------------------------------------------- the child

// The page's layout, in the child. Drawing records what it paints.
struct FontHandle {
    Ref<Font> font;
    unsigned decoration = 0;
    std::uint16_t id = 0;  // in the recording
};

std::uint32_t rgbaOf(const litehtml::web_color& c) {
    return std::uint32_t(c.red) << 24 | std::uint32_t(c.green) << 16 | std::uint32_t(c.blue) << 8 | c.alpha;
}

PageDrawing::Box boxOf(const litehtml::position& p) {
    return {double(p.x), double(p.y), double(p.width), double(p.height)};
}

// A run of text longer than this that reaches past the page's right edge is
// recorded only as far as it shows.
constexpr std::size_t kLongRun = 256;

class Layout final : public litehtml::document_container {
public:
    Layout(double width, std::string baseFolder) : _width(width), _baseFolder(std::move(baseFolder)) {}

    litehtml::context context;
    PageDrawing::Recorder recorder;
    std::string title;

    litehtml::uint_ptr create_font(const litehtml::tchar_t*, int size, int weight, litehtml::font_style italic,
                                   unsigned int decoration, litehtml::font_metrics* fm) override {
        using Face = PageDrawing::Face;
        const bool bold = weight >= 600, oblique = italic == litehtml::fontStyleItalic;
        const Face face = bold && oblique ? Face::BoldOblique
                          : bold          ? Face::Bold
                          : oblique       ? Face::Oblique
                                          : Face::Regular;
        size = std::clamp(size, 1, PageDrawing::kMaxFontSize);
        Font* font = Font::fontWithName(kFaceNames[static_cast<int>(face)], size);
        if (!font) font = Font::systemFontOfSize(size);
        if (!font) return 0;
        auto handle = std::make_unique<FontHandle>();
        handle->font = font;
        handle->decoration = decoration;
        handle->id = recorder.font(face, size, decoration & litehtml::font_decoration_underline);
        if (fm) {
            fm->ascent = static_cast<int>(std::ceil(font->ascender()));
            fm->descent = static_cast<int>(std::ceil(-font->descender()));
            fm->height = static_cast<int>(std::ceil(font->lineHeight()));
            fm->x_height = std::max(1, size / 2);
            fm->draw_spaces = false;
        }
        _fonts.push_back(std::move(handle));
        return reinterpret_cast<litehtml::uint_ptr>(_fonts.back().get());
    }
    void delete_font(litehtml::uint_ptr) override {}  // kept with the layout
    int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr hFont) override {
        auto* f = reinterpret_cast<FontHandle*>(hFont);
        if (!f || !text) return 0;
        return static_cast<int>(measure(text, f->font.get()));
    }
    void draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr hFont,
                   litehtml::web_color color, const litehtml::position& pos) override {
        auto* f = reinterpret_cast<FontHandle*>(hFont);
        if (!f || !text) return;
        std::string_view run = text;
        PageDrawing::Box box = boxOf(pos);
        const double room = _width - pos.x;
        if (run.size() > kLongRun && pos.x + pos.width > _width) {
            if (room <= 0) return;
            // The shortest prefix (of a doubling length) that reaches the
            // edge: measuring costs what the prefix is long.
            for (std::size_t length = kLongRun; length < run.size(); length *= 2) {
                std::size_t end = length;
                while ((static_cast<unsigned char>(run[end]) & 0xC0) == 0x80) --end;
                const double width = measure(run.substr(0, end), f->font.get());
                if (width > room) {
                    run = run.substr(0, end);
                    box.width = width;
                    break;
                }
            }
        }
        recorder.text(run, box, f->id, rgbaOf(color));
    }
    int pt_to_px(int pt) const override { return pt * 96 / 72; }
    int get_default_font_size() const override { return 16; }
    const litehtml::tchar_t* get_default_font_name() const override { return "DejaVu Sans"; }
    void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) override {
        const PageDrawing::Box r = boxOf(marker.pos);
        const std::uint32_t c = rgbaOf(marker.color);
        switch (marker.marker_type) {
            case litehtml::list_style_type_disc: recorder.disc(r, c); break;
            case litehtml::list_style_type_circle: recorder.circle(r, c); break;
            case litehtml::list_style_type_square: recorder.fill(r, c); break;
            case litehtml::list_style_type_decimal:
                if (auto* f = reinterpret_cast<FontHandle*>(marker.font)) {
                    const std::string number = std::to_string(marker.index) + ".";
                    const double w = measure(number, f->font.get());
                    const double top = r.y + r.height - f->font->lineHeight() + 2;
                    recorder.text(number, {r.x + r.width - w, top, w, 0}, f->id, c);
                }
                break;
            default: break;
        }
    }
    void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t*, bool) override {
        if (!src || _images.count(src)) return;
        Picture picture;
        if (auto path = PageDrawing::localImagePath(_baseFolder, src)) {
            std::error_code error;
            if (std::filesystem::is_regular_file(*path, error))
                if (Image* image = Image::imageWithContentsOfFile(*path)) picture = {*path, image->size()};
        }
        _images.emplace(src, picture);
    }
    void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t*, litehtml::size& sz) override {
        const auto found = src ? _images.find(src) : _images.end();
        const Size size = found == _images.end() ? Size{} : found->second.size;
        sz.width = static_cast<int>(std::lround(size.width));
        sz.height = static_cast<int>(std::lround(size.height));
    }
    void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override {
        const PageDrawing::Box clip = boxOf(bg.clip_box);
        if (bg.color.alpha != 0) recorder.fill(clip, rgbaOf(bg.color));
        const auto found = _images.find(bg.image);
        if (found == _images.end() || found->second.path.empty() || bg.image_size.width <= 0 ||
            bg.image_size.height <= 0)
            return;
        // Once, at its place, inside the clip box.
        recorder.image(
            found->second.path, clip,
            {double(bg.position_x), double(bg.position_y), double(bg.image_size.width), double(bg.image_size.height)});
    }
    void draw_borders(litehtml::uint_ptr, const litehtml::borders& borders, const litehtml::position& p,
                      bool) override {
        const double x = p.x, y = p.y, w = p.width, h = p.height;
        auto side = [&](const litehtml::border& b, const PageDrawing::Box& r) {
            if (b.width > 0 && b.style != litehtml::border_style_none && b.style != litehtml::border_style_hidden)
                recorder.fill(r, rgbaOf(b.color));
        };
        side(borders.top, {x, y, w, double(borders.top.width)});
        side(borders.bottom, {x, y + h - borders.bottom.width, w, double(borders.bottom.width)});
        side(borders.left, {x, y, double(borders.left.width), h});
        side(borders.right, {x + w - borders.right.width, y, double(borders.right.width), h});
    }
    void set_caption(const litehtml::tchar_t* caption) override { title = caption ? caption : ""; }
    void set_base_url(const litehtml::tchar_t*) override {}
    void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
    void on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) override {}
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
        client.width = static_cast<int>(_width);
        client.height = 1000;
    }
    std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                      const std::shared_ptr<litehtml::document>&) override {
        return nullptr;
    }
    void get_media_features(litehtml::media_features& media) const override {
        media.type = litehtml::media_type_screen;
        media.width = media.device_width = static_cast<int>(_width);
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

private:
    static double measure(std::string_view text, Font* font) {
        return sizeWithFont(std::string(text), font, {1e9, 1e9}, LineBreakMode::Clip).width;
    }
    struct Picture {
        std::string path;  // empty when unreadable
        Size size;
    };
    double _width;
    std::string _baseFolder;
    std::vector<std::unique_ptr<FontHandle>> _fonts;
    std::map<std::string, Picture> _images;  // by address
};

// How deeply the parsed page nests, counted without a stack of calls.
int depthOf(const litehtml::element::ptr& root) {
    int deepest = 0;
    std::vector<std::pair<litehtml::element::ptr, int>> open{{root, 1}};
    while (!open.empty()) {
        auto [el, depth] = std::move(open.back());
        open.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > HTMLDocument::kMaxDepth) break;
        for (std::size_t i = 0; i < el->get_children_count(); ++i)
            if (auto child = el->get_child(static_cast<int>(i))) open.emplace_back(std::move(child), depth + 1);
    }
    return deepest;
}

// The layout counts in 32-bit integers: where boxes pile up past their
// range, the places of what follows wrap around, past the page's top and
// back into it. The page ends at the box whose bottom first passes the
// range; what comes after it is not drawn and takes no taps, and the page is
// as high as the range (kept in a wider integer up to there).
class PlacesAndLinks {
public:
    explicit PlacesAndLinks(PageDrawing::Recorder& recorder) : _recorder(recorder) {}

    void visit(const litehtml::element::ptr& el, std::int64_t parentX, std::int64_t parentY, const char* href) {
        if (_past) {
            el->skip(true);
            return;
        }
        if (el->get_display() == litehtml::display_none) return;
        const litehtml::position& pos = el->get_position();
        const std::int64_t x = parentX + pos.x, y = parentY + pos.y;
        const std::int64_t bottom =
            y + pos.height + el->padding_bottom() + el->border_bottom() + std::max(0, el->margin_bottom());
        _bottom = std::max(_bottom, bottom);
        const char* tag = el->get_tagName();
        if (tag && std::strcmp(tag, "a") == 0)
            if (const char* address = el->get_attr("href")) href = address;
        // An inline element's own place is that of its first line at most;
        // its words and images hold its areas.
        const std::size_t children = el->get_children_count();
        if (href && (children == 0 || el->get_display() != litehtml::display_inline) && pos.width > 0 && pos.height > 0)
            addArea({double(x), double(y), double(pos.width), double(pos.height)}, href);
        for (std::size_t i = 0; i < children; ++i)
            if (auto child = el->get_child(static_cast<int>(i))) visit(child, x, y, href);
        if (bottom > INT_MAX) _past = true;
    }
    // After the walk.
    std::int64_t height(int laidOut) {
        flush();
        return _bottom > INT_MAX ? INT_MAX : std::max(0, laidOut);
    }

private:
    // Areas of one link side by side on a line are one area.
    void addArea(const PageDrawing::Box& area, const char* href) {
        if (_area && _href == href && _area->y == area.y && _area->height == area.height && area.x >= _area->x &&
            area.x <= _area->x + _area->width + 1) {
            _area->width = std::max(_area->width, area.x + area.width - _area->x);
            return;
        }
        flush();
        _area = area;
        _href = href;
    }
    void flush() {
        if (_area) _recorder.link(*_area, _href);
        _area.reset();
    }

    PageDrawing::Recorder& _recorder;
    std::int64_t _bottom = 0;
    bool _past = false;
    std::optional<PageDrawing::Box> _area;
    std::string _href;
};

std::uint64_t cpuMicroseconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

// Parses, lays out and draws the page: the bytes for the parent.
std::string layOut(const std::string& html, double width, const std::string& baseFolder) {
    AutoreleasePool pool;
    Layout layout(width, baseFolder);
    layout.context.load_master_stylesheet(kBaseStyle);
    // The parser wants text without embedded NULs.
    const std::string text(html.c_str());
    const litehtml::document::ptr document = litehtml::document::createFromUTF8(text.c_str(), &layout, &layout.context);
    if (!document) return {};
    if (depthOf(document->root()) > HTMLDocument::kMaxDepth) return {char(Outcome::TooDeep)};
    document->render(static_cast<int>(width));
    PlacesAndLinks places(layout.recorder);
    places.visit(document->root(), 0, 0, nullptr);
    // Everything on the page, as far down as the layout counts.
    const litehtml::position whole(0, 0, static_cast<int>(width), INT_MAX);
    document->draw(0, 0, 0, &whole);
    const PageDrawing::Page page{.height = places.height(document->height()),
                                 .title = layout.title,
                                 .layoutTime = std::chrono::microseconds(cpuMicroseconds(CLOCK_PROCESS_CPUTIME_ID)),
                                 // The child's lines reach the log with its answer.
                                 .logLines = {}};
    if (layout.recorder.full()) return {char(Outcome::DrawingTooLarge)};
    return char(Outcome::Page) + layout.recorder.finish(page);
}

std::atomic<HTMLDocument::ChildHook> gChildHook{nullptr};

// Finds the faces pages are drawn in, once where the children are made
// from, so that no child has to look through the installed fonts (and read
// fontconfig's caches) again.
// The children read the font files beneath the font folders, and nothing
// of the machine beyond the system's (see allowChildReads).
void findFaces() {
    AutoreleasePool pool;
    for (const char* name : kFaceNames)
        if (Font* font = Font::fontWithName(name, 16)) (void)sizeWithFont("x", font, {1e9, 1e9}, LineBreakMode::Clip);
    for (const std::string& folder : fontFolders()) allowChildReads(folder);
}

// What a child is asked: the width and the length of the base folder, then
// the folder and the page.
struct PageQuestion {
    double width;
    std::size_t folderLength;
};

std::string layOutInChild(std::string_view question) {
    PageQuestion asked{};
    if (question.size() < sizeof asked) return {};
    std::memcpy(&asked, question.data(), sizeof asked);
    question.remove_prefix(sizeof asked);
    if (question.size() < asked.folderLength) return {};
    return layOut(std::string(question.substr(asked.folderLength)), asked.width,
                  std::string(question.substr(0, asked.folderLength)));
}

constexpr ChildLimits kChildLimits{
    .memoryBytes = HTMLDocument::kMaxLayoutMemory, .cpuTime = kChildTime, .files = ChildFiles::ReadOnly};
// The drawing, with room for the page's height, title and links.
constexpr std::size_t kMaxAnswerBytes = HTMLDocument::kMaxDrawingBytes + 1024;

}  // namespace

HTMLDocument::HTMLDocument(double width, std::unique_ptr<PageDrawing> drawing)
    : _width(width), _drawing(std::move(drawing)) {}
HTMLDocument::~HTMLDocument() = default;

std::string HTMLDocument::refusalMessage(Refusal refusal) {
    switch (refusal) {
        case Refusal::None: break;
        case Refusal::TooLarge:
            return "The page is larger than the " + std::to_string(kMaxBytes) + " bytes the web view shows.";
        case Refusal::TooDeep:
            return "The page nests elements deeper than the " + std::to_string(kMaxDepth) +
                   " levels the web view shows.";
        case Refusal::TooMuchLayout:
            return "The page takes more than the " + std::to_string(kMaxLayoutTime.count()) +
                   " ms of processor time the web view spends laying out a page.";
        case Refusal::TooMuchMemory:
            return "The page takes more than the " + std::to_string(kMaxLayoutMemory) +
                   " bytes of memory the web view gives the layout of a page.";
        case Refusal::DrawingTooLarge:
            return "The page draws more than the " + std::to_string(kMaxDrawingBytes) +
                   " bytes of drawing the web view keeps of a page.";
        case Refusal::LayoutFailed: return "The page could not be laid out.";
        case Refusal::CouldNotRun: return "The page could not be laid out now.";
    }
    return {};
}

std::chrono::milliseconds HTMLDocument::layoutDeadline() { return childDeadline(kChildLimits, kMaxAnswerBytes); }

void HTMLDocument::setChildHook(ChildHook hook) { gChildHook.store(hook); }

std::unique_ptr<HTMLDocument> HTMLDocument::parse(const std::string& html, double width, const std::string& baseFolder,
                                                  Refusal* refusal, const std::string& address) {
    const RunLoop::BlockingWait blocking("HTMLDocument::parse");
    auto refuse = [&](Refusal why) {
        if (refusal) *refusal = why;
        return nullptr;
    };
    if (refusal) *refusal = Refusal::None;
    if (!(width > 0) || width > 16384) return nullptr;
    if (html.size() > kMaxBytes) return refuse(Refusal::TooLarge);
    static const bool warmed = (warmChildren(findFaces), true);
    (void)warmed;
    const PageQuestion asked{width, baseFolder.size()};
    std::string question(reinterpret_cast<const char*>(&asked), sizeof asked);
    question += baseFolder;
    question += html;
    // The page's own folder is the one place of the user's the child may
    // read beneath: sent as an open folder.
    const int folder = baseFolder.empty() ? -1 : open(baseFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int folders[] = {folder};
    const std::string identity = address.empty() ? std::string() : address + " at " + std::to_string(width);
    const ChildAnswer run = runInBoundedChild(kChildLimits, kMaxAnswerBytes, layOutInChild, question, gChildHook.load(),
                                              folder >= 0 ? folders : std::span<const int>(), identity);
    if (folder >= 0) close(folder);
    // Ends that say nothing of the page (no child could be had or run it):
    // the same page may be laid out when asked again.
    if (childCouldNotRun(run.end)) return refuse(Refusal::CouldNotRun);
    switch (run.end) {
        case ChildEnd::Answered: break;
        case ChildEnd::OutOfTime: return refuse(Refusal::TooMuchLayout);
        case ChildEnd::OutOfMemory: return refuse(Refusal::TooMuchMemory);
        case ChildEnd::OutOfStack: return refuse(Refusal::TooDeep);
        case ChildEnd::AnswerTooLong: return refuse(Refusal::DrawingTooLarge);
        case ChildEnd::Crashed:
        case ChildEnd::Forbidden:
        case ChildEnd::NeverRan: return refuse(Refusal::LayoutFailed);
        case ChildEnd::Stuck:
        case ChildEnd::NoProgress:
        case ChildEnd::DeadlinePassed:
        case ChildEnd::Killed:
        case ChildEnd::CouldNotStart:
        case ChildEnd::HelperEnded:
        case ChildEnd::NotAskedYet: return refuse(Refusal::CouldNotRun);
    }
    if (run.bytes.empty()) return refuse(Refusal::LayoutFailed);
    switch (static_cast<Outcome>(run.bytes[0])) {
        case Outcome::Page: {
            // The lines the child logged reached the log with its answer.
            auto drawing = PageDrawing::decode(std::string_view(run.bytes).substr(1), baseFolder);
            if (!drawing) break;
            return std::unique_ptr<HTMLDocument>(new HTMLDocument(width, std::move(drawing)));
        }
        case Outcome::TooDeep: return refuse(Refusal::TooDeep);
        case Outcome::DrawingTooLarge: return refuse(Refusal::DrawingTooLarge);
    }
    return refuse(Refusal::LayoutFailed);
}

double HTMLDocument::width() const { return _width; }
std::chrono::microseconds HTMLDocument::layoutTime() const { return _drawing->layoutTime(); }
double HTMLDocument::height() const { return static_cast<double>(_drawing->height()); }
std::string HTMLDocument::title() const { return _drawing->title(); }

void HTMLDocument::draw(Canvas& canvas, const Point& origin, const std::optional<Rect>& clip) const {
    _drawing->draw(canvas, origin, clip);
}

std::optional<std::string> HTMLDocument::linkAt(const Point& point) const { return _drawing->linkAt(point); }

}  // namespace platform
