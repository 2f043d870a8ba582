// The Java side on a thread of the test, scripted per bridge, against the command bridge (and
// the data bridge when a test connects it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge_support.h"
#include "players/ZephrinBridge.h"
#include "quemo/iomultiplexer.h"
#include "quemo/thread.h"
#include "sandbox.h"
#include "simjava/peer.h"

namespace ztest {

class JavaFixture : public testing::Test {
protected:
    using Script = std::function<void(simjava::Peer&)>;
    using Received = simjava::Peer::Received;

    void SetUp() override {
        hollowreed::quemo::setMainThread();
        std::filesystem::create_directories(ztest::hostPath("/services"));
        listener = std::make_unique<simjava::Listener>(ztest::sandboxRoot(), "/services/jvm");
        ASSERT_TRUE(listener->listening());
    }
    void TearDown() override {
        if (bridge) bridge->disconnect();
        Zephrin::Bridge::setCommandBridge(nullptr);
        for (auto& t : java) t.join();
    }

    // The next connect is served by this script. When it returns, the Java side stops sending
    // (the native side reads the end of the channel) and closes only once the native side has
    // closed too, reading and dropping what still comes meanwhile: a channel closed with
    // datagrams unread ends the native side's read with a reset, which is fatal, and the native
    // side may still be posting (a page's end releases its extension objects) when a script
    // returns. The script's handlers are not called after it returned (they may use its locals).
    void javaSide(Script script) {
        java.emplace_back([this, script] {
            auto channel = std::make_unique<simjava::Channel>(listener->accept(10000));
            if (!channel->accept(ztest::sharedBlockMapper())) return;
            {
                simjava::Peer peer(*channel);
                script(peer);
            }
            closeAfterTheNativeSide(*channel);
        });
    }
    static void closeAfterTheNativeSide(simjava::Channel& channel) {
        channel.stopSending();
        Received dropped;
        while (channel.receive(dropped, 1000) != simjava::Channel::Status::kClosed) {
        }
    }

    // Disconnects the bridge and waits for the Java side's scripts to return: a script that uses
    // the test's locals must be done before they go (TearDown joins only after the test body has
    // ended). The native side goes first: a Java side whose script returned closes only after it.
    void joinJavaSide() {
        if (bridge) bridge->disconnect();
        for (auto& t : java) t.join();
        java.clear();
    }

    // Connects the command bridge (filter installed, registered) to the script.
    template <typename B = Zephrin::Bridge::ZephrinBridge>
    B* connect(Script script) {
        javaSide(std::move(script));
        auto* b = new B;
        bridge.reset(b);
        b->installDatagramFilter();
        Zephrin::Bridge::setCommandBridge(b);
        EXPECT_TRUE(b->connect());
        hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(b);
        return b;
    }

    static void pumpUntil(const std::function<bool()>& done) {
        while (!done()) hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
    }

    // Connects a Java side that keeps every message it receives (until the channel closes).
    void connectRecorder() {
        connect([this](simjava::Peer& peer) {
            peer.onMessage([this](simjava::Peer&, const Received& m) {
                std::lock_guard guard(recordLock);
                recorded.push_back(m);
            });
            peer.serve(10000);
        });
    }
    // Waits until n messages came (at most 10 s); a copy of what came.
    std::vector<Received> recordedMessages(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard guard(recordLock);
                if (recorded.size() >= n || std::chrono::steady_clock::now() > deadline) return recorded;
            }
            std::this_thread::yield();
        }
    }

    std::mutex recordLock;
    std::vector<Received> recorded;
    std::unique_ptr<simjava::Listener> listener;
    std::vector<std::thread> java;
    std::unique_ptr<Zephrin::Bridge::ZephrinBridge> bridge;
};

}  // namespace ztest
