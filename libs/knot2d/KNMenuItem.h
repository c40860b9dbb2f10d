// Menu items: the buttons of a KNMenu. The menu selects an item while a
// finger is on it, unselects it when the finger leaves, and activates it when
// the finger lifts over it; activation calls the item's block with the item.
//
//   KNMenuItemImage* play = KNMenuItemImage::itemWithNormalImage("play.png", "play_down.png",
//                                                                [](KNMenuItem*) { startGame(); });
//   KNMenuItemFont* quit = KNMenuItemFont::itemWithString("Quit", this, KN_SEL(Title::quit));
//   KNMenuItemToggle* sound = KNMenuItemToggle::itemWithItems({on, off}, [](KNMenuItem* t) { ... });
//
// The family:
//
//   item          selected                   disabled                  on activation
//   KNMenuItem    -                          -                         -
//   Label         grows to 1.2x in 0.1 s     label greyed (126,126,126) stops actions, resets scale
//   AtlasFont     as label (a KNLabelAtlas)  as label                  as label
//   Font          as label (a KNLabelTTF)    as label                  as label
//   Sprite        the selected image         the disabled image        -
//   Image         as sprite (from files)     as sprite                 -
//   Toggle        its sub-item's look        all sub-items disabled    shows the next sub-item
//
// A target and selector become a block that sends the selector to the target
// with the item; the target is not retained (a target that is gone receives
// nothing). Unless told otherwise, an item drops its block when it is cleaned
// up (removed with clean-up), and then activates no more.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "knot2d/KNNode.h"
#include "platform/foundation/Geometry.h"
#include "platform/foundation/Selector.h"

class KNSpriteFrame;

// The tag of a label item's zoom action.
inline constexpr std::int64_t kKNZoomActionTag = 0xC0C05002;

class KNMenuItem : public KNNodeRGBA {
public:
    // Older names: the active area replaced the rectangle. Both assert.
    platform::Rect rect() const;
    void setRect(const platform::Rect& rect);
    using Block = std::function<void(KNMenuItem* sender)>;

    static KNMenuItem* itemWithTarget(platform::Object* target, const platform::Selector& selector);
    static KNMenuItem* itemWithBlock(Block block);

    KNMenuItem() = default;
    // No block.
    bool init() override;
    bool initWithTarget(platform::Object* target, const platform::Selector& selector);
    // Anchor (0.5, 0.5), enabled, unselected, block released at clean-up.
    bool initWithBlock(Block block);

    // Also makes the whole item the active area.
    void setContentSize(const platform::Size& contentSize) override;
    void cleanup() override;

    virtual void selected();
    virtual void unselected();
    // Calls the block with the item, when enabled and a block is set.
    virtual void activate();

    bool isEnabled() const { return _isEnabled; }
    virtual void setIsEnabled(bool enabled);
    bool isSelected() const { return _isSelected; }
    void setBlock(Block block) { _block = std::move(block); }
    void setTarget(platform::Object* target, const platform::Selector& selector);
    bool hasBlock() const { return static_cast<bool>(_block); }
    bool releaseBlockAtCleanup() const { return _releaseBlockAtCleanup; }
    void setReleaseBlockAtCleanup(bool release) { _releaseBlockAtCleanup = release; }
    // Where a touch hits the item, in its own space.
    const platform::Rect& activeArea() const { return _activeArea; }
    void setActiveArea(const platform::Rect& area) { _activeArea = area; }

protected:
    ~KNMenuItem() override = default;

    // The block that sends `selector` to `target` with the item.
    static Block blockFor(platform::Object* target, const platform::Selector& selector);

    Block _block;
    bool _isEnabled = false;
    bool _isSelected = false;
    bool _releaseBlockAtCleanup = true;
    platform::Rect _activeArea{};
};

// An item that shows a label: any node with a text (KNLabelProtocol) and a
// colour (KNRGBAProtocol).
class KNMenuItemLabel : public KNMenuItem {
public:
    // Without a callback.
    static KNMenuItemLabel* itemWithLabel(KNNode* label);
    static KNMenuItemLabel* itemWithLabel(KNNode* label, platform::Object* target, const platform::Selector& selector);
    static KNMenuItemLabel* itemWithLabel(KNNode* label, Block block);

    bool initWithLabel(KNNode* label, platform::Object* target, const platform::Selector& selector);
    // Asserts a label with a text and a colour.
    bool initWithLabel(KNNode* label, Block block);

    KNNode* label() const { return _label; }
    // Replaces the label (the old one is removed with clean-up); the item
    // takes the label's size.
    void setLabel(KNNode* label);
    // The label's text, and the item takes the label's new size.
    void setString(const std::string& string);

    void activate() override;
    void selected() override;
    void unselected() override;
    // Disabling greys the label; enabling gives it back its own colour.
    void setIsEnabled(bool enabled) override;
    knColor3B disabledColor() const { return _disabledColor; }
    void setDisabledColor(knColor3B color) { _disabledColor = color; }

protected:
    ~KNMenuItemLabel() override = default;

    KNNode* _label = nullptr;  // a child; the children array holds it
    knColor3B _colorBackup{255, 255, 255};
    knColor3B _disabledColor{126, 126, 126};
    float _originalScale = 1.0f;
};

// A label item over a character map (KNLabelAtlas).
class KNMenuItemAtlasFont : public KNMenuItemLabel {
public:
    // Older names, forwarding their arguments unchanged.
    template <class... A>
    static KNMenuItemAtlasFont* itemFromString(A&&... args) {
        return itemWithString(std::forward<A>(args)...);
    }
    template <class... A>
    bool initFromString(A&&... args) {
        return initWithString(std::forward<A>(args)...);
    }
    static KNMenuItemAtlasFont* itemWithString(const std::string& value, const std::string& charMapFile,
                                               std::int32_t itemWidth, std::int32_t itemHeight, char startCharMap);
    static KNMenuItemAtlasFont* itemWithString(const std::string& value, const std::string& charMapFile,
                                               std::int32_t itemWidth, std::int32_t itemHeight, char startCharMap,
                                               platform::Object* target, const platform::Selector& selector);
    static KNMenuItemAtlasFont* itemWithString(const std::string& value, const std::string& charMapFile,
                                               std::int32_t itemWidth, std::int32_t itemHeight, char startCharMap,
                                               Block block);

    // Asserts "value length must be greater than 0"; false when the map
    // cannot be loaded.
    bool initWithString(const std::string& value, const std::string& charMapFile, std::int32_t itemWidth,
                        std::int32_t itemHeight, char startCharMap, Block block);

protected:
    ~KNMenuItemAtlasFont() override = default;
};

// A label item over a TrueType label, in the class's font unless told
// otherwise (initially "Marker Felt" at 32).
class KNMenuItemFont : public KNMenuItemLabel {
public:
    // Older names, forwarding their arguments unchanged.
    template <class... A>
    static KNMenuItemFont* itemFromString(A&&... args) {
        return itemWithString(std::forward<A>(args)...);
    }
    template <class... A>
    bool initFromString(A&&... args) {
        return initWithString(std::forward<A>(args)...);
    }
    static void setFontSize(std::uint64_t size);
    static std::uint64_t fontSize();
    static void setFontName(const std::string& name);
    static const std::string& fontName();

    static KNMenuItemFont* itemWithString(const std::string& value);
    static KNMenuItemFont* itemWithString(const std::string& value, platform::Object* target,
                                          const platform::Selector& selector);
    static KNMenuItemFont* itemWithString(const std::string& value, Block block);

    bool initWithString(const std::string& value, platform::Object* target, const platform::Selector& selector);
    // Asserts "Value length must be greater than 0".
    bool initWithString(const std::string& value, Block block);

    // This item's font; each change makes a new label with the same text.
    std::uint64_t itemFontSize() const { return _fontSize; }
    void setItemFontSize(std::uint64_t size);
    const std::string& itemFontName() const { return _fontName; }
    void setItemFontName(const std::string& name);

protected:
    ~KNMenuItemFont() override = default;
    void recreateLabel();

    std::uint64_t _fontSize = 0;
    std::string _fontName;
};

// An item of three images (nodes with a colour): normal, selected and
// disabled; the last two may be missing.
class KNMenuItemSprite : public KNMenuItem {
public:
    // Older names, forwarding their arguments unchanged.
    template <class... A>
    static KNMenuItemSprite* itemFromNormalSprite(A&&... args) {
        return itemWithNormalSprite(std::forward<A>(args)...);
    }
    template <class... A>
    bool initFromNormalSprite(A&&... args) {
        return initWithNormalSprite(std::forward<A>(args)...);
    }
    static KNMenuItemSprite* itemWithNormalSprite(KNNode* normal, KNNode* selected);
    static KNMenuItemSprite* itemWithNormalSprite(KNNode* normal, KNNode* selected, platform::Object* target,
                                                  const platform::Selector& selector);
    static KNMenuItemSprite* itemWithNormalSprite(KNNode* normal, KNNode* selected, KNNode* disabled,
                                                  platform::Object* target, const platform::Selector& selector);
    static KNMenuItemSprite* itemWithNormalSprite(KNNode* normal, KNNode* selected, Block block);
    static KNMenuItemSprite* itemWithNormalSprite(KNNode* normal, KNNode* selected, KNNode* disabled, Block block);

    bool initWithNormalSprite(KNNode* normal, KNNode* selected, KNNode* disabled, platform::Object* target,
                              const platform::Selector& selector);
    bool initWithNormalSprite(KNNode* normal, KNNode* selected, KNNode* disabled, Block block);

    KNNode* normalImage() const { return _normalImage; }
    KNNode* selectedImage() const { return _selectedImage; }
    KNNode* disabledImage() const { return _disabledImage; }
    // Each replaces its image (the old one removed with clean-up); the
    // normal image also gives the item its size.
    void setNormalImage(KNNode* image);
    void setSelectedImage(KNNode* image);
    void setDisabledImage(KNNode* image);

    void selected() override;
    void unselected() override;
    void setIsEnabled(bool enabled) override;

protected:
    ~KNMenuItemSprite() override = default;
    void updateImagesVisibility();
    void replaceImage(KNNode*& slot, KNNode* image);

    KNNode* _normalImage = nullptr;  // children; the children array holds them
    KNNode* _selectedImage = nullptr;
    KNNode* _disabledImage = nullptr;
};

// A sprite item whose images come from files (or sprite frames).
class KNMenuItemImage : public KNMenuItemSprite {
public:
    // Older names, forwarding their arguments unchanged.
    template <class... A>
    static KNMenuItemImage* itemFromNormalImage(A&&... args) {
        return itemWithNormalImage(std::forward<A>(args)...);
    }
    template <class... A>
    bool initFromNormalImage(A&&... args) {
        return initWithNormalImage(std::forward<A>(args)...);
    }
    static KNMenuItemImage* itemWithNormalImage(const std::string& normal, const std::string& selected);
    static KNMenuItemImage* itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                platform::Object* target, const platform::Selector& selector);
    static KNMenuItemImage* itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                const std::string& disabled);
    static KNMenuItemImage* itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                const std::string& disabled, platform::Object* target,
                                                const platform::Selector& selector);
    static KNMenuItemImage* itemWithNormalImage(const std::string& normal, const std::string& selected, Block block);
    static KNMenuItemImage* itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                const std::string& disabled, Block block);

    bool initWithNormalImage(const std::string& normal, const std::string& selected, const std::string& disabled,
                             platform::Object* target, const platform::Selector& selector);
    // An empty name means no such image; false when the normal image cannot
    // be loaded.
    bool initWithNormalImage(const std::string& normal, const std::string& selected, const std::string& disabled,
                             Block block);

    void setNormalSpriteFrame(KNSpriteFrame* frame);
    void setSelectedSpriteFrame(KNSpriteFrame* frame);
    void setDisabledSpriteFrame(KNSpriteFrame* frame);

protected:
    ~KNMenuItemImage() override = default;
};

// An item that shows one of its sub-items and moves on to the next at each
// activation, before its block runs.
class KNMenuItemToggle : public KNMenuItem {
public:
    static KNMenuItemToggle* itemWithItems(const std::vector<KNMenuItem*>& items);
    static KNMenuItemToggle* itemWithItems(const std::vector<KNMenuItem*>& items, Block block);
    // The items up to the first null, as a terminated list reads.
    static KNMenuItemToggle* itemWithTarget(platform::Object* target, const platform::Selector& selector,
                                            std::initializer_list<KNMenuItem*> items);

    bool initWithItems(const std::vector<KNMenuItem*>& items, Block block);

    std::uint64_t selectedIndex() const { return _selectedIndex; }
    // Shows sub-item `index` in place of the current one. Asserts "Invalid
    // index for the toggle's items" beyond the sub-items.
    void setSelectedIndex(std::uint64_t index);
    // The sub-item at the selected index; null without sub-items.
    KNMenuItem* selectedItem() const;
    KNMenuItem* currentItem() const { return _currentItem; }
    const std::vector<platform::Ref<KNMenuItem>>& subItems() const { return _subItems; }
    void setSubItems(const std::vector<KNMenuItem*>& items);

    void selected() override;
    void unselected() override;
    void activate() override;
    void setIsEnabled(bool enabled) override;

protected:
    ~KNMenuItemToggle() override = default;

    std::uint64_t _selectedIndex = 0;
    std::vector<platform::Ref<KNMenuItem>> _subItems;
    KNMenuItem* _currentItem = nullptr;  // a child while shown
};
