// KNGLProgram: one GLSL program object of the engine. It compiles its two
// shaders behind a fixed prefix (a precision line and the block of built-in
// uniforms), binds attribute names to the engine's fixed indices, links, finds
// the built-in uniforms, and keeps the last value uploaded to every uniform so
// that setting an unchanged value costs no GL call.
//
//   KNGLProgram* p = KNGLProgram::programWithVertexShaderByteArray(vert, frag);
//   if (!p) ...                                  // a shader did not compile (logged)
//   p->addAttribute(kKNAttributeNamePosition, kKNVertexAttrib_Position);
//   if (!p->link()) ...                          // link failed (logged)
//   p->updateUniforms();
//   // per draw:
//   p->use();
//   p->setUniformsForBuiltins();
//
// Built-in uniforms, looked up by updateUniforms, uploaded by
// setUniformsForBuiltins only when the program declares them:
//
//   KN_PMatrix, KN_MVMatrix   projection and modelview tops of the GL stacks
//   KN_MVPMatrix              projection x modelview
//   KN_Time                   (t/10, t, 2t, 4t), t = frames drawn x frame interval
//   KN_SinTime, KN_CosTime    sin and cos of (t/8, t/4, t/2, t)
//   KN_Random01               four values of random() / 2^31
//   KN_Texture0               sampler on texture unit 0 (set once)
#pragma once

#include <GLES2/gl2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "knot2d/knGLStateCache.h"
#include "platform/foundation/Object.h"

// Indices of the built-in uniforms in a program's location table.
enum : int {
    kKNUniformPMatrix,
    kKNUniformMVMatrix,
    kKNUniformMVPMatrix,
    kKNUniformTime,
    kKNUniformSinTime,
    kKNUniformCosTime,
    kKNUniformRandom01,
    kKNUniformSampler,
    kKNUniform_MAX,
};

// Keys of the built-in programs in the shader cache.
inline constexpr const char* kKNShader_PositionTextureColor = "ShaderPositionTextureColor";
inline constexpr const char* kKNShader_PositionTextureColorAlphaTest = "ShaderPositionTextureColorAlphaTest";
inline constexpr const char* kKNShader_PositionColor = "ShaderPositionColor";
inline constexpr const char* kKNShader_PositionTexture = "ShaderPositionTexture";
inline constexpr const char* kKNShader_PositionTexture_uColor = "ShaderPositionTexture_uColor";
inline constexpr const char* kKNShader_PositionTextureA8Color = "ShaderPositionTextureA8Color";
inline constexpr const char* kKNShader_Position_uColor = "ShaderPosition_uColor";
inline constexpr const char* kKNShader_PositionLengthTextureColor = "ShaderPositionLengthTextureColor";

// Names of the built-in uniforms.
inline constexpr const char* kKNUniformPMatrix_s = "KN_PMatrix";
inline constexpr const char* kKNUniformMVMatrix_s = "KN_MVMatrix";
inline constexpr const char* kKNUniformMVPMatrix_s = "KN_MVPMatrix";
inline constexpr const char* kKNUniformTime_s = "KN_Time";
inline constexpr const char* kKNUniformSinTime_s = "KN_SinTime";
inline constexpr const char* kKNUniformCosTime_s = "KN_CosTime";
inline constexpr const char* kKNUniformRandom01_s = "KN_Random01";
inline constexpr const char* kKNUniformSampler_s = "KN_Texture0";
inline constexpr const char* kKNUniformAlphaTestValue = "KN_AlphaValue";

// Attribute names bound to kKNVertexAttrib_Position, _Color and _TexCoords.
inline constexpr const char* kKNAttributeNameColor = "a_color";
inline constexpr const char* kKNAttributeNamePosition = "a_position";
inline constexpr const char* kKNAttributeNameTexCoord = "a_texCoord";

class KNGLProgram : public platform::Object {
public:
    // Autoreleased, or null when a given shader does not compile.
    static KNGLProgram* programWithVertexShaderByteArray(const char* vShaderByteArray, const char* fShaderByteArray);
    // Files found through KNFileUtils; null when neither is found or a shader
    // does not compile.
    static KNGLProgram* programWithVertexShaderFilename(const std::string& vShaderFilename,
                                                        const std::string& fShaderFilename);

    KNGLProgram() = default;
    // Creates the program object and compiles and attaches each given
    // (zero-terminated) source; either may be null. False, with the shader's
    // info log in the process log and no GL object left behind, when a given
    // source does not compile.
    bool initWithVertexShaderByteArray(const char* vShaderByteArray, const char* fShaderByteArray);
    bool initWithVertexShaderFilename(const std::string& vShaderFilename, const std::string& fShaderFilename);

    std::string description() const override;

    // Binds an attribute name to an index; takes effect at the next link.
    void addAttribute(const std::string& attributeName, GLuint index);
    // Links and deletes the shaders. False, with the program's info log in
    // the process log, when GL reports a link failure.
    bool link();
    // Finds the built-in uniforms, then uses the program and points
    // KN_Texture0 at unit 0.
    void updateUniforms();
    // Makes the program current through the GL state cache.
    void use();

    // Asserts a name and a program object.
    GLint uniformLocationForName(const std::string& name) const;

    // The uniform value cache: false for a negative location and for bytes
    // equal to those last stored for the location; otherwise stores a copy
    // (of whatever size) and answers true.
    bool updateUniformLocation(GLint location, const void* data, std::size_t bytes);

    // Value setters: each uploads (to the current program) only when the
    // value differs from the last one given for that location. A location of
    // -1 does nothing.
    void setUniformLocation(GLint location, GLint i1);
    void setUniformLocation(GLint location, GLfloat f1);
    void setUniformLocation(GLint location, GLfloat f1, GLfloat f2);
    void setUniformLocation(GLint location, GLfloat f1, GLfloat f2, GLfloat f3);
    void setUniformLocation(GLint location, GLfloat f1, GLfloat f2, GLfloat f3, GLfloat f4);
    void setUniformLocationWith2fv(GLint location, const GLfloat* floats, GLsizei numberOfArrays);
    void setUniformLocationWith3fv(GLint location, const GLfloat* floats, GLsizei numberOfArrays);
    void setUniformLocationWith4fv(GLint location, const GLfloat* floats, GLsizei numberOfArrays);
    void setUniformLocationWithMatrix4fv(GLint location, const GLfloat* matrixArray, GLsizei numberOfMatrices);

    // Uploads the built-in uniforms the program declares: the matrices from
    // the GL matrix stacks, then time, then random values.
    void setUniformsForBuiltins();
    void setUniformForModelViewProjectionMatrix() { setUniformsForBuiltins(); }

    // Info logs; nothing when the log is empty.
    std::optional<std::string> vertexShaderLog() const;
    std::optional<std::string> fragmentShaderLog() const;
    std::optional<std::string> programLog() const;
    using InfoQuery = void (*)(GLuint, GLenum, GLint*);
    using LogQuery = void (*)(GLuint, GLsizei, GLsizei*, GLchar*);
    static std::optional<std::string> logForOpenGLObject(GLuint object, InfoQuery infoFunc, LogQuery logFunc);

    GLuint program() const { return _program; }
    GLint uniform(int index) const { return _uniforms[index]; }
    bool usesTime() const { return _flags.usesTime; }
    bool usesMVP() const { return _flags.usesMVP; }
    bool usesMV() const { return _flags.usesMV; }
    bool usesRandom() const { return _flags.usesRandom; }

    // Compiles one stage behind the fixed prefix. False for a null source or
    // a failed compile (logged with the info log; the shader is deleted).
    bool compileShader(GLuint* shader, GLenum type, const char* source);

protected:
    ~KNGLProgram() override;

private:
    void deleteShaders();

    // Last bytes uploaded, by uniform location.
    std::unordered_map<GLint, std::vector<std::uint8_t>> _hashForUniforms;
    GLuint _program = 0;
    GLuint _vertShader = 0;
    GLuint _fragShader = 0;
    GLint _uniforms[kKNUniform_MAX] = {-1, -1, -1, -1, -1, -1, -1, -1};
    struct {
        bool usesTime = false;
        bool usesMVP = false;
        bool usesMV = false;
        bool usesRandom = false;
    } _flags;
};
