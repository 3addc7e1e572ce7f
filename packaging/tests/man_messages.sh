#!/usr/bin/env bash
# Every message the programs can give is explained in their manual pages: the message
# formats are taken from the sources and looked for in the rendered pages, with each
# placeholder standing for any text.
#   man_messages.sh SOURCE_DIR
set -uo pipefail
. "$(dirname "$0")/lib.sh"
src=$1

# One paragraph per line, plain ASCII, so a message is never split or hyphenated.
render() {
  LC_ALL=C MANWIDTH=5000 MAN_KEEP_FORMATTING= man -l "$src/docs/man/$1" 2>/dev/null | col -b \
    | sed 's/^ *//' | tr -s ' '
}

# Prints, for the message formats handed to the message printers of the given sources,
# one line each: the format (adjacent literals joined, trailing line end removed), a tab,
# and the format as an extended regular expression in which a placeholder matches any text.
formats() {
  python3 - "$@" <<'PY'
import re, sys
call = re.compile(r'(?:emit_msg|log_msg|fprintf\(\s*stderr\s*,)\s*\(?\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
seen = set()
for path in sys.argv[1:]:
    text = open(path, encoding="utf-8").read()
    for m in call.finditer(text):
        fmt = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1)))
        fmt = fmt.replace('\\"', '"').replace("\\'", "'")
        fmt = re.sub(r'(\\n)+$', '', fmt)
        if not fmt.strip("%s") or "\\n" in fmt or fmt in seen:
            continue
        seen.add(fmt)
        parts = re.split(r'%[-0-9.]*(?:zu|llu|lu|[sducx])', fmt)
        regex = ".+".join(re.escape(re.sub(r"\s+", " ", p)).replace("\\ ", " ") for p in parts)
        print(fmt + "\t" + regex)
PY
}

check() {
  local page=$1
  shift
  local text
  text=$(render "$page")
  [ -n "$text" ] || { fail "$page does not render"; return; }
  local fmt regex
  while IFS=$'\t' read -r fmt regex; do
    grep -Eq -- "$regex" <<<"$text" || fail "$page does not explain: $fmt"
  done < <(formats "$@" | grep -Ev "${skip:-^\$^}")
}

mapfile -t nic < <(find "$src/nicmaint/" -name '*.cc' ! -name '*_test.cc' | sort)
mapfile -t evt < <(find "$src/evtrelay/" -maxdepth 1 -name '*.cc' ! -name '*_test.cc' | sort)
mapfile -t cfg < <(find "$src/evtrelay/config/" -name '*.cc' ! -name '*_test.cc' | sort)
[ ${#nic[@]} -gt 0 ] && [ ${#evt[@]} -gt 0 ] && [ ${#cfg[@]} -gt 0 ] || fail "no sources found under $src"

# The messages counted must not silently drop to none, or the check proves nothing.
[ "$(formats "${nic[@]}" | wc -l)" -ge 40 ] || fail "fewer nicmaint messages found than exist"
check nicmaint.8 "${nic[@]}"
check evtrelay.8 "${evt[@]}"
# The configuration reader's messages, except those of writing the restart policy into
# the firmware, which evtrelay never asks for.
skip_nvram_update='due a failure in running the nvram command|does not support the Auto Restart Policy|^Configuring the Auto Restart Policy to'
skip=$skip_nvram_update check korvane.config.5 "${cfg[@]}"
finish
