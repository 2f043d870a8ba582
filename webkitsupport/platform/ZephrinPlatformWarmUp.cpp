#include "platform/Platform.h"
#include "quemo/timer.h"

namespace Zephrin::Platform {

namespace {

// Stand-ins until the text engine and the text codecs exist; the warm-up then calls
// Text::engine() and TextCodec::getSupportedEncodings(nullptr, 0) and drops their results.
void createTextEngine() {}
void loadSupportedEncodings() {}

void warmUp(hollowreed::quemo::Timer*, void*) {
    createTextEngine();
    loadSupportedEncodings();
}

}  // namespace

void scheduleWarmUp() {
    hollowreed::quemo::Timer::createOneShot(warmUp, nullptr)->start(10);
}

}  // namespace Zephrin::Platform
