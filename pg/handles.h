// libpq's handles, declared as libpq-fe.h declares them, for the headers of this layer: they name the
// types and no function of libpq, which only this layer's sources include and call.
#pragma once

typedef struct pg_conn PGconn;      // NOLINT(modernize-use-using): the same declaration as libpq's
typedef struct pg_result PGresult;  // NOLINT(modernize-use-using)
typedef struct pg_cancel PGcancel;  // NOLINT(modernize-use-using)
