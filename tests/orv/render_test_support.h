// Helpers shared by the renderer's tests: an allocator that fails on request.
#pragma once

#include <cstdlib>

#include "base/sl_base.h"
#include "base/sl_globals.h"

namespace ztest {

// Fails every allocation after the first `allowed` ones; counts live blocks.
class FailingAllocator : public OrvBase::MAllocator {
public:
    explicit FailingAllocator(int allowed) : allowed_(allowed) {}
    void* alloc(int size) override {
        if (allowed_ == 0) return nullptr;
        if (allowed_ > 0) --allowed_;
        ++live;
        return std::malloc(static_cast<std::size_t>(size > 0 ? size : 1));
    }
    void free(void* block) override {
        --live;
        std::free(block);
    }
    int live = 0;

private:
    int allowed_;
};

// Installs an allocator for one scope.
class ScopedAllocator {
public:
    explicit ScopedAllocator(OrvBase::MAllocator* allocator) : previous_(OrvBase::SetAllocator(allocator)) {}
    ~ScopedAllocator() { OrvBase::SetAllocator(previous_); }

private:
    OrvBase::MAllocator* previous_;
};

}  // namespace ztest
