// The list-carrying page commands against a scripted Java side: styled text (0x926) in its inline
// and record forms, answered by 0x927, and the list query (0xb01) answered by 0xb02.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "java_fixture.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "players/Player.h"
#include "simengine/control.h"
#include "simjava/player.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListWriter;
using Zephrin::Runtime::Player;
using Received = simjava::Peer::Received;
using Status = simjava::Channel::Status;

// Runs the Java fixture's setup first, then initializes the shared graphics allocator, then
// empties the recorded engine calls so each test sees only its own.
class QueriesTest : public ztest::JavaFixture {
protected:
    void SetUp() override {
        JavaFixture::SetUp();
        Zephrin::Platform::SharedGraphicsMemoryAllocator::initialize();
        simengine::clearCalls();
    }
};

// Narrows a zero-terminated UTF-16 string by casting each unit to char, so only ASCII comes
// through unchanged. A null pointer becomes "<null>" so an absent entry can be told from an empty
// one.
std::string wide(const char16_t* s) {
    if (s == nullptr) return "<null>";
    std::string out;
    for (; *s != 0; ++s) out += static_cast<char>(*s);
    return out;
}

// Writes the player handle, the four values 1 to 4, then the kind as one byte. The expected page
// calls all begin "command0926 1 2 3 4" because those four values reach the page in order.
void writeHeader(DataListWriter& w, int handle, int kind) {
    w.writeInt32(handle);
    for (int v : {1, 2, 3, 4}) w.writeInt32(v);
    w.writeUInt8(static_cast<std::uint8_t>(kind));
}

// Writes a count and then each run as two int32 values and one int64. The page call shows each run
// as "a,b,c", so {5, 6, 7} appears as "5,6,7".
void writeRuns(DataListWriter& w, const std::vector<std::array<int, 3>>& runs) {
    w.writeInt32(static_cast<int>(runs.size()));
    for (const auto& r : runs) {
        w.writeInt32(r[0]);
        w.writeInt32(r[1]);
        w.writeInt64(r[2]);
    }
}

TEST_F(QueriesTest, StyledTextKindsReachThePageAndAnswer0927) {
    Player* p = Player::create(21, "styled", 20, 20);
    const int h = p->handle();
    // The page's command0926 is scripted to return 77, so an answer of 77 shows the page was
    // called; cases that never reach the page expect 8 instead.
    simengine::answers().results["command0926"] = 77;
    struct Case {
        const char* name;
        std::function<void(DataListWriter&)> payload;
        std::string call;  // empty: the page is not called
        int result;
    };
    // The expected call reads: the four header values, the text length, the run count, the last
    // int32, a 4 that every case shares, the text between bars, then the runs. For the second case
    // that is length 2, two runs, 11, "|hi|", "5,6,7 8,9,10".
    const std::vector<Case> cases = {
        {"kind 0 names no text", [h](DataListWriter& w) { writeHeader(w, h, 0); }, "", 8},
        {"kind 1 inline runs and a UTF-16 string",
         [h](DataListWriter& w) {
             writeHeader(w, h, 1);
             writeRuns(w, {{{5, 6, 7}}, {{8, 9, 10}}});
             w.writeWideStringZ(u"hi");
             w.writeInt32(11);
         },
         "command0926 1 2 3 4 2 2 11 4 |hi| 5,6,7 8,9,10", 77},
        {"kind 1 without a string has length 0",
         [h](DataListWriter& w) {
             writeHeader(w, h, 1);
             writeRuns(w, {});
             // Length -1 with a null pointer writes an absent string, which the page receives as
             // length 0 and empty text.
             w.writeWideString(-1, nullptr);
             w.writeInt32(9);
         },
         "command0926 1 2 3 4 0 0 9 4 ||", 77},
        {"kind 2 record",
         [h](DataListWriter& w) {
             writeHeader(w, h, 2);
             // The kind 2 record starts with a presence byte; 1 is followed by runs, a counted
             // UTF-16 text and the last int32, and the "kind 2 absent" case writes 0 and nothing
             // more.
             w.writeUInt8(1);
             writeRuns(w, {{{1, 2, 3}}});
             w.writeInt32(3);
             // Iterating the literal also visits its terminating zero, which is skipped so exactly
             // the three units announced by the count follow it.
             for (char16_t c : u"abc") if (c != 0) w.writeUInt16(c);
             w.writeInt32(5);
         },
         "command0926 1 2 3 4 3 1 5 4 |abc| 1,2,3", 77},
        {"kind 2 absent", [h](DataListWriter& w) { writeHeader(w, h, 2); w.writeUInt8(0); }, "", 8},
        {"a run count past the payload gives no runs",
         [h](DataListWriter& w) {
             writeHeader(w, h, 1);
             // The run count claims far more runs than the payload holds. The page is still
             // called, but with no runs, no text and a last value of 0, so the "x" written after
             // the count is never taken as text.
             w.writeInt32(0x7FFFFFFF);
             w.writeWideStringZ(u"x");
         },
         "command0926 1 2 3 4 0 0 0 4 ||", 77},
    };
    // Set by the Java side's thread and polled on the test thread by pumpUntil, hence atomic.
    std::atomic<bool> done{false};
    std::vector<std::vector<int>> answers(cases.size());
    std::vector<std::vector<std::string>> pageCalls(cases.size());
    connect([&](simjava::Peer& peer) {
        // Points at the answer slot of the case in flight. The handler appends only while it is
        // set, and only for 0x927 messages.
        std::vector<int>* current = nullptr;
        peer.onMessage([&](simjava::Peer&, const Received& m) {
            if (m.header.type() != 0x927 || current == nullptr) return;
            auto r = m.reader();
            // Two int32 values per answer, the player id and the result, matched below against
            // {21, c.result}.
            current->push_back(r->readInt32());
            current->push_back(r->readInt32());
        });
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Cleared per case so that pageCalls[i] holds only the calls made for case i.
            simengine::clearCalls();
            current = &answers[i];
            DataListWriter missing;
            // Precedes every case. If this post produced an answer or a page call, answers[i]
            // would gain an extra pair or pageCalls[i] an extra entry, and the checks below would
            // fail.
            writeHeader(missing, 12345, 0);
            peer.post(0x926, &missing);  // no player: nothing happens
            DataListWriter w;
            cases[i].payload(w);
            peer.post(0x926, &w);
            Received any;
            // Serves incoming traffic until this case's answer arrives or a serve does not return
            // kOk (for instance after its 5000 wait). A missing answer therefore leaves answers[i]
            // empty instead of hanging the test.
            while (current->empty() && peer.serveOne(any, 5000) == Status::kOk) {
            }
            // rfind at position 0 is a prefix test, keeping only calls that start with
            // "command0926".
            for (const auto& call : simengine::calls())
                if (call.rfind("command0926", 0) == 0) pageCalls[i].push_back(call);
        }
        done = true;
    });
    pumpUntil([&] { return done.load(); });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(answers[i], (std::vector<int>{21, c.result})) << c.name;
        if (c.call.empty())
            EXPECT_TRUE(pageCalls[i].empty()) << c.name;
        else
            EXPECT_EQ(pageCalls[i], std::vector<std::string>{c.call}) << c.name;
    }
    // Removes the scripted result so that later tests see the default answer again.
    simengine::answers().results.erase("command0926");
    p->dispose();
}

TEST_F(QueriesTest, ListQueryAnswers0B02WithCopiesAndZerosForAMissingPlayer) {
    Player* p = Player::create(22, "list", 20, 20);
    const int h = p->handle();
    // Two entries of three strings and one number. The answer groups them by column: three string
    // arrays and one int array, so the first array is "a", "cd". The empty third string of the
    // first entry comes back null and prints as "<null>".
    simengine::answers().listEntries = {{"a", "b", "", 3}, {"cd", "e", "f", -1}};
    std::atomic<bool> done{false};
    std::vector<std::string> answers;
    connect([&](simjava::Peer& peer) {
        peer.onMessage([&](simjava::Peer&, const Received& m) {
            if (m.header.type() != 0xb02) return;
            auto r = m.reader();
            // The first value is the player id: 22 for the live player, 0 for the unknown handle.
            std::string line = std::to_string(r->readInt32());
            for (int k = 0; k < 3; ++k) {
                int n = 0;
                // The array and each string in it are allocated by the reader and freed here with
                // zlibc::free.
                char16_t** strings = r->readWideStringArray(&n);
                line += " [" + std::to_string(n) + ":";
                for (int i = 0; i < n; ++i) {
                    line += " " + wide(strings[i]);
                    zlibc::free(strings[i]);
                }
                zlibc::free(strings);
                line += "]";
            }
            int n = 0;
            std::int32_t* values = r->readInt32Array(&n);
            line += " [" + std::to_string(n) + ":";
            for (int i = 0; i < n; ++i) line += " " + std::to_string(values[i]);
            zlibc::free(values);
            answers.push_back(line + "]");
        });
        simjava::postPlayerCommand(peer, 0xb01, h);
        // An unknown handle is still answered, with 0 and a count of -1 for every array, as the
        // second expected line shows.
        simjava::postPlayerCommand(peer, 0xb01, 12345);
        Received any;
        // Both 0xb01 requests must be answered before the Java side finishes.
        while (answers.size() < 2 && peer.serveOne(any, 5000) == Status::kOk) {
        }
        done = true;
    });
    pumpUntil([&] { return done.load(); });
    EXPECT_EQ(answers, (std::vector<std::string>{"22 [2: a cd] [2: b e] [2: <null> f] [2: 3 -1]",
                                                 "0 [-1:] [-1:] [-1:] [-1:]"}));
    // Empties the scripted list so later tests start without entries.
    simengine::answers().listEntries.clear();
    p->dispose();
}

}  // namespace
