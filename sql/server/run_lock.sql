-- The run lock: one run at a time on this schema (the staging tables are shared by name). The one row of
-- mivo_import_blocare names the run that holds the lock; only a role that may UPDATE it (the importer's)
-- can take the lock, so no other role of the database can keep the imports from starting. A run holds the
-- lock for as long as its server process holds the session-level advisory lock whose random key the row
-- keeps (pg_locks shows that to every role); the lock goes with that process, however the run ends.
-- A run that finds the lock held notes when, and by whom, it was turned away, for the page.
CREATE TABLE IF NOT EXISTS mivo_import_blocare (
  unic        boolean PRIMARY KEY DEFAULT true CHECK (unic),  -- one row
  cheie       bigint,       -- the key of the holder's advisory lock (pg_locks: classid << 32 | objid)
  pid         integer,      -- the holder's server process
  rol         text,         -- its role
  aplicatie   text,         -- its application_name
  adresa      text,         -- its client address; NULL over a local socket
  gazda       text,         -- the host the holding program runs on
  proces      integer,      -- that program's process id
  director    text,         -- its work folder
  din         timestamptz,  -- since when it holds the lock
  refuzata_la timestamptz,  -- the last run turned away while it held the lock
  refuzata_de text,         -- that run: role, host, process, work folder
  refuzuri    integer NOT NULL DEFAULT 0  -- runs turned away since `din`
);
INSERT INTO mivo_import_blocare (unic) SELECT true WHERE NOT EXISTS (SELECT 1 FROM mivo_import_blocare);
