/*
 * Builds image buttons that carry a caption. Every factory goes through make() and ends in the
 * block form of initFromLabel, which sets up the images first and attaches the label after them.
 * From then on the label's place is worked out from the normal image whenever the label, its text
 * or the item's position is set, while a press only shifts it from where it stands. Colour and
 * opacity calls are passed to the label.
 */
#include "game/utilities/KNMenuItemLabelAndImage.h"

#include <utility>

#include "knot2d/KNLabelProtocol.h"
#include "knot2d/knMacros.h"
#include "platform/foundation/Object.h"

namespace {

using Item = KNMenuItemLabelAndImage;

// The forwarded arguments choose the initFromLabel overload: a trailing Block takes one, a target
// with a selector the other.
template <class... A>
Item* make(A&&... args) {
    return platform::makeAutoreleased<Item>([&](Item& i) { return i.initFromLabel(std::forward<A>(args)...); });
}

}  // namespace

Item* Item::itemWithLabel(KNNode* label, const std::string& normal, const std::string& selected) {
    return make(label, normal, selected, std::string(), Block());
}

Item* Item::itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                          platform::Object* target, const platform::Selector& selector) {
    return make(label, normal, selected, std::string(), target, selector);
}

Item* Item::itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                          const std::string& disabled) {
    return make(label, normal, selected, disabled, Block());
}

Item* Item::itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                          const std::string& disabled, platform::Object* target, const platform::Selector& selector) {
    return make(label, normal, selected, disabled, target, selector);
}

Item* Item::itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected, Block block) {
    return make(label, normal, selected, std::string(), std::move(block));
}

Item* Item::itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                          const std::string& disabled, Block block) {
    return make(label, normal, selected, disabled, std::move(block));
}

bool Item::initFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                         const std::string& disabled, platform::Object* target, const platform::Selector& selector) {
    return initFromLabel(label, normal, selected, disabled, blockFor(target, selector));
}

// The images must be loaded before setLabel, because repositionLabel measures the normal image and
// does nothing without it. If loading fails, the label is never attached.
bool Item::initFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                         const std::string& disabled, Block block) {
    if (!initWithNormalImage(normal, selected, disabled, std::move(block))) return false;
    _colorBackup = knColor3B{255, 255, 255};
    _disabledColor = knColor3B{255, 255, 255};
    setLabel(label);
    return true;
}

KNRGBAProtocol* Item::labelColour() const { return dynamic_cast<KNRGBAProtocol*>(_label); }

// Setting the same label again must return early: the children array is what holds the label, so
// removing it first could destroy the node about to be added. Null just takes the old label away.
void Item::setLabel(KNNode* label) {
    if (label == _label) return;
    KNAssert(!label || (dynamic_cast<KNLabelProtocol*>(label) && dynamic_cast<KNRGBAProtocol*>(label)),
             "KNMenuItemLabelAndImage: the label must have a text and a colour");
    if (_label) removeChild(_label, true);
    _label = label;
    if (_label) addChild(_label);
    repositionLabel();
}

// An image at (0, 0) of size 100 by 40 puts the label at (50, 20).
void Item::repositionLabel() {
    if (!_label || !_normalImage) return;
    const platform::Point p = _normalImage->position();
    const platform::Size s = _normalImage->contentSize();
    _label->setPosition({p.x + s.width / 2, p.y + s.height / 2});
}

void Item::setString(const std::string& string) {
    if (auto* text = dynamic_cast<KNLabelProtocol*>(_label)) text->setString(string);
    repositionLabel();
}

void Item::setPosition(const platform::Point& position) {
    KNMenuItemImage::setPosition(position);
    repositionLabel();
}

// The shift is relative, so each press needs its matching unselected(): a label at y 20 goes to 19
// and back to 20. A disabled item ignores both calls.
void Item::selected() {
    if (!_isEnabled) return;
    KNMenuItemImage::selected();
    if (_label) _label->setPosition({_label->position().x, _label->position().y - 1});
}

void Item::unselected() {
    if (!_isEnabled) return;
    KNMenuItemImage::unselected();
    if (_label) _label->setPosition({_label->position().x, _label->position().y + 1});
}

// Colours are swapped only on a real change; disabling twice would otherwise save the disabled
// colour as the backup. A red caption with a grey disabled colour is saved as red, shown grey, and
// turns red again when enabled. The base call comes last because the comparison needs the old
// _isEnabled.
void Item::setIsEnabled(bool enabled) {
    if (enabled != _isEnabled) {
        if (KNRGBAProtocol* colour = labelColour()) {
            if (enabled) {
                colour->setColor(_colorBackup);
            } else {
                _colorBackup = colour->color();
                colour->setColor(_disabledColor);
            }
        }
    }
    KNMenuItemImage::setIsEnabled(enabled);
}

// With no label to ask, the getters fall back to the image item's own value.
std::uint8_t Item::opacity() const {
    const KNRGBAProtocol* colour = labelColour();
    return colour ? colour->opacity() : KNMenuItemImage::opacity();
}

void Item::setOpacity(std::uint8_t opacity) {
    if (KNRGBAProtocol* colour = labelColour()) colour->setOpacity(opacity);
}

knColor3B Item::color() const {
    const KNRGBAProtocol* colour = labelColour();
    return colour ? colour->color() : KNMenuItemImage::color();
}

void Item::setColor(const knColor3B& color) {
    if (KNRGBAProtocol* colour = labelColour()) colour->setColor(color);
}
