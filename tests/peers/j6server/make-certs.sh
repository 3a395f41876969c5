#!/usr/bin/env bash
# Makes the tunnel test PKI with openssl into OUTDIR (EC P-256 throughout):
#   ca.pem/ca.key               the test CA the client is pointed at (J6_ANTIBLOCK_CA)
#   server.pem/server.key       tunnel.test, localhost, 127.0.0.1 and ::1, issued by the test CA
#   wrongname.pem/wrongname.key other.test only, issued by the test CA
#   foreign-ca.pem, foreign.pem/foreign.key  same names as server.pem, issued by another CA
# Files are written fresh each run; the CA file is mode 0644 so the client accepts it.
set -euo pipefail
out=${1:?usage: make-certs.sh OUTDIR}
mkdir -p "$out"
cd "$out"
umask 022
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

make_ca() { # name cn
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "$1.pem" 2>/dev/null
}

issue() { # name ca san
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$tmp/$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" >"$tmp/$1.ext"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -CAserial "$tmp/$2.srl" \
    -days 3650 -sha256 -extfile "$tmp/$1.ext" -out "$1.pem" 2>/dev/null
}

make_ca ca "Zelto tunnel test CA"
make_ca foreign-ca "Foreign test CA"
issue server ca "DNS:tunnel.test,DNS:localhost,IP:127.0.0.1,IP:::1"
issue wrongname ca "DNS:other.test"
issue foreign foreign-ca "DNS:tunnel.test,IP:127.0.0.1,IP:::1"
chmod 0644 ./*.pem
chmod 0600 ./*.key
