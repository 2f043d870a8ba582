/*
 * Hands out handles from a rolling counter kept in last_; because the map is ordered by the same
 * unsigned value, one forward walk finds the next free handle.
 */
#include "quemo/handlemap.h"

namespace hollowreed {

int HandleMap::add(void* object) {
    if (++last_ == 0) last_ = 1;
    const std::uint32_t start = last_;
    // While the iterator's key equals the candidate, both advance together: with keys 5 and 6 and
    // last_ at 4, the candidates are 5, 6, then 7.
    auto it = entries_.lower_bound(last_);
    while (it != entries_.end() && it->first == last_) {
        if (++last_ == 0) {
            last_ = 1;
            it = entries_.begin();
        } else {
            ++it;
        }
        // Coming back to the starting candidate means every value was tried and found taken.
        if (last_ == start) return 0;
    }
    entries_.emplace_hint(it, last_, object);
    return static_cast<int>(last_);
}

void* HandleMap::find(int handle) const {
    auto it = entries_.find(static_cast<std::uint32_t>(handle));
    return it != entries_.end() ? it->second : nullptr;
}

void HandleMap::remove(int handle) { entries_.erase(static_cast<std::uint32_t>(handle)); }

std::vector<int> HandleMap::handles() const {
    std::vector<int> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(static_cast<int>(entry.first));
    return out;
}

}  // namespace hollowreed
