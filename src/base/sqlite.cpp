// SQLite's library opened when first needed (base/shared_library.h).

#include "base/sqlite.h"

#include "base/shared_library.h"

namespace plat::sqlite {

// The static is initialised once, even when threads make the first call together, and the outcome
// is kept either way: after a failure later calls return nullptr without trying again. The pointer
// leads into that static, so callers may hold references to the table, as Connection and Statement
// do.
const Api* loadedSqlite()
{
    static const std::optional<Api> loaded = []() -> std::optional<Api> {
        void* lib = openLibrary("libsqlite3.so.0");
        if (!lib)
            return std::nullopt;
        Api a{};
        // Each resolve casts the address to the type of the field it fills, and nothing checks
        // that the two match, so field and name must be paired with care. The chain stops at the
        // first missing function. A function added to Api needs its line here too, or its pointer
        // stays null from the initialisation above.
        const bool complete = resolve(lib, a.open_v2, "sqlite3_open_v2")
            && resolve(lib, a.close_v2, "sqlite3_close_v2")
            && resolve(lib, a.errmsg, "sqlite3_errmsg")
            && resolve(lib, a.extended_errcode, "sqlite3_extended_errcode")
            && resolve(lib, a.db_readonly, "sqlite3_db_readonly")
            && resolve(lib, a.busy_timeout, "sqlite3_busy_timeout")
            && resolve(lib, a.extended_result_codes, "sqlite3_extended_result_codes")
            && resolve(lib, a.exec, "sqlite3_exec")
            && resolve(lib, a.free, "sqlite3_free")
            && resolve(lib, a.changes, "sqlite3_changes")
            && resolve(lib, a.last_insert_rowid, "sqlite3_last_insert_rowid")
            && resolve(lib, a.prepare_v2, "sqlite3_prepare_v2")
            && resolve(lib, a.finalize, "sqlite3_finalize")
            && resolve(lib, a.reset, "sqlite3_reset")
            && resolve(lib, a.clear_bindings, "sqlite3_clear_bindings")
            && resolve(lib, a.bind_text, "sqlite3_bind_text")
            && resolve(lib, a.bind_int64, "sqlite3_bind_int64")
            && resolve(lib, a.bind_double, "sqlite3_bind_double")
            && resolve(lib, a.bind_null, "sqlite3_bind_null")
            && resolve(lib, a.step, "sqlite3_step")
            && resolve(lib, a.column_text, "sqlite3_column_text")
            && resolve(lib, a.column_bytes, "sqlite3_column_bytes")
            && resolve(lib, a.column_int64, "sqlite3_column_int64")
            && resolve(lib, a.column_double, "sqlite3_column_double")
            && resolve(lib, a.column_type, "sqlite3_column_type");
        // A partly filled table is not handed out, so callers need no null check on single
        // functions.
        if (!complete)
            return std::nullopt;
        return a;
    }();
    return loaded ? &*loaded : nullptr;
}

} // namespace plat::sqlite
