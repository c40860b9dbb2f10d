// A director over a 320 x 240 view shown in a window, so that touches made
// on the window reach the menus through the view and the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knot2d/KNMenu.h"
#include "knot2d/KNMenuItem.h"
#include "knot2d/KNSprite.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "support/knot2d/LabelFixtures.h"

namespace menu_test {

class MenuTest : public label_test::LabelTest {
protected:
    platform::Size viewSize() const override { return {320, 240}; }

    void SetUp() override {
        LabelTest::SetUp();
        window = platform::make<platform::Window>();
        window->initWithFrame({{0, 0}, viewSize()});
        window->addSubview(view);
        window->makeKeyAndVisible();
    }
    void TearDown() override {
        if (window) window->removeFromSuperview();
        window = nullptr;
        LabelTest::TearDown();
        platform::Application::purgeSharedApplication();
    }

    // Touches at GL points (y up), as the window takes them (y down).
    platform::Point toWindow(platform::Point gl) const { return {gl.x, viewSize().height - gl.y}; }
    void begin(platform::Point gl, std::int64_t id = 1) { window->beginTouch(id, toWindow(gl)); }
    void move(platform::Point gl, std::int64_t id = 1) { window->moveTouch(id, toWindow(gl)); }
    void end(platform::Point gl, std::int64_t id = 1) { window->endTouch(id, toWindow(gl)); }
    void cancel(std::int64_t id = 1) { window->cancelTouch(id); }

    // A sprite of one colour and size.
    static KNSprite* block(int w, int h, std::array<std::uint8_t, 4> rgba) {
        return KNSprite::spriteWithTexture(
            solidTexture(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), rgba));
    }

    platform::Ref<platform::Window> window;
};

// An item that writes what happens to it into a shared log.
class RecordingItem : public KNMenuItem {
public:
    static RecordingItem* item(const std::string& name, std::vector<std::string>* log, platform::Size size = {40, 30}) {
        auto* i = platform::makeAutoreleased<RecordingItem>([&](RecordingItem& r) { return r.initWithBlock(nullptr); });
        i->name = name;
        i->log = log;
        i->setContentSize(size);
        i->setBlock([i](KNMenuItem*) { i->log->push_back(i->name + " activated"); });
        return i;
    }
    void selected() override {
        KNMenuItem::selected();
        log->push_back(name + " selected");
    }
    void unselected() override {
        KNMenuItem::unselected();
        log->push_back(name + " unselected");
    }
    std::string name;
    std::vector<std::string>* log = nullptr;
};

}  // namespace menu_test
