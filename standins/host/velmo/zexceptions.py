"""Exceptions of the host framework."""


class VelmoError(Exception):
    """Base of the host framework's own errors."""


class GraphParsingError(VelmoError):
    """A model's operation graph could not be built."""


class HorovodImportError(VelmoError):
    """Horovod (or its binding for the backend) cannot be imported."""
