#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks the installed tree:
# the program runs, the manual pages render without warnings, the systemd
# unit passes systemd-analyze (when that tool exists), and the first
# configuration file is accepted. Then the same tree installed with another
# prefix (--prefix /usr): every path the installed files name follows it.
# Arguments: build directory, then the installed paths of the program, the
# two manual pages, the examples folder, the unit and the configuration file.
set -euo pipefail
build=$1 program=$2 page1=$3 page5=$4 examples=$5 unit=$6 config=$7

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

DESTDIR=$dest "${CMAKE:-cmake}" --install "$build" >/dev/null
socket_unit=${unit%/*}/corvex.socket
for f in "$program" "$page1" "$page5" "$unit" "$socket_unit" "$config" "$examples/corvex.json" \
  "${examples%/examples}/prometheus/corvex-rules.yml"; do
  [[ -f $dest$f ]] || fail "not installed: $f"
done
[[ -x $dest$program ]] || fail "not executable: $program"

version=$(timeout 10 "$dest$program" --version --mono)
[[ $version == *"(version "*", build "*")"* ]] || fail "--version printed: $version"

# man warns on standard error about anything groff cannot lay out cleanly.
for page in "$page1" "$page5"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$dest$page" 2>&1 >/dev/null) ||
    fail "man could not render $page: $warnings"
  [[ -z $warnings ]] || fail "man warns about $page: $warnings"
done

if command -v systemd-analyze >/dev/null; then
  # verify wants the programs and manual pages the unit names where it says;
  # a copy that points into the staged tree stands in for the installed unit.
  mkdir "$dest/verify"
  sed "s#$program#$dest$program#g" "$dest$unit" >"$dest/verify/corvex.service"
  cp "$dest$socket_unit" "$dest/verify/corvex.socket"
  report=$(MANPATH=$dest${page1%/man1/*} systemd-analyze verify "$dest/verify/corvex.service" \
    "$dest/verify/corvex.socket" 2>&1) ||
    fail "systemd-analyze verify: $report"
  [[ -z $report ]] || fail "systemd-analyze verify reports: $report"
else
  echo "systemd-analyze not found: unit not verified"
fi

shown=$(timeout 10 "$dest$program" --showcfg --mono --config "$dest$config" 2>&1) ||
  fail "the installed configuration is refused: $shown"

# A second install keeps an edited configuration file.
echo '{"tunnels": []}' >"$dest$config"
DESTDIR=$dest "${CMAKE:-cmake}" --install "$build" >/dev/null
[[ $(cat "$dest$config") == '{"tunnels": []}' ]] || fail "the configuration file was overwritten"
# Another prefix at install time: the files that name installed paths name
# the ones of this install, not those of the configured prefix.
configured=${program%/bin/corvex}
usr=$dest/usr-install
DESTDIR=$usr "${CMAKE:-cmake}" --install "$build" --prefix /usr >/dev/null
for f in /usr/bin/corvex /usr/share/man/man1/corvex.1 /usr/share/man/man5/corvex.json.5 \
  /usr/lib/systemd/system/corvex.service /usr/lib/systemd/system/corvex.socket \
  /etc/corvex/corvex.json \
  /usr/share/doc/corvex/examples/corvex.json /usr/share/doc/corvex/prometheus/corvex-rules.yml; do
  [[ -f $usr$f ]] || fail "not installed with --prefix /usr: $f"
done
grep -qx 'ExecStart=/usr/bin/corvex --foreground --mono --config /etc/corvex/corvex.json' \
  "$usr/usr/lib/systemd/system/corvex.service" || fail "the unit names other paths than /usr's"
grep -q '^\.I /etc/corvex/corvex.json$' "$usr/usr/share/man/man1/corvex.1" ||
  fail "corvex(1) does not name /etc/corvex/corvex.json"
grep -qF '/usr/share/doc/corvex/prometheus/corvex\-rules.yml' "$usr/usr/share/man/man5/corvex.json.5" ||
  fail "corvex.json(5) does not name the installed alert rules"
if [[ $configured != /usr ]]; then
  named=$(grep -rlF "$configured/" "$usr/usr/share/man" "$usr/usr/lib" "$usr/etc" || true)
  [[ -z $named ]] || fail "installed with --prefix /usr, these name $configured: $named"
fi
echo "installed tree checked"
