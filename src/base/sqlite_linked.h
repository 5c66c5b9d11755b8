#pragma once
// SQLite's functions from the library the program is linked with (the stock server links
// libsqlite3), for base/sqlite.h. Only a program that links SQLite includes this.

#include "base/sqlite.h"

namespace plat::sqlite {

inline const Api& linkedSqlite()
{
    static const Api api{
        .open_v2 = &sqlite3_open_v2,
        .close_v2 = &sqlite3_close_v2,
        .errmsg = &sqlite3_errmsg,
        .extended_errcode = &sqlite3_extended_errcode,
        .db_readonly = &sqlite3_db_readonly,
        .busy_timeout = &sqlite3_busy_timeout,
        .extended_result_codes = &sqlite3_extended_result_codes,
        .exec = &sqlite3_exec,
        .free = &sqlite3_free,
        .changes = &sqlite3_changes,
        .last_insert_rowid = &sqlite3_last_insert_rowid,
        .prepare_v2 = &sqlite3_prepare_v2,
        .finalize = &sqlite3_finalize,
        .reset = &sqlite3_reset,
        .clear_bindings = &sqlite3_clear_bindings,
        .bind_text = &sqlite3_bind_text,
        .bind_int64 = &sqlite3_bind_int64,
        .bind_double = &sqlite3_bind_double,
        .bind_null = &sqlite3_bind_null,
        .step = &sqlite3_step,
        .column_text = &sqlite3_column_text,
        .column_bytes = &sqlite3_column_bytes,
        .column_int64 = &sqlite3_column_int64,
        .column_double = &sqlite3_column_double,
        .column_type = &sqlite3_column_type,
    };
    return api;
}

} // namespace plat::sqlite
