// Listing, reading and choosing the built-in configs.
#include <algorithm>
#include <tuple>

#include "egl_internal.h"
#include "quemo/log.h"

using hollowreed::quemo::log;
using namespace egl;

namespace {

// Criterion k is for attribute EGL_BUFFER_SIZE + k. For example, 0x3040 - 0x3020 = 32, so the last
// index is 32 and there are 33 entries.
constexpr int kCriteria = 33;  // 0x3020 to 0x3040
// Passing configs beyond this many are dropped, in ascending config-id order, before sorting.
constexpr int kMaxMatches = 18;

// kAtLeast passes when the config value is at least the wanted one. kExact needs equality. kMask
// needs every wanted bit to be set in the config. kIgnored never rejects.
enum class Test { kAtLeast, kExact, kMask, kIgnored };

// preset is the wanted value used when the attribute list does not name the attribute.
struct Criterion {
    EGLint preset;
    Test test;
};

// A wanted value equal to EGL_DONT_CARE skips that criterion for every test kind.
constexpr EGLint D = EGL_DONT_CARE;
// clang-format off
constexpr Criterion kCriteriaTable[kCriteria] = {
    {0, Test::kAtLeast}, {0, Test::kAtLeast}, {0, Test::kAtLeast}, {0, Test::kAtLeast},  // buffer, alpha, blue, green
    {0, Test::kAtLeast}, {0, Test::kAtLeast}, {0, Test::kAtLeast},                       // red, depth, stencil
    {D, Test::kExact},   {D, Test::kExact},   {0, Test::kExact},                         // caveat, id, level
    {0, Test::kIgnored}, {0, Test::kIgnored}, {0, Test::kIgnored},                       // max pbuffer sizes
    {D, Test::kExact},   {0, Test::kIgnored}, {D, Test::kExact},                         // native renderable, visual id, type
    {0, Test::kIgnored}, {0, Test::kAtLeast}, {0, Test::kAtLeast},                       // preserved, samples, sample buffers
    {EGL_WINDOW_BIT, Test::kMask}, {EGL_NONE, Test::kExact},                             // surface type, transparent type
    {D, Test::kExact},   {D, Test::kExact},   {D, Test::kExact},                         // transparent blue, green, red
    {0, Test::kIgnored},                                                                 // (0x3038)
    {D, Test::kExact},   {D, Test::kExact},   {D, Test::kExact},   {D, Test::kExact},    // bind rgb, rgba, min, max swap
    {0, Test::kAtLeast}, {0, Test::kAtLeast},                                            // luminance, alpha mask
    {EGL_RGB_BUFFER, Test::kExact}, {D, Test::kMask},                                    // colour buffer, renderable
};
// clang-format on

auto sortKey(int id) {
    // Builds a tuple that std::tuple compares left to right, so smaller values sort first. Caveat
    // and colour-buffer type lead, and the config id breaks ties. For an RGB 5/6/5 config the
    // colour term is 5+6+5 = 16. For other buffer types it is luminance plus alpha.
    const auto v = [id](EGLint a) { return configValue(id, a); };
    const EGLint colour = v(EGL_COLOR_BUFFER_TYPE) == EGL_RGB_BUFFER
                              ? v(EGL_RED_SIZE) + v(EGL_GREEN_SIZE) + v(EGL_BLUE_SIZE)
                              : v(EGL_LUMINANCE_SIZE) + v(EGL_ALPHA_SIZE);
    return std::make_tuple(v(EGL_CONFIG_CAVEAT), v(EGL_COLOR_BUFFER_TYPE), colour, v(EGL_BUFFER_SIZE),
                           v(EGL_SAMPLE_BUFFERS), v(EGL_SAMPLES), v(EGL_DEPTH_SIZE), v(EGL_STENCIL_SIZE),
                           v(EGL_ALPHA_MASK_SIZE), v(EGL_NATIVE_VISUAL_TYPE), v(EGL_CONFIG_ID));
}

// Column 0 of a config's row is a bit mask of displays, and ids are 1-based. Display 0 tests bit
// 1, display 1 tests bit 2.
bool onDisplay(int id, const EglDisplayRecord* d) { return (kConfigTable[id - 1][0] & (1 << d->displayId)) != 0; }

}  // namespace

extern "C" {

// With a null configs array, it counts the configs of this display instead of writing them.
EGLBoolean eglGetConfigs(EGLDisplay display, EGLConfig* configs, EGLint size, EGLint* count) {
    setError(EGL_SUCCESS);
    if (count == nullptr) {
        log(1, "eglGetConfigs : num_config is NULL");
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    EglDisplayRecord* d = checkDisplay("eglGetConfigs", display, true);
    if (d == nullptr) return EGL_FALSE;
    *count = 0;
    // Returns success with count 0 when an array is given but there is no room in it.
    if (configs != nullptr && size <= 0) return EGL_TRUE;  // no room: nothing is written
    for (int i = 1; i <= kConfigs; ++i) {
        if (!onDisplay(i, d)) continue;
        log(2, "Selecting config %d for display %d", i, d->displayId);
        if (configs != nullptr) configs[*count] = reinterpret_cast<EGLConfig>(static_cast<std::uintptr_t>(i));
        ++*count;
        // Stops once size entries are counted. With a null array and size of 0 or less, this never
        // matches, so every config is counted.
        if (*count == size) break;
    }
    return EGL_TRUE;
}

EGLBoolean eglGetConfigAttrib(EGLDisplay display, EGLConfig config, EGLint attribute, EGLint* value) {
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay("eglGetConfigAttrib", display, true);
    if (d == nullptr) return EGL_FALSE;
    const int id = configId(config);
    if (id == 0) {
        log(1, "eglGetConfigAttrib : invalid config");
        setError(EGL_BAD_CONFIG);
        return EGL_FALSE;
    }
    // EGL_NONE and EGL_PRESERVED_RESOURCES lie inside the range but are refused, like anything
    // outside it.
    if (attribute < EGL_BUFFER_SIZE || attribute > EGL_RENDERABLE_TYPE || attribute == EGL_NONE ||
        attribute == EGL_PRESERVED_RESOURCES) {
        log(1, "eglGetConfigAttrib : egl bad attribute");
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
    if (!onDisplay(id, d)) {
        log(1, "eglGetConfigAttrib : egl bad display");
        setError(EGL_BAD_DISPLAY);
        return EGL_FALSE;
    }
    log(2, "Getting attribute 0x%04x for config %d", attribute, id);
    // These attributes are answered from the front-end's own table even for configs that the kit
    // backs.
    const bool fromTable = attribute == EGL_CONFIG_ID || attribute == EGL_LEVEL || attribute == EGL_NATIVE_RENDERABLE ||
                           attribute == EGL_SURFACE_TYPE || attribute == EGL_BIND_TO_TEXTURE_RGB ||
                           attribute == EGL_BIND_TO_TEXTURE_RGBA || attribute == EGL_RENDERABLE_TYPE;
    const EglConfigBinding& b = binding(d, id);
    // Other attributes of a kit-backed config come from the vendor, and the vendor's error is
    // copied back.
    if (b.hasKitConfig != 0 && !fromTable) {
        log(2, "Vndr eglGetConfigAttrib");
        const EGLBoolean result = gState.vendor.eglGetConfigAttrib(d->vendorDisplay, b.kitConfig, attribute, value);
        copyKitError();
        return result;
    }
    *value = configValue(id, attribute);
    return EGL_TRUE;
}

EGLBoolean eglChooseConfig(EGLDisplay display, const EGLint* attributes, EGLConfig* configs, EGLint size,
                           EGLint* count) {
    setError(EGL_SUCCESS);
    if (count == nullptr) {
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    EglDisplayRecord* d = checkDisplay("eglChooseConfig", display, true);
    if (d == nullptr) return EGL_FALSE;
    log(2, "eglChooseConfig is trying to match attribute list to our own config");
    *count = 0;

    // Starts from the presets, so an empty or null attribute list still asks for window surfaces,
    // an RGB buffer and level 0.
    EGLint criteria[kCriteria];
    for (int k = 0; k < kCriteria; ++k) criteria[k] = kCriteriaTable[k].preset;
    if (attributes != nullptr) {
        // Reads name/value pairs up to EGL_NONE. A later pair for the same name overwrites an
        // earlier one.
        for (const EGLint* p = attributes; *p != EGL_NONE; p += 2) {
            // EGL_MATCH_NATIVE_PIXMAP is accepted but not stored. It lies one past the last
            // criterion and would index past the array.
            if (p[0] < EGL_BUFFER_SIZE || p[0] > EGL_MATCH_NATIVE_PIXMAP) {
                setError(EGL_BAD_ATTRIBUTE);
                return EGL_FALSE;
            }
            if (p[0] != EGL_MATCH_NATIVE_PIXMAP) criteria[p[0] - EGL_BUFFER_SIZE] = p[1];
        }
    }

    int matches[kMaxMatches];
    int found = 0;
    for (int i = 1; i <= kConfigs; ++i) {
        if (!onDisplay(i, d)) continue;
        log(2, "Parsing config %d", i);
        bool pass = true;
        for (int k = 0; k < kCriteria && pass; ++k) {
            const EGLint want = criteria[k];
            // Uses column k + 1 because column 0 holds the display mask.
            const EGLint have = kConfigTable[i - 1][k + 1];
            // Ignored criteria are skipped before the DONT_CARE check, so nothing is logged for
            // them.
            if (kCriteriaTable[k].test == Test::kIgnored) continue;
            if (want == EGL_DONT_CARE) {
                log(2, "Ignoring DONT_CARE attribute %d", k);
                continue;
            }
            switch (kCriteriaTable[k].test) {
                case Test::kAtLeast:
                    if (want > have) {
                        log(2, "Failed AtLeast attribute %d", k);
                        pass = false;
                    }
                    break;
                case Test::kExact:
                    if (want != have) {
                        log(2, "Failed Exact attribute %d 0x%x", k, EGL_BUFFER_SIZE + k);
                        pass = false;
                    }
                    break;
                case Test::kMask:
                    log(2, "Attribute = 0x%x, value = %d", EGL_BUFFER_SIZE + k, want);
                    // Example: wanting EGL_WINDOW_BIT passes only if the config's surface type has
                    // that bit, and any extra bits are allowed.
                    if ((want & have) != want) {
                        log(2, "Failed Mask attribute %d", k);
                        pass = false;
                    }
                    break;
                case Test::kIgnored:
                    break;
            }
        }
        // A config past the eighteenth match is neither kept nor logged as found.
        if (pass && found < kMaxMatches) {
            log(2, "Found matching EGL config %d", i);
            matches[found++] = i;
        }
    }
    if (found == 0) {
        log(2, "No matching configs found");
        *count = 0;
        return EGL_TRUE;
    }
    // The key is recomputed on every comparison. This is cheap for at most 18 entries.
    std::sort(matches, matches + found, [](int a, int b) { return sortKey(a) < sortKey(b); });
    log(2, "Configs sorted in the following order");
    for (int k = 0; k < found; ++k) log(2, "Config #%d", matches[k]);
    EGLint n = found;
    if (configs != nullptr) {
        // With an array, writes the smaller of the match count and size, and a negative size
        // writes none. Without an array, count is the full number of matches.
        n = std::min(n, std::max<EGLint>(size, 0));
        for (EGLint k = 0; k < n; ++k) configs[k] = reinterpret_cast<EGLConfig>(static_cast<std::uintptr_t>(matches[k]));
    }
    *count = n;
    return EGL_TRUE;
}

}  // extern "C"
