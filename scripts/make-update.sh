#!/bin/sh
# Makes a signed update of a built bundle: the .tar.gz archive of the bundle folder, its minisign
# signature, and the manifest (latest.json) that offers it.
#
#   scripts/make-update.sh --bundle build/Velomar.app --key release.key --version 1.15.0 \
#       --url https://updates.example/Velomar.app.tar.gz --out dist-update [--notes TEXT]
#
# The secret key is a minisign secret key file; minisign asks for its password unless the key
# has none (then pass --unencrypted). The public key setting of the build (VELOMAR_UPDATE_PUBKEY)
# is `base64 -w0` of the matching public key file.
set -eu

usage() {
    echo "usage: $0 --bundle DIR --key SECRET_KEY --version X.Y.Z --url ARCHIVE_URL --out DIR [--notes TEXT] [--unencrypted]" >&2
    exit 2
}

bundle= key= version= url= out= notes= unencrypted=
while [ $# -gt 0 ]; do
    case "$1" in
    --bundle) bundle=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --url) url=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --unencrypted) unencrypted=-W; shift ;;
    *) usage ;;
    esac
done
[ -n "$bundle" ] && [ -n "$key" ] && [ -n "$version" ] && [ -n "$url" ] && [ -n "$out" ] || usage
[ -d "$bundle" ] || { echo "$0: no bundle folder at $bundle" >&2; exit 1; }
[ -f "$key" ] || { echo "$0: no secret key at $key" >&2; exit 1; }
command -v minisign >/dev/null || { echo "$0: minisign is not installed" >&2; exit 1; }

bundle=$(cd "$bundle" && pwd)
name=$(basename "$bundle")
mkdir -p "$out"
archive="$out/$name.tar.gz"

# Plain members only: no owners, no absolute paths, the bundle folder at the top.
tar -C "$(dirname "$bundle")" --owner=0 --group=0 --numeric-owner --sort=name \
    -czf "$archive" "$name"
# The trusted comment names the version: the updater refuses an archive offered as another one.
minisign -S $unencrypted -s "$key" -m "$archive" -x "$archive.sig" \
    -t "file:$name.tar.gz version:$version" >/dev/null

python3 - "$version" "$notes" "$url" "$archive.sig" "$out/latest.json" <<'PY'
import base64, datetime, json, sys
version, notes, url, sig_path, manifest_path = sys.argv[1:]
with open(sig_path, "rb") as f:
    signature = base64.b64encode(f.read()).decode()
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64": {"url": url, "signature": signature}},
}
with open(manifest_path, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
echo "$archive"
echo "$out/latest.json"
