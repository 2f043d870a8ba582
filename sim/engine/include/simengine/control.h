// Controls of the engine stand-in for tests and the simulator: the record of every engine call
// and the scripted answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simengine {

struct Answers {
    bool keyConsumed = false;
    bool touchConsumed = false;
    bool mouseFromTouchConsumed = false;
    bool findResult = false;
    bool blockZoomResult = true;
    bool busy = false;
    bool allowsTimersWhenBusy = true;
    // Results of the commands that answer (command090D, command0926, command0928, relayed*), by name.
    std::map<std::string, int> results;
};

// The answers the stand-in gives (change them before the call).
Answers& answers();
// Every engine call so far, one line each ("load about:blank", "keyboardEvent 1 65 0").
std::vector<std::string> calls();
void clearCalls();

// The eight bars of the test pattern: {r, g, b} from left to right.
struct Colour {
    int r, g, b;
};
extern const Colour kTestPatternBars[8];

}  // namespace simengine
