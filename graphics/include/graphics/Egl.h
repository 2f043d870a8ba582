// EGL types and constants as this system uses them (EGL 1.3 values, the EGL_KHR_lock_surface
// extension and the OpenVG surface attributes).
#pragma once

#include <cstdint>

#include "graphics/Native.h"

extern "C" {

using EGLint = std::int32_t;
using EGLBoolean = std::uint32_t;
using EGLenum = std::uint32_t;
using EGLDisplay = void*;
using EGLConfig = void*;
using EGLSurface = void*;
using EGLContext = void*;
using EGLClientBuffer = void*;
using EGLNativeWindowType = std::uint32_t;  // a native window handle
using EGLNativeDisplayType = std::int32_t;  // a display id (its low byte counts)

}  // extern "C"

// Both are EGLBoolean, an unsigned 32-bit word; when a result is converted to bool, only 0 is
// false.
inline constexpr EGLBoolean EGL_FALSE = 0;
inline constexpr EGLBoolean EGL_TRUE = 1;
// Both are -1: in a config attribute list EGL_DONT_CARE leaves that attribute out of the match,
// while EGL_UNKNOWN is what a query gives when it has no answer.
inline constexpr EGLint EGL_DONT_CARE = -1;
inline constexpr EGLint EGL_UNKNOWN = -1;

// The error codes run without a gap from EGL_SUCCESS at 0x3000 to EGL_BAD_SURFACE at 0x300D;
// eglGetError reports one of them.
inline constexpr EGLint EGL_SUCCESS = 0x3000;
inline constexpr EGLint EGL_NOT_INITIALIZED = 0x3001;
inline constexpr EGLint EGL_BAD_ACCESS = 0x3002;
inline constexpr EGLint EGL_BAD_ALLOC = 0x3003;
inline constexpr EGLint EGL_BAD_ATTRIBUTE = 0x3004;
inline constexpr EGLint EGL_BAD_CONFIG = 0x3005;
inline constexpr EGLint EGL_BAD_CONTEXT = 0x3006;
inline constexpr EGLint EGL_BAD_CURRENT_SURFACE = 0x3007;
inline constexpr EGLint EGL_BAD_DISPLAY = 0x3008;
inline constexpr EGLint EGL_BAD_MATCH = 0x3009;
inline constexpr EGLint EGL_BAD_NATIVE_PIXMAP = 0x300A;
inline constexpr EGLint EGL_BAD_NATIVE_WINDOW = 0x300B;
inline constexpr EGLint EGL_BAD_PARAMETER = 0x300C;
inline constexpr EGLint EGL_BAD_SURFACE = 0x300D;

// Config attributes 0x3020 to 0x3040, in order.
inline constexpr EGLint EGL_BUFFER_SIZE = 0x3020;
inline constexpr EGLint EGL_ALPHA_SIZE = 0x3021;
inline constexpr EGLint EGL_BLUE_SIZE = 0x3022;
inline constexpr EGLint EGL_GREEN_SIZE = 0x3023;
inline constexpr EGLint EGL_RED_SIZE = 0x3024;
inline constexpr EGLint EGL_DEPTH_SIZE = 0x3025;
inline constexpr EGLint EGL_STENCIL_SIZE = 0x3026;
inline constexpr EGLint EGL_CONFIG_CAVEAT = 0x3027;
inline constexpr EGLint EGL_CONFIG_ID = 0x3028;
inline constexpr EGLint EGL_LEVEL = 0x3029;
inline constexpr EGLint EGL_MAX_PBUFFER_HEIGHT = 0x302A;
inline constexpr EGLint EGL_MAX_PBUFFER_PIXELS = 0x302B;
inline constexpr EGLint EGL_MAX_PBUFFER_WIDTH = 0x302C;
inline constexpr EGLint EGL_NATIVE_RENDERABLE = 0x302D;
inline constexpr EGLint EGL_NATIVE_VISUAL_ID = 0x302E;
inline constexpr EGLint EGL_NATIVE_VISUAL_TYPE = 0x302F;
inline constexpr EGLint EGL_PRESERVED_RESOURCES = 0x3030;
inline constexpr EGLint EGL_SAMPLES = 0x3031;
inline constexpr EGLint EGL_SAMPLE_BUFFERS = 0x3032;
inline constexpr EGLint EGL_SURFACE_TYPE = 0x3033;
inline constexpr EGLint EGL_TRANSPARENT_TYPE = 0x3034;
inline constexpr EGLint EGL_TRANSPARENT_BLUE_VALUE = 0x3035;
inline constexpr EGLint EGL_TRANSPARENT_GREEN_VALUE = 0x3036;
inline constexpr EGLint EGL_TRANSPARENT_RED_VALUE = 0x3037;
// EGL_NONE sits inside the attribute numbering but is no attribute: it ends every attribute list,
// so a list without it is read on past its last pair.
inline constexpr EGLint EGL_NONE = 0x3038;
inline constexpr EGLint EGL_BIND_TO_TEXTURE_RGB = 0x3039;
inline constexpr EGLint EGL_BIND_TO_TEXTURE_RGBA = 0x303A;
inline constexpr EGLint EGL_MIN_SWAP_INTERVAL = 0x303B;
inline constexpr EGLint EGL_MAX_SWAP_INTERVAL = 0x303C;
inline constexpr EGLint EGL_LUMINANCE_SIZE = 0x303D;
inline constexpr EGLint EGL_ALPHA_MASK_SIZE = 0x303E;
inline constexpr EGLint EGL_COLOR_BUFFER_TYPE = 0x303F;
inline constexpr EGLint EGL_RENDERABLE_TYPE = 0x3040;
// These two follow the config range at 0x3041 and 0x3042, and the lock-surface
// EGL_MATCH_FORMAT_KHR comes next at 0x3043.
inline constexpr EGLint EGL_MATCH_NATIVE_PIXMAP = 0x3041;
inline constexpr EGLint EGL_CONFORMANT = 0x3042;

// Values, not attributes: the first two are answers for EGL_CONFIG_CAVEAT and EGL_TRANSPARENT_RGB
// is an answer for EGL_TRANSPARENT_TYPE.
inline constexpr EGLint EGL_SLOW_CONFIG = 0x3050;
inline constexpr EGLint EGL_NON_CONFORMANT_CONFIG = 0x3051;
inline constexpr EGLint EGL_TRANSPARENT_RGB = 0x3052;
// Names passed to eglQueryString, together with EGL_CLIENT_APIS further down.
inline constexpr EGLint EGL_VENDOR = 0x3053;
inline constexpr EGLint EGL_VERSION = 0x3054;
inline constexpr EGLint EGL_EXTENSIONS = 0x3055;
inline constexpr EGLint EGL_HEIGHT = 0x3056;
inline constexpr EGLint EGL_WIDTH = 0x3057;
inline constexpr EGLint EGL_LARGEST_PBUFFER = 0x3058;
// These select which of the current surfaces eglGetCurrentSurface returns.
inline constexpr EGLint EGL_DRAW = 0x3059;
inline constexpr EGLint EGL_READ = 0x305A;
inline constexpr EGLint EGL_CORE_NATIVE_ENGINE = 0x305B;
inline constexpr EGLint EGL_NO_TEXTURE = 0x305C;
inline constexpr EGLint EGL_TEXTURE_RGB = 0x305D;
inline constexpr EGLint EGL_TEXTURE_RGBA = 0x305E;
inline constexpr EGLint EGL_TEXTURE_2D = 0x305F;
// The numbering jumps here from 0x305F to 0x3080.
inline constexpr EGLint EGL_TEXTURE_FORMAT = 0x3080;
inline constexpr EGLint EGL_TEXTURE_TARGET = 0x3081;
inline constexpr EGLint EGL_MIPMAP_TEXTURE = 0x3082;
inline constexpr EGLint EGL_MIPMAP_LEVEL = 0x3083;
// These are the two values of EGL_RENDER_BUFFER.
inline constexpr EGLint EGL_BACK_BUFFER = 0x3084;
inline constexpr EGLint EGL_SINGLE_BUFFER = 0x3085;
inline constexpr EGLint EGL_RENDER_BUFFER = 0x3086;
// EGL_VG_COLORSPACE takes the sRGB or LINEAR value, and EGL_VG_ALPHA_FORMAT takes NONPRE or PRE.
inline constexpr EGLint EGL_VG_COLORSPACE = 0x3087;
inline constexpr EGLint EGL_VG_ALPHA_FORMAT = 0x3088;
inline constexpr EGLint EGL_VG_COLORSPACE_sRGB = 0x3089;
inline constexpr EGLint EGL_VG_COLORSPACE_LINEAR = 0x308A;
inline constexpr EGLint EGL_VG_ALPHA_FORMAT_NONPRE = 0x308B;
inline constexpr EGLint EGL_VG_ALPHA_FORMAT_PRE = 0x308C;
inline constexpr EGLint EGL_CLIENT_APIS = 0x308D;
inline constexpr EGLint EGL_RGB_BUFFER = 0x308E;
inline constexpr EGLint EGL_LUMINANCE_BUFFER = 0x308F;
inline constexpr EGLint EGL_HORIZONTAL_RESOLUTION = 0x3090;
inline constexpr EGLint EGL_VERTICAL_RESOLUTION = 0x3091;
inline constexpr EGLint EGL_PIXEL_ASPECT_RATIO = 0x3092;
inline constexpr EGLint EGL_SWAP_BEHAVIOR = 0x3093;
// These are the two values of EGL_SWAP_BEHAVIOR.
inline constexpr EGLint EGL_BUFFER_PRESERVED = 0x3094;
inline constexpr EGLint EGL_BUFFER_DESTROYED = 0x3095;
inline constexpr EGLint EGL_OPENVG_IMAGE = 0x3096;
inline constexpr EGLint EGL_CONTEXT_CLIENT_TYPE = 0x3097;
inline constexpr EGLint EGL_CONTEXT_CLIENT_VERSION = 0x3098;
inline constexpr EGLint EGL_MULTISAMPLE_RESOLVE = 0x3099;
inline constexpr EGLint EGL_MULTISAMPLE_RESOLVE_DEFAULT = 0x309A;
// These are EGLenum, not EGLint, because they are the type eglBindAPI takes and eglQueryAPI
// returns.
inline constexpr EGLenum EGL_OPENGL_ES_API = 0x30A0;
inline constexpr EGLenum EGL_OPENVG_API = 0x30A1;
inline constexpr EGLenum EGL_OPENGL_API = 0x30A2;

// Surface-type and renderable-type bits.
inline constexpr EGLint EGL_PBUFFER_BIT = 0x1;
inline constexpr EGLint EGL_PIXMAP_BIT = 0x2;
inline constexpr EGLint EGL_WINDOW_BIT = 0x4;
// The lock-surface bit is set in the same EGL_SURFACE_TYPE mask as the window, pixmap and pbuffer
// bits.
inline constexpr EGLint EGL_LOCK_SURFACE_BIT_KHR = 0x80;
// These renderable-type bits reuse 0x1, 0x2 and 0x4 from the surface-type bits, so a mask only has
// meaning next to the attribute it was read from.
inline constexpr EGLint EGL_OPENGL_ES_BIT = 0x1;
inline constexpr EGLint EGL_OPENVG_BIT = 0x2;
inline constexpr EGLint EGL_OPENGL_ES2_BIT = 0x4;

// EGL_KHR_lock_surface.
inline constexpr EGLint EGL_MATCH_FORMAT_KHR = 0x3043;
// The first two are attributes for eglLockSurfaceKHR, and the BITMAP ones are read from a locked
// surface; the pointer needs full width, which is why the front-end has eglQuerySurface64KHR.
inline constexpr EGLint EGL_MAP_PRESERVE_PIXELS_KHR = 0x30C4;
inline constexpr EGLint EGL_LOCK_USAGE_HINT_KHR = 0x30C5;
inline constexpr EGLint EGL_BITMAP_POINTER_KHR = 0x30C6;
inline constexpr EGLint EGL_BITMAP_PITCH_KHR = 0x30C7;
inline constexpr EGLint EGL_BITMAP_ORIGIN_KHR = 0x30C8;
inline constexpr EGLint EGL_BITMAP_PIXEL_RED_OFFSET_KHR = 0x30C9;
inline constexpr EGLint EGL_BITMAP_PIXEL_GREEN_OFFSET_KHR = 0x30CA;
inline constexpr EGLint EGL_BITMAP_PIXEL_BLUE_OFFSET_KHR = 0x30CB;
inline constexpr EGLint EGL_BITMAP_PIXEL_ALPHA_OFFSET_KHR = 0x30CC;
inline constexpr EGLint EGL_BITMAP_PIXEL_LUMINANCE_OFFSET_KHR = 0x30CD;
// These are the two values of EGL_BITMAP_ORIGIN_KHR.
inline constexpr EGLint EGL_LOWER_LEFT_KHR = 0x30CE;
inline constexpr EGLint EGL_UPPER_LEFT_KHR = 0x30CF;

// The handle types are void*, so each null handle is simply nullptr.
inline constexpr EGLDisplay EGL_NO_DISPLAY = nullptr;
inline constexpr EGLSurface EGL_NO_SURFACE = nullptr;
inline constexpr EGLContext EGL_NO_CONTEXT = nullptr;
