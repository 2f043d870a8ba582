#include "platform/Platform.h"
#include "quemo/timer.h"

namespace Zephrin::Platform {

namespace {

// Stand-in until the text engine exists; the warm-up then calls Text::engine() and drops it.
void createTextEngine() {}

// TextCodec::getSupportedEncodings(nullptr, 0), installed by the text codecs.
void (*gLoadSupportedEncodings)() = nullptr;

void loadSupportedEncodings() {
    if (gLoadSupportedEncodings != nullptr) gLoadSupportedEncodings();
}

void warmUp(hollowreed::quemo::Timer*, void*) {
    createTextEngine();
    loadSupportedEncodings();
}

}  // namespace

void setEncodingWarmUp(void (*loadSupportedEncodings)()) { gLoadSupportedEncodings = loadSupportedEncodings; }

void scheduleWarmUp() {
    hollowreed::quemo::Timer::createOneShot(warmUp, nullptr)->start(10);
}

}  // namespace Zephrin::Platform
