# shellcheck shell=bash
# Sourced by the desktop checks (ping-check.sh, windows-gui-check.sh; windows-cross.sh's
# screenshot), which run under Xvfb: the window manager, waiting for windows by their titles,
# and wine's interface font. Processes started here are added to the caller's `pids`, which its
# cleanup ends.

# Starts openbox and waits (up to 5 s) until it manages the screen.
start_window_manager() {
  openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
  for ((i = 0; i < 50; i++)); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
}

# Waits up to $1 seconds for a visible window whose title is exactly $2 (a regular expression);
# prints its id.
window_named() {
  local limit=$(($1 * 10)) id
  for ((i = 0; i < limit; i++)); do
    if id=$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -1) && [[ -n $id ]]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to $1 seconds until no visible window is titled exactly $2.
window_gone() {
  for ((i = 0; i < $1 * 10; i++)); do
    xdotool search --onlyvisible --name "^$2\$" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}

# Qt's widgets under wine ask for the system's dialog font, "MS Shell Dlg", which wine's
# FontSubstitutes send to "Tahoma". This wine does not find its own Tahoma, so the match falls to
# whatever serif face fontconfig lists first. In the current $WINEPREFIX, Liberation Sans stands
# in for Tahoma, so the text is sans as on Windows.
wine_sans_font() {
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Tahoma /t REG_SZ /d 'Liberation Sans' /f \
    >/dev/null 2>&1
}
