// Long texts in every kind of writing, for the cost families of the text
// views (the platform's label, the engine's TrueType label) and for a back
// end whose every text field is long: a unit (a word or a cluster) repeated
// after an optional lead, to any length in code points.
//
//   for (const knot_test::Script& s : knot_test::longTextScripts())
//       label->setText(s.text(16'000));
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace knot_test {

inline std::size_t codePoints(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

struct Script {
    const char* name;
    std::string unit;
    std::string lead = {};

    // The text as units, at least `length` code points in all.
    std::vector<std::string> units(std::size_t length) const {
        std::vector<std::string> out;
        if (!lead.empty()) out.push_back(lead);
        for (std::size_t n = codePoints(lead); n < length; n += codePoints(unit)) out.push_back(unit);
        return out;
    }
    std::string text(std::size_t length) const {
        std::string out;
        for (const std::string& u : units(length)) out += u;
        return out;
    }
    // The name as a test's parameter name: letters and digits only.
    std::string identifier() const {
        std::string out;
        for (const char* p = name; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) out += *p;
        return out;
    }
};

// Words of Latin, Latin with Chinese, Chinese, emoji, Thai, Devanagari,
// Khmer, Greek and Cyrillic after Latin, Hebrew and Arabic (right to left),
// letters with three marks each and marks with no letter at all.
inline const std::vector<Script>& longTextScripts() {
    static const auto& all = *new std::vector<Script>{
        {"Latin words", "ab "},
        {"Latin and Chinese words", "ab\u4e2d "},
        {"Chinese without spaces", "\u4e2d\u6587\u5b57"},
        {"emoji", "\U0001F600\U0001F603 "},
        {"Thai", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35"},
        {"Devanagari", "\u0928\u092e\u0938\u094d\u0924\u0947 "},
        {"Khmer", "\u179f\u17bd\u179f\u17d2\u178f\u17b8"},
        {"Greek after Latin", "\u03b1\u03b2\u03b3 ", "Latin first "},
        {"Cyrillic after Latin", "\u0436\u0437\u0438 ", "Latin first "},
        {"Hebrew", "\u05e9\u05dc\u05d5\u05dd "},
        {"Arabic", "\u0645\u0631\u062d\u0628\u0627 "},
        {"three marks a letter", "a\u0301\u0302\u0303 "},
        {"marks alone", "\u0301"},
    };
    return all;
}

}  // namespace knot_test
