/*
 * Packs the quads of many particle systems into one texture atlas and submits them with one draw.
 * Adding a system places it by z among the children, opens a run of quads at the matching spot and
 * then links the system to the batch; the order matters, since the run starts where the previous
 * sibling's run ends. Removing and reordering change the child list and the atlas together and
 * then renumber the runs. The systems write their own quads while they update, so drawing only
 * sets GL state. _blendFuncChosen records whether a texture change may still replace the blend
 * function.
 */
#include "knot2d/KNParticleBatchNode.h"

#include <GLES2/gl2.h>

#include <cstdio>

#include "knot2d/KNGLProgram.h"
#include "knot2d/KNParticleSystem.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureCache.h"
#include "knot2d/knGLStateCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Log.h"

namespace {

// A missing texture counts as name 0, so addChild can compare two textures by GL name without null
// tests, and two texture objects with the same GL name are accepted as equal.
GLuint batchTextureGLName(const KNTexture2D* texture) { return texture ? texture->name() : 0; }

// The cast is unchecked. It relies on addChild having tested the type with dynamic_cast before
// anything enters the array.
KNParticleSystem* systemAt(KNArray* children, std::uint64_t index) {
    return static_cast<KNParticleSystem*>(children->objectAtIndex(index));
}

// A null array counts as empty, so loops over the children need no test of their own.
std::uint64_t particleChildCount(const KNArray* children) { return children ? children->count() : 0; }

}  // namespace

// --- Creation ---------------------------------------------------------------------------

KNParticleBatchNode* KNParticleBatchNode::batchNodeWithTexture(KNTexture2D* texture) {
    return batchNodeWithTexture(texture, kKNParticleDefaultCapacity);
}

KNParticleBatchNode* KNParticleBatchNode::batchNodeWithTexture(KNTexture2D* texture, std::uint64_t capacity) {
    return platform::makeAutoreleased<KNParticleBatchNode>(
        [&](KNParticleBatchNode& b) { return b.initWithTexture(texture, capacity); });
}

KNParticleBatchNode* KNParticleBatchNode::batchNodeWithFile(const std::string& imageFile) {
    return batchNodeWithFile(imageFile, kKNParticleDefaultCapacity);
}

KNParticleBatchNode* KNParticleBatchNode::batchNodeWithFile(const std::string& imageFile, std::uint64_t capacity) {
    return platform::makeAutoreleased<KNParticleBatchNode>(
        [&](KNParticleBatchNode& b) { return b.initWithFile(imageFile, capacity); });
}

bool KNParticleBatchNode::initWithTexture(KNTexture2D* texture, std::uint64_t capacity) {
    if (!KNNode::init()) return false;
    // The atlas is made and tested first because texture(), draw() and the child methods use it
    // without a null test.
    _textureAtlas =
        platform::make<KNTextureAtlas>([&](KNTextureAtlas& a) { return a.initWithTexture(texture, capacity); });
    if (!_textureAtlas) return false;
    // The children array is made at once, with the same capacity.
    _children = platform::make<KNArray>([&](KNArray& a) { return a.initWithCapacity(capacity); });
    // Only a starting value: the first child replaces it in addChild, and a texture change may
    // replace it while _blendFuncChosen is false.
    _blendFunc = kKNBlendFuncPremultiplied;
    _blendFuncChosen = false;
    setShaderProgram(KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor));
    return true;
}

bool KNParticleBatchNode::initWithFile(const std::string& imageFile, std::uint64_t capacity) {
    KNTexture2D* texture = KNTextureCache::sharedTextureCache()->addImage(imageFile);
    if (!texture) {
        platform::log("KNParticleBatchNode: image %s not found", imageFile.c_str());
        return false;
    }
    return initWithTexture(texture, capacity);
}

KNParticleBatchNode::~KNParticleBatchNode() {
    // Systems that outlive the batch draw themselves again.
    for (std::uint64_t i = 0; i < particleChildCount(_children); ++i) {
        // The link is compared first, so a system whose batch pointer no longer names this node is
        // left alone.
        KNParticleSystem* system = systemAt(_children, i);
        if (system->batchNode() == this) system->setBatchNode(nullptr);
    }
}

std::string KNParticleBatchNode::description() const {
    return platform::format("<%s = %p | Tag = %ld>", className().c_str(), static_cast<const void*>(this),
                            static_cast<long>(_tag));
}

// --- Children -----------------------------------------------------------------------------------

void KNParticleBatchNode::addChild(KNNode* child, std::int64_t z, std::int64_t tag) {
    KNAssert(child != nullptr, "Argument must be non-nil");
    auto* system = dynamic_cast<KNParticleSystem*>(child);
    KNAssert(system != nullptr, "KNParticleBatchNode only supports KNQuadParticleSystems as children");
    KNAssert(batchTextureGLName(system->texture()) == batchTextureGLName(texture()),
             "KNParticleSystem is not using the same texture id");
    // The first child decides the blend function for those that follow, even over an earlier
    // setBlendFunc. It counts as chosen only when it differs from what the texture would give: an
    // additive child on a straight-alpha texture sets the flag, and a later setTexture then keeps
    // the additive blend.
    if (particleChildCount(_children) == 0) {
        _blendFunc = system->blendFunc();
        KNTexture2D* t = texture();
        const knBlendFunc fromTexture =
            t && !t->hasPremultipliedAlpha() ? kKNBlendFuncStraightAlpha : kKNBlendFuncPremultiplied;
        _blendFuncChosen = !(_blendFunc == fromTexture);
    }
    KNAssert(system->blendFunc() == _blendFunc, "Can't add a PaticleSystem that uses a differnt blending function");

    const std::uint64_t pos = addChildHelper(system, z, tag);
    std::uint64_t atlasIndex = 0;
    // The new run starts right after the previous sibling's. With A of 100 particles at 0 and B of
    // 50 at 100, a system put between them gets 100 + 0 = 100, and B moves up later.
    if (pos != 0) {
        KNParticleSystem* previous = systemAt(_children, pos - 1);
        atlasIndex = previous->atlasIndex() + previous->totalParticles();
    }
    insertChild(system, atlasIndex);
    // Linked last, when the run exists. From here on the system numbers its particles' slots from
    // 0 and writes to the atlas at its own atlasIndex plus the slot.
    system->setBatchNode(this);
}

// Does the work of a plain node's addChild but reports the position, which addChild needs to find
// the run. It leaves the atlas alone, so a caller must follow it with insertChild.
std::uint64_t KNParticleBatchNode::addChildHelper(KNParticleSystem* child, std::int64_t z, std::int64_t tag) {
    KNAssert(child != nullptr, "Argument must be non-nil");
    KNAssert(child->parent() == nullptr, "child already added. It can't be added again");
    if (!_children) childrenAlloc();
    // Kept sorted as children arrive: the runs of quads follow this order.
    const std::uint64_t pos = searchNewPositionInChildrenForZ(z);
    _children->insertObject(child, pos);
    child->setTag(tag);
    child->_setZOrder(z);
    child->setParent(this);
    if (_isRunning) {
        child->onEnter();
        child->onEnterTransitionDidFinish();
    }
    return pos;
}

std::uint64_t KNParticleBatchNode::searchNewPositionInChildrenForZ(std::int64_t z) const {
    const std::uint64_t count = particleChildCount(_children);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The strict comparison puts a newcomer after siblings of equal z. Among z values 0, 1, 1,
        // 2 a new 1 goes to index 3.
        if (systemAt(_children, i)->zOrder() > z) return i;
    }
    return count;
}

// Finds both places in one pass and stops once both are known. With z values 0, 1, 2, moving the
// first child to z 1 gives oldIndex 0 and a raw newIndex of 2, which the final step lowers to 1,
// because removing the child shifts the others down. Equal indexes mean the child can stay where
// it is.
void KNParticleBatchNode::getCurrentIndex(std::uint64_t* oldIndex, std::uint64_t* newIndex, KNNode* child,
                                          std::int64_t z) const {
    bool foundCurrent = false;
    bool foundNew = false;
    bool childComesFirst = false;
    const std::uint64_t count = particleChildCount(_children);
    for (std::uint64_t i = 0; i < count; ++i) {
        KNNode* node = systemAt(_children, i);
        if (!foundNew && node->zOrder() > z) {
            *newIndex = i;
            foundNew = true;
            if (foundCurrent) break;
        }
        if (node == child) {
            *oldIndex = i;
            foundCurrent = true;
            childComesFirst = !foundNew;
            if (foundNew) break;
        }
    }
    if (!foundNew) *newIndex = count;
    // The child's own removal shifts the places after it by one.
    if (childComesFirst) --*newIndex;
}

void KNParticleBatchNode::insertChild(KNParticleSystem* child, std::uint64_t index) {
    child->setAtlasIndex(index);
    const std::uint64_t amount = child->totalParticles();
    // Growth is exact. With capacity 500, 450 quads in use and a system of 100, the atlas becomes
    // 550 and the new slots 450 to 549 are emptied, so no unset memory is drawn before the system
    // writes there.
    if (_textureAtlas->totalQuads() + amount > _textureAtlas->capacity()) {
        if (!increaseAtlasCapacityTo(_textureAtlas->totalQuads() + amount)) return;
        _textureAtlas->fillWithEmptyQuadsFromIndex(_textureAtlas->capacity() - amount, amount);
    }
    // The runs after the new one move up to make room.
    if (index + amount != _textureAtlas->totalQuads()) _textureAtlas->moveQuadsFromIndex(index, index + amount);
    // The total counts whole runs, dead slots included, and draw submits all of them. That is why
    // a slot without a live particle must hold a quad of no area.
    _textureAtlas->increaseTotalQuadsWith(amount);
    updateAllAtlasIndexes();
}

// Rebuilds the starts from the child order alone, so it must run after the array has changed.
// Capacities of 100, 30 and 50 give 0, 100 and 130.
void KNParticleBatchNode::updateAllAtlasIndexes() {
    std::uint64_t index = 0;
    for (std::uint64_t i = 0; i < particleChildCount(_children); ++i) {
        KNParticleSystem* system = systemAt(_children, i);
        system->setAtlasIndex(index);
        index += system->totalParticles();
    }
}

bool KNParticleBatchNode::increaseAtlasCapacityTo(std::uint64_t quantity) {
    if (!_textureAtlas->resizeCapacity(quantity)) {
        platform::log("KNParticleBatchNode: cannot grow the atlas to %llu quads",
                      static_cast<unsigned long long>(quantity));
        return false;
    }
    return true;
}

void KNParticleBatchNode::reorderChild(KNNode* child, std::int64_t z) {
    KNAssert(child != nullptr, "Child must be non-nil");
    KNAssert(_children && _children->containsObject(child), "Child doesn't belong to batch");
    auto* system = static_cast<KNParticleSystem*>(child);
    // An unchanged z ends here, so a child does not jump behind its equals.
    if (z == child->zOrder()) return;
    if (particleChildCount(_children) > 1) {
        std::uint64_t oldIndex = 0;
        std::uint64_t newIndex = 0;
        getCurrentIndex(&oldIndex, &newIndex, child, z);
        if (oldIndex != newIndex) {
            platform::Ref<KNNode> keep(child);  // the array may hold its only count
            _children->removeObjectAtIndex(oldIndex);
            _children->insertObject(child, newIndex);

            // The old start is read before the renumbering overwrites it; the move needs both the
            // old and the new start.
            const std::uint64_t oldAtlasIndex = system->atlasIndex();
            updateAllAtlasIndexes();
            const std::uint64_t newAtlasIndex = system->atlasIndex();
            _textureAtlas->moveQuadsFromIndex(oldAtlasIndex, system->totalParticles(), newAtlasIndex);
            // The system writes its particles into their new place.
            system->updateWithNoTime();
        }
    }
    // Set last, because getCurrentIndex has to see the list sorted by the old z. It also runs when
    // only the z changed and not the position.
    system->_setZOrder(z);
}

void KNParticleBatchNode::removeChild(KNNode* child, bool doCleanup) {
    if (!child) return;
    KNAssert(_children && _children->containsObject(child),
             "KNParticleBatchNode doesn't contain the sprite. Can't remove it");
    // The children array may hold the system's last count.
    platform::Ref<KNParticleSystem> system(static_cast<KNParticleSystem*>(child));
    KNNode::removeChild(child, doCleanup);
    // The system's atlasIndex still names its old run here, as the renumbering comes last. The
    // removal closes the gap, so the freed slots lie just past the new total.
    _textureAtlas->removeQuadsAtIndex(system->atlasIndex(), system->totalParticles());
    // The slots the run leaves at the end are emptied.
    _textureAtlas->fillWithEmptyQuadsFromIndex(_textureAtlas->totalQuads(), system->totalParticles());
    system->setBatchNode(nullptr);
    updateAllAtlasIndexes();
}

void KNParticleBatchNode::removeChildAtIndex(std::uint64_t index, bool doCleanup) {
    KNAssert(index < particleChildCount(_children), "KNParticleBatchNode: child index out of range");
    removeChild(systemAt(_children, index), doCleanup);
}

void KNParticleBatchNode::removeAllChildrenWithCleanup(bool doCleanup) {
    // The links are cut before the base class empties the array; afterwards there would be no list
    // to walk. The atlas is then cleared as a whole, with no need to close gaps one run at a time.
    for (std::uint64_t i = 0; i < particleChildCount(_children); ++i) systemAt(_children, i)->setBatchNode(nullptr);
    KNNode::removeAllChildrenWithCleanup(doCleanup);
    _textureAtlas->removeAllQuads();
}

// The index counts from the start of the atlas, not of a system's run, so callers add the system's
// atlasIndex. All four corners meet at one point, which leaves no area to fill; colours and
// texture coordinates stay as they were.
void KNParticleBatchNode::disableParticle(std::uint64_t particleIndex) {
    knV3F_C4B_T2F_Quad& quad = _textureAtlas->quads()[particleIndex];
    quad.br.vertices.x = quad.br.vertices.y = 0;
    quad.tr.vertices.x = quad.tr.vertices.y = 0;
    quad.tl.vertices.x = quad.tl.vertices.y = 0;
    quad.bl.vertices.x = quad.bl.vertices.y = 0;
}

// --- Texture and blending -------------------------------------------------------------------------

KNTexture2D* KNParticleBatchNode::texture() const { return _textureAtlas->texture(); }

void KNParticleBatchNode::setTexture(KNTexture2D* texture) {
    // The atlas gets the texture first, because updateBlendFunc reads it back from there.
    _textureAtlas->setTexture(texture);
    updateBlendFunc();
}

void KNParticleBatchNode::setBlendFunc(const knBlendFunc& blendFunc) {
    _blendFunc = blendFunc;
    _blendFuncChosen = true;
}

void KNParticleBatchNode::updateBlendFunc() {
    // Both directions follow the texture, so that a premultiplied texture set
    // after a straight-alpha one does not keep the straight-alpha blend.
    KNTexture2D* t = _textureAtlas->texture();
    if (!t || _blendFuncChosen) return;
    _blendFunc = t->hasPremultipliedAlpha() ? kKNBlendFuncPremultiplied : kKNBlendFuncStraightAlpha;
}

// --- Drawing ---------------------------------------------------------------------------------------

void KNParticleBatchNode::visit() {
    // The children are not visited: their particles are in the atlas.
    visitDrawingOnce([this] { draw(); });
}

void KNParticleBatchNode::draw() {
    // An empty atlas returns before any GL state is touched.
    if (_textureAtlas->totalQuads() == 0) return;
    knGLEnableServerState(_glServerState);
    KNAssert(_shaderProgram != nullptr, "No shader program set for node: " + description());
    _shaderProgram->use();
    _shaderProgram->setUniformsForBuiltins();
    knGLSetBlendFunc(_blendFunc.src, _blendFunc.dst);
    _textureAtlas->drawQuads();
}
