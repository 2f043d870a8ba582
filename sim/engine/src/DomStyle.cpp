#include "dom_internal.h"

namespace simengine::dom {

void addStyleMembers(std::map<std::string, Member>& table) { (void)table; }

}  // namespace simengine::dom
