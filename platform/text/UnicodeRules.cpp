#include "platform/text/UnicodeRules.h"

#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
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

struct LineBreakRules::Iterator {
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> it;
};

LineBreakRules::LineBreakRules() = default;
LineBreakRules::~LineBreakRules() = default;

std::vector<bool> LineBreakRules::opportunities(std::u32string_view paragraph) {
    std::vector<bool> at(paragraph.size() + 1, false);
    if (paragraph.size() < 2) return at;
    const Utf16Text text(paragraph);
    UErrorCode status = U_ZERO_ERROR;
    if (!_iterator && !_failed) {
        // The root rules: the program's text names no language, and they
        // keep the dictionary breaking of scripts written without spaces.
        std::unique_ptr<UBreakIterator, BreakIteratorCloser> it(ubrk_open(UBRK_LINE, "", nullptr, 0, &status));
        if (U_SUCCESS(status) && it)
            _iterator = std::make_unique<Iterator>(Iterator{std::move(it)});
        else
            _failed = true;
    }
    if (_iterator) ubrk_setText(_iterator->it.get(), text.units.data(), text.length(), &status);
    if (!_iterator || U_FAILURE(status)) {
        static bool said = false;
        reportOnce(said, "no line-break rules; lines break between any two characters", status);
        for (std::size_t i = 1; i < paragraph.size(); ++i) at[i] = true;
        return at;
    }
    UBreakIterator* it = _iterator->it.get();
    for (int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it)) {
        const std::size_t cp = text.codePoint(b);
        if (cp > 0 && cp < paragraph.size()) at[cp] = true;
    }
    return at;
}

std::vector<bool> lineBreakOpportunities(std::u32string_view paragraph) {
    return LineBreakRules().opportunities(paragraph);
}

namespace {

// Says once that ICU could not order a text, and how layout carries on.
void reportNoBidi(UErrorCode status) {
    static bool said = false;
    reportOnce(said, "no bidirectional ordering; lines are shown in their paragraph's direction", status);
}

// The runs of a resolved paragraph or line, from left to right as shown,
// in code points of `text` counted from `first`; with `levels`, each run's
// level there too.
std::vector<DirectionalRun> runsOf(UBiDi* bidi, const Utf16Text& text, int32_t offset, std::size_t first,
                                   UErrorCode& status, std::vector<UBiDiLevel>* levels = nullptr) {
    std::vector<DirectionalRun> runs;
    const int32_t count = ubidi_countRuns(bidi, &status);
    for (int32_t i = 0; U_SUCCESS(status) && i < count; ++i) {
        int32_t start = 0, length = 0;
        const UBiDiDirection direction = ubidi_getVisualRun(bidi, i, &start, &length);
        runs.push_back({text.codePoint(offset + start) - first, text.codePoint(offset + start + length) - first,
                        direction == UBIDI_RTL});
        if (levels) levels->push_back(ubidi_getLevelAt(bidi, start));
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

std::vector<DirectionalRun> runsOfLine(std::u32string_view line, UBiDiLevel level, bool fallbackRightToLeft,
                                       std::vector<UBiDiLevel>* levels = nullptr) {
    if (line.empty()) return {};
    const Utf16Text text(line);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, BidiCloser> bidi = resolved(text, level, status);
    std::vector<DirectionalRun> runs;
    if (levels) levels->clear();
    if (bidi) runs = runsOf(bidi.get(), text, 0, 0, status, levels);
    if (!bidi || U_FAILURE(status)) {
        reportNoBidi(status);
        if (levels) levels->assign(1, level);
        return {{0, line.size(), fallbackRightToLeft}};
    }
    return runs;
}

}  // namespace

std::vector<DirectionalRun> visualRuns(std::u32string_view line) { return runsOfLine(line, UBIDI_DEFAULT_LTR, false); }

std::vector<DirectionalRun> visualRuns(std::u32string_view line, bool rightToLeft) {
    return runsOfLine(line, rightToLeft ? 1 : 0, rightToLeft);
}

// The paragraph's text stays here for as long as ICU's objects, which keep
// a pointer to it. Characters that separate paragraphs for the algorithm
// (U+001C to U+001E, U+0085) may stand inside this paragraph: each part they
// end is one of the algorithm's paragraphs, with a direction of its own,
// resolved alone, as the algorithm resolves it among the others. Finding
// the part around a place then takes a step of log n, where ICU's own
// search through a text of many such parts takes one a part.
struct BidiParagraph::Levels {
    std::u32string text;
    Utf16Text units;
    struct Piece {
        std::size_t begin;                        // the first code point
        std::unique_ptr<UBiDi, BidiCloser> bidi;  // null where ICU cannot start
    };
    std::vector<Piece> pieces;  // in order; the first begins at 0

    explicit Levels(std::u32string_view paragraph) : text(paragraph), units(paragraph) {}

    // The end of the piece at `index`, in code points.
    std::size_t end(std::size_t index) const {
        return index + 1 < pieces.size() ? pieces[index + 1].begin : text.size();
    }
};

BidiParagraph::BidiParagraph(std::u32string_view paragraph) : _levels(std::make_unique<Levels>(paragraph)) {
    if (paragraph.empty()) return;
    Levels& levels = *_levels;
    bool said = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < paragraph.size(); ++i) {
        if (i + 1 < paragraph.size() && u_charDirection(static_cast<UChar32>(paragraph[i])) != U_BLOCK_SEPARATOR)
            continue;
        // The piece [begin, i], its separator included.
        const int32_t first = levels.units.unit(begin), limit = levels.units.unit(i + 1);
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UBiDi, BidiCloser> bidi(ubidi_openSized(limit - first, 0, &status));
        if (U_SUCCESS(status))
            ubidi_setPara(bidi.get(), levels.units.units.data() + first, limit - first, UBIDI_DEFAULT_LTR, nullptr,
                          &status);
        if (U_FAILURE(status)) {
            bidi.reset();
            if (!said) reportNoBidi(status);
            said = true;
        }
        levels.pieces.push_back({begin, std::move(bidi)});
        begin = i + 1;
    }
}

BidiParagraph::~BidiParagraph() = default;

std::size_t BidiParagraph::pieceAt(std::size_t position) const {
    const auto& pieces = _levels->pieces;
    const auto after = std::upper_bound(pieces.begin(), pieces.end(), position,
                                        [](std::size_t p, const Levels::Piece& piece) { return p < piece.begin; });
    return static_cast<std::size_t>(after - pieces.begin()) - 1;
}

bool BidiParagraph::rightToLeftAt(std::size_t position) const {
    if (_levels->pieces.empty()) return false;
    const Levels::Piece& piece = _levels->pieces[pieceAt(std::min(position, _levels->text.size() - 1))];
    return piece.bidi && (ubidi_getParaLevel(piece.bidi.get()) & 1) != 0;
}

std::vector<DirectionalRun> BidiParagraph::lineRuns(std::size_t begin, std::size_t end) const {
    const std::u32string_view text = _levels->text;
    end = std::min(end, text.size());
    if (begin >= end) return {};
    const std::size_t index = pieceAt(begin);
    const Levels::Piece& piece = _levels->pieces[index];
    const bool rightToLeft = piece.bidi && (ubidi_getParaLevel(piece.bidi.get()) & 1) != 0;
    if (!piece.bidi) return {{0, end - begin, rightToLeft}};
    // A line across separators of the algorithm's paragraphs has no levels
    // of its own: each part of it is resolved alone, in the direction of the
    // line's start, and the parts follow one another in that direction.
    // (Resolved at once, the parts would cost ICU a step for each separator
    // before them.)
    if (end > _levels->end(index)) {
        struct Part {
            std::vector<DirectionalRun> runs;
            std::vector<UBiDiLevel> levels;
        };
        std::vector<Part> parts;
        const UBiDiLevel level = rightToLeft ? 1 : 0;
        for (std::size_t i = index, from = begin; from < end; from = _levels->end(i++)) {
            const std::size_t to = std::min(end, _levels->end(i));
            Part& part = parts.emplace_back();
            part.runs = runsOfLine(text.substr(from, to - from), level, rightToLeft, &part.levels);
            for (DirectionalRun& run : part.runs) {
                run.begin += from - begin;
                run.end += from - begin;
            }
        }
        if (rightToLeft) std::reverse(parts.begin(), parts.end());
        std::vector<DirectionalRun> runs;
        UBiDiLevel lastLevel = 0;
        for (const Part& part : parts) {
            for (std::size_t k = 0; k < part.runs.size(); ++k) {
                const DirectionalRun& run = part.runs[k];
                // A part's first run that goes on at the level of the run
                // shown before it (the last part's last) is one with it.
                DirectionalRun* last = runs.empty() || k > 0 || part.levels[k] != lastLevel ? nullptr : &runs.back();
                if (last && !run.rightToLeft && last->end == run.begin)
                    last->end = run.end;
                else if (last && run.rightToLeft && run.end == last->begin)
                    last->begin = run.begin;
                else
                    runs.push_back(run);
                lastLevel = part.levels[k];
            }
        }
        return runs;
    }
    const Utf16Text& units = _levels->units;
    const int32_t pieceFirst = units.unit(piece.begin);
    const int32_t first = units.unit(begin), limit = units.unit(end);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, BidiCloser> line(ubidi_openSized(limit - first, 0, &status));
    if (U_SUCCESS(status)) ubidi_setLine(piece.bidi.get(), first - pieceFirst, limit - pieceFirst, line.get(), &status);
    std::vector<DirectionalRun> runs;
    if (U_SUCCESS(status)) runs = runsOf(line.get(), units, first, begin, status);
    if (U_FAILURE(status)) return visualRuns(text.substr(begin, end - begin), rightToLeft);
    return runs;
}

}  // namespace platform
