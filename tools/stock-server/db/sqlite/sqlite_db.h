// The stock database's SQLite: the project's SQLite layer (base/sqlite.h) over the library the
// server is linked with. Every value from outside reaches SQL only as a bound parameter.
#pragma once

#include "base/sqlite.h"

#include <string>

namespace stock {

using DbError = plat::sqlite::Error;
using Statement = plat::sqlite::Statement;
using WriteTransaction = plat::sqlite::WriteTransaction;

// A connection to the stock database: read-write, the file created when new, one thread at a
// time (each connection is leased to one request). A writer's lock is waited for up to 10 s when
// the connection opens; the store then sets its own wait (kWriteLockWaitMs, 2 s) for every
// request.
class Connection : public plat::sqlite::Connection {
public:
    using Transaction = WriteTransaction;
    explicit Connection(const std::string& path);
};

} // namespace stock
