// The services' tools run the text codecs on the simulated host, which reads the code tables at
// "/sys/*.enc": the tables' directory is shown there read-only (nothing is copied), and the host
// has no root besides it (a ZEPHRIN_ROOT set for other programs is not used: it need not hold the
// tables), so nothing is made, left behind or needed on any file system.
#pragma once

#include <string>

namespace servicestools {

// Shows the code tables of `tablesDir` at "/sys"; false with the reason when the directory cannot
// be read or holds no table.
bool showCodeTables(const std::string& tablesDir, std::string* error);

}  // namespace servicestools
