// The engine's DOM binding: WebDOMObject and the binding classes WebDOM<Name>, one per DOM
// interface, generated from the bridge's interface and request tables.
#pragma once

#include "engine/WebDOMClasses.h"
#include "engine/WebDOMObject.h"
