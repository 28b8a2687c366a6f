"""Host channel-pruning primitive: removes, from every prunable convolution of a model, the given
fraction of its output channels, the filters of smallest L1 norm first.

It drives the backend's graph surgeon layer by layer over one held dependency graph:

    pruning = L1ChannelPruning(ratio=0.3)
    report = pruning.prune(model, example_inputs)     # model: the host model wrapper

A convolution is a pruning target when its module is exactly `nn.Conv2d` or `nn.ConvTranspose2d`
with one group. Depthwise convolutions are no targets: they follow the layer that feeds them.
A target that already lost channels as a dependent of an earlier target is left as it is, so each
convolution loses the fraction once. A target whose plan the pruning package refuses
(`PruningError`: a grouped convolution, an operation it cannot follow, a model output) is logged
with the reason and passed over; the others are still pruned.
"""
import torch
from torch import nn

from thirdparty.torch_surgery import PruningError
from velmo.framework.model import leaf_layers
from velmo.zlogger import getLogger

logger = getLogger(__name__)

TARGET_CLASSES = (nn.Conv2d, nn.ConvTranspose2d)


def filter_l1_norms(module):
    """L1 norm of each output channel's filter (a 1-D tensor of `out_channels` values)."""
    weight = module.weight.detach()
    if isinstance(module, nn.ConvTranspose2d):
        # (in_channels, out_channels / groups, kh, kw): the output channels lie along dim 1
        return weight.abs().sum(dim=(0, 2, 3))
    return weight.flatten(1).abs().sum(dim=1)


def smallest_filters(module, amount):
    """Indices (ascending) of the `amount` output channels whose filters have the smallest L1 norm;
    ties go to the lower index."""
    norms = filter_l1_norms(module)
    order = torch.sort(norms, stable=True).indices[:amount]
    return sorted(order.tolist())


def is_target(module):
    return type(module) in TARGET_CLASSES and module.groups == 1


class PruneRecord:
    """What the driver asked of the surgeon for one layer, and the surgeon's status (None when
    the pruning package refused the request; `reason` then holds its message)."""

    def __init__(self, layer, channels, idxs, status, reason=None):
        self.layer = layer
        self.channels = channels  # output channels before the request
        self.idxs = idxs
        self.status = status
        self.reason = reason

    @property
    def refused(self):
        return self.status is None

    def __repr__(self):
        outcome = f"refused ({self.reason})" if self.refused else f"status {self.status}"
        return f"<PruneRecord {self.layer}: {len(self.idxs)} of {self.channels}, {outcome}>"


class L1ChannelPruning:
    """Removes `ratio` of the output channels of every target convolution (rounded down, at
    least one channel always kept)."""

    def __init__(self, ratio=0.3):
        if not 0.0 <= ratio < 1.0:
            raise ValueError(f"pruning ratio must lie in [0, 1), got {ratio}")
        self.ratio = ratio

    def amount(self, channels):
        return min(int(channels * self.ratio), channels - 1)

    def targets(self, model, layers=None):
        layers = leaf_layers(model.layer_group) if layers is None else layers
        return [layer for layer in layers if is_target(layer.native_layer)]

    def prune(self, model, model_args, layers=None, session=None):
        """Prunes the target layers (by default every target of the model's layer tree) through a
        surgeon of `session` (by default one of the model's `_graph_surgeon_session_cls`) over one
        held graph. Returns a PruneRecord for each layer that was asked to lose channels, refused
        ones included."""
        if session is None:
            session = type(model)._graph_surgeon_session_cls()
        surgeon = session.make_graph_surgeon(model, model_args)
        targets = self.targets(model, layers)
        original = {id(layer): layer.native_layer.out_channels for layer in targets}
        names = {id(m): n for n, m in model.native_model.named_modules()}
        records = []
        surgeon.cache()
        try:
            for layer in targets:
                module = layer.native_layer
                channels = module.out_channels
                if channels < original[id(layer)]:
                    continue  # already pruned as a dependent of an earlier target
                idxs = smallest_filters(module, self.amount(channels))
                if not idxs:
                    continue
                try:
                    records.append(PruneRecord(layer, channels, idxs, surgeon.prune_channels(layer, idxs)))
                except PruningError as error:
                    logger.warning("Channel pruning refused for %s: %s", names.get(id(module), layer), error)
                    records.append(PruneRecord(layer, channels, idxs, None, str(error)))
        finally:
            surgeon.release_cache()
        pruned = sum(r.status == 0 for r in records)
        refused = sum(r.refused for r in records)
        logger.info("L1 channel pruning: %d of %d targets pruned, %d refused by the pruning package, "
                    "%d not pruned by the surgeon", pruned, len(records), refused,
                    len(records) - pruned - refused)
        return records
