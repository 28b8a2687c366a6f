"""Host loss objects that need more than the model's outputs and the targets."""
from ferrox.profiler import Device


class KnowledgeDistillation:
    """Loss of a student trained against a fixed teacher.

    `teacher` is the teacher's host model (its module in `native_model`), `tau` the temperature
    that softens both networks' outputs, `alpha` the weight of the distillation term (the task
    term gets `1 - alpha`) and `device` where the batches go. The backend supplies the call
    `loss(student, batch)`, which takes the student network and one (inputs, targets) batch and
    returns the weighted terms in a mapping; the training loop optimises their sum.
    """

    def __init__(self, teacher, tau=4.0, alpha=0.5, device=Device.CPU):
        if not tau > 0:
            raise ValueError(f"distillation temperature must be positive, got {tau!r}")
        if not 0.0 <= alpha <= 1.0:
            raise ValueError(f"distillation weight alpha must lie in [0, 1], got {alpha!r}")
        self.teacher = teacher
        self.tau = tau
        self.alpha = alpha
        self.device = device

    def to_device(self, device):
        """Where the following batches go (the backend moves the teacher as well)."""
        self.device = device

    def __call__(self, student, batch):
        raise NotImplementedError
