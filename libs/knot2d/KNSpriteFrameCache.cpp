/*
 * Keeps sprite frames by name, filled from property-list sprite sheets. A load call skips a sheet
 * already recorded, reads the file and passes its dictionary to addFrames, which turns each entry
 * into a frame by way of readFrame; the sheet is recorded only after that. Three tables work
 * together: frames by real name, aliases pointing to real names, and the names of loaded sheets.
 * Removing frames by name or as unused also forgets the loaded sheets, so that they can be read
 * again.
 */
#include "knot2d/KNSpriteFrameCache.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "knot2d/KNTexture2D.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

using platform::Point;
using platform::Rect;
using platform::Size;
using platform::Value;

namespace {

platform::SharedInstance<KNSpriteFrameCache> gSharedSpriteFrameCache;

// The numbers of a geometry string such as "{{1,2},{3,4}}", in order. Braces,
// commas and blanks separate them; anything else makes the string unreadable.
std::vector<double> numbersIn(const std::string& s) {
    // For "{{1,2},{3,4}}" the loop steps over the separators and collects 1, 2, 3, 4. strtod
    // leaves end at p when no number starts there, as at the x of "{1,2x}"; the empty result then
    // fails the callers' count check, so half-read geometry is not used.
    std::vector<double> numbers;
    const char* p = s.c_str();
    while (*p) {
        if (*p == '{' || *p == '}' || *p == ',' || *p == ' ' || *p == '\t' || *p == '\n') {
            ++p;
            continue;
        }
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (end == p) return {};
        numbers.push_back(v);
        p = end;
    }
    return numbers;
}

// Absent or malformed strings read as the zero value.
Rect rectFromString(const Value& v) {
    const std::vector<double> n = numbersIn(v.string());
    if (n.size() != 4) return {};
    return {{n[0], n[1]}, {n[2], n[3]}};
}

Point pointFromString(const Value& v) {
    const std::vector<double> n = numbersIn(v.string());
    if (n.size() != 2) return {};
    return {n[0], n[1]};
}

Size sizeFromString(const Value& v) {
    const std::vector<double> n = numbersIn(v.string());
    if (n.size() != 2) return {};
    return {n[0], n[1]};
}

// "dir/sheet.plist" -> "dir"; "sheet.plist" -> "".
std::string deletingLastPathComponent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    // A sheet in the root keeps its slash: "/sheet.plist" gives "/", not the empty string that
    // stands for no directory.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string appendingPathComponent(const std::string& dir, const std::string& component) {
    if (dir.empty()) return component;
    if (dir.back() == '/') return dir + component;
    return dir + "/" + component;
}

// "dir/sheet.plist" -> "dir/sheet.png".
std::string withPngExtension(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // A dot in a directory name is no extension: in "v1.2/sheet" the dot is at 2 and the slash at
    // 4, so the path just gains ".png". Nor is a dot right after the slash: "dir/.plist" becomes
    // "dir/.plist.png".
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? path.substr(0, dot) : path) + ".png";
}

// One sheet entry in a form shared by all the formats. addFrames gives these numbers to the pixel
// initialisers, so they count as pixels, not points.
struct FrameGeometry {
    Rect rect;
    bool rotated = false;
    Point offset;
    Size originalSize;
};

FrameGeometry readFrame(const Value& frame, std::int64_t format) {
    FrameGeometry g;
    switch (format) {
        case 0: {
            // Sheet numbers are single precision.
            g.rect = {{frame["x"].floatValue(), frame["y"].floatValue()},
                      {frame["width"].floatValue(), frame["height"].floatValue()}};
            g.offset = {frame["offsetX"].floatValue(), frame["offsetY"].floatValue()};
            // Some tools wrote negative untrimmed sizes.
            g.originalSize = {double(std::llabs(frame["originalWidth"].integerValue())),
                              double(std::llabs(frame["originalHeight"].integerValue()))};
            break;
        }
        case 1:
        case 2:
            g.rect = rectFromString(frame["frame"]);
            // Format 1 ignores a "rotated" key even when the entry has one.
            g.rotated = format == 2 && frame["rotated"].boolValue();
            g.offset = pointFromString(frame["offset"]);
            g.originalSize = sizeFromString(frame["sourceSize"]);
            break;
        case 3: {
            const Size spriteSize = sizeFromString(frame["spriteSize"]);
            const Rect textureRect = rectFromString(frame["textureRect"]);
            // The size part of textureRect is ignored: a textureRect of {{10,20},{40,30}} with a
            // spriteSize of {30,40} gives {{10,20},{30,40}}.
            g.rect = {textureRect.origin, spriteSize};
            g.rotated = frame["textureRotated"].boolValue();
            g.offset = pointFromString(frame["spriteOffset"]);
            g.originalSize = sizeFromString(frame["spriteSourceSize"]);
            break;
        }
        default: break;
    }
    return g;
}

}  // namespace

// --- Shared instance -----------------------------------------------------------

KNSpriteFrameCache* KNSpriteFrameCache::sharedSpriteFrameCache() {
    return gSharedSpriteFrameCache.get(&KNSpriteFrameCache::init);
}

void KNSpriteFrameCache::purgeSharedSpriteFrameCache() { gSharedSpriteFrameCache.purge(); }

KNSpriteFrameCache::KNSpriteFrameCache() {
    KNAssert(!gSharedSpriteFrameCache.peek(), "Attempted to allocate a second instance of a singleton.");
}

KNSpriteFrameCache::~KNSpriteFrameCache() = default;

bool KNSpriteFrameCache::init() {
    _spriteFrames.clear();
    _spriteFramesAliases.clear();
    _loadedFilenames.clear();
    return true;
}

std::string KNSpriteFrameCache::description() const {
    return platform::format("<%s = %p | num of sprite frames =  %lu>", className().c_str(),
                            static_cast<const void*>(this), static_cast<unsigned long>(_spriteFrames.size()));
}

// --- Adding --------------------------------------------------------------------

void KNSpriteFrameCache::addFrames(const Value& dictionary, const std::string* textureFilename, KNTexture2D* texture) {
    const Value& metadata = dictionary["metadata"];
    const Value& frames = dictionary["frames"];
    const std::int64_t format = metadata.isDictionary() ? metadata["format"].integerValue() : 0;
    // The unsigned cast lets one comparison cover both ends: -1 wraps to a huge value and fails
    // just as 4 does.
    KNAssert(static_cast<std::uint64_t>(format) < 4,
             "format is not supported for KNSpriteFrameCache addSpriteFramesWithDictionary:textureFilename:");

    for (const auto& [frameName, frameDict] : frames.dictionaryValue()) {
        const FrameGeometry g = readFrame(frameDict, format);
        if (format == 3) {
            // Each alias maps to the real name, not to the frame, so a frame replaced later under
            // that name is found through its aliases too.
            for (const Value& alias : frameDict["aliases"].arrayValue()) {
                _spriteFramesAliases[alias.stringValue()] = frameName;
            }
        }
        // A frame already stored under this name is replaced. The public overloads pass either a
        // file name or a texture, and a non-null file name decides which initialiser runs.
        _spriteFrames[frameName] = platform::make<KNSpriteFrame>([&](KNSpriteFrame& frame) {
            return textureFilename
                       ? frame.initWithTextureFilename(*textureFilename, g.rect, g.rotated, g.offset, g.originalSize)
                       : frame.initWithTexture(texture, g.rect, g.rotated, g.offset, g.originalSize);
        });
    }
}

void KNSpriteFrameCache::addSpriteFramesWithDictionary(const Value& dictionary, const std::string& textureFilename) {
    addFrames(dictionary, &textureFilename, nullptr);
}

void KNSpriteFrameCache::addSpriteFramesWithDictionary(const Value& dictionary, KNTexture2D* texture) {
    addFrames(dictionary, nullptr, texture);
}

std::optional<Value> KNSpriteFrameCache::readSheet(const std::string& plist) {
    // An empty result covers three failures: a name that cannot be resolved, a file that cannot be
    // read as a property list, and a root that is not a dictionary. The log entry is made here, so
    // callers just return.
    const std::optional<std::string> path = KNFileUtils::sharedFileUtils()->fullPathForFilename(plist);
    std::optional<Value> sheet;
    if (path) sheet = platform::propertyListFromFile(*path);
    if (!sheet || !sheet->isDictionary()) {
        platform::log("knot2d: KNSpriteFrameCache: could not read sprite sheet %s", plist.c_str());
        return std::nullopt;
    }
    return sheet;
}

void KNSpriteFrameCache::addSpriteFramesWithFile(const std::string& plist, const std::string& textureFilename) {
    KNAssert(!textureFilename.empty(), "textureReference should not be nil");
    KNAssert(!plist.empty(), "plist filename should not be nil");
    // The check looks at the plist name alone, spelled as the caller gave it. Asking for a loaded
    // sheet with another texture changes nothing until the sheet is forgotten.
    if (_loadedFilenames.count(plist)) return;
    const std::optional<Value> sheet = readSheet(plist);
    if (!sheet) return;  // not recorded: a later request reads the file again
    addSpriteFramesWithDictionary(*sheet, textureFilename);
    _loadedFilenames.insert(plist);
}

void KNSpriteFrameCache::addSpriteFramesWithFile(const std::string& plist, KNTexture2D* texture) {
    KNAssert(texture != nullptr, "textureReference should not be nil");
    KNAssert(!plist.empty(), "plist filename should not be nil");
    if (_loadedFilenames.count(plist)) return;
    const std::optional<Value> sheet = readSheet(plist);
    if (!sheet) return;
    addSpriteFramesWithDictionary(*sheet, texture);
    _loadedFilenames.insert(plist);
}

void KNSpriteFrameCache::addSpriteFramesWithFile(const std::string& plist) {
    KNAssert(!plist.empty(), "plist filename should not be nil");
    if (_loadedFilenames.count(plist)) return;
    const std::optional<Value> sheet = readSheet(plist);
    if (!sheet) return;
    addSpriteFramesWithDictionary(*sheet, textureFileOfSheet(plist, *sheet));
    _loadedFilenames.insert(plist);
}

std::string KNSpriteFrameCache::textureFileOfSheet(const std::string& plist, const Value& sheet) {
    const Value& metadata = sheet["metadata"];
    // The name in the metadata is relative to the sheet: "ui/icons.plist" with "icons_a.png" gives
    // "ui/icons_a.png". Without one, the image is expected beside the sheet, here as
    // "ui/icons.png".
    if (metadata.isDictionary() && metadata.contains("textureFileName"))
        return appendingPathComponent(deletingLastPathComponent(plist), metadata["textureFileName"].stringValue());
    return withPngExtension(plist);
}

void KNSpriteFrameCache::addSpriteFrame(KNSpriteFrame* frame, const std::string& frameName) {
    _spriteFrames[frameName] = frame;
}

// --- Removing --------------------------------------------------------------------

void KNSpriteFrameCache::removeSpriteFrames() {
    // The tables are emptied together: with the loaded names left in place, a later request for a
    // sheet would return early and add no frames.
    _spriteFrames.clear();
    _spriteFramesAliases.clear();
    _loadedFilenames.clear();
}

void KNSpriteFrameCache::removeUnusedSpriteFrames() {
    bool removed = false;
    for (auto it = _spriteFrames.begin(); it != _spriteFrames.end();) {
        // A count of 1 is the table's own reference. A frame that was handed out but not retained
        // therefore counts as unused.
        if (it->second->retainCount() == 1) {
            it = _spriteFrames.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    // The tables do not note which sheet a frame came from, so all sheets are forgotten. Reloading
    // one also replaces its surviving frames with new objects.
    if (removed) _loadedFilenames.clear();
}

void KNSpriteFrameCache::removeSpriteFrameByName(const std::string& name) {
    if (name.empty()) return;
    auto alias = _spriteFramesAliases.find(name);
    if (alias != _spriteFramesAliases.end()) {
        // The alias entry holds the real name, so it has to be used before that entry is erased.
        _spriteFrames.erase(alias->second);
        _spriteFramesAliases.erase(alias);
    } else {
        _spriteFrames.erase(name);
    }
    _loadedFilenames.clear();
}

void KNSpriteFrameCache::removeSpriteFramesFromFile(const std::string& plist) {
    // The sheet is read again to learn its frame names, which are not kept per sheet. The loaded
    // mark goes even when reading fails.
    const std::optional<Value> sheet = readSheet(plist);
    if (sheet) removeSpriteFramesFromDictionary(*sheet);
    _loadedFilenames.erase(plist);
}

void KNSpriteFrameCache::removeSpriteFramesFromDictionary(const Value& dictionary) {
    for (const auto& entry : dictionary["frames"].dictionaryValue()) _spriteFrames.erase(entry.first);
}

void KNSpriteFrameCache::removeSpriteFramesFromTexture(KNTexture2D* texture) {
    for (auto it = _spriteFrames.begin(); it != _spriteFrames.end();) {
        // A frame that holds only a file name is resolved through the texture cache here, which
        // may load the image just for the comparison.
        if (it->second->texture() == texture) {
            it = _spriteFrames.erase(it);
        } else {
            ++it;
        }
    }
}

// --- Lookup ----------------------------------------------------------------------

KNSpriteFrame* KNSpriteFrameCache::spriteFrameByName(const std::string& name) const {
    // Real names win over aliases. An alias can outlive its frame, so its target is looked up and
    // checked again before use.
    auto found = _spriteFrames.find(name);
    if (found != _spriteFrames.end()) return found->second.get();
    auto alias = _spriteFramesAliases.find(name);
    if (alias == _spriteFramesAliases.end()) return nullptr;
    found = _spriteFrames.find(alias->second);
    return found == _spriteFrames.end() ? nullptr : found->second.get();
}
