#!/bin/sh
# Makes the test certificates of the store tests, DER encoded, into the
# folder $1 (one EC key signs them all; serial numbers are random):
#   ee.der         end entity, basic constraints CA:FALSE
#   ee_plain.der   end entity without basic constraints
#   ca.der         CA without a path length
#   ca_pathlen.der CA with path length 2
# and beside each <name>.der its SHA-1 thumbprint, <name>.sha1 (40 upper-case
# hex digits, no line end).
set -eu
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ee]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
[ee_plain]
keyUsage = digitalSignature
[ca]
basicConstraints = critical,CA:TRUE
[ca_pathlen]
basicConstraints = critical,CA:TRUE,pathlen:2
CNF
openssl ecparam -name prime256v1 -genkey -noout -out "$work/key.pem"
make() {
    openssl req -x509 -new -config "$work/openssl.cnf" -key "$work/key.pem" -days 3650 \
        -subj "$2" -extensions "$1" -outform DER -out "$work/$1.der"
    openssl dgst -sha1 -r "$work/$1.der" | cut -c1-40 | tr -d '\n' | tr a-f A-F >"$out/$1.sha1"
    mv "$work/$1.der" "$out/$1.der"
}
make ee "/O=Pellomar Kit/CN=Pellomar Test End Entity"
make ee_plain "/CN=Pellomar Test Plain"
make ca "/CN=Pellomar Test CA"
make ca_pathlen "/CN=Pellomar Test CA 2"
