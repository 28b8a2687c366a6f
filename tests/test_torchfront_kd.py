"""TorchKnowledgeDistillation: the soft-target loss beside the task loss, the teacher's placement
and its forward pass without gradient recording."""
import types

import pytest
import torch
import torch.nn.functional as F

from ferrox.profiler import Device
from velmo.framework import torchfront
from velmo.framework.functions import KnowledgeDistillation
from velmo.framework.torchfront import TorchKnowledgeDistillation


def reference(student_logits, teacher_logits, targets, tau, alpha):
    """The loss written out in PyTorch, term by term."""
    task = F.cross_entropy(student_logits, targets)
    soft = -torch.sum(F.softmax(teacher_logits / tau, dim=1) * F.log_softmax(student_logits / tau, dim=1), dim=1)
    return {"kd_loss": alpha * torch.mean(soft * tau ** 2), "task_loss": (1 - alpha) * task}


class Teacher(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(5, 3)
        self.grad_modes = []

    def forward(self, x):
        self.grad_modes.append(torch.is_grad_enabled())
        return self.fc(x)


def make_kd(tau=4.0, alpha=0.5, teacher=None, **kwargs):
    teacher = teacher if teacher is not None else Teacher()
    return TorchKnowledgeDistillation(types.SimpleNamespace(native_model=teacher), tau=tau, alpha=alpha, **kwargs)


def test_class_and_construction():
    assert TorchKnowledgeDistillation.__mro__[:2] == (TorchKnowledgeDistillation, KnowledgeDistillation)
    teacher = Teacher().train()
    wrapper = types.SimpleNamespace(native_model=teacher)
    kd = TorchKnowledgeDistillation(wrapper, 2.0, alpha=0.25)
    assert (kd.teacher, kd.tau, kd.alpha, kd.device) == (wrapper, 2.0, 0.25, Device.CPU)
    assert not teacher.training
    assert kd._teacher is teacher
    wrapper.native_model = other = Teacher()
    assert kd._teacher is other          # read afresh, never cached
    with pytest.raises(AttributeError):
        kd._teacher = teacher
    with pytest.raises(ValueError):      # the host base checks its own arguments
        TorchKnowledgeDistillation(wrapper, tau=0)


@pytest.mark.parametrize("tau, alpha", [(4.0, 0.5), (1, 1), (2, 0), (0.5, 0.9), (3, 0.3)])
def test_loss_equals_the_written_out_formula(tau, alpha):
    torch.manual_seed(0)
    s, t = torch.randn(6, 3, dtype=torch.float64), torch.randn(6, 3, dtype=torch.float64)
    y = torch.tensor([0, 1, 2, 0, 1, 2])
    got = make_kd(tau, alpha).kd_cross_entropy(s, t, y)
    expected = reference(s, t, y, tau, alpha)
    assert list(got) == ["kd_loss", "task_loss"]
    for key in got:
        assert got[key].shape == () and got[key].dtype == torch.float64
        torch.testing.assert_close(got[key], expected[key], rtol=1e-12, atol=1e-12)


def test_weights_zero_out_a_term():
    torch.manual_seed(1)
    s, t, y = torch.randn(4, 3), torch.randn(4, 3), torch.tensor([0, 1, 2, 0])
    only_kd = make_kd(tau=1, alpha=1).kd_cross_entropy(s, t, y)
    assert torch.equal(only_kd["task_loss"], torch.tensor(0.0))
    soft = -(F.softmax(t, 1) * F.log_softmax(s, 1)).sum(1).mean()
    torch.testing.assert_close(only_kd["kd_loss"], soft)
    only_task = make_kd(alpha=0).kd_cross_entropy(s, t, y)
    assert torch.equal(only_task["kd_loss"], torch.tensor(0.0))
    torch.testing.assert_close(only_task["task_loss"], F.cross_entropy(s, y))


def test_identical_logits_give_the_teachers_entropy_not_zero():
    torch.manual_seed(2)
    logits, y = torch.randn(5, 4, dtype=torch.float64), torch.zeros(5, dtype=torch.long)
    tau, alpha = 2.0, 0.7
    p = F.softmax(logits / tau, 1)
    entropy = -(p * p.log()).sum(1).mean()
    got = make_kd(tau, alpha).kd_cross_entropy(logits, logits, y)["kd_loss"]
    torch.testing.assert_close(got, alpha * tau ** 2 * entropy)
    assert got > 0


def test_dense_logits_reduce_over_classes_then_every_position():
    torch.manual_seed(3)
    s, t = torch.randn(2, 4, 3, 5, dtype=torch.float64), torch.randn(2, 4, 3, 5, dtype=torch.float64)
    y = torch.randint(0, 4, (2, 3, 5))
    got = make_kd(3.0, 0.4).kd_cross_entropy(s, t, y)
    expected = reference(s, t, y, 3.0, 0.4)
    for key in got:
        torch.testing.assert_close(got[key], expected[key])


def test_tau_and_alpha_are_read_at_each_call():
    s, t, y = torch.randn(3, 3), torch.randn(3, 3), torch.tensor([0, 1, 2])
    kd = make_kd(tau=4.0, alpha=0.5)
    kd.tau, kd.alpha = 1.5, 0.2
    expected = reference(s, t, y, 1.5, 0.2)
    got = kd.kd_cross_entropy(s, t, y)
    for key in got:
        torch.testing.assert_close(got[key], expected[key])


def test_call_runs_the_teacher_first_without_grad_and_the_student_with_it():
    torch.manual_seed(4)
    teacher = Teacher()
    order = []
    teacher.register_forward_hook(lambda *a: order.append("teacher"))
    student = torch.nn.Linear(5, 3)
    student.register_forward_hook(lambda *a: order.append("student"))
    kd = make_kd(2.0, 0.5, teacher=teacher)
    x, y = torch.randn(8, 5), torch.randint(0, 3, (8,))
    got = kd(student, (x, y))
    assert order == ["teacher", "student"] and teacher.grad_modes == [False]
    assert torch.is_grad_enabled()
    with torch.no_grad():
        expected = reference(student(x), teacher.fc(x), y, 2.0, 0.5)
    for key in got:
        torch.testing.assert_close(got[key], expected[key])
    sum(got.values()).backward()
    assert student.weight.grad is not None and student.weight.grad.abs().sum() > 0
    assert teacher.fc.weight.grad is None


def test_subclass_loss_replaces_the_result_of_call():
    class Custom(TorchKnowledgeDistillation):
        def kd_cross_entropy(self, student_logits, teacher_logits, targets):
            return {"custom": student_logits.sum()}

    kd = Custom(types.SimpleNamespace(native_model=Teacher()))
    assert list(kd(torch.nn.Linear(5, 3), [torch.randn(2, 5), torch.tensor([0, 1])])) == ["custom"]


@pytest.mark.parametrize("batch, error", [
    ((torch.randn(2, 5),), "not enough values to unpack"),
    ((torch.randn(2, 5), torch.tensor([0, 1]), None), "too many values to unpack"),
])
def test_batch_must_hold_two_items(batch, error):
    with pytest.raises(ValueError, match=error):
        make_kd()(torch.nn.Linear(5, 3), batch)


def test_batch_iterable_and_move_results_are_unpacked():
    x, y = torch.randn(2, 5), torch.tensor([0, 1])
    assert set(make_kd()(torch.nn.Linear(5, 3), iter([x, y]))) == {"kd_loss", "task_loss"}


@pytest.fixture
def moves(monkeypatch):
    """cpufy and cudafy of the module's namespace, recording their calls and moving nothing."""
    calls = []

    def fake(name):
        def move(*objs, **kwargs):
            calls.append((name, len(objs), kwargs))
            return objs[0] if len(objs) == 1 else objs
        return move

    monkeypatch.setattr(torchfront, "cpufy", fake("cpufy"))
    monkeypatch.setattr(torchfront, "cudafy", fake("cudafy"))
    return calls


@pytest.mark.parametrize("device, expected", [
    (Device.GPU, "cudafy"), (Device.CPU, "cpufy"), (None, "cpufy"), ("gpu", "cpufy"),
])
def test_device_routes_batches_and_teacher(moves, device, expected):
    kd = make_kd()
    kd.to_device(device)
    assert kd.device == device           # the host base keeps it
    assert moves == [(expected, 1, {"be_nice": True})]
    moves.clear()
    kd(torch.nn.Linear(5, 3), (torch.randn(2, 5), torch.tensor([0, 1])))
    assert moves == [(expected, 2, {"be_nice": True})]


def test_to_device_moves_the_teacher_in_place_and_returns_none():
    teacher = Teacher().double()
    kd = make_kd(teacher=teacher)
    assert kd.to_device(Device.CPU) is None
    assert kd._teacher is teacher


def test_argument_names_and_types():
    kd = make_kd()
    s, t, y = torch.randn(2, 3), torch.randn(2, 3), torch.tensor([0, 1])
    assert set(kd.kd_cross_entropy(student_logits=s, teacher_logits=t, targets=y)) == {"kd_loss", "task_loss"}
    with pytest.raises(TypeError):
        kd.kd_cross_entropy(s, t)
    with pytest.raises(TypeError):
        kd(torch.nn.Linear(5, 3), batch=(s, y), extra=1)
    with pytest.raises(TypeError, match="student_logits"):
        kd.kd_cross_entropy([[1.0, 2.0]], t, y)
