// KNActionTween drives any numeric property of its target, named by a key,
// from one value to another. The key is looked up in the property table
// (KNPropertyTable) when the action starts; a key the target does not have
// raises the internal-inconsistency assertion naming it.
//
//   // Widens a node from 1 to 3 times its width over two seconds.
//   node->runAction(KNActionTween::actionWithDuration(2, "scaleX", 1, 3));
//
// The value at t is to - (1 - t) x (to - from), so t = 1 gives `to` exactly.
#pragma once

#include <string>

#include "knot2d/KNActionInterval.h"
#include "knot2d/KNPropertyTable.h"

class KNActionTween : public KNActionInterval {
public:
    static KNActionTween* actionWithDuration(double d, const std::string& key, float from, float to);
    bool initWithDuration(double d, const std::string& key, float from, float to);

    KNActionTween* copy() const override;
    void startWithTarget(platform::Object* target) override;
    void update(double t) override;
    // The same key, from and to swapped.
    KNActionTween* reverse() const override;

    const std::string& key() const { return _key; }

protected:
    ~KNActionTween() override = default;

private:
    std::string _key;
    float _from = 0;
    float _to = 0;
    float _delta = 0;
    const KNPropertyTable::Property* _property = nullptr;  // resolved at start
};
