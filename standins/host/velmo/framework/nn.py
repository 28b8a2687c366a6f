"""Bases of the backend's layers, network object, loop optimiser, factories and quantisation stub.

A backend layer class names the module class that implements it (`native_layer_cls`) and how the
framework's construction arguments are spelled as that class's keywords (`native_map`).
"""

__all__ = [
    "BaseLayer", "BaseWeightsBiasLayer", "BaseConvolution",
    "Convolution1D", "Convolution2D", "Convolution3D",
    "ConvolutionTranspose1D", "ConvolutionTranspose2D", "ConvolutionTranspose3D",
    "BaseBatchNorm", "BatchNorm1D", "BatchNorm2D", "BatchNorm3D",
    "Linear", "IdentityLayer", "UnknownLayer", "GraphLayer",
    "NN", "LoopOptimizer", "NativeOptimizerFactory", "NativeSchedulerFactory",
    "QuantizationStub", "define_abstract_properties",
]

# Class attributes that a concrete backend layer class must define.
ABSTRACT_CLASS_ATTRIBUTES = ("native_layer_cls", "native_map")


def define_abstract_properties(cls):
    """Class decorator: check that a concrete layer class defines its native class map."""
    missing = [name for name in ABSTRACT_CLASS_ATTRIBUTES if getattr(cls, name, None) is None]
    if missing:
        raise TypeError(f"{cls.__name__} does not define {', '.join(missing)}")
    return cls


class BaseLayer:
    """A layer of the framework over the backend's module, kept in `native_layer`."""

    native_layer_cls = None
    native_map = None

    def __init__(self, native_layer):
        self.native_layer = native_layer
        self.meta = {}
        self.use_bias = getattr(native_layer, "bias", None) is not None

    @classmethod
    def build(cls, **kwargs):
        """Make the native module from framework arguments (through `native_map`) and wrap it."""
        if cls.native_layer_cls is None or cls.native_map is None:
            raise TypeError(f"{cls.__name__} has no native class map")
        native_kwargs = {cls.native_map[name]: value for name, value in kwargs.items()}
        return cls(cls.native_layer_cls(**native_kwargs))

    def __quantized__(self):
        """The layer's quantisation stub, or None when the layer is not quantised."""
        return None

    def mekt_format(self):
        """Format descriptor of a quantised layer (from its stub), else None."""
        stub = self.__quantized__()
        return None if stub is None else stub.mekt_format()

    def __repr__(self):
        return f"<{type(self).__name__} over {type(self.native_layer).__name__}>"


class BaseWeightsBiasLayer(BaseLayer):
    """A layer with a weight and an optional bias; the backend supplies their accessors."""


class BaseConvolution(BaseWeightsBiasLayer):
    DIM = None  # number of spatial dimensions


class Convolution1D(BaseConvolution):
    DIM = 1


class Convolution2D(BaseConvolution):
    DIM = 2


class Convolution3D(BaseConvolution):
    DIM = 3


class ConvolutionTranspose1D(BaseConvolution):
    DIM = 1


class ConvolutionTranspose2D(BaseConvolution):
    DIM = 2


class ConvolutionTranspose3D(BaseConvolution):
    DIM = 3


class BaseBatchNorm(BaseWeightsBiasLayer):
    pass


class BatchNorm1D(BaseBatchNorm):
    pass


class BatchNorm2D(BaseBatchNorm):
    pass


class BatchNorm3D(BaseBatchNorm):
    pass


class Linear(BaseWeightsBiasLayer):
    """Fully connected layer."""


class IdentityLayer(BaseLayer):
    pass


class UnknownLayer(BaseLayer):
    """A module of a kind the framework does not handle."""


class GraphLayer(BaseLayer):
    """A graph operation without a layer of its own (activation, pooling, ...)."""


class NN:
    """Network object: tells the framework which loop classes and factories a backend uses."""

    def __init__(self, config=None):
        self.config = config

    @property
    def loop_optimizer_cls(self):
        raise NotImplementedError

    @property
    def loop_scheduler_cls(self):
        raise NotImplementedError

    def native_optimizer_factory_from_dict(self, param_dict):
        raise NotImplementedError

    def native_scheduler_factory_from_dict(self, param_dict):
        raise NotImplementedError

    def make_loop_optimizer(self, native_model, optimizer_dict):
        """Loop optimiser over a native optimiser built from a configuration dictionary."""
        factory = self.native_optimizer_factory_from_dict(optimizer_dict)
        return self.loop_optimizer_cls(factory.make(native_model))

    def make_loop_scheduler(self, native_optimizer, scheduler_dict):
        """Scheduler extension from a scheduler configuration ("factory", "eval_based",
        "vanish_lr"), such as the scheduler class's `get_default_scheduler_dict(task)`."""
        factory = self.native_scheduler_factory_from_dict(scheduler_dict["factory"])
        return self.loop_scheduler_cls(factory.make(native_optimizer),
                                       eval_based=scheduler_dict.get("eval_based", False),
                                       vanish_lr=scheduler_dict.get("vanish_lr"))


class LoopOptimizer:
    """Runs one training step per batch on the native optimiser in `native_optimizer`."""

    def __init__(self, native_optimizer):
        self.native_optimizer = native_optimizer

    def optimize_step(self, step):
        raise NotImplementedError

    def dump_native_info(self):
        raise NotImplementedError

    def load_native_info(self, native_state):
        raise NotImplementedError


class NativeOptimizerFactory:
    def make(self, native_model):
        raise NotImplementedError


class NativeSchedulerFactory:
    def make(self, native_optimizer):
        raise NotImplementedError


class QuantizationStub:
    """The framework's handle on a quantised layer, kept in `_layer`."""

    def __init__(self, layer, name=None):
        self._layer = layer
        self.name = name

    @property
    def layer(self):
        return self._layer

    def prepare_for_export(self):
        raise NotImplementedError

    @property
    def weights_nbits(self):
        raise NotImplementedError

    @property
    def activations_nbits(self):
        raise NotImplementedError

    def mekt_format(self):
        raise NotImplementedError
