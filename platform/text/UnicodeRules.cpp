#include "platform/text/UnicodeRules.h"

#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/foundation/Log.h"

namespace platform {

namespace {

// ICU counts in UTF-16 units: the text in them, the code point each unit
// belongs to and the first unit of each code point (each plus one entry for
// the end).
struct Utf16Text {
    std::u16string units;
    std::vector<std::size_t> codePointAt;
    std::vector<int32_t> unitOf;

    explicit Utf16Text(std::u32string_view text) {
        units.reserve(text.size());
        codePointAt.reserve(text.size() + 1);
        unitOf.reserve(text.size() + 1);
        for (std::size_t i = 0; i < text.size(); ++i) {
            unitOf.push_back(static_cast<int32_t>(units.size()));
            char32_t c = text[i];
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
            if (c > 0xFFFF) {
                units.push_back(static_cast<char16_t>(U16_LEAD(c)));
                units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
                codePointAt.push_back(i);
            } else {
                units.push_back(static_cast<char16_t>(c));
            }
            codePointAt.push_back(i);
        }
        codePointAt.push_back(text.size());
        unitOf.push_back(static_cast<int32_t>(units.size()));
    }
    int32_t length() const { return static_cast<int32_t>(units.size()); }
    std::size_t codePoint(int32_t unit) const { return codePointAt[static_cast<std::size_t>(unit)]; }
    int32_t unit(std::size_t codePoint) const { return unitOf[codePoint]; }
};

// Says once per kind that ICU failed, and how layout carries on.
void reportOnce(bool& said, const char* what, UErrorCode status) {
    if (said) return;
    said = true;
    log("text: %s (%s)", what, u_errorName(status));
}

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

struct BidiCloser {
    void operator()(UBiDi* bidi) const { ubidi_close(bidi); }
};

}  // namespace

std::vector<bool> lineBreakOpportunities(std::u32string_view paragraph) {
    std::vector<bool> at(paragraph.size() + 1, false);
    if (paragraph.size() < 2) return at;
    const Utf16Text text(paragraph);
    UErrorCode status = U_ZERO_ERROR;
    // The root rules: the program's text names no language, and they keep
    // the dictionary breaking of scripts written without spaces.
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(
        ubrk_open(UBRK_LINE, "", text.units.data(), text.length(), &status));
    if (U_FAILURE(status) || !it) {
        static bool said = false;
        reportOnce(said, "no line-break rules; lines break between any two characters", status);
        for (std::size_t i = 1; i < paragraph.size(); ++i) at[i] = true;
        return at;
    }
    for (int32_t b = ubrk_first(it.get()); b != UBRK_DONE; b = ubrk_next(it.get())) {
        const std::size_t cp = text.codePoint(b);
        if (cp > 0 && cp < paragraph.size()) at[cp] = true;
    }
    return at;
}

namespace {

// Says once that ICU could not order a text, and how layout carries on.
void reportNoBidi(UErrorCode status) {
    static bool said = false;
    reportOnce(said, "no bidirectional ordering; lines are shown in their paragraph's direction", status);
}

// The runs of a resolved paragraph or line, from left to right as shown,
// in code points of `text` counted from `first`.
std::vector<DirectionalRun> runsOf(UBiDi* bidi, const Utf16Text& text, int32_t offset, std::size_t first,
                                   UErrorCode& status) {
    std::vector<DirectionalRun> runs;
    const int32_t count = ubidi_countRuns(bidi, &status);
    for (int32_t i = 0; U_SUCCESS(status) && i < count; ++i) {
        int32_t start = 0, length = 0;
        const UBiDiDirection direction = ubidi_getVisualRun(bidi, i, &start, &length);
        runs.push_back({text.codePoint(offset + start) - first, text.codePoint(offset + start + length) - first,
                        direction == UBIDI_RTL});
    }
    return runs;
}

// `text` resolved as one paragraph at `level` (UBIDI_DEFAULT_LTR: from its
// first strong character); null where ICU cannot start.
std::unique_ptr<UBiDi, BidiCloser> resolved(const Utf16Text& text, UBiDiLevel level, UErrorCode& status) {
    std::unique_ptr<UBiDi, BidiCloser> bidi(ubidi_openSized(text.length(), 0, &status));
    if (U_SUCCESS(status)) ubidi_setPara(bidi.get(), text.units.data(), text.length(), level, nullptr, &status);
    if (U_FAILURE(status)) bidi.reset();
    return bidi;
}

std::vector<DirectionalRun> runsOfLine(std::u32string_view line, UBiDiLevel level, bool fallbackRightToLeft) {
    if (line.empty()) return {};
    const Utf16Text text(line);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, BidiCloser> bidi = resolved(text, level, status);
    std::vector<DirectionalRun> runs;
    if (bidi) runs = runsOf(bidi.get(), text, 0, 0, status);
    if (!bidi || U_FAILURE(status)) {
        reportNoBidi(status);
        return {{0, line.size(), fallbackRightToLeft}};
    }
    return runs;
}

}  // namespace

std::vector<DirectionalRun> visualRuns(std::u32string_view line) { return runsOfLine(line, UBIDI_DEFAULT_LTR, false); }

std::vector<DirectionalRun> visualRuns(std::u32string_view line, bool rightToLeft) {
    return runsOfLine(line, rightToLeft ? 1 : 0, rightToLeft);
}

// The paragraph's text stays here for as long as ICU's object, which keeps
// a pointer to it.
struct BidiParagraph::Levels {
    std::u32string text;
    Utf16Text units;
    std::unique_ptr<UBiDi, BidiCloser> bidi;  // null where ICU cannot start

    explicit Levels(std::u32string_view paragraph) : text(paragraph), units(paragraph) {}
};

BidiParagraph::BidiParagraph(std::u32string_view paragraph) : _levels(std::make_unique<Levels>(paragraph)) {
    if (paragraph.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    _levels->bidi = resolved(_levels->units, UBIDI_DEFAULT_LTR, status);
    if (!_levels->bidi) reportNoBidi(status);
}

BidiParagraph::~BidiParagraph() = default;

bool BidiParagraph::rightToLeftAt(std::size_t position) const {
    if (!_levels->bidi) return false;
    const std::size_t at = std::min(position, _levels->text.size() - 1);
    UErrorCode status = U_ZERO_ERROR;
    UBiDiLevel level = 0;
    // Characters that separate paragraphs for the algorithm (U+2029 and a
    // few controls) may start another paragraph inside this one, with a
    // direction of its own.
    ubidi_getParagraph(_levels->bidi.get(), _levels->units.unit(at), nullptr, nullptr, &level, &status);
    return U_SUCCESS(status) && (level & 1) != 0;
}

std::vector<DirectionalRun> BidiParagraph::lineRuns(std::size_t begin, std::size_t end) const {
    const std::u32string_view text = _levels->text;
    end = std::min(end, text.size());
    if (begin >= end) return {};
    const bool rightToLeft = rightToLeftAt(begin);
    if (!_levels->bidi) return {{0, end - begin, rightToLeft}};
    const int32_t first = _levels->units.unit(begin), limit = _levels->units.unit(end);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, BidiCloser> line(ubidi_openSized(limit - first, 0, &status));
    if (U_SUCCESS(status)) ubidi_setLine(_levels->bidi.get(), first, limit, line.get(), &status);
    std::vector<DirectionalRun> runs;
    if (U_SUCCESS(status)) runs = runsOf(line.get(), _levels->units, first, begin, status);
    // A line across a separator of the algorithm's paragraphs has no levels
    // of its own in ICU: it is resolved alone, in the direction of its start.
    if (U_FAILURE(status)) return visualRuns(text.substr(begin, end - begin), rightToLeft);
    return runs;
}

}  // namespace platform
