// What nearly every test source includes, compiled once per clang build into one precompiled
// header that every test program reuses (tests/CMakeLists.txt, zephrin_test()). Only GoogleTest
// and the standard library: project headers stay in the sources that use them.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
