"""Model converters (ONNX and others)."""
