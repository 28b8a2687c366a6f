"""The host's framework facade base (construction, initialisation, registration of quantisation
methods), the distillation loss base, the averaged-model base and the version query."""
import importlib.metadata

import pytest

from ferrox.profiler import Device
from velmo.core.kiln.primitives.quantization import LSQ
from velmo.core.tools import get_package_version
from velmo.framework.framework import EvalModelNativeTrainer, Framework
from velmo.framework.functions import KnowledgeDistillation


def test_any_constructor_arguments_are_kept_and_initialize_keeps_the_config():
    framework = Framework(1, key=2)
    assert (framework.init_args, framework.init_kwargs) == ((1,), {"key": 2})
    assert framework.initialize("config") is None
    assert framework.config == "config" and framework.initialized
    assert framework.get_default_trainer_pre_make_callbacks() == ()
    assert framework.get_default_trainer_post_make_callbacks() == ()
    with pytest.raises(NotImplementedError):
        framework.create_nn(None)


def test_registration_returns_the_class_and_is_seen_from_the_class_and_its_subclasses():
    class BackendFramework(Framework):
        pass

    class Sub(BackendFramework):
        pass

    @BackendFramework.register_quantization_method
    class BackendLSQ(LSQ):
        pass

    assert BackendLSQ.__name__ == "BackendLSQ" and issubclass(BackendLSQ, LSQ)
    assert BackendFramework.get_quantization_method("lsq") is BackendLSQ
    assert BackendFramework().get_quantization_method("lsq") is BackendLSQ
    assert Sub.quantization_methods() == {"lsq": BackendLSQ}
    assert "lsq" not in Framework.quantization_methods()   # the base class holds nothing

    class Newer(LSQ):
        pass

    assert Sub.register_quantization_method(Newer) is Newer
    assert Sub.get_quantization_method("lsq") is Newer
    assert BackendFramework.get_quantization_method("lsq") is BackendLSQ


def test_unknown_methods_and_classes_without_a_name():
    class Other(Framework):
        pass

    with pytest.raises(KeyError, match="no quantisation method 'lsq' registered for Other"):
        Other.get_quantization_method("lsq")
    with pytest.raises(TypeError, match="names no quantisation method"):
        Other.register_quantization_method(object)
    assert Other.quantization_methods() == {}


def test_distillation_base_holds_its_settings_and_to_device_sets_the_device():
    teacher = object()
    loss = KnowledgeDistillation(teacher, tau=2.0, alpha=0.25)
    assert (loss.teacher, loss.tau, loss.alpha, loss.device) == (teacher, 2.0, 0.25, Device.CPU)
    assert loss.to_device(Device.GPU) is None and loss.device == Device.GPU
    with pytest.raises(NotImplementedError):
        loss(None, (None, None))


@pytest.mark.parametrize("settings, message", [
    (dict(tau=0), "temperature"), (dict(tau=-1.0), "temperature"),
    (dict(alpha=1.5), "alpha"), (dict(alpha=-0.1), "alpha")])
def test_distillation_settings_out_of_range_are_refused(settings, message):
    with pytest.raises(ValueError, match=message):
        KnowledgeDistillation(object(), **settings)


def test_averaged_model_base_keeps_the_model_and_leaves_the_work_to_the_backend():
    base = EvalModelNativeTrainer("module")
    assert base.model == "module"
    for call in (lambda: base.update("iteration", 0, None), base.dump_native_info,
                 lambda: base.load_native_info({})):
        with pytest.raises(NotImplementedError):
            call()


def test_version_query_gives_the_installed_distributions_version():
    assert get_package_version("pytest") == importlib.metadata.version("pytest")
    with pytest.raises(importlib.metadata.PackageNotFoundError):
        get_package_version("no-such-distribution-here")
