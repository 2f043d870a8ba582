// The engine stand-in's CSS parser on arbitrary page bytes: the sheet, every rule's text (parsed
// again as one inserted rule), every declaration's value taken apart (its parts, list items,
// counter), and rules nested in @media. Nothing may crash, and once the input's objects are let
// go every one of them must be gone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "simengine/dom.h"

namespace {

namespace dom = simengine::dom;
using Values = std::vector<dom::Value>;

dom::Value call(const char* interfaceName, const char* member, void* self, Values args = {}) {
    return dom::invoke(interfaceName, member, self, std::move(args));
}

void takeApart(void* value, int depth) {
    if (value == nullptr || depth > 4) return;
    call("CSSValue", "cssText", value);
    call("CSSPrimitiveValue", "primitiveType", value);
    for (const char* part : {"getCounterValue", "getRectValue", "getRGBColorValue", "getStringValue"})
        call("CSSPrimitiveValue", part, value);
    for (int unit = 0; unit <= 25; unit += 5) call("CSSPrimitiveValue", "getFloatValue", value, {dom::Value::ofNumber(unit)});
    const long long n = call("CSSValueList", "length", value).number();
    for (long long i = 0; i < n && i < 8; ++i) takeApart(call("CSSValueList", "item", value, {dom::Value::ofNumber(i)}).object(), depth + 1);
}

void walkRules(void* owner, const char* ownerInterface, void* scratch, int depth) {
    if (depth > 20) return;
    dom::Value rules = call(ownerInterface, "cssRules", owner);
    const long long n = call("CSSRuleList", "length", rules.object()).number();
    for (long long i = 0; i < n && i < 64; ++i) {
        void* rule = call("CSSRuleList", "item", rules.object(), {dom::Value::ofNumber(i)}).object();
        dom::Value text = call("CSSRule", "cssText", rule);
        call("CSSStyleSheet", "insertRule", scratch, {text, dom::Value::ofNumber(0)});
        dom::Value style = call("CSSStyleRule", "style", rule);
        const long long properties = call("CSSStyleDeclaration", "length", style.object()).number();
        for (long long k = 0; k < properties && k < 32; ++k) {
            dom::Value name = call("CSSStyleDeclaration", "item", style.object(), {dom::Value::ofNumber(k)});
            takeApart(call("CSSStyleDeclaration", "getPropertyCSSValue", style.object(), {name}).object(), 0);
        }
        if (call("CSSRule", "type", rule).number() == 4) walkRules(rule, "CSSMediaRule", scratch, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int live = dom::liveObjects();
    {
        dom::Ref sheet = dom::parseStyleSheet(std::string(reinterpret_cast<const char*>(data), size));
        dom::Ref scratch = dom::parseStyleSheet("");
        walkRules(sheet.get(), "CSSStyleSheet", scratch.get(), 0);
    }
    if (dom::liveObjects() != live) std::abort();
    return 0;
}
