#!/usr/bin/env bash
# scripts/release.sh end to end, with a CA and a code-signing certificate made here and thrown away:
#  - each refusal refuses, says why, and writes nothing (the repository and the script's temporary
#    folder are as they were), and the password never shows in any output;
#  - a signed release from a clean clone verifies against that CA (and not against another), its
#    SHA256SUMS checks, it carries the project's version, and without its signature it is byte for
#    byte the reference build of the same tree in another folder;
#  - an unsigned release from a second clone, whose version was changed in project() alone, carries
#    the new version everywhere;
#  - the password reaches openssl and osslsigncode as a file name only, and is left nowhere.
# The signed executable is left in SIGNED_OUT_DIR for the test that runs it under Wine.
#   release_test.sh SOURCE_DIR REFERENCE_EXE WINE_RUN VERSION_INFO_EXE PROJECT_VERSION SIGNED_OUT_DIR
set -euo pipefail
if (($# != 6)); then
    echo "usage: $0 SOURCE_DIR REFERENCE_EXE WINE_RUN VERSION_INFO_EXE PROJECT_VERSION SIGNED_OUT_DIR" >&2
    exit 2
fi
source_dir=$1 reference=$2 wine_run=$3 version_info=$4 version=$5 signed_out=$6
[[ -f $reference ]] || { echo "no reference executable at $reference: build the launcher first" >&2; exit 1; }
rm -rf "$signed_out"

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quelvin-release-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

# --- the throwaway CA and certificates -----------------------------------------------------------

keys=$scratch/keys
mkdir "$keys"
quiet() { "$@" >>"$keys/openssl.log" 2>&1 || { cat "$keys/openssl.log" >&2; fail "$*"; }; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quelvin Throwaway Test CA" \
    -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$keys/ca.key" -out "$keys/ca.pem"
# make_pfx NAME EXTENDED_KEY_USAGE: a certificate from the CA, with its key and the CA, in NAME.pfx.
make_pfx() {
    quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=Quelvin Test Signer ($1)" \
        -keyout "$keys/$1.key" -out "$keys/$1.csr"
    printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$2" >"$keys/$1.ext"
    quiet openssl x509 -req -days 2 -in "$keys/$1.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" \
        -CAcreateserial -extfile "$keys/$1.ext" -out "$keys/$1.pem"
    quiet openssl pkcs12 -export -inkey "$keys/$1.key" -in "$keys/$1.pem" -certfile "$keys/ca.pem" \
        -passout "file:$keys/password" -out "$keys/$1.pfx"
}
# Blanks and a hyphen, so that a password handled as words or options would show.
password="-quelvin pass $(od -An -tx8 -N8 /dev/urandom | tr -d ' ')"
printf '%s\n' "$password" >"$keys/password"
printf 'not the password\n' >"$keys/wrong-password"
: >"$keys/empty-password"
make_pfx signer codeSigning
make_pfx server serverAuth
# The same signer in the older format (RC2 and 3DES) that OpenSSL 3 reads only through its legacy
# provider, as many issued .pfx files still are.
quiet openssl pkcs12 -export -legacy -inkey "$keys/signer.key" -in "$keys/signer.pem" -certfile "$keys/ca.pem" \
    -passout "file:$keys/password" -out "$keys/legacy.pfx"
printf 'not a PKCS#12 file\n' >"$keys/garbage.pfx"
signing=(--sign "$keys/signer.pfx" --password-file "$keys/password" --ca-file "$keys/ca.pem")

# --- openssl and osslsigncode record their arguments ---------------------------------------------

shims=$scratch/shims argv_log=$scratch/argv.log
mkdir "$shims"
: >"$argv_log"
for tool in openssl osslsigncode; do
    real=$(command -v "$tool") || fail "$tool is not installed"
    printf '#!/usr/bin/env bash\nprintf "%%s\\n" "%s $*" >>%q\nexec %q "$@"\n' "$tool" "$argv_log" "$real" >"$shims/$tool"
    chmod +x "$shims/$tool"
done

# --- running the release -------------------------------------------------------------------------

release_tmp=$scratch/tmp
mkdir "$release_tmp"
# release REPO ARGS...: runs REPO's release script; sets status, and its output in out and err.
# run_as: a prefix for the release's command, for the one case that must not run as root.
run_as=()
release() {
    local repo=$1
    shift
    status=0
    (cd "$repo" && PATH="$shims:$PATH" TMPDIR="$release_tmp" "${run_as[@]}" bash scripts/release.sh "$@") \
        >"$scratch/out" 2>"$scratch/err" || status=$?
    out=$(<"$scratch/out") err=$(<"$scratch/err")
    [[ $out$err != *"$password"* ]] || fail "the release printed the password"
    [[ -z $(ls -A "$release_tmp") ]] || fail "the release left $(ls -A "$release_tmp") in its temporary folder"
}

# Everything in the repository but Git's own files, with sizes, times and modes, and the content
# of what a release writes.
snapshot() {
    find "$1" -path "$1/.git" -prune -o -printf '%P\t%s\t%T@\t%m\n' | sort
    [[ ! -d $1/build/release ]] || (cd "$1/build/release" && sha256sum -- *)
}

# refuses REPO PATTERN ARGS...: the release with ARGS refuses, with a message matching PATTERN,
# and leaves the repository as it was.
refuses() {
    local repo=$1 pattern=$2 before
    shift 2
    before=$(snapshot "$repo")
    release "$repo" "$@"
    ((status != 0)) || fail "the release did not refuse ($*): $out"
    [[ $err =~ $pattern ]] || fail "the refusal ($*) did not say /$pattern/: $err"
    [[ $(snapshot "$repo") == "$before" ]] || fail "the refusal ($*) changed the repository"
    note "refused: $(grep -m1 -E "$pattern" <<<"$err")"
}

# carries_version EXE VERSION: the executable carries VERSION everywhere.
carries_version() { bash "$(dirname "${BASH_SOURCE[0]}")/../build/version.sh" "$wine_run" "$version_info" "$1" "$2"; }

# --- a clean clone, and a signed release from it -------------------------------------------------

# The working tree the reference was built from, committed in a repository of its own, in a folder
# whose name has blanks and non-ASCII letters.
repo="$scratch/clone one — Ωmega"
mkdir "$repo"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$repo" -xf -
git_quiet() { git -C "$1" -c user.name=Test -c user.email=test@invalid "${@:2}" >/dev/null; }
git_quiet "$repo" init -q
git_quiet "$repo" add -A
git_quiet "$repo" commit -q -m "the tree under test"

release "$repo" "${signing[@]}"
((status == 0)) || fail "the signed release failed: $err"
echo "$out"
exe=$repo/build/release/quelvin-launcher.exe
[[ $out == *"Quelvin launcher $version,"* ]] || fail "the release did not print version $version"
[[ $out == *"build/release/quelvin-launcher.exe"* && $out == *"build/release/SHA256SUMS"* ]] ||
    fail "the release did not print what it made"
made=$(find "$repo/build/release" -mindepth 1 -printf '%f\n' | sort | tr '\n' ' ')
[[ $made == "SHA256SUMS quelvin-launcher.exe " ]] || fail "build/release holds $made"

osslsigncode verify -CAfile "$keys/ca.pem" -in "$exe" >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log" >&2; fail "the signature does not verify against the test CA"; }
grep -q 'Signature verification: ok' "$scratch/verify.log" || fail "no verified signature: $(cat "$scratch/verify.log")"
! osslsigncode verify -CAfile /etc/ssl/certs/ca-certificates.crt -in "$exe" >/dev/null 2>&1 ||
    fail "the signature verifies against the system's CAs too, so the check above proves nothing"
grep -qE "^osslsigncode sign .*-readpass $keys/password( |\$)" "$argv_log" ||
    fail "osslsigncode did not read the password from the file: $(grep '^osslsigncode sign' "$argv_log")"
! grep -qE '^osslsigncode sign .* -(t|ts) ' "$argv_log" || fail "signed with a timestamp, though none was asked for"
note "the signature verifies against the test CA only, with no timestamp"

(cd "$repo/build/release" && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not check"
[[ $(wc -l <"$repo/build/release/SHA256SUMS") == 1 ]] || fail "SHA256SUMS has more than the executable"

osslsigncode remove-signature -in "$exe" -out "$scratch/unsigned.exe" >/dev/null 2>&1 || fail "could not remove the signature"
cmp "$reference" "$scratch/unsigned.exe" ||
    fail "without its signature the release is not the reference build ($reference)"
note "without its signature it is the reference build, byte for byte ($(stat -c %s "$reference") bytes; signed $(stat -c %s "$exe"))"

carries_version "$exe" "$version"
mkdir -p "$signed_out"
cp "$exe" "$signed_out/"

# --- refusals ------------------------------------------------------------------------------------
# Each after the release above, so writing nothing also means leaving that release untouched.

echo "# changed" >>"$repo/README.md"
refuses "$repo" 'uncommitted changes' "${signing[@]}"
git_quiet "$repo" add README.md
refuses "$repo" 'uncommitted changes' "${signing[@]}"
git_quiet "$repo" reset -q --hard
touch "$repo/stray file.txt"
refuses "$repo" 'uncommitted changes' "${signing[@]}"
refuses "$repo" 'uncommitted changes'
rm "$repo/stray file.txt"

refuses "$repo" 'certificate .*missing\.pfx does not exist' \
    --sign "$keys/missing.pfx" --password-file "$keys/password" --ca-file "$keys/ca.pem"
refuses "$repo" 'is not a regular file' --sign "$keys" --password-file "$keys/password" --ca-file "$keys/ca.pem"
cp "$keys/signer.pfx" "$keys/unreadable.pfx"
chmod 000 "$keys/unreadable.pfx"
# A file mode cannot keep root from reading: as root (CI), the release runs as an unprivileged user
# in a user namespace of its own, where the mode holds.
(($(id -u) != 0)) || run_as=(unshare -U)
refuses "$repo" 'cannot be read' --sign "$keys/unreadable.pfx" --password-file "$keys/password" --ca-file "$keys/ca.pem"
run_as=()
refuses "$repo" 'wrong password, or not a PKCS#12' \
    --sign "$keys/garbage.pfx" --password-file "$keys/password" --ca-file "$keys/ca.pem"
refuses "$repo" 'wrong password' --sign "$keys/signer.pfx" --password-file "$keys/wrong-password" --ca-file "$keys/ca.pem"
refuses "$repo" 'wrong password' --sign "$keys/legacy.pfx" --password-file "$keys/wrong-password" --ca-file "$keys/ca.pem"
refuses "$repo" 'password file .* does not exist' \
    --sign "$keys/signer.pfx" --password-file "$keys/missing" --ca-file "$keys/ca.pem"
refuses "$repo" 'password file .* is empty' \
    --sign "$keys/signer.pfx" --password-file "$keys/empty-password" --ca-file "$keys/ca.pem"
refuses "$repo" 'needs --password-file' --sign "$keys/signer.pfx"
refuses "$repo" 'read from a file only' --sign "$keys/signer.pfx" --password "$password"
refuses "$repo" 'go with --sign' --timestamp http://127.0.0.1:9/
refuses "$repo" 'http:// or https://' "${signing[@]}" --timestamp "file:///etc/passwd"
# The certificate was read, then found not to chain to the system's CAs.
refuses "$repo" 'does not verify against /etc/ssl/certs' --sign "$keys/signer.pfx" --password-file "$keys/password"
refuses "$repo" 'does not verify against /etc/ssl/certs' --sign "$keys/legacy.pfx" --password-file "$keys/password"
refuses "$repo" 'not for code signing' --sign "$keys/server.pfx" --password-file "$keys/password" --ca-file "$keys/ca.pem"
# Ignored by Git, so the tree stays clean, yet inside the repository.
cp "$keys/signer.pfx" "$repo/build/signer.pfx"
refuses "$repo" 'inside the repository' --sign "$repo/build/signer.pfx" --password-file "$keys/password" --ca-file "$keys/ca.pem"
cp "$keys/password" "$repo/build/password"
refuses "$repo" 'inside the repository' --sign "$keys/signer.pfx" --password-file "$repo/build/password" --ca-file "$keys/ca.pem"
rm "$repo/build/signer.pfx" "$repo/build/password"

# --- an unsigned release from another clone, with another version ---------------------------------

other="$scratch/b/another clone"
mkdir -p "$scratch/b"
git clone -q "$repo" "$other"
new_version=2.31.405.6
sed -i "s/^project(quelvin-launcher VERSION [0-9.]* /project(quelvin-launcher VERSION $new_version /" "$other/CMakeLists.txt"
grep -q "VERSION $new_version " "$other/CMakeLists.txt" || fail "could not change the version in project()"
git_quiet "$other" commit -q -a -m "version $new_version"
calls=$(wc -l <"$argv_log")
release "$other"
((status == 0)) || fail "the unsigned release failed: $err"
echo "$out"
[[ $out == *"Quelvin launcher $new_version,"* && $out == *unsigned* ]] || fail "the release did not print an unsigned $new_version"
(cd "$other/build/release" && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS of the unsigned release does not check"
! osslsigncode verify -in "$other/build/release/quelvin-launcher.exe" >/dev/null 2>&1 || fail "the unsigned release has a signature"
[[ $(wc -l <"$argv_log") == "$calls" ]] || fail "the unsigned release ran openssl or osslsigncode"
carries_version "$other/build/release/quelvin-launcher.exe" "$new_version"

# --- the password --------------------------------------------------------------------------------

# Every call of openssl and osslsigncode by every release above, refusals included.
! grep -qF -- "$password" "$argv_log" || fail "the password was on a command line: $(grep -F -- "$password" "$argv_log")"
! grep -rqF -- "$password" "$repo" "$other" "$release_tmp" || fail "the password was left in $(grep -rlF -- "$password" "$repo" "$other")"
note "the password went by file name only and was left nowhere"
echo "PASS"
