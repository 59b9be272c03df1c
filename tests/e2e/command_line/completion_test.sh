#!/usr/bin/env bash
# The bash completion of the three programs offers their options, and cvframes' targets.
set -uo pipefail
dir=${1:?completions folder}
status=0
complete_words() {  # program, then the words on the line; the last is being completed
    local program=$1
    shift
    COMP_WORDS=("$program" "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    "_$program"
    printf '%s\n' "${COMPREPLY[@]}"
}
expect() {  # what, expected lines, actual lines
    if [[ "$2" == "$3" ]]; then
        echo "ok: $1"
    else
        printf 'FAIL: %s\n--- expected:\n%s\n--- got:\n%s\n' "$1" "$2" "$3"
        status=1
    fi
}
for program in cvaudio cvcal cvframes; do
    # shellcheck disable=SC1090
    source "$dir/$program"
done
expect "cvaudio options" $'--koe\n--lupa\n--help\n--version' "$(complete_words cvaudio --)"
expect "cvaudio --k" "--koe" "$(complete_words cvaudio --k)"
expect "nothing after cvaudio --koe" "" "$(complete_words cvaudio --koe "")"
expect "cvcal options" $'--hae\n--pyyda\n--help\n--version' "$(complete_words cvcal --)"
expect "cvcal --hae hours" $'12\n24\n48' "$(complete_words cvcal --hae "")"
expect "cvframes options" $'--live\n--plot\n--wav\n--help\n--version' "$(complete_words cvframes --)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"
touch "$work/levels.png" "$work/notes.txt" "$work/capture.frames"
cd "$work" || exit 1
expect "cvframes --wav: folders" "out" "$(complete_words cvframes --wav "")"
expect "cvframes --plot: pictures and folders" $'levels.png\nout' "$(complete_words cvframes --plot "")"
expect "cvframes FILE: files" "capture.frames" "$(complete_words cvframes --live ca)"
exit $status
