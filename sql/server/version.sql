-- The version of the importer's objects that this script installs; the program refuses to run against
-- an older one. Raise it whenever install.sql changes what the program relies on.
CREATE TABLE IF NOT EXISTS mivo_import_versiune (
  versiune    integer NOT NULL,
  instalat_la timestamptz NOT NULL DEFAULT now(),
  cine        text NOT NULL DEFAULT current_user
);
-- One row: the version installed last. Never lowered by an older script run after a newer one.
DELETE FROM mivo_import_versiune WHERE versiune < 4;
INSERT INTO mivo_import_versiune (versiune)
SELECT 4 WHERE NOT EXISTS (SELECT 1 FROM mivo_import_versiune);
