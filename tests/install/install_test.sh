#!/usr/bin/env bash
# scripts/install below a temporary DESTDIR: what lands where, the modes it sets, and that a
# reinstall replaces the program but keeps the settings, job and login files byte for byte.
#
#   install_test.sh <source dir> <build dir> <built zeltor>
set -euo pipefail
source_dir=$1
build_dir=$2
built_program=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

check() { # check <description> <command...>
    local what=$1
    shift
    if ! "$@"; then
        printf 'FAILED: %s\n' "$what" >&2
        failures=$((failures + 1))
    fi
}
mode_is() { # mode_is <octal> <path>
    local actual
    actual=$(stat -c '%a' "$2")
    [[ "$actual" == "$1" ]] || {
        printf '  %s has mode %s, expected %s\n' "$2" "$actual" "$1" >&2
        return 1
    }
}
run_install() { # run_install <destdir> <arguments...>; output in $work/out
    local dest=$1
    shift
    DESTDIR=$dest "$source_dir/scripts/install" --build-dir "$build_dir" --group root "$@" \
        >"$work/out" 2>&1 || {
        cat "$work/out" >&2
        echo "FAILED: scripts/install $* exited with an error" >&2
        exit 1
    }
}

dest=$work/dest
folder=$dest/opt/zeltor
keys=$dest/var/lib/zeltor

# A first install into an empty tree.
run_install "$dest"
check "the program is installed and executable" test -x "$folder/zeltor"
check "the installed program is the built one" cmp -s "$built_program" "$folder/zeltor"
check "the installed program finds all its libraries" \
    bash -c "ldd '$folder/zeltor' >'$work/ldd' && ! grep -q 'not found' '$work/ldd'"
check "only the program and its resources are installed (no tests, no nxserver)" \
    test "$(ls "$folder" | tr '\n' ' ')" = "share zeltor "
check "the menu entry starts the installed program" \
    grep -qx 'Exec=/opt/zeltor/zeltor' "$folder/share/applications/zeltor.desktop"
check "the program folder is 0750" mode_is 750 "$folder"
check "the key folder is 0750" mode_is 750 "$keys"
check "no resource is readable by others" \
    test -z "$(find "$folder" -perm /o=rwx -print -quit)"
check "ownership is skipped below DESTDIR and said so" grep -q 'ownership left' "$work/out"
check "the next step is printed" grep -qF 'sudo /opt/zeltor/zeltor -install' "$work/out"

# The files the program keeps beside itself, as a run would leave them (too open on purpose),
# a key file, and a damaged program and resource that a reinstall must replace.
printf '[Ukázka]\r\nAktivni=1\r\nDatabaze=ukazka\r\n' >"$folder/Rodarari.ini"
printf '[Nastaveni]\r\nEPassword=x\r\n' >"$folder/zeltor.ini"
printf '[Logins]\r\nA=b\r\n' >"$folder/Login.ini"
printf 'Spuštění programu\r\n' >"$folder/ZeltorLog.txt"
head -c 32 /dev/urandom >"$keys/secret.key"
chmod 0644 "$folder/Rodarari.ini" "$folder/zeltor.ini" "$folder/ZeltorLog.txt" "$keys/secret.key"
chmod 0666 "$folder/Login.ini"
mkdir "$work/before"
cp -p "$folder"/*.ini "$folder/ZeltorLog.txt" "$keys/secret.key" "$work/before/"
echo damaged >"$folder/zeltor"
echo damaged >"$folder/share/icons/hicolor/scalable/apps/zeltor.svg"

run_install "$dest"
check "a reinstall replaces the program" cmp -s "$built_program" "$folder/zeltor"
check "a reinstall replaces the resources" \
    cmp -s "$source_dir/src/resources/icon/zeltor.svg" \
    "$folder/share/icons/hicolor/scalable/apps/zeltor.svg"
for name in Rodarari.ini zeltor.ini Login.ini ZeltorLog.txt; do
    check "a reinstall keeps $name byte for byte" cmp -s "$work/before/$name" "$folder/$name"
done
check "a reinstall keeps the key file" cmp -s "$work/before/secret.key" "$keys/secret.key"
for name in Rodarari.ini zeltor.ini Login.ini; do
    check "$name is 0600" mode_is 600 "$folder/$name"
done
check "the log is 0640" mode_is 640 "$folder/ZeltorLog.txt"
check "the key file is 0640" mode_is 640 "$keys/secret.key"
check "the program folder stays 0750" mode_is 750 "$folder"

# Another prefix.
run_install "$work/other" --prefix /srv/zalohy
check "--prefix installs the program there" test -x "$work/other/srv/zalohy/zeltor"
check "--prefix: the folder is 0750" mode_is 750 "$work/other/srv/zalohy"
check "--prefix: the menu entry starts the program there" \
    grep -qx 'Exec=/srv/zalohy/zeltor' "$work/other/srv/zalohy/share/applications/zeltor.desktop"
check "--prefix: the next step names it" grep -qF 'sudo /srv/zalohy/zeltor -install' "$work/out"

((failures == 0)) || exit 1
echo "install layout: all checks passed"
