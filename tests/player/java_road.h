// The command and data bridges connected to a whole Java side (simjava::JavaSide, each bridge
// served on a thread of the test) inside one process, for tests of what crosses both bridges.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bridge_support.h"
#include "players/ZephrinBridge.h"
#include "quemo/iomultiplexer.h"
#include "sandbox.h"
#include "simjava/javaside.h"

namespace ztest {

struct JavaRoad {
    // Connects both bridges (registered with the multiplexer) to a new Java side, which prepare
    // may set up before it serves; false on failure.
    bool connect(const std::function<void(simjava::JavaSide&)>& prepare = {}) {
        std::filesystem::create_directories(ztest::hostPath("/services"));
        listener = std::make_unique<simjava::Listener>(ztest::sandboxRoot(), "/services/jvm");
        java = std::make_unique<simjava::JavaSide>(ztest::sandboxRoot(), "");
        if (prepare) prepare(*java);
        std::thread acceptor([this] {
            for (int i = 0; i < 2; ++i) {
                auto channel = std::make_unique<simjava::Channel>(listener->accept(10000));
                if (!channel->accept(ztest::sharedBlockMapper())) return;
                simjava::Channel* raw = channel.get();
                channels.push_back(std::move(channel));
                servers.emplace_back([this, raw] { java->serve(*raw); });
            }
        });
        command = new Zephrin::Bridge::ZephrinBridge;
        data = new Zephrin::Bridge::ZephrinDataBridge;
        command->installDatagramFilter();
        Zephrin::Bridge::setCommandBridge(command);
        Zephrin::Bridge::setDataBridge(data);
        const bool connected = command->connect() && data->connect();
        acceptor.join();
        if (!connected) return false;
        hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(command);
        hollowreed::quemo::IOMultiplexer::instance()->registerMuxed(data);
        return true;
    }
    void disconnect() {
        if (data != nullptr) data->disconnect();
        if (command != nullptr) command->disconnect();
        for (auto& t : servers) t.join();
        servers.clear();
        delete data;
        delete command;
        data = nullptr;
        command = nullptr;
        Zephrin::Bridge::setCommandBridge(nullptr);
        Zephrin::Bridge::setDataBridge(nullptr);
    }

    std::unique_ptr<simjava::Listener> listener;
    std::unique_ptr<simjava::JavaSide> java;
    std::vector<std::unique_ptr<simjava::Channel>> channels;
    std::vector<std::thread> servers;
    Zephrin::Bridge::ZephrinBridge* command = nullptr;
    Zephrin::Bridge::ZephrinDataBridge* data = nullptr;
};

}  // namespace ztest
