// An image button with a caption: a menu item of three images whose label
// sits centred on the normal image, sinks by one point while the button is
// pressed, and takes its own colour while the button is disabled. The label
// is any node with a text (KNLabelProtocol) and a colour and opacity
// (KNRGBAProtocol); the item's colour and opacity are the label's.
//
//   auto* caption = KNLabelTTF::labelWithString("Play", "DejaVu Sans", 18);
//   auto* play = KNMenuItemLabelAndImage::itemFromLabel(caption, "button.png", "button_down.png",
//                                                       [](KNMenuItem*) { startGame(); });
//   play->setDisabledColor({120, 120, 120});
//   menu->addChild(play);
#pragma once

#include <string>

#include "knot2d/KNMenuItem.h"

class KNMenuItemLabelAndImage : public KNMenuItemImage {
public:
    // Without a disabled image, target or selector.
    static KNMenuItemLabelAndImage* itemWithLabel(KNNode* label, const std::string& normal,
                                                  const std::string& selected);
    static KNMenuItemLabelAndImage* itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                                                  platform::Object* target, const platform::Selector& selector);
    static KNMenuItemLabelAndImage* itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                                                  const std::string& disabled);
    static KNMenuItemLabelAndImage* itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                                                  const std::string& disabled, platform::Object* target,
                                                  const platform::Selector& selector);
    static KNMenuItemLabelAndImage* itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                                                  Block block);
    static KNMenuItemLabelAndImage* itemFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                                                  const std::string& disabled, Block block);

    // Empty image names mean no such image; false when the normal image
    // cannot be loaded.
    bool initFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                       const std::string& disabled, platform::Object* target, const platform::Selector& selector);
    bool initFromLabel(KNNode* label, const std::string& normal, const std::string& selected,
                       const std::string& disabled, Block block);

    KNNode* label() const { return _label; }
    // Asserts a node with a text, a colour and an opacity (or null for none).
    void setLabel(KNNode* label);
    void setString(const std::string& string);
    void setPosition(const platform::Point& position) override;
    // Centres the label on the normal image.
    void repositionLabel();

    // While enabled: the image item's look, and the label down (selected) or
    // up (unselected) by a point.
    void selected() override;
    void unselected() override;
    void setIsEnabled(bool enabled) override;

    std::uint8_t opacity() const override;
    void setOpacity(std::uint8_t opacity) override;
    knColor3B color() const override;
    void setColor(const knColor3B& color) override;
    knColor3B disabledColor() const { return _disabledColor; }
    void setDisabledColor(const knColor3B& color) { _disabledColor = color; }

protected:
    ~KNMenuItemLabelAndImage() override = default;

private:
    KNRGBAProtocol* labelColour() const;

    KNNode* _label = nullptr;  // a child; the children array holds it
    knColor3B _colorBackup{255, 255, 255};
    knColor3B _disabledColor{255, 255, 255};
};
