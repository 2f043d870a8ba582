// The command and data bridges' dispatch: the answers that complete waitables, the system
// messages, the fatal defaults, the early answer to input requests and the worker's filter.
#include <string.h>

#include <cstring>

#include <new>
#include <string>

#include "memorymanagement/OutOfMemory.h"
#include "platform/Crash.h"
#include "platform/Settings.h"
#include "players/ClientImpl.h"
#include "players/OutgoingDataStream.h"
#include "players/WaitableObject.h"
#include "players/ZephrinBridge.h"
#include "quemo/log.h"
#include "services/SharedTimer.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Bridge {

namespace {

constexpr const char* kHandlerSource = "players/webkit/src/ZephrinBridgeHandler";
constexpr const char* kDataHandlerSource = "players/webkit/src/ZephrinDataBridgeHandler";

// Process-wide bridge pointers, set only through setCommandBridge and setDataBridge. They stay
// null until set, and the stream senders in Runtime check for null before posting.
ZephrinBridge* gCommandBridge = nullptr;
ZephrinDataBridge* gDataBridge = nullptr;

using Runtime::findWaitable;
using Runtime::WaitableObject;
using Runtime::WaitableObjectBase;

// The engine strings of a file choice: a count word ahead of the array, so the deleter knows
// how many to destroy.
constexpr std::size_t kCountPrefix = 16;

// Frees an array made by makeWebStrings. It steps back over the count prefix to find the block
// start, reads how many elements it holds, runs each element's destructor and then frees the whole
// block. A null pointer does nothing.
void destroyWebStrings(WebKit::WebString* strings) {
    if (strings == nullptr) return;
    auto* block = reinterpret_cast<std::uint8_t*>(strings) - kCountPrefix;
    const std::size_t count = *reinterpret_cast<std::size_t*>(block);
    for (std::size_t i = 0; i < count; ++i) strings[i].~WebString();
    zlibc::free(block);
}

// Places count WebStrings after a count word in one malloc block, so destroyWebStrings can tell
// how many to destroy. For count 3 it asks for 16 + 3 × sizeof(WebString) bytes. It returns null
// when the allocation fails. A null entry in strings becomes an empty string, because the length
// loop stops at once.
WebKit::WebString* makeWebStrings(char16_t** strings, int count) {
    auto* block = static_cast<std::uint8_t*>(
        zlibc::malloc(kCountPrefix + sizeof(WebKit::WebString) * static_cast<std::size_t>(count)));
    if (block == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = static_cast<std::size_t>(count);
    auto* out = reinterpret_cast<WebKit::WebString*>(block + kCountPrefix);
    for (int i = 0; i < count; ++i) {
        const char16_t* s = strings[i];
        int n = 0;
        while (s != nullptr && s[n] != 0) ++n;
        // Placement new is needed because malloc gives raw memory. Each element must later be
        // destroyed by hand, which destroyWebStrings does.
        new (&out[i]) WebKit::WebString(reinterpret_cast<const unsigned short*>(s), n);
    }
    return out;
}

// Frees each of the count entries and then the outer array. A null outer array does nothing.
void freeStringArray(char16_t** strings, int count) {
    if (strings == nullptr) return;
    for (int i = 0; i < count; ++i) zlibc::free(strings[i]);
    zlibc::free(strings);
}

// The waitable named by an answer, cast to what the answer fills; null for a late or unknown
// handle.
template <typename T>
WaitableObject<T>* answerTarget(int handle) {
    // The cast assumes the waitable behind this handle was made for T. The answer's type decides
    // which T completeAnswer asks for.
    WaitableObjectBase* base = findWaitable(handle);
    return base == nullptr ? nullptr : &WaitableObject<T>::cast(*base);
}

// Every answer starts with the handle, and the rest of the payload depends on the type. A late or
// unknown handle still has its payload read, and any string it carried is freed, so nothing is
// left owned.
void completeAnswer(std::uint16_t type, DataListReader& r) {
    const int handle = r.readInt32();
    switch (type) {
    case 0x309: {
        int length = 0;
        char16_t* s = r.readWideString(&length);
        if (auto* w = answerTarget<std::u16string>(handle))
            w->complete(s == nullptr ? std::u16string() : std::u16string(s, static_cast<std::size_t>(length)));
        // The string is freed after the u16string is built from it. A null from readWideString
        // completes the waitable with an empty string.
        zlibc::free(s);
        break;
    }
    case 0xa01: {
        const int value = r.readInt32();
        if (auto* w = answerTarget<int>(handle)) w->complete(value);
        break;
    }
    case 0xa04:
        // This answer carries no value. It only marks the waitable done, which wakes its waiter.
        if (WaitableObjectBase* w = findWaitable(handle)) w->setDone();
        break;
    case 0xa06:
    case 0xa0a: {
        const bool value = r.readUInt8() != 0;
        if (auto* w = answerTarget<bool>(handle)) w->complete(value);
        break;
    }
    case 0xa08: {
        const bool present = r.readUInt8() != 0;
        int length = 0;
        char16_t* s = r.readWideString(&length);
        auto* w = answerTarget<SharedArray<unsigned short>>(handle);
        // The waitable takes the string only when the presence byte is set and a string arrived.
        // Otherwise the string is freed and the waitable is marked done with no result, so its
        // waiter is still woken.
        if (w != nullptr && present && s != nullptr) {
            w->complete(SharedArray<unsigned short>(reinterpret_cast<unsigned short*>(s),
                                                    &freeMainHeapArray<unsigned short>));
        } else {
            zlibc::free(s);
            if (w != nullptr) w->setDone();
        }
        break;
    }
    case 0xa0c: {
        int length = 0;
        char* s = r.readString(&length);
        auto* w = answerTarget<UnsharedArray<char>>(handle);
        if (w == nullptr) {
            zlibc::free(s);
            break;
        }
        // The result takes ownership of the string, with freeMainHeapArray as its deleter. A null
        // string clears the result instead. In both cases setDone then wakes the waiter.
        if (s != nullptr)
            w->result().reset(s, s, &freeMainHeapArray<char>);
        else
            w->result().reset(nullptr, nullptr, nullptr);
        w->setDone();
        break;
    }
    case 0xa0f: {
        const std::uint8_t flag = r.readUInt8();
        int count = 0;
        char16_t** strings = r.readWideStringArray(&count);
        if (auto* w = answerTarget<ZephrinBridge::ChooseFilesResult>(handle)) {
            ZephrinBridge::ChooseFilesResult result;
            result.flag = flag;
            // A null array or a negative count gives zero files. If makeWebStrings then fails, the
            // count also drops to zero and files holds null.
            result.count = strings == nullptr || count < 0 ? 0 : count;
            if (result.count > 0) {
                WebKit::WebString* files = makeWebStrings(strings, result.count);
                if (files == nullptr) result.count = 0;
                result.files.reset(files, &destroyWebStrings);
            }
            w->complete(result);
        }
        // The source strings are freed with the count read from the wire, whether or not a
        // waitable took the answer.
        freeStringArray(strings, count);
        break;
    }
    case 0x1002: {
        const std::int64_t value = r.readInt64();
        if (auto* w = answerTarget<std::int64_t>(handle)) w->complete(value);
        break;
    }
    default:
        break;
    }
}

// Logs the type and then crashes. Both bridges use it as the fatal default for messages nobody
// claims.
[[noreturn]] void unknownMessage(const char* source, int line, const char* function, int type) {
    hollowreed::quemo::log(0, "an unknown message was received: %d", type);
    webkitCrash(source, line, function);
}

[[noreturn]] void unknownRequest(const char* source, int line, const char* function, int type) {
    hollowreed::quemo::log(0, "an unknown request was received: %d", type);
    webkitCrash(source, line, function);
}

using EncryptionWaitable = Runtime::ThreadWaitableObject<ZephrinBridge::UtilGetEncryptionInfo_out>;

}  // namespace

ZephrinBridge* commandBridge() { return gCommandBridge; }
ZephrinDataBridge* dataBridge() { return gDataBridge; }
void setCommandBridge(ZephrinBridge* bridge) { gCommandBridge = bridge; }
void setDataBridge(ZephrinDataBridge* bridge) { gDataBridge = bridge; }

ZephrinBridge::ZephrinBridge() : Bridge(5) {}

void ZephrinBridge::shrinkMemory() { Platform::shrinkMemoryUsage(); }

// Calls Runtime::endThreadWaits when the channel closes.
void ZephrinBridge::onClosed() { Runtime::endThreadWaits(); }

// Answer types go to completeAnswer and system ids are handled inline. Anything else goes to
// dispatchPlayerMessage, and a type nothing claims crashes the process.
void ZephrinBridge::onMessageReceived(std::uint16_t type, DataListReader& payload) {
    switch (type) {
    case 0x309:
    case 0xa01:
    case 0xa04:
    case 0xa06:
    case 0xa08:
    case 0xa0a:
    case 0xa0c:
    case 0xa0f:
    case 0x1002:
        completeAnswer(type, payload);
        return;
    // filterDatagram consumes every non-system 0x102 before dispatch, so one arriving here is
    // fatal. Its key bytes and the reader are zeroed before the crash.
    case 0x102: {
        payload.readInt32();
        payload.readInt32();
        int length = 0;
        std::uint8_t* key = payload.readByteArray(&length);
        if (key != nullptr && length > 0) explicit_bzero(key, static_cast<std::size_t>(length));
        zlibc::free(key);
        payload.wipe();
        webkitCrash(kHandlerSource, 124, "Zephrin::Bridge::ZephrinBridge::utilAsyncGetEncryptionInfoReturnHandler");
    }
    case 0x802:
        Platform::resetLowMemoryNotification(payload.readUInt8() != 0);
        return;
    case 0x804:
        Runtime::ClientImpl::runScheduledCall(payload.readInt32());
        return;
    case 0x805:
        Platform::Settings::get()->lowMemoryNotificationEnabled = payload.readUInt8() != 0;
        return;
    case 0xe00:
        Runtime::OutgoingDataStream::pull(payload.readInt32());
        return;
    case 0xe02: {
        // The handle is read into a local first because C++ leaves argument evaluation order
        // unspecified. Reading both fields inside the call could swap the int and the byte.
        const int handle = payload.readInt32();
        Runtime::OutgoingDataStream::pullOrDrop(handle, payload.readUInt8() != 0);
        return;
    }
    case 0xe04:
        Runtime::OutgoingDataStream::drop(payload.readInt32());
        return;
    default:
        if (dispatchPlayerMessage(type, payload)) return;
        unknownMessage(kHandlerSource, 1715, "Zephrin::Bridge::ZephrinBridge::defaultMessageHandler", type);
    }
}

void ZephrinBridge::onRequestReceived(std::uint16_t type, DataListReader& payload, DataListWriter& reply) {
    // No request type is handled here. Requests that dispatchPlayerRequest leaves unclaimed crash
    // the process.
    if (dispatchPlayerRequest(type, payload, reply)) return;
    unknownRequest(kHandlerSource, 1722, "Zephrin::Bridge::ZephrinBridge::defaultRequestHandler", type);
}

// hibernation picks which platform state is set: true sets awake, false sets active.
void ZephrinBridge::platformPowerState(bool hibernation, bool value) {
    if (hibernation)
        Zephrin::Platform::setAwake(value);
    else
        Zephrin::Platform::setActive(value);
}

// Registers the static filter with this as context. filterDatagram ignores the context.
void ZephrinBridge::installDatagramFilter() { worker().setDatagramFilter(&ZephrinBridge::filterDatagram, this); }

// On the thread reading the channel (the worker, one in a blocking wait, or the main thread's
// event loop). The completion runs
// under the registry mutex, so the waitable cannot be destroyed meanwhile; one already done (a
// repeated answer) is left alone.
bool ZephrinBridge::filterDatagram(hollowreed::bridge::BridgeDatagram& datagram, void*) {
    // Returns false for system datagrams and every other type, so they take the normal path.
    // Returning true for 0x102 means onMessageReceived never sees it.
    if (datagram.isSystem() || datagram.type() != 0x102) return false;
    DataListReader reader;
    // A large payload's buffer moves into the reader. An inline payload is copied to the heap and
    // the inline bytes are zeroed, so the key does not stay in the datagram. If the copy fails,
    // the reader gets length zero.
    if (datagram.isLarge()) {
        reader.reset(datagram.takeLargePayload(), static_cast<std::size_t>(datagram.largeLength()));
    } else {
        void* copy = zlibc::malloc(hollowreed::bridge::ChannelDatagram::kInlineSize);
        if (copy != nullptr)
            std::memcpy(copy, datagram.inlinePayload(), hollowreed::bridge::ChannelDatagram::kInlineSize);
        explicit_bzero(datagram.data() + 4, hollowreed::bridge::ChannelDatagram::kInlineSize);
        reader.reset(copy, copy != nullptr ? hollowreed::bridge::ChannelDatagram::kInlineSize : 0);
    }
    UtilGetEncryptionInfo_out out;
    const int handle = reader.readInt32();
    out.headerLength = reader.readInt32();
    out.key = reader.readByteArray(&out.keyLength);
    if (out.key == nullptr) out.keyLength = 0;
    // The reader is wiped once parsing is done, because its payload still holds the key bytes.
    reader.wipe();
    bool taken = false;
    {
        hollowreed::quemo::MutexLocker lock(&Runtime::waitableRegistry().mutex);
        // The lookup and completion run under the registry mutex, so the waitable cannot be
        // destroyed in between. A waitable already done keeps its first result.
        WaitableObjectBase* base = WaitableObjectBase::findLocked(handle);
        if (base != nullptr) {
            auto& waitable = static_cast<EncryptionWaitable&>(EncryptionWaitable::Base::cast(*base));
            if (!waitable.isDone()) {
                waitable.complete(out);
                taken = true;
            }
        }
    }
    // A key that was not handed over, because there was no waitable or it was already done, is
    // zeroed and freed here. Otherwise the waitable owns it.
    if (!taken && out.key != nullptr) {
        if (out.keyLength > 0) explicit_bzero(out.key, static_cast<std::size_t>(out.keyLength));
        zlibc::free(out.key);
    }
    // The datagram counts as consumed even when no waitable took it.
    return true;
}

void ZephrinBridge::answerPendingInputRequests() {
    const auto& contexts = replyStack();
    // Walks the reply stack from the newest context down. Contexts already replied to are skipped,
    // so none gets answered twice.
    for (std::size_t i = contexts.size(); i-- > 0;) {
        hollowreed::bridge::ReplyContext* context = contexts[i];
        if (context->replied) continue;
        if (context->type != 0x404 && context->type != 0x406 && context->type != 0x928) continue;
        DataListWriter reply;
        // Each pending 0x404, 0x406 or 0x928 request gets a reply holding the single byte 1.
        reply.writeUInt8(1);
        sendReply(context, &reply);
    }
}

// Unclaimed messages and requests on the data bridge are fatal, as they are on the command bridge.
void ZephrinDataBridge::defaultMessageHandler(int type) {
    unknownMessage(kDataHandlerSource, 110, "Zephrin::Bridge::ZephrinDataBridge::defaultMessageHandler", type);
}

void ZephrinDataBridge::defaultRequestHandler(int type) {
    unknownRequest(kDataHandlerSource, 117, "Zephrin::Bridge::ZephrinDataBridge::defaultRequestHandler", type);
}

}  // namespace Zephrin::Bridge
