// Controls of the engine stand-in's script contexts for tests: contexts without a page and the
// protect count of a value.
#pragma once

#include "engine/Script.h"

namespace simengine {

// A context with its own global object (and an empty "navigator" object on it, as a page's has).
Zephrin::WebKit::ScriptContext* createScriptContext();
// Ends the context: every object still alive is finalized. Ended from inside one of its own
// callbacks (a page closed while a callback waits), it stays usable for the calls under way to
// return through and is then kept, unfinalized, for the rest of the process.
void destroyScriptContext(Zephrin::WebKit::ScriptContext* context);
// How many protects of the value are not yet undone (0 for values that are not objects).
int protectCount(Zephrin::WebKit::ScriptContext* context, Zephrin::WebKit::ScriptValue* value);
// Objects of the context that carry a class and have not been finalized yet.
int liveClassObjects(Zephrin::WebKit::ScriptContext* context);

}  // namespace simengine
