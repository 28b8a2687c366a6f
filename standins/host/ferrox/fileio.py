"""Atomic file writing shared by the converter and the encryption package.

A file is written under a temporary name in the directory of its final name and moved into place
with `os.replace` only once it is complete, so a reader sees the old file or the whole new one,
never a partial file, and a writer that fails leaves nothing behind.
"""
import contextlib
import os
import secrets


@contextlib.contextmanager
def atomic_write(path):
    """Open a binary stream whose content becomes the file `path` when the block ends without error.

    The temporary file is created with the permissions a plain `open(path, "wb")` would give (0666
    less the umask). On an error inside the block it is removed and `path` is left as it was.
    """
    path = os.fspath(path)
    directory, name = os.path.split(os.path.abspath(path))
    tmp_path = os.path.join(directory, f".{name}.{secrets.token_hex(6)}.tmp")
    fd = os.open(tmp_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as stream:
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(tmp_path, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp_path)
        raise
