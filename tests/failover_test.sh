#!/usr/bin/env bash
# Failover through the program, on two clusters of this machine: a primary (a) and a standby (b) made
# with pg_basebackup -R, reached through one two-host connection string
#   host=SOCK_A,SOCK_B port=PA,PB target_session_attrs=read-write
# A run of a few hundred generated files (bench/corpus.py) is under way when the primary is stopped at
# once (pg_ctl stop -m immediate); the standby is promoted and the program is run again until the work
# folder holds no *.xml file.
#
#   tests/failover_test.sh sync IMPORTMIVO    a synchronous standby (synchronous_standby_names): nothing
#                                             lost, the next run goes on against the new primary
#   tests/failover_test.sh async IMPORTMIVO   an asynchronous standby cut off from the primary part way
#                                             through the run, so that it surely misses the last
#                                             postings: the next run stops (exit 78), reconcile lists
#                                             exactly the files whose postings were lost, --requeue puts
#                                             them back and the runs after it post each once (failed
#                                             files whose rows were lost too go back by requeue NAME)
#
# Every committed call of a server import function appends a row naming the file to failover_postings;
# at the end every file of FisiereTransferate/ has exactly one such row on the new primary, no other
# file has one, the work folder is empty and reconcile finds nothing. Needs no root: run as root, the
# clusters belong to the postgres user. The clusters and the folders go on every exit; with
# IMPORTMIVO_KEEP_FAILED=1 a failed check stops the clusters and keeps their data folders, the work folder
# and the state folder for a look (the folder is named on standard error).
set -euo pipefail
mode=${1:-} bin=${2:-}
if [ "$mode" != sync ] && [ "$mode" != async ] || [ ! -x "$bin" ]; then
  echo "usage: tests/failover_test.sh sync|async IMPORTMIVO" >&2
  exit 64
fi
root=$(cd "$(dirname "$0")/.." && pwd)
files=300
pgbin=$(find /usr/lib/postgresql -mindepth 2 -maxdepth 2 -name bin | sort -V | tail -1)
[ -x "$pgbin/initdb" ] || { echo "failover: no PostgreSQL server programs under /usr/lib/postgresql" >&2; exit 1; }
# Only what this script says reaches the clusters and the program.
for v in $(compgen -e | grep '^PG' || true); do unset "$v"; done
export IMPORTMIVO_CONFIG=/dev/null LC_ALL=C

tmp=$(mktemp -d "${TMPDIR:-/tmp}/importmivo-failover-XXXXXX")
chmod 755 "$tmp"
a=$tmp/pg/a b=$tmp/pg/b sa=$tmp/pg/sa sb=$tmp/pg/sb work=$tmp/work
pa=$((20000 + RANDOM % 20000)) pb=$((pa + 1))
pid="" keep=""
as_owner() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
  for d in "$a" "$b"; do
    [ ! -f "$d/postmaster.pid" ] || as_owner "$pgbin/pg_ctl" -D "$d" -m immediate stop >/dev/null 2>&1 || true
  done
  if [ -n "$keep" ]; then echo "failover ($mode): the clusters and the folders are kept in $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "failover ($mode): $*" >&2
  for d in "$a" "$b"; do [ ! -f "$d/log" ] || { echo "--- $d/log" >&2; tail -20 "$d/log" >&2; }; done
  [ -z "${IMPORTMIVO_KEEP_FAILED:-}" ] || keep=1
  exit 1
}
sql() {  # sql SOCKET PORT QUERY: one value per line
  psql -X -q -At -v ON_ERROR_STOP=1 -h "$1" -p "$2" -U postgres -d postgres -c "$3"
}
on_a() { sql "$sa" $pa "$1"; }
on_b() { sql "$sb" $pb "$1"; }
# Polls the command $1 (with the arguments after the limit) every 50 ms, up to $2 seconds.
wait_for() {
  local until=$((SECONDS + $2)) check=$1
  shift 2
  until "$check" "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.05
  done
}
left() { find "$work" -maxdepth 1 -type f -iname '*.xml' | wc -l; }
processed() { find "$work/FisiereTransferate" -maxdepth 1 -type f -printf '%f\n' 2>/dev/null | sort; }
conninfo="host=$sa,$sb port=$pa,$pb user=postgres dbname=postgres target_session_attrs=read-write"
importmivo() { "$bin" --work-dir "$work" --state-dir "$tmp/state" --db "$conninfo ${extra:-}"; }

# The primary, and a standby of it whose primary_conninfo names it standby_b.
mkdir -p "$tmp/pg" "$sa" "$sb"
[ "$(id -u)" != 0 ] || chown postgres "$tmp/pg" "$sa" "$sb"
as_owner "$pgbin/initdb" -D "$a" -U postgres -A trust --no-sync -E UTF8 --locale=C >/dev/null
sync_names=""
[ "$mode" = async ] || sync_names=standby_b
cat >>"$a/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$sa'
port = $pa
fsync = off
shared_buffers = 16MB
max_wal_senders = 4
wal_keep_size = 128MB
synchronous_standby_names = '$sync_names'
EOF
as_owner "$pgbin/pg_ctl" -D "$a" -l "$a/log" -w start >/dev/null || fail "the primary did not start"
as_owner "$pgbin/pg_basebackup" -D "$b" -R -X stream -c fast --no-sync -h "$sa" -p $pa -U postgres ||
  fail "pg_basebackup failed"
cat >>"$b/postgresql.conf" <<EOF
unix_socket_directories = '$sb'
port = $pb
EOF
echo "primary_conninfo = 'host=$sa port=$pa user=postgres application_name=standby_b'" >>"$b/postgresql.auto.conf"
as_owner "$pgbin/pg_ctl" -D "$b" -l "$b/log" -w start >/dev/null || fail "the standby did not start"
want_state=async
[ "$mode" = async ] || want_state=sync
streams() {
  [ "$(on_a "SELECT count(*) FROM pg_stat_replication WHERE application_name = 'standby_b'
             AND state = 'streaming' AND sync_state = '$want_state'")" = 1 ]
}
wait_for streams 30 || fail "the standby does not stream as $want_state"

# The importer's objects, the reference functions, and around each function the row per committed call,
# naming the file whose staged rows are the newest. A connection that sets failover.pause waits that many
# seconds in every call, so that the primary goes down part way through the run.
on_a "SELECT 1" >/dev/null
psql -X -q -v ON_ERROR_STOP=1 -h "$sa" -p $pa -U postgres -d postgres -f "$root/sql/server/install.sql" >/dev/null
psql -X -q -v ON_ERROR_STOP=1 -h "$sa" -p $pa -U postgres -d postgres -f "$root/sql/reference/install.sql" >/dev/null
psql -X -q -v ON_ERROR_STOP=1 -h "$sa" -p $pa -U postgres -d postgres >/dev/null <<'EOF'
CREATE TABLE failover_postings (id bigserial PRIMARY KEY, nume_fisier text NOT NULL, functie text NOT NULL);
CREATE FUNCTION failover_file_in_hand() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  t text;
  a integer;
  f text;
  newest integer;
  file text;
BEGIN
  FOREACH t IN ARRAY ARRAY['mivo_import_corporatii', 'mivo_import_supplier', 'mivo_import_fc', 'mivo_import_ff',
                           'mivo_import_op_inc', 'mivo_import_card_inc', 'mivo_import_ch_inc',
                           'mivo_import_pvcomp', 'mivo_import_op_pl', 'mivo_import_invoice_balances'] LOOP
    CONTINUE WHEN to_regclass(t) IS NULL;
    EXECUTE format('SELECT age(xmin), nume_fisier FROM %I WHERE age(xmin) >= 0 ORDER BY age(xmin) LIMIT 1', t)
      INTO a, f;
    IF a IS NOT NULL AND (newest IS NULL OR a < newest) THEN
      newest := a;
      file := f;
    END IF;
  END LOOP;
  RETURN coalesce(file, '?');
END $$;
DO $$
DECLARE f text;
BEGIN
  FOREACH f IN ARRAY ARRAY['o_insert_corporatii_mivo', 'o_insert_furnizori_mivo', 'o_insert_factci_mivo',
                           'o_insert_factfi_mivo', 'o_mivo_import_incas_pl', 'o_mivo_import_plati',
                           'o_balance_mivo'] LOOP
    EXECUTE format('ALTER FUNCTION %I() RENAME TO %I', f, f || '_real');
    EXECUTE format($f$CREATE FUNCTION %I() RETURNS boolean LANGUAGE plpgsql AS $w$
      DECLARE r boolean; file text := failover_file_in_hand();
      BEGIN
        r := %I();
        INSERT INTO failover_postings (nume_fisier, functie) VALUES (file, %L);
        IF coalesce(current_setting('failover.pause', true), '') <> '' THEN
          PERFORM pg_sleep(current_setting('failover.pause')::float8);
        END IF;
        RETURN r;
      END $w$ $f$, f, f || '_real', f);
  END LOOP;
END $$;
EOF

python3 "$root/bench/corpus.py" --out "$work" --files "$files" --seed 7 >/dev/null

# The run, slowed down to some 10 ms a file, until the primary goes down under it.
extra="options='-c failover.pause=0.01'" importmivo 2>"$tmp/first.err" >/dev/null &
pid=$!
moved() { processed | wc -l; }
moved_or_ended() { [ "$(moved)" -ge "$1" ] || ! kill -0 $pid 2>/dev/null; }
receives_nothing() { [ "$(on_b "SELECT count(*) FROM pg_stat_wal_receiver")" = 0 ]; }
promoted() { [ "$(on_b "SELECT pg_is_in_recovery()")" = f ]; }
wait_for moved_or_ended 60 $((files / 5)) || fail "the run moved no file"
kill -0 $pid 2>/dev/null || fail "the run ended before the primary went down"
if [ "$mode" = async ]; then
  # The standby stops receiving: whatever the primary commits from now on is lost with it.
  echo "primary_conninfo = ''" >>"$b/postgresql.auto.conf"
  as_owner "$pgbin/pg_ctl" -D "$b" reload >/dev/null
  wait_for receives_nothing 30 || fail "the standby still receives"
  on_b_now=$(on_b "SELECT count(*) FROM failover_postings")
  # Past the cut, files moved: their postings are durable on the primary only.
  wait_for moved_or_ended 60 $((on_b_now + 20)) ||
    fail "the run moved no file past the cut"
  kill -0 $pid 2>/dev/null || fail "the run ended before the primary went down"
fi
on_a_before=$(on_a "SELECT count(*) FROM failover_postings")
as_owner "$pgbin/pg_ctl" -D "$a" -m immediate stop >/dev/null
status=0
wait $pid || status=$?
pid=""
[ $status = 2 ] || fail "the run whose primary went down exited $status, not 2: $(cat "$tmp/first.err")"
[ "$(left)" -gt 0 ] || fail "the primary went down after the run had ended"
echo "the primary went down with $on_a_before postings, $(moved) files moved, $(left) files left"

# Promotion: the new primary has no standby of its own to wait for.
echo "synchronous_standby_names = ''" >>"$b/postgresql.auto.conf"
as_owner "$pgbin/pg_ctl" -D "$b" -w promote >/dev/null || fail "the standby was not promoted"
as_owner "$pgbin/pg_ctl" -D "$b" reload >/dev/null
wait_for promoted 30 || fail "the promoted standby is still in recovery"

# The processed files without a posting row on the new primary.
unposted() {
  comm -23 <(processed) <(on_b "SELECT DISTINCT nume_fisier FROM failover_postings ORDER BY 1" | sort)
}
lost=$(unposted)
if [ "$mode" = sync ]; then
  [ -z "$lost" ] || fail "the synchronous standby lacks the postings of moved files: $lost"
else
  [ -n "$lost" ] || fail "the standby lost no posting of a moved file; the test proves nothing"
  echo "postings lost with the primary: $(echo "$lost" | wc -l) files in FisiereTransferate/"
  status=0
  importmivo 2>"$tmp/behind.err" >/dev/null || status=$?
  [ $status = 78 ] || fail "the run after the lost postings exited $status, not 78: $(cat "$tmp/behind.err")"
  grep -q "importmivo reconcile --requeue" "$tmp/behind.err" || fail "exit 78 without the command: $(cat "$tmp/behind.err")"
  [ -z "$(unposted | comm -3 - <(echo "$lost"))" ] || fail "the run that stopped moved files"
  status=0
  "$bin" reconcile --work-dir "$work" --state-dir "$tmp/state" --db "$conninfo" --format csv >"$tmp/listed.csv" || status=$?
  [ $status = 1 ] || fail "reconcile exited $status, not 1"
  listed=$(tail -n +2 "$tmp/listed.csv" | tr -d '\r' | awk -F, '$2 == "FisiereTransferate" { print $3 }' | sort)
  [ "$listed" = "$lost" ] || fail "reconcile listed other files than those whose postings were lost:
$(diff <(echo "$lost") <(echo "$listed"))"
  "$bin" reconcile --requeue --work-dir "$work" --state-dir "$tmp/state" --db "$conninfo" >/dev/null || fail "reconcile --requeue failed"
  # Failed files whose error-log and journal rows were lost too are listed as forgotten; they go back by
  # name, to fail again with rows of their own.
  forgotten=$(tail -n +2 "$tmp/listed.csv" | tr -d '\r' | awk -F, '$2 == "FisiereCuEroare" { print $2 "/" $3 }')
  if [ -n "$forgotten" ]; then
    echo "failed files forgotten with the primary: $(echo "$forgotten" | wc -l)"
    # shellcheck disable=SC2086  # generated names, without blanks
    "$bin" requeue --work-dir "$work" --state-dir "$tmp/state" $forgotten >/dev/null || fail "requeue of the forgotten failed files failed"
  fi
  [ -z "$(unposted)" ] || fail "reconcile --requeue left files without a posting in FisiereTransferate/"
fi

# The runs after the failover, until the work folder is empty.
for ((run = 1; $(left) > 0; run++)); do
  [ $run -le 5 ] || fail "the work folder is not empty after 5 runs"
  status=0
  importmivo 2>>"$tmp/after.err" >/dev/null || status=$?
  [ $status -le 1 ] || fail "run $run after the failover exited $status: $(cat "$tmp/after.err")"
done

twice=$(on_b "SELECT f || ' x' || n FROM (SELECT nume_fisier, count(*) FROM failover_postings GROUP BY 1) AS p(f, n)
             WHERE n > 1")
[ -z "$twice" ] || fail "posted twice: $twice"
missing=$(unposted)
[ -z "$missing" ] || fail "in FisiereTransferate/ without a posting: $missing"
strays=$(comm -13 <(processed) <(on_b "SELECT nume_fisier FROM failover_postings" | sort))
[ -z "$strays" ] || fail "postings of files that are not in FisiereTransferate/: $strays"
status=0
"$bin" reconcile --work-dir "$work" --state-dir "$tmp/state" --db "$conninfo" >"$tmp/reconcile.out" || status=$?
[ $status = 0 ] || fail "reconcile finds something after the runs: $(cat "$tmp/reconcile.out")"
echo "failover ($mode): $(moved) files in FisiereTransferate/, each posted once; nothing left in the work folder"
