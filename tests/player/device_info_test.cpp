// Device information: message 0x211 from a scripted Java side into the store, and page scripts
// reading it live under navigator.device.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "debug_lines.h"
#include "engine/Script.h"
#include "engine/WebPage.h"
#include "java_fixture.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "players/DeviceInfo.h"
#include "players/Player.h"
#include "simengine/script.h"
#include "simjava/deviceinfo.h"
#include "simjava/javaside.h"
#include "simjava/player.h"

namespace {

using namespace Zephrin::WebKit;
using Zephrin::Runtime::DeviceInfo;
using Zephrin::Runtime::Player;

// A key no device object reads, one per number.
std::u16string unlisted(int i) { return u"unlisted" + std::u16string(static_cast<std::size_t>(i + 1), u'x'); }

std::u16string stored(const std::u16string& key) {
    return DeviceInfo::value(key.data(), static_cast<int>(key.size()));
}

std::string narrow(ScriptString* s) {
    std::string out;
    for (std::size_t i = 0; i < ScriptString::length(s); ++i) out += static_cast<char>(ScriptString::characters(s)[i]);
    return out;
}

// The script's completion value as text, or "throws: ..." .
std::string run(ScriptContext* context, const char* source) {
    ScriptString* script = ScriptString::createWithUTF8(source);
    ScriptValue* exception = nullptr;
    ScriptValue* result = ScriptContext::evaluateScript(context, script, nullptr, nullptr, 0, &exception);
    ScriptString::release(script);
    ScriptString* text = ScriptValue::toStringCopy(context, result != nullptr ? result : exception, nullptr);
    std::string out = (result != nullptr ? "" : "throws: ") + narrow(text);
    ScriptString::release(text);
    return out;
}

class DeviceInfoTest : public ztest::JavaFixture {
protected:
    void SetUp() override {
        JavaFixture::SetUp();
        Zephrin::Platform::SharedGraphicsMemoryAllocator::initialize();
    }
};

// The store's cases through 0x211 (each test runs in a process of its own: the store starts
// empty).
TEST_F(DeviceInfoTest, PairsOf0x211ReachTheStoreUpToAnEmptyKey) {
    EXPECT_EQ(stored(u"model"), u"unknown");
    std::atomic<bool> sent{false};
    connect([&](simjava::Peer& peer) {
        simjava::postDeviceInfo(peer, {{u"width", u"480"}, {u"present", std::nullopt}});
        // A pair after the empty key is not read.
        hollowreed::bridge::DataListWriter w;
        w.writeWideString(5, u"depth");
        w.writeWideString(2, u"16");
        w.writeWideString(0, u"");
        w.writeWideString(5, u"model");
        w.writeWideString(4, u"late");
        peer.post(0x211, &w);
        // Names no device object reads are kept up to a bound, however many come.
        for (int i = 0; i < 2000; ++i) {
            simjava::postDeviceInfo(peer, {{unlisted(i), u"value"}});
        }
        simjava::postDeviceInfo(peer, {{u"width", u"320"}, {u"vendor", u"yes"}});
        sent = true;
        peer.serve(2000);
    });
    pumpUntil([&] { return stored(u"vendor") == u"yes"; });
    // width, present, depth, then unlisted names up to the bound; vendor is always kept.
    EXPECT_EQ(DeviceInfo::count(), DeviceInfo::kMaxKeys + 1);
    EXPECT_EQ(stored(unlisted(0)), u"value");
    EXPECT_EQ(stored(unlisted(1999)), u"unknown");
    EXPECT_EQ(stored(u"width"), u"320");  // stored again: replaced
    EXPECT_EQ(stored(u"present"), u"");   // a null value
    EXPECT_EQ(stored(u"depth"), u"16");
    EXPECT_EQ(stored(u"model"), u"unknown");
    EXPECT_EQ(stored(u"dept"), u"unknown");
    EXPECT_EQ(stored(u"done"), u"unknown");
}

// zephrin-java's default mode sends its device's pairs once the command bridge connects.
TEST_F(DeviceInfoTest, TheJavaSideSendsItsDeviceWhenTheCommandBridgeConnects) {
    connect([](simjava::Peer& peer) {
        simjava::JavaSide side(ztest::sandboxRoot(), "");
        side.serve(peer.channel());
    });
    pumpUntil([] { return stored(u"depth") != u"unknown"; });
    for (const simjava::DevicePair& pair : simjava::defaultDeviceInfo()) EXPECT_EQ(stored(pair.key), *pair.value);
    // The list's end is read within the payload: no reader line about reading past it.
    for (const std::string& line : ztest::debugTexts()) EXPECT_EQ(line.find("DataListReader"), std::string::npos) << line;
}

// A page's main frame gets the objects when its load starts; reads are live.
TEST_F(DeviceInfoTest, ScriptsReadTheStoreLiveThroughTheDeviceObjects) {
    // The Java side marks its steps with a "stage" pair.
    std::atomic<bool> loaded{false}, more{false};
    connect([&](simjava::Peer& peer) {
        peer.onMessage([&](simjava::Peer&, const Received& m) {
            if (m.header.type() == 0x507) loaded = true;
        });
        simjava::postDeviceInfo(peer, simjava::defaultDeviceInfo());
        simjava::CreatedPlayer created;
        if (!simjava::createPlayer(peer, 3, "device", 40, 30, created)) return;
        simjava::loadUrl(peer, created.handle, "about:blank");
        while (!loaded)
            if (peer.serve(10) == simjava::Channel::Status::kClosed) return;
        simjava::postDeviceInfo(peer, {{u"stage", u"loaded"}});
        while (!more)
            if (peer.serve(10) == simjava::Channel::Status::kClosed) return;
        simjava::postDeviceInfo(peer, {{u"width", u"600"}, {u"vendor", std::nullopt}, {u"stage", u"updated"}});
        peer.serve(2000);
    });
    Player* player = nullptr;
    pumpUntil([&] {
        for (Player* p : Player::all()) player = p;
        if (player != nullptr) {  // the page's load runs as idle work
            IdleWorkSource* idle = player->webPage()->idleWorkSource();
            idle->start();
            while (idle->hasPendingWork()) idle->runPendingWork();
        }
        return stored(u"stage") == u"loaded";
    });
    ASSERT_NE(player, nullptr);
    auto* context = static_cast<ScriptContext*>(player->webPage()->scriptContext());
    EXPECT_EQ(run(context, "navigator.device.screen.width"), "480");
    EXPECT_EQ(run(context, "typeof navigator.device.screen.width"), "string");
    EXPECT_EQ(run(context, "navigator.device.model + '|' + navigator.device.network.HomeCarrier"),
              "Zephrin Simulator|Simulated Network");
    // One "present" entry answers the mouse and the keyboard.
    EXPECT_EQ(run(context, "navigator.device.mouse.present + navigator.device.keyboard.present"), "truetrue");
    // Hidden from the navigator's enumeration; the four children are listed; nothing can be
    // written or deleted.
    EXPECT_EQ(run(context, "Object.keys(navigator).indexOf('device')"), "-1");
    EXPECT_EQ(run(context, "Object.keys(navigator.device).join()"), "model,vendor,network,mouse,keyboard,screen");
    EXPECT_EQ(run(context,
                  "var d = navigator.device, s = d.screen;"
                  "navigator.device = 1; d.screen = 2; s.width = 3;"
                  "[delete navigator.device, delete d.screen, delete s.width, typeof navigator.device,"
                  " typeof d.screen, s.width].join()"),
              "false,false,false,object,object,480");
    EXPECT_EQ(run(context, "navigator.device.screen.nothing"), "undefined");

    more = true;
    pumpUntil([&] { return stored(u"stage") == u"updated"; });
    EXPECT_EQ(run(context, "navigator.device.screen.width + '|' + navigator.device.vendor + '|'"), "600||");
}

TEST_F(DeviceInfoTest, OnlyAMainFrameWithAContextGetsTheObjects) {
    Player player(1, nullptr);
    ScriptContext* context = simengine::createScriptContext();
    player.windowObjectCreated(nullptr, false, nullptr, context, ScriptContext::globalObject(context));
    EXPECT_EQ(run(context, "typeof navigator.device"), "undefined");
    player.windowObjectCreated(nullptr, true, nullptr, nullptr, nullptr);  // no context: nothing
    player.windowObjectCreated(nullptr, true, nullptr, context, ScriptContext::globalObject(context));
    EXPECT_EQ(run(context, "typeof navigator.device.screen"), "object");
    // A second window on the same context (the next load) gets fresh objects without an exception.
    run(context, "var before = navigator.device");
    ScriptValue* again = nullptr;
    Zephrin::Runtime::installDeviceObjects(context, ScriptContext::globalObject(context), &again);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(run(context, "(before !== navigator.device) + ' ' + navigator.device.screen.width"), "true unknown");
    // A global object without a navigator: the exceptions go to the slot and nothing is built.
    ScriptContext* bare = simengine::createScriptContext();
    run(bare, "delete navigator");
    ScriptValue* exception = nullptr;
    Zephrin::Runtime::installDeviceObjects(bare, ScriptContext::globalObject(bare), &exception);
    EXPECT_NE(exception, nullptr);
    EXPECT_EQ(run(bare, "typeof navigator"), "undefined");
    simengine::destroyScriptContext(bare);
    simengine::destroyScriptContext(context);
}

}  // namespace
