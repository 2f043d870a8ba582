#include "simjava/deviceinfo.h"

namespace simjava {

std::vector<DevicePair> defaultDeviceInfo() {
    return {{u"model", u"Zephrin Simulator"},
            {u"vendor", u"Hollowreed"},
            {u"CurrentCarrier", u"Simulated Network"},
            {u"HomeCarrier", u"Simulated Network"},
            {u"present", u"true"},
            {u"buttons", u"1"},
            {u"touch", u"true"},
            {u"multitouch", u"false"},
            {u"width", u"480"},
            {u"height", u"800"},
            {u"physicalWidth", u"50"},
            {u"physicalHeight", u"83"},
            {u"dpi", u"240"},
            {u"depth", u"16"}};
}

void writeDeviceInfo(hollowreed::bridge::DataListWriter& out, const std::vector<DevicePair>& pairs) {
    for (const DevicePair& pair : pairs) {
        out.writeWideString(static_cast<int>(pair.key.size()), pair.key.data());
        if (pair.value)
            out.writeWideString(static_cast<int>(pair.value->size()), pair.value->data());
        else
            out.writeWideString(-1, nullptr);
    }
    // The list ends with a null key (one byte): an empty key would end it too, but its read of
    // zero characters at the very end of the payload counts as a read past the end.
    out.writeWideString(-1, nullptr);
}

bool postDeviceInfo(Peer& peer, const std::vector<DevicePair>& pairs) {
    hollowreed::bridge::DataListWriter out;
    writeDeviceInfo(out, pairs);
    return peer.post(0x211, &out);
}

}  // namespace simjava
