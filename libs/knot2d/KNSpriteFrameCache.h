// KNSpriteFrameCache: the process-wide table of sprite frames by name, filled
// from sprite-sheet property lists and read by sprites, animations and the
// game.
//
//   KNSpriteFrameCache* cache = KNSpriteFrameCache::sharedSpriteFrameCache();
//   cache->addSpriteFramesWithFile("animals.plist");    // texture animals.png
//   KNSprite* s = KNSprite::spriteWithSpriteFrameName("cat_01.png");
//
// A sheet's root dictionary holds "frames" (name -> frame dictionary) and an
// optional "metadata" with "format" (0 to 3; 0 without metadata) and
// "textureFileName". All lengths in a sheet are pixels of the texture:
//
//   format 0   x, y, width, height, offsetX, offsetY, originalWidth, originalHeight
//   format 1   frame "{{x,y},{w,h}}", offset "{x,y}", sourceSize "{w,h}"
//   format 2   as 1, plus rotated (boolean)
//   format 3   spriteSize, spriteOffset, spriteSourceSize, textureRect (origin
//              only), textureRotated, aliases (further names of the frame)
//
// A sheet file is read once while its name stays in the loaded set. A file
// that cannot be read adds nothing and is not recorded, so a later request
// tries it again.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "knot2d/KNSpriteFrame.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class KNTexture2D;

class KNSpriteFrameCache : public platform::Object {
public:
    // Created on first use.
    static KNSpriteFrameCache* sharedSpriteFrameCache();
    // Releases the shared cache; the next sharedSpriteFrameCache makes a new one.
    static void purgeSharedSpriteFrameCache();

    // Asserts "Attempted to allocate a second instance of a singleton." while
    // the shared instance exists.
    KNSpriteFrameCache();
    bool init();

    // "<KNSpriteFrameCache = 0x... | num of sprite frames =  N>".
    std::string description() const override;

    // --- Adding ----------------------------------------------------------------
    // The frames of a sheet dictionary; each holds the texture's file name
    // (loaded through the texture cache on request) or the texture itself.
    // Asserts on a format of 4 or more.
    void addSpriteFramesWithDictionary(const platform::Value& dictionary, const std::string& textureFilename);
    void addSpriteFramesWithDictionary(const platform::Value& dictionary, KNTexture2D* texture);
    // The sheet file (found through KNFileUtils) with the given texture, unless
    // it was loaded already. Asserts on an empty name or texture reference.
    void addSpriteFramesWithFile(const std::string& plist, const std::string& textureFilename);
    void addSpriteFramesWithFile(const std::string& plist, KNTexture2D* texture);
    // The texture is the metadata's "textureFileName" beside the sheet, or
    // the sheet's name with the extension "png".
    void addSpriteFramesWithFile(const std::string& plist);
    // Older names: the file form forwards to addSpriteFramesWithFile with the
    // texture's file name; the dictionary form only asserts "unimplemented.
    // Use addSpriteFramesWithFile:textureFile: instead".
    void addSpriteFramesWithFileTextureFile(const std::string& plist, const std::string& textureFile);
    void addSpriteFramesWithDictionaryTextureFile(const platform::Value& dictionary, const std::string& textureFile);
    // Replaces any frame of that name.
    void addSpriteFrame(KNSpriteFrame* frame, const std::string& frameName);

    // --- Removing ----------------------------------------------------------------
    // Frames, aliases and the loaded-file set.
    void removeSpriteFrames();
    // Frames that only the cache holds. When any went, every sheet may be read
    // again.
    void removeUnusedSpriteFrames();
    // The frame of the name, or of the alias (the alias goes too). Every sheet
    // may be read again afterwards.
    void removeSpriteFrameByName(const std::string& name);
    // The sheet's frames (not its aliases); the sheet may be read again.
    void removeSpriteFramesFromFile(const std::string& plist);
    void removeSpriteFramesFromDictionary(const platform::Value& dictionary);
    // Frames whose texture is this one. Frames holding only a file name are
    // asked for their texture, which may load it.
    void removeSpriteFramesFromTexture(KNTexture2D* texture);

    // --- Lookup --------------------------------------------------------------------
    // The frame of the name, else of the alias, else null (no message).
    KNSpriteFrame* spriteFrameByName(const std::string& name) const;

    // The texture file of the sheet `sheet` read from `plist`: the one its
    // metadata names, in the sheet's folder, else the sheet's name with
    // ".png".
    static std::string textureFileOfSheet(const std::string& plist, const platform::Value& sheet);

    // For tests and tools: what the cache holds.
    std::size_t frameCount() const { return _spriteFrames.size(); }
    bool isLoaded(const std::string& plist) const { return _loadedFilenames.count(plist) != 0; }

protected:
    ~KNSpriteFrameCache() override;

private:
    // A sheet's dictionary, or nothing (logged) when the file cannot be read.
    [[nodiscard]] static std::optional<platform::Value> readSheet(const std::string& plist);
    void addFrames(const platform::Value& dictionary, const std::string* textureFilename, KNTexture2D* texture);

    std::map<std::string, platform::Ref<KNSpriteFrame>> _spriteFrames;
    std::map<std::string, std::string> _spriteFramesAliases;
    std::set<std::string> _loadedFilenames;
};
