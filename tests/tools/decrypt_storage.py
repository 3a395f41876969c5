#!/usr/bin/env python3
"""Decrypts a storage file (nonce | AES-256-GCM ciphertext | tag) independently of the service and prints
the JSON document."""
import argparse
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--key-hex", required=True, help="the 32-byte key as 64 hexadecimal digits")
    parser.add_argument("file")
    args = parser.parse_args()
    with open(args.file, "rb") as f:
        sealed = f.read()
    nonce, body = sealed[:12], sealed[12:]
    plaintext = AESGCM(bytes.fromhex(args.key_hex)).decrypt(nonce, body, None)
    sys.stdout.write(plaintext.decode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
