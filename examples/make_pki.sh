#!/bin/bash
# make_pki.sh DIR: a certificate authority of its own and two certificates
# it signs, for the tls_echo example (GnuTLS's certtool, Debian package
# gnutls-bin):
#   DIR/ca.pem                         the authority (give it to both sides)
#   DIR/server.pem, DIR/server.key     for norv-mq: localhost, 127.0.0.1, ::1
#   DIR/client.pem, DIR/client.key     for the client, presented when asked
# The keys are ECDSA, readable by their owner only; the certificates last
# 30 days.
set -euo pipefail
dir=${1:?usage: make_pki.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

cat >ca.tmpl <<'T'
cn = "norv example CA"
ca
cert_signing_key
expiration_days = 30
T
cat >server.tmpl <<'T'
cn = "localhost"
dns_name = "localhost"
ip_address = "127.0.0.1"
ip_address = "::1"
tls_www_server
signing_key
expiration_days = 30
T
cat >client.tmpl <<'T'
cn = "norv example client"
tls_www_client
signing_key
expiration_days = 30
T

certtool --generate-privkey --key-type=ecdsa --outfile ca.key 2>/dev/null
certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem 2>/dev/null
for name in server client; do
  certtool --generate-privkey --key-type=ecdsa --outfile "$name.key" 2>/dev/null
  certtool --generate-certificate --load-privkey "$name.key" --load-ca-certificate ca.pem \
    --load-ca-privkey ca.key --template "$name.tmpl" --outfile "$name.pem" 2>/dev/null
done
chmod 644 ca.pem server.pem client.pem
rm -f ca.tmpl server.tmpl client.tmpl
