/*
 * Fills the shared table with the engine's property entries and looks them up for an object. Reads
 * and writes by key go through property(), which calls find() and asserts on a miss, then run the
 * typed getter or setter of the entry found.
 */
#include "knot2d/KNPropertyTable.h"

#include "knot2d/KNNode.h"
#include "knot2d/KNProgressTimer.h"
#include "knot2d/knMacros.h"

KNPropertyTable& KNPropertyTable::shared() {
    // Built once on the first call and never deleted, so entries held elsewhere stay valid until
    // the process ends.
    static KNPropertyTable* table = [] {
        auto* t = new KNPropertyTable();
        t->add("rotation", &KNNode::rotation, &KNNode::setRotation);
        t->add("rotationX", &KNNode::rotationX, &KNNode::setRotationX);
        t->add("rotationY", &KNNode::rotationY, &KNNode::setRotationY);
        t->add("scale", &KNNode::scale, &KNNode::setScale);
        t->add("scaleX", &KNNode::scaleX, &KNNode::setScaleX);
        t->add("scaleY", &KNNode::scaleY, &KNNode::setScaleY);
        t->add("skewX", &KNNode::skewX, &KNNode::setSkewX);
        t->add("skewY", &KNNode::skewY, &KNNode::setSkewY);
        t->add("vertexZ", &KNNode::vertexZ, &KNNode::setVertexZ);
        t->add("zOrder", &KNNode::zOrder, &KNNode::setZOrder);
        // The setter takes a std::uint8_t, so a tweened 300 is stored as 255 and -5 as 0.
        t->add("opacity", &KNRGBAProtocol::opacity, &KNRGBAProtocol::setOpacity);
        t->add("percentage", &KNProgressTimer::percentage, &KNProgressTimer::setPercentage);
        return t;
    }();
    return *table;
}

const KNPropertyTable::Property* KNPropertyTable::find(const platform::Object& object, std::string_view key) const {
    // Newest first, so that an entry for a subclass added later wins.
    for (auto it = _properties.rbegin(); it != _properties.rend(); ++it) {
        // The name is compared first, so the cast behind appliesTo() runs only for entries with
        // the right key. An object of the wrong class moves the search on to older entries with
        // the same name.
        if (it->name == key && it->appliesTo(object)) return &*it;
    }
    return nullptr;
}

const KNPropertyTable::Property& KNPropertyTable::property(const platform::Object& object, std::string_view key) const {
    const Property* p = find(object, key);
    KNAssert(p != nullptr, "No numeric property '" + std::string(key) + "' on " + object.description());
    return *p;
}

double KNPropertyTable::value(const platform::Object& object, std::string_view key) const {
    return property(object, key).get(object);
}

void KNPropertyTable::setValue(platform::Object& object, std::string_view key, double value) const {
    property(object, key).set(object, value);
}
