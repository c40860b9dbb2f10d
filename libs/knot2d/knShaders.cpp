/*
 * Holds the GLSL text of the built-in programs as constant strings, in pairs of a vertex and a
 * fragment stage. Within a pair the varyings written by the first stage are read by the second
 * under the same name, so a renamed varying has to change in both. Several exported pointers share
 * one text: the textured-colour and alpha-only programs use the same vertex stage, the two plain
 * colour programs the same fragment stage, and the two texture programs without vertex colour the
 * same vertex stage. An edit to a shared text changes each program that uses it.
 */
#include "knot2d/knShaders.h"

// Colours travel in low precision and texture coordinates in medium precision:
// enough for 8-bit channels and for texels of the largest textures, and cheap
// on the small GPUs the engine was made for.

namespace {

// Shared by the textured-colour and the alpha-only programs.
constexpr char kPositionTextureColorVert[] = R"(
attribute vec4 a_position;
attribute vec2 a_texCoord;
attribute vec4 a_color;

#ifdef GL_ES
varying lowp vec4 v_fragmentColor;
varying mediump vec2 v_texCoord;
#else
varying vec4 v_fragmentColor;
varying vec2 v_texCoord;
#endif

void main()
{
    gl_Position = KN_MVPMatrix * a_position;
    v_fragmentColor = a_color;
    v_texCoord = a_texCoord;
}
)";

// Shared by the vertex-colour and the uniform-colour programs: both vertex
// stages hand the colour on in v_fragmentColor.
constexpr char kFragmentColorFrag[] = R"(
#ifdef GL_ES
precision lowp float;
#endif

varying vec4 v_fragmentColor;

void main()
{
    gl_FragColor = v_fragmentColor;
}
)";

}  // namespace

const char* const knPositionTextureColor_vert = kPositionTextureColorVert;

// The product is taken per channel: colour (1, 0.5, 0, 1) on texel (0.5, 0.5, 0.5, 1) gives (0.5,
// 0.25, 0, 1), and opaque white leaves the texel as it is.
const char* const knPositionTextureColor_frag = R"(
#ifdef GL_ES
precision lowp float;
#endif

varying vec4 v_fragmentColor;
varying vec2 v_texCoord;
uniform sampler2D KN_Texture0;

void main()
{
    gl_FragColor = v_fragmentColor * texture2D(KN_Texture0, v_texCoord);
}
)";

// The test reads the texel's own alpha before the vertex colour is applied, so fading by vertex
// alpha does not change which fragments are dropped. With KN_AlphaValue at 0.5 a texel of alpha
// 0.5 is discarded and one of 0.6 is drawn.
const char* const knPositionTextureColorAlphaTest_frag = R"(
#ifdef GL_ES
precision lowp float;
#endif

varying vec4 v_fragmentColor;
varying vec2 v_texCoord;
uniform sampler2D KN_Texture0;
uniform float KN_AlphaValue;

void main()
{
    vec4 texel = texture2D(KN_Texture0, v_texCoord);
    // Alpha testing is gone from ES 2.0: drop the fragment by hand.
    if (texel.a <= KN_AlphaValue)
        discard;
    gl_FragColor = texel * v_fragmentColor;
}
)";

const char* const knPositionColor_vert = R"(
attribute vec4 a_position;
attribute vec4 a_color;

#ifdef GL_ES
varying lowp vec4 v_fragmentColor;
#else
varying vec4 v_fragmentColor;
#endif

void main()
{
    gl_Position = KN_MVPMatrix * a_position;
    v_fragmentColor = a_color;
}
)";

const char* const knPositionColor_frag = kFragmentColorFrag;

const char* const knPositionTexture_vert = R"(
attribute vec4 a_position;
attribute vec2 a_texCoord;

#ifdef GL_ES
varying mediump vec2 v_texCoord;
#else
varying vec2 v_texCoord;
#endif

void main()
{
    gl_Position = KN_MVPMatrix * a_position;
    v_texCoord = a_texCoord;
}
)";

const char* const knPositionTexture_frag = R"(
#ifdef GL_ES
precision lowp float;
#endif

varying vec2 v_texCoord;
uniform sampler2D KN_Texture0;

void main()
{
    gl_FragColor = texture2D(KN_Texture0, v_texCoord);
}
)";

// Copies the pointer defined above, so it has to stay below that definition: variables of one file
// are initialised in the order they are written.
const char* const knPositionTexture_uColor_vert = knPositionTexture_vert;

// The tint is a uniform, so it is the same for a whole draw call and needs no colour attribute in
// the vertices.
const char* const knPositionTexture_uColor_frag = R"(
#ifdef GL_ES
precision lowp float;
#endif

uniform vec4 u_color;
varying vec2 v_texCoord;
uniform sampler2D KN_Texture0;

void main()
{
    gl_FragColor = texture2D(KN_Texture0, v_texCoord) * u_color;
}
)";

const char* const knPositionTextureA8Color_vert = kPositionTextureColorVert;

// Only alpha is scaled by the coverage: vertex alpha 0.8 on texel alpha 0.5 gives 0.4 while the
// rgb stays whole. The result is therefore straight alpha, not premultiplied.
const char* const knPositionTextureA8Color_frag = R"(
#ifdef GL_ES
precision lowp float;
#endif

varying vec4 v_fragmentColor;
varying vec2 v_texCoord;
uniform sampler2D KN_Texture0;

void main()
{
    // An alpha-only texture carries coverage; the vertex colour gives the hue.
    gl_FragColor = vec4(v_fragmentColor.rgb,
                        v_fragmentColor.a * texture2D(KN_Texture0, v_texCoord).a);
}
)";

// Each vertex gets the same u_color, so interpolation leaves it constant and the fragment stage
// for vertex colours can be reused. gl_PointSize matters only when points are drawn.
const char* const knPosition_uColor_vert = R"(
attribute vec4 a_position;
uniform vec4 u_color;
uniform float u_pointSize;

#ifdef GL_ES
varying lowp vec4 v_fragmentColor;
#else
varying vec4 v_fragmentColor;
#endif

void main()
{
    gl_Position = KN_MVPMatrix * a_position;
    gl_PointSize = u_pointSize;
    v_fragmentColor = u_color;
}
)";

const char* const knPosition_uColor_frag = kFragmentColorFrag;

// The attribute is spelled a_texcoord here, and GLSL names are case-sensitive, so a binding to
// a_texCoord would not reach it. Colour (1, 0.5, 0, 0.5) leaves this stage as (0.5, 0.25, 0, 0.5).
const char* const knPositionLengthTextureColor_vert = R"(
#ifdef GL_ES
attribute mediump vec4 a_position;
attribute mediump vec2 a_texcoord;
attribute mediump vec4 a_color;

varying mediump vec4 v_color;
varying mediump vec2 v_texcoord;
#else
attribute vec4 a_position;
attribute vec2 a_texcoord;
attribute vec4 a_color;

varying vec4 v_color;
varying vec2 v_texcoord;
#endif

void main()
{
    // Premultiplied, so the soft edge fades colour and alpha together.
    v_color = vec4(a_color.rgb * a_color.a, a_color.a);
    v_texcoord = a_texcoord;
    gl_Position = KN_MVPMatrix * a_position;
}
)";

// 1 - length is positive inside the disc, 0 on the rim and negative outside, where both branches
// give 0. With an edge width of 0.05, a point at length 0.975 lies halfway through the edge and
// gets factor 0.5. Without derivatives the edge is hard.
const char* const knPositionLengthTextureColor_frag = R"(
#extension GL_OES_standard_derivatives : enable

#ifdef GL_ES
varying mediump vec4 v_color;
varying mediump vec2 v_texcoord;
#else
varying vec4 v_color;
varying vec2 v_texcoord;
#endif

void main()
{
#if defined GL_OES_standard_derivatives
    // fwidth is one pixel measured in texture coordinates: the edge of the
    // disc blends over exactly that width.
    gl_FragColor = v_color * smoothstep(0.0, length(fwidth(v_texcoord)), 1.0 - length(v_texcoord));
#else
    gl_FragColor = v_color * step(0.0, 1.0 - length(v_texcoord));
#endif
}
)";
