"""Local Horovod stand-in backed by torch.distributed (gloo over 127.0.0.1).

`horovod.torch` holds the PyTorch binding, `horovod.run` the process launcher.
"""

__version__ = "0.0.0+standin"
