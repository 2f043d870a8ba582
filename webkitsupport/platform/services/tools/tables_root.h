// The services' tools run the text codecs on the simulated host, which reads the code tables at
// "/sys/*.enc" of its sandbox root: a temporary root is made with a copy of the tables, and removed
// again when the tool ends, also by SIGINT, SIGTERM or SIGHUP. It is always a root of its own (a
// ZEPHRIN_ROOT set for other programs is not used: it need not hold the tables).
#pragma once

#include <string>
#include <vector>

namespace servicestools {

class TablesRoot {
public:
    TablesRoot() = default;
    ~TablesRoot();
    TablesRoot(const TablesRoot&) = delete;
    TablesRoot& operator=(const TablesRoot&) = delete;

    // Makes the root with the tables of `tablesDir` and makes it the host's root; false with the
    // reason.
    bool make(const std::string& tablesDir, std::string* error);

private:
    std::vector<std::string> paths_;  // the root, its sys, the tables: removed in reverse
    std::vector<int> slots_;
};

}  // namespace servicestools
