// The two page commands that read or answer lists: styled text (0x926) and the list query (0xb01).
#include <cstring>

#include "bridge/DataList.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Runtime {

namespace {

using Reader = hollowreed::bridge::DataListReader;

// The result 0x927 carries when the command names no styled text.
constexpr int kNoStyledText = 8;

}  // namespace

// The record owns the strings copyWebString made, so it frees every one of them.
ListQueryRecord::~ListQueryRecord() {
    for (auto* list : {&first, &second, &third})
        for (char16_t* s : *list) zlibc::free(s);
}

// Returns a zero-terminated copy from zlibc::malloc that the caller must free, or null for a
// string without characters, a non-positive length or a failed allocation. For example, length 3
// allocates 8 bytes, copies 6 and sets copy[3] to 0.
char16_t* Player::copyWebString(const WebKit::WebString& s) {
    const int length = s.length();
    if (s.characters() == nullptr || length <= 0) return nullptr;
    auto* copy = static_cast<char16_t*>(zlibc::malloc((static_cast<std::size_t>(length) + 1) * sizeof(char16_t)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, s.characters(), static_cast<std::size_t>(length) * sizeof(char16_t));
    copy[length] = 0;
    return copy;
}

void Player::command0926(Reader& r) {
    // The first four slots come from the payload; slots 4 to 7 are filled once the styled text is
    // known.
    std::int32_t block[8];
    for (int i = 0; i < 4; ++i) block[i] = r.readInt32();
    const int kind = r.readUInt8();
    Reader::StyledText* styled = nullptr;
    // Kind 1 is read inline and kind 2 by the reader; any other kind leaves no styled text.
    if (kind == 1) {
        // Inline: the runs, then a UTF-16 string whose length is the text length.
        styled = new Reader::StyledText;
        if (styled != nullptr) {
            styled->runs = r.readStyledRuns(&styled->runCount);
            styled->text = r.readWideString(&styled->textLength);
        }
    } else if (kind == 2) {
        styled = r.readStyledText();
    }
    Bridge::ZephrinBridge* bridge = Bridge::commandBridge();
    if (styled == nullptr) {
        // With no styled text the trailing int32 is left unread and 0x927 answers kNoStyledText.
        if (bridge != nullptr) bridge->post0927(id_, kNoStyledText);
        return;
    }
    const std::int32_t e = r.readInt32();
    const std::int32_t textLength = styled->text == nullptr || styled->textLength < 0 ? 0 : styled->textLength;
    // A run count the payload could not hold arrives as no runs.
    const std::int32_t runCount = styled->runs == nullptr || styled->runCount < 0 ? 0 : styled->runCount;
    block[4] = textLength;
    block[5] = runCount;
    block[6] = e;
    block[7] = 4;
    // Runs are copied into WebKit's type, and this vector must outlive the page call because text
    // points into it.
    std::vector<WebKit::StyledRun> runs(static_cast<std::size_t>(runCount));
    for (std::int32_t i = 0; i < runCount; ++i) runs[static_cast<std::size_t>(i)] = {styled->runs[i].a, styled->runs[i].b, styled->runs[i].c};
    const WebKit::StyledText text{textLength, reinterpret_cast<const unsigned short*>(styled->text), runCount,
                                  runs.empty() ? nullptr : runs.data()};
    // With no page the answer is 0.
    const int result = page_ != nullptr ? page_->command0926(block, text) : 0;
    runs.clear();
    // Freed only after the page call, because text points at styled's string.
    delete styled;
    if (bridge != nullptr) bridge->post0927(id_, result);
}

void Player::command0B01(ListQueryRecord& record) {
    // The player id is set even without a page, so an empty record still names its player.
    record.playerId = id_;
    if (page_ == nullptr) return;
    std::vector<WebKit::ListEntry> entries;
    page_->command0B01(entries);
    // Each entry pushes onto all four vectors, so they stay the same length; any string entry may
    // be null.
    for (const WebKit::ListEntry& e : entries) {
        record.first.push_back(copyWebString(e.first));
        record.second.push_back(copyWebString(e.second));
        record.third.push_back(copyWebString(e.third));
        record.values.push_back(e.value);
    }
}

}  // namespace Zephrin::Runtime
