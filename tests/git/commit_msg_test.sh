#!/bin/bash
# commit_msg_test.sh HOOKS_DIR: the commit-msg hook, installed as
# CONTRIBUTING.md says (core.hooksPath), in a repository of the test's own:
# each message either commits or is refused.
set -eu
hooks="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

git init -q "$tmp/repo"
cd "$tmp/repo"
git config user.name test
git config user.email test@example.invalid
git config core.hooksPath "$hooks"

repeat() { printf "%${2}s" '' | sed "s/ /$1/g"; }
# expected result | message
cases=(
    "commits|$(repeat x 72)"
    "refused|$(repeat x 73)"
    "commits|Short subject

$(repeat y 200)"
    "commits|$(repeat é 72)"
    "refused|$(repeat é 73)"
    "refused|

$(repeat x 73)"
)
n=0
for c in "${cases[@]}"; do
    n=$((n + 1))
    want="${c%%|*}"
    message="${c#*|}"
    if git commit -q --allow-empty -m "$message" 2>"$tmp/err"; then got=commits; else got=refused; fi
    [ "$got" = "$want" ] || fail "case $n: $got, expected $want: $(head -c 100 <<<"$message")"
    if [ "$got" = refused ] && ! grep -q 'at most 72' "$tmp/err"; then
        fail "case $n: refused without saying why: $(cat "$tmp/err")"
    fi
done
# The editor's comment lines are not the subject.
printf '# %s\nA subject\n' "$(repeat c 100)" >"$tmp/msg"
git commit -q --allow-empty --cleanup=strip -F "$tmp/msg" || fail "a long comment line was taken for the subject"

[ "$fails" -eq 0 ] || exit 1
echo "all cases passed"
