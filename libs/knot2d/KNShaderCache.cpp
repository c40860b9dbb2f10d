/*
 * Builds the shader programs that nodes draw with and hands them out by string key. The first call
 * to sharedShaderCache runs init, which walks a static table of keys, shader sources and attribute
 * slots, and compiles, links and stores each entry. An entry that fails is logged and left out, so
 * its key looks up as null while the others still work. Purging drops the shared instance with its
 * references, and the next use compiles the table again.
 */
#include "knot2d/KNShaderCache.h"

#include <vector>

#include "knot2d/knMacros.h"
#include "knot2d/knShaders.h"
#include "platform/foundation/Log.h"

namespace {

platform::SharedInstance<KNShaderCache> gSharedShaderCache;

struct Attribute {
    const char* name;
    GLuint index;
};

struct BuiltinProgram {
    const char* key;
    const char* vertexSource;
    const char* fragmentSource;
    std::vector<Attribute> attributes;
};

// The vector is created once, on the first call, and never deleted, so no destructor runs at exit
// and the table stays readable however the other statics are torn down.
const std::vector<BuiltinProgram>& builtinPrograms() {
    static const auto& programs = *new std::vector<BuiltinProgram>{
        {kKNShader_PositionTextureColor,
         knPositionTextureColor_vert,
         knPositionTextureColor_frag,
         {{kKNAttributeNamePosition, kKNVertexAttrib_Position},
          {kKNAttributeNameColor, kKNVertexAttrib_Color},
          {kKNAttributeNameTexCoord, kKNVertexAttrib_TexCoords}}},
        {kKNShader_PositionTextureColorAlphaTest,
         knPositionTextureColor_vert,
         knPositionTextureColorAlphaTest_frag,
         {{kKNAttributeNamePosition, kKNVertexAttrib_Position},
          {kKNAttributeNameColor, kKNVertexAttrib_Color},
          {kKNAttributeNameTexCoord, kKNVertexAttrib_TexCoords}}},
        {kKNShader_PositionColor,
         knPositionColor_vert,
         knPositionColor_frag,
         {{kKNAttributeNamePosition, kKNVertexAttrib_Position}, {kKNAttributeNameColor, kKNVertexAttrib_Color}}},
        {kKNShader_PositionTexture,
         knPositionTexture_vert,
         knPositionTexture_frag,
         {{kKNAttributeNamePosition, kKNVertexAttrib_Position}, {kKNAttributeNameTexCoord, kKNVertexAttrib_TexCoords}}},
        {kKNShader_PositionTexture_uColor,
         knPositionTexture_uColor_vert,
         knPositionTexture_uColor_frag,
         {{kKNAttributeNamePosition, kKNVertexAttrib_Position}, {kKNAttributeNameTexCoord, kKNVertexAttrib_TexCoords}}},
        {kKNShader_PositionTextureA8Color,
         knPositionTextureA8Color_vert,
         knPositionTextureA8Color_frag,
         {{kKNAttributeNamePosition, kKNVertexAttrib_Position},
          {kKNAttributeNameColor, kKNVertexAttrib_Color},
          {kKNAttributeNameTexCoord, kKNVertexAttrib_TexCoords}}},
        {kKNShader_Position_uColor,
         knPosition_uColor_vert,
         knPosition_uColor_frag,
         {{"a_position", kKNVertexAttrib_Position}}},
        {kKNShader_PositionLengthTextureColor,
         knPositionLengthTextureColor_vert,
         knPositionLengthTextureColor_frag,
         {{kKNAttributeNamePosition, kKNVertexAttrib_Position},
          {"a_texcoord", kKNVertexAttrib_TexCoords},
          {kKNAttributeNameColor, kKNVertexAttrib_Color}}},
    };
    return programs;
}

}  // namespace

KNShaderCache* KNShaderCache::sharedShaderCache() { return gSharedShaderCache.get(&KNShaderCache::init); }

void KNShaderCache::purgeSharedShaderCache() { gSharedShaderCache.purge(); }

KNShaderCache::KNShaderCache() {
    // This also runs while the shared instance itself is being built, so the holder must still be
    // empty at that point.
    KNAssert(!gSharedShaderCache.peek(), "Attempted to allocate a second instance of a singleton.");
}

KNShaderCache::~KNShaderCache() = default;

// Succeeds even when some programs failed, since loadDefaultShaders logs and skips them; a null
// from programForKey is how a caller finds out.
bool KNShaderCache::init() {
    loadDefaultShaders();
    return true;
}

void KNShaderCache::loadDefaultShaders() {
    for (const BuiltinProgram& builtin : builtinPrograms()) {
        platform::Ref<KNGLProgram> program = platform::make<KNGLProgram>([&](KNGLProgram& p) {
            return p.initWithVertexShaderByteArray(builtin.vertexSource, builtin.fragmentSource);
        });
        if (!program) {
            platform::log("knot2d: ERROR: built-in program %s could not be made", builtin.key);
            continue;
        }
        // GL applies attribute bindings when a program is linked, so they must come before link();
        // bound later, the fixed slots that draw code feeds would not match the shader's inputs.
        for (const Attribute& attribute : builtin.attributes) program->addAttribute(attribute.name, attribute.index);
        if (!program->link()) {
            platform::log("knot2d: ERROR: built-in program %s did not link", builtin.key);
            continue;
        }
        // Uniform locations exist only once a program has linked.
        program->updateUniforms();
        addProgram(program, builtin.key);
    }
}

// The pointer is borrowed from the table's own reference. A caller that needs the program beyond a
// purge or a replacement must hold a reference to it.
KNGLProgram* KNShaderCache::programForKey(const std::string& key) const {
    auto found = _programs.find(key);
    return found == _programs.end() ? nullptr : found->second.get();
}

void KNShaderCache::addProgram(KNGLProgram* program, const std::string& key) {
    // Storing null under a key removes the entry, so the map holds no null programs.
    if (!program) {
        _programs.erase(key);
        return;
    }
    _programs[key] = program;
}

std::string KNShaderCache::description() const {
    return platform::format("<%s = %p | programs = %zu>", className().c_str(), static_cast<const void*>(this),
                            _programs.size());
}
