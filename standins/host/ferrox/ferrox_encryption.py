"""Encrypted, authenticated storage of pickled objects (".rvx" files).

`encrypt(obj, path, pickler_function=None)` pickles `obj` and writes it enciphered with AES-GCM;
`decrypt(path, unpickler_function=None)` checks the file's authenticity and only then unpickles it.

Settings (environment variables, read on every call; the key is never built in, logged or shown):

- `FERROX_ENCRYPTION_KEY`: the key itself, 16, 24 or 32 bytes (AES-128, -192 or -256) written as
  hexadecimal digits or in base64 (standard or URL-safe alphabet).
- `FERROX_ENCRYPTION_KEY_FILE`: the path of a file holding the key in the same text form
  (surrounding white space ignored). A key file that its group or other users can read is used,
  with a WARNING that names the file (never the key): make it readable by its owner alone
  (`chmod 600`). `load_key()` warns on every call; `encrypt` and `decrypt`, which read the key
  for each file, warn only about a key file (the same path, file and mode) that has not been
  warned about yet, so a caller that checks the key with `load_key()` and then writes many files
  sees one warning.

Exactly one of the two must be set; none, both, or a value that is not such a key raise
`EncryptionKeyError`. A new key can be made with `python3 -c "import os; print(os.urandom(32).hex())"`.

File layout: the 8 bytes "FERROXE1", a 12-byte random nonce, then the AES-GCM ciphertext of the
pickle with its 16-byte tag; the leading 8 bytes are authenticated as associated data. A file is
written under a temporary name beside its final name and moved into place when complete.

Unpickling runs code chosen by whoever wrote the pickle; `decrypt` unpickles only what passed
authentication, that is what a holder of the key wrote.
"""
import base64
import binascii
import io
import logging
import os
import pickle
import stat

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from ferrox.fileio import atomic_write

KEY_SETTING = "FERROX_ENCRYPTION_KEY"
KEY_FILE_SETTING = "FERROX_ENCRYPTION_KEY_FILE"

MAGIC = b"FERROXE1"
NONCE_SIZE = 12
TAG_SIZE = 16
KEY_SIZES = (16, 24, 32)

logger = logging.getLogger(__name__)


class EncryptionKeyError(RuntimeError):
    """The key setting is missing, ambiguous or does not hold a key."""


class DecryptionError(ValueError):
    """A file is not an encrypted file of this package, or it failed authentication."""


def _decode_key(text, source):
    text = text.strip()
    try:
        key = bytes.fromhex(text)
    except ValueError:
        try:   # standard or URL-safe base64 alphabet, padding required
            key = base64.b64decode(text.replace("-", "+").replace("_", "/"), validate=True)
        except (binascii.Error, ValueError):
            key = b""
    if len(key) not in KEY_SIZES:
        raise EncryptionKeyError(f"{source} does not hold a 128-, 192- or 256-bit key written in "
                                 "hexadecimal or base64")
    return key


# (path, device, inode, mode) of every readable-by-others key file warned about
_warned_key_files = set()


def _warn_readable_key_file(key_file, status, always):
    identity = (key_file, status.st_dev, status.st_ino, status.st_mode)
    if not always and identity in _warned_key_files:
        return
    _warned_key_files.add(identity)
    logger.warning("The encryption key file %s is readable by other users than its owner; "
                   "make it readable by its owner alone (chmod 600)", key_file)


def load_key():
    """The key named by the settings (see the module documentation)."""
    return _read_key(warn_always=True)


def _read_key(warn_always):
    key_text = os.environ.get(KEY_SETTING)
    key_file = os.environ.get(KEY_FILE_SETTING)
    if key_text and key_file:
        raise EncryptionKeyError(f"both {KEY_SETTING} and {KEY_FILE_SETTING} are set; set only one")
    if key_text:
        return _decode_key(key_text, KEY_SETTING)
    if key_file:
        try:
            with open(key_file, "r", encoding="ascii") as f:
                status = os.fstat(f.fileno())
                if status.st_mode & (stat.S_IRGRP | stat.S_IROTH):
                    _warn_readable_key_file(key_file, status, warn_always)
                text = f.read()
        except (OSError, UnicodeDecodeError) as e:
            raise EncryptionKeyError(f"cannot read the key file named by {KEY_FILE_SETTING}: "
                                     f"{type(e).__name__}") from None
        return _decode_key(text, f"the key file named by {KEY_FILE_SETTING}")
    raise EncryptionKeyError(f"no encryption key: set {KEY_SETTING} to the key (hexadecimal or base64) "
                             f"or {KEY_FILE_SETTING} to the path of a file holding it")


def _default_pickler(stream):
    return pickle.Pickler(stream, protocol=pickle.DEFAULT_PROTOCOL)


def encrypt(obj, path, pickler_function=None):
    """Pickle `obj` and write it, enciphered and authenticated, to `path`; returns None.

    `pickler_function(stream)` returns the pickler that writes `obj` to a binary stream (by default
    a `pickle.Pickler` of the interpreter's default protocol). The key is read before anything is
    pickled or written; if pickling or writing fails, no file is left at `path` (an existing one
    stays as it was).
    """
    key = _read_key(warn_always=False)
    buffer = io.BytesIO()
    (pickler_function or _default_pickler)(buffer).dump(obj)
    nonce = os.urandom(NONCE_SIZE)
    sealed = AESGCM(key).encrypt(nonce, buffer.getvalue(), MAGIC)
    with atomic_write(path) as stream:
        stream.write(MAGIC + nonce + sealed)


def decrypt(path, unpickler_function=None):
    """The object that `encrypt` wrote to `path`.

    The whole file is authenticated first; a file changed in any byte, cut short, or written with
    another key raises `DecryptionError` and nothing of it is unpickled. `unpickler_function(stream)`
    returns the unpickler that reads the object from a binary stream (by default `pickle.Unpickler`).
    """
    key = _read_key(warn_always=False)
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < len(MAGIC) + NONCE_SIZE + TAG_SIZE or not data.startswith(MAGIC):
        raise DecryptionError(f"{os.fspath(path)} is not an encrypted file of ferrox_encryption")
    nonce = data[len(MAGIC):len(MAGIC) + NONCE_SIZE]
    try:
        plain = AESGCM(key).decrypt(nonce, data[len(MAGIC) + NONCE_SIZE:], MAGIC)
    except InvalidTag:
        raise DecryptionError(f"{os.fspath(path)} failed authentication: "
                              "it was written with another key or has been changed") from None
    return (unpickler_function or pickle.Unpickler)(io.BytesIO(plain)).load()
