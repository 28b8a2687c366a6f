"""Module loggers of the host framework, over the standard logging module."""
import logging


def getLogger(name):
    """Return the logger for a module's dotted path."""
    return logging.getLogger(name)
