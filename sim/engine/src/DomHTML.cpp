#include "dom_internal.h"

namespace simengine::dom {

void addHTMLMembers(std::map<std::string, Member>& table) { (void)table; }

}  // namespace simengine::dom
