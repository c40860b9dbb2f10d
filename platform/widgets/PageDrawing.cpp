#include "platform/widgets/PageDrawing.h"

// Before cairo's header, whose names would clash with it.
#include "platform/ui/Image.h"

#include <cairo.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <queue>

#include "platform/text/Text.h"
#include "platform/widgets/DrawnView.h"

namespace platform {

namespace {

constexpr std::uint32_t kMagic = 0x31444750;  // "PGD1"
// Ops are indexed by bands of this height; one that meets more bands than
// kTallBands is kept apart and looked at by every draw.
constexpr double kBandHeight = 256;
constexpr std::int64_t kTallBands = 8;
// Nothing the layout places lies further out than this (it counts in 32-bit
// integers); what claims to is refused.
constexpr double kFarthest = 1e10;
// A run of text is drawn in a box this much wider than the layout measured,
// and as tall as the font's line and one more point.
constexpr double kRunSlack = 4;
// A run of text longer than this many bytes is drawn a piece of about this
// length at a time, each after the one before, as far as the area drawn
// shows and as long as the draw's time allows.
constexpr std::size_t kTextPiece = 4096;
// Links are followed from no more than this many bytes of address, and a
// title and log lines are kept up to these lengths.
constexpr std::size_t kMaxAddress = 64 * 1024;
constexpr std::size_t kMaxTitle = 4096;
constexpr std::size_t kMaxLogLine = 512;
constexpr std::size_t kMaxLogLines = 16;
constexpr std::size_t kMaxPath = 4096;

enum class Kind : std::uint8_t { Text, Fill, Disc, Circle, Image };

const char* const kFaceNames[] = {"DejaVu Sans", "DejaVu Sans Bold", "DejaVu Sans Oblique", "DejaVu Sans Bold Oblique"};

std::uint32_t fontKey(PageDrawing::Face face, int size, bool underline) {
    return static_cast<std::uint32_t>(face) << 24 | static_cast<std::uint32_t>(size) << 1 | (underline ? 1 : 0);
}

// A UTF-8 string cut to at most `bytes`, between characters.
std::string_view cut(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
    return s.substr(0, bytes);
}

template <class T>
void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void putString(std::string& out, std::string_view s) {
    put(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

void putBox(std::string& out, const PageDrawing::Box& b) {
    put(out, b.x);
    put(out, b.y);
    put(out, b.width);
    put(out, b.height);
}

void putSection(std::string& out, std::uint32_t count, const std::string& section) {
    put(out, count);
    put(out, static_cast<std::uint64_t>(section.size()));
    out += section;
}

// Reads what a Recorder wrote; any read past the end, or a value out of its
// range, makes it fail for good.
class Reader {
public:
    explicit Reader(std::string_view bytes) : _bytes(bytes) {}
    bool ok() const { return _ok; }
    bool atEnd() const { return _at == _bytes.size(); }
    void fail() { _ok = false; }

    template <class T>
    T get() {
        T value{};
        if (!_ok || _bytes.size() - _at < sizeof value) {
            _ok = false;
            return value;
        }
        std::memcpy(&value, _bytes.data() + _at, sizeof value);
        _at += sizeof value;
        return value;
    }
    double coordinate() {
        const auto value = get<double>();
        if (!(std::abs(value) <= kFarthest)) _ok = false;
        return _ok ? value : 0;
    }
    PageDrawing::Box box() {
        PageDrawing::Box b;
        b.x = coordinate();
        b.y = coordinate();
        b.width = coordinate();
        b.height = coordinate();
        return b;
    }
    std::string_view string(std::size_t most) {
        const auto size = get<std::uint32_t>();
        if (!_ok || size > most || _bytes.size() - _at < size) {
            _ok = false;
            return {};
        }
        const std::string_view s = _bytes.substr(_at, size);
        _at += size;
        return s;
    }
    // A section's count, and a reader of its bytes alone.
    std::pair<std::uint32_t, Reader> section() {
        const auto count = get<std::uint32_t>();
        const auto size = get<std::uint64_t>();
        if (!_ok || size > _bytes.size() - _at) {
            _ok = false;
            return {0, Reader({})};
        }
        Reader inside(_bytes.substr(_at, size));
        _at += size;
        return {count, inside};
    }

private:
    std::string_view _bytes;
    std::size_t _at = 0;
    bool _ok = true;
};

Color colorOf(std::uint32_t rgba) {
    return {(rgba >> 24) / 255.0, (rgba >> 16 & 0xff) / 255.0, (rgba >> 8 & 0xff) / 255.0, (rgba & 0xff) / 255.0};
}

std::int64_t bandOf(double y) {
    return static_cast<std::int64_t>(std::floor(std::clamp(y, -kFarthest, kFarthest) / kBandHeight));
}

// Where the piece of `text` from `at` ends: kTextPiece bytes on, moved on to
// the start of a character, after a space where one comes soon.
std::size_t pieceEnd(std::string_view text, std::size_t at) {
    if (text.size() - at <= kTextPiece) return text.size();
    std::size_t end = at + kTextPiece;
    for (std::size_t k = end; k < text.size() && k < end + 64; ++k)
        if (text[k - 1] == ' ') return k;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end;
}

std::chrono::nanoseconds threadTime() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

struct PageDrawing::Op {
    Kind kind = Kind::Fill;
    std::uint16_t font = 0;
    std::uint32_t rgba = 0;
    Box box;                     // a text run's height is its font's
    std::uint32_t data = 0;      // text: where it starts in _text; image: its index in _images
    std::uint32_t size = 0;      // text: its length
    double top = 0, bottom = 0;  // what it may paint, vertically
    double left = 0, right = 0;  // and across
};

struct PageDrawing::Placed {
    std::uint32_t path = 0;
    Box clip;
};

struct PageDrawing::Link {
    Box area;
    std::uint32_t address = 0;
};

// ---------------------------------------------------------------- recording

bool PageDrawing::Recorder::room(std::size_t bytes) {
    if (_full || bytes > _limit - _bytes) {
        _full = true;
        return false;
    }
    _bytes += bytes;
    return true;
}

std::uint16_t PageDrawing::Recorder::font(Face face, int size, bool underline) {
    const std::uint32_t key = fontKey(face, std::clamp(size, 1, kMaxFontSize), underline);
    if (auto found = _fontIds.find(key); found != _fontIds.end()) return found->second;
    // The faces, sizes and underlines make fewer fonts than an id holds.
    const auto id = static_cast<std::uint16_t>(_fontCount);
    if (!room(sizeof key)) return 0;
    put(_fonts, key);
    ++_fontCount;
    _fontIds.emplace(key, id);
    return id;
}

void PageDrawing::Recorder::text(std::string_view text, const Box& box, std::uint16_t font, std::uint32_t rgba) {
    if (text.empty() || !room(1 + 3 * sizeof(double) + 2 + 4 + 4 + text.size())) return;
    put(_ops, Kind::Text);
    put(_ops, box.x);
    put(_ops, box.y);
    put(_ops, box.width);
    put(_ops, font);
    put(_ops, rgba);
    putString(_ops, text);
    ++_opCount;
}

namespace {
void putShape(std::string& ops, Kind kind, const PageDrawing::Box& box, std::uint32_t rgba) {
    put(ops, kind);
    putBox(ops, box);
    put(ops, rgba);
}
}  // namespace

void PageDrawing::Recorder::fill(const Box& box, std::uint32_t rgba) {
    if (!room(1 + 4 * sizeof(double) + 4)) return;
    putShape(_ops, Kind::Fill, box, rgba);
    ++_opCount;
}

void PageDrawing::Recorder::disc(const Box& box, std::uint32_t rgba) {
    if (!room(1 + 4 * sizeof(double) + 4)) return;
    putShape(_ops, Kind::Disc, box, rgba);
    ++_opCount;
}

void PageDrawing::Recorder::circle(const Box& box, std::uint32_t rgba) {
    if (!room(1 + 4 * sizeof(double) + 4)) return;
    putShape(_ops, Kind::Circle, box, rgba);
    ++_opCount;
}

void PageDrawing::Recorder::image(const std::string& path, const Box& clip, const Box& place) {
    if (path.size() > kMaxPath) return;
    auto found = _imageIds.find(path);
    if (found == _imageIds.end()) {
        if (!room(4 + path.size())) return;
        putString(_images, path);
        found = _imageIds.emplace(path, _imageCount++).first;
    }
    if (!room(1 + 4 + 8 * sizeof(double))) return;
    put(_ops, Kind::Image);
    put(_ops, found->second);
    putBox(_ops, clip);
    putBox(_ops, place);
    ++_opCount;
}

void PageDrawing::Recorder::link(const Box& area, std::string_view address) {
    address = cut(address, kMaxAddress);
    if (!room(4 * sizeof(double) + 4 + address.size())) return;
    putBox(_links, area);
    putString(_links, address);
    ++_linkCount;
}

std::string PageDrawing::Recorder::finish(const Page& page) const {
    std::string out;
    put(out, kMagic);
    put(out, page.height);
    put(out, static_cast<std::int64_t>(page.layoutTime.count()));
    putString(out, cut(page.title, kMaxTitle));
    const std::size_t lines = std::min(page.logLines.size(), kMaxLogLines);
    put(out, static_cast<std::uint32_t>(lines));
    for (std::size_t i = 0; i < lines; ++i) putString(out, cut(page.logLines[i], kMaxLogLine));
    putSection(out, _fontCount, _fonts);
    putSection(out, _imageCount, _images);
    putSection(out, _opCount, _ops);
    putSection(out, _linkCount, _links);
    return out;
}

// ---------------------------------------------------------------- decoding

std::unique_ptr<PageDrawing> PageDrawing::decode(std::string_view bytes, const std::string& baseFolder) {
    std::unique_ptr<PageDrawing> d(new PageDrawing);
    d->_baseFolder = baseFolder;
    Reader in(bytes);
    if (in.get<std::uint32_t>() != kMagic) return nullptr;
    d->_page.height = std::clamp<std::int64_t>(in.get<std::int64_t>(), 0, std::numeric_limits<std::int32_t>::max());
    d->_page.layoutTime = std::chrono::microseconds(std::max<std::int64_t>(0, in.get<std::int64_t>()));
    d->_page.title = in.string(kMaxTitle);
    const auto lines = in.get<std::uint32_t>();
    if (lines > kMaxLogLines) return nullptr;
    for (std::uint32_t i = 0; i < lines && in.ok(); ++i) d->_page.logLines.emplace_back(in.string(kMaxLogLine));

    auto [fontCount, fonts] = in.section();
    for (std::uint32_t i = 0; i < fontCount && fonts.ok(); ++i) {
        const auto key = fonts.get<std::uint32_t>();
        const std::uint32_t face = key >> 24, size = (key & 0xffffff) >> 1;
        if (face >= std::size(kFaceNames) || size < 1 || size > kMaxFontSize) fonts.fail();
        d->_fontKeys.push_back(key);
    }
    auto [imageCount, images] = in.section();
    for (std::uint32_t i = 0; i < imageCount && images.ok(); ++i) d->_imagePaths.emplace_back(images.string(kMaxPath));
    auto [opCount, ops] = in.section();
    // Every op takes more bytes than these, so the count cannot claim more
    // than the bytes hold.
    if (opCount > bytes.size() / 20) return nullptr;
    d->_ops.reserve(opCount);
    for (std::uint32_t i = 0; i < opCount && ops.ok(); ++i) {
        Op op;
        op.kind = ops.get<Kind>();
        switch (op.kind) {
            case Kind::Text: {
                op.box.x = ops.coordinate();
                op.box.y = ops.coordinate();
                op.box.width = ops.coordinate();
                op.font = ops.get<std::uint16_t>();
                op.rgba = ops.get<std::uint32_t>();
                const std::string_view text = ops.string(kMaxBytes);
                if (op.font >= d->_fontKeys.size()) ops.fail();
                op.data = static_cast<std::uint32_t>(d->_text.size());
                op.size = static_cast<std::uint32_t>(text.size());
                d->_text += text;
                // No line of a font is twice its size high.
                const double size = ops.ok() ? (d->_fontKeys[op.font] & 0xffffff) >> 1 : 0;
                op.top = op.box.y;
                op.bottom = op.box.y + 2 * size + 2;
                op.left = op.box.x;
                op.right = op.box.x + op.box.width + kRunSlack;
                break;
            }
            case Kind::Fill:
            case Kind::Disc:
            case Kind::Circle:
                op.box = ops.box();
                op.rgba = ops.get<std::uint32_t>();
                op.top = op.box.y;
                op.bottom = op.box.y + op.box.height;
                op.left = op.box.x;
                op.right = op.box.x + op.box.width;
                break;
            case Kind::Image: {
                Placed placed;
                placed.path = ops.get<std::uint32_t>();
                placed.clip = ops.box();
                op.box = ops.box();
                if (placed.path >= d->_imagePaths.size()) ops.fail();
                op.data = static_cast<std::uint32_t>(d->_images.size());
                d->_images.push_back(placed);
                op.top = std::max(placed.clip.y, op.box.y);
                op.bottom = std::min(placed.clip.y + placed.clip.height, op.box.y + op.box.height);
                op.left = std::max(placed.clip.x, op.box.x);
                op.right = std::min(placed.clip.x + placed.clip.width, op.box.x + op.box.width);
                break;
            }
            default: ops.fail();
        }
        // What paints nothing is left out.
        if (ops.ok() && op.bottom > op.top && op.right > op.left) d->_ops.push_back(op);
    }
    auto [linkCount, links] = in.section();
    for (std::uint32_t i = 0; i < linkCount && links.ok(); ++i) {
        Link link;
        link.area = links.box();
        const std::string_view address = links.string(kMaxAddress);
        // Areas of one link follow one another.
        if (d->_addresses.empty() || d->_addresses.back() != address) d->_addresses.emplace_back(address);
        link.address = static_cast<std::uint32_t>(d->_addresses.size() - 1);
        d->_links.push_back(link);
    }
    if (!in.ok() || !in.atEnd() || !fonts.ok() || !fonts.atEnd() || !images.ok() || !images.atEnd() || !ops.ok() ||
        !ops.atEnd() || !links.ok() || !links.atEnd())
        return nullptr;

    for (std::uint32_t i = 0; i < d->_ops.size(); ++i) {
        const std::int64_t first = bandOf(d->_ops[i].top), last = bandOf(d->_ops[i].bottom);
        if (last - first >= kTallBands) {
            d->_tall.emplace_back(0, i);
            continue;
        }
        for (std::int64_t band = first; band <= last; ++band) d->_byBand.emplace_back(band, i);
    }
    std::sort(d->_byBand.begin(), d->_byBand.end());
    d->_fonts.resize(d->_fontKeys.size());
    d->_loadedImages.resize(d->_imagePaths.size());
    return d;
}

PageDrawing::~PageDrawing() = default;

// ---------------------------------------------------------------- drawing

void PageDrawing::forEachOp(const std::optional<Rect>& clip, const std::function<bool(const Op&)>& visit) const {
    if (!clip) {
        for (const Op& op : _ops)
            if (!visit(op)) return;
        return;
    }
    // The bands' lists and the tall ops are each in painting order: merged,
    // one op at a time, an op listed with several bands once.
    using Listed = std::vector<std::pair<std::int64_t, std::uint32_t>>::const_iterator;
    std::vector<std::pair<Listed, Listed>> lists;
    const std::int64_t first = bandOf(clip->minY()), last = bandOf(clip->maxY());
    auto from = std::lower_bound(_byBand.begin(), _byBand.end(), std::pair<std::int64_t, std::uint32_t>{first, 0});
    while (from != _byBand.end() && from->first <= last) {
        const auto to = std::upper_bound(from, _byBand.end(), std::pair<std::int64_t, std::uint32_t>{from->first, ~0u});
        lists.emplace_back(from, to);
        from = to;
    }
    if (!_tall.empty()) lists.emplace_back(_tall.begin(), _tall.end());
    using Next = std::pair<std::uint32_t, std::size_t>;  // an op, and the list it is next in
    std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
    for (std::size_t i = 0; i < lists.size(); ++i) next.emplace(lists[i].first->second, i);
    std::optional<std::uint32_t> previous;
    while (!next.empty()) {
        const auto [index, list] = next.top();
        next.pop();
        if (++lists[list].first != lists[list].second) next.emplace(lists[list].first->second, list);
        if (previous == index) continue;
        previous = index;
        const Op& op = _ops[index];
        if (op.bottom <= clip->minY() || op.top >= clip->maxY() || op.right <= clip->minX() || op.left >= clip->maxX())
            continue;
        if (!visit(op)) return;
    }
}

Font* PageDrawing::fontFor(std::uint16_t id) const {
    if (!_fonts[id]) {
        const std::uint32_t key = _fontKeys[id];
        const double size = (key & 0xffffff) >> 1;
        Font* font = Font::fontWithName(kFaceNames[key >> 24], size);
        _fonts[id] = font ? font : Font::systemFontOfSize(size);
    }
    return _fonts[id].get();
}

Image* PageDrawing::imageFor(std::uint32_t id) const {
    std::optional<Ref<Image>>& loaded = _loadedImages[id];
    if (!loaded) {
        // Only a file the page's folder holds, whatever the bytes said.
        const std::string& path = _imagePaths[id];
        const auto inside = localImagePath(_baseFolder, path);
        std::error_code error;
        loaded = inside && *inside == path && std::filesystem::is_regular_file(path, error)
                     ? Ref<Image>(Image::imageWithContentsOfFile(path))
                     : Ref<Image>();
    }
    return loaded->get();
}

// A long run of text, piece by piece from the left of its box, until the
// pieces pass `right` or the draw's time (from `start`) runs out: a run as
// long as a whole page's bytes costs what its box shows. False when the
// time ran out.
namespace {
bool drawLongText(Canvas& canvas, std::string_view text, const Rect& box, double right, Font* font, const Color& color,
                  std::chrono::nanoseconds start) {
    const double lineHeight = font->lineHeight();
    double x = box.minX();
    const double end = std::min(box.maxX() + kRunSlack, right + kRunSlack);
    for (std::size_t at = 0; at < text.size() && x < end;) {
        if (threadTime() - start > PageDrawing::kMaxDrawTime * PageDrawing::kInstrumentedSlowdown) return false;
        const std::size_t to = pieceEnd(text, at);
        const std::string piece(text.substr(at, to - at));
        at = to;
        canvas.drawText(piece, Rect{{x, box.minY()}, {end - x, lineHeight + 1}}, font, TextAlignment::Left, color,
                        LineBreakMode::Clip);
        x += sizeWithFont(piece, font, {1e9, lineHeight}, LineBreakMode::Clip).width;
    }
    return true;
}
}  // namespace

void PageDrawing::draw(Canvas& canvas, const Point& origin, const std::optional<Rect>& clip) const {
    const std::chrono::nanoseconds start = threadTime();
    std::size_t drawn = 0;
    forEachOp(clip, [&](const Op& op) {
        // The clock is read now and then: reading it costs about what a
        // small op does.
        if (++drawn % 16 == 0 && threadTime() - start > kMaxDrawTime * kInstrumentedSlowdown) return false;
        const Rect box{{origin.x + op.box.x, origin.y + op.box.y}, {op.box.width, op.box.height}};
        const Color color = colorOf(op.rgba);
        switch (op.kind) {
            case Kind::Text: {
                Font* font = fontFor(op.font);
                if (!font) break;
                const std::string_view text = std::string_view(_text).substr(op.data, op.size);
                if (text.size() <= kTextPiece) {
                    const Rect run{box.origin, {op.box.width + kRunSlack, font->lineHeight() + 1}};
                    canvas.drawText(std::string(text), run, font, TextAlignment::Left, color, LineBreakMode::Clip);
                } else if (!drawLongText(canvas, text, box, clip ? origin.x + clip->maxX() : box.maxX(), font, color,
                                         start)) {
                    return false;
                }
                if (_fontKeys[op.font] & 1)
                    canvas.fillRect({{box.minX(), box.minY() + font->ascender() + 1.5}, {op.box.width, 1}}, color);
                break;
            }
            case Kind::Fill: canvas.fillRect(box, color); break;
            case Kind::Disc: canvas.fillRoundedRect(box, box.width() / 2, color); break;
            case Kind::Circle: canvas.strokeRoundedRect(box, box.width() / 2, 1, color); break;
            case Kind::Image: {
                const Placed& placed = _images[op.data];
                const Image* picture = imageFor(placed.path);
                if (!picture) break;
                cairo_t* cr = canvas.cairo();
                cairo_save(cr);
                cairo_rectangle(cr, origin.x + placed.clip.x, origin.y + placed.clip.y, placed.clip.width,
                                placed.clip.height);
                cairo_clip(cr);
                canvas.drawImage(picture, box);
                cairo_restore(cr);
                break;
            }
        }
        return true;
    });
}

std::optional<std::string> PageDrawing::linkAt(const Point& point) const {
    const double x = std::floor(point.x), y = std::floor(point.y);
    for (auto it = _links.rbegin(); it != _links.rend(); ++it) {
        const Box& a = it->area;
        if (x >= a.x && x < a.x + a.width && y >= a.y && y < a.y + a.height) return _addresses[it->address];
    }
    return std::nullopt;
}

std::optional<std::string> PageDrawing::localImagePath(const std::string& base, std::string address) {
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
    return path.string();
}

}  // namespace platform
