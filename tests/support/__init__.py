"""Test support: fakes of what the backend talks to (fakes.py) and fresh interpreters (runs.py)."""
