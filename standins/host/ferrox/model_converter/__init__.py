"""Model converters. `pytorch_converter` converts PyTorch modules to ONNX, TorchScript and mekt.
There is no `tf_converter` here (it needs TensorFlow), so TFLite conversion is not available."""
