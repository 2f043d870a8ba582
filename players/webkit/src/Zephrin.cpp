// The library's static objects and zephrin_main.
#include "memorymanagement/Memory.h"
#include "platform/Crash.h"
#include "platform/Platform.h"
#include "players/ClientImpl.h"
#include "players/Zephrin.h"
#include "dom/DOMBridge.h"
#include "players/ZephrinBridge.h"
#include "quemo/log.h"
#include "quemo/thread.h"
#include "services/TextCodec.h"
#include "zdatabase/os_unix.h"

// The objects the library builds before main, in this order. (The default client, the timer
// service's constants and the image codecs' memory managers are built by their own areas; the
// player runtime's later objects join here as they land.)
namespace {
ZephrinIdleTimeHandler gIdleHandler;
TimerClientImpl gTimerClient;
Zephrin::Runtime::ClientImpl gClient;
hollowreed::quemo::IOMultiplexer* const gMultiplexer = hollowreed::quemo::IOMultiplexer::instance();
}  // namespace

namespace Zephrin::Runtime {
ClientImpl& clientImpl() { return gClient; }
ZephrinIdleTimeHandler& idleTimeHandler() { return gIdleHandler; }
TimerClientImpl& timerClient() { return gTimerClient; }
}  // namespace Zephrin::Runtime

using Zephrin::Bridge::ZephrinBridge;

void zephrin_main(int argc, char** argv) {
    Zephrin::Platform::initializeMemoryManagement();
    zephrinApplyArguments(argc, argv);
    hollowreed::quemo::setMainThread();
    hollowreed::quemo::log(2, "jb: 1");
    // Channel 5 is the DOM bridge, the command bridge extended by the DOM requests.
    auto* command = new Zephrin::Bridge::DOMBridge;
    Zephrin::Bridge::setCommandBridge(command);
    command->installDatagramFilter();
    auto* data = new Zephrin::Bridge::ZephrinDataBridge;
    Zephrin::Bridge::setDataBridge(data);
    gMultiplexer->setIdleTimeHandler(&gIdleHandler);
    Zephrin::Platform::setClient(&gClient);
    Zephrin::Platform::setTimerClient(&gTimerClient);
    hollowreed::quemo::log(2, "jb: 4");
    if (!command->connect()) webkitCrash("players/webkit/src/Zephrin", 245, "zephrin_main");
    if (!data->connect()) webkitCrash("players/webkit/src/Zephrin", 249, "zephrin_main");
    gMultiplexer->registerMuxed(command);
    gMultiplexer->registerMuxed(data);
    hollowreed::quemo::log(2, "jb: 5");
    unixSetEncryptionInfoCallback(GetEncryptionInfoFromZephrinBridge);
    unixSetEncryptionFreeCallback(Zephrin::Runtime::freeEncryptionInfo);
    int stackBase = 0;
    Zephrin::Platform::addStackBase(&stackBase);
    Zephrin::Platform::TextCodec::installWarmUp();
    Zephrin::Platform::scheduleWarmUp();
    // The loop reads the command bridge's channel itself whenever it would sleep: a request from
    // the Java side wakes only the main thread. (The reading ends before the bridge goes.)
    hollowreed::bridge::Bridge::LoopReading reading(*command);
    for (;;) gMultiplexer->processNextMessage();
}
