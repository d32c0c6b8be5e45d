#!/usr/bin/python3
"""Makes the certificates of the SQL proxy tests in a directory.

    proxy_certs.py DIR

ca.pem / ca.key         the CA the client is told to trust
unknown-ca.pem          a CA the client does not know
NAME.pem / NAME.key     server certificates, NAME one of
    good                issued by the CA for localhost and 127.0.0.1
    wrong-host          issued by the CA for another host name only
    expired             issued by the CA, valid until five days ago
    self-signed         its own issuer
    other-ca            issued by the unknown CA
    client-auth-only    issued by the CA, but for client authentication only
"""

import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SERVER_NAMES = [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]
VARIANTS = ["good", "wrong-host", "expired", "self-signed", "other-ca", "client-auth-only"]


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def builder(subject, issuer, public_key, not_before, not_after):
    return (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before)
            .not_valid_after(not_after))


def make_ca(common_name, now):
    key = new_key()
    cert = (builder(name(common_name), name(common_name), key.public_key(), now - datetime.timedelta(days=1),
                    now + datetime.timedelta(days=3))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server(variant, ca_key, ca_cert, other_key, other_cert, now):
    key = new_key()
    not_before, not_after = now - datetime.timedelta(days=1), now + datetime.timedelta(days=2)
    names, usage = SERVER_NAMES, [ExtendedKeyUsageOID.SERVER_AUTH]
    issuer_key, issuer_cert = ca_key, ca_cert
    if variant == "wrong-host":
        names = [x509.DNSName("wrong-host.example")]
    elif variant == "expired":
        not_before, not_after = now - datetime.timedelta(days=10), now - datetime.timedelta(days=5)
    elif variant == "other-ca":
        issuer_key, issuer_cert = other_key, other_cert
    elif variant == "client-auth-only":
        usage = [ExtendedKeyUsageOID.CLIENT_AUTH]
    subject = name("localhost")
    issuer = subject if variant == "self-signed" else issuer_cert.subject
    signing_key = key if variant == "self-signed" else issuer_key
    b = (builder(subject, issuer, key.public_key(), not_before, not_after)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(x509.SubjectAlternativeName(names), critical=False)
         .add_extension(x509.ExtendedKeyUsage(usage), critical=False))
    if variant != "self-signed":
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                            critical=False)
    return key, b.sign(signing_key, hashes.SHA256())


def write(directory, base, key, cert):
    with open(os.path.join(directory, base + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if key is not None:
        with open(os.path.join(directory, base + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.utcnow()
    ca_key, ca_cert = make_ca("spoolgrab proxy test CA", now)
    other_key, other_cert = make_ca("spoolgrab other CA", now)
    write(directory, "ca", ca_key, ca_cert)
    write(directory, "unknown-ca", None, other_cert)
    for variant in VARIANTS:
        key, cert = make_server(variant, ca_key, ca_cert, other_key, other_cert, now)
        write(directory, variant, key, cert)


if __name__ == "__main__":
    main()
