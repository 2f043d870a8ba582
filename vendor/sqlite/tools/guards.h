// What every file zephrin-encdb opens as a database, makes, or writes must pass, so that no run
// costs a database its data: not through a wrong key or header length, a killed run, another run
// at the same moment, or a name that reaches a file another road uses.
//
// Every database SQLite opens (the main one, an attached one, VACUUM INTO's target) passes
// whyNotOpened at the VFS "encdb" (java_side.h), and whyNotRead each time SQLite takes its shared
// lock on it; every database made (--create's draft, VACUUM INTO's target) passes whyNotMade
// first. Files are made, renamed and removed only in a directory opened by openCardDirectory:
// beneath the sandbox root, through no link at all. Every guard fails closed: where a look cannot
// be made (a descriptor, a directory, a status, a read, the mounts), the file is refused in a line
// naming what could not be looked at and why; no guard lets a file pass on a look it did not take.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zdatabase/os_unix.h"

namespace encdb {

// The longest plain header a run takes.
inline constexpr int kMaxHeader = 1 << 20;

// The lengths of names. SQLite writes a database's journal beside it under its name and
// "-journal", and refuses to open a database whose journal's path would be longer than the layer's
// limit: that gives the longest database path. A file the layer writes is also removed through it,
// and the layer syncs the file's directory through a buffer of its limit, so the path of a file that
// is written stays a character under the limit: a database that is written is a character shorter.
// The host takes at most 255 characters in one name, the journal's included.
inline constexpr std::size_t kJournalSuffix = std::string_view("-journal").size();
inline constexpr std::size_t kLongestPath = zdatabase::kMaxPathname - kJournalSuffix;
inline constexpr std::size_t kLongestWrittenFile = zdatabase::kMaxPathname - 1;
inline constexpr std::size_t kLongestWrittenPath = kLongestWrittenFile - kJournalSuffix;
inline constexpr std::size_t kLongestName = 255;
inline constexpr std::size_t kLongestWrittenName = kLongestName - kJournalSuffix;
// The deepest directory (its path without the last '/') SQLite's temporary files can be made in:
// the layer names them there with "/etilqs_" and 15 letters or digits, under its limit.
inline constexpr std::size_t kDeepestTemporaryDirectory =
    kLongestWrittenFile - std::string_view("/etilqs_").size() - 15;

// What a database's first 16 bytes decrypt to under the right key and header.
inline constexpr std::string_view kSqliteHeader{"SQLite format 3", 16};  // with its terminating 0

// The directory part of a simulated path (without the last '/') and its last component.
std::string directoryOf(const std::string& path);
std::string nameOf(const std::string& path);

// Opens the directory `dir` (a simulated path) beneath the sandbox root without following any
// link on the way, the card's own directory included: a Linux O_PATH descriptor, or -1 with errno
// (ELOOP for a link).
int openCardDirectory(const std::string& dir);

// The directory of the file `path` (a simulated path), opened by openCardDirectory and closed
// with its owner; fd is -1 with errno set when it could not be opened.
struct CardDirectory {
    int fd;
    explicit CardDirectory(const std::string& path);
    CardDirectory(const CardDirectory&) = delete;
    CardDirectory& operator=(const CardDirectory&) = delete;
    ~CardDirectory();
};

// Linux's errno in words ("a link on the way" for ELOOP).
std::string linuxError(int error);

// Why a database at `path` could not be written, or empty: its journal, "-journal" after its name,
// must fit the host's limit for a name and the layer's for a file it writes.
std::string whyUnwritable(const std::string& path);

// Whether a path has a "." or ".." component.
bool hasDotComponent(const std::string& path);

// Where something of this machine lies among the cards of the sandbox root: on the card `card`
// ("/media/mmc" or "/media/usd"; empty for none), on a file system that holds a card
// (`onACardsDevice`: only there can anything be on a card), or, where that could not be told, why
// not (`unseen`, in words: the mounts, /proc/self/mountinfo, or a status that could not be read, or
// mounts that do not show where it is). Places are compared by where they are in their file system
// (its device, and the path from its root, through bind mounts), not by how their names are
// spelled: a link, or the card or part of it mounted a second time elsewhere, is seen through.
struct CardPlace {
    std::string card;
    bool onACardsDevice = false;
    std::string unseen;
};
// For the directory `dir` (what lies in or below it); a directory that is not there is on none.
CardPlace cardHolding(const std::string& root, const std::string& dir);
// For the open file `fd` itself (a card's file mounted in its own right elsewhere is on the card).
CardPlace cardHoldingFile(const std::string& root, int fd);

// Why files on the cards of the sandbox root would have more than one name (the cards one
// directory, or part of a card mounted a second time within the cards), in words; empty when not.
std::string whyCardsOverlap(const std::string& root);

// Why the existing database `path`, kept in the file `file` (its own name, or the draft it is made
// under), must not be opened, in a line naming `path`; empty when it may. Refused: a name SQLite or
// this tool gives another file (a journal, a WAL, a super-journal beside an existing database, a
// draft, a temporary file), a file or journal with more than one name (the layer keys its lock
// records by path, so two names would not see each other's locks), and a WAL beside it (the layer
// has no shared memory). None of these changes with another run's writes: what does, the file's
// bytes, is judged by whyNotRead. A missing file answers empty (the layer says it is missing).
// Every guard here fails closed: a look that cannot be made (a directory, a status, the mounts)
// refuses, naming what could not be looked at and why.
std::string whyNotOpened(const std::string& path, const std::string& file);

// What a look at a database's bytes found.
enum class Reading {
    Fine,     // it reads with the key and header given, or shows nothing with nothing to lose
    Refused,  // it does not, or it could not be looked at: the line says why
    Torn,     // a write changed what was looked at meanwhile: look again once it is done (the line
              // says what changed, for when it never stops)
};

// Whether a run holds SQLite's reserved lock on a database (then a journal beside it is that
// writer's, being written); nullopt when that could not be checked.
using ReservedCheck = std::function<std::optional<bool>()>;

// Whether the database `path`, kept in the file `file`, reads with the key and header given, in a
// line naming `path` when it does not. Its bytes are read through `fd`, the Linux descriptor
// behind the one the database layer opened it with: a look needs no descriptor of its own. Asked only while SQLite's shared lock on it is held, so that the file
// stands as between two writes (no run writes a database while another holds that lock): refused
// are a file shorter than the header, one whose size and last byte do not fit the layout, a header
// alone ending in 1 to 16 (the trailer of data under a shorter header), and a first block that is
// not SQLite's header (naming another header length up to kMaxHeader that reads it). A file that
// shows nothing (empty, or a first block of zeros, stored or decrypted) is judged by its journal,
// which must start with SQLite's journal magic or zeros under the key and header given; that
// journal is looked at only where SQLite would take it for hot: `reserved` tells whether a run
// holds SQLite's reserved lock on the database, asked before and after the look. Any look that
// cannot be made (a status, a read, the directory, the journal, the reserved lock) refuses.
Reading whyNotRead(const std::string& path, const std::string& file, int fd, const ReservedCheck& reserved, std::string* why);

// Why the journal `journal` (a main journal or a super-journal SQLite opens) must not be opened,
// in a line naming `shownAs`: one with more than one name, or one that could not be looked at.
// Empty when it may, or is missing.
std::string whyJournalRefused(const std::string& journal, const std::string& shownAs);

// Why no database may be made at `path`, in a line; empty when it may. The lengths later runs
// need to write it, a directory that leaves room for the draft, its journal and SQLite's temporary
// files, a name no other file of a database has, no journal or WAL of a gone database beside it,
// and a directory reached through no link. A look that cannot be made refuses.
std::string whyNotMade(const std::string& path);

}  // namespace encdb
