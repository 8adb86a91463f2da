# Sourced by the scripts that make a virtual environment. Defines
# find_python312, which prints the path of the CPython 3.12 to make it from:
# the newest 3.12 that pyenv has (a release before its own candidates: 3.12.0
# before 3.12.0rc1), else the first `python3.12` on the PATH that runs, trying
# each in PATH order (a pyenv shim on the PATH fails when pyenv has no 3.12);
# it prints nothing when there is none. It uses no glob and tolerates commands
# that fail, so it behaves the same under any shell options of the caller
# (errexit, nounset, pipefail, failglob, nullglob).
is_python312() {
  [ -x "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' \
    >/dev/null 2>&1
}

find_python312() {
  local root="" versions="" candidate=""
  if command -v pyenv >/dev/null 2>&1; then
    root="$(pyenv root 2>/dev/null || true)"
  fi
  if [ -n "$root" ] && [ -d "$root/versions" ]; then
    # Version order ranks 3.12.0rc1 above 3.12.0; a `~` before a candidate's
    # tag (a, b or rc) ranks it below the release, and is taken off again.
    versions="$(find "$root/versions" -mindepth 1 -maxdepth 1 -name '3.12.*' -printf '%f\n' \
      2>/dev/null | sed -E 's/^(3\.12\.[0-9]+)((a|b|rc)[0-9]+)$/\1~\2/' | sort -rV \
      | sed -E 's/~((a|b|rc)[0-9]+)$/\1/' || true)"
    while IFS= read -r candidate; do
      if [ -n "$candidate" ] && is_python312 "$root/versions/$candidate/bin/python3"; then
        printf '%s\n' "$root/versions/$candidate/bin/python3"
        return 0
      fi
    done <<<"$versions"
  fi
  while IFS= read -r candidate; do
    if [ -n "$candidate" ] && is_python312 "$candidate"; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done <<<"$(type -ap python3.12 2>/dev/null || true)"
  return 0
}
