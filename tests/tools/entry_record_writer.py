#!/usr/bin/env python3
"""Writes published entry records the way the provider does, independently of the service.

    entry_record_writer.py PASSPHRASE PLAINTEXT...

Prints one key per plaintext, one a line: standard Base64 of salt (64 bytes) | nonce (16 bytes) | AES-GCM tag
(16 bytes) | ciphertext, the AES-256 key being PBKDF2-HMAC-SHA512 of the passphrase over the salt with
100,000 iterations. A plaintext "!broken" gives a key whose tag does not match.
"""
import base64
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def seal(passphrase: str, plaintext: bytes) -> str:
    salt, nonce = os.urandom(64), os.urandom(16)
    key = PBKDF2HMAC(algorithm=hashes.SHA512(), length=32, salt=salt, iterations=100_000).derive(
        passphrase.encode("utf-8"))
    sealed = AESGCM(key).encrypt(nonce, plaintext, None)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    return base64.b64encode(salt + nonce + tag + ciphertext).decode("ascii")


def broken(passphrase: str) -> str:
    raw = bytearray(base64.b64decode(seal(passphrase, b'{"entry":"https://broken.test/"}')))
    raw[80] ^= 0xFF  # the tag
    return base64.b64encode(bytes(raw)).decode("ascii")


def main() -> int:
    passphrase = sys.argv[1]
    for text in sys.argv[2:]:
        print(broken(passphrase) if text == "!broken" else seal(passphrase, text.encode("utf-8")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
