-- Reference accounting schema and the seven server import functions that post the staged rows into it:
-- for demonstrations, tests, the benchmark, and deployments that have no posting functions of their own.
-- Do NOT run it on an accounting database that has its own functions: it replaces them.
-- Install the importer's own objects first (sql/server/install.sql), then:
--   psql -v ON_ERROR_STOP=1 -f install.sql
-- Everything is created in the first schema of the search_path, where the staging tables live too.
\set ON_ERROR_STOP on
SET client_min_messages TO warning;
BEGIN;
\ir corporation.sql
\ir supplier.sql
\ir invoice.sql
\ir supplier_invoice.sql
\ir cashing.sql
\ir payment.sql
\ir balance.sql
COMMIT;
