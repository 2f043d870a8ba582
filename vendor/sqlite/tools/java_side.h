// What zephrin-encdb plays of the Java side for the database layer: the key answer (one key and
// one plain-header length for every file) and the files SQLite asks to create, which the layer
// never makes itself.
//
// A missing file is made only for an open that asks to create it: a writer's journal, a
// temporary file. An open that only looks (SQLite's check for a hot journal, its rollback) finds
// the file missing and fails, as SQLite expects of a file that is gone. The key callback is not
// handed SQLite's open flags, so databases are opened through the VFS "encdb", which notes each
// open's flags on its way to the layer's default VFS, and passes every database SQLite opens
// through the guards of guards.h first, and its bytes again each time SQLite takes its shared
// lock on it, read through the layer's own descriptor. A file is made whole with its header under a name of its own beside it, in a
// directory reached through no link, and put in place by a rename that replaces nothing: where a
// file has appeared at that name meanwhile (another run's journal), the copy goes and that file is
// used, unless the open asked for a new file (a temporary file, a super-journal): then the open
// fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace encdb {

// The VFS databases are opened through.
inline constexpr const char* kVfs = "encdb";

// A file made under a name of its own (a draft, or a journal before it takes its name): this
// prefix and as many letters or digits drawn at random, the same length whatever the names beside it.
inline constexpr std::string_view kDraftPrefix = "encdb-";
inline constexpr std::size_t kDraftRandom = 8;

// The key every file gets, and the length of its plain header.
inline std::vector<unsigned char> gKey;
inline int gHeader = 0;
// Why the key callback last refused a file, in words (the layer itself only reports an I/O error).
inline std::string gCause;
// The line of a guard that refused a file SQLite opened (or a statement), which the run prints in
// place of SQLite's own message.
inline std::string gRefusal;

// The line of the guards' last look at a database that another write met, while SQLite waits to
// look again (empty once a look was whole): what the run says when that wait runs out.
inline std::string gTorn;

// Sets the layer's key callbacks and registers the VFS kVfs over the layer's default one.
void install();

// Where SQLite's last failure on `db` was the database layer's look at whether a file is there (a
// journal, a super-journal), its removal of one, or the sync of the directory of one it removed,
// which SQLite reports as a bare I/O error or a failed open: the line naming that file and why.
// Empty for any other failure.
std::string layerFailure(sqlite3* db);

// Whether the statement under way did a commit across databases (its super-journal removed after
// its databases were synced), although it may fail after: that commit stays.
bool aCommitOfTheStatementWasDone();

// Forgets the looks and removals that failed before (SQLite goes on past some, such as those of the
// journals of a commit whose super-journal is gone): called as each statement starts, so that
// layerFailure names the one that failed it.
void forgetLayerFailures();

// Whether a commit of this run changed a database file it opened (main or attached; never TEMP or
// in memory, which SQLite keeps elsewhere): SQLite tells a database's file when its transaction
// has committed (its journal done with), and the transaction wrote the file. Writes before a
// transaction began (a hot journal rolled back) do not count; a rewrite with its own data (a
// savepoint rolled back, then released) does.
bool aCommitChangedAFile();

// Forgets the writes of the transaction that SQLite has just rolled back (from its rollback hook:
// under exclusive locking no lock goes when a transaction ends, so only the hook tells).
void forgetRolledBackWrites();

// Files made on the way to the database `path` under its draft's name `draft` are named by `path`
// in every line (the draft's own name means nothing to whoever reads it).
void nameDraft(const std::string& path, const std::string& draft);

// How a line names a file of this run: one made for the draft (its journal) by the database the
// draft becomes.
std::string shown(const std::string& name);

// Makes a file of the header alone beside `path` (in its directory, reached through no link)
// under a name of its own: "encdb-" and 8 letters or digits drawn at random, never `path`'s own
// name. A name that is taken (by a file of another run, running or killed, or anything else), or
// whose journal is there (SQLite would take it for the new file's and roll it into it), is passed
// over for another: nothing found is used or removed. The file's path, or empty with Linux's errno
// in `error` (EEXIST when every name drawn was taken).
std::string makeBeside(const std::string& path, int* error);

// Why nothing could be made beside `path`, for a line naming `shownAs` (`error`: Linux's errno).
std::string cannotCreate(const std::string& shownAs, int error);

// Renames the file `made` to `path`, in the same directory, unless anything is at `path`: that is
// never replaced. 0, or Linux's errno (EEXIST when something is there).
int putInPlace(const std::string& made, const std::string& path);

// Removes the file `path` (in a directory reached through no link); false when it could not.
bool removeFile(const std::string& path);

// Makes the missing file `path` with its header. Where a file has appeared at `path` meanwhile,
// the copy made for it goes and that file stays, to be used, unless `fresh` (the open asked for a
// new file): then it fails. False with the reason in gCause.
bool makeFile(const std::string& path, bool fresh = false);

// The host's errno values in words (the layer's "not a plain file" is a link on the way).
std::string hostError(int error);

}  // namespace encdb
