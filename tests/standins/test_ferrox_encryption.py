"""The encryption stand-in: round trips through both key settings, authentication before any
unpickling (tampered files, wrong key), key errors that never show the key, atomic writes."""
import base64
import logging
import os
import pickle
import stat

import onnx.helper
import pytest

from ferrox import ferrox_encryption as E
from ferrox.fileio import atomic_write

KEY = bytes(range(32))
UNPICKLED = []   # calls made by unpickling a Payload


def record_unpickling(tag):
    UNPICKLED.append(tag)
    return tag


class Payload:
    """Unpickling it calls `record_unpickling`, so a test sees whether anything was unpickled."""

    def __reduce__(self):
        return record_unpickling, ("unpickled",)


def protocol3(stream):
    return pickle.Pickler(stream, protocol=3)


@pytest.fixture(autouse=True)
def key_env(monkeypatch):
    monkeypatch.delenv(E.KEY_FILE_SETTING, raising=False)
    monkeypatch.setenv(E.KEY_SETTING, KEY.hex())
    UNPICKLED.clear()
    return monkeypatch


def small_onnx_model():
    node = onnx.helper.make_node("Relu", ["x"], ["y"])
    graph = onnx.helper.make_graph([node], "g", [onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1])],
                                   [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1])])
    return onnx.helper.make_model(graph)


@pytest.mark.parametrize("setting", ["hex", "base64", "urlsafe base64", "key file", "AES-128"])
def test_round_trip_through_each_key_setting(tmp_path, key_env, setting):
    key = KEY[:16] if setting == "AES-128" else bytes(range(200, 232))
    text = {"base64": base64.b64encode(key).decode(), "urlsafe base64": base64.urlsafe_b64encode(key).decode()
            }.get(setting, key.hex())
    if setting == "key file":
        key_file = tmp_path / "key.txt"
        key_file.write_text(f"  {text}\n")
        key_env.delenv(E.KEY_SETTING)
        key_env.setenv(E.KEY_FILE_SETTING, str(key_file))
    else:
        key_env.setenv(E.KEY_SETTING, text)
    pair = (small_onnx_model(), {"/conv/Conv": {"layer_type": "LSQConv2D", "kernels": (3, 3)}})
    path = tmp_path / "model.rvx"
    assert E.encrypt(pair, str(path), pickler_function=protocol3) is None
    data = path.read_bytes()
    assert data.startswith(E.MAGIC) and b"LSQConv2D" not in data and b"Relu" not in data
    model, formats = E.decrypt(path)
    assert model == pair[0] and formats == pair[1]


def test_the_given_pickler_writes_the_payload(tmp_path):
    used = []

    def pickler(stream):
        used.append(stream)
        return pickle.Pickler(stream, protocol=3)

    E.encrypt({"a": 1}, tmp_path / "x.rvx", pickler_function=pickler)
    assert len(used) == 1
    assert E.decrypt(tmp_path / "x.rvx", unpickler_function=pickle.Unpickler) == {"a": 1}


def encrypted_payload(path):
    E.encrypt([Payload(), "data"], path, pickler_function=protocol3)
    assert UNPICKLED == []
    return path.read_bytes()


def test_an_intact_payload_runs_its_unpickling(tmp_path):
    encrypted_payload(tmp_path / "p.rvx")
    assert E.decrypt(tmp_path / "p.rvx") == ["unpickled", "data"]
    assert UNPICKLED == ["unpickled"]


@pytest.mark.parametrize("where", ["header", "nonce", "ciphertext", "tag"])
def test_one_changed_byte_fails_authentication_before_unpickling(tmp_path, where):
    path = tmp_path / "p.rvx"
    data = bytearray(encrypted_payload(path))
    index = {"header": 3, "nonce": len(E.MAGIC) + 5, "ciphertext": len(E.MAGIC) + E.NONCE_SIZE + 2,
             "tag": len(data) - 1}[where]
    data[index] ^= 0x01
    path.write_bytes(bytes(data))
    with pytest.raises(E.DecryptionError):
        E.decrypt(path)
    assert UNPICKLED == []


@pytest.mark.parametrize("cut", [0, 10, len(E.MAGIC) + E.NONCE_SIZE + 15, -1])
def test_a_cut_file_fails_before_unpickling(tmp_path, cut):
    path = tmp_path / "p.rvx"
    data = encrypted_payload(path)
    path.write_bytes(data[:cut])
    with pytest.raises(E.DecryptionError):
        E.decrypt(path)
    assert UNPICKLED == []


def test_the_wrong_key_fails_authentication_before_unpickling(tmp_path, key_env):
    path = tmp_path / "p.rvx"
    encrypted_payload(path)
    key_env.setenv(E.KEY_SETTING, bytes(32).hex())
    with pytest.raises(E.DecryptionError, match="another key or has been changed"):
        E.decrypt(path)
    assert UNPICKLED == []


@pytest.mark.parametrize("settings, message", [
    ({}, "no encryption key: set FERROX_ENCRYPTION_KEY"),
    ({"FERROX_ENCRYPTION_KEY": "", "FERROX_ENCRYPTION_KEY_FILE": ""}, "no encryption key"),
    ({"FERROX_ENCRYPTION_KEY": KEY.hex(), "FERROX_ENCRYPTION_KEY_FILE": "/nonexistent"}, "set only one"),
    ({"FERROX_ENCRYPTION_KEY": KEY.hex()[:-2]}, "does not hold a 128-, 192- or 256-bit key"),
    ({"FERROX_ENCRYPTION_KEY": "correct horse battery staple"}, "does not hold"),
    ({"FERROX_ENCRYPTION_KEY_FILE": "/nonexistent/secret-key"}, "cannot read the key file"),
])
def test_key_errors_are_clear_and_never_show_the_key(tmp_path, key_env, caplog, settings, message):
    key_env.delenv(E.KEY_SETTING)
    for name, value in settings.items():
        key_env.setenv(name, value)
    path = tmp_path / "x.rvx"
    for call in (lambda: E.encrypt(Payload(), path), lambda: E.decrypt(path)):
        with pytest.raises(E.EncryptionKeyError, match=message) as info:
            call()
        shown = str(info.value) + caplog.text
        for value in settings.values():
            if value and value != "/nonexistent" and "/" not in value:
                assert value not in shown
    assert not path.exists()


def test_a_failing_pickler_leaves_no_file_and_keeps_the_old_one(tmp_path):
    path = tmp_path / "model.rvx"
    E.encrypt("old", path)
    old = path.read_bytes()

    class Unpicklable:
        def __reduce__(self):
            raise RuntimeError("cannot pickle")

    with pytest.raises(RuntimeError, match="cannot pickle"):
        E.encrypt(["some", "data", Unpicklable()], path)
    assert path.read_bytes() == old
    with pytest.raises(RuntimeError):
        E.encrypt(Unpicklable(), tmp_path / "new.rvx")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.rvx"]
    assert E.decrypt(path) == "old"


def test_atomic_write_replaces_only_a_complete_file(tmp_path):
    path = tmp_path / "out.bin"
    path.write_bytes(b"old")
    with pytest.raises(OSError):
        with atomic_write(path) as stream:
            stream.write(b"partial")
            raise OSError("disk full")
    assert path.read_bytes() == b"old" and os.listdir(tmp_path) == ["out.bin"]
    with atomic_write(str(path)) as stream:
        stream.write(b"new")
        assert path.read_bytes() == b"old"     # not visible before the block ends
    assert path.read_bytes() == b"new" and os.listdir(tmp_path) == ["out.bin"]


def test_atomic_write_gives_the_usual_permissions(tmp_path):
    old_mask = os.umask(0o022)
    try:
        with atomic_write(tmp_path / "f") as stream:
            stream.write(b"x")
    finally:
        os.umask(old_mask)
    assert stat.S_IMODE((tmp_path / "f").stat().st_mode) == 0o644


def test_not_an_encrypted_file(tmp_path):
    path = tmp_path / "plain.rvx"
    path.write_bytes(pickle.dumps([Payload()] * 20))
    with pytest.raises(E.DecryptionError, match="not an encrypted file"):
        E.decrypt(path)
    assert UNPICKLED == []


def key_file_named(key_env, tmp_path, mode, name="key.txt"):
    key_file = tmp_path / name
    key_file.write_text(KEY.hex())
    key_file.chmod(mode)
    key_env.delenv(E.KEY_SETTING, raising=False)
    key_env.setenv(E.KEY_FILE_SETTING, str(key_file))
    return key_file


def own_warnings(caplog):
    return [r for r in caplog.records if r.name == E.__name__]


@pytest.mark.parametrize("mode, warned", [(0o600, False), (0o400, False), (0o640, True), (0o604, True),
                                          (0o644, True), (0o620, False)])
def test_a_key_file_others_can_read_is_used_with_a_warning_that_names_it(tmp_path, key_env, caplog, mode, warned):
    key_file = key_file_named(key_env, tmp_path, mode)
    with caplog.at_level(logging.WARNING, logger=E.__name__):
        assert E.load_key() == KEY
        assert E.load_key() == KEY               # the explicit check warns every time
        assert len(own_warnings(caplog)) == 2 * int(warned)
        for name in ("a.rvx", "b.rvx"):          # files written after it: no further warning
            E.encrypt("data", tmp_path / name)
        assert E.decrypt(tmp_path / "a.rvx") == "data"
    warnings = own_warnings(caplog)
    assert len(warnings) == 2 * int(warned)
    if warned:
        assert warnings[0].levelname == "WARNING" and str(key_file) in warnings[0].getMessage()
        assert KEY.hex() not in caplog.text


def test_direct_encryption_warns_once_per_key_file(tmp_path, key_env, caplog):
    key_file = key_file_named(key_env, tmp_path, 0o644)
    with caplog.at_level(logging.WARNING, logger=E.__name__):
        for name in ("a.rvx", "b.rvx", "c.rvx"):
            E.encrypt(name, tmp_path / name)
        assert len(own_warnings(caplog)) == 1
        key_file.chmod(0o640)                    # another mode: warned about again, once
        E.encrypt("d", tmp_path / "d.rvx")
        assert E.decrypt(tmp_path / "d.rvx") == "d"
        assert len(own_warnings(caplog)) == 2
        other = key_file_named(key_env, tmp_path, 0o644, "other-key.txt")
        E.encrypt("e", tmp_path / "e.rvx")       # another key file
    warnings = own_warnings(caplog)
    assert len(warnings) == 3 and str(other) in warnings[2].getMessage()
