-- The error log: one row per failed file and run. The importer sets nume_fisier and log_err only.
CREATE SEQUENCE IF NOT EXISTS mivo_import_log_err_id_seq;
CREATE TABLE IF NOT EXISTS mivo_import_log_err (
  id          bigint NOT NULL DEFAULT nextval('mivo_import_log_err_id_seq') PRIMARY KEY,
  data_log    timestamp DEFAULT now(),
  nume_fisier text,
  log_err     text,
  cine        text DEFAULT current_user,
  cand        timestamp DEFAULT now()
);
ALTER SEQUENCE mivo_import_log_err_id_seq OWNED BY mivo_import_log_err.id;
CREATE INDEX IF NOT EXISTS mivo_import_log_err_data_log ON mivo_import_log_err (data_log);
-- importmivo errors --pending and the page look up the last row of each file of FisiereCuEroare/.
CREATE INDEX IF NOT EXISTS mivo_import_log_err_nume_fisier ON mivo_import_log_err (nume_fisier, id);
-- An error log created by hand, or by an older version, gets the columns the program reads.
ALTER TABLE mivo_import_log_err ADD COLUMN IF NOT EXISTS data_log timestamp DEFAULT now();
ALTER TABLE mivo_import_log_err ADD COLUMN IF NOT EXISTS nume_fisier text;
ALTER TABLE mivo_import_log_err ADD COLUMN IF NOT EXISTS log_err text;
ALTER TABLE mivo_import_log_err ADD COLUMN IF NOT EXISTS cine text DEFAULT current_user;
ALTER TABLE mivo_import_log_err ADD COLUMN IF NOT EXISTS cand timestamp DEFAULT now();
