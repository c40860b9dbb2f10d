#include "platform/text/UnicodeRules.h"

#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/utf16.h>

#include <memory>
#include <string>

#include "platform/foundation/Log.h"

namespace platform {

namespace {

// ICU counts in UTF-16 units: the text in them, and the code point each
// unit belongs to (plus one entry for the end).
struct Utf16Text {
    std::u16string units;
    std::vector<std::size_t> codePointAt;

    explicit Utf16Text(std::u32string_view text) {
        units.reserve(text.size());
        codePointAt.reserve(text.size() + 1);
        for (std::size_t i = 0; i < text.size(); ++i) {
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
    }
    int32_t length() const { return static_cast<int32_t>(units.size()); }
    std::size_t codePoint(int32_t unit) const { return codePointAt[static_cast<std::size_t>(unit)]; }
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

std::vector<DirectionalRun> visualRuns(std::u32string_view line) {
    std::vector<DirectionalRun> runs;
    if (line.empty()) return runs;
    const Utf16Text text(line);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, BidiCloser> bidi(ubidi_openSized(text.length(), 0, &status));
    if (U_SUCCESS(status))
        ubidi_setPara(bidi.get(), text.units.data(), text.length(), UBIDI_DEFAULT_LTR, nullptr, &status);
    const int32_t count = U_SUCCESS(status) ? ubidi_countRuns(bidi.get(), &status) : 0;
    if (U_FAILURE(status)) {
        static bool said = false;
        reportOnce(said, "no bidirectional ordering; lines are shown left to right", status);
        runs.push_back({0, line.size(), false});
        return runs;
    }
    for (int32_t i = 0; i < count; ++i) {
        int32_t start = 0, length = 0;
        const UBiDiDirection direction = ubidi_getVisualRun(bidi.get(), i, &start, &length);
        runs.push_back({text.codePoint(start), text.codePoint(start + length), direction == UBIDI_RTL});
    }
    return runs;
}

}  // namespace platform
