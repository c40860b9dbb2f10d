// Bitmap-font (FNT) text from arbitrary bytes: the reader either refuses it
// with a reason and keeps nothing, or every glyph it keeps lies on a page
// no larger than allowed, with 16-bit codes and sane metrics.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "knot2d/KNLabelBMFont.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        platform::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    constexpr std::int64_t kMaxPage = 4096;
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    platform::Ref<KNBMFontConfiguration> configuration = platform::make<KNBMFontConfiguration>();
    KNBMFontConfiguration::ParseError error;
    const auto characters = configuration->parseConfigText(text, "fonts/fuzz.fnt", kMaxPage, &error);
    if (!characters) {
        if (error.reason.empty() || configuration->glyphCount() != 0 || configuration->kerningCount() != 0)
            std::abort();
        return 0;
    }
    if (configuration->commonHeight() < 0 || configuration->commonHeight() > 0xFFFF) std::abort();
    if (configuration->atlasName().rfind("fonts/", 0) != 0) std::abort();
    for (char16_t c : *characters) {
        const BMFontDef* def = configuration->fontDef(c);
        if (!def || def->charID != c) std::abort();
        if (def->rect.origin.x < 0 || def->rect.origin.y < 0 || def->rect.size.width < 0 || def->rect.size.height < 0)
            std::abort();
        if (def->rect.origin.x + def->rect.size.width > kMaxPage ||
            def->rect.origin.y + def->rect.size.height > kMaxPage)
            std::abort();
        (void)configuration->kerningAmount(c, c);
    }
    return 0;
}
