/*
 * Masks a node's drawing with one stencil-buffer bit per nesting level. When a visit can clip, a
 * LayerScope claims the next bit and saves the GL state, the stencil node is visited to write that
 * bit, and the node then draws through a test on it and the bits below. gStencilBits and gLayer
 * are shared by all clipping nodes, which is how a nested visit finds its own bit. The stencil is
 * not a child, so the enter and exit calls are passed to it by hand.
 */
#include "knot2d/KNClippingNode.h"

#include <GLES2/gl2.h>

#include "knot2d/KNGLProgram.h"
#include "knot2d/KNShaderCache.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNArray.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Log.h"
#include "platform/gles/GLContext.h"

namespace {

// Shared by every clipping node. The bit count belongs to the context it was
// read with: a new context (a new view) reads it again.
std::int32_t gStencilBits = -1;
auto& gStencilBitsContext = *new platform::WeakRef<platform::GLContext>();
std::int32_t gLayer = -1;

void readStencilBits() {
    platform::GLContext* context = platform::GLContext::currentContext();
    // With no current context the count is stored as 0 along with a null context, so the first
    // call that finds a context sees a mismatch and asks GL.
    if (gStencilBits >= 0 && gStencilBitsContext.get() == context) return;
    GLint bits = 0;
    if (context) glGetIntegerv(GL_STENCIL_BITS, &bits);
    gStencilBits = bits;
    gStencilBitsContext = context;
}

void setProgramRecursively(KNNode* node, KNGLProgram* program) {
    node->setShaderProgram(program);
    if (KNArray* children = node->children()) {
        for (platform::Object* child : *children) setProgramRecursively(static_cast<KNNode*>(child), program);
    }
}

// The stencil state a clipping node changes, read before and put back after.
struct StencilState {
    GLboolean enabled = GL_FALSE;
    GLint writeMask = 0, func = 0, ref = 0, valueMask = 0, fail = 0, passDepthFail = 0, passDepthPass = 0;
    GLint clearValue = 0;
    GLboolean depthWriteMask = GL_TRUE;

    void save() {
        enabled = glIsEnabled(GL_STENCIL_TEST);
        glGetIntegerv(GL_STENCIL_WRITEMASK, &writeMask);
        glGetIntegerv(GL_STENCIL_FUNC, &func);
        glGetIntegerv(GL_STENCIL_REF, &ref);
        glGetIntegerv(GL_STENCIL_VALUE_MASK, &valueMask);
        glGetIntegerv(GL_STENCIL_FAIL, &fail);
        glGetIntegerv(GL_STENCIL_PASS_DEPTH_FAIL, &passDepthFail);
        glGetIntegerv(GL_STENCIL_PASS_DEPTH_PASS, &passDepthPass);
        glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &clearValue);
        glGetBooleanv(GL_DEPTH_WRITEMASK, &depthWriteMask);
    }
    void restore() const {
        glStencilFunc(static_cast<GLenum>(func), ref, static_cast<GLuint>(valueMask));
        glStencilOp(static_cast<GLenum>(fail), static_cast<GLenum>(passDepthFail), static_cast<GLenum>(passDepthPass));
        glStencilMask(static_cast<GLuint>(writeMask));
        glClearStencil(clearValue);
        glDepthMask(depthWriteMask);
        // visit() turns the test on only after save(), so only a test that was off needs switching
        // back. For a nested node this hands the enclosing one its own function, operations and
        // mask in the middle of its drawing.
        if (!enabled) glDisable(GL_STENCIL_TEST);
    }
};

// Holds one layer while a clipping node draws, even when a child raises.
class LayerScope {
public:
    // gLayer rests at -1, so the outermost node takes layer 0 and one nested in it layer 1. The
    // destructor gives the layer back on every way out of visit().
    LayerScope() {
        ++gLayer;
        _state.save();
    }
    ~LayerScope() {
        _state.restore();
        --gLayer;
    }
    LayerScope(const LayerScope&) = delete;
    LayerScope& operator=(const LayerScope&) = delete;
    const StencilState& saved() const { return _state; }

private:
    StencilState _state;
};

}  // namespace

std::int32_t KNClippingNode::stencilBits() { return gStencilBits; }
std::int32_t KNClippingNode::currentLayer() { return gLayer; }

KNClippingNode* KNClippingNode::clippingNode() {
    return platform::makeAutoreleased<KNClippingNode>([](KNClippingNode& n) { return n.init(); });
}

KNClippingNode* KNClippingNode::clippingNodeWithStencil(KNNode* stencil) {
    return platform::makeAutoreleased<KNClippingNode>([&](KNClippingNode& n) { return n.initWithStencil(stencil); });
}

bool KNClippingNode::init() { return initWithStencil(nullptr); }

// A null stencil is accepted; visit() then treats it like a hidden one. Make clipping nodes while
// the GL context is current, because visit() uses the bit count read here and does not ask GL
// itself.
bool KNClippingNode::initWithStencil(KNNode* stencil) {
    if (!KNNode::init()) return false;
    _stencil = stencil;
    _alphaThreshold = 1;
    _inverted = false;
    readStencilBits();
    return true;
}

void KNClippingNode::onEnter() {
    KNNode::onEnter();
    if (_stencil) _stencil->onEnter();
}

void KNClippingNode::onEnterTransitionDidFinish() {
    KNNode::onEnterTransitionDidFinish();
    if (_stencil) _stencil->onEnterTransitionDidFinish();
}

// The leaving calls reach the stencil before the node's own handling, the reverse of the entering
// ones.
void KNClippingNode::onExitTransitionDidStart() {
    if (_stencil) _stencil->onExitTransitionDidStart();
    KNNode::onExitTransitionDidStart();
}

void KNClippingNode::onExit() {
    if (_stencil) _stencil->onExit();
    KNNode::onExit();
}

void KNClippingNode::visit() {
    if (gStencilBits < 1) {
        // No stencil buffer: nothing can be clipped.
        KNNode::visit();
        return;
    }
    if (!_stencil || !_stencil->visible()) {
        // Nothing clips: everything shows when inverted, nothing otherwise.
        if (_inverted) KNNode::visit();
        return;
    }
    // gLayer still holds the enclosing node's layer here. With 8 bits the layers are 0 to 7, so a
    // ninth nested node finds 7 + 1 == 8 and claims nothing; the test set by the outer layers
    // stays in force.
    if (gLayer + 1 == gStencilBits) {
        static bool once = false;
        if (!once) {
            platform::log("knot2d: nesting more than %d stencils is not supported; the deeper nodes draw unclipped",
                          gStencilBits);
            once = true;
        }
        KNNode::visit();
        return;
    }

    LayerScope scope;
    const auto mask = static_cast<GLuint>(1u << gLayer);
    // On layer 2, mask is binary 100 and mask - 1 is 011, so maskWithLower is 111: this bit and
    // those of both enclosing layers.
    const GLuint maskWithLower = mask | (mask - 1);

    glEnable(GL_STENCIL_TEST);
    // The write mask also limits glClear, so the clear below and the stencil's marks leave the
    // bits of the outer layers intact.
    glStencilMask(mask);
    glDepthMask(GL_FALSE);
    // This layer's bit, over the whole buffer: clear, or set when inverted.
    glClearStencil(_inverted ? ~0 : 0);
    glClear(GL_STENCIL_BUFFER_BIT);

    // The stencil marks its pixels in the bit and nowhere else.
    glStencilFunc(GL_NEVER, static_cast<GLint>(mask), mask);
    // GL_NEVER fails every fragment, so no colour is written and only the first operation runs: it
    // sets the bit from the reference value, or zeroes it when inverted.
    glStencilOp(_inverted ? GL_ZERO : GL_REPLACE, GL_KEEP, GL_KEEP);
    // The stencil operation ignores alpha, so a transparent texel marks its pixel unless the
    // shader discards it. The program is set again on each visit, which also covers nodes added to
    // the stencil since the last one.
    if (_alphaThreshold < 1) {
        KNGLProgram* program =
            KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColorAlphaTest);
        program->use();
        program->setUniformLocation(program->uniformLocationForName(kKNUniformAlphaTestValue), _alphaThreshold);
        setProgramRecursively(_stencil.get(), program);
    }
    // The push and pop keep this transform to the stencil alone, leaving the parent's matrix in
    // place for KNNode::visit() below.
    mxGLPushMatrix();
    transform();
    _stencil->visit();
    mxGLPopMatrix();

    // The stencil's depth writes were off; the content's are as before.
    glDepthMask(scope.saved().depthWriteMask);
    // On layer 2 a pixel must hold 7 in its low three bits. One holding 5 lies outside the layer 1
    // stencil and is rejected, though this layer's own bit is set.
    glStencilFunc(GL_EQUAL, static_cast<GLint>(maskWithLower), maskWithLower);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    KNNode::visit();
}
