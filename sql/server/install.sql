-- Server side of ImportMivo: only the importer's own objects (the error log, the import journal, the run
-- lock and the record of this installation's version). It never creates or replaces a server import function or an
-- accounting table: those belong to the accounting database (sql/reference/install.sql holds reference
-- ones for trials and tests).
-- Re-runnable, and the way to upgrade: psql -v ON_ERROR_STOP=1 -f install.sql
-- Everything is created in the first schema of the search_path, where the staging tables live too.
\set ON_ERROR_STOP on
SET client_min_messages TO warning;
BEGIN;
\ir error_log.sql
\ir journal.sql
\ir run_lock.sql
\ir version.sql
COMMIT;
