// The pieces a page loaded over the network paints over its document (simengine/control.h).
#pragma once

#include "engine/WebPageClient.h"

namespace simengine {

void paintPieces(Zephrin::WebKit::WebPageClient* client, int width, int height);

}  // namespace simengine
