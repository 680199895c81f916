#!/usr/bin/env bash
# Makes a release of the launcher from the committed tree (HEAD), built in a clean folder of its own
# with the windows preset, and writes build/release/quelvin-launcher.exe and build/release/SHA256SUMS.
#
#   bash scripts/release.sh [--sign CERT.pfx --password-file FILE [--ca-file CA.pem]] [--timestamp URL]
#
# --sign signs the executable with Authenticode (SHA-256) using the PKCS#12 file CERT.pfx, whose
# password is the first line of FILE; the password is never taken from the command line. The
# signature is verified against --ca-file (default: the system's CA bundle) before the checksum is
# written. --timestamp adds an RFC 3161 timestamp from URL; without it there is none.
#
# Every check runs before anything is written: on uncommitted changes, a missing or unreadable
# certificate or password file, a wrong password, a certificate that does not verify, or a failed
# build or signature, it says why, exits non-zero and leaves build/release as it was.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out_dir=$root/build/release
exe_name=quelvin-launcher.exe
system_ca_bundle=/etc/ssl/certs/ca-certificates.crt

refuse() {
    echo "release: $*" >&2
    echo "release: nothing was written" >&2
    exit 1
}
usage() {
    echo "usage: bash scripts/release.sh [--sign CERT.pfx --password-file FILE [--ca-file CA.pem]] [--timestamp URL]" >&2
    [[ -z ${1:-} ]] || echo "release: $1" >&2
    exit 2
}

cert='' password_file='' ca_file='' timestamp=''
while (($#)); do
    case $1 in
        --sign | --password-file | --ca-file | --timestamp)
            [[ $# -ge 2 && -n $2 ]] || usage "$1 needs a value"
            case $1 in
                --sign) cert=$2 ;;
                --password-file) password_file=$2 ;;
                --ca-file) ca_file=$2 ;;
                --timestamp) timestamp=$2 ;;
            esac
            shift 2
            ;;
        --pass | --password | --pass=* | --password=*)
            usage "the password is read from a file only: --password-file FILE" ;;
        -h | --help) usage ;;
        *) usage "unknown argument: $1" ;;
    esac
done
if [[ -z $cert ]]; then
    [[ -z $password_file && -z $ca_file && -z $timestamp ]] ||
        usage "--password-file, --ca-file and --timestamp go with --sign"
else
    [[ -n $password_file ]] || usage "--sign needs --password-file FILE"
fi
if [[ -n $timestamp && ! $timestamp =~ ^https?://[^[:space:]]+$ ]]; then
    usage "--timestamp wants an http:// or https:// URL, not '$timestamp'"
fi

tools=(git cmake tar sha256sum)
[[ -z $cert ]] || tools+=(openssl osslsigncode)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || refuse "$tool is not installed (bash scripts/install-deps.sh installs it)"
done

# --- the committed tree --------------------------------------------------------------------------

git -C "$root" rev-parse --verify --quiet HEAD >/dev/null || refuse "$root has no commit to release"
changes=$(git -C "$root" status --porcelain --untracked-files=normal)
if [[ -n $changes ]]; then
    echo "release: the working tree has uncommitted changes; commit or stash them first:" >&2
    head -20 <<<"$changes" | sed 's/^/    /' >&2
    refuse "a release is made only from a clean, committed tree"
fi
commit=$(git -C "$root" rev-parse HEAD)

# --- the certificate -----------------------------------------------------------------------------

# readable_file WHAT PATH: PATH is a regular file this user can read.
readable_file() {
    [[ -e $2 ]] || refuse "$1 $2 does not exist"
    [[ -f $2 ]] || refuse "$1 $2 is not a regular file"
    [[ -r $2 ]] || refuse "$1 $2 cannot be read"
}
# secret_file WHAT PATH: a readable file outside the repository, where it can be neither committed
# nor left in a build folder by mistake.
secret_file() {
    readable_file "$1" "$2"
    local real
    real=$(realpath "$2")
    [[ $real != "$root"/* ]] || refuse "$1 $2 lies inside the repository; keep it outside"
}

if [[ -n $cert ]]; then
    secret_file certificate "$cert"
    secret_file "password file" "$password_file"
    [[ -s $password_file ]] || refuse "password file $password_file is empty"
    if [[ -n $ca_file ]]; then
        readable_file "CA file" "$ca_file"
    else
        ca_file=$system_ca_bundle
        [[ -r $ca_file ]] || refuse "no CA bundle at $ca_file to verify the signature against; give --ca-file"
    fi
    # The build runs elsewhere.
    cert=$(realpath "$cert") password_file=$(realpath "$password_file") ca_file=$(realpath "$ca_file")
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quelvin-release.XXXXXX")
builder=
staged=()
cleanup() {
    # The build runs in a session of its own, so its whole tree (make, compilers) ends with it.
    if [[ -n $builder ]]; then
        kill -TERM -- "-$builder" 2>/dev/null || true
        wait "$builder" 2>/dev/null || true
    fi
    rm -rf "$scratch"
    ((${#staged[@]} == 0)) || rm -f "${staged[@]}"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# pkcs12 ARGS...: reads the certificate with the password from the file. OpenSSL 3 reads files
# made with the older RC2 and 3DES ciphers only through its legacy provider.
pkcs12() {
    openssl pkcs12 -in "$cert" -passin "file:$password_file" "$@" 2>/dev/null ||
        openssl pkcs12 -legacy -in "$cert" -passin "file:$password_file" "$@" 2>/dev/null
}

if [[ -n $cert ]]; then
    pkcs12 -noout ||
        refuse "cannot open $cert with the password in $password_file: wrong password, or not a PKCS#12 (.pfx) file"
    # Only the certificates are written out: the key stays in the .pfx.
    if ! pkcs12 -nokeys -clcerts -out "$scratch/signer.pem" || [[ ! -s $scratch/signer.pem ]]; then
        refuse "$cert holds no certificate for its key"
    fi
    pkcs12 -nokeys -cacerts -out "$scratch/chain.pem" || refuse "cannot read the CA certificates in $cert"
    verify=(openssl verify -CAfile "$ca_file")
    [[ ! -s $scratch/chain.pem ]] || verify+=(-untrusted "$scratch/chain.pem")
    if ! "${verify[@]}" "$scratch/signer.pem" >"$scratch/verify.log" 2>&1; then
        sed 's/^/    /' "$scratch/verify.log" >&2
        refuse "the certificate in $cert does not verify against $ca_file (a private CA is given with --ca-file)"
    fi
    usage_ext=$(openssl x509 -in "$scratch/signer.pem" -noout -ext extendedKeyUsage 2>/dev/null) || true
    [[ $usage_ext != *"Extended Key Usage"* || $usage_ext == *"Code Signing"* ]] ||
        refuse "the certificate in $cert is not for code signing (its extended key usage lacks Code Signing)"
    signer=$(openssl x509 -in "$scratch/signer.pem" -noout -subject -nameopt RFC2253)
    signer=${signer#subject=}
fi

# --- the build -----------------------------------------------------------------------------------

# run LOG COMMAND...: runs COMMAND in a session of its own with its output in LOG; on failure shows
# the end of LOG and gives up.
run() {
    local log=$1 status=0
    shift
    setsid "$@" >"$log" 2>&1 &
    builder=$!
    wait "$builder" || status=$?
    builder=
    if ((status != 0)); then
        tail -n 40 "$log" | sed 's/^/    /' >&2
        echo "release: '$*' failed (exit $status); nothing was written" >&2
        exit 1
    fi
}

src=$scratch/src
mkdir "$src"
echo "building commit ${commit:0:12} in $scratch"
git -C "$root" archive --format=tar "$commit" | tar -x -C "$src"
# The build must not take flags from the caller's environment: they would change the bytes. Its
# temporary files go with the rest (windres leaves empty ones behind).
mkdir "$scratch/tmp"
build_env=(env -u CFLAGS -u CXXFLAGS -u CPPFLAGS -u LDFLAGS -u RCFLAGS -u MAKEFLAGS LC_ALL=C TMPDIR="$scratch/tmp")
cd "$src"
run "$scratch/configure.log" "${build_env[@]}" cmake --preset windows
run "$scratch/build.log" "${build_env[@]}" cmake --build --preset windows --target quelvin-launcher -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$src/build/windows/CMakeCache.txt")
[[ -n $version ]] || refuse "the build did not record the project's version"
unsigned=$src/build/windows/cmd/quelvin-launcher/$exe_name
unsigned_sum=$(sha256sum <"$unsigned" | cut -d' ' -f1)

# --- signing -------------------------------------------------------------------------------------

made=$unsigned
if [[ -n $cert ]]; then
    made=$scratch/signed/$exe_name
    mkdir "$scratch/signed"
    sign=(osslsigncode sign -pkcs12 "$cert" -readpass "$password_file" -h sha256 -n "Quelvin launcher")
    [[ -z $timestamp ]] || sign+=(-ts "$timestamp")
    sign+=(-in "$unsigned" -out "$made")
    "${sign[@]}" >"$scratch/sign.log" 2>&1 ||
        { sed 's/^/    /' "$scratch/sign.log" >&2; refuse "signing failed"; }

    check=(osslsigncode verify -in "$made" -CAfile "$ca_file")
    [[ -z $timestamp ]] || check+=(-TSA-CAfile "$system_ca_bundle")
    "${check[@]}" >"$scratch/verify-signature.log" 2>&1 ||
        { sed 's/^/    /' "$scratch/verify-signature.log" >&2; refuse "the signed executable does not verify"; }
    # The signature must be all that signing added: without it, the bytes anyone can rebuild.
    if ! osslsigncode remove-signature -in "$made" -out "$scratch/unsigned-again.exe" >/dev/null 2>&1 ||
        ! cmp -s "$unsigned" "$scratch/unsigned-again.exe"; then
        refuse "removing the signature does not give back the unsigned executable"
    fi
fi

# --- the release ---------------------------------------------------------------------------------

mkdir -p "$out_dir"
staged=("$out_dir/.$exe_name.new" "$out_dir/.SHA256SUMS.new")
cp "$made" "${staged[0]}"
sum=$(sha256sum <"$made" | cut -d' ' -f1)
printf '%s  %s\n' "$sum" "$exe_name" >"${staged[1]}"
mv -f "${staged[0]}" "$out_dir/$exe_name"
mv -f "${staged[1]}" "$out_dir/SHA256SUMS"
staged=()

if [[ -n $cert ]]; then
    how="signed (Authenticode, SHA-256) by $signer, "
    if [[ -n $timestamp ]]; then how+="timestamped by $timestamp"; else how+="not timestamped"; fi
else
    how="unsigned"
fi
echo "Quelvin launcher $version, from commit $commit"
echo "  build/release/$exe_name  $(stat -c %s "$out_dir/$exe_name") bytes, $how"
echo "  build/release/SHA256SUMS  sha256 $sum"
echo "  unsigned sha256 $unsigned_sum (what this commit builds to in any folder)"
