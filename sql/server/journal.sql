-- The import journal: one row per file handled by a run. A file is looked up by its bare name and the
-- SHA-256 of its bytes before it is imported; the row of an imported file is inserted in the same
-- transaction as the call of its server import function, so it exists if and only if the posting does.
-- Re-runnable, and it brings an older journal up to date (missing columns and indexes are added).
--
-- soarta (the fate of the file):
--   imported          posted by its server import function (processed folder)
--   not_admitted      loaded, but not of its list's kind (processed folder, nothing posted)
--   failed            did not load, or its import failed (failed folder; eroare says why)
--   already_imported  the same name and bytes were imported before: only moved to the processed folder
--   unrecognised      its name is of no known kind (unrecognised folder)
--   interrupted       the run broke down with the file in hand (it stays in the work folder)
--   requeued          importmivo requeue --again: the imported rows of this name (anulat set) no longer
--                     keep the file from being imported again
CREATE SEQUENCE IF NOT EXISTS mivo_import_jurnal_id_seq;
CREATE TABLE IF NOT EXISTS mivo_import_jurnal (
  id bigint NOT NULL DEFAULT nextval('mivo_import_jurnal_id_seq') PRIMARY KEY
);
ALTER SEQUENCE mivo_import_jurnal_id_seq OWNED BY mivo_import_jurnal.id;
ALTER TABLE mivo_import_jurnal
  ADD COLUMN IF NOT EXISTS nume_fisier text,               -- bare file name
  ADD COLUMN IF NOT EXISTS sha256      text,               -- SHA-256 of the bytes read, 64 hex digits
  ADD COLUMN IF NOT EXISTS marime      bigint,             -- size in bytes
  ADD COLUMN IF NOT EXISTS tip         text,               -- file list: deconturi, facturi client, ...
  ADD COLUMN IF NOT EXISTS metoda      text,               -- import method: Balance, Invoice, ...
  ADD COLUMN IF NOT EXISTS randuri     bigint,             -- staging rows posted
  ADD COLUMN IF NOT EXISTS soarta      text,               -- fate, see above
  ADD COLUMN IF NOT EXISTS eroare      text,               -- why it failed
  ADD COLUMN IF NOT EXISTS id_rulare   text,               -- the run that handled it
  ADD COLUMN IF NOT EXISTS cine        text DEFAULT current_user,
  ADD COLUMN IF NOT EXISTS cand        timestamptz DEFAULT now(),
  ADD COLUMN IF NOT EXISTS anulat      timestamptz,        -- set on imported rows voided by requeue --again
  ADD COLUMN IF NOT EXISTS document    text;               -- the document as the accountant knows it:
                                                           -- "MVC 4417 din 2014-06-30", "Furnizor SRL (RO123)"
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                 WHERE conname = 'mivo_import_jurnal_soarta' AND conrelid = 'mivo_import_jurnal'::regclass) THEN
    ALTER TABLE mivo_import_jurnal ADD CONSTRAINT mivo_import_jurnal_soarta CHECK (soarta IN (
      'imported', 'not_admitted', 'failed', 'already_imported', 'unrecognised', 'interrupted', 'requeued'));
  END IF;
END
$$;
CREATE INDEX IF NOT EXISTS mivo_import_jurnal_nume_sha256 ON mivo_import_jurnal (nume_fisier, sha256);
CREATE INDEX IF NOT EXISTS mivo_import_jurnal_cand ON mivo_import_jurnal (cand);
-- The run check asks, before every run, whether the journal still has the last durable run.
CREATE INDEX IF NOT EXISTS mivo_import_jurnal_id_rulare ON mivo_import_jurnal (id_rulare);
-- importmivo history --document looks for a part of the text anywhere in it, in any letter case: no
-- btree serves that search, so document has no index (the journal holds one row per file handled).
