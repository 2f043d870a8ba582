// The bare bridge round trip the bridge benchmarks measure against: a small blocking request on a
// bridge of type 7 that no event loop serves, answered empty by the Java side.
#pragma once

#include <benchmark/benchmark.h>

#include "bridge/Bridge.h"

namespace zbench {

class BareBridge : public hollowreed::bridge::Bridge {
public:
    BareBridge() : Bridge(7) {}
};

inline void bareRoundTrip(benchmark::State& state, hollowreed::bridge::Bridge& bare) {
    for (auto _ : state) {
        hollowreed::bridge::DataListWriter w;
        w.writeInt32(1);
        hollowreed::bridge::DataListReader reply;
        if (!bare.sendRequest(0x100, &w, &reply)) state.SkipWithError("request failed");
    }
}

}  // namespace zbench
