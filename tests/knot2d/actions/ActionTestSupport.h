// Helpers for the action suites: an interval action and an instant action
// that write what happens to them into a shared log, and an action manager
// that a test steps frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "knot2d/KNActionInstant.h"
#include "knot2d/KNActionInterval.h"
#include "knot2d/KNActionManager.h"
#include "knot2d/KNNode.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/knGLStateCache.h"
#include "platform/foundation/Object.h"
#include "platform/gles/GLContext.h"
#include "support/TestSupport.h"

namespace knaction_test {

using Log = std::vector<std::string>;

inline std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// An interval action that logs "<name> start", "<name> <t>" and "<name> stop".
// Its reverse and its copies log under the name with a "'" or a "+" added.
class Probe : public KNActionInterval {
public:
    static Probe* make(const std::string& name, double duration, Log* log) {
        return platform::makeAutoreleased<Probe>([&](Probe& p) {
            p.name = name;
            p.log = log;
            return p.initWithDuration(duration);
        });
    }
    Probe* copy() const override {
        return platform::make<Probe>([&](Probe& p) {
                   p.name = name + "+";
                   p.log = log;
                   return p.initWithDuration(_duration);
               })
            .leak();
    }
    Probe* reverse() const override { return make(name + "'", _duration, log); }
    void startWithTarget(platform::Object* target) override {
        KNActionInterval::startWithTarget(target);
        log->push_back(name + " start");
    }
    void update(double t) override {
        log->push_back(name + " " + number(t));
        last = t;
    }
    void stop() override {
        log->push_back(name + " stop");
        KNActionInterval::stop();
    }

    std::string name;
    Log* log = nullptr;
    double last = -1;
};

// An instant action that logs "<name> start", "<name> do" and "<name> stop".
class InstantProbe : public KNActionInstant {
public:
    static InstantProbe* make(const std::string& name, Log* log) {
        return platform::makeAutoreleased<InstantProbe>([&](InstantProbe& p) {
            p.name = name;
            p.log = log;
            return p.init();
        });
    }
    InstantProbe* copy() const override {
        return platform::make<InstantProbe>([&](InstantProbe& p) {
                   p.name = name + "+";
                   p.log = log;
                   return p.init();
               })
            .leak();
    }
    void startWithTarget(platform::Object* target) override {
        KNActionInstant::startWithTarget(target);
        log->push_back(name + " start");
    }
    void update(double) override { log->push_back(name + " do"); }
    void stop() override {
        log->push_back(name + " stop");
        KNActionInstant::stop();
    }

    std::string name;
    Log* log = nullptr;
};

// A node with colour and opacity on a manager of its own, stepped by hand,
// with a current GL context, so that sprites can be made.
class ManagerTest : public testing::Test {
protected:
    void SetUp() override {
        context = platform::GLContext::create(platform::GLAPI::GLES2);
        ASSERT_TRUE(context) << "no OpenGL ES context";
        ASSERT_TRUE(platform::GLContext::setCurrentContext(context));
        knGLResetStateCache();
        manager = platform::make<KNActionManager>();
        node = newNode();
    }

    void TearDown() override {
        // Nodes hold the manager and the manager holds the nodes with actions.
        manager->removeAllActions();
        node = nullptr;
        manager = nullptr;
        pool.drain();
        KNShaderCache::purgeSharedShaderCache();
        knGLResetStateCache();
        platform::GLContext::setCurrentContext(nullptr);
        context = nullptr;
    }

    // An initialised node on this test's manager, running.
    platform::Ref<KNNodeRGBA> newNode() {
        platform::Ref<KNNodeRGBA> n = platform::make<KNNodeRGBA>([](KNNodeRGBA& o) { return o.init(); });
        n->setActionManager(manager);
        n->onEnter();
        return n;
    }

    // One frame of dt for every action on the manager.
    void frame(double dt) { manager->update(dt); }
    void frames(int count, double dt) {
        for (int i = 0; i < count; ++i) frame(dt);
    }

    platform::AutoreleasePool pool;
    platform::Ref<platform::GLContext> context;
    platform::Ref<KNActionManager> manager;
    platform::Ref<KNNodeRGBA> node;
};

// One row of a table of interval actions: the node's state at t = 0, at a
// middle time and at t = 1, then the same for the action's reverse, started
// where the forward action ended. An empty reverse means the action has none
// (asserts).
struct ActionRow {
    const char* name;
    std::function<void(KNNodeRGBA*)> setup;
    std::function<KNActionInterval*()> make;
    // What the row reads of the node, as numbers.
    std::function<std::vector<double>(KNNodeRGBA*)> read;
    double mid;
    std::vector<std::vector<double>> forward;
    std::vector<std::vector<double>> reverse;
};

inline void expectState(const std::vector<double>& got, const std::vector<double>& want, const std::string& where) {
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << where << " value " << i;
}

inline void runActionTable(const std::vector<ActionRow>& rows) {
    for (const ActionRow& row : rows) {
        SCOPED_TRACE(row.name);
        platform::AutoreleasePool pool;
        platform::Ref<KNNodeRGBA> node = platform::make<KNNodeRGBA>([](KNNodeRGBA& n) { return n.init(); });
        if (row.setup) row.setup(node);
        KNActionInterval* action = row.make();
        action->setTag(7);
        action->startWithTarget(node);
        const double times[] = {0, row.mid, 1};
        for (int i = 0; i < 3; ++i) {
            action->update(times[i]);
            expectState(row.read(node), row.forward[std::size_t(i)], "forward t=" + number(times[i]));
        }
        action->stop();

        // A copy of the action that ran plays the same on a fresh node.
        platform::Ref<KNNodeRGBA> other = platform::make<KNNodeRGBA>([](KNNodeRGBA& n) { return n.init(); });
        if (row.setup) row.setup(other);
        auto copy = platform::Ref<KNActionInterval>::adopt(action->copy());
        EXPECT_EQ(copy->className(), action->className());
        EXPECT_EQ(copy->tag(), kKNActionTagInvalid);
        copy->startWithTarget(other);
        for (int i = 0; i < 3; ++i) {
            copy->update(times[i]);
            expectState(row.read(other), row.forward[std::size_t(i)], "copy t=" + number(times[i]));
        }
        copy->stop();

        if (row.reverse.empty()) {
            EXPECT_EQ(knot_test::assertionReason([&] { (void)action->reverse(); }),
                      "KNIntervalAction: reverse not implemented.");
            continue;
        }
        KNActionInterval* reverse = action->reverse();
        ASSERT_NE(reverse, nullptr);
        EXPECT_EQ(reverse->duration(), action->duration());
        reverse->startWithTarget(node);
        for (int i = 0; i < 3; ++i) {
            reverse->update(times[i]);
            expectState(row.read(node), row.reverse[std::size_t(i)], "reverse t=" + number(times[i]));
        }
        reverse->stop();
    }
}

}  // namespace knaction_test
