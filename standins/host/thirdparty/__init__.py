"""Third-party packages that the backend uses beside the host framework."""
