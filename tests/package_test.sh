#!/usr/bin/env bash
# The Debian package and the systemd units, checked with the tools an administrator would use.
#   package_test.sh build    DIR BUILD_DIR   cpack: the package into DIR, unpacked into DIR/root
#   package_test.sh contents DIR BINARY      what the package installs and how its scripts set up
#   package_test.sh lintian  DIR             lintian reports no error and no warning
#   package_test.sh units    SOURCE BINARY   systemd-analyze verify and security
# Exit status 77 (a skip for ctest) where a tool is missing, with a message saying which.
set -euo pipefail
step=$1
shift

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  status=1
}
status=0

case $step in
build)
  dir=$1 build=$2
  command -v cpack >/dev/null || skip "cpack is not installed"
  command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$build" && cpack -G DEB -B "$dir") >"$dir/cpack.log" 2>&1 || {
    cat "$dir/cpack.log"
    exit 1
  }
  deb=$(ls "$dir"/importmivo_*.deb)
  dpkg-deb -x "$deb" "$dir/root"
  dpkg-deb -e "$deb" "$dir/control"
  ;;

contents)
  dir=$1 binary=$2
  [ -d "$dir/root" ] || skip "no package was built (see Package.Build)"
  root=$dir/root
  for f in etc/importmivo/importmivo.conf usr/bin/importmivo usr/share/man/man1/importmivo.1.gz \
    usr/lib/sysusers.d/importmivo.conf usr/lib/tmpfiles.d/importmivo.conf \
    usr/lib/systemd/system/importmivo.service usr/lib/systemd/system/importmivo.timer \
    usr/lib/systemd/system/importmivo-watch.service usr/lib/systemd/system/importmivo@.service \
    usr/lib/systemd/system/importmivo@.timer usr/lib/systemd/system/importmivo-watch@.service \
    usr/share/doc/importmivo/examples/importmivo-instance.conf usr/share/doc/importmivo/examples/importmivo-notify@.service \
    usr/share/doc/importmivo/examples/importmivo.json usr/share/doc/importmivo/examples/importmivo-rules.yml \
    usr/share/doc/importmivo/copyright usr/share/doc/importmivo/changelog.gz usr/share/doc/importmivo/README.md \
    usr/share/doc/importmivo/doc/operator.md usr/share/doc/importmivo/doc/page.png \
    usr/share/importmivo/sql/server/install.sql; do
    [ -f "$root/$f" ] || fail "the package lacks /$f"
  done
  # The notify example is no installed unit: it runs unsandboxed, as the administrator copies it.
  [ ! -e "$root/usr/lib/systemd/system/importmivo-notify@.service" ] || fail "importmivo-notify@.service is installed as a unit"
  gzip -t "$root/usr/share/doc/importmivo/changelog.gz" || fail "changelog.gz is not gzip"
  grep -qx /etc/importmivo/importmivo.conf "$dir/control/conffiles" || fail "the configuration is not a conffile"
  for s in postinst prerm postrm; do
    [ -x "$dir/control/$s" ] || fail "no executable $s"
    sh -n "$dir/control/$s" || fail "$s: syntax error"
  done
  # The shipped configuration is one the program accepts (every key known, every value good).
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  out=$("$binary" requeue --config "$root/etc/importmivo/importmivo.conf" --work-dir "$work" 2>&1) ||
    fail "the shipped configuration is refused: $out"
  # So is an instance's, made as the operator's guide says, with every key the run reads (its state
  # folder made as StateDirectory= would).
  mkdir -p "$work/state/firma1/pagina"
  sed -e 's/INSTANCE/firma1/g' -e "s|/var/lib/importmivo/|$work/state/|" \
    "$root/usr/share/doc/importmivo/examples/importmivo-instance.conf" >"$work/firma1.conf"
  grep -q "^work-dir = /srv/importmivo/firma1/$" "$work/firma1.conf" || fail "the instance's work folder is not its own"
  # A run over an empty folder connects to nothing; the page, which reads the database, cannot be written.
  out=$("$binary" --config "$work/firma1.conf" --instance firma1 --work-dir "$work" \
    --db "host=/nonexistent-socket-dir port=1" 2>&1) || fail "the instance's configuration is refused: $out"
  grep -q '^importmivo_last_run_exit_status{importmivo_instance="firma1"} 0$' "$work/state/firma1/importmivo.prom" ||
    fail "the instance's metrics lack its label: $(cat "$work/state/firma1/importmivo.prom" 2>&1)"
  # The user, the groups and the folders, as the maintainer script makes them, in a root of their own:
  # each role with what it needs (the operator's guide, "Who can do what").
  if command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
    sysroot=$work/sysroot
    mkdir -p "$sysroot/etc" "$sysroot/usr/sbin"
    systemd-sysusers --root="$sysroot" "$root/usr/lib/sysusers.d/importmivo.conf"
    uid=$(awk -F: '$1 == "importmivo" { print $3 }' "$sysroot/etc/passwd")
    [ -n "$uid" ] && [ "$uid" -lt 1000 ] || fail "no system user importmivo in $(cat "$sysroot/etc/passwd")"
    gid() { awk -F: -v g="$1" '$1 == g { print $3 }' "$sysroot/etc/group"; }
    members() { awk -F: -v g="$1" '$1 == g { print $4 }' "$sysroot/etc/group"; }
    for g in importmivo importmivo-drop importmivo-page; do
      [ -n "$(gid "$g")" ] && [ "$(gid "$g")" -lt 1000 ] || fail "no system group $g in $(cat "$sysroot/etc/group")"
    done
    # The importer reads what the dropper drops; nobody else is put in the group that reads the configuration.
    [ "$(members importmivo-drop)" = importmivo ] || fail "importmivo-drop's members: $(members importmivo-drop)"
    [ -z "$(members importmivo)" ] || fail "importmivo's members: $(members importmivo)"
    [ -z "$(members importmivo-page)" ] || fail "importmivo-page's members: $(members importmivo-page)"
    systemd-tmpfiles --root="$sysroot" --create "$root/usr/lib/tmpfiles.d/importmivo.conf"
    # What: mode, owner and group, each folder as its role needs it.
    expect() {
      local path=$1 want=$2 got
      got=$(stat -c '%a %u %g' "$sysroot/$path" 2>&1)
      [ "$got" = "$want" ] || fail "/$path: $got, not $want"
    }
    # The dropper's group writes the work folder (setgid: what it drops is that group's; sticky: it
    # removes or renames nothing of the importer's), and no output folder.
    expect srv/zek "3770 $uid $(gid importmivo-drop)"
    for d in srv/zek/FisiereTransferate srv/zek/FisiereCuEroare srv/zek/FisiereNetratate; do
      expect "$d" "750 $uid $(gid importmivo)"
    done
    # Others reach a file of the state folder only by its name; the page's readers read its folder.
    expect var/lib/importmivo "711 $uid $(gid importmivo)"
    expect var/lib/importmivo/pagina "2750 $uid $(gid importmivo-page)"
    # The shipped configuration's page is there.
    grep -qx "page = /var/lib/importmivo/pagina/importmivo.html" "$root/etc/importmivo/importmivo.conf" ||
      fail "the shipped configuration's page is not in /var/lib/importmivo/pagina"
    # The maintainer script sets the configuration's group to importmivo, not readable by others.
    grep -q "chgrp importmivo /etc/importmivo/importmivo.conf" "$dir/control/postinst" &&
      grep -q "chmod 0640 /etc/importmivo/importmivo.conf" "$dir/control/postinst" ||
      fail "postinst does not keep the configuration from others"
  else
    echo "systemd-sysusers or systemd-tmpfiles is not installed: the user and the folders are not checked"
  fi
  ;;

lintian)
  dir=$1
  command -v lintian >/dev/null || skip "lintian is not installed (apt-get install lintian)"
  deb=$(ls "$dir"/importmivo_*.deb 2>/dev/null) || skip "no package was built (see Package.Build)"
  report=$(lintian "$deb" 2>&1 | grep -v '^running with root privileges' || true)
  echo "$report"
  if echo "$report" | grep -E '^[EW]: '; then fail "lintian reports errors or warnings"; fi
  ;;

units)
  source=$1 binary=$2
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  units=$(mktemp -d)
  trap 'rm -rf "$units"' EXIT
  cp "$source"/contrib/systemd/* "$units/"
  # verify wants the program where ExecStart= says; the built one stands in for /usr/bin/importmivo.
  sed -i "s|/usr/bin/importmivo|$binary|" "$units"/*.service
  # The templates are checked as an instance (firma1), as systemctl would load them.
  out=$(cd "$units" && systemd-analyze verify --man=no importmivo.service importmivo-watch.service \
    importmivo.timer importmivo-notify@.service importmivo@firma1.service importmivo@firma1.timer \
    importmivo-watch@firma1.service 2>&1) || fail "systemd-analyze verify failed: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  for u in importmivo.service importmivo-watch.service importmivo@firma1.service importmivo-watch@firma1.service; do
    # --threshold: exposure out of 100, so 30 is 3.0.
    score=$(systemd-analyze security --offline=true "$units/$u" 2>&1 | tail -1)
    echo "$score"
    systemd-analyze security --offline=true --threshold=30 "$units/$u" >/dev/null 2>&1 ||
      fail "$u is exposed above 3.0: $score"
  done
  # Each instance reads its own settings, labels its metrics and writes only its own folders.
  for u in importmivo@.service importmivo-watch@.service; do
    for line in "ExecStart=/usr/bin/importmivo --config /etc/importmivo/%i.conf --instance %i" \
      "ReadWritePaths=/srv/importmivo/%i" "StateDirectory=importmivo/%i"; do
      grep -q "^$line" "$source/contrib/systemd/$u" || fail "$u lacks $line"
    done
  done
  # Nobody but the importer lists the state folders; the units make them so.
  for u in importmivo.service importmivo-watch.service importmivo@.service importmivo-watch@.service; do
    grep -qx "StateDirectoryMode=0711" "$source/contrib/systemd/$u" || fail "$u lacks StateDirectoryMode=0711"
  done
  ;;
*)
  echo "unknown step $step" >&2
  exit 2
  ;;
esac
exit $status
