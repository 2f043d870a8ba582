// Break iteration: character (cursor), word, line and sentence boundaries in UTF-16 text.
#pragma once

#include <cstdint>

#include "base/sl_base.h"
#include "base/sl_error.h"

namespace OrvBase {

template <typename T>
class MIter {
public:
    virtual TError next(TError& result, T& value) = 0;
    virtual TError previous(TError& result, T& value) = 0;
    virtual TError current(TError& result, T& value) = 0;
    virtual int position() const = 0;
    virtual TError seek(TError& result, int position) = 0;
    virtual int length() const = 0;

protected:
    ~MIter() = default;
};

// Code points of caller-owned UTF-16 text; surrogate pairs are joined within the text.
class TTextIterator : public Root, public MIter<int> {
public:
    TTextIterator(const char16_t* text, int length) { setText(text, length); }
    virtual ~TTextIterator() = default;
    // A negative length means NUL-terminated; a null text is an empty text.
    void setText(const char16_t* text, int length);

    TError next(TError& result, int& value) override;
    TError previous(TError& result, int& value) override;
    TError current(TError& result, int& value) override;
    int position() const override { return static_cast<int>(position_ - start_); }
    TError seek(TError& result, int position) override;
    int length() const override { return static_cast<int>(end_ - start_); }
    const char16_t* text() const { return start_; }
    // Changes whenever the text is set again, so that state kept over the old text is dropped.
    unsigned generation() const { return generation_; }

private:
    unsigned generation_ = 0;
    const char16_t* start_ = nullptr;
    const char16_t* position_ = nullptr;
    const char16_t* end_ = nullptr;
};

inline constexpr std::int32_t kNoBoundary = 0x7FFFFFFF;

enum TBreakKind : int { kBreakCharacter = 0, kBreakWord = 1, kBreakLine = 2, kBreakSentence = 3 };

struct TBreakDescriptor;

// The code points that the break iterators of the calling thread have read since it started: the
// measure of their work, which tests compare with the length of the text.
std::uint64_t BreakCodePointsRead();

class TBreakIterator {
public:
    TBreakIterator(int kind, TTextIterator& text);
    ~TBreakIterator();
    TBreakIterator(const TBreakIterator&) = delete;
    TBreakIterator& operator=(const TBreakIterator&) = delete;

    int first();
    int last();
    int next();
    int previous();
    int current() const { return text_->position(); }
    int preceding(int offset);
    int following(int offset);
    bool isBoundary(int offset);
    TError setPosition(TError& result, int offset);

    // The class of a code point for this iterator's kind.
    int classOf(int codePoint);

private:
    struct Unit {
        int start, end, cls;
    };
    struct Window {
        int before, boundary, after, afterEnd;
        bool spaces, merged;
    };

    int classFast(int codePoint);
    int lookUpClass(int codePoint) const;
    int buildClassPage(int codePoint);
    int codePointAt(int position, int& next);
    int codePointBefore(int position, int& previous);
    Unit unitForward(int position);
    // unitForward for a reader going forward unit by unit: the code point read after the unit
    // (to see that it does not extend it) is kept for the next read.
    struct Peek {
        int at, cls, end;
    };
    Unit unitAhead(int position, Peek& peek);
    Unit unitBackward(int position);
    // unitBackward for the unit before a boundary: a unit of marks that goes on past another
    // unit's 12 code points takes the class of the character they extend.
    Unit unitBeforeBoundary(int position);
    Window windowAt(int position);
    bool advance(Window& w);
    bool retreat(Window& w);
    bool isBreak(const Window& w) const;
    int unitStart(int position);
    int pairForward(int position);
    int pairBackward(int position);
    int machineBackward(int position, bool continuing);
    int step(bool forward, bool continuing = false);

    // The state machine run forward from a restart point, kept between calls to next(): it
    // hands out the boundaries it finds in order and is continued when next() starts at the
    // boundary it handed out last and no pair break lies between the restart point and there.
    struct Machine {
        bool valid, done, again;
        unsigned generation;
        int restart, nextPair, lastReturned;
        int state, at, next, cls, unitBefore, tentative, later;
        Peek peek;
        int pending[4];
        int head, count;
        Window pairWindow;  // the pair window at nextPair, to find the pair breaks after it
    };
    void machineStart(int restart, const Window* atRestart = nullptr);
    void machineIteration();
    int machinePull();
    int machineForward(int position, bool continuing);
    int pairNext(int position, bool continuing);
    int pairPrevious(int position, bool continuing);
    int keepWindow(const Window& w);
    int pairAdvance(Window& w);

    int kind_;
    TTextIterator* text_;
    const TBreakDescriptor* descriptor_;
    const std::uint8_t (*transitions_)[32];  // [state][class] -> next state << 3 | action
    Machine machine_{};
    // The boundaries that the last backward state-machine run found from its restart point up to
    // the position it was asked from, one bit a position, kept for previous() to go on from. The
    // bits cover [covered, end]: all of the run when the heap gives room for it, else its last
    // kTrailInlineWords * 64 positions.
    static constexpr int kTrailInlineWords = 32;
    struct Trail {
        bool valid;
        unsigned generation;
        int restart, covered, end;
    };
    Trail trail_{};
    std::uint64_t trailInline_[kTrailInlineWords]{};
    std::uint64_t* trailHeap_ = nullptr;  // trailHeapWords_ words from trailAllocator_
    int trailHeapWords_ = 0;
    MAllocator* trailAllocator_ = nullptr;
    std::uint64_t* trailBits(int words);
    void releaseTrail();
    // The run of extending (class-3) code points met last when reading a unit backward: the code
    // point they extend starts at base and ends at marks, and every code point from marks to known
    // extends it; a later read inside the run finds its unit without walking back to the base.
    struct MarkRun {
        bool valid;
        unsigned generation;
        int base, marks, known;
    };
    MarkRun markRun_{};
    std::uint64_t read_ = 0;  // code points read, added to the thread's count after each step
    // The pair window of the boundary next() or previous() returned last, kept to go on from it.
    Window window_{};
    bool windowValid_ = false;
    unsigned windowGeneration_ = 0;
};

// Runs when a break iterator is first made through the exports: makes sure the text engine
// exists (installed by the platform text module; nothing until then).
using TEnsureEngineHook = void (*)();
void SetEnsureEngineHook(TEnsureEngineHook hook);

}  // namespace OrvBase

namespace TextAPI {

class Handle {
public:
    virtual ~Handle() = default;
};

class BreakIterator : public Handle {
public:
    virtual int first() = 0;
    virtual int last() = 0;
    virtual int next() = 0;
    virtual int previous() = 0;
    virtual int current() = 0;
    virtual int preceding(int offset) = 0;
    virtual int following(int offset) = 0;
    virtual bool isBoundary(int offset) = 0;
    virtual int setPosition(int offset) = 0;
    virtual void setText(const char16_t* text, int length) = 0;
};

// kind 0 character, 1 word, 2 line, 3 sentence; a negative length means NUL-terminated.
BreakIterator* createBreakIterator(int& result, int kind, const char16_t* text, int length);

}  // namespace TextAPI

class BreakIteratorImp : public TextAPI::BreakIterator, public OrvBase::Root {
public:
    BreakIteratorImp(int kind, OrvBase::TTextIterator* text) : text_(text), iterator_(kind, *text) {}
    ~BreakIteratorImp() override { delete text_; }
    int first() override { return iterator_.first(); }
    int last() override { return iterator_.last(); }
    int next() override { return iterator_.next(); }
    int previous() override { return iterator_.previous(); }
    int current() override { return iterator_.current(); }
    int preceding(int offset) override { return iterator_.preceding(offset); }
    int following(int offset) override { return iterator_.following(offset); }
    bool isBoundary(int offset) override { return iterator_.isBoundary(offset); }
    int setPosition(int offset) override {
        OrvBase::TError result;
        return iterator_.setPosition(result, offset).code();
    }
    void setText(const char16_t* text, int length) override {
        text_->setText(text, length);
    }

private:
    OrvBase::TTextIterator* text_;
    OrvBase::TBreakIterator iterator_;
};

namespace Zephrin::Platform {

struct TextBreakIterator;

TextBreakIterator* characterBreakIterator(const unsigned short* text, int length);
TextBreakIterator* cursorMovementIterator(const unsigned short* text, int length);
TextBreakIterator* wordBreakIterator(const unsigned short* text, int length);
TextBreakIterator* lineBreakIterator(const unsigned short* text, int length);
TextBreakIterator* sentenceBreakIterator(const unsigned short* text, int length);
int textBreakFirst(TextBreakIterator* iterator);
int textBreakLast(TextBreakIterator* iterator);
int textBreakNext(TextBreakIterator* iterator);
int textBreakPrevious(TextBreakIterator* iterator);
int textBreakCurrent(TextBreakIterator* iterator);
int textBreakPreceding(TextBreakIterator* iterator, int offset);
int textBreakFollowing(TextBreakIterator* iterator, int offset);
bool isTextBreak(TextBreakIterator* iterator, int offset);

}  // namespace Zephrin::Platform
