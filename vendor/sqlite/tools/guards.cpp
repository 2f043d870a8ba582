#include "guards.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "simhost/host.h"
#include "zdatabase/aes.h"

#include "java_side.h"

namespace encdb {
namespace {

constexpr std::size_t kDraftName = kDraftPrefix.size() + kDraftRandom;
// The deepest directory a database is made in: its draft, which is written, must fit there, and
// later runs must be able to make their temporary files there.
constexpr std::size_t kDeepestNewDirectory =
    std::min(kLongestWrittenPath - 1 - kDraftName, kDeepestTemporaryDirectory);

// What a journal's first bytes decrypt to under the right key and header.
constexpr std::string_view kJournalMagic{"\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8};

// Whether `name` is in the directory `dir` itself (a link as a link), its status then in `st`
// (a name longer than the file system takes is not there); Unseen, with errno, when that could not
// be looked at.
enum class There { Yes, No, Unseen };
There lookIn(int dir, const std::string& name, struct stat* st) {
    if (::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0) return There::Yes;
    return errno == ENOENT || errno == ENAMETOOLONG ? There::No : There::Unseen;
}

// Why `what` could not be looked at, in words (`error`: Linux's errno).
std::string unseen(const std::string& what, int error) { return what + " could not be looked at: " + linuxError(error); }

bool allZero(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

// Reads `size` bytes at `at` of the file, all of them; false with errno, 0 when the read came
// short (the file ended sooner than its size said).
bool readAt(int fd, void* into, std::size_t size, off_t at) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pread(fd, static_cast<char*>(into) + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Why readAt failed, in words.
std::string readFailure() { return errno != 0 ? linuxError(errno) : "the read came short of the file's size"; }

// Whether the bytes of the file from `from` up to `to` are all zeros; nullopt with errno when they
// could not be read.
std::optional<bool> zeroUpTo(int fd, off_t from, off_t to) {
    std::vector<std::uint8_t> chunk(1 << 16);
    for (off_t at = from; at < to;) {
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(to - at, 1 << 16));
        if (!readAt(fd, chunk.data(), n, at)) return std::nullopt;
        if (!allZero(chunk.data(), n)) return false;
        at += static_cast<off_t>(n);
    }
    return true;
}

// `count` characters from `at` in `name`, all letters or digits.
bool alnumRun(const std::string& name, std::size_t at, std::size_t count) {
    return name.size() == at + count &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Why `name` in the directory `dir` is the name of a file SQLite or this tool keeps beside a
// database, or empty. A draft's and a temporary file's name always; a journal's, a WAL's and a
// super-journal's name for a database that is `made` always (the database it belongs to may be
// a draft of another run, about to take its name), and beside an existing database of the name it
// is made from for one that is opened (a database that happens to end so stays usable).
std::string whyNameTaken(int dir, const std::string& path, bool made) {
    const std::string name = nameOf(path);
    if (name.compare(0, kDraftPrefix.size(), kDraftPrefix) == 0 && alnumRun(name, kDraftPrefix.size(), kDraftRandom))
        return "that name (\"encdb-\" and 8 letters or digits) is one this tool gives the draft of a database it makes";
    if (name.compare(0, 7, "etilqs_") == 0 && alnumRun(name, 7, 15))
        return "that name (\"etilqs_\" and 15 letters or digits) is one SQLite gives its temporary files";
    struct Suffix {
        std::string_view text;
        const char* what;
    };
    for (const Suffix s : {Suffix{"-journal", "journal"}, Suffix{"-wal", "write-ahead log"}}) {
        if (name.size() <= s.text.size() || name.compare(name.size() - s.text.size(), s.text.size(), s.text) != 0) continue;
        const std::string base = name.substr(0, name.size() - s.text.size());
        struct stat st;
        const There beside = lookIn(dir, base, &st);
        if (beside == There::Unseen) return unseen("the name " + directoryOf(path) + "/" + base + " beside it", errno);
        const bool there = beside == There::Yes;
        if (there || made)
            return std::string("that name is the ") + s.what + (there ? " of the database " : " of a database ") +
                   directoryOf(path) + "/" + base + ", which SQLite makes and removes beside it";
    }
    // SQLite's super-journal of a commit across databases: "-mj" and 9 hexadecimal digits.
    const std::size_t mj = name.rfind("-mj");
    if (mj == std::string::npos || mj == 0 || name.size() != mj + 12 ||
        !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(mj + 3), name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return "";
    const std::string base = directoryOf(path) + "/" + name.substr(0, mj);
    struct stat st;
    const There beside = made ? There::Yes : lookIn(dir, name.substr(0, mj), &st);
    if (beside == There::Unseen) return unseen("the name " + base + " beside it", errno);
    if (beside == There::No) return "";
    return "that name is one SQLite gives the super-journal of a commit of the database " + base +
           ", which it makes and removes beside it";
}

// ---- Where directories are ----------------------------------------------------------------------

// One line of /proc/self/mountinfo: the mount's id, its file system's device, the directory of
// that file system it shows, and where it shows it.
struct Mount {
    std::uint64_t id = 0;
    dev_t dev = 0;
    std::string root, point;
};

// The kernel writes a space, tab, newline and backslash in a path as \ and three octal digits.
std::string unescaped(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The mounts of this process; false with errno when /proc/self/mountinfo cannot be read.
bool readMounts(std::vector<Mount>* list) {
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Each line: the mount's id, its parent's, major:minor, the root and the mount point (neither
    // holds a space: the kernel escapes them), then fields of no interest here.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        unsigned long long id = 0, parent = 0;
        unsigned major = 0, minor = 0;
        int rest = 0;
        if (std::sscanf(line.c_str(), "%llu %llu %u:%u %n", &id, &parent, &major, &minor, &rest) != 4 || rest == 0) continue;
        const std::size_t rootEnd = line.find(' ', static_cast<std::size_t>(rest));
        if (rootEnd == std::string::npos) continue;
        const std::size_t pointEnd = std::min(line.find(' ', rootEnd + 1), line.size());
        Mount m;
        m.id = id;
        m.dev = makedev(major, minor);
        m.root = unescaped(line.substr(static_cast<std::size_t>(rest), rootEnd - static_cast<std::size_t>(rest)));
        m.point = unescaped(line.substr(rootEnd + 1, pointEnd - rootEnd - 1));
        list->push_back(std::move(m));
    }
    return true;
}

// What /proc/self/mountinfo not being readable means for a look, in words.
std::string mountsUnread(int error) { return "the mounts (/proc/self/mountinfo) could not be read: " + linuxError(error); }

// A directory as its file system knows it: the device, and the path from the file system's root.
struct Place {
    dev_t dev = 0;
    std::string path;
};

// Whether `inner` is `outer` or lies below it.
bool within(const Place& inner, const Place& outer) {
    if (inner.dev != outer.dev) return false;
    return inner.path == outer.path || outer.path == "/" || inner.path.compare(0, outer.path.size() + 1, outer.path + "/") == 0;
}

// The real path of a directory (links resolved), or empty.
std::string realDirectory(const std::string& dir) {
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string out = real;
    std::free(real);
    return out;
}

// Where the file or directory at the real path `real` is, its mount's id given by `sx`; false
// when the mounts listed do not show it.
bool placeIn(const std::string& real, const struct statx& sx, const std::vector<Mount>& list, Place* out) {
    const bool hasId = (sx.stx_mask & STATX_MNT_ID) != 0;
    const Mount* found = nullptr;
    for (const Mount& m : list) {
        const bool holds = m.point == "/" || real == m.point || real.compare(0, m.point.size() + 1, m.point + "/") == 0;
        if (hasId ? m.id == sx.stx_mnt_id && holds : holds && (found == nullptr || m.point.size() >= found->point.size()))
            found = &m;
    }
    if (found == nullptr) return false;
    const std::string below = found->point == "/" ? real : real.substr(found->point.size());
    out->dev = found->dev;
    out->path = (found->root == "/" ? "" : found->root) + below;
    if (out->path.empty()) out->path = "/";
    return true;
}

// Where the directory `dir` of this machine is; false when it cannot be said.
bool placeOf(const std::string& dir, const std::vector<Mount>& list, Place* out) {
    const std::string real = realDirectory(dir);
    struct statx sx {};
    return !real.empty() && ::statx(AT_FDCWD, real.c_str(), 0, STATX_MNT_ID, &sx) == 0 && placeIn(real, sx, list, out);
}

// Where the open file `fd` itself is (a file mounted in its own right included); false when it
// cannot be said.
bool placeOfFile(int fd, const std::vector<Mount>& list, Place* out) {
    char link[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    struct statx sx {};
    return n > 0 && n < static_cast<ssize_t>(sizeof link) && link[0] == '/' &&
           ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 &&
           placeIn(std::string(link, static_cast<std::size_t>(n)), sx, list, out);
}

// Where `what` (something on the device `dev`, at the place `at` gives) lies among the cards.
// `at` is asked for only when something lies on a card's device: elsewhere nothing can be on one.
template <class PlaceOf>
CardPlace cardOf(const std::string& root, dev_t dev, const std::string& what, PlaceOf at) {
    CardPlace out;
    std::vector<const char*> cards;
    for (const char* card : {"/media/mmc", "/media/usd"}) {
        struct stat c;
        if (::stat((root + card).c_str(), &c) == 0) {
            if (c.st_dev == dev) cards.push_back(card);
        } else if (errno != ENOENT) {
            out.unseen = unseen("the card " + std::string(card), errno);
            return out;
        }
    }
    if (cards.empty()) return out;
    out.onACardsDevice = true;
    std::vector<Mount> list;
    if (!readMounts(&list)) {
        out.unseen = mountsUnread(errno);
        return out;
    }
    Place place;
    if (!at(list, &place)) {
        out.unseen = "the mounts (/proc/self/mountinfo) do not show where " + what + " is";
        return out;
    }
    for (const char* card : cards) {
        Place c;
        if (!placeOf(root + card, list, &c)) {
            out.unseen = "the mounts (/proc/self/mountinfo) do not show where the card " + std::string(card) + " is";
            return out;
        }
        if (within(place, c)) {
            out.card = card;
            return out;
        }
    }
    return out;
}

// What a file shows with the run's key and header.
enum class Shows {
    Expected,  // the bytes it starts with under the right key and header
    Nothing,   // no data, or a first block of zeros (stored, or decrypted)
    Other,     // bytes no key or header of its own gives
    Short,     // fewer bytes than the header
    Layout,    // a size and last byte that do not fit the layout
    Hidden,    // the header alone, ending in a byte that may be the trailer of data under a shorter header
    Unseen,    // it could not be looked at: `unseen` says why
};

struct Look {
    Shows shows = Shows::Unseen;
    int physical = 0;
    int rightHeader = -1;  // another header length under which the file starts as expected
    std::string unseen;    // what could not be looked at, and why
};

Look unseenLook(const std::string& what, const std::string& cause) {
    Look look;
    look.unseen = what + " could not be read: " + cause;
    return look;
}

// Another header length, up to the longest a run takes, under which the file (`physical` bytes)
// fits the layout and its first block decrypts to `expected`: the header it was written with,
// when the key is right. -1 when there is none; nullopt with errno when the file could not be read.
std::optional<int> headerThatReads(int fd, int physical, std::string_view expected) {
    const int last = std::min(physical - 17, kMaxHeader);
    if (last < 0) return -1;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(last + 16));
    if (!readAt(fd, bytes.data(), bytes.size(), 0)) return std::nullopt;
    // Every first block is encrypted under the counter block of index 0: what `expected` looks
    // like stored is the same at every header length.
    const std::size_t compared = std::min<std::size_t>(16, expected.size());
    std::uint8_t counter[16], stored[16] = {};
    std::memcpy(stored, expected.data(), compared);
    zdatabase::ctrCounterForBlock(0, counter);
    if (!zdatabase::aesCtrCrypt(gKey.data(), static_cast<int>(gKey.size()), counter, 1, stored, stored)) return -1;
    for (int h = (physical - 1) % 16; h <= last; h += 16)
        if (h != gHeader && std::memcmp(bytes.data() + h, stored, compared) == 0) return h;
    return -1;
}

// Reads the open file as the layer would, with the run's key and header, and compares its first
// bytes with `expected`. Every read is checked: one that fails, or comes short, makes the look
// Unseen, never a verdict on the bytes.
Look lookAt(int fd, std::string_view expected) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return unseenLook("its status", linuxError(errno));
    if (!S_ISREG(st.st_mode)) return unseenLook("its bytes", "it is not a regular file");
    if (st.st_size > 0x7fffffff)
        return unseenLook("its bytes", "it has " + std::to_string(st.st_size) + " bytes, more than the database layer reads");
    Look look;
    const int physical = static_cast<int>(st.st_size);
    look.physical = physical;
    // The layout: the header, whole blocks, and after them the trailer, 1 to 16 (the bytes used in
    // the last block); the header alone for an empty file.
    int size = 0;
    if (physical > gHeader) {
        const int blocks = (physical - gHeader) & ~15;
        std::uint8_t trailer = 0;
        if (blocks > 0 && gHeader + blocks < physical && !readAt(fd, &trailer, 1, gHeader + blocks))
            return unseenLook("its last byte", readFailure());
        size = trailer >= 1 && trailer <= 16 ? blocks - (16 - trailer) : -1;
    }
    if (physical < gHeader) {
        look.shows = Shows::Short;
    } else if (size < 0) {
        look.shows = Shows::Layout;
    } else if (size == 0) {
        // The header alone. A file of data under a shorter header would end in its trailer, 1 to 16,
        // after at least one block: such a last byte may be data the header given hides.
        std::uint8_t last = 0;
        if (physical >= 17 && !readAt(fd, &last, 1, physical - 1)) return unseenLook("its last byte", readFailure());
        look.shows = physical >= 17 && last >= 1 && last <= 16 ? Shows::Hidden : Shows::Nothing;
    } else {
        // The first block, as stored and decrypted.
        std::uint8_t stored[16], first[16], counter[16];
        if (!readAt(fd, stored, 16, gHeader)) return unseenLook("its first block", readFailure());
        zdatabase::ctrCounterForBlock(0, counter);
        if (!zdatabase::aesCtrCrypt(gKey.data(), static_cast<int>(gKey.size()), counter, 1, stored, first))
            return unseenLook("its first block", "the key does not fit the cipher");
        const std::size_t got = std::min<std::size_t>(16, static_cast<std::size_t>(size));
        // A block not yet written: the layer writes a growing file's trailer first, so where the
        // first block was never written, no block after it was either. Stored zeros followed by data
        // are no gap but the end of a longer header.
        std::optional<bool> storedZeros = allZero(stored, 16);
        if (*storedZeros) storedZeros = zeroUpTo(fd, gHeader + 16, physical - 1);
        if (!storedZeros) return unseenLook("its blocks", readFailure());
        if (got >= expected.size() && std::memcmp(first, expected.data(), expected.size()) == 0)
            look.shows = Shows::Expected;
        // Zeros stored are blocks not yet written; zeros decrypted where the expected bytes go, a
        // block the layer grew the file with, or a journal whose header SQLite has not synced yet
        // (it writes the magic last; the nonce after it is already there). Either shows nothing.
        else if (*storedZeros || (got >= expected.size() && allZero(first, expected.size())))
            look.shows = Shows::Nothing;
        else
            look.shows = Shows::Other;
        explicit_bzero(first, sizeof first);
    }
    if (look.shows == Shows::Nothing || look.shows == Shows::Hidden || look.shows == Shows::Other ||
        look.shows == Shows::Layout) {
        const std::optional<int> right = headerThatReads(fd, physical, expected);
        if (!right) return unseenLook("its bytes", readFailure());
        look.rightHeader = *right;
        if (look.rightHeader >= 0) look.shows = Shows::Other;
    }
    return look;
}

// A file of the directory `dir` opened for a look (no link followed, no wait on a FIFO), closed
// with its owner; fd is -1 with errno set when it could not be opened.
struct OpenedForLook {
    int fd;
    OpenedForLook(int dir, const std::string& name) : fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {}
    OpenedForLook(const OpenedForLook&) = delete;
    OpenedForLook& operator=(const OpenedForLook&) = delete;
    ~OpenedForLook() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether two looks at a file's status saw it unchanged in between.
bool unchanged(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Why a file with more than one name is refused.
std::string namesLine(const struct stat& st) {
    return std::to_string(st.st_nlink) + " names (hard links): the database layer keys its locks by path, so runs on "
           "different names of one file would not see each other's locks";
}

// What makes a journal of this status unfit ("is not a regular file", "has N names ..."), or empty.
std::string journalFault(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    return st.st_nlink > 1 ? "has " + namesLine(st) : "";
}

// The line for a file that does not show what it should, or could not be looked at; empty when it
// does, or shows nothing.
std::string whyLooksWrong(const Look& look, const std::string& shownAs, const char* what) {
    const std::string layout = "not an encrypted " + std::string(what) + " with a " + std::to_string(gHeader) + "-byte header";
    if (look.rightHeader >= 0)
        return shownAs + " does not decrypt to an SQLite " + what + " with a " + std::to_string(gHeader) +
               "-byte header, but does with a " + std::to_string(look.rightHeader) + "-byte one (a wrong --header)";
    switch (look.shows) {
        case Shows::Short:
            return shownAs + " is " + layout + ": it has " + std::to_string(look.physical) +
                   " bytes, fewer than the header (a wrong --header?)";
        case Shows::Layout:
            return shownAs + " is " + layout + ": its size and last byte do not fit that layout (a wrong --header?)";
        case Shows::Hidden:
            return shownAs + " is " + layout + ": it is the header alone, but its last byte could be the trailer of data " +
                   "under a shorter header (a wrong --header?)";
        case Shows::Other:
            return shownAs + " does not decrypt to an SQLite " + what + ": a wrong key or header length";
        case Shows::Unseen:
            return shownAs + ": refused: " + look.unseen;
        default:
            return "";
    }
}

// whyCardsOverlap for this run's root, looked at once.
const std::string& cardsOverlap() {
    static const std::string why = whyCardsOverlap(simhost::root());
    return why;
}

}  // namespace

CardDirectory::CardDirectory(const std::string& path) : fd(openCardDirectory(directoryOf(path))) {}

CardDirectory::~CardDirectory() {
    if (fd >= 0) ::close(fd);
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

int openCardDirectory(const std::string& dir) {
    static int root = -1;  // opened once it can be, and kept
    if (root < 0) root = ::open(simhost::root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return -1;
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // EAGAIN: a concurrent rename raced the lookup; the kernel asks for a retry.
    for (int tries = 0; tries < 8; ++tries) {
        fd = ::syscall(SYS_openat2, root, dir.empty() ? "/" : dir.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return static_cast<int>(fd);
}

CardPlace cardHolding(const std::string& root, const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        CardPlace none;  // nothing is there, and nothing is written there either
        if (errno != ENOENT && errno != ENOTDIR) none.unseen = unseen("its directory", errno);
        return none;
    }
    return cardOf(root, st.st_dev, "its directory",
                  [&](const std::vector<Mount>& list, Place* out) { return placeOf(dir, list, out); });
}

CardPlace cardHoldingFile(const std::string& root, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return CardPlace{"", false, unseen("it", errno)};
    if (st.st_nlink == 0) return {};  // a file without a name is no file of a card
    return cardOf(root, st.st_dev, "it", [&](const std::vector<Mount>& list, Place* out) { return placeOfFile(fd, list, out); });
}

std::string whyCardsOverlap(const std::string& root) {
    std::vector<Mount> list;
    if (!readMounts(&list)) return mountsUnread(errno) + ", so a second name of the cards' files could not be seen";
    struct Named {
        std::string name;  // as a run names it
        Place place;
        bool file = false;  // a file mounted in its own right, not a directory
    };
    std::vector<Named> places;
    std::vector<std::pair<std::string, Place>> cards;  // real path and place of each card
    for (const char* card : {"/media/mmc", "/media/usd"}) {
        Place at;
        const std::string real = realDirectory(root + card);
        if (real.empty() && errno == ENOENT) continue;  // no such card
        if (real.empty()) return unseen("the card " + std::string(card), errno);
        if (!placeOf(real, list, &at))
            return "the mounts of the cards cannot be read (/proc/self/mountinfo does not show " + std::string(card) +
                   "), so a second name of their files could not be seen";
        places.push_back({card, at});
        cards.emplace_back(real, at);
    }
    // A mount within a card that shows a file or directory other than the one its place there would be.
    for (const Mount& m : list) {
        for (std::size_t c = 0; c < cards.size(); ++c) {
            const std::string& real = cards[c].first;
            if (m.point.compare(0, real.size() + 1, real + "/") != 0) continue;
            const Place shown{m.dev, m.root};
            const std::string name = places[c].name + m.point.substr(real.size());
            if (within(shown, cards[c].second) &&
                shown.path == (cards[c].second.path == "/" ? "" : cards[c].second.path) + m.point.substr(real.size()))
                continue;  // what lies there anyway
            struct stat st;
            places.push_back({name, shown, ::stat(m.point.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)});
        }
    }
    for (std::size_t i = 0; i < places.size(); ++i)
        for (std::size_t j = i + 1; j < places.size(); ++j)
            if (within(places[i].place, places[j].place) || within(places[j].place, places[i].place))
                return places[j].name + (places[j].file ? " shows a file" : " shows a directory") + " that " + places[i].name +
                       " shows too (a mount), so files there have more than one name, and runs on two names would not "
                       "see each other's locks";
    return "";
}

std::string linuxError(int error) { return error == ELOOP ? "a link on the way" : std::strerror(error); }

std::string whyUnwritable(const std::string& path) {
    const std::size_t name = nameOf(path).size();
    if (path.size() > kLongestWrittenPath)
        return "its path has " + std::to_string(path.size()) + " characters, and a database is written only with at most " +
               std::to_string(kLongestWrittenPath) + " (its journal's path, " + std::to_string(kJournalSuffix) +
               " more, must stay under the database layer's " + std::to_string(zdatabase::kMaxPathname) + ")";
    if (name > kLongestWrittenName)
        return "its name has " + std::to_string(name) + " characters, and a database is written only with at most " +
               std::to_string(kLongestWrittenName) + " (its journal's name, " + std::to_string(kJournalSuffix) +
               " more, must fit the host's " + std::to_string(kLongestName) + ")";
    return "";
}

bool hasDotComponent(const std::string& path) {
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        if (part == "." || part == "..") return true;
        at = end + 1;
    }
    return false;
}

std::string whyNotOpened(const std::string& path, const std::string& file) {
    const CardDirectory dir(file);
    if (dir.fd < 0) {
        if (errno == ELOOP) return path + ": a link on the way (the database layer opens no file through a link)";
        if (errno == ENOENT || errno == ENOTDIR) return "";  // nothing there: the layer says it is missing
        return path + ": refused: " + unseen("its directory", errno);
    }
    const std::string name = nameOf(file);
    struct stat st;
    const There there = lookIn(dir.fd, name, &st);
    if (there == There::Unseen) return path + ": refused: " + unseen("it", errno);
    if (there == There::No || !S_ISREG(st.st_mode)) return "";  // the layer refuses it in its own words
    if (const std::string why = cardsOverlap(); !why.empty()) return path + ": refused: " + why;
    if (file == path)
        if (const std::string why = whyNameTaken(dir.fd, path, false); !why.empty()) return path + ": refused: " + why;
    if (st.st_nlink > 1) return path + ": refused: it has " + namesLine(st);
    struct stat beside;
    switch (lookIn(dir.fd, name + "-journal", &beside)) {
        case There::Unseen: return path + ": refused: " + unseen("its journal, " + path + "-journal,", errno);
        case There::Yes:
            if (const std::string fault = journalFault(beside); !fault.empty())
                return path + ": refused: its journal, " + path + "-journal, " + fault;
            break;
        case There::No: break;
    }
    switch (lookIn(dir.fd, name + "-wal", &beside)) {
        case There::Unseen: return path + ": refused: " + unseen("the name of its write-ahead log, " + path + "-wal,", errno);
        case There::Yes:
            return path + ": refused: a write-ahead log is beside it, " + path +
                   "-wal, which the database layer cannot read (it has no shared memory)";
        case There::No: break;
    }
    return "";
}

Reading whyNotRead(const std::string& path, const std::string& file, int fd, const ReservedCheck& reserved, std::string* why) {
    const auto refuse = [why](const std::string& line) {
        *why = line;
        return Reading::Refused;
    };
    if (fd < 0) return refuse(path + ": refused: its bytes could not be read: the database layer holds no descriptor onto it");
    const Look db = lookAt(fd, kSqliteHeader);
    if (db.shows != Shows::Nothing) {
        *why = whyLooksWrong(db, path, "database");
        return why->empty() ? Reading::Fine : Reading::Refused;
    }
    // A database that shows nothing has nothing to lose, unless a hot journal beside it holds the
    // way back from a killed write: SQLite would take a journal read with the wrong key or header
    // for a stale one and remove it. That journal tells whether key and header are right. A
    // journal while a writer holds the reserved lock is that writer's, being written: SQLite takes
    // it for no hot journal, and neither is it judged here.
    const std::string journal = nameOf(file) + "-journal", shownJournal = path + "-journal";
    const std::string unchecked = path + ": refused: whether a run is writing it (SQLite's reserved lock on it) could not be "
                                         "checked, so its journal could not be judged";
    const std::string torn = shownJournal + " changed while it was looked at, with no run holding the reserved lock on " +
                             path + ", so it could not be judged";
    const CardDirectory dir(file);
    if (dir.fd < 0) return refuse(path + ": refused: " + unseen("its directory, where its journal would be,", errno));
    struct stat before, after, named;
    switch (lookIn(dir.fd, journal, &named)) {
        case There::No: return Reading::Fine;
        case There::Unseen: return refuse(shownJournal + ": refused: " + unseen("it", errno));
        case There::Yes: break;
    }
    const std::optional<bool> writing = reserved();
    if (!writing) return refuse(unchecked);
    if (*writing) return Reading::Fine;
    const OpenedForLook j(dir.fd, journal);
    if (j.fd < 0) {
        if (errno != ENOENT) return refuse(shownJournal + ": refused: " + unseen("it", errno));
        *why = torn;  // gone meanwhile: its writer is done
        return Reading::Torn;
    }
    const bool statted = ::fstat(j.fd, &before) == 0;
    const int statError = errno;
    const Look look = lookAt(j.fd, kJournalMagic);
    const std::string wrong = whyLooksWrong(look, shownJournal, "journal");
    // A look that a write met (a writer that took the reserved lock meanwhile and changed the
    // journal, or put another in its place) says nothing: it is taken again.
    const std::optional<bool> writingAfter = reserved();
    const bool afterStatted = ::fstat(j.fd, &after) == 0;
    const int afterError = errno;
    const There still = lookIn(dir.fd, journal, &named);
    const int stillError = errno;
    if (wrong.empty()) return Reading::Fine;
    if (!statted || !afterStatted) return refuse(shownJournal + ": refused: " + unseen("its status", statted ? afterError : statError));
    if (!writingAfter) return refuse(unchecked);
    if (still == There::Unseen) return refuse(shownJournal + ": refused: " + unseen("it", stillError));
    if (*writingAfter || !unchanged(before, after) || still == There::No || !unchanged(before, named)) {
        *why = torn;
        return Reading::Torn;
    }
    if (look.shows == Shows::Unseen) return refuse(wrong);
    return refuse(wrong + "; " + path + " beside it shows nothing with them, and the journal is left for the right ones");
}

std::string whyJournalRefused(const std::string& journal, const std::string& shownAs) {
    const CardDirectory dir(journal);
    if (dir.fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? "" : shownAs + ": refused: " + unseen("its directory", errno);
    struct stat st;
    switch (lookIn(dir.fd, nameOf(journal), &st)) {
        case There::No: return "";
        case There::Unseen: return shownAs + ": refused: " + unseen("it", errno);
        case There::Yes: break;
    }
    const std::string fault = journalFault(st);
    return fault.empty() ? "" : shownAs + ": refused: it " + fault;
}

std::string whyNotMade(const std::string& path) {
    if (const std::string why = whyUnwritable(path); !why.empty()) return "cannot create " + path + ": " + why;
    const std::string dir = directoryOf(path);
    if (dir.size() > kDeepestNewDirectory)
        return "cannot create " + path + ": its directory has " + std::to_string(dir.size()) +
               " characters, and a database is made only in one of at most " + std::to_string(kDeepestNewDirectory) +
               " (its draft beside it, the draft's journal and SQLite's temporary files must stay under the "
               "database layer's " +
               std::to_string(zdatabase::kMaxPathname) + ")";
    const CardDirectory d(path);
    if (d.fd < 0) return "cannot create " + path + ": " + linuxError(errno);
    if (const std::string why = cardsOverlap(); !why.empty()) return "cannot create " + path + ": " + why;
    if (const std::string why = whyNameTaken(d.fd, path, true); !why.empty()) return "cannot create " + path + ": " + why;
    // A journal or WAL without its database (removed by hand after a killed write) would be
    // rolled into the new one by the next run, as if it were that database's.
    for (const char* suffix : {"-journal", "-wal"}) {
        struct stat st;
        const There there = lookIn(d.fd, nameOf(path) + suffix, &st);
        if (there == There::Unseen) return "cannot create " + path + ": " + unseen("the name " + path + suffix + " beside it", errno);
        if (there == There::Yes)
            return "cannot create " + path + ": the " + (suffix[1] == 'j' ? "journal" : "write-ahead log") +
                   " of a database that is gone is beside it, " + path + suffix +
                   ": put that database back, or remove the " + (suffix[1] == 'j' ? "journal" : "log");
    }
    return "";
}

}  // namespace encdb
