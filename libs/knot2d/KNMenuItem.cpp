/*
 * Turns touches reported by a menu into a visual change and a callback. The creation routes lead
 * towards KNMenuItem::initWithBlock, with target and selector pairs first wrapped into a block by
 * blockFor, so activation has a single path to follow. Subclasses add child nodes for their look
 * and override the selection, activation and enabling hooks, calling the base versions to keep the
 * shared flags and the callback working. Child pointers are raw and rely on the node's children
 * array, while a toggle holds strong references because its hidden sub-items have no parent.
 * Content size follows the label, normal image or sub-item shown.
 */
#include "knot2d/KNMenuItem.h"

#include <limits>

#include "knot2d/KNActionInterval.h"
#include "knot2d/KNLabelAtlas.h"
#include "knot2d/KNLabelProtocol.h"
#include "knot2d/KNLabelTTF.h"
#include "knot2d/KNSprite.h"
#include "knot2d/knMacros.h"

using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

// Both zoom actions take the single-precision 0.1 s, widened.
constexpr double kZoomDuration = static_cast<double>(0.1f);
// The factor applies to the resting scale, so an item resting at 1.5 zooms to about 1.8.
constexpr float kZoomFactor = 1.2f;

// Returns null both for a null node and for a node without a colour, so callers test the result
// instead of checking the node first.
KNRGBAProtocol* colourOf(KNNode* node) { return dynamic_cast<KNRGBAProtocol*>(node); }

}  // namespace

// --- KNMenuItem ---------------------------------------------------------------------

KNMenuItem* KNMenuItem::itemWithTarget(platform::Object* target, const platform::Selector& selector) {
    return platform::makeAutoreleased<KNMenuItem>([&](KNMenuItem& i) { return i.initWithTarget(target, selector); });
}

KNMenuItem* KNMenuItem::itemWithBlock(Block block) {
    return platform::makeAutoreleased<KNMenuItem>([&](KNMenuItem& i) { return i.initWithBlock(std::move(block)); });
}

// A null std::function is empty, so an item made this way can be selected and enabled, but
// activate returns early until setBlock or setTarget supplies a callback.
bool KNMenuItem::init() { return initWithBlock(nullptr); }

bool KNMenuItem::initWithTarget(platform::Object* target, const platform::Selector& selector) {
    return initWithBlock(blockFor(target, selector));
}

// The common initialiser of the family. The base node must succeed before any field is set. The
// flag _isEnabled is false in a freshly constructed item and becomes true only here, so subclasses
// call this before they set up children whose look depends on it.
bool KNMenuItem::initWithBlock(Block block) {
    if (!KNNodeRGBA::init()) return false;
    _block = std::move(block);
    setAnchorPoint(Point{0.5, 0.5});
    _isEnabled = true;
    _isSelected = false;
    _releaseBlockAtCleanup = true;
    return true;
}

// Turns a target and selector into the same Block type that direct callers pass, so the rest of
// the class never has to tell the two kinds of callback apart.
KNMenuItem::Block KNMenuItem::blockFor(platform::Object* target, const platform::Selector& selector) {
    // Not retained: a target that is gone by the time the item is activated
    // receives nothing.
    platform::WeakRef<platform::Object> weakTarget(target);
    // Both captures are by value, because the block outlives this call and the caller's selector
    // reference. The target is locked on each call, and the strong reference t keeps it alive
    // until the selector returns.
    return [weakTarget, selector](KNMenuItem* sender) {
        if (platform::Ref<platform::Object> t = weakTarget.lock())
            selector.invoke(t.get(), static_cast<platform::Object*>(sender));
    };
}

// Replaces whatever callback was there, including one given as a block: an item has one callback
// at a time.
void KNMenuItem::setTarget(platform::Object* target, const platform::Selector& selector) {
    setBlock(blockFor(target, selector));
}

// Overwrites an active area set earlier. A custom touch area must therefore be set after the last
// size change, and again after anything that resizes the item, such as a new label text or normal
// image.
void KNMenuItem::setContentSize(const Size& contentSize) {
    KNNodeRGBA::setContentSize(contentSize);
    _activeArea = Rect{{0, 0}, contentSize};
}

void KNMenuItem::cleanup() {
    // Dropping the block also releases what it captured, which breaks a reference cycle when the
    // block holds an owner of this item. With the flag off, the callback survives clean-up and the
    // item can be activated again after being added back.
    if (_releaseBlockAtCleanup) _block = nullptr;
    KNNodeRGBA::cleanup();
}

// The base only records the state. It has no look of its own, so subclasses call this and then
// change their children.
void KNMenuItem::selected() { _isSelected = true; }

void KNMenuItem::unselected() { _isSelected = false; }

void KNMenuItem::activate() {
    if (!_isEnabled || !_block) return;
    // The block may remove the item (and clean it up, dropping the block)
    // while it runs: both stay alive until it returns.
    platform::Ref<KNMenuItem> keep(this);
    // A copy is needed besides the reference to the item: cleanup or setBlock may assign to _block
    // during the call, which would destroy the function object while it is still executing.
    Block block = _block;
    block(this);
}

void KNMenuItem::setIsEnabled(bool enabled) { _isEnabled = enabled; }

// --- KNMenuItemLabel -------------------------------------------------------------------

KNMenuItemLabel* KNMenuItemLabel::itemWithLabel(KNNode* label) { return itemWithLabel(label, Block()); }

KNMenuItemLabel* KNMenuItemLabel::itemWithLabel(KNNode* label, platform::Object* target,
                                                const platform::Selector& selector) {
    return itemWithLabel(label, blockFor(target, selector));
}

KNMenuItemLabel* KNMenuItemLabel::itemWithLabel(KNNode* label, Block block) {
    return platform::makeAutoreleased<KNMenuItemLabel>(
        [&](KNMenuItemLabel& i) { return i.initWithLabel(label, std::move(block)); });
}

bool KNMenuItemLabel::initWithLabel(KNNode* label, platform::Object* target, const platform::Selector& selector) {
    return initWithLabel(label, blockFor(target, selector));
}

bool KNMenuItemLabel::initWithLabel(KNNode* label, Block block) {
    // Both interfaces are needed later: setString writes through the text one, and setIsEnabled
    // saves and changes the colour through the other.
    KNAssert(dynamic_cast<KNLabelProtocol*>(label) && colourOf(label),
             "KNMenuItemLabel: the label must have a text and a colour");
    if (!initWithBlock(std::move(block))) return false;
    _originalScale = 1.0f;
    _colorBackup = knColor3B{255, 255, 255};
    _disabledColor = knColor3B{126, 126, 126};
    setLabel(label);
    setCascadeColorEnabled(true);
    setCascadeOpacityEnabled(true);
    return true;
}

// Swaps the child and resizes the item to it. A null label removes the current one but leaves the
// content size and active area as they were.
void KNMenuItemLabel::setLabel(KNNode* label) {
    // Without this check, passing the current label would remove it with clean-up and then add it
    // again, and the removal could drop the last reference to it.
    if (label == _label) return;
    if (_label) removeChild(_label, true);
    if (!label) {
        _label = nullptr;
        return;
    }
    addChild(label);
    _label = label;
    // With its anchor at the corner, the label fills exactly the rectangle from the item's origin
    // to its content size, which is also the active area set by setContentSize.
    _label->setAnchorPoint(Point{0, 0});
    setContentSize(_label->contentSize());
}

void KNMenuItemLabel::setString(const std::string& string) {
    if (auto* text = dynamic_cast<KNLabelProtocol*>(_label)) text->setString(string);
    // Measured after the text has changed, so that the touch area matches the new text and not the
    // old one.
    if (_label) setContentSize(_label->contentSize());
}

void KNMenuItemLabel::activate() {
    if (!_isEnabled) return;
    // Stops every action on the item, not only the zoom. One still running would overwrite the
    // scale set on the next line at its next step.
    stopAllActions();
    setScale(_originalScale);
    KNMenuItem::activate();
}

// Starts the zoom towards 1.2 times the resting scale. A disabled item returns before the base
// call, so it is neither marked as selected nor animated.
void KNMenuItemLabel::selected() {
    if (!_isEnabled) return;
    KNMenuItem::selected();
    // A zoom still running was started from the resting scale: stopping it
    // keeps that scale, so the item never grows beyond 1.2 times it.
    if (KNAction* zoom = getActionByTag(kKNZoomActionTag))
        stopAction(zoom);
    else
        _originalScale = scale();
    // The target is computed from the resting scale, not the current one. If the item rests at 1.0
    // and is selected again at 1.1 while shrinking, the running zoom is found and stopped,
    // _originalScale stays 1.0 and the target is 1.2 rather than 1.32.
    KNAction* zoomIn = KNScaleTo::actionWithDuration(kZoomDuration, _originalScale * kZoomFactor);
    zoomIn->setTag(kKNZoomActionTag);
    runAction(zoomIn);
}

void KNMenuItemLabel::unselected() {
    if (!_isEnabled) return;
    KNMenuItem::unselected();
    // The zoom in and the zoom out share one tag, so at most one should run at a time. Stopping
    // the old one first keeps two actions from setting the scale against each other.
    stopActionByTag(kKNZoomActionTag);
    KNAction* zoomOut = KNScaleTo::actionWithDuration(kZoomDuration, _originalScale);
    zoomOut->setTag(kKNZoomActionTag);
    runAction(zoomOut);
}

void KNMenuItemLabel::setIsEnabled(bool enabled) {
    // The colour is touched only on a real change. Disabling a red label saves (255,0,0) and shows
    // the disabled colour; were a second disabling let through, it would save that disabled colour
    // and the red would be lost.
    if (_isEnabled != enabled) {
        if (KNRGBAProtocol* colour = colourOf(_label)) {
            if (enabled) {
                colour->setColor(_colorBackup);
            } else {
                _colorBackup = colour->color();
                colour->setColor(_disabledColor);
            }
        }
    }
    // Comes last because the comparison above needs the old value of _isEnabled.
    KNMenuItem::setIsEnabled(enabled);
}

// --- KNMenuItemAtlasFont ------------------------------------------------------------------

KNMenuItemAtlasFont* KNMenuItemAtlasFont::itemWithString(const std::string& value, const std::string& charMapFile,
                                                         std::int32_t itemWidth, std::int32_t itemHeight,
                                                         char startCharMap) {
    return itemWithString(value, charMapFile, itemWidth, itemHeight, startCharMap, Block());
}

KNMenuItemAtlasFont* KNMenuItemAtlasFont::itemWithString(const std::string& value, const std::string& charMapFile,
                                                         std::int32_t itemWidth, std::int32_t itemHeight,
                                                         char startCharMap, platform::Object* target,
                                                         const platform::Selector& selector) {
    return itemWithString(value, charMapFile, itemWidth, itemHeight, startCharMap, blockFor(target, selector));
}

KNMenuItemAtlasFont* KNMenuItemAtlasFont::itemWithString(const std::string& value, const std::string& charMapFile,
                                                         std::int32_t itemWidth, std::int32_t itemHeight,
                                                         char startCharMap, Block block) {
    return platform::makeAutoreleased<KNMenuItemAtlasFont>([&](KNMenuItemAtlasFont& i) {
        return i.initWithString(value, charMapFile, itemWidth, itemHeight, startCharMap, std::move(block));
    });
}

// Builds the label first and leaves the item uninitialised if that fails, so initWithLabel is
// never reached with a null label from here.
bool KNMenuItemAtlasFont::initWithString(const std::string& value, const std::string& charMapFile,
                                         std::int32_t itemWidth, std::int32_t itemHeight, char startCharMap,
                                         Block block) {
    KNAssert(!value.empty(), "value length must be greater than 0");
    // The start character goes through unsigned char so that a code above 127 stays positive where
    // char is signed: the byte 0xE9 arrives as 233, not -23.
    KNLabelAtlas* label =
        KNLabelAtlas::labelWithString(value, charMapFile, static_cast<std::uint64_t>(itemWidth),
                                      static_cast<std::uint64_t>(itemHeight), static_cast<unsigned char>(startCharMap));
    if (!label) return false;
    return initWithLabel(label, std::move(block));
}

// --- KNMenuItemFont -----------------------------------------------------------------------

namespace {

// The size for items created from now on. Each item copies it at initialisation, so a later
// setFontSize leaves existing items alone.
std::uint64_t gFontSize = 32;

std::string& classFontName() {
    // Created on first use and never destroyed, so the name can be read during the initialisation
    // of other statics and during program exit, whatever their order.
    static auto& name = *new std::string("Marker Felt");
    return name;
}

}  // namespace

void KNMenuItemFont::setFontSize(std::uint64_t size) { gFontSize = size; }
std::uint64_t KNMenuItemFont::fontSize() { return gFontSize; }
void KNMenuItemFont::setFontName(const std::string& name) { classFontName() = name; }
const std::string& KNMenuItemFont::fontName() { return classFontName(); }

KNMenuItemFont* KNMenuItemFont::itemWithString(const std::string& value) { return itemWithString(value, Block()); }

KNMenuItemFont* KNMenuItemFont::itemWithString(const std::string& value, platform::Object* target,
                                               const platform::Selector& selector) {
    return itemWithString(value, blockFor(target, selector));
}

KNMenuItemFont* KNMenuItemFont::itemWithString(const std::string& value, Block block) {
    return platform::makeAutoreleased<KNMenuItemFont>(
        [&](KNMenuItemFont& i) { return i.initWithString(value, std::move(block)); });
}

bool KNMenuItemFont::initWithString(const std::string& value, platform::Object* target,
                                    const platform::Selector& selector) {
    return initWithString(value, blockFor(target, selector));
}

bool KNMenuItemFont::initWithString(const std::string& value, Block block) {
    KNAssert(!value.empty(), "Value length must be greater than 0");
    // The class font is copied into the item before the label is made, so that recreateLabel can
    // later rebuild with this item's own name and size.
    _fontName = classFontName();
    _fontSize = gFontSize;
    KNLabelTTF* label = KNLabelTTF::labelWithString(value, _fontName, static_cast<double>(_fontSize));
    if (!label) return false;
    return initWithLabel(label, std::move(block));
}

// Carries the text over from the current label, or uses an empty text if there is none. If the new
// label cannot be made, the old one stays on screen although the font fields already hold the new
// values. On success setLabel also resizes the item.
void KNMenuItemFont::recreateLabel() {
    auto* text = dynamic_cast<KNLabelProtocol*>(_label);
    KNLabelTTF* label =
        KNLabelTTF::labelWithString(text ? text->string() : std::string(), _fontName, static_cast<double>(_fontSize));
    if (label) setLabel(label);
}

void KNMenuItemFont::setItemFontSize(std::uint64_t size) {
    _fontSize = size;
    recreateLabel();
}

void KNMenuItemFont::setItemFontName(const std::string& name) {
    _fontName = name;
    recreateLabel();
}

// --- KNMenuItemSprite ----------------------------------------------------------------------

KNMenuItemSprite* KNMenuItemSprite::itemWithNormalSprite(KNNode* normal, KNNode* selected) {
    return itemWithNormalSprite(normal, selected, nullptr, Block());
}

KNMenuItemSprite* KNMenuItemSprite::itemWithNormalSprite(KNNode* normal, KNNode* selected, platform::Object* target,
                                                         const platform::Selector& selector) {
    return itemWithNormalSprite(normal, selected, nullptr, blockFor(target, selector));
}

KNMenuItemSprite* KNMenuItemSprite::itemWithNormalSprite(KNNode* normal, KNNode* selected, KNNode* disabled,
                                                         platform::Object* target, const platform::Selector& selector) {
    return itemWithNormalSprite(normal, selected, disabled, blockFor(target, selector));
}

KNMenuItemSprite* KNMenuItemSprite::itemWithNormalSprite(KNNode* normal, KNNode* selected, Block block) {
    return itemWithNormalSprite(normal, selected, nullptr, std::move(block));
}

// The shorter factories end here, passing null for a missing disabled image and an empty block for
// a missing callback.
KNMenuItemSprite* KNMenuItemSprite::itemWithNormalSprite(KNNode* normal, KNNode* selected, KNNode* disabled,
                                                         Block block) {
    return platform::makeAutoreleased<KNMenuItemSprite>(
        [&](KNMenuItemSprite& i) { return i.initWithNormalSprite(normal, selected, disabled, std::move(block)); });
}

bool KNMenuItemSprite::initWithNormalSprite(KNNode* normal, KNNode* selected, KNNode* disabled,
                                            platform::Object* target, const platform::Selector& selector) {
    return initWithNormalSprite(normal, selected, disabled, blockFor(target, selector));
}

bool KNMenuItemSprite::initWithNormalSprite(KNNode* normal, KNNode* selected, KNNode* disabled, Block block) {
    // Must run before the images are set: each setter ends in updateImagesVisibility, which reads
    // _isEnabled, and that is still false in a new item until this call.
    if (!initWithBlock(std::move(block))) return false;
    setNormalImage(normal);
    setSelectedImage(selected);
    setDisabledImage(disabled);
    if (_normalImage) setContentSize(_normalImage->contentSize());
    setCascadeColorEnabled(true);
    setCascadeOpacityEnabled(true);
    return true;
}

// Swaps one child for another, with slot being a reference to the member that records it. Either
// side may be null, which covers a first image, a replacement and a removal. It does not touch
// size or visibility; the setters do that.
void KNMenuItemSprite::replaceImage(KNNode*& slot, KNNode* image) {
    // An unchanged image must not go on, since it would be removed with clean-up before being
    // added again.
    if (image == slot) return;
    if (image) image->setAnchorPoint(Point{0, 0});
    if (slot) removeChild(slot, true);
    if (image) addChild(image);
    slot = image;
}

void KNMenuItemSprite::setNormalImage(KNNode* image) {
    if (image == _normalImage) return;
    replaceImage(_normalImage, image);
    // Only the normal image decides the size, so a larger selected or disabled image does not
    // widen the touch area. Setting it to null keeps the previous size.
    if (_normalImage) setContentSize(_normalImage->contentSize());
    // The images overlap at the same origin, so visibility is settled again after each swap to
    // keep the new node from drawing together with another.
    updateImagesVisibility();
}

void KNMenuItemSprite::setSelectedImage(KNNode* image) {
    if (image == _selectedImage) return;
    replaceImage(_selectedImage, image);
    updateImagesVisibility();
}

void KNMenuItemSprite::setDisabledImage(KNNode* image) {
    if (image == _disabledImage) return;
    replaceImage(_disabledImage, image);
    updateImagesVisibility();
}

void KNMenuItemSprite::selected() {
    KNMenuItem::selected();
    // The normal image is hidden only if a selected image takes its place; otherwise it stays, so
    // that the item does not vanish while pressed.
    if (_normalImage) _normalImage->setVisible(_selectedImage == nullptr);
    if (_selectedImage) _selectedImage->setVisible(true);
    if (_disabledImage) _disabledImage->setVisible(false);
}

void KNMenuItemSprite::unselected() {
    KNMenuItem::unselected();
    if (_normalImage) _normalImage->setVisible(true);
    if (_selectedImage) _selectedImage->setVisible(false);
    if (_disabledImage) _disabledImage->setVisible(false);
}

void KNMenuItemSprite::setIsEnabled(bool enabled) {
    // Nothing to do when the state is unchanged, which also leaves a selected look in place
    // instead of resetting it to the normal image.
    if (_isEnabled == enabled) return;
    KNMenuItem::setIsEnabled(enabled);
    updateImagesVisibility();
}

// Derives the look from the enabled flag and the images present. It does not consult _isSelected,
// so after an image change the normal image shows until selected runs again.
void KNMenuItemSprite::updateImagesVisibility() {
    if (_isEnabled) {
        if (_normalImage) _normalImage->setVisible(true);
        if (_selectedImage) _selectedImage->setVisible(false);
        if (_disabledImage) _disabledImage->setVisible(false);
    } else if (_disabledImage) {
        if (_normalImage) _normalImage->setVisible(false);
        if (_selectedImage) _selectedImage->setVisible(false);
        _disabledImage->setVisible(true);
    } else {
        // A disabled item without an image for that state falls back to the normal one, so it
        // looks the same as when enabled and unselected.
        if (_normalImage) _normalImage->setVisible(true);
        if (_selectedImage) _selectedImage->setVisible(false);
    }
}

// --- KNMenuItemImage ------------------------------------------------------------------------

KNMenuItemImage* KNMenuItemImage::itemWithNormalImage(const std::string& normal, const std::string& selected) {
    return itemWithNormalImage(normal, selected, std::string(), Block());
}

KNMenuItemImage* KNMenuItemImage::itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                      platform::Object* target, const platform::Selector& selector) {
    return itemWithNormalImage(normal, selected, std::string(), blockFor(target, selector));
}

KNMenuItemImage* KNMenuItemImage::itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                      const std::string& disabled) {
    return itemWithNormalImage(normal, selected, disabled, Block());
}

KNMenuItemImage* KNMenuItemImage::itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                      const std::string& disabled, platform::Object* target,
                                                      const platform::Selector& selector) {
    return itemWithNormalImage(normal, selected, disabled, blockFor(target, selector));
}

KNMenuItemImage* KNMenuItemImage::itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                      Block block) {
    return itemWithNormalImage(normal, selected, std::string(), std::move(block));
}

KNMenuItemImage* KNMenuItemImage::itemWithNormalImage(const std::string& normal, const std::string& selected,
                                                      const std::string& disabled, Block block) {
    return platform::makeAutoreleased<KNMenuItemImage>(
        [&](KNMenuItemImage& i) { return i.initWithNormalImage(normal, selected, disabled, std::move(block)); });
}

bool KNMenuItemImage::initWithNormalImage(const std::string& normal, const std::string& selected,
                                          const std::string& disabled, platform::Object* target,
                                          const platform::Selector& selector) {
    return initWithNormalImage(normal, selected, disabled, blockFor(target, selector));
}

bool KNMenuItemImage::initWithNormalImage(const std::string& normal, const std::string& selected,
                                          const std::string& disabled, Block block) {
    KNSprite* normalSprite = KNSprite::spriteWithFile(normal);
    // The normal image is the only required one, since it gives the item its size. A null sprite
    // for either of the others is passed on as an absent image.
    if (!normalSprite) return false;
    KNSprite* selectedSprite = selected.empty() ? nullptr : KNSprite::spriteWithFile(selected);
    KNSprite* disabledSprite = disabled.empty() ? nullptr : KNSprite::spriteWithFile(disabled);
    return initWithNormalSprite(normalSprite, selectedSprite, disabledSprite, std::move(block));
}

// Goes through setNormalImage, so the item takes the size of the new sprite. The selected and
// disabled counterparts leave the size unchanged.
void KNMenuItemImage::setNormalSpriteFrame(KNSpriteFrame* frame) {
    setNormalImage(KNSprite::spriteWithSpriteFrame(frame));
}

void KNMenuItemImage::setSelectedSpriteFrame(KNSpriteFrame* frame) {
    setSelectedImage(KNSprite::spriteWithSpriteFrame(frame));
}

void KNMenuItemImage::setDisabledSpriteFrame(KNSpriteFrame* frame) {
    setDisabledImage(KNSprite::spriteWithSpriteFrame(frame));
}

// --- KNMenuItemToggle -----------------------------------------------------------------------

KNMenuItemToggle* KNMenuItemToggle::itemWithItems(const std::vector<KNMenuItem*>& items) {
    return itemWithItems(items, Block());
}

KNMenuItemToggle* KNMenuItemToggle::itemWithItems(const std::vector<KNMenuItem*>& items, Block block) {
    return platform::makeAutoreleased<KNMenuItemToggle>(
        [&](KNMenuItemToggle& i) { return i.initWithItems(items, std::move(block)); });
}

KNMenuItemToggle* KNMenuItemToggle::itemWithTarget(platform::Object* target, const platform::Selector& selector,
                                                   std::initializer_list<KNMenuItem*> items) {
    std::vector<KNMenuItem*> list;
    list.reserve(2);
    for (KNMenuItem* item : items) {
        // A null ends the list, so {on, off, nullptr, extra} gives two sub-items. The reserve
        // above is only a first allocation; longer lists still work.
        if (!item) break;
        list.push_back(item);
    }
    return itemWithItems(list, blockFor(target, selector));
}

bool KNMenuItemToggle::initWithItems(const std::vector<KNMenuItem*>& items, Block block) {
    if (!initWithBlock(std::move(block))) return false;
    // The vector holds strong references, which keep the sub-items alive while they are not
    // children of the toggle.
    _subItems.assign(items.begin(), items.end());
    _currentItem = nullptr;
    // Any index but 0, so that showing sub-item 0 takes effect.
    _selectedIndex = std::numeric_limits<std::uint64_t>::max();
    if (!_subItems.empty())
        setSelectedIndex(0);
    else
        _selectedIndex = 0;  // no sub-item to show
    setCascadeColorEnabled(true);
    setCascadeOpacityEnabled(true);
    return true;
}

// Swaps the shown child for the sub-item at index and takes over its size. Asking for the index
// already selected does nothing.
void KNMenuItemToggle::setSelectedIndex(std::uint64_t index) {
    if (index == _selectedIndex) return;
    KNAssert(index < _subItems.size(), "Invalid index for the toggle's items");
    _selectedIndex = index;
    // Removed without clean-up because the sub-item will be shown again: a clean-up would run
    // KNMenuItem::cleanup on it and by default drop its block.
    if (_currentItem) _currentItem->removeFromParentAndCleanup(false);
    KNMenuItem* item = _subItems[index].get();
    addChild(item, 0);
    _currentItem = item;
    const Size size = item->contentSize();
    setContentSize(size);
    // Menu items are initialised with a centred anchor, so placing a 100 by 40 sub-item at (50,
    // 20) makes it cover the toggle exactly.
    item->setPosition(Point{size.width / 2, size.height / 2});
}

KNMenuItem* KNMenuItemToggle::selectedItem() const {
    // The range check also covers an empty list, where index 0 is not below size 0 and the result
    // is null.
    return _selectedIndex < _subItems.size() ? _subItems[_selectedIndex].get() : nullptr;
}

void KNMenuItemToggle::setSubItems(const std::vector<KNMenuItem*>& items) {
    _subItems.assign(items.begin(), items.end());
}

void KNMenuItemToggle::selected() {
    KNMenuItem::selected();
    // Passes the state on so that the visible sub-item shows its own pressed look, such as a
    // label's zoom or a sprite's selected image.
    if (KNMenuItem* item = selectedItem()) item->selected();
}

void KNMenuItemToggle::unselected() {
    KNMenuItem::unselected();
    if (KNMenuItem* item = selectedItem()) item->unselected();
}

void KNMenuItemToggle::activate() {
    // Advances before the callback, so the block reads the new selectedIndex. With three sub-items
    // the index runs 0, 1, 2 and then (2 + 1) % 3 = 0; with one it stays 0. The test for an empty
    // list also avoids a modulo by zero.
    if (_isEnabled && !_subItems.empty()) setSelectedIndex((_selectedIndex + 1) % _subItems.size());
    // Calls the toggle's own block, not the sub-item's. It runs even without sub-items, and the
    // base checks the enabled flag again.
    KNMenuItem::activate();
}

void KNMenuItemToggle::setIsEnabled(bool enabled) {
    if (_isEnabled == enabled) return;
    KNMenuItem::setIsEnabled(enabled);
    // Hidden sub-items are updated too, so whichever one is shown next already has the right state
    // and look.
    for (const auto& item : _subItems) item->setIsEnabled(enabled);
}
