/*
 * Turns GLSL source text into a linked program object and feeds it uniform values, filtering out
 * repeated uploads. The init methods compile and attach the stages, link joins them and lets go of
 * the shader objects, and updateUniforms looks up the built-in locations and sets the flags that
 * setUniformsForBuiltins tests later. The calls must come in that order, with addAttribute between
 * init and link. The value setters go through updateUniformLocation, which keeps one byte cache
 * per program, keyed by location. They upload to whichever program is current, so use() has to
 * come first.
 */
#include "knot2d/KNGLProgram.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "knot2d/KNDirector.h"
#include "knot2d/knMacros.h"
#include "knot2d/support/KNFileUtils.h"
#include "mxmath/matrix.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"

namespace {

// Declared in front of every shader so that sources use the built-in uniforms
// without declaring them.
constexpr const char* kBuiltinUniformBlock =
    "uniform mat4 KN_PMatrix;\n"
    "uniform mat4 KN_MVMatrix;\n"
    "uniform mat4 KN_MVPMatrix;\n"
    "uniform vec4 KN_Time;\n"
    "uniform vec4 KN_SinTime;\n"
    "uniform vec4 KN_CosTime;\n"
    "uniform vec4 KN_Random01;\n"
    "//KN INCLUDES END\n\n";

// GLSL ES wants #extension directives before any other token, so those at the
// top level of a source's leading directives move in front of the prefix. The
// source keeps an empty line in their place, so the compiler's line numbers
// stay those of the source.
struct SplitSource {
    // The moved lines in source order, each ended by a newline so that the prefix text after them
    // starts on a line of its own.
    std::string extensions;
    // The source with the moved lines emptied but their newlines kept.
    std::string body;
};

// Walks the source line by line and lifts out top-level extension lines until it meets a line that
// is not blank, comment or directive. For a first line "#extension E : enable" followed by "void
// main() {}", extensions receives the first line and a newline, and body becomes an empty line
// followed by "void main() {}".
SplitSource splitLeadingExtensions(const char* source) {
    SplitSource out;
    std::string text(source);
    std::size_t pos = 0;
    int conditionalDepth = 0;
    bool inBlockComment = false;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        std::size_t first = line.find_first_not_of(" \t\r");
        std::string trimmed = first == std::string::npos ? std::string() : line.substr(first);

        // Lines inside a block comment are not read as directives, so a commented-out #extension
        // stays in the body.
        if (inBlockComment) {
            if (trimmed.find("*/") != std::string::npos) inBlockComment = false;
        } else if (trimmed.empty() || trimmed.rfind("//", 0) == 0) {
            // blank or comment line
        } else if (trimmed.rfind("/*", 0) == 0) {
            if (trimmed.find("*/", 2) == std::string::npos) inBlockComment = true;
        } else if (trimmed[0] == '#') {
            // GLSL allows blanks between the # and the directive's name, so "#  extension" is
            // recognised too.
            std::size_t d = trimmed.find_first_not_of(" \t", 1);
            std::string directive = d == std::string::npos ? std::string() : trimmed.substr(d);
            // The prefix "if" also matches ifdef and ifndef. #else and #elif leave the depth as it
            // is, since they stay inside the same conditional.
            if (directive.rfind("if", 0) == 0) {
                ++conditionalDepth;
            } else if (directive.rfind("endif", 0) == 0) {
                --conditionalDepth;
            } else if (directive.rfind("extension", 0) == 0 && conditionalDepth == 0) {
                // An extension inside a conditional fails the depth test and stays in the body,
                // because moving it out would detach it from its condition.
                out.extensions += line + "\n";
                text.replace(pos, end - pos, "");
                // After the erase the line's own newline sits at pos. Moving end back there makes
                // the step below land on the next line instead of skipping into later text.
                end = pos;
            }
        } else {
            break;  // the first real token: directives after it stay where they are
        }
        // When the last line has no newline, end is the text's size, so pos passes it and the loop
        // ends.
        pos = end + 1;
    }
    out.body = std::move(text);
    return out;
}

// Seconds of animation so far: frames drawn x the frame interval.
double shaderTime() {
    // No clock is read: 120 frames at an interval of 1/60 give 2 seconds.
    KNDirector* director = KNDirector::sharedDirector();
    return static_cast<double>(director->totalFrames()) * director->animationInterval();
}

const char* stageName(GLenum type) { return type == GL_VERTEX_SHADER ? "vertex" : "fragment"; }

}  // namespace

KNGLProgram* KNGLProgram::programWithVertexShaderByteArray(const char* vShaderByteArray, const char* fShaderByteArray) {
    return platform::makeAutoreleased<KNGLProgram>(
        [&](KNGLProgram& p) { return p.initWithVertexShaderByteArray(vShaderByteArray, fShaderByteArray); });
}

KNGLProgram* KNGLProgram::programWithVertexShaderFilename(const std::string& vShaderFilename,
                                                          const std::string& fShaderFilename) {
    return platform::makeAutoreleased<KNGLProgram>(
        [&](KNGLProgram& p) { return p.initWithVertexShaderFilename(vShaderFilename, fShaderFilename); });
}

// Failure at any step undoes the earlier ones: deleteShaders frees a stage that had already
// compiled, and the program is deleted and its name zeroed, so the destructor finds nothing left
// to free. A null source skips its stage and is not an error.
bool KNGLProgram::initWithVertexShaderByteArray(const char* vShaderByteArray, const char* fShaderByteArray) {
    _program = glCreateProgram();
    if (_program == 0) {
        platform::log("knot2d: ERROR: could not create a program object (is a GL context current?)");
        return false;
    }
    _vertShader = _fragShader = 0;

    if (vShaderByteArray) {
        if (!compileShader(&_vertShader, GL_VERTEX_SHADER, vShaderByteArray)) {
            platform::log("knot2d: ERROR: Failed to compile vertex shader");
            deleteShaders();
            knGLDeleteProgramCached(_program);
            _program = 0;
            return false;
        }
    }
    if (fShaderByteArray) {
        if (!compileShader(&_fragShader, GL_FRAGMENT_SHADER, fShaderByteArray)) {
            platform::log("knot2d: ERROR: Failed to compile fragment shader");
            deleteShaders();
            knGLDeleteProgramCached(_program);
            _program = 0;
            return false;
        }
    }
    // Attaching waits until both stages have compiled, so the failure paths above have no attached
    // shader to deal with.
    if (_vertShader) glAttachShader(_program, _vertShader);
    if (_fragShader) glAttachShader(_program, _fragShader);
    // Cached values are tied to the locations of one program object, so a new program starts with
    // none and its first uploads go through.
    _hashForUniforms.clear();
    return true;
}

bool KNGLProgram::initWithVertexShaderFilename(const std::string& vShaderFilename, const std::string& fShaderFilename) {
    KNFileUtils* fileUtils = KNFileUtils::sharedFileUtils();
    // Yields the file's text, or nothing after logging the name, both when the path is not found
    // and when the file cannot be read.
    auto readText = [fileUtils](const std::string& name) -> std::optional<std::string> {
        std::optional<std::string> path = fileUtils->fullPathForFilenameIgnoringResolutions(name);
        std::optional<platform::Data> data = path ? platform::readFile(*path) : std::nullopt;
        if (!data) {
            platform::log("knot2d: ERROR: shader file %s not found", name.c_str());
            return std::nullopt;
        }
        return platform::stringFromData(*data);
    };
    std::optional<std::string> vText = readText(vShaderFilename);
    std::optional<std::string> fText = readText(fShaderFilename);
    // One missing file is tolerated: its stage is passed on as null and skipped. Both missing is a
    // failure, and no program object has been created by then.
    if (!vText && !fText) return false;
    return initWithVertexShaderByteArray(vText ? vText->c_str() : nullptr, fText ? fText->c_str() : nullptr);
}

std::string KNGLProgram::description() const {
    return platform::format("<%s = %p | Program = %u, VertexShader = %u, FragmentShader = %u>", className().c_str(),
                            static_cast<const void*>(this), _program, _vertShader, _fragShader);
}

// A null source returns before *shader is written. Otherwise *shader ends up as the compiled
// shader's name, or 0 after a failed compile.
bool KNGLProgram::compileShader(GLuint* shader, GLenum type, const char* source) {
    if (!source) return false;

    SplitSource split = splitLeadingExtensions(source);
    // The order matters: extension lines precede other tokens, and the precision line precedes the
    // uniform block, because a GLSL ES fragment shader has no default float precision and the
    // block's vectors and matrices would not compile without one. The pointers refer into split,
    // which therefore has to live until glShaderSource has copied the text.
    const GLchar* sources[] = {
        split.extensions.c_str(),
        type == GL_VERTEX_SHADER ? "precision highp float;\n" : "precision mediump float;\n",
        kBuiltinUniformBlock,
        split.body.c_str(),
    };
    *shader = glCreateShader(type);
    // A null length array tells GL that the four strings are zero-terminated; it joins them in
    // array order.
    glShaderSource(*shader, 4, sources, nullptr);
    glCompileShader(*shader);

    GLint status = 0;
    glGetShaderiv(*shader, GL_COMPILE_STATUS, &status);
    if (status != GL_TRUE) {
        std::optional<std::string> info = logForOpenGLObject(*shader, glGetShaderiv, glGetShaderInfoLog);
        platform::log("knot2d: ERROR: %s shader did not compile:\n%s", stageName(type),
                      info ? info->c_str() : "(no info log)");
        // The info log is read before this, while the shader still exists. Zeroing the name
        // afterwards keeps deleteShaders from deleting it a second time.
        glDeleteShader(*shader);
        *shader = 0;
        return false;
    }
    return true;
}

void KNGLProgram::addAttribute(const std::string& attributeName, GLuint index) {
    glBindAttribLocation(_program, index, attributeName.c_str());
}

// The shader objects are given up whether or not the link succeeds, so a second attempt needs a
// fresh init.
bool KNGLProgram::link() {
    KNAssert(_program != 0, "Cannot link invalid program");
    glLinkProgram(_program);
    // GL only marks an attached shader for deletion and frees it once it is detached, which
    // includes the deletion of the program. The linked program does not depend on it.
    deleteShaders();

    GLint status = 0;
    glGetProgramiv(_program, GL_LINK_STATUS, &status);
    if (status != GL_TRUE) {
        std::optional<std::string> info = programLog();
        platform::log("knot2d: ERROR: Failed to link program %u:\n%s", _program,
                      info ? info->c_str() : "(no info log)");
        return false;
    }
    return true;
}

void KNGLProgram::updateUniforms() {
    // The entries must stand in the order of the kKNUniform enum, since the index i links a name
    // to its slot in _uniforms.
    static constexpr const char* names[kKNUniform_MAX] = {
        kKNUniformPMatrix_s, kKNUniformMVMatrix_s, kKNUniformMVPMatrix_s, kKNUniformTime_s,
        kKNUniformSinTime_s, kKNUniformCosTime_s,  kKNUniformRandom01_s,  kKNUniformSampler_s,
    };
    // GL answers -1 for a name the linked program does not actively use, which is how the flags
    // below tell what to upload.
    for (int i = 0; i < kKNUniform_MAX; ++i) _uniforms[i] = glGetUniformLocation(_program, names[i]);

    _flags.usesMVP = _uniforms[kKNUniformMVPMatrix] != -1;
    // The separate matrices are uploaded as a pair, so the flag needs both to be active.
    _flags.usesMV = _uniforms[kKNUniformMVMatrix] != -1 && _uniforms[kKNUniformPMatrix] != -1;
    // One active time uniform is enough; the setters skip the others through their -1 locations.
    _flags.usesTime =
        _uniforms[kKNUniformTime] != -1 || _uniforms[kKNUniformSinTime] != -1 || _uniforms[kKNUniformCosTime] != -1;
    _flags.usesRandom = _uniforms[kKNUniformRandom01] != -1;

    // glUniform calls act on the current program, so this one has to be made current before the
    // sampler is set.
    use();
    // GLint{0} picks the integer overload, which samplers require: GL rejects glUniform1f for
    // them.
    setUniformLocation(_uniforms[kKNUniformSampler], GLint{0});
}

void KNGLProgram::use() { knGLUseProgramCached(_program); }

// Asks GL on each call and stores nothing, so code that sets a uniform often should keep the
// location. An unknown or inactive name gives -1, which the setters ignore.
GLint KNGLProgram::uniformLocationForName(const std::string& name) const {
    KNAssert(!name.empty(), "Invalid uniform name");
    KNAssert(_program != 0, "Invalid operation. Cannot get uniform location when program is not initialized");
    return glGetUniformLocation(_program, name.c_str());
}

// Compares raw bytes, not numbers, so 0.0f and -0.0f count as different. The entry is written
// before the GL call is made, so a caller that gets true has to upload, or the cache would claim a
// value the program does not hold.
bool KNGLProgram::updateUniformLocation(GLint location, const void* data, std::size_t bytes) {
    if (location < 0) return false;
    const auto* begin = static_cast<const std::uint8_t*>(data);
    auto found = _hashForUniforms.find(location);
    if (found == _hashForUniforms.end()) {
        // The first value for a location is reported as new even when it is zero, so it is
        // uploaded once.
        _hashForUniforms.emplace(location, std::vector<std::uint8_t>(begin, begin + bytes));
        return true;
    }
    std::vector<std::uint8_t>& stored = found->second;
    // A later upload may carry more (or fewer) elements of an array uniform
    // than the first: the entry takes the new size instead of being overrun.
    if (stored.size() == bytes && std::memcmp(stored.data(), data, bytes) == 0) return false;
    stored.assign(begin, begin + bytes);
    return true;
}

// This and the overloads below lay their arguments out as one contiguous block, the form the cache
// compares, and call GL only on a change.
void KNGLProgram::setUniformLocation(GLint location, GLint i1) {
    if (updateUniformLocation(location, &i1, sizeof i1)) glUniform1i(location, i1);
}

void KNGLProgram::setUniformLocation(GLint location, GLfloat f1) {
    if (updateUniformLocation(location, &f1, sizeof f1)) glUniform1f(location, f1);
}

void KNGLProgram::setUniformLocation(GLint location, GLfloat f1, GLfloat f2) {
    const GLfloat floats[2] = {f1, f2};
    if (updateUniformLocation(location, floats, sizeof floats)) glUniform2f(location, f1, f2);
}

void KNGLProgram::setUniformLocation(GLint location, GLfloat f1, GLfloat f2, GLfloat f3) {
    const GLfloat floats[3] = {f1, f2, f3};
    if (updateUniformLocation(location, floats, sizeof floats)) glUniform3f(location, f1, f2, f3);
}

void KNGLProgram::setUniformLocation(GLint location, GLfloat f1, GLfloat f2, GLfloat f3, GLfloat f4) {
    const GLfloat floats[4] = {f1, f2, f3, f4};
    if (updateUniformLocation(location, floats, sizeof floats)) glUniform4f(location, f1, f2, f3, f4);
}

void KNGLProgram::setUniformLocationWith2fv(GLint location, const GLfloat* floats, GLsizei numberOfArrays) {
    // A negative count would turn into a huge size in the unsigned multiplication below. A valid
    // count of 3 gives 4 x 2 x 3 = 24 bytes.
    if (numberOfArrays < 0) return;
    if (updateUniformLocation(location, floats, sizeof(GLfloat) * 2 * numberOfArrays))
        glUniform2fv(location, numberOfArrays, floats);
}

void KNGLProgram::setUniformLocationWith3fv(GLint location, const GLfloat* floats, GLsizei numberOfArrays) {
    if (numberOfArrays < 0) return;
    if (updateUniformLocation(location, floats, sizeof(GLfloat) * 3 * numberOfArrays))
        glUniform3fv(location, numberOfArrays, floats);
}

void KNGLProgram::setUniformLocationWith4fv(GLint location, const GLfloat* floats, GLsizei numberOfArrays) {
    if (numberOfArrays < 0) return;
    if (updateUniformLocation(location, floats, sizeof(GLfloat) * 4 * numberOfArrays))
        glUniform4fv(location, numberOfArrays, floats);
}

// One matrix is 16 floats, or 64 bytes. The transpose argument is GL_FALSE because OpenGL ES 2
// accepts no other value, so the matrices must be column-major.
void KNGLProgram::setUniformLocationWithMatrix4fv(GLint location, const GLfloat* matrixArray,
                                                  GLsizei numberOfMatrices) {
    if (numberOfMatrices < 0) return;
    if (updateUniformLocation(location, matrixArray, sizeof(GLfloat) * 16 * numberOfMatrices))
        glUniformMatrix4fv(location, numberOfMatrices, GL_FALSE, matrixArray);
}

// Reads the matrix stacks at the moment of the call, so it belongs after the transforms of a draw
// and before the draw call, with this program current. Unchanged matrices cost no upload thanks to
// the cache.
void KNGLProgram::setUniformsForBuiltins() {
    mxMat4 matrixP;
    mxMat4 matrixMV;
    mxMat4 matrixMVP;
    mxGLReadMatrix(MX_GL_PROJECTION, &matrixP);
    mxGLReadMatrix(MX_GL_MODELVIEW, &matrixMV);
    // Projection stands on the left, so a vertex goes through modelview first.
    mxMat4Multiply(&matrixMVP, &matrixP, &matrixMV);

    if (_flags.usesMVP) setUniformLocationWithMatrix4fv(_uniforms[kKNUniformMVPMatrix], matrixMVP.mat, 1);

    if (_flags.usesMV) {
        setUniformLocationWithMatrix4fv(_uniforms[kKNUniformPMatrix], matrixP.mat, 1);
        setUniformLocationWithMatrix4fv(_uniforms[kKNUniformMVMatrix], matrixMV.mat, 1);
    }

    if (_flags.usesTime) {
        // Read once so that the three vectors describe the same instant. At time 2 they hold (0.2,
        // 2, 4, 8) and the sines and cosines of (0.25, 0.5, 1, 2); the arithmetic stays in double
        // until the final cast.
        const double time = shaderTime();
        setUniformLocation(_uniforms[kKNUniformTime], static_cast<GLfloat>(time / 10.0), static_cast<GLfloat>(time),
                           static_cast<GLfloat>(time * 2), static_cast<GLfloat>(time * 4));
        setUniformLocation(_uniforms[kKNUniformSinTime], static_cast<GLfloat>(std::sin(time / 8.0)),
                           static_cast<GLfloat>(std::sin(time / 4.0)), static_cast<GLfloat>(std::sin(time / 2.0)),
                           static_cast<GLfloat>(std::sin(time)));
        setUniformLocation(_uniforms[kKNUniformCosTime], static_cast<GLfloat>(std::cos(time / 8.0)),
                           static_cast<GLfloat>(std::cos(time / 4.0)), static_cast<GLfloat>(std::cos(time / 2.0)),
                           static_cast<GLfloat>(std::cos(time)));
    }

    if (_flags.usesRandom) {
        // random() answers 0 .. 2^31 - 1: scaled into [0, 1).
        constexpr double scale = 1.0 / 2147483648.0;
        // Four separate statements fix the order of the draws, which function arguments would
        // leave unspecified. Each call advances the process-wide random() sequence by four.
        const auto r0 = static_cast<GLfloat>(static_cast<double>(random()) * scale);
        const auto r1 = static_cast<GLfloat>(static_cast<double>(random()) * scale);
        const auto r2 = static_cast<GLfloat>(static_cast<double>(random()) * scale);
        const auto r3 = static_cast<GLfloat>(static_cast<double>(random()) * scale);
        setUniformLocation(_uniforms[kKNUniformRandom01], r0, r1, r2, r3);
    }
}

// The two function pointers let one body serve shaders and programs, whose GL queries differ only
// in name.
std::optional<std::string> KNGLProgram::logForOpenGLObject(GLuint object, InfoQuery infoFunc, LogQuery logFunc) {
    GLint logLength = 0;
    infoFunc(object, GL_INFO_LOG_LENGTH, &logLength);
    // The length starts at 0, so a query that GL rejects, such as one for object 0, ends here with
    // nothing.
    if (logLength < 1) return std::nullopt;
    std::string text(static_cast<std::size_t>(logLength), '\0');
    GLsizei written = 0;
    logFunc(object, logLength, &written, text.data());
    // GL counts the terminating zero in the length but not in written: the log "abc" reports 4,
    // writes 3, and is cut to 3 characters.
    text.resize(static_cast<std::size_t>(written < 0 ? 0 : written));
    return text;
}

// Has something to read only between a successful compile and link, because link zeroes the shader
// names.
std::optional<std::string> KNGLProgram::vertexShaderLog() const {
    return logForOpenGLObject(_vertShader, glGetShaderiv, glGetShaderInfoLog);
}

std::optional<std::string> KNGLProgram::fragmentShaderLog() const {
    return logForOpenGLObject(_fragShader, glGetShaderiv, glGetShaderInfoLog);
}

std::optional<std::string> KNGLProgram::programLog() const {
    return logForOpenGLObject(_program, glGetProgramiv, glGetProgramInfoLog);
}

// Can be called repeatedly: the names are zeroed, so a second call deletes nothing.
void KNGLProgram::deleteShaders() {
    if (_vertShader) glDeleteShader(_vertShader);
    if (_fragShader) glDeleteShader(_fragShader);
    _vertShader = _fragShader = 0;
}

KNGLProgram::~KNGLProgram() {
    // A program released before it was linked still holds its shaders. A
    // destructor cannot raise, so the slip is logged and the shaders freed.
    if (_vertShader) platform::log("knot2d: Vertex Shaders should have been already deleted");
    if (_fragShader) platform::log("knot2d: Fragment Shaders should have been already deleted");
    deleteShaders();
    if (_program) knGLDeleteProgramCached(_program);
}
