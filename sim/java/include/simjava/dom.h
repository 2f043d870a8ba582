// The Java side's walk of a page's DOM through the DOM requests: the player's main document
// (0x8000), then depth first through firstChild and nextSibling, a line per node: two spaces per
// level, the node name, and for text, CDATA sections, comments and processing instructions their
// value in quotes (non-ASCII units as \uXXXX). A frame, iframe or object element that shows a
// document has that document's walk below it, one level deeper, before its own children. The
// handles it took are freed at the end (0x8001).
#pragma once

#include <cstdint>
#include <string>

#include "simjava/peer.h"

namespace simjava {

// False when a request went unanswered or was refused.
bool dumpDocument(Peer& peer, std::int32_t playerHandle, std::string& out);

}  // namespace simjava
