#include "platform/widgets/HTMLDocument.h"

// Before the parser's header, whose short macros would clash with it.
#include "platform/ui/Image.h"

#include <litehtml.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"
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
constexpr auto kChildWait = HTMLDocument::kMaxLayoutWait;

// The faces of PageDrawing::Face, in its order.
const char* const kFaceNames[] = {"DejaVu Sans", "DejaVu Sans Bold", "DejaVu Sans Oblique", "DejaVu Sans Bold Oblique"};

// What a child tells its parent first: the drawing follows a page.
// A child stopped at its bound on processor time says so itself, so that the
// parent knows without its exit status (which a caller that ignores SIGCHLD
// or reaps its children itself takes away).
enum class Outcome : char { Page = 'P', TooDeep = 'D', OutOfMemory = 'M', DrawingTooLarge = 'L', OutOfTime = 'T' };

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

// Lines the child logs, handed to the parent with the page.
std::vector<std::string>& childLog() {
    static auto& lines = *new std::vector<std::string>;
    return lines;
}

void keepChildLogLine(const std::string& line) {
    if (childLog().size() < 16) childLog().push_back(line);
}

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
                                 .logLines = childLog()};
    if (layout.recorder.full()) return {char(Outcome::DrawingTooLarge)};
    return char(Outcome::Page) + layout.recorder.finish(page);
}

// Set in the child: where it writes to its parent, the stack's lowest
// addresses (a fault at which is the stack running out), and the size of
// its data when it started.
int gChildOutput = -1;
std::uintptr_t gStackLow = 0, gStackGuard = 0;
std::uint64_t gDataAtStart = 0;
std::atomic<HTMLDocument::ChildHook> gChildHook{nullptr};

// The size of the child's data (its heap and other private memory), in
// bytes. Only calls a signal handler may make.
std::optional<std::uint64_t> dataSize() {
    const int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    char text[8192];
    std::size_t length = 0;
    for (ssize_t n; length < sizeof text - 1 && (n = read(file, text + length, sizeof text - 1 - length)) > 0;)
        length += static_cast<std::size_t>(n);
    close(file);
    text[length] = 0;
    const char* line = std::strstr(text, "\nVmData:");
    if (!line) return std::nullopt;
    return std::strtoull(line + 8, nullptr, 10) * 1024;
}

[[noreturn]] void tellParent(Outcome outcome) {
    const char byte = static_cast<char>(outcome);
    while (write(gChildOutput, &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
}

void outOfMemory() { tellParent(Outcome::OutOfMemory); }

// A child that dies with more than half its memory taken most likely died
// of an allocation its bound refused (a library that writes through the
// null it was given, or a sanitizer's allocator giving up).
void tellIfOutOfMemory() {
    const auto data = dataSize();
    if (data && *data >= gDataAtStart + HTMLDocument::kMaxLayoutMemory / 2) tellParent(Outcome::OutOfMemory);
}

// The timer, or the limit on processor time behind it, went off.
void onTimeSpent(int) { tellParent(Outcome::OutOfTime); }

void onFault(int signal, siginfo_t* info, void*) {
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (signal == SIGSEGV && at >= gStackGuard && at < gStackLow + 64 * 1024) tellParent(Outcome::TooDeep);
    tellIfOutOfMemory();
    // Otherwise the child ends as it would have.
    ::signal(signal, SIG_DFL);
}

}  // namespace
}  // namespace platform

// The sanitizers' hooks: one called before they end a process they report
// on, and those called on each allocation and release.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*allocated)(const volatile void*, std::size_t),
                                                         void (*released)(const volatile void*)) __attribute__((weak));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* block) __attribute__((weak));

namespace platform {
namespace {

// Under a sanitizer, whose allocator gives up on memory the data limit
// refuses without a word to the process (and holds more than the process
// asked for), the child counts what it allocates itself, and stops at the
// bound; the data limit stays behind it, higher. Releases of what the
// parent allocated count nothing.
std::size_t gLiveBytes = 0;

void countAllocation(const volatile void*, std::size_t size) {
    gLiveBytes += size;
    if (gLiveBytes > HTMLDocument::kMaxLayoutMemory) tellParent(Outcome::OutOfMemory);
}

void countRelease(const volatile void* block) {
    if (block) gLiveBytes -= std::min(gLiveBytes, __sanitizer_get_allocated_size(block));
}

bool countAllocations() {
    return __sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size &&
           __sanitizer_install_malloc_and_free_hooks(countAllocation, countRelease) != 0;
}

// The signals that end the child do so plainly: handlers the parent set
// (a sanitizer's, a fuzzer's) are not the child's business.
void resetSignals() {
    for (int s : {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGPROF, SIGXCPU, SIGPIPE, SIGALRM, SIGTERM, SIGINT,
                  SIGUSR1, SIGUSR2, SIGXFSZ, SIGHUP})
        signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(tellIfOutOfMemory);
    // A fault near the end of the stack is a page nested too deeply for it.
    pthread_attr_t attr;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
    }
    gStackLow = reinterpret_cast<std::uintptr_t>(low);
    gStackGuard = gStackLow - std::min<std::uintptr_t>(gStackLow, 1024 * 1024);
    static char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    struct sigaction fault {};
    fault.sa_sigaction = onFault;
    fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int s : {SIGSEGV, SIGBUS, SIGABRT}) sigaction(s, &fault, nullptr);
    struct sigaction spent {};
    spent.sa_handler = onTimeSpent;
    spent.sa_flags = SA_ONSTACK;
    for (int s : {SIGPROF, SIGXCPU}) sigaction(s, &spent, nullptr);
}

// Copies of the parent's sockets and pipes (its connections, the pipes of
// other pages being laid out) are let go of at once, so that closing one in
// the parent means what it says; nothing else the parent holds is touched.
void closeInheritedChannels(int keep) {
    const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return;
    alignas(8) char entries[4096];
    std::vector<int> channels;
    for (long n; (n = syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < n;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(entries + at);
            at += entry->length;
            const int fd = std::atoi(entry->name);
            struct stat st {};
            if (fd > 2 && fd != keep && fd != folder && fstat(fd, &st) == 0 &&
                (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)))
                channels.push_back(fd);
        }
    }
    close(folder);
    for (int fd : channels) close(fd);
}

void limitChild() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    rlimit limit{};
    const std::size_t room = countAllocations() ? 4 * HTMLDocument::kMaxLayoutMemory : HTMLDocument::kMaxLayoutMemory;
    if (const auto data = dataSize(); data && getrlimit(RLIMIT_DATA, &limit) == 0) {
        gDataAtStart = *data;
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, *data + room);
        setrlimit(RLIMIT_DATA, &limit);
    }
    // The timer stops the child at its bound; the limit, whole seconds
    // only, stays as a second line.
    const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(kChildTime).count();
    const auto seconds = static_cast<rlim_t>(micro / 1'000'000 + 2);
    const rlimit cpu{seconds, seconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    itimerval timer{};
    timer.it_value.tv_sec = micro / 1'000'000;
    timer.it_value.tv_usec = micro % 1'000'000;
    setitimer(ITIMER_PROF, &timer, nullptr);
}

[[noreturn]] void runChild(int output, pid_t parent, const std::string& html, double width,
                           const std::string& baseFolder) {
    resetTextLockInForkedChild();
    setLogSinkAfterFork(keepChildLogLine);
    gChildOutput = output;
    // The child ends with the thread that waits for it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    resetSignals();
    closeInheritedChannels(output);
    limitChild();
    std::set_new_handler(outOfMemory);
    if (const HTMLDocument::ChildHook hook = gChildHook.load()) hook();
    const std::string bytes = layOut(html, width, baseFolder);
    // The page is laid out within its bound: the timer no longer cuts its
    // drawing off half written.
    const itimerval off{};
    setitimer(ITIMER_PROF, &off, nullptr);
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(output, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    // No exit handler of the parent's runs here, nor any destructor.
    _exit(0);
}

// ---------------------------------------------------------------- the parent

// What came of a child.
struct ChildRun {
    std::string bytes;
    bool tooLong = false;  // it wrote more than a drawing takes
    bool stuck = false;    // it slept without working, and was ended
    bool late = false;     // it was ended at kMaxLayoutWait
    bool reaped = false;   // its status and usage are known
    bool gone = false;     // it ended, and someone else took its status
    int status = 0;
    rusage usage{};
    std::uint64_t ticks = 0;  // the processor time it was last seen to have used
};

// The child's state letter and the processor time it used, in ticks.
std::pair<char, std::uint64_t> stateOf(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return {'?', 0};
    char text[1024];
    const ssize_t n = read(file, text, sizeof text - 1);
    close(file);
    if (n <= 0) return {'?', 0};
    text[n] = 0;
    // After the name in parentheses: the state, then 10 fields before the
    // user and system times.
    const char* at = std::strrchr(text, ')');
    if (!at || at[1] != ' ') return {'?', 0};
    const char state = at[2];
    unsigned long long user = 0, system = 0;
    if (std::sscanf(at + 3, " %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return {state, 0};
    return {state, user + system};
}

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

// Waits for the child (or with WNOHANG, looks whether it has ended): through
// its handle where there is one, which never names another process, even
// once someone else has reaped this one and its number is reused. A status
// someone else took (a caller that reaps its children, or ignores SIGCHLD)
// leaves the child gone, not reaped.
void reap(ChildRun& run, pid_t pid, int handle, int options) {
    for (;;) {
        if (handle >= 0) {
            siginfo_t info{};
            if (syscall(SYS_waitid, P_PIDFD, handle, &info, WEXITED | options, &run.usage) == 0) {
                if (info.si_pid == 0) return;  // still running
                run.reaped = true;
                run.status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
                return;
            }
        } else {
            const pid_t got = wait4(pid, &run.status, options, &run.usage);
            if (got == pid) run.reaped = true;
            if (got >= 0) return;
        }
        if (errno == EINTR) continue;
        if (errno == ECHILD) run.gone = true;
        return;
    }
}

// Finds the faces pages are drawn in, once in the parent, so that no child
// has to look through the installed fonts (and read fontconfig's caches)
// again.
void findFaces() {
    static const bool found = [] {
        AutoreleasePool pool;
        for (const char* name : kFaceNames)
            if (Font* font = Font::fontWithName(name, 16))
                (void)sizeWithFont("x", font, {1e9, 1e9}, LineBreakMode::Clip);
        return true;
    }();
    (void)found;
}

ChildRun runInChild(const std::string& html, double width, const std::string& baseFolder) {
    findFaces();
    ChildRun run;
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return run;
    const pid_t parent = getpid();
    pid_t pid;
    {
        TextForkGuard text;
        pid = fork();
        if (pid == 0) runChild(channel[1], parent, html, width, baseFolder);
    }
    close(channel[1]);
    if (pid < 0) {
        log("web view: cannot start the page's layout: %s", std::strerror(errno));
        close(channel[0]);
        return run;
    }
    const int input = channel[0];
    fcntl(input, F_SETFL, O_NONBLOCK);
    const int exitSignal = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto deadline = std::chrono::steady_clock::now() + kChildWait;
    std::uint64_t ticksAtDeadline = 0;
    std::size_t bytesAtDeadline = 0;
    // Reads what is there; false once the child has written more than a
    // drawing takes.
    auto drain = [&] {
        char chunk[64 * 1024];
        for (ssize_t n; (n = read(input, chunk, sizeof chunk)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                return true;  // nothing more for now
            }
            if (run.bytes.size() + static_cast<std::size_t>(n) > HTMLDocument::kMaxDrawingBytes + 1024) {
                run.tooLong = true;
                return false;
            }
            run.bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    };
    std::pair<char, std::uint64_t> last{'?', 0};
    std::size_t lastBytes = 0;
    int idle = 0;
    for (bool ended = false; !ended;) {
        pollfd watched[2] = {{input, POLLIN, 0}, {exitSignal, POLLIN, 0}};
        const int ready = poll(watched, exitSignal >= 0 ? 2 : 1, 50);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (watched[0].revents & (POLLIN | POLLHUP)) && !drain()) break;
        if (exitSignal >= 0 ? (watched[1].revents & POLLIN) != 0
                            : (reap(run, pid, -1, WNOHANG), run.reaped || run.gone)) {
            drain();
            ended = true;
            continue;
        }
        // The clock's bound ends a child only when it made no progress (of
        // processor time, or of the drawing it writes) since the bound was
        // last reached: one the machine runs, however slowly, ends at its
        // bound on processor time.
        if (std::chrono::steady_clock::now() > deadline) {
            run.ticks = std::max(run.ticks, stateOf(pid).second);
            if (run.ticks == ticksAtDeadline && run.bytes.size() == bytesAtDeadline) {
                run.late = true;
                break;
            }
            ticksAtDeadline = run.ticks;
            bytesAtDeadline = run.bytes.size();
            deadline = std::chrono::steady_clock::now() + kChildWait;
        }
        if (ready != 0) continue;
        // A child that sleeps without working (on a lock a thread of the
        // parent held when it was made) or stands stopped is not waited for.
        const auto now = stateOf(pid);
        run.ticks = std::max(run.ticks, now.second);
        const bool asleep = (now.first == 'S' || now.first == 'T' || now.first == 't') && now.second == last.second &&
                            run.bytes.size() == lastBytes;
        idle = asleep ? idle + 1 : 0;
        last = now;
        lastBytes = run.bytes.size();
        if (idle >= 4) {
            run.stuck = true;
            break;
        }
    }
    // Whatever ended the wait, the child ends too (one that has ended
    // already keeps its status), and is reaped.
    if (!run.reaped) {
        // Through the process's own handle where there is one: its number
        // may name another process once it has been reaped elsewhere.
        if (exitSignal >= 0)
            syscall(SYS_pidfd_send_signal, exitSignal, SIGKILL, nullptr, 0);
        else
            kill(pid, SIGKILL);
        reap(run, pid, exitSignal, 0);
    }
    if (exitSignal >= 0) close(exitSignal);
    close(input);
    return run;
}

std::chrono::microseconds ticksToTime(std::uint64_t ticks) {
    static const long perSecond = sysconf(_SC_CLK_TCK);
    return std::chrono::microseconds(perSecond > 0 ? ticks * 1'000'000 / static_cast<std::uint64_t>(perSecond) : 0);
}

std::chrono::microseconds timeOf(const rusage& usage) {
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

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
        case Refusal::TooLongByTheClock:
            return "The page's layout took more than the " + std::to_string(kMaxLayoutWait.count()) +
                   " s by the clock the web view waits for it, without progress.";
    }
    return {};
}

void HTMLDocument::setChildHook(ChildHook hook) { gChildHook.store(hook); }

std::unique_ptr<HTMLDocument> HTMLDocument::parse(const std::string& html, double width, const std::string& baseFolder,
                                                  Refusal* refusal) {
    auto refuse = [&](Refusal why) {
        if (refusal) *refusal = why;
        return nullptr;
    };
    if (refusal) *refusal = Refusal::None;
    if (!(width > 0) || width > 16384) return nullptr;
    if (html.size() > kMaxBytes) return refuse(Refusal::TooLarge);
    ChildRun run = runInChild(html, width, baseFolder);
    // A child made while another thread held a lock it needs never gets it:
    // a second one is made.
    if (run.stuck) run = runInChild(html, width, baseFolder);
    // What the child said holds whatever became of it after: a drawing is
    // checked whole as it is read.
    if (!run.bytes.empty() && !run.tooLong) {
        switch (static_cast<Outcome>(run.bytes[0])) {
            case Outcome::Page: {
                auto drawing = PageDrawing::decode(std::string_view(run.bytes).substr(1), baseFolder);
                if (!drawing) break;
                for (const std::string& line : drawing->logLines()) logLine(line);
                return std::unique_ptr<HTMLDocument>(new HTMLDocument(width, std::move(drawing)));
            }
            case Outcome::TooDeep: return refuse(Refusal::TooDeep);
            case Outcome::OutOfMemory: return refuse(Refusal::TooMuchMemory);
            case Outcome::DrawingTooLarge: return refuse(Refusal::DrawingTooLarge);
            case Outcome::OutOfTime: return refuse(Refusal::TooMuchLayout);
        }
    }
    if (run.tooLong) return refuse(Refusal::DrawingTooLarge);
    if (run.late) return refuse(Refusal::TooLongByTheClock);
    // The child was stopped by its timer or its limit on processor time
    // before it could say so (a sanitizer holds a signal back until the
    // child calls into it; the limit's hard end kills it outright): by its
    // status, or, where someone else took that, by the time it was last seen
    // to have used, which the limit makes far more than the bound.
    if (run.reaped && WIFSIGNALED(run.status) && (WTERMSIG(run.status) == SIGPROF || WTERMSIG(run.status) == SIGXCPU))
        return refuse(Refusal::TooMuchLayout);
    if (run.reaped && timeOf(run.usage) >= kChildTime) return refuse(Refusal::TooMuchLayout);
    if (!run.reaped && ticksToTime(run.ticks) >= kChildTime) return refuse(Refusal::TooMuchLayout);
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
