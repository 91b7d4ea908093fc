#!/usr/bin/env bash
# Runs tools/install-packages against fake dpkg-query, apt-get, sudo and id, and checks what it
# installs, how, and what it says; nothing is installed. Then checks that the README's first
# commands, which a new machine starts with, run it and then the demo and the tests.
# Usage: check_install_packages.sh SCRIPT README
set -uo pipefail
script=$1
readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Fake tools in $work/bin; they log their calls to $work/log. FAKE_INSTALLED lists the
# packages dpkg-query reports; FAKE_UID is what id -u prints; FAKE_APT_FAILS makes apt-get fail,
# FAKE_SUDO_REFUSES sudo.
mkdir "$work/bin" "$work/bin-nosudo"
cat > "$work/bin/dpkg-query" <<'FAKE'
#!/bin/bash
package=${!#}
for p in $FAKE_INSTALLED; do
  if [[ $p == "$package" ]]; then echo -n "install ok installed"; exit 0; fi
done
echo "dpkg-query: no packages found matching $package" >&2
exit 1
FAKE
cat > "$work/bin/apt-get" <<'FAKE'
#!/bin/bash
echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >> "$FAKE_LOG"
[[ -z ${FAKE_APT_FAILS:-} ]]
FAKE
cat > "$work/bin/sudo" <<'FAKE'
#!/bin/bash
echo "sudo $1" >> "$FAKE_LOG"
[[ -z ${FAKE_SUDO_REFUSES:-} ]] || { echo "sudo: a password is required" >&2; exit 1; }
exec "$@"
FAKE
cat > "$work/bin/id" <<'FAKE'
#!/bin/bash
echo "$FAKE_UID"
FAKE
chmod +x "$work"/bin/*
for tool in dpkg-query apt-get id; do ln -s "$work/bin/$tool" "$work/bin-nosudo/$tool"; done
# env, which the script runs apt-get through, and true, which it asks sudo for first, from the
# system.
for tool in env true; do
  ln -s "$(type -P "$tool")" "$work/bin/$tool"
  ln -s "$(type -P "$tool")" "$work/bin-nosudo/$tool"
done

all_build="cmake g++ make pkg-config libgtest-dev libgmock-dev libpng-dev libgif-dev nlohmann-json3-dev"

# run NAME BIN UID INSTALLED ARGS...: runs the script, keeping its status, output and log.
run() {
  local name=$1 bin=$2 uid=$3 installed=$4
  shift 4
  : > "$work/log"
  output=$(env -u DEBIAN_FRONTEND PATH="$work/$bin" FAKE_LOG="$work/log" FAKE_UID="$uid" FAKE_INSTALLED="$installed" \
           FAKE_APT_FAILS="${apt_fails:-}" FAKE_SUDO_REFUSES="${sudo_refuses:-}" /bin/bash "$script" "$@" 2>&1)
  status=$?
  log=$(cat "$work/log")
  current=$name
}

expect() {  # expect WHAT ACTUAL WANTED
  if [[ $2 != "$3" ]]; then
    echo "FAIL [$current] $1:"
    echo "  got:    $2"
    echo "  wanted: $3"
    failures=$((failures + 1))
  fi
}

run "nothing missing" bin 1000 "$all_build"
expect status "$status" 0
expect output "$output" "install-packages: the 9 packages needed are installed"
expect log "$log" ""

run "root installs what is missing" bin 0 "cmake g++ make libgtest-dev libgmock-dev libpng-dev nlohmann-json3-dev"
expect status "$status" 0
expect log "$log" "apt-get update DEBIAN_FRONTEND=
apt-get install -y pkg-config libgif-dev DEBIAN_FRONTEND=noninteractive"
expect output "$output" "install-packages: installing pkg-config libgif-dev
install-packages: installed pkg-config libgif-dev"

run "a user goes through sudo" bin 1000 "cmake g++ make pkg-config libgtest-dev libgmock-dev libpng-dev libgif-dev"
expect status "$status" 0
expect log "$log" "sudo true
sudo apt-get
apt-get update DEBIAN_FRONTEND=
sudo env
apt-get install -y nlohmann-json3-dev DEBIAN_FRONTEND=noninteractive"
expect output "$output" "install-packages: installing nlohmann-json3-dev (through sudo)
install-packages: installed nlohmann-json3-dev"

run "a user without sudo is told" bin-nosudo 1000 "$all_build"
expect status "$status" 0
run "a user without sudo is told" bin-nosudo 1000 "cmake"
expect status "$status" 1
expect log "$log" ""
expect output "$output" "install-packages: missing g++ make pkg-config libgtest-dev libgmock-dev libpng-dev libgif-dev nlohmann-json3-dev; there is no sudo to install them with
install-packages: to install them as root, run su -c '$script' here (it asks for root's password), then this command again"

sudo_refuses=1 run "a user whom sudo refuses is told the way round" bin 1000 "$all_build" --ci
expect status "$status" 1
expect log "$log" "sudo true"
expect output "${output#*$'\n'}" "sudo: a password is required
install-packages: sudo refused, so nothing was installed
install-packages: to install them as root, run su -c '$script --ci' here (it asks for root's password), then this command again"

run "CI's packages too" bin 0 "$all_build" --ci
expect status "$status" 0
expect log "$log" "apt-get update DEBIAN_FRONTEND=
apt-get install -y libbenchmark-dev libstb-dev clang-14 libclang-rt-14-dev clang-format valgrind DEBIAN_FRONTEND=noninteractive"

apt_fails=1 run "a failed install fails" bin 0 ""
expect status "$status" 1
expect output "${output%%$'\n'*}" "install-packages: installing $all_build"

run "an unknown argument" bin 0 "$all_build" --everything
expect status "$status" 2

# The first code block of the README: the set-up and the demo, then the tests. Comments after
# the commands are dropped, and the blanks that align them.
current="the README's first commands"
commands=()
inside=0
while IFS= read -r line; do
  if [[ $line == '```'* ]]; then
    ((inside)) && break
    inside=1
  elif ((inside)); then
    command=${line%%#*}
    commands+=("${command%"${command##*[! ]}"}")
  fi
done < "$readme"
expect "commands" "${#commands[@]}" 2
expect "first command" "${commands[0]:-}" "tools/install-packages && cmake --workflow --preset demo"
expect "second command" "${commands[1]:-}" "tools/install-packages && cmake --workflow --preset test"
[[ -x $script ]] || expect "the script is executable" no yes

if ((failures)); then exit 1; fi
echo "install-packages: every case as expected"
