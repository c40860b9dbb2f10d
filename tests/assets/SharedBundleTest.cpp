// The shared part of the generated bundle (everything but the animals'
// clips), checked the way the game and the parents section will read it: for
// every device profile each name is resolved through the engine's file lookup
// (set up with the game's device suffixes) or the platform's Bundle, and what
// is found must parse: property lists load, sheet frames lie inside their
// textures, particle lists carry a texture the engine can decode, sounds
// decode to samples, pictures decode.
//
// The names are written here as the game asks for them, not taken from the
// generator, so the two cannot agree on a wrong name.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "BundleTestSupport.h"
#include "assets/animals/AnimalCatalog.h"
#include "assets/tool/BundleUtil.h"
#include "knot2d/KNDirector.h"
#include "knot2d/support/KNFileUtils.h"
#include "knot2d/support/ZipUtils.h"
#include "knot2d/support/base64.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Device.h"
#include "platform/ui/Image.h"
#include "support/TestSupport.h"

namespace shared_bundle_test_cpp {

namespace {

namespace fs = std::filesystem;
using platform::Value;

const std::vector<std::string> kAnimals = {"trex",    "lion",   "crab",  "snake", "fish", "puppy",
                                           "unicorn", "snails", "kanga", "duck",  "sheep"};

using knot_test::isPad;
bool isRetina() { return knContentScaleFactor == 2.0f; }

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Value plistAt(const std::optional<std::string>& path) {
    if (!path) return {};
    return platform::propertyListFromFile(*path).value_or(Value());
}

// The bundle's own property list of that name, as the game reads it.
Value bundleList(const std::string& name) {
    return plistAt(platform::Bundle::mainBundle()->pathForResource(name, "plist"));
}

// Size in pixels of a decodable picture, or nothing.
std::optional<std::pair<int, int>> pictureSize(const std::string& path) {
    platform::AutoreleasePool pool;
    platform::Image* image = platform::Image::imageWithContentsOfFile(path);
    if (!image) return std::nullopt;
    return std::pair{image->width(), image->height()};
}

// Decodes the file's first audio stream; the number of samples read.
long decodedSamples(const std::string& path) {
    // The decoder notes the encoder's padding at the start; that is no fault.
    av_log_set_level(AV_LOG_ERROR);
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
    long samples = -1;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const AVCodec* decoder = nullptr;
    int index = avformat_find_stream_info(format, nullptr) >= 0
                    ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0)
                    : -1;
    if (index >= 0 && decoder && (codec = avcodec_alloc_context3(decoder)) &&
        avcodec_parameters_to_context(codec, format->streams[index]->codecpar) >= 0 &&
        avcodec_open2(codec, decoder, nullptr) >= 0) {
        samples = 0;
        auto drain = [&] {
            while (avcodec_receive_frame(codec, frame) >= 0) samples += frame->nb_samples;
        };
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index && avcodec_send_packet(codec, packet) >= 0) drain();
            av_packet_unref(packet);
        }
        avcodec_send_packet(codec, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return samples;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

std::optional<Rect> parseRect(const std::string& text) {
    Rect r;
    char end = 0;
    if (std::sscanf(text.c_str(), "{{%d,%d},{%d,%d}%c", &r.x, &r.y, &r.w, &r.h, &end) != 5 || end != '}')
        return std::nullopt;
    return r;
}

// A sprite sheet as the engine's frame cache reads it: the list found with
// the device suffix, the texture its metadata names found the same way.
struct Sheet {
    std::string listPath, texturePath;
    int width = 0, height = 0;  // texture pixels
    std::map<std::string, Rect> frames;
};

std::optional<Sheet> loadSheet(const std::string& name) {
    KNFileUtils* files = KNFileUtils::sharedFileUtils();
    Sheet sheet;
    auto list = files->fullPathForFilename(name);
    if (!list) {
        ADD_FAILURE() << name << " not found";
        return std::nullopt;
    }
    sheet.listPath = *list;
    Value value = plistAt(list);
    const Value& metadata = value["metadata"];
    const std::int64_t format = metadata["format"].integerValue();
    EXPECT_TRUE(format == 2 || format == 3) << name << " format " << format;
    std::string texture = metadata["textureFileName"].stringValue();
    if (texture.empty()) texture = fs::path(name).replace_extension("png").string();
    auto texturePath = files->fullPathForFilename(texture);
    if (!texturePath) {
        ADD_FAILURE() << name << ": texture " << texture << " not found";
        return std::nullopt;
    }
    sheet.texturePath = *texturePath;
    auto size = pictureSize(*texturePath);
    if (!size) {
        ADD_FAILURE() << *texturePath << " does not decode";
        return std::nullopt;
    }
    std::tie(sheet.width, sheet.height) = *size;
    for (const auto& [frameName, entry] : value["frames"].dictionaryValue()) {
        std::optional<Rect> rect;
        bool rotated = false;
        if (format == 3) {
            // Only the origin of "textureRect" counts; the size is "spriteSize".
            rect = parseRect(entry["textureRect"].stringValue());
            if (rect && std::sscanf(entry["spriteSize"].stringValue().c_str(), "{%d,%d}", &rect->w, &rect->h) != 2)
                rect.reset();
            rotated = entry["textureRotated"].boolValue();
        } else {
            rect = parseRect(entry["frame"].stringValue());
            rotated = entry["rotated"].boolValue();
        }
        EXPECT_TRUE(rect) << name << ": " << frameName;
        if (!rect) continue;
        EXPECT_FALSE(rotated) << frameName;
        EXPECT_TRUE(rect->x >= 0 && rect->y >= 0 && rect->w > 0 && rect->h > 0 && rect->x + rect->w <= sheet.width &&
                    rect->y + rect->h <= sheet.height)
            << name << ": " << frameName << " outside its " << sheet.width << "x" << sheet.height << " texture";
        sheet.frames[frameName] = *rect;
    }
    return sheet;
}

std::string withoutExtension(const std::string& path) { return fs::path(path).replace_extension().string(); }

class SharedBundleTest : public knot_test::BundleTest {
protected:
    // The game's device suffixes, with no fallback to the engine's own.
    void configureFileLookup(KNFileUtils* files) override {
        files->setEnableFallbackSuffixes(false);
        files->suffixesDict()["iphone"] = "~iphone";
        files->setiPhoneRetinaDisplaySuffix("@2x~iphone");
        files->setiPadSuffix("~ipad");
        files->setiPadRetinaDisplaySuffix("@2x~ipad");
        files->suffixesDict()["iphone5hd"] = "-568h@2x~iphone";
        files->buildSearchResolutionsOrder();
    }

    // An image the game shows from a file: found and decodable.
    void expectPicture(const std::string& name) {
        auto path = KNFileUtils::sharedFileUtils()->fullPathForFilename(name);
        ASSERT_TRUE(path) << name;
        EXPECT_TRUE(pictureSize(*path)) << *path;
    }
};

TEST_F(SharedBundleTest, SpriteSheetsPairEachListWithItsOwnTextureAndHoldTheFramesTheGameNames) {
    const Value hints = bundleList("AllAnimations")["HintAnimations"];
    ASSERT_TRUE(hints.isDictionary());
    const std::map<std::string, std::string> sheets = {
        {"Blow", "Blow.plist"}, {"Swipe", "Swipe.plist"}, {"Shake", "Shake.plist"}, {"Scribble", "Scribble.plist"}};
    const std::map<std::string, std::string> restingFrames = {
        {"Blow", "blow0.png"}, {"Swipe", "swipe0.png"}, {"Shake", "shake0.png"}, {"Scribble", "scribble0.png"}};
    // Frame sizes in points per hint and device class: each variant must be
    // drawn for the screen scale it is picked for.
    std::map<std::string, double> hintPoints;

    for (const auto& profile : platform::Device::profiles()) {
        SCOPED_TRACE(profile.name);
        useProfile(profile);
        for (const auto& [hint, file] : sheets) {
            SCOPED_TRACE(hint);
            auto sheet = loadSheet(file);
            ASSERT_TRUE(sheet);
            // The texture is the list's own variant.
            EXPECT_EQ(withoutExtension(sheet->texturePath), withoutExtension(sheet->listPath));
            EXPECT_TRUE(sheet->frames.count(restingFrames.at(hint)));

            const Value& frames = hints[hint]["Frames"];
            ASSERT_GT(frames.count(), 1u);
            for (const Value& frame : frames.arrayValue()) {
                std::string name = frame.stringValue();
                // On a retina screen the game asks for "x@2x.png" instead of "x.png".
                if (isRetina()) name.replace(name.rfind(".png"), 4, "@2x.png");
                ASSERT_TRUE(sheet->frames.count(name)) << name;
                const Rect& r = sheet->frames.at(name);
                const double points = r.w / knContentScaleFactor;
                auto [it, fresh] = hintPoints.emplace(hint + (isPad() ? "/pad" : "/phone"), points);
                EXPECT_EQ(it->second, points) << name << " is not drawn for this screen's scale";
            }
        }

        if (!isPad()) {
            // The phone splash takes these pictures from its sheet, scaled by
            // half the screen scale: two-pixel art on every phone, and a
            // background that covers the screen's long side.
            auto splash = loadSheet("splashFrames.plist");
            ASSERT_TRUE(splash);
            EXPECT_EQ(withoutExtension(splash->texturePath), withoutExtension(splash->listPath));
            for (const char* name :
                 {"splashBG.png", "splashBalloon.png", "splashArrow.png", "zolk.png", "balloon_title.png"})
                EXPECT_TRUE(splash->frames.count(name)) << name;
            const double longSide = std::max(profile.screenSize.width, profile.screenSize.height);
            EXPECT_GE(splash->frames["splashBG.png"].w * 0.5, longSide);
            EXPECT_GE(splash->frames["splashBG.png"].h * 0.5,
                      std::min(profile.screenSize.width, profile.screenSize.height));
        }
    }
}

TEST_F(SharedBundleTest, EveryPictureTheScenesShowIsFoundAndDecodes) {
    const Value pictures = bundleList("PicturesAndFrames-568h@2x");
    ASSERT_TRUE(pictures.isDictionary());
    for (const auto& profile : platform::Device::profiles()) {
        SCOPED_TRACE(profile.name);
        useProfile(profile);
        if (isPad()) {
            for (const char* name :
                 {"splashBG.png", "splashBalloon.png", "splashArrow.png", "zolk.png", "balloon_title.png"})
                expectPicture(name);
            // The tablet shows the background from the file at the screen's scale.
            auto bg = pictureSize(*KNFileUtils::sharedFileUtils()->fullPathForFilename("splashBG.png"));
            ASSERT_TRUE(bg);
            EXPECT_GE(bg->first / knContentScaleFactor, 1024);
            EXPECT_GE(bg->second / knContentScaleFactor, 768);
        } else {
            // The stripes are platform images, found by their plain names.
            for (const char* name : {"splashStripe1", "splashStripe2"}) {
                auto path = platform::Bundle::mainBundle()->pathForResource(name, "png");
                ASSERT_TRUE(path) << name;
                EXPECT_TRUE(pictureSize(*path)) << name;
            }
        }
        for (const char* name : {"whiteBackground.png", "cameraicon.png", "pump0@2x.png", "pump1@2x.png"})
            expectPicture(name);

        for (const std::string& animal : kAnimals) {
            SCOPED_TRACE(animal);
            const Value& entry = pictures[animal + "PictureData"];
            const Value& records = entry[animal];
            ASSERT_GE(records.count(), 1u);
            ASSERT_TRUE(entry["previousIndex"].isInteger());
            EXPECT_LT(std::size_t(entry["previousIndex"].integerValue()), records.count());
            for (const Value& record : records.arrayValue()) {
                ASSERT_TRUE(record["PictureSaved"].isBoolean());
                EXPECT_FALSE(record["PictureSaved"].boolValue());
                expectPicture(record["PictureName"].stringValue());
                expectPicture(record["PictureFrame"].stringValue());
            }
        }
    }
}

TEST_F(SharedBundleTest, ParticleListsNameTexturesTheEngineCanLoad) {
    const Value systems = bundleList("ParticleSystem");
    std::vector<std::string> owners = kAnimals;
    owners.push_back("splash");
    int embedded = 0, fromFile = 0;
    for (const auto& profile : platform::Device::profiles()) {
        SCOPED_TRACE(profile.name);
        useProfile(profile);
        for (const std::string& owner : owners) {
            SCOPED_TRACE(owner);
            const Value& files = systems[owner]["ParticleType"];
            ASSERT_GE(files.count(), 1u);
            for (const Value& file : files.arrayValue()) {
                SCOPED_TRACE(file.stringValue());
                auto path = KNFileUtils::sharedFileUtils()->fullPathForFilename(file.stringValue());
                ASSERT_TRUE(path);
                const Value list = plistAt(path);
                ASSERT_TRUE(list.isDictionary());
                EXPECT_GT(list["maxParticles"].integerValue(), 0);
                EXPECT_GT(list["particleLifespan"].realValue(), 0);
                const std::int64_t type = list["emitterType"].integerValue();
                ASSERT_TRUE(type == 0 || type == 1);
                for (const char* key : type == 0
                                           ? std::vector<const char*>{"gravityx", "gravityy", "speed", "speedVariance"}
                                           : std::vector<const char*>{"maxRadius", "minRadius", "rotatePerSecond"})
                    EXPECT_TRUE(list[key].isNumber()) << key;
                // Short bursts: the game removes each system once it is done.
                EXPECT_GE(list["duration"].realValue(), 0);

                const std::string texture = list["textureFileName"].stringValue();
                ASSERT_FALSE(texture.empty());
                if (auto texturePath = KNFileUtils::sharedFileUtils()->fullPathForFilename(texture)) {
                    ++fromFile;
                    EXPECT_TRUE(pictureSize(*texturePath));
                    continue;
                }
                // Not a bundle file: the engine decodes the embedded picture.
                ++embedded;
                const std::string text = list["textureImageData"].stringValue();
                unsigned char* zipped = nullptr;
                const std::uint32_t zippedLength =
                    base64Decode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &zipped);
                ASSERT_TRUE(zipped);
                unsigned char* bytes = nullptr;
                const std::uint32_t length = knInflateMemory(zipped, zippedLength, &bytes);
                free(zipped);
                ASSERT_TRUE(bytes);
                platform::AutoreleasePool pool;
                EXPECT_TRUE(platform::Image::imageWithData(bytes, length));
                free(bytes);
            }
        }
    }
    EXPECT_GT(embedded, 0);
    EXPECT_GT(fromFile, 0);
}

// The pop is the child's reward: each animal bursts into shreds of its own
// balloon colour (the particle colour tints the white shred picture), and a
// large, bright bloom goes off with them.
TEST_F(SharedBundleTest, EachAnimalPopsIntoShredsOfItsColourWithALargeBrightBurst) {
    const Value systems = bundleList("ParticleSystem");
    for (const knot_assets::Animal& animal : knot_assets::animalCatalog()) {
        SCOPED_TRACE(animal.name);
        bool shreds = false;
        double largest = 0, brightest = 0;
        for (const Value& file : systems[animal.name]["ParticleType"].arrayValue()) {
            const Value list = bundleList(std::filesystem::path(file.stringValue()).stem().string());
            ASSERT_TRUE(list.isDictionary()) << file.stringValue();
            if (list["textureFileName"].stringValue() == "balloonShred.png") {
                shreds = true;
                EXPECT_NEAR(list["startColorRed"].realValue(), animal.body.r, 0.01);
                EXPECT_NEAR(list["startColorGreen"].realValue(), animal.body.g, 0.01);
                EXPECT_NEAR(list["startColorBlue"].realValue(), animal.body.b, 0.01);
                EXPECT_LE(list["startColorVarianceRed"].realValue(), 0.05);
                continue;
            }
            largest = std::max(largest, list["startParticleSize"].realValue());
            // Saturated and opaque: the strongest channel high, the weakest low.
            const double r = list["startColorRed"].realValue(), g = list["startColorGreen"].realValue(),
                         b = list["startColorBlue"].realValue();
            brightest =
                std::max(brightest, (std::max({r, g, b}) - std::min({r, g, b})) * list["startColorAlpha"].realValue() *
                                        std::min(1.0, list["maxParticles"].realValue() / 30.0));
        }
        EXPECT_TRUE(shreds) << "no shreds";
        EXPECT_GE(largest, 150) << "a bloom as large as the balloon was";
        EXPECT_GE(brightest, 0.5);
    }
}

TEST_F(SharedBundleTest, EverySoundKeyNamesAFileThatDecodes) {
    const std::map<std::string, std::vector<std::string>> lists = {
        {"InflationLayerSounds", {"swipedSound", "inflationCompleteSound"}},
        {"BlurLayerSounds", {"balloonMake", "stageComplete", "balloonDone"}},
        {"MovesPopLayerSounds", {"balloonExpand", "balloonLeak", "balloonPop", "cameraDissolve", "cameraPictureTake"}},
    };
    // The hints' keys may sit in either of the inflation layer's two lists.
    const std::vector<std::string> hintKeys = {"blowIconSound", "hintSound", "shakeHint", "scribbleHint"};
    platform::Bundle* bundle = platform::Bundle::mainBundle();
    std::set<std::string> files = {"balloonblow.mp3", "airLeak.aif", "balloonPop.aif"};

    Value inflationKeys;
    for (const auto& [list, keys] : lists) {
        SCOPED_TRACE(list);
        const Value sounds = bundleList(list);
        ASSERT_TRUE(sounds.isDictionary());
        for (const std::string& key : keys) {
            ASSERT_TRUE(sounds[key].isString()) << key;
            files.insert(sounds[key].string());
        }
        if (list != "MovesPopLayerSounds")
            for (const auto& [key, file] : sounds.dictionaryValue()) inflationKeys.set(key, file);
    }
    for (const std::string& key : hintKeys) {
        ASSERT_TRUE(inflationKeys[key].isString()) << key;
        files.insert(inflationKeys[key].string());
    }

    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        // The game splits the name into base name and extension.
        const fs::path name(file);
        auto path = bundle->pathForResource(name.stem().string(), name.extension().string().substr(1));
        ASSERT_TRUE(path);
        EXPECT_GT(decodedSamples(*path), 2000);
    }
}

TEST_F(SharedBundleTest, ApplicationFilesCarryWhatLaunchReads) {
    platform::Bundle* bundle = platform::Bundle::mainBundle();
    EXPECT_TRUE(bundle->objectForInfoDictionaryKey("CFBundleShortVersionString").isString());
    const Value& orientations = bundle->objectForInfoDictionaryKey("UISupportedInterfaceOrientations");
    ASSERT_TRUE(orientations.isArray());
    for (const Value& o : orientations.arrayValue())
        EXPECT_TRUE(o.string() == "UIInterfaceOrientationLandscapeLeft" ||
                    o.string() == "UIInterfaceOrientationLandscapeRight")
            << o.string();
    // Without an id the game reports nothing to the social network.
    EXPECT_TRUE(bundle->objectForInfoDictionaryKey("KithAppID").isNull());

    auto settings = bundle->pathForResource("Settings", "bundle");
    ASSERT_TRUE(settings);
    const Value root = plistAt(*settings + "/Root.plist");
    ASSERT_TRUE(root["PreferenceSpecifiers"].isArray());
    std::set<std::string> keys;
    for (const Value& specifier : root["PreferenceSpecifiers"].arrayValue()) {
        if (!specifier["Key"].isString()) continue;
        keys.insert(specifier["Key"].string());
        EXPECT_TRUE(specifier["DefaultValue"].isBoolean()) << specifier["Key"].string();
    }
    EXPECT_TRUE(keys.count("savePicturesToAlbum"));

    // The title drawn on saved pictures, from the main string table.
    const Value strings = plistAt(bundle->pathForResource("Localizable", "strings"));
    EXPECT_FALSE(strings["Knotterbeast"].stringValue().empty());

    // The face the picture title asks for, as a TrueType file under its name.
    auto font = bundle->pathForResource("Arial Rounded MT Bold", "ttf");
    ASSERT_TRUE(font);
    const std::string bytes = readBytes(*font);
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\0\1\0\0", 4));
    const int tables = (static_cast<unsigned char>(bytes[4]) << 8) | static_cast<unsigned char>(bytes[5]);
    std::set<std::string> tags;
    for (int i = 0; i < tables && 12 + 16 * i + 4 <= int(bytes.size()); ++i) tags.insert(bytes.substr(12 + 16 * i, 4));
    for (const char* tag : {"cmap", "glyf", "name", "head"}) EXPECT_TRUE(tags.count(tag)) << tag;
}

TEST_F(SharedBundleTest, ParentsSectionConfigurationHasEveryKeyItsReadersTake) {
    platform::Bundle* bundle = platform::Bundle::mainBundle();
    const Value config = bundleList("Config");
    const Value strings = plistAt(bundle->pathForResource("Localizable", "strings"));
    ASSERT_TRUE(config.isDictionary());
    ASSERT_TRUE(strings.isDictionary());
    auto translated = [&](const Value& key) {
        EXPECT_TRUE(strings[key.stringValue()].isString()) << "no translation for \"" << key.stringValue() << "\"";
    };
    auto loopback = [](const std::string& address) {
        return address.rfind("http://127.0.0.1:", 0) == 0 || address.rfind("127.0.0.1:", 0) == 0;
    };

    const Value& server = config["Server"];
    for (const char* key : {"Scheme", "Host", "APIPath", "AppObjectID"})
        EXPECT_FALSE(server[key].stringValue().empty()) << key;
    EXPECT_TRUE(loopback(server["Host"].stringValue())) << server["Host"].stringValue();
    EXPECT_TRUE(!config.contains("DebugMode") || config["DebugMode"].isBoolean());
    EXPECT_FALSE(config["PAID"].stringValue().empty());

    const std::set<std::string> rows = {"share", "rate", "feedback", "info", "moreapps"};
    std::set<std::string> seen;
    for (const Value& row : config["Menu"].arrayValue()) {
        const std::string id = row["id"].stringValue();
        SCOPED_TRACE(id);
        EXPECT_TRUE(rows.count(id));
        seen.insert(id);
        translated(row["title"]);
        const std::string colour = row["icon-color"].stringValue();
        EXPECT_EQ(colour.size(), 6u);
        EXPECT_EQ(colour.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
        auto icon = bundle->pathForResource(row["icon"].stringValue(), "");
        ASSERT_TRUE(icon);
        EXPECT_TRUE(pictureSize(*icon));
    }
    EXPECT_EQ(seen, rows);

    for (const char* device : {"iPad", "iPhone"}) {
        SCOPED_TRACE(device);
        const Value& share = config["Share"][device];
        EXPECT_TRUE(loopback(share["Gift"]["link"].stringValue()));
        translated(share["Email"]["Subject"]);
        translated(share["Email"]["Body"]);
        EXPECT_FALSE(share["Email"]["link"].stringValue().empty());
        for (const char* social : {"Twitter", "Kith"}) {
            translated(share[social]["Body"]);
            EXPECT_FALSE(share[social]["link"].stringValue().empty());
        }
    }
    ASSERT_GE(config["Feedback"]["To"].count(), 1u);
    for (const Value& to : config["Feedback"]["To"].arrayValue()) EXPECT_TRUE(to.isString());
    EXPECT_TRUE(config["Feedback"]["Subject"].isString());
    EXPECT_TRUE(loopback(config["Rate"].stringValue()));

    // Texts the parents screens look up by their English wording.
    for (const char* key : {"Hold for Parents Section", "For Parents", "Information", "More Apps", "Love",
                            "Please rate us in App store!", "No, thanks", "Rate now", "Ask me later", "Cancel", "Gift",
                            "Email", "OK", "This device is not able to send email.", "Hi Parents!"})
        translated(key);
}

TEST_F(SharedBundleTest, ParentsSectionBundlesHoldTheirPicturesSoundAndPage) {
    platform::Bundle* bundle = platform::Bundle::mainBundle();
    platform::AutoreleasePool pool;
    auto assetsPath = bundle->pathForResource("Assets", "bundle");
    ASSERT_TRUE(assetsPath);
    platform::Bundle* assets = platform::Bundle::bundleWithPath(*assetsPath);
    ASSERT_TRUE(assets);
    for (const char* name : {"landscape-shadow-iphone", "portrait-shadow-iphone", "shareAppIcon",
                             "icon-app-information", "icon-x", "icon-back", "icon-app-more"}) {
        // Pages name them as "Assets.bundle/<name>.png" from the main bundle.
        auto path = bundle->pathForResource(std::string("Assets.bundle/") + name, "png");
        ASSERT_TRUE(path) << name;
        EXPECT_TRUE(pictureSize(*path)) << name;
        EXPECT_TRUE(assets->pathForResource(name, "png")) << name;
    }
    auto refusal = assets->pathForResource("failSoundUhUh", "mp3");
    ASSERT_TRUE(refusal);
    EXPECT_GT(decodedSamples(*refusal), 2000);

    for (const char* name : {"PGProgressHUD.bundle/success", "PGProgressHUD.bundle/error"}) {
        auto path = bundle->pathForResource(name, "png");
        ASSERT_TRUE(path) << name;
        EXPECT_TRUE(pictureSize(*path)) << name;
    }

    auto page = bundle->pathForResource("privacy-policy", "html");
    ASSERT_TRUE(page);
    const std::string html = readBytes(*page);
    EXPECT_NE(html.find("<html"), std::string::npos);
    EXPECT_NE(html.find("</html>"), std::string::npos);
}

// A build of one animal plus the shared content gives, file for file, the
// same bytes as the full bundle built before the tests: nothing in the
// shared content depends on the run. (The timing lists and the first-frames
// sheet hold only the animals built, so they differ by design.)
TEST(SharedBundleTool, AFreshBuildGivesTheSameBytesAsTheBundle) {
    ASSERT_TRUE(fs::is_directory(knot_test::testBundleDir()));
    knot_test::TempDir scratch;
    const fs::path out = scratch.path() / "bundle";
    knot_assets::runProgram({knot_test::bundleToolPath(), "--out", out.string(), "--sources",
                             knot_test::assetSourcesDir(), "--animals", "sheep", "--jobs", "2"});
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (!entry.is_regular_file()) continue;
        const fs::path relative = fs::relative(entry.path(), out);
        if (relative.string().rfind("MovieTimings", 0) == 0) continue;
        if (relative.string().rfind("InflationFrames1", 0) == 0) continue;
        const fs::path original = fs::path(knot_test::testBundleDir()) / relative;
        ASSERT_TRUE(fs::exists(original)) << relative;
        EXPECT_TRUE(readBytes(entry.path()) == readBytes(original)) << relative << " differs";
        ++compared;
    }
    EXPECT_GT(compared, 100);
}

}  // namespace

}  // namespace shared_bundle_test_cpp
