"""Small helpers shared by the host framework."""
import numbers


def int_to_tuple(value, n):
    """Return `value` as an n-tuple: an integer is repeated n times, a tuple or list is kept."""
    if isinstance(value, numbers.Integral) and not isinstance(value, bool):
        return (value,) * n
    if isinstance(value, (tuple, list)):
        if len(value) != n:
            raise ValueError(f"expected {n} values, got {len(value)}: {value!r}")
        return tuple(value)
    raise TypeError(f"expected an int or a sequence of {n} ints, got {type(value).__name__}")


def get_package_version(distribution_name):
    """Version text of the installed distribution `distribution_name`, as its metadata gives it;
    raises `importlib.metadata.PackageNotFoundError` when no such distribution is installed."""
    from importlib import metadata
    return metadata.version(distribution_name)
