#pragma once

// SQLite locks its files with POSIX record locks, which belong to the process: closing any
// descriptor of a file drops every lock the process holds on it. Anything else in the process
// that opens and closes a database's files (a file dialog sniffing them, a backup, a search)
// would silently take SQLite's locks away; another process would then believe it is the last
// user, recover the WAL index under our mapping and delete the WAL that our later writes go to.
//
// HoldLocksPerOpenFile(db_path) makes SQLite lock `db_path` and its "-shm" index with
// open-file-description locks instead, where the host has them: these belong to SQLite's own
// descriptors, survive a close of any other descriptor, and still exclude other processes,
// whichever kind of lock those use. Call it before the first connection to `db_path` is opened;
// any thread. Other databases keep the ordinary locks (SQLite counts its connections' locks per
// process, and several connections in one process to a rollback-journal database rely on that).
// True when the host lets SQLite's locks be replaced.

#include <string>

namespace platform {

bool HoldLocksPerOpenFile(const std::string& db_path);

}  // namespace platform
