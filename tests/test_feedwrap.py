"""TorchDataLoader: Horovod re-sharding of the training data and the checkpoint key."""

import pytest
import torch
from torch.utils.data import DataLoader, DistributedSampler, TensorDataset

from ferrox.torch_profiler import feedwrap as profiler_feedwrap
from velmo.framework.feedwrap import TorchDataLoader
from velmo.zexceptions import HorovodImportError

from support.fakes import FakeHvd, install_horovod

NOT_A_LOADER = "Cannot use Torch Horovod if DataLoader is not an instance of the Torch DataLoader"


@pytest.fixture
def set_hvd(monkeypatch):
    def install(size=4, rank=2):
        return install_horovod(monkeypatch, FakeHvd(size=size, rank=rank))
    return install


def dataset(n=24):
    return TensorDataset(torch.arange(n).float().unsqueeze(1), torch.arange(n) % 3)


def collate(batch):
    return torch.utils.data.default_collate(batch)


def init_worker(worker_id):
    pass


# What loading binds, and in which order: tests/test_load_surface.py.
def test_class_and_members():
    assert TorchDataLoader.__mro__[:2] == (TorchDataLoader, profiler_feedwrap.TorchDataLoader)
    assert [n for n in vars(TorchDataLoader) if not n.startswith("__")] == ["mutate_for_horovod", "checkpoint_hash"]


def test_mutate_for_horovod_builds_a_sharded_loader(set_hvd):
    hvd = set_hvd(size=4, rank=2)
    source_dl = DataLoader(dataset(), batch_size=5, shuffle=True, collate_fn=collate, num_workers=0,
                           worker_init_fn=init_worker, drop_last=True, pin_memory=True)
    source = TorchDataLoader(source_dl, None)
    forward_pass = source.forward_pass
    result = source.mutate_for_horovod()
    assert type(result) is tuple and len(result) == 2
    wrapper, sampler = result
    assert hvd.calls() == ["size", "rank"]
    assert type(sampler) is DistributedSampler
    assert (sampler.num_replicas, sampler.rank, sampler.dataset) == (4, 2, source_dl.dataset)
    assert (sampler.shuffle, sampler.seed, sampler.drop_last) == (True, 0, False)   # defaults
    assert type(wrapper) is TorchDataLoader
    dl = wrapper.native_dl
    assert dl.sampler is sampler and dl.dataset is source_dl.dataset
    assert (dl.batch_size, dl.collate_fn, dl.num_workers, dl.worker_init_fn) == (5, collate, 0, init_worker)
    assert dl.drop_last is False and dl.pin_memory is False
    assert wrapper._forward_pass is forward_pass and wrapper.forward_pass is forward_pass
    # the source is left as it was
    assert source.native_dl is source_dl and source_dl.drop_last is True
    assert len(wrapper) == 2   # 6 samples of 24, batches of 5, last one kept


def test_shards_of_all_ranks_are_disjoint_and_cover_the_data(set_hvd):
    source = TorchDataLoader(DataLoader(dataset(24), batch_size=4), None)
    shards = []
    for rank in range(4):
        set_hvd(size=4, rank=rank)
        wrapper, _ = source.mutate_for_horovod()
        shards.append([int(x) for xs, _ in wrapper for x in xs.flatten()])
    assert sorted(sum(shards, [])) == list(range(24))
    assert all(len(s) == 6 for s in shards)


def test_two_calls_give_independent_loaders(set_hvd):
    set_hvd()
    source = TorchDataLoader(DataLoader(dataset(), batch_size=4), None)
    (a, sa), (b, sb) = source.mutate_for_horovod(), source.mutate_for_horovod()
    assert a is not b and sa is not sb and a.native_dl is not b.native_dl
    assert a._forward_pass is b._forward_pass is source.forward_pass


def test_result_is_this_module_class_for_a_subclass_receiver(set_hvd):
    set_hvd()

    class Mine(TorchDataLoader):
        pass

    class MyDataLoader(DataLoader):
        pass

    wrapper, _ = Mine(MyDataLoader(dataset(), batch_size=4), None).mutate_for_horovod()
    assert type(wrapper) is TorchDataLoader and type(wrapper.native_dl) is DataLoader


def test_not_a_dataloader(set_hvd):
    set_hvd()
    source = TorchDataLoader([(torch.zeros(2, 1), torch.zeros(2))], None)
    with pytest.raises(RuntimeError) as info:
        source.mutate_for_horovod()
    assert info.value.args == (NOT_A_LOADER,)


def test_without_horovod_the_import_error_comes_first(no_horovod):
    for native_dl in ([1, 2], DataLoader(dataset(), batch_size=4)):
        with pytest.raises(HorovodImportError, match="Importing horovod.torch failed"):
            TorchDataLoader(native_dl, None).mutate_for_horovod()


def test_failures_of_the_sampler_pass_through(set_hvd):
    set_hvd(size=2, rank=5)
    with pytest.raises(ValueError):
        TorchDataLoader(DataLoader(dataset(), batch_size=4), None).mutate_for_horovod()


class Shapes:
    def __init__(self, shapes):
        self.shapes, self.calls = shapes, []

    def get_model_input_shapes(self, *args):
        self.calls.append(args)
        return self.shapes


@pytest.mark.parametrize("size, shapes, key", [
    (600, [(3, 32, 32)], "600__[(3, 32, 32)]"),
    (24, [(1,), (2, 3)], "24__[(1,), (2, 3)]"),
    (None, "x", "None__x"),
])
def test_checkpoint_hash(monkeypatch, size, shapes, key):
    monkeypatch.setattr(profiler_feedwrap.TorchDataLoader, "dataset_size", size)
    wrapper = TorchDataLoader(DataLoader(dataset(), batch_size=4), Shapes(shapes))
    assert wrapper.checkpoint_hash() == key and type(wrapper.checkpoint_hash()) is str
    assert wrapper.forward_pass.calls == [(), ()]


def test_checkpoint_hash_ignores_batching(set_hvd):
    data = dataset(24)
    a = TorchDataLoader(DataLoader(data, batch_size=4), None)
    b = TorchDataLoader(DataLoader(data, batch_size=6, shuffle=True), None)
    assert a.checkpoint_hash() == b.checkpoint_hash() == "24__[(1,)]"
    set_hvd(size=2, rank=1)
    sharded, _ = a.mutate_for_horovod()
    assert sharded.checkpoint_hash() == a.checkpoint_hash()


def test_checkpoint_hash_passes_failures_on():
    class Broken:
        def get_model_input_shapes(self):
            raise RuntimeError("no shapes")

    with pytest.raises(RuntimeError, match="no shapes"):
        TorchDataLoader(DataLoader(dataset(), batch_size=4), Broken()).checkpoint_hash()
