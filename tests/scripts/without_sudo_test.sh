#!/usr/bin/env bash
# The run and test commands on a machine that lacks packages, started by a user who is neither
# root nor has sudo (a minimal Debian has none): each must stop before doing anything, with one
# line whose commands work when typed as shown. The scripts are the repository's own, copied into
# a folder whose name has a space (the advice must quote it) and run from another folder, on a
# PATH of a few real tools, a dpkg-query that knows no package, and no sudo or apt-get. Run as
# root (CI), they run as the user nobody, whom setpriv really makes them. Typing the advice's
# su command is then done by root itself, with apt-get recording what it was asked to install.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

clone="$work/my clone"
mkdir -p "$clone/scripts" "$work/bin" "$work/elsewhere"
cp "$repo"/scripts/{run,test,install-deps}.sh "$clone/scripts/"
for tool in bash dirname basename sed id cat; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
chmod 755 "$work/bin/dpkg-query"

# What the Windows check installs, asked of the script as root would ask (apt-get only records).
printf '#!/bin/sh\necho "$*" >>"%s/apt-get.log"\n' "$work" >"$work/bin/apt-get"
chmod 755 "$work/bin/apt-get"
windows_packages=()
if ((EUID == 0)); then
  env -i PATH="$work/bin" "$clone/scripts/install-deps.sh" --windows-check >/dev/null ||
    fail "install-deps.sh --windows-check failed as root"
  read -ra windows_packages < <(sed -n 's/.* --no-install-recommends //p' "$work/apt-get.log" 2>/dev/null) || true
  ((${#windows_packages[@]})) || fail "install-deps.sh --windows-check installed nothing"
fi

# As the user without sudo, on a desktop unless `display` is set empty: exit code, standard
# output, standard error.
display=:0
run_unprivileged() {
  local as_user=()
  ((EUID != 0)) || as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  (cd "$work/elsewhere" && "${as_user[@]}" env -i PATH="$work/bin" HOME="$work/elsewhere" ${display:+DISPLAY=$display} "$@" \
    >"$work/out" 2>"$work/err") && status=0 || status=$?
  user=$("${as_user[@]}" id -un)
}

for case in "run.sh --run" "test.sh --all"; do
  script=${case% *} mode=${case#* }
  run_unprivileged "$clone/scripts/$script"
  line=$(cat "$work/err")
  [[ $status != 0 ]] || fail "$script: exit 0 without its packages"
  [[ ! -s $work/out ]] || fail "$script: went on: $(cat "$work/out")"
  (($(wc -l <"$work/err") == 1)) || fail "$script: not one line: $line"
  # The su route: the script by its absolute path, quoted for root's shell.
  expected="su -c '${clone// /\\ }/scripts/install-deps.sh $mode'"
  [[ $line == *"$expected"* ]] || fail "$script: no '$expected' in: $line"
  # The sudo route: the three commands, then logging in again.
  expected="su -, then apt-get install sudo, then usermod -aG sudo $user, then log in again"
  [[ $line == *"$expected"* ]] || fail "$script: no '$expected' in: $line"

  # Typed as shown, the su command installs everything the script needs in one step (the
  # Windows check's packages too, for test.sh).
  if ((EUID == 0)) && [[ $line =~ su\ -c\ \'([^\']*)\' ]]; then
    rm -f "$work/apt-get.log"
    (cd / && env -i PATH="$work/bin" /bin/sh -c "${BASH_REMATCH[1]}" >/dev/null) || fail "$script: the su command failed"
    installed=" $(sed -n 's/.* --no-install-recommends //p' "$work/apt-get.log" 2>/dev/null || true) "
    [[ $installed == *" qt6-base-dev "* ]] || fail "$script: the su command installed no Qt: $installed"
    if [[ $script == test.sh ]]; then
      for package in "${windows_packages[@]}"; do
        [[ $installed == *" $package "* ]] || fail "test.sh: the Windows check's $package is not installed at the start"
      done
    fi
  fi
done

# With sudo, the update and the install take one sudo: a password asked for once.
mkdir "$work/log" && chmod 1777 "$work/log"
printf '#!/bin/sh\necho "$*" >>"%s/log/sudo"\nexit 1\n' "$work" >"$work/bin/sudo"
chmod 755 "$work/bin/sudo"
run_unprivileged "$clone/scripts/test.sh"
calls=$(cat "$work/log/sudo" 2>/dev/null || true)
[[ $calls == "$clone/scripts/install-deps.sh --all" ]] || fail "test.sh: sudo calls other than one for install-deps.sh --all: $calls"

# With no display (over ssh, on a text console) run.sh stops at once with one line saying what
# it needs, before it installs or builds anything.
rm -f "$work/log/sudo"
display=
run_unprivileged "$clone/scripts/run.sh"
[[ $status != 0 ]] || fail "run.sh: exit 0 without a display"
[[ ! -s $work/out && ! -e $work/log/sudo ]] || fail "run.sh: went on without a display"
(($(wc -l <"$work/err") == 1)) && grep -q "needs a desktop session" "$work/err" ||
  fail "run.sh without a display: $(cat "$work/err")"

((failures == 0)) && echo "without sudo: both commands advise as they should"
exit $((failures != 0))
