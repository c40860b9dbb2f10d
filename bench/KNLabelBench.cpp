// Labels whose text changes every frame, drawn by the director on Mesa's
// headless OpenGL ES at 256 x 256.
//
//   BM_LabelTTFText          a TrueType label's new text: rendered and uploaded
//   BM_LabelTTFFrame         the same, plus the director's whole frame
//   BM_LabelTTF50LatinText   a TrueType label of 50 Latin letters in a box of
//                            480 x 300 points, new text rendered and uploaded
//   BM_LabelTTF50EmojiText   the same with 50 colour emoji
//   BM_LabelTTF200CJKText    the same with 200 Chinese characters
//   BM_LabelTTFMixedText     the same with words of Latin and Arabic by turns,
//                            about 50 characters in runs of both directions
//   BM_LabelBMFont1000Text   a 1,000-character bitmap-font label's new text:
//                            glyphs laid out (sprites reused), no wrapping
//   BM_LabelBMFont1000Frame  the same, plus the director's whole frame
//   BM_LabelBMFont1000WrappedFrame   wrapped to 240 points, centred, and drawn
//   BM_PlatformLabelLongName/<text>  the platform's label of a tile's name on the
//                            parents' pages (two lines, centred, 12 points in
//                            140 x 40), given a long text and drawn: "ab中 "
//                            x 40,000 code points, or 16,000 x U+0301
//   BM_PlatformLabelAttributedLine/<words>   attributed "ab " x <words>, sized
//                            on one line, as a tooltip is
//   BM_LabelTTFLongText/<text>   a TrueType label in 480 x 300 points given
//                            one of the long texts above, rendered
//
// The bitmap font is made here: a sheet of plain glyph boxes for the
// printable ASCII characters and its FNT file, in a temporary folder.
#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "knot2d/KNDirector.h"
#include "knot2d/KNLabelBMFont.h"
#include "knot2d/KNLabelTTF.h"
#include "knot2d/KNScene.h"
#include "knot2d/device/KNGLView.h"
#include "platform/foundation/Object.h"
#include "platform/gles/PNG.h"
#include "platform/widgets/Label.h"

namespace {

struct Stage {
    KNDirectorIOS* director = nullptr;
    KNScene* scene = nullptr;
};

bool buildStage(Stage& stage) {
    KNDirector::purgeSharedDirector();
    stage.director = dynamic_cast<KNDirectorIOS*>(KNDirector::sharedDirector());
    KNGLView* view = KNGLView::viewWithFrame({{0, 0}, {256, 256}}, platform::kGLColorFormatRGBA8, 0);
    if (!stage.director || !view) return false;
    stage.director->setView(view);
    view->layoutIfNeeded();
    stage.director->setProjection(kKNDirectorProjection2D);
    stage.scene = KNScene::node();
    stage.director->runWithScene(stage.scene);
    return true;
}

// A font of 10 x 16 boxes for ' ' .. '~', 8 points of advance; its FNT path.
std::string writeBoxFont() {
    static const std::string path = [] {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("knot-label-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::vector<std::uint8_t> pixels(256 * 256 * 4, 0);
        std::string fnt =
            "common lineHeight=16 base=13 scaleW=256 scaleH=256 pages=1 packed=0\n"
            "page id=0 file=\"boxes.png\"\n";
        for (int c = 32; c < 127; ++c) {
            const int i = c - 32, x = (i % 25) * 10, y = (i / 25) * 16;
            for (int py = y + 2; py < y + 14 && c != ' '; ++py)
                for (int px = x + 1; px < x + 9; ++px)
                    for (int k = 0; k < 4; ++k) pixels[(static_cast<std::size_t>(py) * 256 + px) * 4 + k] = 255;
            fnt += "char id=" + std::to_string(c) + " x=" + std::to_string(x) + " y=" + std::to_string(y) +
                   " width=10 height=16 xoffset=-1 yoffset=0 xadvance=8 page=0 chnl=15\n";
        }
        if (!platform::png::writeRGBA((dir / "boxes.png").string(), 256, 256, pixels.data())) return std::string();
        std::ofstream((dir / "boxes.fnt").string()) << fnt;
        std::atexit([] {
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                        ("knot-label-bench-" + std::to_string(getpid())));
        });
        return (dir / "boxes.fnt").string();
    }();
    return path;
}

// 1,000 characters of words, different in every frame.
std::string thousandCharacters(std::int64_t frame) {
    static const char* words[] = {"balloon", "giraffe", "bounce", "pop", "wobble", "knot", "puppy", "swan"};
    std::string text;
    for (std::int64_t i = frame; text.size() < 1000; ++i) {
        text += words[i % 8];
        text += ' ';
    }
    text.resize(1000);
    return text;
}

template <class Step>
void run(benchmark::State& state, Step step) {
    platform::AutoreleasePool pool;
    Stage stage;
    if (!buildStage(stage)) {
        state.SkipWithError("no OpenGL ES view");
        return;
    }
    std::int64_t frame = 0;
    for (auto _ : state) {
        step(stage, ++frame);
        pool.drain();
    }
    glFinish();
    KNDirector::purgeSharedDirector();
}

void ttf(benchmark::State& state, bool frame) {
    KNLabelTTF* label = nullptr;
    run(state, [&](Stage& stage, std::int64_t n) {
        if (!label) {
            label = KNLabelTTF::labelWithString("Score: 0", "DejaVu Sans", 24);
            label->setPosition({128, 128});
            stage.scene->addChild(label);
        }
        label->setString("Score: " + std::to_string(n));
        if (frame) stage.director->drawScene();
    });
}

// `count` characters from `first` on, starting `shift` places in: a text of
// one set of characters that is different in every frame.
std::string characters(char32_t first, int span, int count, std::int64_t shift) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        const char32_t c = first + static_cast<char32_t>((shift + i) % span);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x10000) {
            text += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            text += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                     static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    return text;
}

// A TrueType label in a box of 480 x 300 points whose text changes every
// frame to `text(frame)`.
template <class Text>
void ttfBox(benchmark::State& state, Text text) {
    KNLabelTTF* label = nullptr;
    run(state, [&](Stage& stage, std::int64_t n) {
        if (!label) {
            label = KNLabelTTF::labelWithString(text(0), "DejaVu Sans", 24, {480, 300}, kKNTextAlignmentLeft);
            if (!label) return state.SkipWithError("the label cannot be made");
            label->setPosition({128, 128});
            stage.scene->addChild(label);
        }
        label->setString(text(n));
    });
}

void bmfont(benchmark::State& state, bool frame, float width) {
    const std::string fnt = writeBoxFont();
    KNLabelBMFont* label = nullptr;
    run(state, [&](Stage& stage, std::int64_t n) {
        if (!label) {
            label = KNLabelBMFont::labelWithString(thousandCharacters(0), fnt, width, kKNTextAlignmentCenter);
            if (!label) return state.SkipWithError("the font cannot be read");
            label->setPosition({128, 128});
            stage.scene->addChild(label);
        }
        label->setString(thousandCharacters(n));
        if (frame) stage.director->drawScene();
    });
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_LabelTTFText(benchmark::State& state) { ttf(state, false); }
void BM_LabelTTFFrame(benchmark::State& state) { ttf(state, true); }
void BM_LabelTTF50LatinText(benchmark::State& state) {
    ttfBox(state, [](std::int64_t n) { return characters('a', 26, 50, n); });
}
// The faces, gestures and people of U+1F600 on.
void BM_LabelTTF50EmojiText(benchmark::State& state) {
    ttfBox(state, [](std::int64_t n) { return characters(0x1F600, 80, 50, n); });
}
// Common ideographs of U+4E00 on.
void BM_LabelTTF200CJKText(benchmark::State& state) {
    ttfBox(state, [](std::int64_t n) { return characters(0x4E00, 400, 200, n); });
}
// Latin and Arabic words by turns, in an order that changes every frame.
void BM_LabelTTFMixedText(benchmark::State& state) {
    ttfBox(state, [](std::int64_t n) {
        static const char* words[] = {"We",   "\u0645\u062d\u0645\u062f",
                                      "met",  "\u0639\u0628\u062f",
                                      "at",   "\u0627\u0644\u0631\u062d\u0645\u0646",
                                      "noon", "\u0644\u064a\u0644\u0649"};
        std::string text;
        for (int i = 0; i < 10; ++i) text += std::string(i ? " " : "") + words[(n + i) % 8];
        return text;
    });
}
void BM_LabelBMFont1000Text(benchmark::State& state) { bmfont(state, false, -1); }
void BM_LabelBMFont1000Frame(benchmark::State& state) { bmfont(state, true, -1); }
void BM_LabelBMFont1000WrappedFrame(benchmark::State& state) { bmfont(state, true, 240); }

// The long texts of the parents' pages: 0, "ab中 " x 40,000 code points
// (the four-character unit 10,000 times); 1, 16,000 x U+0301.
std::string longText(std::int64_t which) {
    std::string text;
    if (which == 0) {
        for (int i = 0; i < 10'000; ++i) text += "ab\u4e2d ";
    } else {
        for (int i = 0; i < 16'000; ++i) text += "\u0301";
    }
    return text;
}

void BM_PlatformLabelLongName(benchmark::State& state) {
    platform::AutoreleasePool pool;
    const std::string text = longText(state.range(0));
    platform::Ref<platform::Font> font(platform::Font::fontWithName("HelveticaNeue-Light", 12));
    for (auto _ : state) {
        auto label = platform::make<platform::Label>([](platform::Label& l) {
            return l.initWithFrame({{0, 0}, {140, 40}});
        });
        if (font) label->setFont(font.get());
        label->setNumberOfLines(2);
        label->setTextAlignment(platform::TextAlignment::Center);
        label->setText(text);
        benchmark::DoNotOptimize(label->render().pixels.data());
        pool.drain();
    }
}

void BM_PlatformLabelAttributedLine(benchmark::State& state) {
    platform::AutoreleasePool pool;
    platform::AttributedText runs = {{"", nullptr}};
    for (std::int64_t i = 0; i < state.range(0); ++i) runs[0].text += "ab ";
    for (auto _ : state) {
        auto label = platform::make<platform::Label>([](platform::Label& l) {
            return l.initWithFrame({{0, 0}, {200, 20}});
        });
        label->setAttributedText(runs);
        benchmark::DoNotOptimize(label->textSize(1e9));
        pool.drain();
    }
}

void BM_LabelTTFLongText(benchmark::State& state) {
    const std::string text = longText(state.range(0));
    run(state, [&](Stage&, std::int64_t) {
        KNLabelTTF* label = KNLabelTTF::labelWithString(text, "DejaVu Sans", 24, {480, 300}, kKNTextAlignmentCenter);
        if (!label) state.SkipWithError("the label cannot be made");
    });
}

BENCHMARK(BM_PlatformLabelLongName)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlatformLabelAttributedLine)->Arg(2'000)->Arg(8'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelTTFLongText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelTTFText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LabelTTFFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LabelTTF50LatinText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LabelTTF50EmojiText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LabelTTF200CJKText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LabelTTFMixedText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LabelBMFont1000Text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LabelBMFont1000Frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LabelBMFont1000WrappedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
