# Sourced by scripts/package and scripts/repository: finds the release's signing key.
#   KS_RELEASE_SIGNING_KEY=FILE     a secret OpenPGP key (armoured or binary), imported into a
#                                   temporary GnuPG home that goes when the script ends
#   KS_RELEASE_GNUPGHOME=DIR        or an existing GnuPG home holding the secret key;
#   KS_RELEASE_SIGNING_KEY_ID=ID    which of its keys signs, when it holds several
# signing_key WORK: sets `home` (the GnuPG home; empty: the release is unsigned) and `key_id`,
# and `gnupg_tmp` to a temporary home the caller removes (gpgconf --kill all, rm -rf). WORK is a
# folder for gpg's messages.
signing_key() {
  home=${KS_RELEASE_GNUPGHOME:-}
  key_id=
  if [[ -n ${KS_RELEASE_SIGNING_KEY:-} ]]; then
    [[ -f $KS_RELEASE_SIGNING_KEY ]] || { echo "KS_RELEASE_SIGNING_KEY: no file $KS_RELEASE_SIGNING_KEY" >&2; exit 1; }
    # (a short path: gpg-agent's socket path must stay under 108 bytes)
    gnupg_tmp=$(mktemp -d /tmp/ks-sign.XXXXXX)
    home=$gnupg_tmp
    gpg --batch --quiet --homedir "$home" --import "$KS_RELEASE_SIGNING_KEY" 2>"$1/import.log" ||
      { cat "$1/import.log" >&2; echo "could not import the signing key from $KS_RELEASE_SIGNING_KEY" >&2; exit 1; }
  fi
  [[ -n $home ]] || return 0
  key_id=${KS_RELEASE_SIGNING_KEY_ID:-}
  if [[ -z $key_id ]]; then
    local keys
    mapfile -t keys < <(gpg --batch --homedir "$home" --with-colons --list-secret-keys |
                        awk -F: '$1 == "fpr" && prev == "sec" {print $10} {prev = $1}')
    ((${#keys[@]} == 1)) ||
      { echo "the signing GnuPG home holds ${#keys[@]} secret keys: name one in KS_RELEASE_SIGNING_KEY_ID" >&2; exit 1; }
    key_id=${keys[0]}
  fi
}
