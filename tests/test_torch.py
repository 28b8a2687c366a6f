"""velmo.torch: the front module and the version of the installed distribution "velmo-torch"."""
import importlib.metadata

import pytest

from support.runs import python_env, python_path, run_python

DOC = "\nConvenience module to access __version__\n"


def fake_distribution(root, version):
    """A directory holding the metadata of an installed "velmo-torch" of `version`."""
    info = root / "velmo_torch-0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: velmo-torch\nVersion: {version}\n")
    return root


@pytest.mark.parametrize("version", ["7.3.0rc1+local", "not a version at all"])
def test_version_is_the_installed_distributions_text_unparsed(tmp_path, version):
    env = python_env()
    env["PYTHONPATH"] = python_path(fake_distribution(tmp_path, version))
    proc = run_python("""
        import json
        import velmo.torch
        names = [n for n in vars(velmo.torch) if not (n.startswith("__") and n.endswith("__"))]
        print(json.dumps([velmo.torch.__version__, velmo.torch.__doc__, names]))
    """, env=env, cwd=tmp_path)  # not the source tree, whose build metadata would be found first
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == __import__("json").dumps([version, DOC, ["get_package_version"]])


def test_version_is_asked_once():
    proc = run_python("""
        import velmo.core.tools as tools
        asked = []
        tools.get_package_version = lambda name: asked.append(name) or "1.2.3"
        import velmo.torch
        first = velmo.torch
        import velmo.torch
        import importlib
        print(asked, importlib.import_module("velmo.torch") is first, velmo.torch.__version__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "['velmo-torch'] True 1.2.3"


def test_failing_query_fails_the_import():
    proc = run_python("""
        import sys
        import importlib.metadata
        import velmo.core.tools as tools
        def missing(name):
            raise importlib.metadata.PackageNotFoundError(name)
        tools.get_package_version = missing
        try:
            import velmo.torch
        except importlib.metadata.PackageNotFoundError as exc:
            print("PackageNotFoundError", exc, "velmo.torch" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "PackageNotFoundError No package metadata was found for velmo-torch False"


def test_installed_distribution():
    """Against an installed package (scripts/bootstrap's .venv): the version its metadata gives."""
    try:
        expected = importlib.metadata.version("velmo-torch")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the velmo-torch distribution is not installed (testing a build tree)")
    import velmo.torch
    assert velmo.torch.__version__ == expected
