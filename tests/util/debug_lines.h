// Moved to tests/support/debug_lines.h (include "debug_lines.h"); this forwarder keeps tests
// written before the move building until they are merged and changed.
#pragma once

#include "../support/debug_lines.h"
