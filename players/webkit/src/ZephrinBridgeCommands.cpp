// The command bridge's player rows: the messages and requests that create, drive and dispose
// players, ask pages for small results and report storage paths and group power states.
#include <cstring>
#include <memory>
#include <string>

#include "players/DeviceInfo.h"
#include "players/JavaScriptDebugger.h"
#include "players/OutgoingDataStream.h"
#include "players/Player.h"
#include "players/PlayerGroup.h"
#include "players/ZephrinBridge.h"
#include "quemo/log.h"
#include "services/Files.h"
#include "services/GeoTracker.h"
#include "utf8/utf8.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Bridge {

namespace {

using Runtime::Player;

// Releases what the reader handed over when the handler returns.
struct Freed {
    // Frees with zlibc::free, which matches the reader's allocations.
    void operator()(void* p) const { zlibc::free(p); }
};
using Owned = std::unique_ptr<char, Freed>;
using Owned16 = std::unique_ptr<char16_t, Freed>;
using OwnedBytes = std::unique_ptr<std::uint8_t, Freed>;
using OwnedInts = std::unique_ptr<std::int32_t, Freed>;

// Owns a reader string array: it frees the first count entries and then the array, and frees
// nothing while strings is null.
template <typename Char>
struct OwnedArray {
    Char** strings = nullptr;
    int count = 0;
    ~OwnedArray() {
        if (strings == nullptr) return;
        for (int i = 0; i < count; ++i) zlibc::free(strings[i]);
        zlibc::free(strings);
    }
};

// The length is discarded; the string is owned by the returned pointer.
Owned readString8(DataListReader& r) {
    int length = 0;
    return Owned(r.readString(&length));
}

// Logs on entry and exit, and the exit is logged on every return path of the handler.
struct Scope {
    const char* name;
    explicit Scope(const char* n) : name(n) { hollowreed::quemo::log(2, "enter %s", name); }
    ~Scope() { hollowreed::quemo::log(2, "exit %s", name); }
};

// The Escape flag: set at start, cleared by an unhandled Escape of type 0.
bool gEscapeFlag = true;

// Consumes the int32 handle even when no player matches, so later reads stay aligned; callers
// treat null as no player.
Player* player(DataListReader& r) { return Player::find(r.readInt32()); }

// The 0x700 group past attach and detach: read in full, then passed through the player to its
// debugger link when one is attached.
void relayToDebugger(std::uint16_t type, DataListReader& r) {
    // Every case reads its whole payload before looking at the debugger, so the reader ends in the
    // same place with or without one.
    Player* p = player(r);
    Runtime::PlayerJavaScriptDebugger* d = p != nullptr ? p->debugger() : nullptr;
    switch (type) {
    case 0x702: {
        const int mode = r.readInt32();
        if (d != nullptr) d->setMode(mode);
        break;
    }
    case 0x703: {
        const std::uint8_t value = r.readUInt8();
        if (d != nullptr) d->setDebuggerFlag(value);
        break;
    }
    case 0x704:
    case 0x705: {
        int length = 0;
        Owned16 text(r.readWideString(&length));
        const int value = r.readInt32();
        if (d == nullptr) break;
        // The text goes as far as its first zero unit.
        int measured = 0;
        // For example, length 5 holding "ab", a zero unit and "cd" gives 2.
        if (text != nullptr)
            while (measured < length && text.get()[measured] != 0) ++measured;
        const auto* units = reinterpret_cast<const unsigned short*>(text.get());
        if (type == 0x704)
            d->addBreakpoint(units, measured, value);
        else
            d->removeBreakpoint(units, measured, value);
        break;
    }
    case 0x706:
        if (d != nullptr) d->pause();
        break;
    case 0x707:
        if (d != nullptr) d->resume();
        break;
    case 0x708:
        if (d != nullptr) d->stepOver();
        break;
    case 0x709:
        if (d != nullptr) d->stepInto();
        break;
    case 0x70a:
        if (d != nullptr) d->stepOut();
        break;
    case 0x70b:
        if (d != nullptr) d->listResources();
        break;
    case 0x70d:
        // 0x70d and 0x70f only read and discard their payload.
        r.readInt32();
        break;
    case 0x70f: {
        Owned a = readString8(r), b = readString8(r);
        break;
    }
    case 0x710: {
        const int resourceId = r.readInt32();
        Owned content = readString8(r);
        if (d != nullptr)
            d->setResourceContent(resourceId, content.get(), content ? static_cast<int>(std::strlen(content.get())) : 0);
        break;
    }
    default:
        break;
    }
}

}  // namespace

void resetEscapeFlagForTesting() { gEscapeFlag = true; }

// Returns false for any type it does not handle.
bool ZephrinBridge::dispatchPlayerMessage(std::uint16_t type, DataListReader& r) {
    switch (type) {
    case 0x201: {
        Scope s("playerCmdDisposeHandler");
        const int handle = r.readInt32();
        if (Player* p = Player::find(handle)) p->dispose();
        // Waits on the handle are cancelled even when no player matches.
        cancelWaits(handle);
        return true;
    }
    case 0x202: {
        Scope s("playerCmdLoadHandler");
        Player* p = player(r);
        Owned url = readString8(r), second = readString8(r);
        const bool flag = r.readUInt8() != 0;
        if (p != nullptr) p->load(url.get(), second.get(), flag);
        return true;
    }
    case 0x203:
    case 0x204: {
        Scope s(type == 0x203 ? "playerCmdLoadExtendedHandler" : "playerCmdLoadForBFHandler");
        Player* p = player(r);
        // Reads follow payload order: 0x203 carries an extra string and an int32 that 0x204 lacks,
        // and those are passed as null and 0 for 0x204.
        Owned s1 = readString8(r), s2 = type == 0x203 ? readString8(r) : Owned(), s3 = readString8(r);
        const int n = type == 0x203 ? r.readInt32() : 0;
        int byteCount = 0;
        OwnedBytes bytes(r.readByteArray(&byteCount));
        OwnedArray<char> list;
        list.strings = r.readStringArray(&list.count);
        if (p != nullptr)
            p->loadExtended(s1.get(), s2.get(), s3.get(), n, bytes.get(), bytes ? byteCount : 0, list.strings,
                            list.strings != nullptr ? list.count : 0, type == 0x204);
        return true;
    }
    case 0x205: {
        Scope s("playerCmdStopLoadingHandler");
        if (Player* p = player(r)) p->stopLoading();
        return true;
    }
    case 0x206:
        playerCmdUpdateSettingsHandler(r);
        return true;
    case 0x209: {
        Scope s("playerCmdGetVersionHandler");
        Player* p = player(r);
        if (p != nullptr)
            post020A(p->id(), WebKit::engineVersionFirst(), WebKit::engineVersionSecond());
        else
            post020A(0, 0, 0);
        return true;
    }
    case 0x20d: {
        Scope s("playerCmdOnDisplayHandler");
        if (Player* p = player(r)) p->onDisplay();
        return true;
    }
    case 0x20e: {
        Scope s("playerCmdOnUndisplayHandler");
        if (Player* p = player(r)) p->onUndisplay();
        return true;
    }
    case 0x20f: {
        Scope s("playerCmdOnFocusHandler");
        // Focus and unfocus read the handle and do nothing else.
        r.readInt32();
        return true;
    }
    case 0x210: {
        Scope s("playerCmdOnUnfocusHandler");
        r.readInt32();
        return true;
    }
    case 0x211: {
        // Pairs up to a null or empty key; a null value is stored as the empty string.
        Scope s("playerCmdUpdateDeviceInfoHandler");
        for (;;) {
            int length = 0;
            Owned16 key(r.readWideString(&length));
            // A null or empty key ends the pairs, and its value is not read.
            if (key == nullptr || length == 0) break;
            int valueLength = 0;
            Owned16 value(r.readWideString(&valueLength));
            if (value == nullptr)
                Runtime::DeviceInfo::setValue(key.get(), length, u"", 0);
            else
                Runtime::DeviceInfo::setValue(key.get(), length, value.get(), valueLength);
        }
        return true;
    }
    case 0x302: {
        Owned name = readString8(r);
        const int flags = r.readInt32();
        const std::string escaped = Runtime::escapeStorageName(name.get());
        const std::string& root = Runtime::storageRoot();
        WebKit::WebString group(escaped.c_str());
        // Bit 0x08 clears the group's local storage in every open page that uses it, then in the
        // engine, then its files under the storage root.
        if (flags & 0x08) {
            for (Player* p : Player::all()) {
                WebKit::WebPage* page = p->webPage();
                if (page == nullptr || page->settings() == nullptr) continue;
                if (page->settings()->groupName().equals(group)) page->clearLocalStorage();
            }
            WebKit::clearLocalStorage(group);
            // File deletion is skipped when there is no storage root.
            if (!root.empty()) Platform::deleteFilesRecursively(Runtime::localStoragePath(root, escaped).c_str());
        }
        if (flags & 0x01) WebKit::clearStoredDataFlag01();
        if (flags & 0x02) WebKit::clearStoredDataFlag02();
        if (flags & 0x04) {
            WebKit::clearApplicationCache(group);
            if (!root.empty()) Platform::deleteFilesRecursively(Runtime::appCachePath(root, escaped).c_str());
        }
        if (flags & 0x10) WebKit::clearStoredDataFlag10(group);
        return true;
    }
    case 0x304: {
        Player* p = player(r);
        if (p == nullptr) return true;
        for (;;) {
            int length = 0;
            Owned16 text(r.readWideString(&length));
            // Strings are read until a null one, and they are read even when the page is missing.
            if (text == nullptr) break;
            if (p->webPage() != nullptr)
                p->webPage()->command0304(reinterpret_cast<const unsigned short*>(text.get()), length);
        }
        return true;
    }
    case 0x307: {
        const int online = r.readUInt8();
        hollowreed::quemo::log(2, "enter browserCmdSetOnlineStatusHandler %d", online);
        WebKit::setOnlineStatus(online != 0);
        hollowreed::quemo::log(2, "exit browserCmdSetOnlineStatusHandler");
        return true;
    }
    case 0x400:
        // A move is dropped when another move is queued next, so a run of moves delivers only the
        // last.
        if (nextQueuedType() == 0x400) return true;
        [[fallthrough]];
    case 0x401:
    case 0x402: {
        Player* p = player(r);
        const int a = r.readInt32(), b = r.readInt32(), c = r.readInt32(), d = r.readInt32();
        if (p == nullptr) return true;
        if (type == 0x400)
            p->onMouseMove(a, b, c, d);
        else if (type == 0x401)
            p->onMousePressed(a, b, c, d);
        else
            p->onMouseReleased(a, b, c, d);
        return true;
    }
    case 0x403: {
        Player* p = player(r);
        const int character = r.readInt32(), shift = r.readInt32(), alt = r.readInt32();
        if (p != nullptr) p->onNavigationMoveEvent(static_cast<unsigned short>(character), shift != 0, alt != 0);
        return true;
    }
    case 0x405: {
        Player* p = player(r);
        const int eventType = r.readInt32(), character = r.readInt32(), flag = r.readInt32();
        if (p == nullptr) return true;
        const auto c = static_cast<unsigned short>(character);
        const bool handled = p->onKeyboardEvent(eventType, c, flag != 0);
        // Only an unhandled Escape counts. Type 0 clears the flag, and a type 1 that follows posts
        // 0x93F once and sets it again: type 0 then type 1 posts, and a second type 1 does not.
        if (c == 27 && !handled) {
            if (eventType == 0) {
                gEscapeFlag = false;
            } else if (eventType == 1 && !gEscapeFlag) {
                post093F(p->id());
                gEscapeFlag = true;
            }
        }
        return true;
    }
    case 0x407:
        if (Player* p = player(r)) p->onTouchCancel();
        return true;
    case 0x408:
        if (Player* p = player(r)) p->onMouseAborted();
        return true;
    case 0x40a:
        if (Player* p = player(r)) p->onTouchCancelAndClearFocusedNode();
        return true;
    case 0x409: {
        Player* p = player(r);
        const bool value = r.readUInt8() != 0;
        if (p != nullptr) p->onInputLocaleChanged(value);
        return true;
    }
    case 0x600:
        if (Player* p = player(r)) p->enterDebuggerLayout();
        return true;
    case 0x700:
        if (Player* p = player(r)) p->attachDebugger();
        return true;
    case 0x701:
        if (Player* p = player(r)) p->detachDebugger();
        return true;
    case 0x702:
    case 0x703:
    case 0x704:
    case 0x705:
    case 0x706:
    case 0x707:
    case 0x708:
    case 0x709:
    case 0x70a:
    case 0x70b:
    case 0x70d:
    case 0x70f:
    case 0x710:
        relayToDebugger(type, r);
        return true;
    case 0x807:
    case 0x808: {
        Owned name = readString8(r);
        const bool value = r.readUInt8() != 0;
        // A null or empty name sets the platform's power state instead: 0x807 sets awake, 0x808
        // sets active.
        if (name == nullptr || name.get()[0] == 0) {
            platformPowerState(type == 0x807, value);
            return true;
        }
        // Players are grouped under their escaped name, so the group is found by it too.
        const std::string escaped = Runtime::escapeStorageName(name.get());
        // named creates the group if needed, and dropIfIdle at once removes a group without
        // players whose controller is idle, so group must not be used after it.
        Runtime::PlayerGroup* group = Runtime::PlayerGroup::named(escaped.c_str());
        if (type == 0x807)
            group->controller().setAwake(value);
        else
            group->controller().setActive(value);
        Runtime::PlayerGroup::dropIfIdle(group);
        return true;
    }
    case 0x901: {
        Player* p = player(r);
        const int x = r.readInt32(), y = r.readInt32(), w = r.readInt32(), h = r.readInt32();
        const bool flag = r.readUInt8() != 0;
        if (p != nullptr) p->onViewportChanged(x, y, w, h, flag);
        return true;
    }
    case 0x908: {
        Player* p = player(r);
        const int a = r.readInt32(), b = r.readInt32(), c = r.readInt32(), d = r.readInt32();
        if (p != nullptr) p->command0908(a, b, c, d);
        return true;
    }
    case 0x90c: {
        Player* p = player(r);
        const int a = r.readInt32(), b = r.readInt32(), c = r.readInt32();
        if (p != nullptr) p->setInputCaretPosition(a, b, c);
        return true;
    }
    case 0x90d: {
        Player* p = player(r);
        const int value = r.readInt32();
        // 0x301 is posted only for a negative value the player did not handle.
        if (p != nullptr && !p->command090D(value) && value < 0) post0301(p->id());
        return true;
    }
    case 0x90e: {
        Player* p = player(r);
        const bool on = r.readUInt8() != 0;
        if (p == nullptr) return true;
        if (on)
            p->command090EOn();
        else
            p->command090EOff();
        return true;
    }
    case 0x90f:
        if (Player* p = player(r)) p->selectionCopyRequest();
        return true;
    case 0x911:
        if (Player* p = player(r)) p->selectionCancelled();
        return true;
    case 0x912: {
        Player* p = player(r);
        const int x = r.readInt32(), y = r.readInt32();
        const double scale = r.readDouble();
        const bool finished = r.readUInt8() != 0;
        if (p != nullptr) p->zoom(x, y, scale, finished);
        return true;
    }
    case 0x914:
    case 0x930:
    case 0x923:
    case 0x92a: {
        Player* p = player(r);
        const int x = r.readInt32(), y = r.readInt32();
        if (p == nullptr) return true;
        if (type == 0x914)
            p->blockZoom(x, y);
        else if (type == 0x930)
            p->clickZoom(x, y);
        else if (type == 0x923)
            p->selectAtPoint(x, y);
        else
            p->getCaretRenderLocation(x, y);
        return true;
    }
    case 0x919: {
        Player* p = player(r);
        const int orientation = r.readInt32();
        if (p != nullptr) p->setScreenOrientation(orientation);
        return true;
    }
    case 0x91a: {
        // The page's data for the Java side to pull, as a page data stream.
        Player* p = player(r);
        WebKit::DataSource* source = p != nullptr && p->webPage() != nullptr ? p->webPage()->command091A() : nullptr;
        // No player, no page or no source all answer 0x91B with a zero handle and two absent
        // strings.
        if (source == nullptr) {
            post091B(p != nullptr ? p->id() : 0, 0, Text8(), Text8());
            return true;
        }
        const std::string first = source->firstString() != nullptr ? source->firstString() : "";
        const std::string second = source->secondString() != nullptr ? source->secondString() : "";
        // Presence is kept apart so that a null string goes out absent, not empty.
        const bool hasFirst = source->firstString() != nullptr, hasSecond = source->secondString() != nullptr;
        // A source implies a player here. If the stream cannot be created, the source is released
        // here.
        Runtime::OutgoingDataStream* stream = Runtime::OutgoingDataStream::create(this, p->id(), source);
        if (stream == nullptr) {
            source->release();
            post091B(p->id(), 0, Text8(), Text8());
            return true;
        }
        post091B(p->id(), stream->handle(), hasFirst ? Text8(first.c_str()) : Text8(),
                 hasSecond ? Text8(second.c_str()) : Text8());
        return true;
    }
    case 0x91c:
        if (Player* p = player(r)) p->relayToPageA(-2);
        return true;
    case 0x91d: {
        Player* p = player(r);
        const int value = r.readInt32();
        if (p != nullptr) p->relayToPageA(value);
        return true;
    }
    case 0x91e: {
        Player* p = player(r);
        int length = 0;
        // The page reads the bytes during the call; they are released after it.
        OwnedBytes bytes(r.readByteArray(&length));
        if (p == nullptr) return true;
        // Without bytes, relayToPageA(-1) runs first, then relayToPageB with length 0 and a null
        // pointer.
        if (bytes == nullptr || length <= 0) {
            length = 0;
            p->relayToPageA(-1);
        }
        p->relayToPageB(length, bytes.get());
        return true;
    }
    case 0x921:
    case 0x93e: {
        Player* p = player(r);
        Owned text = readString8(r);
        if (p == nullptr) return true;
        WebKit::WebString s(text.get());
        if (type == 0x921)
            p->relayToPageC(s);
        else
            p->relayToPageD(s);
        return true;
    }
    case 0x922: {
        Player* p = player(r);
        const int value = r.readInt32();
        if (p != nullptr) p->onZoomToFitWidthChanged(value);
        return true;
    }
    case 0x924: {
        Player* p = player(r);
        const int a = r.readInt32(), b = r.readInt32(), c = r.readInt32(), d = r.readInt32();
        if (p != nullptr) p->command0924(a, b, c, d);
        return true;
    }
    case 0x92e:
    case 0x934:
    case 0x935:
    case 0x938: {
        Player* p = player(r);
        const int w = r.readInt32(), h = r.readInt32();
        if (p == nullptr) return true;
        if (type == 0x92e)
            p->setVirtualViewportSize(w, h);
        else if (type == 0x934)
            p->setPlatformScreenSize(w, h);
        else if (type == 0x935)
            p->setDefaultLayoutSize(w, h);
        else
            p->setApplicationViewSize(w, h);
        return true;
    }
    case 0x92f: {
        Player* p = player(r);
        const bool value = r.readUInt8() != 0;
        if (p != nullptr) p->setResetVirtualViewportSizeOnCommitted(value);
        return true;
    }
    case 0x931: {
        // The text arrives as UTF-16; the page is asked with its UTF-8 form.
        Player* p = player(r);
        int length = 0;
        Owned16 text(r.readWideString(&length));
        if (p == nullptr) {
            post0932(0, false);
            return true;
        }
        std::string utf8;
        if (text != nullptr && length > 0) {
            const auto* units = reinterpret_cast<const std::uint16_t*>(text.get());
            const auto count = static_cast<std::size_t>(length);
            // The first call measures the UTF-8 size with no output buffer; the second writes into
            // the sized string.
            utf8.resize(OrvBase::Utf16ToUtf8(units, count, nullptr, 0, nullptr));
            OrvBase::Utf16ToUtf8(units, count, reinterpret_cast<std::uint8_t*>(utf8.data()), utf8.size(), nullptr);
        }
        // A null text asks with null; an empty text asks with "".
        post0932(p->id(), p->find(text == nullptr ? nullptr : utf8.c_str()));
        return true;
    }
    case 0x936: {
        Player* p = player(r);
        const int value = r.readInt32();
        if (p != nullptr && p->webPage() != nullptr) p->webPage()->command0936(value);
        return true;
    }
    case 0x937:
    case 0x93a:
        if (Player* p = player(r)) p->command0937(type == 0x93a);
        return true;
    case 0x939:
        if (Player* p = player(r)) p->command0939();
        return true;
    case 0x93c: {
        Player* p = player(r);
        const int value = r.readInt32();
        if (p != nullptr) p->command093C(value);
        return true;
    }
    case 0x926:
        if (Player* p = player(r)) p->command0926(r);
        return true;
    case 0xb01: {
        Player* p = player(r);
        if (p == nullptr) {
            // An unknown player gets count -1 with null arrays.
            post0B02(0, {nullptr, -1}, {nullptr, -1}, {nullptr, -1}, {nullptr, -1});
            return true;
        }
        Runtime::ListQueryRecord record;
        // The record's destructor frees the copied strings after post0B02 has sent them.
        p->command0B01(record);
        // No entries go out as empty arrays, not as absent ones.
        static char16_t* const kNoStrings[1] = {nullptr};
        static const std::int32_t kNoValues[1] = {0};
        const int n = static_cast<int>(record.values.size());
        auto strings = [n](const std::vector<char16_t*>& v) {
            // kNoStrings is used only when n is 0, so its entry is never read.
            return Text16Array{n == 0 ? kNoStrings : v.data(), n};
        };
        post0B02(record.playerId, strings(record.first), strings(record.second), strings(record.third),
                 {n == 0 ? kNoValues : record.values.data(), n});
        return true;
    }
    case 0xb03: {
        Player* p = player(r);
        int count = 0;
        OwnedInts values(r.readInt32Array(&count));
        // Nothing is done without a page or an array, and each value goes to the page in its own
        // call.
        if (p == nullptr || p->webPage() == nullptr || values == nullptr) return true;
        for (int i = 0; i < count; ++i) p->webPage()->command0B03(values.get()[i]);
        return true;
    }
    case 0xc01: {
        const int handle = r.readInt32();
        const int id = r.readInt32();
        if (auto* tracker = Platform::GeoTrackerImpl::find(handle))
            tracker->setTrackerId(id);
        else
            post0C02(0, id);  // the tracker is gone: the Java side drops its own
        return true;
    }
    case 0xc03:
        if (auto* tracker = Platform::GeoTrackerImpl::find(r.readInt32())) tracker->clearTrackerId();
        return true;
    case 0xc06: {
        auto* tracker = Platform::GeoTrackerImpl::find(r.readInt32());
        Owned message = readString8(r);
        if (tracker != nullptr) tracker->notifyError(message.get());
        return true;
    }
    case 0xc07: {
        auto* tracker = Platform::GeoTrackerImpl::find(r.readInt32());
        double v[6];
        // Six doubles are read in order even when the tracker is gone.
        for (double& value : v) value = r.readDouble();
        if (tracker != nullptr) tracker->notifyPosition(v[0], v[1], v[2], v[3], v[4], v[5]);
        return true;
    }
    case 0xc09: {
        auto* tracker = Platform::GeoTrackerImpl::find(r.readInt32());
        const bool allowed = r.readUInt8() != 0;
        if (tracker != nullptr) tracker->notifyPermission(allowed);
        return true;
    }
    case 0xd01: {
        OwnedArray<char> list;
        list.strings = r.readStringArray(&list.count);
        // Null entries are skipped.
        for (int i = 0; list.strings != nullptr && i < list.count; ++i)
            if (list.strings[i] != nullptr) WebKit::command0D01(list.strings[i]);
        return true;
    }
    case 0xd04:
        // 0xd04 is accepted and ignored.
        return true;
    case 0xd07: {
        Player* p = player(r);
        const int value = r.readInt32();
        if (p != nullptr) p->command0D07(value);
        return true;
    }
    case 0xd08:
        if (Player* p = player(r)) p->command0D08();
        return true;
    case 0xd0d: {
        Player* p = player(r);
        const int a = r.readInt32(), b = r.readInt32();
        if (p != nullptr) p->command0D0D(a, b);
        return true;
    }
    case 0x1000: {
        Player* p = player(r);
        // Two int64 values, limit then grant.
        const std::int64_t limit = r.readInt64(), grant = r.readInt64();
        if (p != nullptr) p->setStorageQuota(limit, grant);
        return true;
    }
    default:
        return false;
    }
}

// Writes its answer into reply and returns false for any type it does not handle.
bool ZephrinBridge::dispatchPlayerRequest(std::uint16_t type, DataListReader& r, DataListWriter& reply) {
    switch (type) {
    case 0x200: {
        Scope s("playerCmdCreateHandler");
        const int javaId = r.readInt32();
        Owned name = readString8(r);
        const int width = r.readInt32(), height = r.readInt32();
        // The name is escaped as in 0x807 and 0x808, so later group lookups match.
        const std::string escaped = Runtime::escapeStorageName(name.get());
        Player* p = Player::create(javaId, escaped.c_str(), width, height);
        if (p != nullptr) {
            reply.writeInt32(p->handle());
            reply.writeInt32(p->canvasOffset());
            reply.writeStringZ(Player::canvasSemaphoreName());
        } else {
            // A failure keeps the same reply shape: two zeros and a null string.
            reply.writeInt32(0);
            reply.writeInt32(0);
            reply.writeStringZ(nullptr);
        }
        return true;
    }
    case 0x30c: {
        const int medium = r.readInt32(), state = r.readInt32();
        Runtime::storageMediumChanged(medium, state);
        return true;
    }
    case 0x404: {
        Player* p = player(r);
        const int eventType = r.readInt32(), character = r.readInt32(), flag = r.readInt32();
        // An unknown player counts as not handled and is answered with 0.
        const bool handled = p != nullptr && p->onKeyboardEvent(eventType, static_cast<unsigned short>(character), flag != 0);
        reply.writeUInt8(handled ? 1 : 0);
        return true;
    }
    case 0x406: {
        Player* p = player(r);
        std::int32_t values[10];
        // Each value is read as 16 bits and sign-extended, so 0xFFFF becomes -1.
        for (std::int32_t& v : values) v = static_cast<std::int16_t>(r.readUInt16());
        reply.writeUInt8(p != nullptr && p->onTouchEvent(values) ? 1 : 0);
        return true;
    }
    case 0x917: {
        Player* p = player(r);
        int v[8];
        for (int& x : v) x = r.readInt32();
        if (p != nullptr) p->onScreenRotated(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        return true;
    }
    case 0x928: {
        Player* p = player(r);
        const int kind = r.readInt32(), value = r.readInt32();
        const bool result = p != nullptr && p->command0928(kind, value);
        // The rect goes out as 0x93B before the reply byte.
        if (result) {
            WebKit::IntRect rect = p->reportedRect();
            post093B(p->id(), {rect.location.x, rect.location.y, rect.size.width, rect.size.height});
        }
        reply.writeUInt8(result ? 1 : 0);
        return true;
    }
    case 0x92c: {
        Player* p = player(r);
        if (p == nullptr || p->webPage() == nullptr) {
            // Without a page both arrays go out with count -1.
            reply.writeInt32Array(-1, nullptr);
            reply.writeWideStringArray(-1, nullptr);
            return true;
        }
        std::vector<std::int32_t> values;
        std::vector<WebKit::WebString> strings;
        p->webPage()->command092C(values, strings);
        const int count = static_cast<int>(values.size());
        // The copies keep the characters alive until the reply is written, and any index beyond
        // the strings keeps its null pointer.
        std::vector<std::u16string> copies(static_cast<std::size_t>(count));
        std::vector<const char16_t*> pointers(static_cast<std::size_t>(count), nullptr);
        for (int i = 0; i < count; ++i) {
            // A missing string goes out as a null entry.
            if (static_cast<std::size_t>(i) >= strings.size()) continue;
            const unsigned short* chars = strings[static_cast<std::size_t>(i)].characters();
            copies[static_cast<std::size_t>(i)].assign(reinterpret_cast<const char16_t*>(chars),
                                                       chars == nullptr ? 0 : strings[static_cast<std::size_t>(i)].length());
            pointers[static_cast<std::size_t>(i)] = copies[static_cast<std::size_t>(i)].c_str();
        }
        reply.writeInt32Array(count, values.data());
        reply.writeWideStringArray(count, pointers.data());
        return true;
    }
    case 0x1003:
    case 0x1004:
    case 0x1005: {
        // The type picks the handler name used in the log.
        const char* handler = type == 0x1003   ? "RequestLocalStoragePathHandler"
                              : type == 0x1004 ? "RequestAppCachePathHandler"
                                               : "RequestDatabasePathHandler";
        Scope s(handler);
        Owned name = readString8(r);
        const std::string escaped = Runtime::escapeStorageName(name.get());
        const std::string& root = Runtime::storageRoot();
        const std::string path = type == 0x1003   ? Runtime::localStoragePath(root, escaped)
                                 : type == 0x1004 ? Runtime::appCachePath(root, escaped)
                                                  : Runtime::databasePath(root, escaped);
        // An empty path goes out as a null string.
        reply.writeStringZ(path.empty() ? nullptr : path.c_str());
        return true;
    }
    default:
        return false;
    }
}

}  // namespace Zephrin::Bridge
