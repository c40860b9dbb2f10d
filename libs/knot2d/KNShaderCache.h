// KNShaderCache: the shared table of shader programs by key, holding the
// engine's eight built-in programs from its first use. Nodes fetch their
// program here and keep their own reference, so purging the cache never
// breaks a node that is drawing.
//
//   KNGLProgram* p = KNShaderCache::sharedShaderCache()->programForKey(kKNShader_PositionTextureColor);
//   node->setShaderProgram(p);
//
// Built-in keys and what they draw:
//
//   ShaderPositionTextureColor           texel x vertex colour (textured nodes)
//   ShaderPositionTextureColorAlphaTest  as above, texels at or below KN_AlphaValue dropped
//   ShaderPositionColor                  vertex colour
//   ShaderPositionTexture                texel
//   ShaderPositionTexture_uColor         texel x u_color
//   ShaderPositionTextureA8Color         alpha-only texture tinted by the vertex colour
//   ShaderPosition_uColor                u_color, point size u_pointSize
//   ShaderPositionLengthTextureColor     soft-edged disc in premultiplied vertex colour
#pragma once

#include <map>
#include <string>

#include "knot2d/KNGLProgram.h"
#include "platform/foundation/Object.h"

class KNShaderCache : public platform::Object {
public:
    // Built on first use (a GL context must be current then).
    static KNShaderCache* sharedShaderCache();
    // Releases the shared cache; the next sharedShaderCache builds a new one.
    static void purgeSharedShaderCache();
    static void purgeSharedTextureCache() { purgeSharedShaderCache(); }

    // Asserts "Attempted to allocate a second instance of a singleton." while
    // the shared instance exists.
    KNShaderCache();
    // Builds the built-in programs.
    bool init();
    void loadDefaultShaders();

    // The program under the key, or null.
    KNGLProgram* programForKey(const std::string& key) const;
    // Stores (retains) the program, replacing any under that key.
    void addProgram(KNGLProgram* program, const std::string& key);

    std::string description() const override;

protected:
    ~KNShaderCache() override;

private:
    std::map<std::string, platform::Ref<KNGLProgram>> _programs;
};
