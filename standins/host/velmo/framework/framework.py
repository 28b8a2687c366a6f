"""Host framework facade base and the base of models trained beside the training model.

A backend subclasses `Framework` and hands the host its classes through properties (`mdl_cls`,
`dl_cls`, `ema_cls`, ...), a network object through `create_nn(config)` and the callbacks that
every training loop it builds receives. Quantisation methods register themselves on the framework
class with the class decorator `register_quantization_method`:

    @TorchFramework.register_quantization_method
    class TorchLSQ(LSQ): ...

    TorchFramework.get_quantization_method("lsq")    # -> TorchLSQ
"""
from velmo import zlogger

logger = zlogger.getLogger(__name__)

# Quantisation methods registered per framework class: {framework class: {method name: class}}.
_quantization_methods = {}


class Framework:
    """The host's view of a backend. The constructor takes any arguments (kept in `init_args` and
    `init_kwargs`); `initialize(config)` prepares the process and keeps `config`."""

    def __init__(self, *args, **kwargs):
        self.init_args = args
        self.init_kwargs = dict(kwargs)
        self.config = None
        self.initialized = False

    def initialize(self, config):
        """Prepare the framework for a run described by `config` (kept in `config`)."""
        self.config = config
        self.initialized = True

    # Quantisation methods

    @classmethod
    def register_quantization_method(cls, method_cls):
        """Class decorator: make `method_cls` the framework's implementation of the quantisation
        method it names in `method_name`; returns `method_cls` itself."""
        name = getattr(method_cls, "method_name", None)
        if not isinstance(name, str) or not name:
            raise TypeError(f"{getattr(method_cls, '__name__', method_cls)!r} names no "
                            "quantisation method (a text `method_name`)")
        methods = _quantization_methods.setdefault(cls, {})
        if name in methods and methods[name] is not method_cls:
            logger.debug("quantisation method %r of %s replaced by %s", name, cls.__name__,
                         method_cls.__name__)
        methods[name] = method_cls
        return method_cls

    @classmethod
    def quantization_methods(cls):
        """The registered methods seen from `cls` (its own and its bases'), name -> class."""
        found = {}
        for klass in reversed(cls.__mro__):
            found.update(_quantization_methods.get(klass, {}))
        return found

    @classmethod
    def get_quantization_method(cls, name):
        """The class registered for the quantisation method `name`."""
        methods = cls.quantization_methods()
        if name not in methods:
            known = ", ".join(sorted(methods)) or "none"
            raise KeyError(f"no quantisation method {name!r} registered for {cls.__name__} "
                           f"(registered: {known})")
        return methods[name]

    # What the backend supplies

    def create_nn(self, config):
        """A new network object of the backend (a `velmo.framework.nn.NN`)."""
        raise NotImplementedError

    def get_default_trainer_pre_make_callbacks(self):
        """Callbacks `(params, model)` run before a training loop's optimiser is made."""
        return ()

    def get_default_trainer_post_make_callbacks(self):
        """Callbacks `(loop)` run on a training loop once it is made."""
        return ()


class EvalModelNativeTrainer:
    """A model kept beside the training model and changed by the loop rather than trained, such
    as a weight-averaged copy, and used for evaluation in its place.

    `model` is the kept module. The training loop calls `update(interval, interval_nb,
    training_model)` after every optimiser step with "iteration" and the iteration number, and
    at the end of every epoch with "epoch" and the epoch number; `training_model` is the module
    being trained. Its checkpoint state goes through `dump_native_info()` and
    `load_native_info(state)`, beside the state of the kept module itself.
    """

    def __init__(self, model):
        self.model = model

    def update(self, interval, interval_nb, training_model):
        raise NotImplementedError

    def dump_native_info(self):
        raise NotImplementedError

    def load_native_info(self, dumped_state):
        raise NotImplementedError
