#include "platform/ui/XBMDecoding.h"

#include <cctype>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Log.h"

namespace platform {

namespace {

// Reads C source from left to right, never back: every step costs the
// characters it passes.
class Scanner {
public:
    Scanner(const std::uint8_t* bytes, std::size_t length)
        : _at(reinterpret_cast<const char*>(bytes)), _end(_at + length) {}

    bool atEnd() const { return _at >= _end; }
    std::size_t remaining() const { return atEnd() ? 0 : static_cast<std::size_t>(_end - _at); }
    char peek() const { return atEnd() ? '\0' : *_at; }

    // Blanks, line breaks, commas and comments.
    void skipSeparators() {
        while (!atEnd()) {
            const char c = *_at;
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
                ++_at;
            } else if (c == '/' && _end - _at >= 2 && _at[1] == '*') {
                _at += 2;
                while (!atEnd() && !(*_at == '*' && _end - _at >= 2 && _at[1] == '/')) ++_at;
                _at = atEnd() ? _end : _at + 2;
            } else if (c == '/' && _end - _at >= 2 && _at[1] == '/') {
                while (!atEnd() && *_at != '\n') ++_at;
            } else {
                return;
            }
        }
    }

    bool take(std::string_view word) {
        if (static_cast<std::size_t>(_end - _at) < word.size() || std::string_view(_at, word.size()) != word)
            return false;
        _at += word.size();
        return true;
    }

    // A C name: letters, digits and underscores.
    std::string_view name() {
        const char* start = _at;
        while (!atEnd() && (std::isalnum(static_cast<unsigned char>(*_at)) || *_at == '_')) ++_at;
        return {start, static_cast<std::size_t>(_at - start)};
    }

    // A whole number, in hexadecimal after 0x, else decimal; none when it
    // is no number or passes `max`.
    std::optional<std::uint64_t> number(std::uint64_t max) {
        const int base = _end - _at >= 2 && _at[0] == '0' && (_at[1] == 'x' || _at[1] == 'X') ? 16 : 10;
        if (base == 16) _at += 2;
        std::uint64_t value = 0;
        const char* start = _at;
        for (; !atEnd(); ++_at) {
            const char c = *_at;
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                break;
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
            if (value > max) return std::nullopt;
        }
        if (_at == start) return std::nullopt;
        return value;
    }

    // Passes everything up to and including `c`; false when there is none.
    bool skipPast(char c) {
        while (!atEnd() && *_at != c) ++_at;
        if (atEnd()) return false;
        ++_at;
        return true;
    }

    // Whether `word` stands as a word of its own before the next `stop`,
    // which is passed.
    bool wordBefore(std::string_view word, char stop) {
        bool found = false;
        while (!atEnd() && *_at != stop) {
            if (std::isalpha(static_cast<unsigned char>(*_at)) || *_at == '_') {
                if (name() == word) found = true;
            } else {
                ++_at;
            }
        }
        if (!atEnd()) ++_at;
        return found;
    }

private:
    const char* _at;
    const char* _end;
};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

Ref<Image> refuse(const char* why) {
    log("Image: X bitmap: %s", why);
    return {};
}

// The definitions at the scanner, up to the first text that is none: the
// sides (a hot spot, or anything else, is passed).
std::optional<XBMSides> readDefinitions(Scanner& in) {
    std::optional<std::uint64_t> width, height;
    for (;;) {
        in.skipSeparators();
        if (!in.take("#")) break;
        if (!in.take("define")) {
            if (!in.skipPast('\n')) break;
            continue;
        }
        in.skipSeparators();
        const std::string_view name = in.name();
        in.skipSeparators();
        const std::optional<std::uint64_t> value = in.number(std::uint64_t{1} << 32);
        if (endsWith(name, "_width"))
            width = value;
        else if (endsWith(name, "_height"))
            height = value;
        if (!in.skipPast('\n')) break;
    }
    if (!width || !height || *width == 0 || *height == 0) return std::nullopt;
    return XBMSides{*width, *height};
}

}  // namespace

std::optional<XBMSides> readXBMSides(const std::uint8_t* bytes, std::size_t length) {
    if (!bytes) return std::nullopt;
    Scanner in(bytes, length);
    return readDefinitions(in);
}

Ref<Image> decodeXBM(const std::uint8_t* bytes, std::size_t length, double scale, const ImageLimits& limits) {
    if (!bytes) return {};
    Scanner in(bytes, length);
    const std::optional<XBMSides> sides = readDefinitions(in);
    if (!sides) return refuse("no sides are defined");
    const std::uint64_t width = sides->width, height = sides->height;
    if (!limits.allows(width, height)) return refuse("its sides pass what is taken");
    // The array's declaration up to its first value: unsigned short values
    // hold 16 bits each, anything else 8.
    const bool shorts = in.wordBefore("short", '{');
    if (in.atEnd()) return refuse("has no bits");
    const std::uint64_t bitsPerValue = shorts ? 16 : 8;
    const std::uint64_t valuesPerRow = (width + bitsPerValue - 1) / bitsPerValue;
    // Each value is a digit at least, and a separator before the next.
    if (valuesPerRow * height > (in.remaining() + 1) / 2) return refuse("its bits end before its pixels do");
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> rgba;
    try {
        rgba.assign(w * h * 4, 0xFF);
    } catch (const std::bad_alloc&) {
        return refuse("no memory for its pixels");
    }
    const std::uint64_t maxValue = shorts ? 0xFFFF : 0xFF;
    for (std::size_t y = 0; y < h; ++y) {
        std::uint8_t* row = rgba.data() + y * w * 4;
        for (std::uint64_t v = 0; v < valuesPerRow; ++v) {
            in.skipSeparators();
            const std::optional<std::uint64_t> bits = in.number(maxValue);
            if (!bits)
                return refuse(in.atEnd() || in.peek() == '}' ? "its bits end before its pixels do"
                                                             : "holds a value that is no number of its type");
            for (std::uint64_t bit = 0; bit < bitsPerValue; ++bit) {
                const std::uint64_t x = v * bitsPerValue + bit;
                if (x >= width) break;
                if ((*bits >> bit) & 1) {
                    std::uint8_t* pixel = row + x * 4;
                    pixel[0] = pixel[1] = pixel[2] = 0;
                }
            }
        }
    }
    return make<Image>([&](Image& i) {
        return i.initWithRGBA(static_cast<int>(w), static_cast<int>(h), std::move(rgba), ImageAlphaInfo::None, scale);
    });
}

}  // namespace platform
