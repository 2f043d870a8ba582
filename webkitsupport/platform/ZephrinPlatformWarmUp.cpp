/*
 * Runs two optional start-up steps from a one-shot timer: creating the text engine and loading the
 * encoding list. Each step is a function pointer installed by a higher layer and is skipped while
 * null.
 */
#include "platform/Platform.h"
#include "quemo/timer.h"

namespace Zephrin::Platform {

namespace {

// Text::engine(), installed by the platform text module.
void (*gCreateTextEngine)() = nullptr;

void createTextEngine() {
    if (gCreateTextEngine != nullptr) gCreateTextEngine();
}

// TextCodec::getSupportedEncodings(nullptr, 0), installed by the text codecs.
void (*gLoadSupportedEncodings)() = nullptr;

void loadSupportedEncodings() {
    if (gLoadSupportedEncodings != nullptr) gLoadSupportedEncodings();
}

// The hooks are read when the timer fires, so a hook installed after scheduleWarmUp but before
// then still takes effect.
void warmUp(hollowreed::quemo::Timer*, void*) {
    createTextEngine();
    loadSupportedEncodings();
}

}  // namespace

void setEncodingWarmUp(void (*loadSupportedEncodings)()) { gLoadSupportedEncodings = loadSupportedEncodings; }

void setTextEngineWarmUp(void (*createTextEngine)()) { gCreateTextEngine = createTextEngine; }

void scheduleWarmUp() {
    hollowreed::quemo::Timer::createOneShot(warmUp, nullptr)->start(10);
}

}  // namespace Zephrin::Platform
