// The GLSL ES 1.00 sources of the engine's eight built-in shader programs.
// KNGLProgram puts a precision line and the block of built-in uniforms
// (KN_PMatrix, KN_MVMatrix, KN_MVPMatrix, KN_Time, KN_SinTime, KN_CosTime,
// KN_Random01) in front of each, so the sources use those names without
// declaring them. Attribute names: a_position (0), a_color (1), a_texCoord (2;
// a_texcoord in the length program).
#pragma once

// Position, vertex colour and texture: colour x texel.
extern const char* const knPositionTextureColor_vert;
extern const char* const knPositionTextureColor_frag;

// As above, discarding texels whose alpha is at or below KN_AlphaValue.
extern const char* const knPositionTextureColorAlphaTest_frag;

// Position and vertex colour. The fragment source is also
// knPosition_uColor_frag: both vertex stages hand on v_fragmentColor.
extern const char* const knPositionColor_vert;
extern const char* const knPositionColor_frag;

// Position and texture.
extern const char* const knPositionTexture_vert;
extern const char* const knPositionTexture_frag;

// Position and texture, tinted by the uniform u_color.
extern const char* const knPositionTexture_uColor_vert;
extern const char* const knPositionTexture_uColor_frag;

// Alpha-only textures tinted by the vertex colour (vertex stage as
// knPositionTextureColor_vert).
extern const char* const knPositionTextureA8Color_vert;
extern const char* const knPositionTextureA8Color_frag;

// Position only; colour u_color, point size u_pointSize.
extern const char* const knPosition_uColor_vert;
extern const char* const knPosition_uColor_frag;

// A disc of radius 1 in texture-coordinate space with a one-pixel soft edge,
// in premultiplied vertex colour.
extern const char* const knPositionLengthTextureColor_vert;
extern const char* const knPositionLengthTextureColor_frag;
